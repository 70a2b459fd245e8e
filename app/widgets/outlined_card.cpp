/*
 * Paints a widget's whole area as a filled rounded rectangle with a thin outline.
 */
#include "app/widgets/outlined_card.h"

#include <QPainter>

#include "app/theme/colors.h"
#include "app/theme/palette.h"

namespace tavix {

void paintOutlinedCard(QPainter& p, const QWidget* w, double radius) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colors::withAlpha(TavixPalette::tavixOutline(w), 0.5), 1));
    p.setBrush(TavixPalette::tavixSurface(w));
    // The half-pixel inset keeps the 1-wide outline inside the widget, which would otherwise cut
    // it.
    p.drawRoundedRect(QRectF(w->rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

void OutlinedCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintOutlinedCard(p, this, radius_);
}

}  // namespace tavix
