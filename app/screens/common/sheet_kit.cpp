/*
 * Draws and lays out the parts the app's sheets are made of, and shows a sheet over a window. A
 * frame with a header, a scrolling body and an optional foot holds cards and rows, while wheels
 * let the user pick a value. showSheet gives the content to the overlay host and returns a future;
 * the wheel sheets end by closing themselves through that host with the value picked. Rows keep no
 * logic of their own: a tap runs the caller's callback, and the caller writes the new text back
 * through a setter. Colours and scaled sizes are mostly read again while painting or measuring,
 * and the accent comes from the current mode, which a test can replace.
 */
#include "app/screens/common/sheet_kit.h"

#include <QApplication>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "app/providers/user_provider.h"
#include "app/theme/colors.h"
#include "app/utils/app_constants.h"
#include "app/utils/date_time.h"
#include "app/widgets/icons.h"
#include "app/widgets/mode_accent.h"
#include "app/widgets/outlined_card.h"
#include "app/widgets/picker_kit.h"
#include "engine/ui/accessibility.h"
#include "engine/ui/focus_order.h"
#include "engine/ui/overlay_host.h"

namespace tavix {

namespace {
// Empty in normal use, when the mode comes from the user's settings; a set function takes
// precedence over them.
std::function<std::string()> g_sheetMode;
// Marks content whose future has completed. Being in the overlay is not enough to count as shown,
// so sheetShown checks this mark as well.
constexpr const char* kClosedProp = "tavixSheetClosed";
}  // namespace

// The replaced mode passes through migrateMode just like the stored one, so both reach the callers
// in the same form.
std::string sheetMode() {
    const std::string raw = g_sheetMode ? g_sheetMode() : UserProvider::instance().user().disciplineMode;
    return AppConstants::migrateMode(raw);
}

// Worked out on each call and not kept, so a changed mode shows at the next repaint without any
// notice being sent to the widgets.
QColor sheetAccent() {
    return modeAccent(QString::fromStdString(sheetMode()));
}

// The function is kept and called at each sheetMode(), so its answer may change between calls. An
// empty function brings back the user's own mode.
void setSheetModeForTests(std::function<std::string()> mode) {
    g_sheetMode = std::move(mode);
}

// A property that was never set reads as false, so content the host shows without showSheet counts
// as open for as long as it is in the overlay. Null gives false.
bool sheetShown(const QWidget* sheet) {
    return sheet && !sheet->property(kClosedProp).toBool() && ui::OverlayHost::isInOverlay(sheet);
}

// The pointer turns null when the widget is destroyed, so a late callback can ask here before
// touching its view. Overlay content is judged by sheetShown, because a closed sheet may still be
// visible; anything else has to be really visible, its parents included.
bool viewShown(const QPointer<QWidget>& view) {
    if (!view) return false;
    if (ui::OverlayHost::isInOverlay(view)) return sheetShown(view);
    return view->isVisible();
}

// The builder runs after a host is found, so no widget is made that nobody would own. Without a
// host, a builder or content, the caller gets a default future and nothing is shown.
ui::Future<QVariant> showSheet(const QWidget* context, const std::function<QWidget*()>& builder) {
    ui::OverlayHost* host = ui::OverlayHost::of(context);
    if (!host || !builder) return {};
    QWidget* content = builder();
    if (!content) return {};
    ui::OverlayOptions o = ui::OverlayOptions::sheet();
    // Black at 153 of 255, which is 60 percent opaque.
    o.barrierColor = QColor(0, 0, 0, 153);
    o.maxWidth = 620;
    // The content may be destroyed before the future's callback runs; the guarded pointer is then
    // null and the mark is skipped.
    QPointer<QWidget> guard(content);
    ui::Future<QVariant> f = host->show(content, o);
    f.then([guard](const std::optional<QVariant>&) {
        if (guard) guard->setProperty(kClosedProp, true);
    });
    return f;
}

// Scale and colour are read from the widget at the time of the call. Texts therefore get this
// inside a function and not as a finished style, which would keep the old values.
TextStyle sheetLabelStyle(const QWidget* w, double size, int weight) {
    return TextStyle{TextStyle::Family::Manrope,     R::of(w).sp(size), weight, 0, 1.25,
                     TavixPalette::tavixOnSurface(w)};
}
TextStyle sheetSecondaryStyle(const QWidget* w, double size, int weight) {
    return TextStyle{TextStyle::Family::Manrope,
                     R::of(w).sp(size),
                     weight,
                     0,
                     1.3,
                     TavixPalette::tavixOnSurfaceVariant(w)};
}

namespace {
// Size hints and paint code both take their fonts from here, so a text is drawn with the same font
// it was measured with.
QFont fontOf(const QWidget* w, double size, int weight, TextStyle::Family fam = TextStyle::Family::Manrope) {
    return TextStyle{fam, R::of(w).sp(size), weight}.font();
}
}  // namespace

// ---- RoundAction

RoundAction::RoundAction(ui::IconGlyph icon, std::function<void()> onTap, bool filled, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), filled_(filled) {
    setCursor(Qt::PointingHandCursor);
    // Reached with the Tab key, while a click leaves the focus where it was.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    ui::setAccessibleFallbackName(this, icons::actionName(icon));
    // An empty callback is allowed: TimePickerSheet creates its back button without one and
    // connects the click itself afterwards.
    if (onTap) connect(this, &QAbstractButton::clicked, this, [onTap] { onTap(); });
}

// Has to stay the same colour as the brush in paintEvent, since it tells the focus ring what it
// lies on.
std::optional<QColor> RoundAction::focusRingFill() const {
    return filled_ ? sheetAccent() : colors::withAlpha(TavixPalette::tavixSurfaceHigh(this), 0.9);
}

QSize RoundAction::sizeHint() const {
    const int s = static_cast<int>(R::of(this).dp(38));
    return QSize(s, s);
}

void RoundAction::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor accent = sheetAccent();
    p.setPen(Qt::NoPen);
    p.setBrush(filled_ ? accent : colors::withAlpha(TavixPalette::tavixSurfaceHigh(this), 0.9));
    p.drawEllipse(QRectF(rect()));
    ui::paintIcon(p, QRectF(rect()), icon_, R::of(this).dp(18),
                  filled_ ? readableOn(accent) : TavixPalette::tavixOnSurface(this));
}

