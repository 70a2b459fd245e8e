/*
 * Draws a rule pass as a paper ticket, pairs it with a press-and-hold button and assembles both
 * into the vacation and emergency pages. PassPage::rebuild reads the rules provider, fills a
 * PassTicketSpec and an action, and makes a new ticket and button; a provider change, another
 * length or a switch between wide and narrow leads back to it. PassTicket computes its boxes in
 * one place and uses them for both painting and accessible texts. HoldToConfirm runs the action as
 * a coroutine once a hold completes, so code that touches a widget after an await first checks
 * that it still exists.
 */
#include "app/screens/settings/pass_pages.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>

#include "app/providers/focus_rules_provider.h"
#include "app/screens/settings/shield_kit.h"
#include "app/providers/app_state.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/hold_buttons.h"
#include "app/widgets/icons.h"
#include "app/widgets/obsidian.h"

namespace tavix {

namespace {

const QColor kPaper(0xFFF4EEDFu);
const QColor kInk(0xFF1B1A17u);
const QColor kBrand(0xFFFF6A3Du);

QColor ink(double alpha) {
    QColor c = kInk;
    c.setAlphaF(alpha);
    return c;
}

QFont ticketFont(const QWidget* w, double size, int weight) {
    return TextStyle{TextStyle::Family::SpaceGrotesk, R::of(w).sp(size), weight}.font();
}

// The font shrunk (down to 60 %) until the text fits the width on one line.
QFont fitted(QFont f, const QString& text, double width) {
    // A QFont holds either a pixel or a point size, and pixelSize() is -1 when points were set, so
    // the size is read and scaled in whichever unit the font uses. Each step scales the original
    // base, which keeps rounding from adding up. If no step fits, the smallest size tried is
    // returned, so callers still elide the text.
    const double base = f.pixelSize() > 0 ? f.pixelSize() : f.pointSizeF();
    for (double k = 1.0; k >= 0.6; k -= 0.05) {
        if (f.pixelSize() > 0)
            f.setPixelSize(std::max(1, int(base * k)));
        else
            f.setPointSizeF(base * k);
        if (QFontMetrics(f).horizontalAdvance(text) <= width) break;
    }
    return f;
}

QString two(int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); }

}  // namespace

// The stored moment is converted to local time before its parts are read, and both are padded:
// five past nine gives "09:05".
QString passTime(const std::optional<DateTime>& t) {
    if (!t) return QStringLiteral("--");
    const DateTime l = t->toLocal();
    return two(l.hour()) + QLatin1Char(':') + two(l.minute());
}

// Day comes before month and neither is padded, while the time part comes from passTime and is.
QString passDate(const std::optional<DateTime>& t) {
    if (!t) return QStringLiteral("--");
    const DateTime l = t->toLocal();
    return QString::number(l.day()) + QLatin1Char('/') + QString::number(l.month()) + QLatin1Char(' ') + passTime(l);
}

// Traces the edge clockwise from the top left corner, with fixed pixel sizes for corners and
// notches whatever the ticket's size. At a height of 500 the notch centres lie at y = 385 and the
// cuts run from 374 to 396. PassTicket::paintEvent repeats the 0.77 for its tear line, so the two
// must change together.
QPainterPath ticketOutline(const QSizeF& s) {
    const double r = 18, notch = 11, cy = s.height() * 0.77;
    QPainterPath p;
    p.moveTo(r, 0);
    p.lineTo(s.width() - r, 0);
    p.quadTo(s.width(), 0, s.width(), r);
    p.lineTo(s.width(), cy - notch);
    // The circle is centred on the right edge. Qt counts angles counter-clockwise, so starting at
    // 90 (its top) and sweeping 180 passes through its left side and cuts into the ticket; a
    // negative sweep would bulge outwards.
    p.arcTo(QRectF(s.width() - notch, cy - notch, 2 * notch, 2 * notch), 90, 180);
    p.lineTo(s.width(), s.height() - r);
    p.quadTo(s.width(), s.height(), s.width() - r, s.height());
    p.lineTo(r, s.height());
    p.quadTo(0, s.height(), 0, s.height() - r);
    p.lineTo(0, cy + notch);
    // The mirror case on the way up: from 270, the circle's bottom, through its right side to its
    // top, again inside the ticket.
    p.arcTo(QRectF(-notch, cy - notch, 2 * notch, 2 * notch), 270, 180);
    p.lineTo(0, r);
    p.quadTo(0, 0, r, 0);
    p.closeSubpath();
    return p;
}

