/*
 * Builds the colours, fonts, backdrop and easing that the wrap paints with. The functions keep no
 * state: the font builders end in TextStyle, and interval leaves the clamping to easeOutCubic.
 */
#include "app/screens/wrap/wrap_style.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QRadialGradient>
#include <algorithm>
#include <cmath>

#include "app/theme/colors.h"

namespace tavix::wrap {

QColor argb(quint32 v) {
    return QColor::fromRgba(v);
}
QColor white(double alpha) {
    return colors::withAlpha(Qt::white, alpha);
}
QString q(const std::string& s) {
    return QString::fromStdString(s);
}

void paintGlowBackdrop(QPainter& p, const QRectF& area, quint32 from, quint32 to, QPointF centre, double radius,
                       double alpha) {
    QLinearGradient g(area.topLeft(), area.bottomRight());
    g.setColorAt(0, argb(from));
    g.setColorAt(1, argb(to));
    p.fillRect(area, g);
    QRadialGradient glow(centre, radius);
    glow.setColorAt(0, colors::withAlpha(colors::accent(), alpha));
    glow.setColorAt(1, colors::withAlpha(colors::accent(), 0));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(centre, radius, radius);
}

QFont wfont(double size, int weight, double spacing, TextStyle::Family family) {
    return TextStyle{family, size, weight, spacing, 0, {}}.font();
}
QFont display(double size, int weight, double spacing) {
    return wfont(size, weight, spacing, TextStyle::Family::SpaceGrotesk);
}

QFont fitted(QFont f, const QString& text, double width) {
    // A font sized in points reports a pixel size of -1, so this picks the unit the font was set
    // in, and the loop scales in that same unit.
    const double size = f.pixelSize() > 0 ? f.pixelSize() : f.pointSizeF();
    // Tries eighteen sizes, from full down to 0.32 of it, and takes the first that fits.
    for (double scale = 1.0; scale > 0.3; scale -= 0.04) {
        QFont g = f;
        if (f.pixelSize() > 0)
            g.setPixelSize(std::max(1, int(std::floor(size * scale))));
        else
            g.setPointSizeF(size * scale);
        if (QFontMetricsF(g).horizontalAdvance(text) <= width) return g;
    }
    return f;
}

double easeOutCubic(double t) {
    t = std::clamp(t, 0.0, 1.0);
    return 1 - std::pow(1 - t, 3);
}

// a and b must differ. With a 0.25 and b 0.75, a t of 0.5 is halfway and gives 1 - 0.125 = 0.875;
// before a the result is 0, after b it is 1.
double interval(double t, double a, double b) {
    return easeOutCubic((t - a) / (b - a));
}

}  // namespace tavix::wrap
