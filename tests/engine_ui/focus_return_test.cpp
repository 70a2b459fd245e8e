// Where the focus goes when what held it goes: a page shown takes it at its first (or marked)
// control, a popped page or a closed overlay gives it back to the control that opened it, to that
// control made anew, or to its neighbour; a focused control hidden or deleted hands it to its
// neighbour in the same page, never to another page or to nothing.
#include "engine/ui/focus_return.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "engine/ui/navigator.h"
#include "engine/ui/overlay_host.h"
#include "test_util.h"

namespace tavix::ui {
namespace {

using testing::FastMotion;

// A page of buttons named by the texts given.
QWidget* buttons(const QStringList& names) {
    auto* w = new QWidget();
    auto* l = new QVBoxLayout(w);
    for (const QString& n : names) {
        auto* b = new QPushButton(n, w);
        b->setObjectName(n);
        l->addWidget(b);
    }
    return w;
}

QString focusedName() {
    QWidget* f = QApplication::focusWidget();
    return f ? f->objectName() : QStringLiteral("nothing");
}

struct FocusFixture : ::testing::Test {
    FastMotion motion;
    QWidget window;
    Navigator* nav = nullptr;
    void SetUp() override {
        auto* l = new QVBoxLayout(&window);
        // Something of the window outside the pages, as the shell's navigation is.
        auto* outside = new QPushButton(QStringLiteral("outside"), &window);
        outside->setObjectName(QStringLiteral("outside"));
        l->addWidget(outside);
        nav = new Navigator(&window);
        l->addWidget(nav, 1);
        OverlayHost::install(&window);
        window.resize(400, 600);
        window.show();
        QApplication::setActiveWindow(&window);
        outside->setFocus();
    }
    void settleTurns() {
        for (int k = 0; k < 5; ++k) QCoreApplication::processEvents();
    }
    QWidget* button(const char* name) { return window.findChild<QWidget*>(QLatin1String(name)); }
};

TEST_F(FocusFixture, APageShownTakesTheFocusAtItsFirstOrMarkedControl) {
    nav->setBase(
        QStringLiteral("a"), {},
        [] {
            return buttons({"a1", "a2"});
        },
        {}, true);
    EXPECT_EQ(focusedName().toStdString(), "a1");
    nav->setBase(
        QStringLiteral("b"), {},
        [] {
            QWidget* p = buttons({"b1", "b2", "b3"});
            setFirstControl(p->findChild<QWidget*>(QStringLiteral("b2")));
            return p;
        },
        {}, true);
    EXPECT_EQ(focusedName().toStdString(), "b2");
    // Back to a kept page: its first control again.
    nav->setBase(QStringLiteral("a"), {}, nullptr, {}, true);
    EXPECT_EQ(focusedName().toStdString(), "a1");
}

TEST_F(FocusFixture, APoppedPageGivesTheFocusBackToTheControlThatPushedIt) {
    nav->setBase(
        QStringLiteral("a"), {},
        [] {
            return buttons({"a1", "a2", "a3"});
        },
        {}, false);
    button("a2")->setFocus();
    (void)nav->push(buttons({"p1"}));
    EXPECT_EQ(focusedName().toStdString(), "p1");
    nav->pop();
    EXPECT_EQ(focusedName().toStdString(), "a2");
    // The opener gone meanwhile: its neighbour.
    (void)nav->push(buttons({"p1"}));
    delete button("a2");
    nav->pop();
    EXPECT_EQ(focusedName().toStdString(), "a3");
}

TEST_F(FocusFixture, AClosedOverlayGivesTheFocusBackToItsOpenerItsNewSelfOrItsNeighbour) {
    nav->setBase(
        QStringLiteral("a"), {},
        [] {
            return buttons({"a1", "Open", "a3"});
        },
        {}, false);
    OverlayHost* overlays = OverlayHost::of(nav);
    struct Case {
        const char* name;
        const char* opener;
        std::function<void()> meanwhile;  // what happens to the page while the overlay is open
        const char* expected;
    };
    const Case cases[] = {
        {"the opener is still there", "Open", [] {}, "Open"},
        {"the opener is made again", "Open",
         [this] {
             QWidget* old = button("Open");
             auto* again = new QPushButton(QStringLiteral("Open"), old->parentWidget());
             again->setObjectName(QStringLiteral("Open again"));
             static_cast<QVBoxLayout*>(old->parentWidget()->layout())->insertWidget(1, again);
             delete old;
             again->show();
         },
         "Open again"},
        {"the opener is gone", "a1", [this] { delete button("a1"); }, "a3"},
        {"the opener is hidden", "a3", [this] { button("a3")->hide(); }, "Open again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        button(c.opener)->setFocus();
        (void)overlays->show(buttons({"ok"}), OverlayOptions::dialog());
        EXPECT_EQ(focusedName().toStdString(), "ok");
        c.meanwhile();
        overlays->dismissTop();
        settleTurns();
        EXPECT_EQ(focusedName().toStdString(), c.expected);
    }
}

TEST_F(FocusFixture, AnOverlayOpenedFromAnOverlayThatClosedFirstReturnsWhereThatOneWould) {
    nav->setBase(
        QStringLiteral("a"), {},
        [] {
            return buttons({"a1", "Add"});
        },
        {}, false);
    OverlayHost* overlays = OverlayHost::of(nav);
    button("Add")->setFocus();
    QWidget* picker = buttons({"tile"});
    (void)overlays->show(picker, OverlayOptions::sheet());
    ASSERT_EQ(focusedName().toStdString(), "tile");
    // The tile opens the editor; the picker closes under it.
    (void)overlays->show(buttons({"commit"}), OverlayOptions::sheet());
    OverlayHost::close(picker);
    settleTurns();
    ASSERT_EQ(focusedName().toStdString(), "commit");
    overlays->dismissTop();
    settleTurns();
    EXPECT_EQ(focusedName().toStdString(), "Add");
}

TEST_F(FocusFixture, AFocusedControlHiddenOrDeletedHandsTheFocusToItsNeighbourInThePage) {
    nav->setBase(
        QStringLiteral("a"), {},
        [] {
            return buttons({"a1", "a2", "a3", "a4"});
        },
        {}, false);
    // Hidden, the window's chain would lead out of the page (to "outside"): the page keeps it.
    button("a4")->setFocus();
    button("a4")->hide();
    settleTurns();
    EXPECT_EQ(focusedName().toStdString(), "a3");
    delete button("a3");
    settleTurns();
    EXPECT_EQ(focusedName().toStdString(), "a2");
    button("a2")->setEnabled(false);
    settleTurns();
    EXPECT_EQ(focusedName().toStdString(), "a1");
    // A move the user makes is left alone.
    button("outside")->setFocus();
    settleTurns();
    EXPECT_EQ(focusedName().toStdString(), "outside");
}

}  // namespace
}  // namespace tavix::ui