// ---- SheetShell

SheetShell::SheetShell(const QString& title, QWidget* body, RoundAction* leading, RoundAction* trailing,
                       QWidget* bottom, QWidget* parent)
    : KitWidget(parent), body_(body), leading_(leading), trailing_(trailing), bottom_(bottom) {
    title_ = new KitText(
        title,
        [](const QWidget* w) {
            return TextStyle{TextStyle::Family::SpaceGrotesk, R::of(w).sp(19), 800, 0, 0,
                             TavixPalette::tavixOnSurface(w)};
        },
        this);
    title_->setAlignment(Qt::AlignCenter);
    title_->setMaxLines(1);
    ui::setDialogTexts(this, title);
    // The frame becomes the owner of the buttons and the foot, each of which may be null.
    if (leading_) leading_->setParent(this);
    if (trailing_) trailing_->setParent(this);
    scroll_ = new QScrollArea(this);
    // The body follows the width of the viewport, so it never needs to scroll sideways and the
    // horizontal bar can stay off.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidget(body_);
    styleScrollArea(scroll_, this);
    if (bottom_) bottom_->setParent(this);
}

// The new body must be a different widget and not null: the old one is given up for deletion here.
// Focus is carried over first, while the old body is still in place to be compared.
void SheetShell::setBody(QWidget* body) {
    // A body built again keeps the keyboard where it was: on the control of the same kind and name.
    if (body_) ui::keepFocusIn(body_, body);
    // Taken out before the new one goes in, because setWidget would delete the old body at once.
    // Deleting it later lets a control inside the old body start the rebuild from its own click
    // handler.
    if (QWidget* old = scroll_->takeWidget()) old->deleteLater();
    body_ = body;
    scroll_->setWidget(body_);
    // Has to come after setWidget, which turns the automatic background on.
    body_->setAutoFillBackground(false);  // the frame paints the sheet
    // Read as shown: the header's buttons, the body, then what stays at the foot.
    ui::orderTabStops({leading_, trailing_, scroll_, bottom_});
    updateGeometry();
}

// The heading and the dialog's accessible text are separate copies, so both are set here to stay
// in step.
void SheetShell::setTitle(const QString& title) {
    title_->setText(title);
    ui::setDialogTexts(this, title);
}
QString SheetShell::title() const {
    return title_->text();
}

// Side margin of the foot only. The body gets the full width and brings its own margins, as
// wrapColumn does.
int SheetShell::pad() const {
    return static_cast<int>(R::of(this).dp(18));
}

// 24 above the buttons, which leaves room for the drag bar, 44 for the button slot and 8 below: 76
// at scale 1. resizeEvent uses the same 24 and 44, so the numbers must change together.
int SheetShell::headerHeight() const {
    const R m = R::of(this);
    return static_cast<int>(m.dp(24) + m.dp(44) + m.dp(8));
}

int SheetShell::bottomHeight(int w) const {
    const R m = R::of(this);
    // Asks isHidden and not isVisible, because a foot in a sheet that is not on screen yet is not
    // visible but still needs its height. Without a foot a margin of 12 remains.
    if (!bottom_ || bottom_->isHidden()) return static_cast<int>(m.dp(12));
    // The extra 20 is split by resizeEvent: 6 above the foot and the other 14 below it.
    return heightAt(bottom_, w - 2 * pad()) + static_cast<int>(m.dp(20));
}

// Natural height, cut at 90 percent of the window; what does not fit scrolls. At scale 1 without a
// foot, a body of 700 gives 76 + 704 + 12 = 792, which an 800 high window limits to 720. A frame
// that is its own window cannot measure against itself, so 844 stands in.
int SheetShell::heightForWidth(int w) const {
    const QWidget* win = window();
    const double limit = (win && win != this ? win->height() : 844) * 0.9;
    const int inner = heightAt(body_, w) + static_cast<int>(R::of(this).dp(4));
    const int h = headerHeight() + inner + bottomHeight(w);
    return static_cast<int>(std::min<double>(h, limit));
}

// The same 620 that showSheet sets as the greatest width, so the hint gives the height at full
// width.
QSize SheetShell::sizeHint() const {
    return QSize(620, heightForWidth(620));
}

void SheetShell::relayout() {
    updateGeometry();
    // The overlay host places the frame again on a layout request of its content.
    QCoreApplication::postEvent(this, new QEvent(QEvent::LayoutRequest));
    // Places the parts at once, even when the frame's size stays the same and Qt would send no
    // resize, as when the foot is shown or hidden. The handler does not read its argument, so null
    // is fine.
    resizeEvent(nullptr);
}