// Returns pairs of left edge and bar width. The first three are (2, 4), (9, 2) and (14, 6). The
// whole pattern ends at x = 197 and is not repeated, so a wider area simply leaves more room,
// which the caller splits evenly.
std::vector<std::pair<double, double>> barcodeBars(double width) {
    static constexpr int kPattern[] = {2, 1, 3, 1, 1, 4, 2, 1, 3, 2, 1, 1, 4, 1,
                                       2, 3, 1, 2, 4, 1, 3, 1, 2, 2, 4, 1, 1, 3};
    std::vector<std::pair<double, double>> bars;
    double x = 2;
    for (int k : kPattern) {
        // Only a bar's start is tested. The last bar starts at 191, so the pattern is complete
        // from a width of 196; below 7 the result is empty.
        if (x > width - 5) break;
        const double w = 2.0 * k;
        bars.emplace_back(x, w);
        x += w + 3;
    }
    return bars;
}

// ---- PassTicket ----

PassTicket::PassTicket(PassTicketSpec spec, bool wide, QWidget* parent)
    : KitWidget(parent), spec_(std::move(spec)), wide_(wide) {
    setObjectName(QStringLiteral("PassTicket"));
    QSizePolicy sp(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Makes layouts ask heightForWidth for the height instead of relying on the size hint alone.
    sp.setHeightForWidth(true);
    setSizePolicy(sp);
}

// The width is ignored because no text wraps: long values shrink and are then cut. The sum mirrors
// the steps in layout() and the barcode part of paintEvent, so a gap, font size or row changed
// there has to be changed here too, or the code line can fall off the bottom.
int PassTicket::heightForWidth(int) const {
    const R r = R::of(this);
    QFontMetrics title(ticketFont(this, wide_ ? 27 : 32, 900));
    QFontMetrics small(ticketFont(this, 11, 700)), value(ticketFont(this, 15, 800));
    // Rounds up to whole rows of two fields: four fields need 2 rows, five need 3.
    const int rows = int((spec_.fields.size() + 1) / 2);
    return int(r.dp(24) + title.height() * 2 + r.dp(10) + small.height() + r.dp(16) +
               rows * (small.height() + value.height() + r.dp(12)) + r.dp(16) + value.height() + r.dp(18) +
               (wide_ ? r.dp(36) : r.dp(50)) + r.dp(8) + small.height() + r.dp(22));
}

QSize PassTicket::sizeHint() const { return {int(R::of(this).dp(360)), heightForWidth(int(R::of(this).dp(360)))}; }

QString PassTicket::issuedText() const {
    return QStringLiteral("ISSUED BY  ") + spec_.issuer;
}

// Walks a y position down from the top padding and records a box for each part. It depends on the
// current width, so paintEvent and accessibleTexts call it afresh rather than keep a copy.
PassTicket::Layout PassTicket::layout() const {
    const R r = R::of(this);
    const double pad = r.dp(24);
    const double w = width() - 2 * pad;
    double y = r.dp(24);
    Layout l;
    QFontMetrics tfm(ticketFont(this, wide_ ? 27 : 32, 900));
    const double badge = r.dp(wide_ ? 46 : 54);
    l.badge = QRectF(width() - pad - badge, y, badge, badge);
    // At most two lines get a box, yet the height of two is always reserved below, so a one-line
    // title does not move the rest up. The boxes stop 8 dp short of the badge.
    const QStringList lines = spec_.title.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size() && i < 2; ++i)
        l.titleLines.push_back(QRectF(pad, y + i * tfm.height(), w - badge - r.dp(8), tfm.height()));
    y += tfm.height() * 2 + r.dp(10);
    QFontMetrics sfm(ticketFont(this, 11, 700)), vfm(ticketFont(this, 15, 800));
    l.issued = QRectF(pad, y, w, sfm.height());
    y += sfm.height() + r.dp(8);
    l.firstRule = y;
    y += r.dp(8);
    const double cellW = w / 2;
    for (std::size_t i = 0; i < spec_.fields.size(); ++i) {
        // Fields fill a grid row by row: i % 2 picks the column and i / 2 the row. Index 3 lands
        // in the right column of the second row, and index 4 starts the third.
        const double cx = pad + (i % 2) * cellW;
        const double cy = y + (i / 2) * (sfm.height() + vfm.height() + r.dp(12));
        // A last field alone on its row takes the whole row.
        const double cellText = (i + 1 == spec_.fields.size() && i % 2 == 0 ? w : cellW) - r.dp(8);
        l.fields.emplace_back(QRectF(cx, cy, cellText, sfm.height()),
                              QRectF(cx, cy + sfm.height(), cellText, vfm.height()));
    }
    y += ((spec_.fields.size() + 1) / 2) * (sfm.height() + vfm.height() + r.dp(12));
    l.secondRule = y;
    y += r.dp(10);
    l.statusIcon = QRectF(pad, y, r.dp(20), vfm.height());
    l.status = QRectF(pad + r.dp(26), y, w - r.dp(26), vfm.height());
    // The earliest y for the barcode. paintEvent may push it lower to clear the tear line.
    l.after = y + vfm.height() + r.dp(12);
    return l;
}

