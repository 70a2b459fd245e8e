/*
 * Lays out a one-page A4 flier for a session and sends it to a printer or to a PDF file. paintPage
 * does the drawing in page points, so buildPdf and the print path differ just in the scale they
 * put on the painter. printFlier packs its arguments into a FlierContent, builds the PDF, then
 * either opens the print dialog or hands the bytes to saveAndOpen. Two process-wide hooks stand in
 * for the system calls that open a file and look for a printer; they must be set before the
 * printFlier call that should use them.
 */
#include "app/widgets/managed/event_flier.h"

#include <QDesktopServices>
#include <QFile>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPainterPath>
#include <QPdfWriter>
#include <QPrintDialog>
#include <QPrinter>
#include <QPrinterInfo>
#include <QSaveFile>
#include <QSvgRenderer>
#include <QBuffer>

#include <algorithm>
#include <cctype>

#include "app/widgets/brand.h"
#include "app/widgets/managed/qr_view.h"
#include "common/log.h"
#include "common/text.h"
#include "engine/ui/fonts.h"
#include "platform/paths.h"

namespace tavix {

namespace {

const QColor kAccent(0xF2, 0x58, 0x22);
const QColor kInk(0x10, 0x15, 0x1F);
const QColor kMuted(0x6B, 0x74, 0x80);
const QColor kLine(0xE3, 0xE6, 0xEB);
const QColor kChip(0xF5, 0xF6, 0xF8);

// A4 in points: 210 mm / 25.4 * 72 = 595.28. Both output paths divide the device width by kPageW
// to get their scale, so changing it moves the whole layout.
constexpr double kPageW = 595.28;
constexpr double kPageH = 841.89;

// The function-local static holds the hook and is returned by reference, so the setter can assign
// to it and saveAndOpen can test it. An empty function means the system's own way is used.
std::function<void(const QUrl&)>& opener() {
    static std::function<void(const QUrl&)> f;
    return f;
}
std::function<bool()>& printerCheck() {
    static std::function<bool()> f;
    return f;
}

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// Sizes the font in pixels rather than points, so the text height depends on the painter's scale
// and not on the device's resolution. On a page drawn in points, 33 here is 33 units of the page
// on a PDF and on a printer alike. The size is rounded and kept at 1 or more, since a pixel size
// of 0 is not valid.
QFont font(bool grotesk, double pt, int weight, double spacing = 0) {
    QFont f = grotesk ? ui::FontSet::spaceGrotesk(pt, weight, spacing) : ui::FontSet::manrope(pt, weight, spacing);
    f.setPixelSize(std::max(1, static_cast<int>(std::lround(pt))));
    if (spacing != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    return f;
}

// Draws one line of text with its top at y; returns its height.
double line(QPainter& p, const QString& text, const QFont& f, const QColor& c, double x, double y,
            double width, Qt::Alignment align = Qt::AlignLeft) {
    p.setFont(f);
    p.setPen(c);
    QFontMetricsF m(f, p.device());
    const QRectF r(x, y, width, m.height());
    p.drawText(r, static_cast<int>(align) | int(Qt::AlignTop) | int(Qt::TextSingleLine), text);
    return m.height();
}

// Wrapped text with its top at y; returns its height.
double paragraph(QPainter& p, const QString& text, const QFont& f, const QColor& c, double x, double y, double width) {
    p.setFont(f);
    p.setPen(c);
    QFontMetricsF m(f, p.device());
    // The height of 10000 is just a generous limit for measuring: the width forces the wrapping,
    // and the height that comes back is the space the text really takes.
    const QRectF bound = m.boundingRect(QRectF(x, y, width, 10000), int(Qt::TextWordWrap), text);
    p.drawText(QRectF(x, y, width, bound.height()), int(Qt::TextWordWrap) | int(Qt::AlignLeft) | int(Qt::AlignTop), text);
    return bound.height();
}

std::string trimmed(const std::string& s) {
    return text::trimBlanks(s);
}

}  // namespace

// Turns a program name into a label: "my_app.EXE" loses its last four characters, becomes "my app"
// and then "My App". A name that is just ".exe" gives an empty string.
std::string EventFlier::prettyApp(const std::string& name) {
    std::string s = trimmed(name);
    if (s.size() >= 4 && text::toLowerAscii(s.substr(s.size() - 4)) == ".exe") s.erase(s.size() - 4);
    std::string spaced;
    for (char ch : s) spaced += (ch == '.' || ch == '_' || ch == '-') ? ' ' : ch;
    std::string out;
    for (const auto& word : text::splitNonEmpty(spaced, " \t\r\n")) {
        std::string w = word;
        // toupper is undefined for negative values, so the char goes through unsigned char first;
        // bytes of UTF-8 text above 127 would be negative where char is signed.
        w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
        out += (out.empty() ? "" : " ") + w;
    }
    return out;
}

// Keeps a-z and 0-9 and turns each run of other bytes into one dash. The dash is held back until
// the next kept character arrives, so there is none at the start or the end and no double ones:
// "Exam  Week #2!" becomes "exam-week-2". Letters outside ASCII count as separators, so a name
// without ASCII letters or digits gives an empty slug.
std::string EventFlier::slug(const std::string& textIn) {
    const std::string lower = text::toLowerAscii(trimmed(textIn));
    std::string out;
    bool dash = false;
    for (char ch : lower) {
        if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
            if (dash && !out.empty()) out += '-';
            dash = false;
            out += ch;
        } else {
            dash = true;
        }
    }
    return out;
}

std::string EventFlier::documentName(const std::string& sessionName) {
    return "TAVIX-" + slug(sessionName) + "-flier";
}

// Takes the first name that is not blank: the session's, then that of the earliest window in the
// list that has one, then the organisation's, which is returned untrimmed.
std::string EventFlier::displayTitle(const FlierContent& c) {
    if (!trimmed(c.sessionName).empty()) return trimmed(c.sessionName);
    for (const auto& w : c.windows)
        if (!trimmed(w.name).empty()) return trimmed(w.name);
    return c.orgName;
}

// y is a running cursor: each block draws at y and then adds its own height and gap, so a longer
// title or schedule pushes down what follows. The footer is the exception and hangs from the
// bottom edge. The painter must already be scaled to points.
void EventFlier::paintPage(QPainter& p, const FlierContent& c) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.fillRect(QRectF(0, 0, kPageW, kPageH), Qt::white);
    p.fillRect(QRectF(0, 0, kPageW, 10), kAccent);

