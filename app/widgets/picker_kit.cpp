/*
 * Supplies the pieces of an app-picking sheet, from captions and name search to icons, buttons,
 * tabs and the frame around them. An icon travels from Base64 text through the shared cache in
 * appIconBytes to a PaintedIcon, which decodes it when an avatar paints. The widgets draw
 * themselves from their stored state, so their setters end in a repaint and keep accessible names,
 * focus rings and enabled state in step with it. AppSheetShell takes over the widgets it is given
 * and lays them out by hand. The icon cache has no lock, so its callers must stay on one thread.
 */
#include "app/widgets/picker_kit.h"

#include <QBuffer>
#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>
#include <algorithm>
#include <cmath>
#include <deque>
#include <unordered_map>

#include "app/theme/colors.h"
#include "app/widgets/focus_ring.h"
#include "app/widgets/icons.h"
#include "app/widgets/mode_accent.h"
#include "engine/ui/accessibility.h"
#include "engine/ui/overlay_host.h"

namespace tavix {

// Works in whole minutes, dropping spare seconds: 5430 gives m = 90, h = 1 and rest = 30, so "1h
// 30m today", while 3599 gives "59m today". Zero and negative counts read as not used.
QString usageToday(long long seconds) {
    if (seconds < 1) return QStringLiteral("Not used today");
    if (seconds < 60) return QStringLiteral("Less than 1m today");
    const long long m = seconds / 60;
    if (m < 60) return QStringLiteral("%1m today").arg(m);
    const long long h = seconds / 3600;
    const long long rest = m - 60 * h;
    if (rest == 0) return QStringLiteral("%1h today").arg(h);
    return QStringLiteral("%1h %2m today").arg(h).arg(rest);
}

// Tests the start of the whole name first, then of its words. A query holding a space or a letter
// outside a-z can match only in that first test, because words are built from a-z and 0-9 alone.
// For "Google Maps" and "map", the first test and "google" fail, then "maps" matches.
bool nameMatchesQuery(const QString& name, const QString& query) {
    const QString q = query.trimmed().toLower();
    if (q.isEmpty()) return true;
    const QString n = name.toLower();
    if (n.startsWith(q)) return true;
    QString word;
    auto isWordChar = [](QChar c) {
        return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
               (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
    };
    // Runs one step past the last character, so that a word ending the name is tested by the same
    // code as one ended by a separator.
    for (int i = 0; i <= n.size(); ++i) {
        if (i < n.size() && isWordChar(n[i])) {
            word += n[i];
            continue;
        }
        if (!word.isEmpty() && word.startsWith(q)) return true;
        word.clear();
    }
    return false;
}

QColor onAccentColor(const QColor& colour) {
    return readableOn(colour);
}

// ---- icon cache

namespace {
// The keys of bytes and the entries of order are the same set, with order holding them oldest
// first. Add and remove in both together, or the size limit stops matching what is held.
struct IconCache {
    std::unordered_map<std::string, QByteArray> bytes;
    std::deque<std::string> order;
    int decodes = 0;
};
IconCache& iconCache() {
    static IconCache c;
    return c;
}
}  // namespace

// Looks the text up by its full Base64 form and decodes on a miss. A hit does not move the key in
// the order, so an entry leaves by the age of its insertion, however often it is used.
std::optional<QByteArray> appIconBytes(const std::string& base64) {
    if (base64.empty()) return std::nullopt;
    IconCache& c = iconCache();
    if (auto it = c.bytes.find(base64); it != c.bytes.end()) return it->second;
    // Without the abort flag Qt skips characters outside the alphabet and returns bytes for
    // damaged text; with it such text counts as a failure.
    auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(base64),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    // Counted before the result is checked, so failures count too. They are not stored, and the
    // same bad text is decoded again on the next call.
    ++c.decodes;
    if (!decoded || decoded.decoded.isEmpty()) return std::nullopt;
    c.bytes.emplace(base64, decoded.decoded);
    c.order.push_back(base64);
    // One entry is added per call, so dropping one is enough: the 401st makes the size 401, and
    // the front key leaves both containers. The new key is at the back and stays.
    if (c.order.size() > AppIconCache::kCapacity) {
        c.bytes.erase(c.order.front());
        c.order.pop_front();
    }
    return *decoded;
}

std::size_t AppIconCache::size() {
    return iconCache().bytes.size();
}
bool AppIconCache::contains(const std::string& base64) {
    return iconCache().bytes.count(base64) > 0;
}
int AppIconCache::decodeCount() {
    return iconCache().decodes;
}
void AppIconCache::clearForTests() {
    // Replaces the whole struct, so the decode count starts again at 0 along with the entries.
    iconCache() = IconCache{};
}

// ---- PaintedIcon

bool PaintedIcon::setBytes(const QByteArray& bytes) {
    // Asks the reader for the format and size without decoding the pixels, which is left to at().
    // On failure the bytes and picture held before stay as they were.
    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer);
    // A format that cannot tell its size before decoding reports an invalid one and is refused
    // here.
    if (!reader.canRead() || !reader.size().isValid() || reader.size().isEmpty()) return false;
    bytes_ = bytes;
    // Without this reset, at() would go on returning the old picture for a target of the same
    // size.
    image_ = QImage();
    decodedFor_ = QSize();
    return true;
}

void PaintedIcon::clear() {
    bytes_.clear();
    image_ = QImage();
    decodedFor_ = QSize();
}

// Keeps one picture, for the last size asked. The reference points at that member, so a later call
// with another size, setBytes() or clear() changes what it shows.
const QImage& PaintedIcon::at(QSize devicePixels, bool fill) {
    // The null check makes a decode that gave no picture be tried again, even at the same size.
    // With no bytes or an empty target, whatever is held is returned.
    if (bytes_.isEmpty() || devicePixels.isEmpty() || (decodedFor_ == devicePixels && !image_.isNull()))
        return image_;
    // Decodes from the stored bytes again instead of scaling image_, which may already have been
    // reduced for a smaller target.
    QImage img;
    img.loadFromData(bytes_);
    if (!img.isNull()) {
        // Made smaller smoothly (a reader's own scaling may pick pixels); never made larger.
        const QSize target =
            fill ? img.size().scaled(devicePixels, Qt::KeepAspectRatioByExpanding) : devicePixels;
        // With fill, a 192x96 icon for a 76x76 target gets the size 152x76 and is reduced to it.
        // That size already has the icon's proportions, so ignoring the ratio in the scaling does
        // not distort it.
        if (target.width() < img.width() || target.height() < img.height())
            img = img.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        image_ = std::move(img);
    }
    decodedFor_ = devicePixels;
    return image_;
}

// ---- AppLetterAvatar

AppLetterAvatar::AppLetterAvatar(const QString& label, const std::string& iconBase64, QWidget* parent)
    : QWidget(parent), label_(label) {
    // Text that does not decode, or bytes that are no readable image, leave image_ null, and
    // paintEvent draws the letter.
    if (auto bytes = appIconBytes(iconBase64)) image_.setBytes(*bytes);
}

QString AppLetterAvatar::letter(const QString& label) {
    const QString t = label.trimmed();
    return t.isEmpty() ? QStringLiteral("?") : t.left(1).toUpper();
}

QColor AppLetterAvatar::letterColour(const QString& label) {
    // The explicit seed of 0 keeps Qt's per-process hash seed out, so a label's colour does not
    // change between runs. A hash of 750 leaves 30, which is a hue of 30/360; the remainder keeps
    // the value below 1.
    const std::size_t h = qHash(label.toLower(), 0);
    return QColor::fromHsvF(static_cast<float>(h % 360) / 360.0f, 0.58f, 0.82f);
}

void AppLetterAvatar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addEllipse(QRectF(rect()));
    p.setClipPath(clip);
    if (!image_.isNull()) {
        const qreal dpr = devicePixelRatioF();
        // Rounded up so that a fractional scale does not ask for too few pixels: 38 at 1.25 is
        // 47.5, asked as 48. Without fill the picture takes the widget's own proportions, as the
        // draw below does.
        const QImage& img = image_.at(QSize(qCeil(width() * dpr), qCeil(height() * dpr)), false);
        if (!img.isNull()) {
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.drawImage(QRectF(rect()), img);
            return;
        }
    }
    const QColor c = letterColour(label_);
    // An opaque base under the tint keeps the parent's background from showing through the 20 %
    // colour.
    p.fillRect(rect(), TavixPalette::tavixSurface(this));
    p.fillRect(rect(), colors::withAlpha(c, 0.20));
    p.setPen(c);
    QFont f = TextStyle().withSize(R::of(this).sp(14)).withWeight(800).font();
    // Replaces the size set by the style, so the letter follows the widget's height: 38 gives 15.
    // The floor of 8 also keeps the size above zero, which Qt requires, when the widget has no
    // height.
    f.setPixelSize(std::max(8, static_cast<int>(height() * 0.42)));
    p.setFont(f);
    p.drawText(rect(), Qt::AlignCenter, letter(label_));
}