void SheetShell::restyle() {
    styleScrollArea(scroll_, this);
    updateGeometry();
}

void SheetShell::resizeEvent(QResizeEvent*) {
    const R m = R::of(this);
    const int top = static_cast<int>(m.dp(24));
    const int slot = static_cast<int>(m.dp(44));
    const int p = static_cast<int>(m.dp(14));
    // Centres a button in its 44 slot by its own size hint: one of 38 starts 3 in from the slot's
    // edge at scale 1. A missing button leaves its slot empty.
    auto place = [&](QWidget* b, int x) {
        if (!b) return;
        const QSize s = b->sizeHint();
        b->setGeometry(x + (slot - s.width()) / 2, top + (slot - s.height()) / 2, s.width(), s.height());
    };
    place(leading_, p);
    place(trailing_, width() - p - slot);
    // Kept clear of both slots even when only one button exists, so the title stays in the middle
    // of the sheet. At 620 wide and scale 1 it loses 62 on each side and keeps 496.
    title_->setGeometry(p + slot + 4, top, std::max(0, width() - 2 * (p + slot + 4)), slot);
    const int header = headerHeight();
    const int bh = bottomHeight(width());
    // The body takes what header and foot leave over; in a very low frame that is zero and not a
    // negative height.
    scroll_->setGeometry(0, header, width(), std::max(0, height() - header - bh));
    if (bottom_)
        bottom_->setGeometry(pad(), height() - bh + static_cast<int>(m.dp(6)), width() - 2 * pad(),
                             heightAt(bottom_, width() - 2 * pad()));
}

// To be called from the sheet's own paintEvent, since Qt allows painting on a widget only there.
// The bar is drawn at the geometry of the child named "dragHandle", which is relative to that
// child's parent, so it has to be a direct child of the sheet.
void paintPlainSheet(QWidget* sheet) {
    QPainter p(sheet);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colors::withAlpha(TavixPalette::tavixOutline(sheet), 0.6), 1));
    p.setBrush(TavixPalette::tavixPageBackground(sheet));
    p.drawRoundedRect(QRectF(sheet->rect()).adjusted(0.5, 0.5, -0.5, -0.5), 20, 20);
    p.setPen(Qt::NoPen);
    p.setBrush(colors::withAlpha(TavixPalette::tavixOnSurfaceVariant(sheet), 0.5));
    if (auto* h = sheet->findChild<QWidget*>(QStringLiteral("dragHandle")))
        p.drawRoundedRect(QRectF(h->geometry()), 2, 2);
}

void SheetShell::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const R m = R::of(this);
    QPainterPath path;
    // Moved in by half a pixel so that the one pixel outline falls on whole pixels and is not cut
    // at the edge.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 20, 20);
    p.fillPath(path, TavixPalette::tavixPageBackground(this));
    // The clip keeps the accent fade inside the rounded corners. It is lifted again before the
    // outline is drawn, because half of that line lies outside the path.
    p.save();
    p.setClipPath(path);
    QLinearGradient g(0, 0, 0, headerHeight());
    const QColor accent = sheetAccent();
    g.setColorAt(0, colors::withAlpha(accent, 0.16));
    g.setColorAt(1, colors::withAlpha(accent, 0));
    p.fillRect(QRectF(0, 0, width(), headerHeight()), g);
    p.restore();
    p.setPen(QPen(colors::withAlpha(TavixPalette::tavixOutline(this), 0.6), 1));
    p.drawPath(path);
    p.setPen(Qt::NoPen);
    p.setBrush(colors::withAlpha(TavixPalette::tavixOnSurfaceVariant(this), 0.5));
    p.drawRoundedRect(QRectF((width() - m.dp(40)) / 2, m.dp(10), m.dp(40), m.dp(4)), 2, 2);
}

// ---- SheetCard

SheetCard::SheetCard(ui::IconGlyph icon, const QString& title, QWidget* content, QWidget* parent)
    : KitWidget(parent), icon_(icon) {
    auto* l = new QVBoxLayout(this);
    const int pad = 16;
    l->setContentsMargins(pad, pad, pad, 8);
    l->setSpacing(8);
    auto* head = new QHBoxLayout();
    // Leaves room for the icon, which paintEvent draws and the layout knows nothing about: the
    // text starts at 16 + 30 = 46, while the icon runs from 16 to 36 at scale 1.
    head->setContentsMargins(30, 0, 0, 0);
    title_ = new KitText(title, [](const QWidget* w) { return sheetLabelStyle(w, 16, 800); });
    head->addWidget(title_, 1);
    l->addLayout(head);
    l->addWidget(content);
    // The card is a group called by its heading: a reader says it on entering the card.
    ui::setAccessibleGroup(this, title);
    ui::setLabelFor(title_, this);
}

QString SheetCard::title() const {
    return title_->text();
}
void SheetCard::setTitle(const QString& t) {
    title_->setText(t);
    ui::setAccessibleGroup(this, t);
}

void SheetCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintOutlinedCard(p, this, 20);
    const R m = R::of(this);
    // Takes its top and height from the heading, so the icon stays level with the text when the
    // font grows.
    ui::paintIcon(p, QRectF(16, title_->geometry().top(), m.dp(20), title_->height()), icon_, m.dp(20),
                  sheetAccent());
}

