// A change made on a screen while the disk refuses writes, on real small file systems under the
// data folder (tmpfs mounts, root only; skipped otherwise): {full disk, read-only folder} x {rule
// added, rule switched off, session completed, setting changed}. The screen says in one line that
// the change is not saved yet, what was stored before stays on disk, and the change lands once
// the disk allows, so that a new run reads it.
//
// A read-only folder: the preferences' file system is remounted read-only; the box files stay
// writable, as files already open for writing do when a folder becomes read-only (the kernel
// refuses to remount a file system while files are open for writing on it).
#include <gtest/gtest.h>

#include <QTest>

#include <map>

#include "app/providers/focus_provider.h"
#include "app/providers/focus_rules_provider.h"
#include "app/screens/common/sheet_kit.h"
#include "app/screens/focus/focus_screen.h"
#include "app/screens/rules/rule_flow.h"
#include "app/screens/rules/rules_screen.h"
#include "app/screens/settings/settings_screens.h"
#include "app/screens/settings/shield_kit.h"
#include "common/preferences_file.h"
#include "engine/ui/plain_text.h"
#include "refused_writes_kit.h"
#include "shell_world.h"
#include "tests/support/box_on_disk.h"

namespace tavix {
namespace {

using namespace shelltest;
using refusedkit::eveningRule;
using namespace std::chrono_literals;
using testsupport::boxOnDisk;

enum class Fault { diskFull, readOnly };
enum class Change { ruleAdded, ruleSwitchedOff, sessionCompleted, settingChanged };

struct Case {
    Fault fault;
    Change change;
};

std::string nameOf(const ::testing::TestParamInfo<Case>& info) {
    static const char* faults[] = {"diskFull", "readOnly"};
    static const char* changes[] = {"ruleAdded", "ruleSwitchedOff", "sessionCompleted", "settingChanged"};
    return std::string(faults[static_cast<int>(info.param.fault)]) + "_" +
           changes[static_cast<int>(info.param.change)];
}

class UnsavedChangesTest : public refusedkit::ScreensOnSmallDisks<Case> {
  protected:
    std::filesystem::path hive() { return env().appDataDir() / "hive"; }

    void bring(Fault f) {
        if (f == Fault::diskFull) {
            env().appDisk()->fill();
            env().hiveDisk()->fill();
        } else {
            ASSERT_TRUE(env().appDisk()->setReadOnly(true));
        }
    }

    static QString expectedLine(const Case& c) {
        const QString subject = c.change == Change::sessionCompleted ? QStringLiteral("This session")
                                : c.change == Change::settingChanged ? QStringLiteral("Your change")
                                                                     : QStringLiteral("Your rule change");
        const QString reason = c.fault == Fault::diskFull ? QStringLiteral("the disk is full")
                                                          : QStringLiteral("the data folder is read-only");
        return subject + QStringLiteral(" is not saved yet: ") + reason + QStringLiteral(". Retrying.");
    }

