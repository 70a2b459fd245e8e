#pragma once
// The fixed colours of the identity, the same in both themes.
#include <QColor>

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

}  // namespace tavix::colors
