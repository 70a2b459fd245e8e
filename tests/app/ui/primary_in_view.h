#pragma once
// Whether a control lies wholly in the visible part of its window with nothing over it, as a user
// sees it: inside what every widget around it leaves visible (scroll areas, pages, the window),
// and at points all across it the topmost widget is the control itself.
#include <gtest/gtest.h>

#include <QPoint>
#include <QRect>
#include <QString>
#include <QWidget>

namespace tavix::shelltest {

// Why the control is not wholly in view with nothing over it; empty when it is.
inline QString notInView(const QWidget* control) {
    if (!control) return QStringLiteral("there is no such control");
    if (!control->isVisible()) return QStringLiteral("it is hidden");
    const QWidget* win = control->window();
    const QRect r(control->mapTo(win, QPoint(0, 0)), control->size());
    // Every widget clips its children to its own rectangle.
    QRect visible = win->rect();
    for (const QWidget* p = control->parentWidget(); p && p != win; p = p->parentWidget())
        visible &= QRect(p->mapTo(win, QPoint(0, 0)), p->size());
    auto box = [](const QRect& b) {
        return QStringLiteral("%1,%2 %3x%4").arg(b.x()).arg(b.y()).arg(b.width()).arg(b.height());
    };
    if (!visible.contains(r))
        return QStringLiteral("it lies at %1, the visible part around it is %2").arg(box(r), box(visible));
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 3; ++j) {
            const QPoint p(r.left() + 2 + (r.width() - 5) * i / 4, r.top() + 2 + (r.height() - 5) * j / 2);
            QWidget* top = win->childAt(p);
            if (top != control && !control->isAncestorOf(top))
                return QStringLiteral("at %1,%2 it is covered by %3 \"%4\"")
                    .arg(p.x())
                    .arg(p.y())
                    .arg(QLatin1String(top ? top->metaObject()->className() : "nothing"),
                         top ? top->objectName() : QString());
        }
    }
    return QString();
}

// For EXPECT_TRUE: the reason in the failure message.
inline ::testing::AssertionResult inView(const QWidget* control) {
    const QString why = notInView(control);
    if (why.isEmpty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << why.toStdString();
}

}  // namespace tavix::shelltest
