#pragma once
// The app's one focus style: a ring in the accent around the control that has the keyboard focus,
// drawn by one frame above the window (so every control shows the same ring, whatever it paints
// itself). The ring shows when the keyboard moved the focus (Tab, Shift+Tab, a key that opened a
// sheet) and hides on the next press of the pointer. It reads at 3:1 on the page around the control;
// where it would not on the control's own fill, a band of ink or white lies between the two.
#include <QColor>
#include <QRect>
#include <optional>

class QWidget;

namespace tavix {

// A control tells the ring its shape and fill when they are not the kit's defaults (corners of 2,
// the fill of what lies behind it).
class FocusRingShape {
  public:
    virtual ~FocusRingShape() = default;
    // Corner radius of the control's outline; below 0 fully round (a circle or a pill).
    virtual double focusRingRadius() const = 0;
    // The colour the control is filled with now, when it paints one of its own.
    virtual std::optional<QColor> focusRingFill() const { return std::nullopt; }
};

// The same for a widget that paints a fixed shape.
void setFocusRingRadius(QWidget* w, double radius);
void setFocusRingFill(QWidget* w, const QColor& fill);

class FocusRing {
  public:
    // Starts following the focus of every window (once per process).
    static void install();

    struct Colors {
        QColor outer;                 // touches the page around the control
        std::optional<QColor> inner;  // between the ring and the control's fill, when needed
    };
    // What the ring around control looks like in its theme, on what lies around it.
    static Colors colorsFor(const QWidget* control);
    // The control the ring goes around when focus is on w (a field's box for its line edit).
    static QWidget* targetFor(QWidget* w);
    // The control the ring is shown around now, or null.
    static QWidget* shownAround();
    // Where the ring is drawn, in the coordinates of the control's window, and its bands' widths.
    static QRect ringRect();
    static bool drawnInside();
    // The corner radius of the control's outline the ring follows.
    static double ringRadius();
    static constexpr double kOuterWidth = 2.0;
    static constexpr double kInnerWidth = 1.5;
};

// The colour the control is filled with (its own fill over what lies behind it).
QColor controlFill(const QWidget* control);

}  // namespace tavix
