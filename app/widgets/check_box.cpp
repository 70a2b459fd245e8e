/*
 * Paints a check box by hand while QCheckBox keeps the ticked state and the signals. paintEvent
 * draws the box, the hover disc and the label, taking its colours from boxFill, outlineColor and
 * labelColor, which shade them against the background or fade them when disabled. sizeHint and
 * paintEvent measure with the same boxSide, labelStyle and text scale, so a change to one has to
 * be matched in the other or the label gets elided.
 */
#include "app/widgets/check_box.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "app/theme/app_theme.h"
#include "app/theme/colors.h"
#include "app/theme/palette.h"
#include "app/theme/responsive.h"
#include "app/widgets/kit_base.h"
#include "app/widgets/mode_accent.h"
#include "engine/ui/media.h"

namespace tavix {

namespace {
constexpr double kGap = 10;

TextStyle labelStyle(const QWidget* w) {
    return Theme::of(w).textTheme.bodyMedium.withSize(R::of(w).sp(14)).withWeight(600);
}
}  // namespace

TavixCheckBox::TavixCheckBox(const QString& label, QWidget* parent) : QCheckBox(label, parent) {
    setUpClickable(this);
}

void TavixCheckBox::setAccent(std::optional<QColor> c) {
    accent_ = c;
    update();
}

double TavixCheckBox::boxSide() const {
    return std::round(R::of(this).dp(18));
}

// A disabled box skips the contrast step and shows the plain accent at 45 % opacity.
QColor TavixCheckBox::boxFill() const {
    const QColor accent = accent_ ? *accent_ : Theme::of(this).colorScheme.primary;
    if (!isEnabled()) return colors::withAlpha(accent, 0.45);
    // The filled box must stand out from what lies behind it (3:1) in both themes.
    return colors::readableShade(accent, backgroundBehind(this), 3.0);
}

QColor TavixCheckBox::outlineColor() const {
    const QColor base = TavixPalette::tavixOnSurfaceVariant(this);
    if (!isEnabled()) return colors::withAlpha(base, 0.4);
    return colors::readableShade(base, backgroundBehind(this), 3.0);
}

QColor TavixCheckBox::labelColor() const {
    const QColor base = TavixPalette::tavixOnSurface(this);
    if (!isEnabled()) return colors::withAlpha(TavixPalette::tavixOnSurfaceVariant(this), 0.6);
    const TextStyle st = labelStyle(this);
    const QFont f = st.font(ui::MediaInfo::instance().textScale());
    // pixelSize() is -1 for a font set in points, so the size is then converted at 96 dpi: 12 pt
    // gives 16 px.
    const double px = f.pixelSize() > 0 ? f.pixelSize() : f.pointSizeF() * 4.0 / 3.0;
    return colors::readableShade(base, backgroundBehind(this), colors::textContrastTarget(px, st.weight));
}

QSize TavixCheckBox::sizeHint() const {
    const QFontMetricsF fm(labelStyle(this).font(ui::MediaInfo::instance().textScale()));
    const double side = boxSide();
    // The last 4 px cover the 1.5 px inset paintEvent gives the box. With a side of 18 the label
    // starts at 1.5 + 18 + 10 = 29.5 and the fixed part here is 32, which leaves 2.5 px to spare.
    const double w = side + kGap + fm.horizontalAdvance(text()) + 4;
    // At least a comfortable target to click.
    const double h = std::max({side + 4, fm.height(), R::of(this).dp(36)});
    return QSize(static_cast<int>(std::ceil(w)), static_cast<int>(std::ceil(h)));
}

QSize TavixCheckBox::minimumSizeHint() const {
    return sizeHint();
}

// The whole widget takes the click, including blank space beside the label when a layout makes it
// wider.
bool TavixCheckBox::hitButton(const QPoint& pos) const {
    return rect().contains(pos);
}

bool TavixCheckBox::event(QEvent* e) {
    const auto t = e->type();
    // Each of these can change the font scale, the theme or the background looked up through the
    // parents, so the size is asked for again as well as the painting.
    if (t == ui::MediaChangeEvent::eventType() || t == QEvent::ParentChange || t == QEvent::Show ||
        t == QEvent::PaletteChange) {
        updateGeometry();
        update();
    }
    return QCheckBox::event(e);
}

void TavixCheckBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const double side = boxSide();
    const QRectF box(1.5, (height() - side) / 2.0, side, side);
    const QColor fill = boxFill();
    if (isChecked()) {
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(box, 4, 4);
        QPainterPath tick;
        tick.moveTo(box.left() + side * 0.24, box.top() + side * 0.52);
        tick.lineTo(box.left() + side * 0.42, box.top() + side * 0.70);
        tick.lineTo(box.left() + side * 0.77, box.top() + side * 0.32);
        // An eighth of the side, but at least 2 px: a side of 18 gives 2.25, and below 16 the
        // minimum holds.
        p.setPen(
            QPen(readableOn(fill), std::max(2.0, side / 8.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(tick);
    } else {
        p.setPen(QPen(outlineColor(), 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box, 4, 4);
    }
    if (isEnabled() && (underMouse() || isDown())) {
        p.setPen(Qt::NoPen);
        // Uses the accent fill even when the box is not ticked, stronger while pressed than on
        // hover.
        p.setBrush(colors::withAlpha(fill, isDown() ? 0.22 : 0.12));
        p.drawEllipse(box.center(), side * 0.95, side * 0.95);
    }
    const QFont f = labelStyle(this).font(ui::MediaInfo::instance().textScale());
    p.setFont(f);
    p.setPen(labelColor());
    // Clamped at zero so a very narrow widget gives an empty text box, not one of negative width.
    const QRectF textBox(box.right() + kGap, 0, std::max(0.0, width() - box.right() - kGap), height());
    const QString shown = QFontMetricsF(f).elidedText(text(), Qt::ElideRight, textBox.width());
    p.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shown);
}

}  // namespace tavix