// Offers the painted strings with the boxes they are drawn in, since there are no child labels for
// a screen reader to find. It reads the same spec and layout as paintEvent, so the two stay in
// step.
QList<ui::AccessiblePaintedTexts::Text> PassTicket::accessibleTexts() const {
    const Layout l = layout();
    QList<Text> out;
    const QStringList lines = spec_.title.split(QLatin1Char('\n'));
    QRectF title;
    // Joins the line boxes into one, so a title such as "VACATION" over "PASS" is read as a single
    // text.
    for (const QRectF& line : l.titleLines) title |= line;
    out.append({lines.join(QLatin1Char(' ')).simplified(), title.toAlignedRect()});
    out.append({issuedText().simplified(), l.issued.toAlignedRect()});
    for (std::size_t i = 0; i < spec_.fields.size(); ++i) {
        const auto& [name, value] = spec_.fields[i];
        out.append({name + QStringLiteral(": ") + value, (l.fields[i].first | l.fields[i].second).toAlignedRect()});
    }
    if (!spec_.status.isEmpty()) out.append({spec_.status, l.status.toAlignedRect()});
    QList<Text> shown;
    // Blank texts are dropped so that a reader does not stop on an empty label.
    for (const Text& t : out)
        if (!t.text.trimmed().isEmpty()) shown.append(t);
    return shown;
}