// Returned without a parent: the layout it is added to gives it one.
QWidget* sheetDivider() {
    class Divider : public QWidget {
      public:
        Divider() { setFixedHeight(1); }
        void paintEvent(QPaintEvent*) override {
            QPainter p(this);
            p.fillRect(rect(), TavixPalette::tavixDivider(this));
        }
    };
    return new Divider();
}

// ---- ValuePill

ValuePill::ValuePill(const QString& text, QWidget* parent) : QAbstractButton(parent), text_(text) {
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(text);
}

bool ValuePill::event(QEvent* e) {
    // The hint depends on the scale and font of the place the pill is in, which these events can
    // change. Its size is fixed by policy, so the layout has to be told to ask again.
    if (e->type() == QEvent::Show || e->type() == QEvent::ParentChange || e->type() == QEvent::FontChange)
        updateGeometry();
    return QAbstractButton::event(e);
}

// The label is not drawn; it only goes before the value in the accessible name. With "Start" and
// "08:00" a reader hears "Start 08:00".
void ValuePill::setLabel(const QString& label) {
    label_ = label;
    rename();
}

void ValuePill::setValue(const QString& t) {
    text_ = t;
    rename();
    // A longer or shorter text changes the pill's width, and the repaint is still needed when the
    // width happens to stay the same.
    updateGeometry();
    update();
}

void ValuePill::rename() {
    setAccessibleName(label_.isEmpty() ? text_ : label_ + QLatin1Char(' ') + text_);
}

QSize ValuePill::sizeHint() const {
    const R m = R::of(this);
    const int tw = QFontMetrics(fontOf(this, 14, 800)).horizontalAdvance(text_);
    // 14 before the text, 8 between, 18 for the arrow and 10 after it, plus 6 to spare. At scale 1
    // a text 40 wide gives 96 by 36. paintEvent relies on the same parts: its 28 at the right is
    // the arrow and the margin after it.
    return QSize(tw + static_cast<int>(m.dp(14 + 8 + 18 + 10)) + 6, static_cast<int>(m.dp(36)));
}

std::optional<QColor> ValuePill::focusRingFill() const {
    return TavixPalette::tavixSurfaceHigh(this);
}

void ValuePill::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const R m = R::of(this);
    const QRectF r(rect());
    p.setPen(Qt::NoPen);
    p.setBrush(TavixPalette::tavixSurfaceHigh(this));
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    p.setFont(fontOf(this, 14, 800));
    p.setPen(TavixPalette::tavixOnSurface(this));
    p.drawText(r.adjusted(m.dp(14), 0, -m.dp(28), 0), Qt::AlignVCenter | Qt::AlignLeft, text_);
    ui::paintIcon(p, QRectF(r.right() - m.dp(28), r.top(), m.dp(18), r.height()), ui::IconGlyph{0xe5cf},
                  m.dp(18), TavixPalette::tavixOnSurfaceVariant(this));
}

// ---- TimeRow

TimeRow::TimeRow(const QString& label, const QString& value, bool first, std::function<void()> onTap,
                 QWidget* parent)
    : KitWidget(parent), first_(first) {
    auto* l = new QHBoxLayout(this);
    // The 24 at the left stays free for the dot and line that paintEvent draws.
    l->setContentsMargins(24, 6, 0, 6);
    auto* text = new KitText(label, [](const QWidget* w) { return sheetLabelStyle(w); });
    text->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    pill_ = new ValuePill(value);
    pill_->setLabel(label);
    ui::setLabelFor(text, pill_);
    if (onTap) connect(pill_, &QAbstractButton::clicked, this, [onTap] { onTap(); });
    l->addWidget(text, 1, Qt::AlignVCenter);
    l->addWidget(pill_, 0, Qt::AlignVCenter);
}

void TimeRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor accent = sheetAccent();
    const double cy = height() / 2.0;
    const QRectF dot(4, cy - 5, 10, 10);
    // The first row has a filled dot and a line leading down towards the next row; other rows have
    // a ring. The line runs on x = 9, the middle of the dot, and the pen is cleared after it so
    // the dot gets no grey edge.
    if (first_) {
        p.setPen(QPen(colors::withAlpha(TavixPalette::tavixOnSurfaceVariant(this), 0.4), 2));
        p.drawLine(QPointF(9, cy + 6), QPointF(9, height() + 4));
        p.setPen(Qt::NoPen);
        p.setBrush(accent);
    } else {
        p.setPen(QPen(accent, 2));
        p.setBrush(Qt::NoBrush);
    }
    p.drawEllipse(dot);
}

// ---- ValueRow

ValueRow::ValueRow(const QString& label, const QString& value, std::function<void()> onTap, QWidget* parent)
    : QAbstractButton(parent), label_(label), value_(value) {
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(label);
    if (onTap) connect(this, &QAbstractButton::clicked, this, [onTap] { onTap(); });
}

// The size hint does not depend on the text, so a repaint is enough here.
void ValueRow::setValue(const QString& v) {
    value_ = v;
    update();
}

QSize ValueRow::sizeHint() const {
    return QSize(240, static_cast<int>(R::of(this).dp(48)));
}

void ValueRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const R m = R::of(this);
    const QRectF r(rect());
    if (underMouse()) p.fillRect(r, colors::withAlpha(TavixPalette::tavixOnSurface(this), 0.04));
    const QFont lf = fontOf(this, 15, 700);
    const QFont vf = fontOf(this, 14, 600);
    const double arrow = m.dp(20);
    // The value is measured first and the label gets what is left, shortened with dots. At scale 1
    // in a row 300 wide, a value of 50 and the arrow of 20 leave the label 300 - 50 - 20 - 16 =
    // 214.
    const double vw = QFontMetrics(vf).horizontalAdvance(value_);
    p.setFont(lf);
    p.setPen(TavixPalette::tavixOnSurface(this));
    p.drawText(
        r.adjusted(0, 0, -(vw + arrow + m.dp(16)), 0), Qt::AlignVCenter | Qt::AlignLeft,
        QFontMetrics(lf).elidedText(label_, Qt::ElideRight, static_cast<int>(r.width() - vw - arrow - 16)));
    p.setFont(vf);
    p.setPen(TavixPalette::tavixOnSurfaceVariant(this));
    p.drawText(QRectF(r.right() - arrow - vw - m.dp(6), r.top(), vw + 2, r.height()), Qt::AlignVCenter,
               value_);
    ui::paintIcon(p, QRectF(r.right() - arrow, r.top(), arrow, r.height()), ui::IconGlyph{0xe5e1}, m.dp(16),
                  TavixPalette::tavixOnSurfaceVariant(this));
}

// ---- SummaryRow

SummaryRow::SummaryRow(const QString& label, const QString& value, bool last, QWidget* parent)
    : KitWidget(parent), label_(label), value_(value), last_(last) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize SummaryRow::sizeHint() const {
    return QSize(240, static_cast<int>(R::of(this).dp(46)));
}

void SummaryRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRectF r(rect());
    const QFont lf = fontOf(this, 14, 600);
    const QFont vf = fontOf(this, 14, 700);
    // As in ValueRow, the value keeps its full width and a long label is the one that gets
    // shortened.
    const int vw = QFontMetrics(vf).horizontalAdvance(value_);
    p.setFont(lf);
    p.setPen(TavixPalette::tavixOnSurface(this));
    p.drawText(r.adjusted(0, 0, -(vw + 12), 0), Qt::AlignVCenter | Qt::AlignLeft,
               QFontMetrics(lf).elidedText(label_, Qt::ElideRight, static_cast<int>(r.width()) - vw - 12));
    p.setFont(vf);
    p.setPen(TavixPalette::tavixOnSurfaceVariant(this));
    p.drawText(r, Qt::AlignVCenter | Qt::AlignRight, value_);
    if (!last_) p.fillRect(QRectF(0, height() - 1, r.width(), 1), TavixPalette::tavixDivider(this));
}

// ---- ChipRow

ChipRow::ChipRow(const QString& label, const QString& subLabel, const QString& chip,
                 std::function<void()> onTap, QWidget* parent)
    : KitWidget(parent) {
    auto* l = new QHBoxLayout(this);
    l->setContentsMargins(0, 6, 0, 6);
    auto* col = new QVBoxLayout();
    col->setSpacing(2);
    auto* name = new KitText(label, [](const QWidget* w) { return sheetLabelStyle(w); });
    col->addWidget(name);
    // Stays null for an empty second text, so the column gets no blank line and the pill no empty
    // label.
    KitText* sub = nullptr;
    if (!subLabel.isEmpty())
        col->addWidget(
            sub = new KitText(subLabel, [](const QWidget* w) { return sheetSecondaryStyle(w, 12); }));
    l->addLayout(col, 1);
    l->setAlignment(col, Qt::AlignVCenter);
    pill_ = new ValuePill(chip);
    pill_->setLabel(label);
    // The texts beside the pill are what it is called by.
    ui::setLabelFor(name, pill_);
    if (sub) ui::setLabelFor(sub, pill_);
    if (onTap) connect(pill_, &QAbstractButton::clicked, this, [onTap] { onTap(); });
    l->addWidget(pill_);
}

// ---- RoundStep / StepperRow

RoundStep::RoundStep(ui::IconGlyph icon, std::function<void()> onTap, QWidget* parent)
    : QAbstractButton(parent), icon_(icon) {
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // A stepper's minus and plus.
    ui::setAccessibleFallbackName(this, icon == icons::add      ? QStringLiteral("Increase")
                                        : icon == icons::remove ? QStringLiteral("Decrease")
                                                                : icons::actionName(icon));
    if (onTap) connect(this, &QAbstractButton::clicked, this, [onTap] { onTap(); });
}

std::optional<QColor> RoundStep::focusRingFill() const {
    return TavixPalette::tavixSurfaceHigh(this);
}

QSize RoundStep::sizeHint() const {
    const int s = static_cast<int>(R::of(this).dp(38));
    return QSize(s, s);
}

void RoundStep::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(TavixPalette::tavixSurfaceHigh(this));
    p.drawEllipse(QRectF(rect()));
    ui::paintIcon(p, QRectF(rect()), icon_, R::of(this).dp(19), TavixPalette::tavixOnSurface(this));
}