// ---- AppAvatar

AppAvatar::AppAvatar(const std::string& iconBase64, int size, QWidget* parent)
    : KitWidget(parent), size_(size) {
    setIcon(iconBase64);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Empty or undecodable text removes the picture, and paintEvent then draws the generic glyph.
void AppAvatar::setIcon(const std::string& iconBase64) {
    if (auto bytes = appIconBytes(iconBase64))
        image_.setBytes(*bytes);  // an unreadable image keeps the old one
    else
        image_.clear();
    update();
}

QSize AppAvatar::sizeHint() const {
    // size_ is unscaled, and the scaling is applied at each request for the hint.
    const int s = static_cast<int>(R::of(this).dp(size_));
    return QSize(s, s);
}

void AppAvatar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF r(rect());
    QPainterPath circle;
    circle.addEllipse(r);
    p.setClipPath(circle);
    if (!image_.isNull()) {
        const qreal dpr = devicePixelRatioF();
        const QImage& img = image_.at(QSize(qCeil(r.width() * dpr), qCeil(r.height() * dpr)), true);
        if (!img.isNull()) {
            // Scales again for drawing, since at() leaves a small image at its own size. A 200x100
            // picture in a 38x38 rectangle is drawn 76x38 from x = -19, and the clip removes what
            // overhangs.
            const QSizeF s = QSizeF(img.size()).scaled(r.size(), Qt::KeepAspectRatioByExpanding);
            p.drawImage(QRectF(r.center().x() - s.width() / 2, r.center().y() - s.height() / 2, s.width(),
                               s.height()),
                        img);
            return;
        }
    }
    p.fillRect(r, TavixPalette::tavixSurfaceHigh(this));
    // The glyph takes 55 % of the width up to a limit of 20 scaled units: at a scale of 1, a 24
    // avatar gets 13.2 and a 38 one gets 20.
    ui::paintIcon(p, r, ui::IconGlyph{0xe5c3}, std::min(r.width() * 0.55, R::of(this).dp(20)),
                  TavixPalette::tavixOnSurfaceVariant(this));
}

