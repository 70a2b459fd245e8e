/*
 * Lays out and paints an icon and a label as one centred group, in a filled, outlined or bare
 * style. The label's font is the base of all measures: the icon's size follows its line height,
 * and sizeHint and paintEvent add up the same icon, gap and padding, so a button at its hinted
 * size shows its whole label. Setters that change a measure ask for a new layout, while those that
 * change only colours or corners just repaint.
 */
#include "app/widgets/icon_label_button.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include "app/theme/colors.h"
#include "app/theme/palette.h"
#include "app/theme/responsive.h"
#include "app/widgets/kit_base.h"

namespace tavix {

IconLabelButton::IconLabelButton(Kind kind, ui::IconGlyph icon, const QString& label, QWidget* parent)
    : QAbstractButton(parent), kind_(kind), icon_(icon), label_(label) {
    setUpClickable(this);
    setAccessibleName(label);
}

void IconLabelButton::setLabel(const QString& label) {
    label_ = label;
    setAccessibleName(label);
    // Both calls are needed: a label of equal width leaves the layout as it is but must still be
    // redrawn.
    updateGeometry();
    update();
}
void IconLabelButton::setColor(const QColor& color) {
    color_ = color;
    update();
}
void IconLabelButton::setForeground(const QColor& color) {
    foreground_ = color;
    update();
}
void IconLabelButton::setRadius(double r) {
    radius_ = r;
    update();
}
void IconLabelButton::setPadding(double h, double v) {
    padH_ = h;
    padV_ = v;
    updateGeometry();
}
void IconLabelButton::setLetterSpacing(double spacing) {
    spacing_ = spacing;
    updateGeometry();
}
void IconLabelButton::setFullWidth(bool on) {
    setSizePolicy(on ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QFont IconLabelButton::labelFont() const {
    TextStyle s{TextStyle::Family::SpaceGrotesk, R::of(this).sp(13.5), 800, spacing_, 0, {}};
    return s.font();
}

double IconLabelButton::iconSize() const {
    return QFontMetricsF(labelFont()).height() * 1.05;
}

// An outlined button without a colour of its own takes the theme's text colour. Other unfilled
// ones use their colour or the accent, adjusted to be readable at this size and weight.
QColor IconLabelButton::textColor() const {
    const QColor base = color_.value_or(colors::accent());
    if (kind_ == Kind::Filled) return foreground_.value_or(QColor(Qt::black));
    if (kind_ == Kind::Outlined && !color_) return TavixPalette::tavixOnSurface(this);
    // pixelSize() is -1 for a font sized in points, and 14 then stands in.
    return readableTextColor(this, base, labelFont().pixelSize() > 0 ? labelFont().pixelSize() : 14, 800);
}

// With the default padding, an icon of 17.85 and a label 60 wide, the width is 36 + 17.85 + 8 + 60
// = 121.85, rounded up to 122. Rounding down could cut the label.
QSize IconLabelButton::sizeHint() const {
    const QFontMetricsF fm(labelFont());
    const double w = padH_ * 2 + iconSize() + 8 + fm.horizontalAdvance(label_);
    const double h = std::max(fm.height(), iconSize()) + padV_ * 2;
    return QSize(qCeil(w), qCeil(h));
}

QSize IconLabelButton::minimumSizeHint() const {
    return sizeHint();
}

void IconLabelButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half pixel puts a border 1 wide on whole pixels, inside the widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QColor base = color_.value_or(colors::accent());
    QColor fill = Qt::transparent;
    QColor border = Qt::transparent;
    if (kind_ == Kind::Filled) fill = base;
    if (kind_ == Kind::Outlined)
        border = color_ ? colors::withAlpha(base, 0.7) : TavixPalette::tavixOutline(this);
    // Disabled wins over pressed, and pressed over hovered. Unfilled kinds get a faint tint of the
    // base colour instead of a darker or lighter fill.
    if (!isEnabled()) {
        fill = kind_ == Kind::Filled ? colors::withAlpha(base, 0.45) : fill;
    } else if (isDown()) {
        fill = kind_ == Kind::Filled ? base.darker(112) : colors::withAlpha(base, 0.14);
    } else if (underMouse()) {
        fill = kind_ == Kind::Filled ? base.lighter(106) : colors::withAlpha(base, 0.08);
    }
    p.setPen(border.alpha() ? QPen(border, 1) : Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(r, radius_, radius_);
    if (showsFocusRing(this)) {
        p.setPen(QPen(colors::withAlpha(base, 0.9), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(r.adjusted(1, 1, -1, -1), radius_, radius_);
    }
    QColor fg = textColor();
    if (!isEnabled()) fg = colors::withAlpha(fg, 0.6);
    const QFont f = labelFont();
    const QFontMetricsF fm(f);
    const double icon = iconSize();
    const double textW = fm.horizontalAdvance(label_);
    const double contentW = icon + 8 + textW;
    const double availW = width() - 2 * padH_;
    // Content wider than the room starts at the left padding and loses its end, instead of sliding
    // off the left edge. At width 200 with padding 18, content of 86 starts at 18 + 39 = 57.
    const double x0 = padH_ + std::max(0.0, (availW - contentW) / 2);
    ui::paintIcon(p, QRectF(x0, (height() - icon) / 2, icon, icon), icon_, icon, fg);
    p.setFont(f);
    p.setPen(fg);
    // The extra 1 is slack, so rounding does not elide a label that just fits.
    const QRectF textRect(x0 + icon + 8, 0, std::max(0.0, width() - (x0 + icon + 8) - padH_ + 1), height());
    p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
               fm.elidedText(label_, Qt::ElideRight, textRect.width()));
}

}  // namespace tavix