    const double left = 48, right = kPageW - 48, width = right - left;
    const double bottom = kPageH - 34;
    double y = 10 + 40;

    // Header: logo and wordmark on the left, the badge on the right.
    {
        const double rowH = 30;
        double x = left;
        const QString logo = TavixBrandMark::defaultImagePath();
        if (!logo.isEmpty()) {
            const QRectF box(x, y, 30, 30);
            if (logo.endsWith(QLatin1String(".svg"))) {
                QSvgRenderer r(logo);
                if (r.isValid()) {
                    r.render(&p, box);
                    // x moves on just when a logo was really drawn; if it is absent or cannot be
                    // read, the wordmark starts at the left margin instead of beside a gap.
                    x += 40;
                }
            } else {
                QImage img(logo);
                if (!img.isNull()) {
                    p.drawImage(box, img);
                    x += 40;
                }
            }
        }
        const QFont word = font(true, 22, 700, 3);
        QFontMetricsF wm(word, p.device());
        line(p, QStringLiteral("TAVIX"), word, kInk, x, y + (rowH - wm.height()) / 2, 200);
        const QFont badge = font(true, 9, 600, 1.6);
        QFontMetricsF bm(badge, p.device());
        const QString badgeText = QStringLiteral("FOCUS SESSION");
        // 24 leaves 12 on each side of the text and 12 leaves 6 above and below, which matches the
        // + 6 where the badge text is drawn.
        const double bw = bm.horizontalAdvance(badgeText) + 24, bh = bm.height() + 12;
        const QRectF br(right - bw, y + (rowH - bh) / 2, bw, bh);
        p.setPen(Qt::NoPen);
        p.setBrush(kAccent);
        // A radius limited to half the height gives round ends without exceeding what the badge
        // can hold.
        p.drawRoundedRect(br, std::min(20.0, bh / 2), std::min(20.0, bh / 2));
        line(p, badgeText, badge, Qt::white, br.left(), br.top() + 6, bw, Qt::AlignHCenter);
        y += rowH;
    }

    y += 34;
    y += paragraph(p, q(displayTitle(c)), font(true, 33, 700), kInk, left, y, width);
    y += 6;
    y += paragraph(p, q(c.orgName), font(false, 13, 400), kMuted, left, y, width);
    y += 20;