// The row does not count: the two callbacks change the value elsewhere, and whoever owns the row
// then calls setValue with the new text.
StepperRow::StepperRow(const QString& label, const QString& subLabel, const QString& value,
                       std::function<void()> onMinus, std::function<void()> onPlus, QWidget* parent)
    : KitWidget(parent) {
    auto* l = new QHBoxLayout(this);
    l->setContentsMargins(0, 6, 0, 6);
    l->setSpacing(8);
    auto* col = new QVBoxLayout();
    col->setSpacing(2);
    auto* name = new KitText(label, [](const QWidget* w) { return sheetLabelStyle(w); });
    auto* sub = new KitText(subLabel, [](const QWidget* w) { return sheetSecondaryStyle(w, 12); });
    col->addWidget(name);
    col->addWidget(sub);
    // The row's texts say what its steps change.
    ui::setLabelFor(name, this);
    ui::setLabelFor(sub, this);
    l->addLayout(col, 1);
    minus_ = new RoundStep(icons::remove, std::move(onMinus));
    plus_ = new RoundStep(icons::add, std::move(onPlus));
    // Each step says what it changes; the value follows as its description.
    minus_->setAccessibleName(QStringLiteral("Decrease ") + label);
    plus_->setAccessibleName(QStringLiteral("Increase ") + label);
    // The usual text with a filled box behind it, in swapped colours: the box takes the text
    // colour and the text takes the page's.
    class ValueBox : public KitText {
      public:
        using KitText::KitText;
        void paintEvent(QPaintEvent* e) override {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(TavixPalette::tavixOnSurface(this));
            p.drawRoundedRect(QRectF(rect()), 10, 10);
            // A widget takes one active painter at a time, so this one has to end before the base
            // class paints the text.
            p.end();
            KitText::paintEvent(e);
        }
    };
    value_ = new ValueBox(value, [](const QWidget* w) {
        return TextStyle{TextStyle::Family::SpaceGrotesk,     R::of(w).sp(16), 900, 0, 0,
                         TavixPalette::tavixPageBackground(w)};
    });
    value_->setAlignment(Qt::AlignCenter);
    ui::setLabelFor(value_, this);
    // Short values share one width, so the buttons beside them do not move when "9" becomes "10".
    value_->setMinimumWidth(62);
    value_->setMinimumHeight(38);
    l->addWidget(minus_);
    l->addWidget(value_);
    l->addWidget(plus_);
    // The text is already set; this call gives the two buttons their descriptions.
    setValue(value);
}

void StepperRow::setValue(const QString& v) {
    value_->setText(v);
    minus_->setAccessibleDescription(v);
    plus_->setAccessibleDescription(v);
}
QString StepperRow::value() const {
    return value_->text();
}

// ---- TextAction

TextAction::TextAction(const QString& label, const QColor& colour, std::optional<ui::IconGlyph> icon,
                       std::function<void()> onTap, QWidget* parent)
    : QAbstractButton(parent), label_(label), colour_(colour), icon_(icon) {
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(label);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    if (onTap) connect(this, &QAbstractButton::clicked, this, [onTap] { onTap(); });
}

QSize TextAction::sizeHint() const {
    return QSize(160, static_cast<int>(R::of(this).dp(44)));
}

void TextAction::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const R m = R::of(this);
    const QFont f = fontOf(this, 15, 800);
    const double tw = QFontMetrics(f).horizontalAdvance(label_);
    const double iw = icon_ ? m.dp(18) + m.dp(6) : 0;
    // Icon, gap and text are centred as one group. At scale 1 in a width of 300, a text of 80 and
    // an icon part of 24 start at 150 - 52 = 98, and the text itself at 122.
    double x = width() / 2.0 - (tw + iw) / 2;
    // A colour left invalid means the normal text colour, looked up at paint time so that it
    // follows the theme.
    const QColor colour = colour_.isValid() ? colour_ : TavixPalette::tavixOnSurface(this);
    if (underMouse()) {
        p.setPen(Qt::NoPen);
        p.setBrush(colors::withAlpha(colour, 0.08));
        p.drawRoundedRect(QRectF(x - m.dp(12), 2, tw + iw + m.dp(24), height() - 4), 12, 12);
    }
    if (icon_) {
        ui::paintIcon(p, QRectF(x, 0, m.dp(18), height()), *icon_, m.dp(18), colour);
        x += iw;
    }
    p.setFont(f);
    p.setPen(colour);
    p.drawText(QRectF(x, 0, tw + 2, height()), Qt::AlignVCenter | Qt::AlignLeft, label_);
}

// ---- AccentSwitch

AccentSwitch::AccentSwitch(bool on, QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setChecked(on);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Qt calls this on a click before it emits clicked. With showsStateOnly_ set the click is still
// reported, but the switch does not move until setChecked is called.
void AccentSwitch::nextCheckState() {
    if (!showsStateOnly_) QAbstractButton::nextCheckState();
}

QSize AccentSwitch::sizeHint() const {
    return QSize(static_cast<int>(R::of(this).dp(50)), static_cast<int>(R::of(this).dp(30)));
}

std::optional<QColor> AccentSwitch::focusRingFill() const {
    return isChecked() ? accent_.value_or(sheetAccent()) : TavixPalette::tavixSurfaceHigh(this);
}

void AccentSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
    const QColor accent = accent_.value_or(sheetAccent());
    p.setPen(isChecked() ? Qt::NoPen : QPen(TavixPalette::tavixOutline(this), 1.5));
    p.setBrush(isChecked() ? accent : TavixPalette::tavixSurfaceHigh(this));
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    // The knob keeps 4 free on its sides. In a 50 by 30 switch the track is 48 by 28 and the knob
    // 20 wide, with its left edge at 5 when off and at 25 when on.
    const double d = r.height() - 8;
    const double x = isChecked() ? r.right() - 4 - d : r.left() + 4;
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? readableOn(accent) : TavixPalette::tavixOnSurfaceVariant(this));
    p.drawEllipse(QRectF(x, r.top() + 4, d, d));
}