// ---- RoundSheetAction

RoundSheetAction::RoundSheetAction(std::function<void()> onTap, ui::IconGlyph icon, bool filled,
                                   QWidget* parent)
    : QAbstractButton(parent), icon_(icon), filled_(filled), accent_(colors::accent()) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusRingRadius(this, -1);
    // The focus ring is told the fill only for a filled button, whose disc is the accent.
    // setAccent() repeats the call so that the two stay equal.
    if (filled_) setFocusRingFill(this, accent_);
    ui::setAccessibleFallbackName(this, icons::actionName(icon));
    // An empty function is not connected, because calling one would throw.
    if (onTap) connect(this, &QAbstractButton::clicked, this, [onTap] { onTap(); });
}

void RoundSheetAction::setAccent(const QColor& c) {
    accent_ = c;
    if (filled_) setFocusRingFill(this, accent_);
    update();
}

QSize RoundSheetAction::sizeHint() const {
    const int s = static_cast<int>(R::of(this).dp(38));
    return QSize(s, s);
}

void RoundSheetAction::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    p.setPen(Qt::NoPen);
    p.setBrush(filled_ ? accent_ : colors::withAlpha(TavixPalette::tavixSurfaceHigh(this), 0.9));
    p.drawEllipse(r);
    ui::paintIcon(p, r, icon_, R::of(this).dp(18),
                  filled_ ? readableOn(accent_) : TavixPalette::tavixOnSurface(this));
}