void PassTicket::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const R r = R::of(this);
    const QPainterPath outline = ticketOutline(size());
    p.fillPath(outline, kPaper);
    // Everything after this is cut to the ticket shape, so no ink shows in the notches or outside
    // the rounded corners.
    p.setClipPath(outline);
    const double pad = r.dp(24);
    const double w = width() - 2 * pad;
    const Layout l = layout();

    const QFont titleFont = ticketFont(this, wide_ ? 27 : 32, 900);
    p.setPen(QPen(spec_.accent, 2));
    p.setBrush(Qt::NoBrush);
    // Half of the 2 px pen falls outside the rectangle, so pulling it in by 1 px keeps the frame
    // within the badge box.
    p.drawRoundedRect(l.badge.adjusted(1, 1, -1, -1), 14, 14);
    ui::paintIcon(p, l.badge, spec_.icon, l.badge.width() * 0.5, spec_.accent);
    p.setFont(titleFont);
    p.setPen(kInk);
    const QStringList lines = spec_.title.split(QLatin1Char('\n'));
    // Runs over the boxes, not the lines: layout() makes no more boxes than there are lines, so
    // the index stays valid and a third line is left undrawn.
    for (std::size_t i = 0; i < l.titleLines.size(); ++i)
        p.drawText(l.titleLines[i], Qt::AlignLeft | Qt::AlignVCenter, lines[int(i)]);

    const QFont small = ticketFont(this, 11, 700);
    QFontMetrics sfm(small);
    const QString issued = issuedText();
    // Shrinks first and elides second, so the issuer keeps its full text as long as a smaller size
    // can hold it.
    const QFont issuedFont = fitted(small, issued, w);
    p.setFont(issuedFont);
    p.setPen(ink(0.58));
    p.drawText(l.issued, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(issuedFont).elidedText(issued, Qt::ElideRight, int(w)));
    p.setPen(QPen(ink(0.18), 1));
    p.drawLine(QPointF(pad, l.firstRule), QPointF(pad + w, l.firstRule));

    const QFont value = ticketFont(this, 15, 800);
    QFontMetrics vfm(value);
    for (std::size_t i = 0; i < spec_.fields.size(); ++i) {
        // layout() adds one pair of boxes per field in the same order, so one index serves both
        // lists.
        const auto& [nameBox, valueBox] = l.fields[i];
        p.setFont(small);
        p.setPen(ink(0.58));
        p.drawText(nameBox, Qt::AlignLeft, spec_.fields[i].first);
        const QFont valueFont = fitted(value, spec_.fields[i].second, valueBox.width());
        p.setFont(valueFont);
        p.setPen(kInk);
        p.drawText(valueBox, Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetrics(valueFont).elidedText(spec_.fields[i].second, Qt::ElideRight, int(valueBox.width())));
    }
    p.setPen(QPen(ink(0.18), 1));
    p.drawLine(QPointF(pad, l.secondRule), QPointF(pad + w, l.secondRule));

    ui::paintIcon(p, l.statusIcon, icons::checkCircle, r.dp(17), spec_.accent);
    p.setFont(value);
    p.setPen(ink(0.65));
    p.drawText(l.status, Qt::AlignLeft | Qt::AlignVCenter,
               vfm.elidedText(spec_.status, Qt::ElideRight, int(l.status.width())));
    double y = l.after;

    // The dashed tear line sits on the notches.
    const double dashY = height() * 0.77;
    // The barcode starts below the status line or 12 dp below the tear line, whichever is lower. A
    // ticket stretched taller than its content therefore still has its bars under the tear.
    y = std::max(y, dashY + r.dp(12));
    p.setPen(QPen(ink(0.40), 2));
    // Dashes are 6 px long and start every 12 px. The 14 px margin clears the 11 px notches by 3,
    // and the last dash is trimmed to keep the same margin on the right.
    for (double x = 14; x < width() - 14; x += 12) p.drawLine(QPointF(x, dashY), QPointF(std::min(x + 6, width() - 14.0), dashY));

    const double barH = r.dp(wide_ ? 36 : 50);
    p.setPen(Qt::NoPen);
    p.setBrush(kInk);
    // The bars are centred like the code under them.
    const auto bars = barcodeBars(w);
    // An empty list is possible on a very narrow ticket, and front() and back() may not be called
    // on it.
    const double barsLeft = bars.empty() ? 0 : bars.front().first;
    const double barsWidth = bars.empty() ? 0 : bars.back().first + bars.back().second - barsLeft;
    // Moves the bars as a block so that both side gaps match. With w = 312 and the full pattern,
    // barsLeft is 2 and barsWidth 195, so the shift is 58.5 - 2 = 56.5 and 58.5 px stay free on
    // either side.
    const double shift = (w - barsWidth) / 2 - barsLeft;
    for (const auto& [x, bw] : bars) p.drawRect(QRectF(pad + x + shift, y, bw, barH));
    y += barH + r.dp(6);
    QFont codeFont = ticketFont(this, 11, 600);
    codeFont.setLetterSpacing(QFont::AbsoluteSpacing, r.dp(3));
    p.setFont(codeFont);
    p.setPen(ink(0.48));
    p.drawText(QRectF(pad, y, w, sfm.height() + 4), Qt::AlignHCenter | Qt::AlignTop, spec_.code);
}

// ---- HoldToConfirm ----

HoldToConfirm::HoldToConfirm(const QString& label, const QColor& accent, bool enabled,
                             std::function<QCoro::Task<>()> onConfirm, QWidget* parent)
    : QAbstractButton(parent), label_(label), accent_(accent), holdable_(enabled), onConfirm_(std::move(onConfirm)) {
    setObjectName(QStringLiteral("HoldToConfirm"));
    setAccessibleName(label);
    setAccessibleDescription(QStringLiteral("Press and hold to confirm"));
    // The flag is also kept in holdable_, which the handlers and the painting read; calling
    // setEnabled later from outside would not change that copy.
    setEnabled(enabled);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    if (enabled) setCursor(Qt::PointingHandCursor);
}