// ---- WheelView

WheelView::WheelView(QStringList labels, int selected, double itemHeight, double boxHeight,
                     double selectedSize, QWidget* parent)
    : KitWidget(parent),
      labels_(std::move(labels)),
      selected_(std::clamp(selected, 0, std::max(0, int(labels_.size()) - 1))),
      itemH_(itemHeight),
      boxH_(boxHeight),
      selSize_(selectedSize) {
    // Takes the focus by Tab and by click, so that the arrow keys work after either.
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::OpenHandCursor);
}

QSize WheelView::sizeHint() const {
    return QSize(200, static_cast<int>(R::of(this).dp(boxH_)));
}

// Wheel, drag, tap and keys all end here, so the limits are checked in one place. Past either end
// the index is held and no signal is sent; without labels it stays 0. The index is stored before
// the signal, so a handler that asks for the selection gets the new one.
void WheelView::setSelected(int index) {
    index = std::clamp(index, 0, std::max(0, int(labels_.size()) - 1));
    if (index == selected_) return;
    selected_ = index;
    update();
    ui::notifyAccessibleValue(this);
    emit selectedChanged(index);
}

void WheelView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const R m = R::of(this);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(colors::withAlpha(TavixPalette::tavixOutline(this), 0.6), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r, 20, 20);
    const double ih = m.dp(itemH_);
    const double cy = r.center().y();
    const QRectF hi(r.left() + m.dp(10), cy - ih / 2, r.width() - m.dp(20), ih);
    p.setPen(Qt::NoPen);
    p.setBrush(TavixPalette::tavixSurfaceHigh(this));
    p.drawRoundedRect(hi, 14, 14);
    // Keeps the labels near the top and bottom from running over the border.
    p.setClipRect(r.adjusted(1, 1, -1, -1));
    for (int i = 0; i < labels_.size(); ++i) {
        const int off = i - selected_;
        // A drum: items further from the centre are pressed together and fade.
        const double angle = off * 0.55;
        // Past a quarter turn, about 1.57, a label would be on the back of the drum. At 0.55 for
        // each step, two steps give 1.1 and are drawn while three give 1.65 and are left out, so
        // at most five labels show.
        if (std::abs(angle) >= 1.5) continue;
        // With items 50 high the neighbours lie about 42 from the centre and the next ones about
        // 71, so the gaps shrink towards the edge.
        const double y = cy + std::sin(angle) * ih * 1.6;
        const double squash = std::cos(angle);
        const bool sel = off == 0;
        QFont f = fontOf(this, sel ? selSize_ : 16, sel ? 800 : 500);
        p.setFont(f);
        QColor c = sel ? TavixPalette::tavixOnSurface(this) : TavixPalette::tavixOnSurfaceVariant(this);
        c.setAlphaF(sel ? 1.0 : std::max(0.15, squash * 0.9));
        p.setPen(c);
        p.save();
        // The origin moves to the label's middle before scaling, so the label is pressed together
        // in place and not shifted up or down.
        p.translate(r.center().x(), y);
        p.scale(1.0, sel ? 1.0 : std::max(0.4, squash));
        p.drawText(QRectF(-r.width() / 2, -ih / 2, r.width(), ih), Qt::AlignCenter, labels_[i]);
        p.restore();
    }
}

// Qt reports 120 for one notch, while touchpads send smaller amounts, so the remainder is kept for
// the next event. Three events of 50 make one step and leave 30. Scrolling up selects an earlier
// label.
void WheelView::wheelEvent(QWheelEvent* e) {
    wheelRest_ += e->angleDelta().y();
    while (wheelRest_ >= 120) {
        setSelected(selected_ - 1);
        wheelRest_ -= 120;
    }
    while (wheelRest_ <= -120) {
        setSelected(selected_ + 1);
        wheelRest_ += 120;
    }
    // Taken even at the first or last label, so the scrolling body around the wheel does not move
    // as well.
    e->accept();
}

void WheelView::mousePressEvent(QMouseEvent* e) {
    dragStart_ = e->position().y();
    dragFrom_ = selected_;
    dragged_ = false;
}

void WheelView::mouseMoveEvent(QMouseEvent* e) {
    // No press is being followed; the release sets this to -1.
    if (dragFrom_ < 0) return;
    const double dy = e->position().y() - dragStart_;
    const double ih = R::of(this).dp(itemH_);
    // Movement up to 4 pixels still counts as a tap. Once it is a drag it stays one, even if the
    // pointer comes back to where it started.
    if (std::abs(dy) > 4) dragged_ = true;
    // Counted from the label at the press and not from the last move, so rounding does not add up
    // and moving back restores the selection. With items 50 high, 80 downwards is 1.6, rounded to
    // 2, and selects the label two before.
    if (dragged_) setSelected(dragFrom_ - static_cast<int>(std::lround(dy / ih)));
}

void WheelView::mouseReleaseEvent(QMouseEvent* e) {
    // A tap above or below the middle band moves one step to that side, however far out it lands;
    // a tap on the band changes nothing.
    if (!dragged_) {
        const double ih = R::of(this).dp(itemH_);
        const double dy = e->position().y() - height() / 2.0;
        if (std::abs(dy) > ih / 2) setSelected(selected_ + (dy > 0 ? 1 : -1));
    }
    dragFrom_ = -1;
}