    // Runs the focus session's phases to their ends.
    void runSessionToCompletion() {
        FocusProvider& focus = *world_->focus;
        for (int i = 0; i < 50 && focus.state() != FocusState::completed; ++i)
            env().timers.jump(6min, [&] { return focus.backgroundWork() == 0; });
        ASSERT_EQ(focus.state(), FocusState::completed);
        settle([&] { return focus.backgroundWork() == 0 && FocusScreen::outstandingWork() == 0; });
    }
    QCoro::Task<> startSession() {
        FocusProvider& focus = *world_->focus;
        focus.setFocusDuration(25);
        co_await focus.startSession({}, {}, 5, *env().database, "balanced");
    }
    std::optional<std::string> sessionOnDisk(const std::string& id) {
        const auto box = boxOnDisk(hive() / "focus_sessions.hive");
        auto it = box.find(id);
        if (it == box.end()) return std::nullopt;
        return it->second;
    }

};

TEST_P(UnsavedChangesTest, TheScreenSaysSoNothingStoredIsLostAndTheChangeLandsLater) {
    const Case c = GetParam();
    // What is stored before the disk refuses.
    runSync(world_->rules->addRule(eveningRule("a", "Evening")));
    runSync(world_->rules->addRule(eveningRule("b", "Late")));
    runSync(env().storage->setDailyFocusGoalMinutes(60));
    std::string firstSession;
    if (c.change == Change::sessionCompleted) {
        world_->go("/focus");
        runSync(startSession());
        firstSession = world_->focus->session()->id;
        runSessionToCompletion();
        settle([&] { return sessionOnDisk(firstSession).has_value(); });
        runSync(startSession());
        settle();
    }
    switch (c.change) {
        case Change::ruleAdded:
        case Change::ruleSwitchedOff:
            world_->go("/rules");
            break;
        case Change::sessionCompleted:
            break;
        case Change::settingChanged:
            world_->go("/settings");
            break;
    }
    settle([this] { return world_->rules->backgroundWork() == 0 && AppStateScope::pendingWork() == 0; });
    runSync(env().storage->preferences()->flush());
    ASSERT_EQ(rulesOnDisk(), (std::map<std::string, bool>{{"a", true}, {"b", true}}));
    const auto storedPrefs = prefsOnDisk();
    ASSERT_TRUE(shownLine().isEmpty()) << shownLine().toStdString();
    bring(c.fault);
    std::string secondSession;
    switch (c.change) {
        case Change::ruleAdded:
            runSync(world_->rules->addRule(eveningRule("c", "Night")));
            break;
        case Change::ruleSwitchedOff: {
            auto* screen = world_->shown<FocusRulesScreen>();
            ASSERT_NE(screen, nullptr);
            HorizontalRuleCard* card = screen->cardFor("b");
            ASSERT_NE(card, nullptr);
            QTest::mouseClick(card->toggle(), Qt::LeftButton);
            settle(
                [&] { return !world_->rules->rules()[1].enabled && world_->rules->backgroundWork() == 0; });
            break;
        }
        case Change::sessionCompleted:
            secondSession = world_->focus->session()->id;
            runSessionToCompletion();
            break;
        case Change::settingChanged: {
            // The daily goal's segments: 30, 60, 90 and 120 minutes.
            GoalSegments* goal = nullptr;
            for (auto* g : world_->window->findChildren<GoalSegments*>())
                if (g->isVisible() && g->buttons().size() == 4) goal = g;
            ASSERT_NE(goal, nullptr);
            QTest::mouseClick(goal->buttons().at(0), Qt::LeftButton);
            settle([] { return AppStateScope::pendingWork() == 0; });
            break;
        }
    }

    // The screen says so, in one line.
    settle([&] { return !shownLine().isEmpty(); });
    EXPECT_EQ(shownLine(), expectedLine(c));

    // Nothing stored is lost: the files hold what they held.
    const auto heldPrefs = prefsOnDisk();
    EXPECT_EQ(heldPrefs, storedPrefs) << heldPrefs.dump();
    EXPECT_EQ(rulesOnDisk(), (std::map<std::string, bool>{{"a", true}, {"b", true}}));
    EXPECT_EQ(heldPrefs["tavix.daily_focus_goal_minutes"], 60);
    if (c.change == Change::sessionCompleted) {
        const auto first = sessionOnDisk(firstSession);
        ASSERT_TRUE(first.has_value());
        EXPECT_NE(first->find("\"wasCompleted\":1"), std::string::npos) << *first;
    }

    // The disk allows again: the change lands and the line goes.
    lift();
    const auto landed = [&] {
        switch (c.change) {
            case Change::ruleAdded:
                return rulesOnDisk() == std::map<std::string, bool>{{"a", true}, {"b", true}, {"c", true}};
            case Change::ruleSwitchedOff:
                return rulesOnDisk() == std::map<std::string, bool>{{"a", true}, {"b", false}};
            case Change::sessionCompleted: {
                const auto second = sessionOnDisk(secondSession);
                return second && second->find("\"wasCompleted\":1") != std::string::npos &&
                       prefsOnDisk().value("tavix.completed_focus_rewarded_" + secondSession, false);
            }
            case Change::settingChanged:
                return prefsOnDisk()["tavix.daily_focus_goal_minutes"] == 30;
        }
        return false;
    };
    settle([&] { return landed() && shownLine().isEmpty(); });
    EXPECT_TRUE(landed()) << prefsOnDisk().dump();
    EXPECT_TRUE(shownLine().isEmpty()) << shownLine().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Matrix, UnsavedChangesTest,
                         ::testing::Values(Case{Fault::diskFull, Change::ruleAdded},
                                           Case{Fault::diskFull, Change::ruleSwitchedOff},
                                           Case{Fault::diskFull, Change::sessionCompleted},
                                           Case{Fault::diskFull, Change::settingChanged},
                                           Case{Fault::readOnly, Change::ruleAdded},
                                           Case{Fault::readOnly, Change::ruleSwitchedOff},
                                           Case{Fault::readOnly, Change::sessionCompleted},
                                           Case{Fault::readOnly, Change::settingChanged}),
                         nameOf);

}  // namespace
}  // namespace tavix