HoldToConfirm::~HoldToConfirm() = default;

// Without a driver, before the first press or after a finished action, the fill is empty.
double HoldToConfirm::progress() const { return driver_ ? driver_->progress() : 0.0; }

QSize HoldToConfirm::sizeHint() const { return {int(R::of(this).dp(280)), int(R::of(this).dp(58))}; }

// The base class handler is not called, so a mouse click does not emit clicked(); the result
// arrives through completed() alone.
void HoldToConfirm::mousePressEvent(QMouseEvent* e) {
    if (!holdable_ || busy_ || e->button() != Qt::LeftButton) return;
    // Made on the first press and kept across broken-off holds. completed() lets go of it, so the
    // next hold after a finished action gets a fresh one.
    if (!driver_) {
        driver_ = new HoldDriver(1300, [this] { completed(); }, this);
        connect(driver_, &HoldDriver::progressChanged, this, [this] { update(); });
    }
    pressed_ = true;
    Haptics::feedback(HapticKind::selection);
    driver_->press();
}

void HoldToConfirm::mouseReleaseEvent(QMouseEvent*) {
    if (!holdable_ || !pressed_) return;
    pressed_ = false;
    // A hold that has reached 1.0 belongs to completed(), so only an unfinished one is released.
    if (!busy_ && driver_ && driver_->progress() < 1.0) driver_->release();
}

// Sliding off the button counts as letting go. The handler does not use its event, so null can be
// passed.
void HoldToConfirm::leaveEvent(QEvent* e) {
    QAbstractButton::leaveEvent(e);
    if (pressed_) mouseReleaseEvent(nullptr);
}

// busy_ is set before the work starts, which blocks a second press or completion until the action
// has ended. It also switches label() to the waiting text.
void HoldToConfirm::completed() {
    if (!holdable_ || busy_) return;
    busy_ = true;
    pressed_ = false;
    update();
    Haptics::feedback(HapticKind::heavy);
    QPointer<HoldToConfirm> self(this);
    // The lambda captures nothing and takes its data as parameters, because those are copied into
    // the coroutine's frame. The lambda object itself is gone after this statement, and captures
    // would be gone with it at the first suspension.
    AppStateScope::startWork(
        [](QPointer<HoldToConfirm> self, std::function<QCoro::Task<>()> action) -> QCoro::Task<> {
            // The copy of the action lives in this frame, so what it captured stays valid while it
            // is awaited, even if the page replaces the button meanwhile. Hence the check of self
            // right after.
            if (action) co_await action();
            if (!self) co_return;
            self->busy_ = false;
            // The driver may still be inside its own tick: drop it later, show zero now.
            if (self->driver_) self->driver_->deleteLater();
            self->driver_ = nullptr;
            self->update();
        }(self, onConfirm_),
        "[Passes] confirm");
}

void HoldToConfirm::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const R r = R::of(this);
    // The inset leaves room for the 1.5 px border, which is centred on the path.
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    const double rad = box.height() / 2;
    QPainterPath shape;
    shape.addRoundedRect(box, rad, rad);
    p.fillPath(shape, TavixPalette::tavixSurfaceLow(this));
    const double prog = progress();
    if (prog > 0) {
        QColor fill = accent_;
        fill.setAlphaF(0.28);
        // The clip holds only for the fill; restoring it lets the border, drawn later, keep its
        // full width.
        p.save();
        p.setClipPath(shape);
        p.fillRect(QRectF(box.left(), box.top(), box.width() * prog, box.height()), fill);
        p.restore();
    }
    QColor border = holdable_ ? accent_ : TavixPalette::tavixOutline(this);
    if (holdable_) border.setAlphaF(0.45);
    p.setPen(QPen(border, 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shape);
    p.setFont(TextStyle{TextStyle::Family::Manrope, r.sp(17), 800}.font());
    p.setPen(holdable_ ? TavixPalette::tavixOnSurface(this) : TavixPalette::tavixOnSurfaceVariant(this));
    // Half the corner radius stays free on either side, so a long label is cut before it reaches
    // the round ends.
    p.drawText(box, Qt::AlignCenter, QFontMetrics(p.font()).elidedText(label(), Qt::ElideRight, int(box.width() - rad)));
}

// ---- PassPage ----

