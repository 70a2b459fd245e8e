#pragma once
// Mouse input for widget tests: a click or a wheel turn on whatever lies at a point of a window, and
// single left-button events sent straight to a widget.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMouseEvent>
#include <QPoint>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>

namespace tavix::testsupport {

// Clicks the widget found at the window's point p (which must hold one).
inline void clickWindowAt(QWidget& window, QPoint p) {
    QWidget* target = window.childAt(p);
    ASSERT_TRUE(target);
    QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(&window, p));
}

// A left-button press, move or release of that type at the widget's point.
inline void sendMouse(QWidget* w, QEvent::Type type, QPoint local) {
    QMouseEvent e(type, local, w->mapToGlobal(local), Qt::LeftButton,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
}

// One notch of the mouse wheel (towards the user: the page moves up) at the window's point p,
// handed from the widget there to its parents until one takes it, as the system's turns are.
inline void wheelWindowAt(QWidget& window, QPoint p, int notches = 1) {
    QWidget* w = window.childAt(p);
    for (; w; w = w->parentWidget()) {
        const QPointF local = w->mapFrom(&window, p);
        QWheelEvent e(local, w->mapToGlobal(local), QPoint(), QPoint(0, -120 * notches), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(w, &e);
        if (e.isAccepted() || w == &window) return;
    }
}

}  // namespace tavix::testsupport