// ---- PrimaryPillButton

PrimaryPillButton::PrimaryPillButton(const QString& label, const QColor& fill,
                                     std::function<void()> onPressed, std::optional<ui::IconGlyph> icon,
                                     QWidget* parent)
    : QAbstractButton(parent), label_(label), fill_(fill), icon_(icon) {
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusRingRadius(this, -1);
    setFocusRingFill(this, fill);
    setAccessibleName(label);
    // Connected once for the button's life. The action is read at the click, so setAction() can
    // replace it without touching the connection.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (action_) action_();
    });
    // Goes through the setter so that a button built without an action starts disabled.
    setAction(std::move(onPressed));
}

void PrimaryPillButton::setLabel(const QString& label) {
    label_ = label;
    setAccessibleName(label);
    update();
}
void PrimaryPillButton::setFill(const QColor& fill) {
    fill_ = fill;
    setFocusRingFill(this, fill);
    update();
}
void PrimaryPillButton::setAction(std::function<void()> onPressed) {
    action_ = std::move(onPressed);
    // The enabled state is derived from the action, and paintEvent picks its colours by it; a
    // setEnabled() from outside lasts until the next setAction().
    setEnabled(static_cast<bool>(action_));
    update();
}
void PrimaryPillButton::setTextColor(std::optional<QColor> c) {
    text_ = c;
    update();
}

QSize PrimaryPillButton::sizeHint() const {
    const R m = R::of(this);
    QFont f = TextStyle{TextStyle::Family::SpaceGrotesk, m.sp(16), 800}.font();
    // The 26 more with an icon are the 18 of the glyph and the 8 of the gap that paintEvent lays
    // out. Change them together.
    const int w = QFontMetrics(f).horizontalAdvance(label_) + static_cast<int>(m.dp(icon_ ? 70 : 44));
    return QSize(w, static_cast<int>(m.dp(54)));
}

void PrimaryPillButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const R m = R::of(this);
    const QRectF r(rect());
    const QColor fill = isEnabled() ? fill_ : TavixPalette::tavixSurfaceHigh(this);
    QColor fg = isEnabled() ? labelColour() : TavixPalette::tavixOnSurfaceVariant(this);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    QFont f = TextStyle{TextStyle::Family::SpaceGrotesk, m.sp(16), 800}.font();
    p.setFont(f);
    const double textW = QFontMetrics(f).horizontalAdvance(label_);
    const double iconW = icon_ ? m.dp(18) + m.dp(8) : 0;
    // Centres glyph and label as one block. At a scale of 1, a 300-wide pill with a 100-wide label
    // and an icon starts at 150 - 63 = 87, and the label follows at 113.
    double x = r.center().x() - (textW + iconW) / 2;
    if (icon_) {
        ui::paintIcon(p, QRectF(x, r.top(), m.dp(18), r.height()), *icon_, m.dp(18), fg);
        x += iconW;
    }
    p.setPen(fg);
    const QString shown =
        QFontMetrics(f).elidedText(label_, Qt::ElideRight, static_cast<int>(r.width() - m.dp(24)));
    // A label too long for the pill would start left of the edge; the maximum holds it at the 12
    // inset, and the shortened text fits between both insets.
    p.drawText(QRectF(std::max(x, r.left() + m.dp(12)), r.top(), r.width() - m.dp(24), r.height()),
               Qt::AlignVCenter | Qt::AlignLeft, shown);
}