PassPage::PassPage(Kind kind, QWidget* parent)
    : ObsidianScaffold(QStringLiteral("RULE PASSES"),
                       kind == Kind::vacation ? QStringLiteral("Vacation") : QStringLiteral("Emergency pass"), nullptr,
                       parent),
      kind_(kind) {
    setObjectName(kind == Kind::vacation ? QStringLiteral("VacationPassScreen") : QStringLiteral("EmergencyPassScreen"));
    setLeading(shieldBack(this, kBrand, QStringLiteral("/settings")));
    setScrollOnDesktop(false);
    // The rebuild waits for the next turn of the event loop, so the ticket and button are not
    // replaced inside the provider's own signal.
    connect(&AppStateScope::instance().rules(), &FocusRulesProvider::changed, this, [this] {
            QTimer::singleShot(0, this, [this] { rebuild(); });
        });
}

// Rebuilds at once, so a caller that is itself part of the body has to defer this call, as the
// length selector does.
void PassPage::setSelectedDays(int days) {
    days_ = days;
    rebuild();
}

void PassPage::showEvent(QShowEvent* e) {
    ObsidianScaffold::showEvent(e);
    if (!built_) rebuild();
}

void PassPage::resizeEvent(QResizeEvent* e) {
    ObsidianScaffold::resizeEvent(e);
    // Compared with the layout of the last build, so only crossing the desktop limit rebuilds, and
    // not while the resize is still being handled.
    if (built_ && R::of(this).isDesktop() != wide_) QTimer::singleShot(0, this, [this] { rebuild(); });
}