    // Schedule.
    if (c.windows.empty()) {
        y += line(p, QStringLiteral("Runs whenever the policy is enabled."), font(false, 14, 400), kInk, left, y, width);
    } else {
        for (const auto& w : c.windows) {
            p.setPen(Qt::NoPen);
            p.setBrush(kAccent);
            p.drawEllipse(QRectF(left, y + 5, 8, 8));
            const double tx = left + 18;
            // h collects the height of this entry. With a name, the time line goes below it in the
            // muted colour; without one, h is still 0, so the time line takes the first row and
            // the darker ink.
            double h = 0;
            const std::string name = trimmed(w.name);
            if (!name.empty()) h += line(p, q(name), font(true, 15, 600), kInk, tx, y, width - 18);
            const std::string when =
                w.daysLabel() + "  \u00b7  " + w.startLabel() + " \u2013 " + w.endLabel();
            h += line(p, q(when), font(false, 14, 400), name.empty() ? kInk : kMuted, tx, y + h, width - 18);
            y += h + 8;
        }
    }

    y += 22;
    p.fillRect(QRectF(left, y, width, 1), kLine);
    y += 1 + 18;

    // Blocked apps.
    y += line(p, QStringLiteral("DISTRACTION-FREE ZONE"), font(true, 11, 600, 1.4), kAccent, left, y, width);
    y += 8;
    std::vector<std::string> apps;
    for (const auto& a : c.blockedApps)
        if (!trimmed(a).empty()) apps.push_back(a);
    // The sort compares the raw names, before prettyApp changes them, byte by byte: "Zoo" comes
    // before "apple", because capitals sort ahead of small letters.
    std::sort(apps.begin(), apps.end());
    if (apps.empty()) {
        y += line(p, QStringLiteral("No apps are blocked yet."), font(false, 13, 400), kMuted, left, y, width);
    } else {
        y += paragraph(p, QStringLiteral("These apps are blocked for the duration of the session:"),
                       font(false, 13, 400), kInk, left, y, width);
        y += 10;
        const QFont chipFont = font(false, 12, 400);
        QFontMetricsF cm(chipFont, p.device());
        const double chipH = cm.height() + 10;
        double x = left;
        for (const auto& a : apps) {
            // Cutting the label to the row width less the 20 of padding keeps even the longest
            // chip within one row.
            const QString label = cm.elidedText(q(prettyApp(a)), Qt::ElideRight, width - 20);
            const double cw = cm.horizontalAdvance(label) + 20;
            // Wraps when the chip would pass the right margin at 547.28: one 120 wide at x = 440
            // would end at 560 and moves down. The x > left test keeps the first chip of a row
            // from wrapping, which would leave an empty row.
            if (x > left && x + cw > right) {
                x = left;
                y += chipH + 8;
            }
            const QRectF r(x, y, cw, chipH);
            p.setPen(QPen(kLine, 1));
            p.setBrush(kChip);
            // Half a unit inwards puts the 1-wide outline fully inside the chip's rectangle.
            p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
            line(p, label, chipFont, kInk, r.left() + 10, r.top() + 5, cw - 20);
            x += cw + 8;
        }
        // The loop adds height just when it wraps, so the last row is still to be counted here.
        y += chipH;
    }

    // The QR block, centred in the room left above "Powered by TAVIX".
    const QFont scanFont = font(true, 12, 600, 2);
    const QFont codeFont = font(true, 26, 700, 4);
    const QFont footFont = font(false, 10, 400);
    const double scanH = QFontMetricsF(scanFont, p.device()).height();
    const double codeH = QFontMetricsF(codeFont, p.device()).height();
    const double footH = QFontMetricsF(footFont, p.device()).height();
    // 168 for the code plus 14 of white on each side, 196 in all; the white keeps the modules
    // apart from the card's outline.
    const double card = 168 + 28;
    const double blockH = card + 14 + scanH + 4 + codeH;
    const double room = bottom - footH - y;
    // Centres the block in the free space: with room 400 and blockH 270 it starts 65 below y. The
    // max keeps it from starting above y, over the list of apps, when the room is smaller than the
    // block.
    double top = y + std::max(0.0, (room - blockH) / 2);
    const QRectF cardRect((kPageW - card) / 2, top, card, card);
    p.setPen(QPen(kLine, 1.5));
    p.setBrush(Qt::white);
    p.drawRoundedRect(cardRect, 14, 14);
    // If the text cannot be encoded the card stays blank, but the code printed below can still be
    // typed in.
    if (auto m = encodeQr(sessionQrPayload(c.sessionId, c.code)))
        paintQr(p, QRectF(cardRect.left() + 14, cardRect.top() + 14, 168, 168), *m, kInk);
    top += card + 14;
    top += line(p, QStringLiteral("SCAN TO JOIN"), scanFont, kMuted, left, top, width, Qt::AlignHCenter) + 4;
    line(p, q(c.code), codeFont, kInk, left, top, width, Qt::AlignHCenter);
    line(p, QStringLiteral("Powered by TAVIX"), footFont, kMuted, left, bottom - footH, width, Qt::AlignHCenter);
}

