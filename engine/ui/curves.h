/*
 * Builds easing curves for Qt animations from two Bézier control points each, with linear as Qt's
 * built-in type.
 */
#pragma once
// The standard easing curves by name, as cubic Bézier curves.
#include <QEasingCurve>
#include <QPointF>

namespace tavix::ui::curves {

// The segment starts at (0, 0) and ends at (1, 1). Keep x1 and x2 within 0 to 1 so that time never
// runs backwards; y may leave that range.
inline QEasingCurve cubic(double x1, double y1, double x2, double y2) {
    QEasingCurve c(QEasingCurve::BezierSpline);
    c.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1, 1));
    return c;
}

inline QEasingCurve linear() {
    return QEasingCurve(QEasingCurve::Linear);
}
inline QEasingCurve easeIn() {
    return cubic(0.42, 0.0, 1.0, 1.0);
}
inline QEasingCurve easeOut() {
    return cubic(0.0, 0.0, 0.58, 1.0);
}
inline QEasingCurve easeInOut() {
    return cubic(0.42, 0.0, 0.58, 1.0);
}
inline QEasingCurve easeOutCubic() {
    return cubic(0.215, 0.61, 0.355, 1.0);
}
inline QEasingCurve easeInCubic() {
    return cubic(0.55, 0.055, 0.675, 0.19);
}
inline QEasingCurve easeOutQuart() {
    return cubic(0.165, 0.84, 0.44, 1.0);
}
inline QEasingCurve easeOutBack() {
    // The y of 1.275 carries the curve past 1 before it settles there, so animated values briefly
    // overshoot their end.
    return cubic(0.175, 0.885, 0.32, 1.275);
}
inline QEasingCurve fastOutSlowIn() {
    return cubic(0.4, 0.0, 0.2, 1.0);
}

}  // namespace tavix::ui::curves
