/*
 * Implements the app's push button in its filled, outlined and text kinds. Setters store overrides
 * and ask for a repaint, plus a new layout where the size can change; the current... and label...
 * methods then work out colours and fonts from override, theme and enabled state whenever they are
 * asked. sizeHint, labelRoom and paintEvent share the same icon measures, so a change to one must
 * be matched in the others. Colours are adjusted for contrast in one of two ways, depending on
 * whether the fill is opaque.
 */
#include "app/widgets/buttons.h"

#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QPainter>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "app/theme/colors.h"
#include "app/theme/palette.h"
#include "app/widgets/kit_base.h"
#include "app/widgets/loaders.h"
#include "engine/ui/media.h"

namespace tavix {

namespace {

// Icon size and the gap after it, for a label of the given pixel size.
double iconPixels(double label) {
    return std::round(label * 1.25);
}
double iconSpace(double label) {
    // For a 14-pixel label the icon is 18 (17.5 rounded) and the gap 7, so the label starts 25
    // pixels in.
    return iconPixels(label) + std::round(label * 0.5);
}

}  // namespace

TavixButton::TavixButton(Kind kind, const QString& label, QWidget* parent)
    : QAbstractButton(parent), kind_(kind), label_(label) {
    setUpClickable(this);
    setAccessibleName(label);
}

TavixButton::TavixButton(Kind kind, ui::IconGlyph icon, const QString& label, QWidget* parent)
    : TavixButton(kind, label, parent) {
    icon_ = icon;
}

void TavixButton::setLabel(const QString& label) {
    label_ = label;
    setAccessibleName(label);
    updateGeometry();
    update();
}

// An empty optional returns to the theme's colour, as in the next two setters. Colours don't
// affect sizeHint, so a repaint is enough.
void TavixButton::setFillColor(std::optional<QColor> c) {
    fill_ = c, update();
}
void TavixButton::setTextColor(std::optional<QColor> c) {
    text_ = c, update();
}
void TavixButton::setBorderColor(std::optional<QColor> c) {
    border_ = c, update();
}
void TavixButton::setDisabledColors(std::optional<QColor> fill, std::optional<QColor> text) {
    disabledFill_ = fill;
    disabledText_ = text;
    update();
}
void TavixButton::setRadius(double r) {
    radius_ = r, update();
}
// The function replaces the theme's style entirely, including the limit on letter spacing. It is
// called several times per paint and layout, so it should be cheap and give the same answer each
// time.
void TavixButton::setLabelStyle(std::function<TextStyle(const QWidget*)> fn) {
    styleFn_ = std::move(fn);
    updateGeometry();
    update();
}
// When set, its result is the whole height, and the vertical padding no longer counts.
void TavixButton::setHeightFn(std::function<double(const QWidget*)> fn) {
    heightFn_ = std::move(fn);
    updateGeometry();
}
// A negative value stands for the default padding of that direction.
void TavixButton::setPadding(double h, double v) {
    padH_ = h;
    padV_ = v;
    updateGeometry();
}
// Changes only the look and the timer; the enabled state stays as the caller left it.
void TavixButton::setBusy(bool busy) {
    if (busy == busy_) return;
    busy_ = busy;
    if (busy_ && !spin_) {
        // Made on first use and owned by the button, so buttons that are never busy carry no
        // timer. Each tick only repaints, about 60 times a second; the angle comes from the clock
        // in paintEvent.
        spin_ = new QTimer(this);
        spin_->setInterval(16);
        connect(spin_, &QTimer::timeout, this, [this] { update(); });
    }
    if (spin_) {
        if (busy_ && ui::MediaInfo::instance().animationsEnabled())
            spin_->start();
        else
            spin_->stop();
    }
    // A button without an icon grows when busy, as the ring needs the icon's room.
    updateGeometry();
    update();
}

void TavixButton::setIcon(std::optional<ui::IconGlyph> icon) {
    icon_ = icon;
    updateGeometry();
    update();
}
void TavixButton::setFullWidth(bool on) {
    setSizePolicy(on ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
}

TextStyle TavixButton::labelStyle() const {
    if (styleFn_) return styleFn_(this);
    const ThemeData& t = Theme::of(this);
    // The filled kind keeps this elevated style; the other two replace it below.
    TextStyle s = t.elevatedButton.textStyle;
    if (kind_ == Kind::Outlined) s = t.outlinedButton.textStyle;
    if (kind_ == Kind::Text) s = t.textButton.textStyle;
    // The theme's tracking is for capitals; a label in mixed case is set close, as words are.
    if (std::any_of(label_.begin(), label_.end(), [](QChar c) { return c.isLower(); }))
        s.letterSpacing = std::min(s.letterSpacing, 0.2);
    return s;
}

double TavixButton::labelPixels() const {
    const QFont f = labelStyle().font(ui::MediaInfo::instance().textScale());
    // pixelSize() is -1 for a font set in points; those are converted at 96 dpi, so 12 points give
    // 16 pixels.
    return f.pixelSize() > 0 ? f.pixelSize() : f.pointSizeF() * 4.0 / 3.0;
}

// The size passed is the scaled one, so the user's text scale can change the contrast that is
// asked for.
double TavixButton::labelContrastTarget() const {
    return colors::textContrastTarget(labelPixels(), labelStyle().weight);
}

QColor TavixButton::currentFill() const {
    if (!isEnabled()) {
        if (disabledFill_) return *disabledFill_;
        // Flatter than any enabled button, in both themes.
        return kind_ == Kind::Filled ? colors::withAlpha(TavixPalette::tavixSurfaceHigh(this), 0.6)
                                     : QColor(Qt::transparent);
    }
    QColor fill =
        fill_ ? *fill_
              : (kind_ == Kind::Filled ? Theme::of(this).colorScheme.primary : QColor(Qt::transparent));
    // A translucent fill is left alone, as its final look depends on what lies behind; currentText
    // adapts the label in that case. For an opaque fill it is the other way round, so the two
    // never both shift.
    if (fill.alpha() < 255) return fill;
    // A label that would not read on its fill gets a deeper shade of the fill's hue under it.
    return colors::readableShade(fill, labelColor(), labelContrastTarget());
}

QColor TavixButton::labelColor() const {
    // The colour as asked for, before any contrast correction. currentFill and currentText both
    // start from it, which keeps them from calling each other in a circle.
    if (text_) return *text_;
    const ThemeData& t = Theme::of(this);
    switch (kind_) {
        case Kind::Filled:
            return t.elevatedButton.foreground;
        case Kind::Outlined:
            return t.outlinedButton.foreground;
        case Kind::Text:
            return t.textButton.foreground;
    }
    return t.colorScheme.onSurface;
}

QColor TavixButton::currentText() const {
    if (!isEnabled()) {
        if (disabledText_) return *disabledText_;
        return colors::withAlpha(TavixPalette::tavixOnSurfaceVariant(this), 0.5);
    }
    const QColor label = labelColor();
    // Must pick the same unadjusted fill as currentFill, so that both take the same side of the
    // opaque test.
    const QColor fill =
        fill_ ? *fill_
              : (kind_ == Kind::Filled ? Theme::of(this).colorScheme.primary : QColor(Qt::transparent));
    if (fill.alpha() == 255) return label;
    // On what lies behind the button: the nearest shade of the label's hue that reads there.
    return colors::readableShade(label, colors::composite(fill, backgroundBehind(this)),
                                 labelContrastTarget());
}

QColor TavixButton::currentBorder() const {
    // An explicit border also holds for a disabled button and for kinds that otherwise have none.
    if (border_) return *border_;
    if (kind_ != Kind::Outlined) return Qt::transparent;
    if (!isEnabled()) return colors::withAlpha(TavixPalette::tavixOutline(this), 0.6);
    // The outline must be seen (3:1 on what lies behind) in both themes.
    return colors::readableShade(colors::withAlpha(TavixPalette::tavixOnSurfaceVariant(this), 0.45),
                                 backgroundBehind(this), 3.0);
}

QSize TavixButton::sizeHint() const {
    const TextStyle st = labelStyle();
    QFontMetricsF fm(st.font(ui::MediaInfo::instance().textScale()));
    const QMargins pad = Theme::of(this).elevatedButton.padding;
    const double ph = padH_ >= 0 ? padH_ : (kind_ == Kind::Text ? 12 : pad.left());
    const double pv = padV_ >= 0 ? padV_ : pad.top();
    // The busy ring takes the icon's place, so an icon button keeps its width when it turns busy.
    const bool lead = icon_ || busy_;
    const double w = fm.horizontalAdvance(label_) + 2 * ph +
                     (lead ? (label_.isEmpty() ? iconPixels(labelPixels()) : iconSpace(labelPixels())) : 0);
    // One line box for every kind and label font, so that buttons side by side are equally tall.
    const double scale = ui::MediaInfo::instance().textScale();
    // Takes the larger of the own label and the theme's elevated label. With both at 14 pixels the
    // line is 18 (17.5 rounded up), and a vertical padding of 10 makes the button 38 tall.
    const double line =
        std::ceil(std::max(labelPixels(), Theme::of(this).elevatedButton.textStyle.size * scale) * 1.25);
    const double h = heightFn_ ? heightFn_(this) : line + 2 * pv;
    // The width is rounded up so that the label is not elided for a fraction of a pixel.
    return QSize(static_cast<int>(std::ceil(w)), static_cast<int>(std::round(h)));
}

QSize TavixButton::minimumSizeHint() const {
    const QSize s = sizeHint();
    // A full-width button may shrink to 48 pixels and elide its label; the others hold their full
    // size.
    return sizePolicy().horizontalPolicy() == QSizePolicy::Expanding ? QSize(48, s.height()) : s;
}

bool TavixButton::event(QEvent* e) {
    const auto t = e->type();
    // Theme, text scale and the background behind can all differ after these events, so size and
    // colours are worked out anew. The event still goes on to the base class.
    if (t == ui::MediaChangeEvent::eventType() || t == QEvent::ParentChange || t == QEvent::Show ||
        t == QEvent::PaletteChange) {
        updateGeometry();
        update();
    }
    return QAbstractButton::event(e);
}

double TavixButton::labelRoom() const {
    const double px = labelPixels();
    const double lead = !icon_ && !busy_ ? 0 : label_.isEmpty() ? iconPixels(px) : iconSpace(px);
    // Leaves out the 1 pixel lost to the box's half-pixel insets and 8 as a margin. The padding is
    // not subtracted, so a squeezed button gives up its padding before its label. At width 120
    // with an icon and a 14-pixel label, 120 - 1 - 8 - 25 = 86 remain.
    return std::max(0.0, width() - 1 - 8 - lead);
}

bool TavixButton::labelElided() const {
    const QFontMetricsF fm(labelStyle().font(ui::MediaInfo::instance().textScale()));
    // Uses the same font and room as paintEvent, so the answer agrees with what is drawn.
    return !label_.isEmpty() && fm.horizontalAdvance(label_) > labelRoom();
}

void TavixButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QColor fill = currentFill();
    const QColor border = currentBorder();
    p.setPen(border.alpha() ? QPen(border, 1) : Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(box, radius_, radius_);
    const QColor fg = currentText();
    if (isEnabled()) {
        // Pressed is tested first, since a button held down usually has the mouse over it too.
        if (isDown())
            p.fillRect(box, colors::withAlpha(fg, 0.14));
        else if (underMouse())
            p.fillRect(box, colors::withAlpha(fg, 0.07));
    }
    const TextStyle st = labelStyle();
    const QFont f = st.font(ui::MediaInfo::instance().textScale());
    p.setFont(f);
    p.setPen(fg);
    QFontMetricsF fm(f);
    if (!icon_ && !busy_) {
        const QString shown = fm.elidedText(label_, Qt::ElideRight, labelRoom());
        p.drawText(box, Qt::AlignCenter | Qt::TextSingleLine, shown);
        return;
    }
    // Icon and label centred together; the label gives way (elided) when the button is narrow.
    const double px = labelPixels();
    const double lead = label_.isEmpty() ? iconPixels(px) : iconSpace(px);
    const QString shown = fm.elidedText(label_, Qt::ElideRight, labelRoom());
    // Measured from the shortened text, so that icon and visible label are centred as one block.
    const double total = lead + fm.horizontalAdvance(shown);
    const double x = box.center().x() - total / 2;
    if (busy_) {
        // Static, so all busy buttons share one clock and their rings turn in step.
        static QElapsedTimer since;
        if (!since.isValid()) since.start();
        // The ring is a little smaller than an icon and centred in the icon's slot: 13.68 pixels
        // within 18.
        const double d = iconPixels(px) * 0.76;
        const QRectF ring(x + (iconPixels(px) - d) / 2, box.center().y() - d / 2, d, d);
        paintSpinnerArc(p, ring, std::max(1.5, d / 7), fg,
                        ui::MediaInfo::instance().animationsEnabled() ? double(since.elapsed()) : -1.0);
    } else {
        // Dereferencing is fine here: without an icon and not busy, the method has already
        // returned above.
        ui::paintIcon(p, QRectF(x, box.top(), iconPixels(px), box.height()), *icon_, iconPixels(px), fg);
    }
    // Set again because the painter was handed to the ring or icon drawing, which may have changed
    // its font and pen.
    p.setFont(f);
    p.setPen(fg);
    p.drawText(QRectF(x + lead, box.top(), box.right() - x - lead, box.height()),
               Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shown);
}

}  // namespace tavix
