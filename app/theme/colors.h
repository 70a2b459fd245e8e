#pragma once
// The fixed colours of the identity, the same in both themes.
#include <QColor>
#include <algorithm>
#include <cmath>

namespace tavix::colors {

inline QColor accent() {
    return QColor::fromRgba(0xFFFF6A3D);
}
inline QColor accentGradientEnd() {
    return QColor::fromRgba(0xFFFF9A6A);
}
inline QColor secondaryBlue() {
    return QColor::fromRgba(0xFF3A7BFF);
}
inline QColor successGreen() {
    return QColor::fromRgba(0xFF2ECC71);
}
inline QColor dangerRed() {
    return QColor::fromRgba(0xFFE74C3C);
}
inline QColor amber() {
    return QColor::fromRgba(0xFFD4AC0D);
}
// Dark ink used on accent fills (check marks, selected labels).
inline QColor ink() {
    return QColor::fromRgba(0xFF0B0F14);
}

// The colour with its alpha replaced (0..1).
inline QColor withAlpha(QColor c, double alpha) {
    c.setAlphaF(alpha < 0 ? 0 : (alpha > 1 ? 1 : alpha));
    return c;
}

// fg drawn over an opaque bg.
inline QColor composite(const QColor& fg, const QColor& bg) {
    const double a = fg.alphaF();
    return QColor::fromRgbF(static_cast<float>(fg.redF() * a + bg.redF() * (1 - a)),
                            static_cast<float>(fg.greenF() * a + bg.greenF() * (1 - a)),
                            static_cast<float>(fg.blueF() * a + bg.blueF() * (1 - a)));
}

// Relative luminance (sRGB), 0..1.
inline double luminance(const QColor& c) {
    auto lin = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}

// Contrast ratio of two opaque colours, 1..21.
inline double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Text contrast a reader needs: 4.5:1, or 3:1 for large text (24 px, or 18.66 px bold).
inline double textContrastTarget(double pixelSize, int weight) {
    return pixelSize >= 24 || (pixelSize >= 18.66 && weight >= 700) ? 3.0 : 4.5;
}

// fg, or the nearest shade of its hue (darker on light backgrounds, lighter on dark ones) that
// reaches the target contrast over bg. The alpha stays.
inline QColor readableShade(const QColor& fg, const QColor& bg, double target) {
    if (contrast(composite(fg, bg), bg) >= target) return fg;
    const bool darken = luminance(bg) > 0.18;
    float h, sat, l, a;
    fg.getHslF(&h, &sat, &l, &a);
    if (h < 0) h = 0, sat = 0;  // a grey
    QColor best = fg;
    for (int i = 1; i <= 100; ++i) {
        const float step = static_cast<float>(i) / 100.0f;
        const float nl = darken ? std::max(0.0f, l - step) : std::min(1.0f, l + step);
        QColor c = QColor::fromHslF(h, sat, nl, a);
        best = c;
        if (contrast(composite(c, bg), bg) >= target) return c;
        if (nl <= 0.0f || nl >= 1.0f) break;
    }
    return best;
}

}  // namespace tavix::colors