QByteArray EventFlier::buildPdf(const FlierContent& content) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        QPdfWriter writer(&buffer);
        writer.setTitle(q(documentName(content.sessionName)));
        writer.setCreator(QStringLiteral("TAVIX"));
        writer.setResolution(72);
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0)));
        QPainter p(&writer);
        // 72 dots per inch: one device unit is one point.
        const double scale = writer.width() / kPageW;
        p.scale(scale, scale);
        paintPage(p, content);
    }
    buffer.close();
    return bytes;
}

std::filesystem::path EventFlier::saveAndOpen(const QByteArray& pdf, const std::string& name) {
    std::filesystem::path folder;
    // A downloads folder that cannot be found, created or used is not an error here: each of these
    // cases clears the folder, and the share folder takes its place.
    try {
        folder = paths::downloadsDir();
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec || !std::filesystem::is_directory(folder)) folder.clear();
    } catch (...) {
        folder.clear();
    }
    if (folder.empty()) folder = paths::shareDir();
    const std::filesystem::path file = folder / (name + ".pdf");
    // QSaveFile writes to a temporary file and puts it in place at commit, so a failed write
    // leaves an earlier flier of the same name as it was.
    QSaveFile out(QString::fromStdString(file.string()));
    // The tests run in this order and stop at the first failure, so a short write is not
    // committed.
    if (!out.open(QIODevice::WriteOnly) || out.write(pdf) != pdf.size() || !out.commit())
        throw std::runtime_error("could not write " + file.string() + ": " + out.errorString().toStdString());
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(file.string()));
    if (opener())
        opener()(url);
    else
        QDesktopServices::openUrl(url);
    return file;
}

void EventFlier::setOpener(std::function<void(const QUrl&)> f) {
    opener() = std::move(f);
}

void EventFlier::setPrinterCheck(std::function<bool()> f) {
    printerCheck() = std::move(f);
}

QCoro::Task<> EventFlier::printFlier(std::vector<std::string> blockedApps, std::string code, std::string orgName,
                                     std::vector<PolicyWindow> windows, std::string sessionId,
                                     std::string sessionName) {
    // The parameters come by value and are moved into content, so the coroutine owns its data and
    // does not depend on the caller's strings. An exception from saveAndOpen is kept in the task
    // and reaches whoever awaits it.
    FlierContent content{std::move(blockedApps), std::move(code),      std::move(orgName),
                         std::move(windows),     std::move(sessionId), std::move(sessionName)};
    const QByteArray pdf = buildPdf(content);
    const std::string name = documentName(content.sessionName);
    // A hook that is set decides alone; the system's printer list is asked just when there is
    // none.
    const bool printable = printerCheck() ? printerCheck()() : !QPrinterInfo::availablePrinters().isEmpty();
    if (!printable) {
        saveAndOpen(pdf, name);
        co_return;
    }
    // The dialog is shown without a nested event loop; printing happens when the user accepts it.
    auto* printer = new QPrinter(QPrinter::HighResolution);
    printer->setDocName(q(name));
    printer->setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0)));
    auto* dialog = new QPrintDialog(printer);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // finished comes for both accept and cancel, so the printer is released either way. content is
    // captured by copy because the coroutine's own is gone by then.
    QObject::connect(dialog, &QDialog::finished, dialog, [printer, dialog, content](int result) {
        if (result == QDialog::Accepted) {
            QPainter p(printer);
            // The same layout on a finer grid: a page 9921 units wide gives 9921 / 595.28, about
            // 16.67 device units to a point. The painter lives in this inner block so that it ends
            // before the printer is deleted.
            const double scale = printer->width() / kPageW;
            p.scale(scale, scale);
            paintPage(p, content);
        }
        delete printer;
        Q_UNUSED(dialog);
    });
    dialog->open();
    co_return;
}

}  // namespace tavix