// ---- AppSegmented

namespace {
// One tab of the segmented control: the control paints it; this takes the clicks, the keys and
// the reader's questions.
class SegmentTab final : public QAbstractButton, public ui::AccessibleSelectedTab, public FocusRingShape {
  public:
    explicit SegmentTab(QWidget* parent) : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    }
    void setSelected(bool on) { setTabSelected(this, on); }
    double focusRingRadius() const override { return -1; }

  protected:
    // QAbstractButton leaves this pure virtual, so it must be defined; being empty, it lets the
    // control's painting show through.
    void paintEvent(QPaintEvent*) override {}
};
}  // namespace

AppSegmented::AppSegmented(std::vector<AppModeTab> tabs, QWidget* parent)
    : KitWidget(parent), tabs_(std::move(tabs)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    syncButtons();
}

void AppSegmented::setTabs(std::vector<AppModeTab> tabs) {
    tabs_ = std::move(tabs);
    syncButtons();
    update();
}

QList<QAbstractButton*> AppSegmented::tabButtons() const {
    return buttons_;
}

// Matches the number of buttons to the tabs, then refreshes them all. Buttons are added and
// removed at the end, so the index captured by a kept button still names its place in tabs_.
void AppSegmented::syncButtons() {
    while (buttons_.size() > static_cast<int>(tabs_.size())) delete buttons_.takeLast();
    while (buttons_.size() < static_cast<int>(tabs_.size())) {
        auto* b = new SegmentTab(this);
        const int index = static_cast<int>(buttons_.size());
        connect(b, &QAbstractButton::clicked, this, [this, index] {
            if (index >= static_cast<int>(tabs_.size())) return;
            // Copied before the call, since the action may call setTabs() and so destroy the
            // function held in tabs_ while it runs.
            auto fn = tabs_[static_cast<std::size_t>(index)].onTap;
            if (fn) fn();
        });
        // A child added to a parent that is already visible stays hidden until it is shown.
        b->show();
        buttons_ << b;
    }
    for (int i = 0; i < buttons_.size(); ++i) {
        auto* b = static_cast<SegmentTab*>(buttons_[i]);
        b->setAccessibleName(tabs_[static_cast<std::size_t>(i)].label);
        b->setSelected(tabs_[static_cast<std::size_t>(i)].selected);
        // Kept buttons move too, because the width of a tab depends on how many there are.
        b->setGeometry(tabRect(i));
    }
}

void AppSegmented::resizeEvent(QResizeEvent*) {
    for (int i = 0; i < buttons_.size(); ++i) buttons_[i]->setGeometry(tabRect(i));
}

// Painting, hit testing and the buttons' geometry share this, so they agree. With a width of 308,
// an inset of 4 and three tabs, each is 100 wide and index 1 starts at 104. Counting at least one
// tab avoids a division by zero.
QRect AppSegmented::tabRect(int index) const {
    const double inset = R::of(this).dp(4);
    const int n = std::max<int>(1, static_cast<int>(tabs_.size()));
    const double w = (width() - 2 * inset) / n;
    return QRectF(inset + index * w, inset, w, height() - 2 * inset).toRect();
}

QSize AppSegmented::sizeHint() const {
    return QSize(240, static_cast<int>(R::of(this).dp(48)));
}

