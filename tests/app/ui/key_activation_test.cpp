// Which keys press which buttons of the kit: Enter, Return and Space press an enabled button once
// (a hold button when held); a disabled or hidden one takes no key, nor a hold button whose
// commit is off; a button that toggles changes by Space alone.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QVBoxLayout>

#include "app/widgets/buttons.h"
#include "app/widgets/hold_buttons.h"
#include "engine/ui/media.h"
#include "tests/app/ui/rule_flow_support.h"

namespace tavix {
namespace {

enum class State { enabled, disabled, hidden, checkable };

const char* nameOf(State s) {
    switch (s) {
        case State::enabled:
            return "enabled";
        case State::disabled:
            return "disabled";
        case State::hidden:
            return "hidden";
        case State::checkable:
            return "checkable";
    }
    return "?";
}

struct Key {
    Qt::Key key;
    const char* name;
};
const Key kKeys[] = {{Qt::Key_Return, "Return"}, {Qt::Key_Enter, "Enter"}, {Qt::Key_Space, "Space"}};

// One button of a kind in a window between two others, focused, then put in the state.
struct ButtonWindow {
    ButtonWindow(const std::function<QAbstractButton*(std::function<void()>)>& make, State state) {
        auto* layout = new QVBoxLayout(&window);
        before = new TavixButton(TavixButton::Kind::Outlined, QStringLiteral("Before"));
        after = new TavixButton(TavixButton::Kind::Outlined, QStringLiteral("After"));
        button = make([this] { ++pressed; });
        layout->addWidget(before);
        layout->addWidget(button);
        layout->addWidget(after);
        for (QAbstractButton* b : {before, after})
            QObject::connect(b, &QAbstractButton::clicked, [this] { ++others; });
        if (state == State::checkable) button->setCheckable(true);
        window.resize(300, 240);
        window.show();
        QApplication::setActiveWindow(&window);
        button->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        if (state == State::disabled) {
            // A hold button that is off keeps the focus and shows its label.
            if (auto* commit = qobject_cast<HoldToCommit*>(button))
                commit->setCommitEnabled(false);
            else
                button->setEnabled(false);
        }
        if (state == State::hidden) button->hide();
        QCoreApplication::processEvents();
    }
    // The key as a user presses it: on whatever has the focus, held as long as a hold takes.
    void press(Qt::Key key, ruletest::ManualTickers& tickers) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &window;
        QTest::keyPress(target, key);
        tickers.advance(1200, 10);
        if (QApplication::focusWidget()) target = QApplication::focusWidget();
        QTest::keyRelease(target, key);
        QCoreApplication::processEvents();
    }
    QWidget window;
    QAbstractButton* before = nullptr;
    QAbstractButton* button = nullptr;
    QAbstractButton* after = nullptr;
    int pressed = 0;
    int others = 0;
};

TEST(KeyActivation, EnterReturnAndSpaceOnEachKindAndStateOfButton) {
    ui::MediaInfo::instance().setAnimationsEnabled(false);
    ruletest::ManualTickers tickers;
    const struct Kind {
        const char* name;
        std::function<QAbstractButton*(std::function<void()>)> make;
        bool holds;
    } kinds[] = {
        {"kit button",
         [](std::function<void()> onPress) {
             auto* b = new TavixButton(TavixButton::Kind::Filled, QStringLiteral("Go"));
             QObject::connect(b, &QAbstractButton::clicked, onPress);
             return static_cast<QAbstractButton*>(b);
         },
         false},
        {"hold to confirm",
         [](std::function<void()> onPress) {
             return static_cast<QAbstractButton*>(
                 new HoldToConfirmButton(QStringLiteral("Hold to end"), Qt::red, std::move(onPress)));
         },
         true},
        {"hold to commit",
         [](std::function<void()> onPress) {
             return static_cast<QAbstractButton*>(new HoldToCommit(QStringLiteral("Hold to Commit"), std::move(onPress)));
         },
         true},
    };
    for (const Kind& kind : kinds) {
        for (State state : {State::enabled, State::disabled, State::hidden, State::checkable}) {
            if (kind.holds && state == State::checkable) continue;  // a hold button never toggles
            for (const Key& key : kKeys) {
                SCOPED_TRACE(std::string(kind.name) + ", " + nameOf(state) + ", " + key.name);
                ButtonWindow w(kind.make, state);
                const bool toggles = state == State::checkable;
                const int expected =
                    state == State::enabled || (toggles && key.key == Qt::Key_Space) ? 1 : 0;
                w.press(key.key, tickers);
                EXPECT_EQ(w.pressed, expected);
                if (toggles) {
                    EXPECT_EQ(w.button->isChecked(), expected == 1);
                }
                // A key the button did not take goes where the focus went, never to the button.
                if (state == State::enabled || state == State::checkable) {
                    EXPECT_EQ(w.others, 0);
                }
            }
        }
    }
    ui::MediaInfo::instance().setAnimationsEnabled(true);
}

}  // namespace
}  // namespace tavix
