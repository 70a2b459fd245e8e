#pragma once
// Mouse input for widget tests: a click on whatever lies at a point of a window, and single
// left-button events sent straight to a widget.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMouseEvent>
#include <QPoint>
#include <QTest>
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

}  // namespace tavix::testsupport