void AppSegmented::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const R m = R::of(this);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(colors::withAlpha(TavixPalette::tavixOutline(this), 0.6), 1));
    p.setBrush(TavixPalette::tavixSurface(this));
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    QFont f = TextStyle{TextStyle::Family::Manrope, m.sp(14), 700}.font();
    p.setFont(f);
    for (int i = 0; i < static_cast<int>(tabs_.size()); ++i) {
        const QRectF t(tabRect(i));
        const bool sel = tabs_[i].selected;
        if (sel) {
            p.setPen(Qt::NoPen);
            p.setBrush(TavixPalette::tavixSurfaceHigh(this));
            p.drawRoundedRect(t, t.height() / 2, t.height() / 2);
        }
        const QColor fg =
            sel ? TavixPalette::tavixOnSurface(this) : TavixPalette::tavixOnSurfaceVariant(this);
        const double textW = QFontMetrics(f).horizontalAdvance(tabs_[i].label);
        // The tick and its gap count towards the centred width, so a label shifts right when its
        // tab becomes selected.
        const double iconW = sel ? m.dp(15) + m.dp(6) : 0;
        double x = t.center().x() - (textW + iconW) / 2;
        if (sel) {
            ui::paintIcon(p, QRectF(x, t.top(), m.dp(15), t.height()), ui::IconGlyph{0xe5ca}, m.dp(15), fg);
            x += iconW;
        }
        p.setPen(fg);
        // The 2 extra leave room for rounding in the measured width.
        p.drawText(QRectF(x, t.top(), textW + 2, t.height()), Qt::AlignVCenter | Qt::AlignLeft,
                   tabs_[i].label);
    }
}

// Serves releases that reach the control itself; a left click on a tab goes to the button lying
// over it, which runs the same action through its clicked handler.
void AppSegmented::mouseReleaseEvent(QMouseEvent* e) {
    for (int i = 0; i < static_cast<int>(tabs_.size()); ++i) {
        if (tabRect(i).contains(e->position().toPoint())) {
            auto fn = tabs_[static_cast<std::size_t>(i)].onTap;
            if (fn) fn();
            return;
        }
    }
}

// ---- AppSheetShell

AppSheetShell::AppSheetShell(const QString& title, QWidget* body, const QColor& accent,
                             RoundSheetAction* leading, QWidget* bottom, QWidget* parent)
    : KitWidget(parent), title_(title), body_(body), accent_(accent), leading_(leading), bottom_(bottom) {
    // The style reads scale and colour from the title widget it is applied to.
    titleText_ = new KitText(
        title,
        [](const QWidget* w) {
            return TextStyle{TextStyle::Family::SpaceGrotesk, R::of(w).sp(19), 800, 0, 0,
                             TavixPalette::tavixOnSurface(w)};
        },
        this);
    titleText_->setAlignment(Qt::AlignCenter);
    titleText_->setMaxLines(1);
    // Reparenting hands these widgets to the shell, which deletes them with itself. The leading
    // action and the bottom may be null; the body must not be.
    if (leading_) leading_->setParent(this);
    body_->setParent(this);
    if (bottom_) bottom_->setParent(this);
}

// Asks the window around the shell, as the shell itself is narrower than that. Without a parent
// the shell is measured instead.
bool AppSheetShell::centred() const {
    const QWidget* host = parentWidget() ? parentWidget()->window() : nullptr;
    return R::of(host ? host : this).isDesktop();
}

// At a scale of 1 this is 16 + 44 + 8 = 68 when centred and 78 otherwise, where the extra 10 make
// room for the grab handle. resizeEvent uses the same 16, 26 and 44, so they must change together.
int AppSheetShell::headerHeight() const {
    const R m = R::of(this);
    return static_cast<int>(m.dp(centred() ? 16 : 26) + m.dp(44) + m.dp(8));
}

// The width plays no part. On a desktop, m.h() of 700 gives 620, while 1000 gives 920, cut to 760;
// elsewhere it is 84 % of m.h().
int AppSheetShell::heightForWidth(int) const {
    const R m = R::of(window());
    if (m.isDesktop()) return static_cast<int>(std::clamp(m.h() - 80, 520.0, 760.0));
    return static_cast<int>(m.h() * 0.84);
}