// Chooses texts, button state and action from the current rules and then lays out new widgets.
// ticket_ and hold_ point to the latest pair afterwards, so pointers taken earlier should not be
// kept.
void PassPage::rebuild() {
    built_ = true;
    wide_ = R::of(this).isDesktop();
    FocusRulesProvider* rules = &AppStateScope::instance().rules();
    const bool onVacation = rules && rules->isOnVacation();
    const bool passActive = rules && rules->isEmergencyPassActive();
    PassTicketSpec spec;
    spec.accent = kBrand;
    QString description;
    QString label;
    bool enabled = false;
    std::function<QCoro::Task<>()> action;
    QWidget* selector = nullptr;
    QPointer<PassPage> self(this);
    if (kind_ == Kind::vacation) {
        spec.icon = icons::calendar;
        spec.title = QStringLiteral("VACATION\nPASS");
        spec.issuer = QStringLiteral("TAVIX LEAVE AND RECOVERY OFFICE");
        spec.fields = {{"PURPOSE", "TIME OFF"},
                       {"ACCESS", "PAUSE ALL RULES"},
                       {"DURATION", QString::number(days_) + (days_ == 1 ? " DAY" : " DAYS")},
                       {"RESUMES", "AUTOMATICALLY"}};
        spec.code = QStringLiteral("TX-%1-VACATION").arg(days_);
        // A copy for the action, so the hold starts the length printed on this ticket.
        const int days = days_;
        // With a vacation running, the hold ends it and no length selector is made. Otherwise the
        // hold starts one, unless an emergency pass already pauses the rules.
        if (onVacation) {
            spec.status = QStringLiteral("ACTIVE UNTIL ") + passDate(rules->vacationEnd());
            label = QStringLiteral("Hold to end vacation");
            enabled = true;
            action = [rules]() -> QCoro::Task<> { co_await rules->endVacation(); };
            description =
                QStringLiteral("Vacation mode is active. Rules resume automatically on the date shown — or end it early below.");
        } else {
            spec.status = QStringLiteral("READY WHEN YOU ARE");
            label = passActive ? QStringLiteral("Unavailable while rules are paused") : QStringLiteral("Hold to activate");
            enabled = !passActive && rules;
            action = [rules, days]() -> QCoro::Task<> { co_await rules->startVacation(days); };
            description = QStringLiteral("Pause every rule while you step away. Choose the length, then hold to confirm.");
            // A choice rebuilds the page and replaces this selector, so it is deferred until the
            // selector's callback has returned. self is checked both when the callback runs and
            // when the timer fires.
            selector = new GoalSegments(QStringLiteral("Vacation length"), {{"1 day", 1}, {"3 days", 3}, {"7 days", 7}}, days_, [self](int d) {
                if (self) QTimer::singleShot(0, self, [self, d] { if (self) self->setSelectedDays(d); });
            });
            selector->setObjectName(QStringLiteral("DurationSelector"));
        }
    } else {
        spec.icon = icons::bolt;
        spec.title = QStringLiteral("EMERGENCY\nPASS");
        spec.issuer = QStringLiteral("TAVIX DEPARTMENT OF TEMPORARY EXCEPTIONS");
        // What the pass lifts and what it leaves in force: it pauses rules only.
        spec.fields = {{"REASON", "IT'S URGENT"},
                       {"ACCESS", "PAUSE ALL RULES"},
                       {"COST", "1 WEEKLY PASS"},
                       {"VALIDITY", "15 MINUTES"},
                       {"STILL ENFORCED", "FOCUS SESSION + MANAGED SESSIONS"}};
        spec.code = QStringLiteral("TX-15-EMERGENCY");
        const auto availableAt = rules ? rules->emergencyPassAvailableAt() : std::nullopt;
        description = QStringLiteral(
            "Pauses every rule for 15 minutes. A running focus session and managed sessions keep blocking. One "
            "pass is issued every seven days.");
        // A running pass is tested first, so its end is shown even when a next date is known too.
        if (passActive) {
            spec.status = QStringLiteral("ACTIVE UNTIL ") + passTime(rules->emergencyPassEnd());
            label = QStringLiteral("Pass active");
            description = QStringLiteral(
                "All rules are paused. They will resume automatically. A running focus session and managed "
                "sessions still block.");
        } else if (availableAt) {
            spec.status = QStringLiteral("AVAILABLE ") + passDate(availableAt);
            label = QStringLiteral("Pass unavailable");
        } else {
            spec.status = QStringLiteral("READY TO REDEEM");
            label = QStringLiteral("Hold to redeem");
        }
        // The provider decides whether a hold is possible; the texts above do not take part in
        // that.
        enabled = rules && rules->canRedeemEmergencyPass();
        action = [rules, self]() -> QCoro::Task<> {
            auto refusal = co_await rules->redeemEmergencyPass();
            // A returned value is the reason for a refusal. The page may have closed during the
            // wait, so the message needs both.
            if (refusal && self) showTavixSnack(self, QString::fromStdString(*refusal));
        };
    }
    ticket_ = new PassTicket(spec, wide_);
    hold_ = new HoldToConfirm(label, kBrand, enabled, action);
    auto* desc = shieldText(description, 14.5);
    QWidget* bodyWidget = new QWidget;
    bodyWidget->setAttribute(Qt::WA_TranslucentBackground);
    // Ticket and panel share the width 3 to 2. The stretch under each keeps it at the top at its
    // own height.
    if (wide_) {
        auto* row = new QHBoxLayout(bodyWidget);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(int(R::of(this).dp(28)));
        auto* ticketCol = new QVBoxLayout;
        ticketCol->addWidget(ticket_);
        ticketCol->addStretch(1);
        row->addLayout(ticketCol, 3);
        auto* panelBody = new QWidget;
        panelBody->setAttribute(Qt::WA_TranslucentBackground);
        auto* v = new QVBoxLayout(panelBody);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(int(R::of(this).dp(16)));
        if (selector) v->addWidget(selector);
        v->addWidget(desc);
        v->addWidget(hold_);
        auto* panel = new ObsidianSurface(panelBody);
        panel->setPaddingDp(QMarginsF(20, 20, 20, 20));
        auto* panelCol = new QVBoxLayout;
        panelCol->addWidget(panel);
        panelCol->addStretch(1);
        row->addLayout(panelCol, 2);
        auto* boxed = new MaxWidthBox(bodyWidget, [](const QWidget*) { return 1080.0; });
        setBody(boxed);
        return;
    }
    auto* v = new QVBoxLayout(bodyWidget);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(int(R::of(this).dp(18)));
    v->addWidget(ticket_);
    if (selector) v->addWidget(selector);
    desc->setAlignment(Qt::AlignHCenter);
    v->addWidget(desc);
    v->addWidget(hold_);
    auto* boxed = new MaxWidthBox(bodyWidget, [](const QWidget* w) { return R::of(w).dp(560); });
    setBody(boxed);
}

}  // namespace tavix