void WheelView::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Up)
        setSelected(selected_ - 1);
    else if (e->key() == Qt::Key_Down)
        setSelected(selected_ + 1);
    else
        KitWidget::keyPressEvent(e);
}

// ---- TypePickerSheet

namespace {
// Takes the content into a new column without a parent, which setBody then hands to the scroll
// area.
QWidget* wrapColumn(QWidget* content, int pad = 18) {
    auto* w = new QWidget();
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(pad, 4, pad, 8);
    l->addWidget(content);
    return w;
}

// The ink colour given at creation is only a start value: the button has no place in a window yet,
// so its real colours are read from the palette when it is shown, moved to a parent or when the
// palette changes.
PrimaryPillButton* doneButton(const QString& label, std::function<void()> fn,
                              std::optional<ui::IconGlyph> icon = std::nullopt) {
    class InkPill : public PrimaryPillButton {
      public:
        using PrimaryPillButton::PrimaryPillButton;
        bool event(QEvent* e) override {
            if (e->type() == QEvent::Show || e->type() == QEvent::PaletteChange ||
                e->type() == QEvent::ParentChange) {
                setFill(TavixPalette::tavixOnSurface(this));
                setTextColor(TavixPalette::tavixPageBackground(this));
            }
            return PrimaryPillButton::event(e);
        }
    };
    return new InkPill(label, colors::ink(), std::move(fn), icon);
}
}  // namespace

QWidget* makeInkPillButton(const QString& label, std::function<void()> fn,
                           std::optional<ui::IconGlyph> icon) {
    return doneButton(label, std::move(fn), icon);
}

// ---- WheelSheet

WheelSheet::WheelSheet(const QString& title, std::vector<std::int64_t> values, std::int64_t current,
                       std::function<QString(std::int64_t)> label)
    : SheetShell(title, new QWidget(), nullptr, nullptr, doneButton(QStringLiteral("Done"), nullptr)),
      values_(std::move(values)) {
    // Without a label function the values are shown as minutes, such as "45m".
    if (!label) label = [](std::int64_t v) { return QStringLiteral("%1m").arg(v); };
    QStringList labels;
    // A current value that is not in the list leaves the first one selected; if it is listed
    // twice, the later one is.
    int sel = 0;
    for (std::size_t i = 0; i < values_.size(); ++i) {
        labels << label(values_[i]);
        if (values_[i] == current) sel = static_cast<int>(i);
    }
    wheel_ = new WheelView(labels, sel, 50, 180, 19);
    wheel_->setAccessibleName(title);
    // Replaces the empty body given to the base class, which had to be built before the wheel
    // existed.
    setBody(wrapColumn(wheel_));
    // The foot was made by doneButton in this constructor, so the cast holds. Its action is set
    // last because it needs the finished sheet.
    static_cast<PrimaryPillButton*>(bottom())->setAction([this] { done(); });
}

void WheelSheet::done() {
    // With no values there is nothing to index, so the sheet stays open. Otherwise it closes with
    // the value itself and not its position.
    if (values_.empty()) return;
    ui::OverlayHost::close(this, QVariant(static_cast<qlonglong>(values_[wheel_->selected()])));
}

// ---- TimePickerSheet

TimePickerSheet::TimePickerSheet(const QString& title, std::int64_t minuteOfDay)
    : SheetShell(title, new QWidget(), new RoundAction(icons::arrowBack, nullptr), nullptr,
                 doneButton(QStringLiteral("Done"), nullptr)) {
    QStringList hours, minutes;
    for (int h = 0; h < 24; ++h)
        hours << QString::fromStdString(fmtMinutes(h * 60)).replace(QStringLiteral(":00"), QString());
    for (int m = 0; m < 60; ++m) minutes << QStringLiteral("%1").arg(m, 2, 10, QLatin1Char('0'));
    // Brings any number into 0 to 1439, negative ones included, where % alone would stay below
    // zero. -30 becomes 1410, which is 23:30, and 1500 becomes 60, which is 1:00.
    const std::int64_t mod = ((minuteOfDay % 1440) + 1440) % 1440;
    // The labels start at 0 and go up by one, so a position on either wheel is the hour or the
    // minute itself; done() relies on that.
    hours_ = new WheelView(hours, static_cast<int>(mod / 60), 50, 180, 19);
    minutes_ = new WheelView(minutes, static_cast<int>(mod % 60), 50, 180, 19);
    hours_->setAccessibleName(QStringLiteral("Hour"));
    minutes_->setAccessibleName(QStringLiteral("Minute"));
    auto* w = new QWidget();
    auto* l = new QHBoxLayout(w);
    l->setContentsMargins(18, 4, 18, 8);
    l->setSpacing(10);
    l->addWidget(hours_, 1);
    l->addWidget(minutes_, 1);
    setBody(w);
    static_cast<PrimaryPillButton*>(bottom())->setAction([this] { done(); });
    // The back button was created before the sheet could be captured, so it is connected here. It
    // closes the sheet without a value, while done() passes one.
    connect(findChild<RoundAction*>(), &QAbstractButton::clicked, this,
            [this] { ui::OverlayHost::close(this); });
}

// Gives the minute of the day, from 0 to 1439: 8 and 30 make 510.
void TimePickerSheet::done() {
    ui::OverlayHost::close(this,
                           QVariant(static_cast<qlonglong>(hours_->selected() * 60 + minutes_->selected())));
}

}  // namespace tavix