QSize AppSheetShell::sizeHint() const {
    return QSize(620, heightForWidth(620));
}

void AppSheetShell::resizeEvent(QResizeEvent*) {
    const R m = R::of(this);
    const int top = static_cast<int>(m.dp(centred() ? 16 : 26));
    const int slot = static_cast<int>(m.dp(44));
    const int pad = static_cast<int>(m.dp(14));
    if (leading_) {
        const QSize s = leading_->sizeHint();
        leading_->setGeometry(pad + (slot - s.width()) / 2, top + (slot - s.height()) / 2, s.width(),
                              s.height());
    }
    // The slot's width is left free on both sides, even without a leading action, so the title
    // stays in the middle of the sheet.
    titleText_->setGeometry(pad + slot, top, width() - 2 * (pad + slot), slot);
    const int header = headerHeight();
    // The 16 added to the bottom widget's height stay empty below it, since it is placed at the
    // top of this strip with its own height.
    int bottomH = 0;
    if (bottom_)
        bottomH = bottom_->sizeHint().height() + static_cast<int>(m.dp(16));
    else
        bottomH = static_cast<int>(m.dp(12));
    // The body gets what is left; the maximum keeps its height from going negative in a very low
    // shell.
    body_->setGeometry(0, header, width(), std::max(0, height() - header - bottomH));
    if (bottom_)
        bottom_->setGeometry(pad, height() - bottomH, width() - 2 * pad, bottom_->sizeHint().height());
}

void AppSheetShell::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const R m = R::of(this);
    const bool c = centred();
    QPainterPath path;
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    path.addRoundedRect(r, 20, 20);
    p.fillPath(path, TavixPalette::tavixPageBackground(this));
    // The clip rounds the corners of the tinted header, which is filled as a plain rectangle. It
    // is undone before the outline, whose outer half it would cut off.
    p.save();
    p.setClipPath(path);
    QLinearGradient g(0, 0, 0, headerHeight());
    g.setColorAt(0, colors::withAlpha(accent_, 0.16));
    // The tint reaches zero exactly at the header's end, so no edge shows above the body.
    g.setColorAt(1, colors::withAlpha(accent_, 0));
    p.fillRect(QRectF(0, 0, width(), headerHeight()), g);
    p.restore();
    p.setPen(QPen(colors::withAlpha(TavixPalette::tavixOutline(this), 0.6), 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
    if (!c) {
        p.setPen(Qt::NoPen);
        p.setBrush(colors::withAlpha(TavixPalette::tavixOnSurfaceVariant(this), 0.5));
        // The handle lies between 10 and 14 from the top, above the header row that starts at 26.
        p.drawRoundedRect(QRectF((width() - m.dp(40)) / 2, m.dp(10), m.dp(40), m.dp(4)), 2, 2);
    }
}

// Takes the shell over: without an overlay host it is deleted and an empty future returned, so the
// caller must not use the pointer afterwards.
ui::Future<QVariant> AppSheetShell::show(const QWidget* context, AppSheetShell* shell) {
    ui::OverlayHost* host = ui::OverlayHost::of(context);
    if (!host) {
        delete shell;
        return {};
    }
    // Measured on the host, since the shell has not been placed yet. The kind of overlay is chosen
    // once here, whereas centred() is asked again at each layout and paint.
    const R m = R::of(host->hostWidget());
    ui::OverlayOptions o;
    if (m.isDesktop()) {
        o = ui::OverlayOptions::dialog();
        o.maxWidth = 820;
        o.insetV = 0;
        o.barrierColor = QColor(0, 0, 0, 153);
    } else {
        o = ui::OverlayOptions::sheet();
        o.maxWidth = m.isTablet() ? 680 : 0;
        o.barrierColor = QColor(0, 0, 0, 153);
    }
    return host->show(shell, o);
}

}  // namespace tavix
