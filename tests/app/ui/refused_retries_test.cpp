// Changes made on screens while the disk stays refusing, on real small file systems under the data
// folder (tmpfs mounts, root only; skipped otherwise): {first refusal from a screen, from a write
// the app made by itself} x {the disk freed once, freed, filled again and freed} x {the program
// closed before the disk is freed, or not}. Every change shows its line on the screen that made
// it, and every change lands once the disk allows for good, in this run or the next one.
#include <gtest/gtest.h>

#include <QTest>

#include <map>

#include "app/providers/focus_rules_provider.h"
#include "app/screens/rules/rule_flow.h"
#include "app/screens/rules/rules_screen.h"
#include "app/screens/settings/shield_kit.h"
#include "app/services/database/kept_writes.h"
#include "app/services/storage/kept_for_next_start.h"
#include "common/preferences_file.h"
#include "engine/ui/plain_text.h"
#include "refused_writes_kit.h"
#include "shell_world.h"

namespace tavix {
namespace {

using namespace shelltest;
using refusedkit::eveningRule;
namespace fs = std::filesystem;

enum class First { screen, background };
enum class Freed { once, afterRefill };

struct Case {
    First first;
    Freed freed;
    bool quitFirst;  // the program closes while the disk is full, and starts again once it is freed
};

std::string nameOf(const ::testing::TestParamInfo<Case>& info) {
    return std::string(info.param.first == First::screen ? "fromScreen" : "fromBackground") + "_" +
           (info.param.freed == Freed::once ? "freedOnce" : "freedAfterRefill") +
           (info.param.quitFirst ? "_quitBeforeFreeing" : "_noQuit");
}

const QString kRuleLine = QStringLiteral("Your rule change is not saved yet: the disk is full. Retrying.");
const QString kSettingLine = QStringLiteral("Your change is not saved yet: the disk is full. Retrying.");

class RefusedRetriesTest : public refusedkit::ScreensOnSmallDisks<Case> {
  protected:
    void SetUp() override {
        // Closing the test's window is the program's end, not the test process's.
        QApplication::setQuitOnLastWindowClosed(false);
        ScreensOnSmallDisks::SetUp();
        if (world_) UnsavedChanges::instance().guardClose(world_->window.get());
    }
    void TearDown() override {
        ScreensOnSmallDisks::TearDown();
        QApplication::setQuitOnLastWindowClosed(true);
    }

    void fill() {
        env().appDisk()->fill();
        env().hiveDisk()->fill();
    }
    bool preferencesFailing() const {
        return UnsavedChanges::instance().failing(PreferencesStore::kSource);
    }

    // Switches a rule off on the rules screen.
    void switchOff(const std::string& id) {
        world_->go("/rules");
        auto* screen = world_->shown<FocusRulesScreen>();
        ASSERT_NE(screen, nullptr);
        HorizontalRuleCard* card = screen->cardFor(id);
        ASSERT_NE(card, nullptr) << id;
        QTest::mouseClick(card->toggle(), Qt::LeftButton);
        settle([&] {
            for (const FocusRule& r : world_->rules->rules())
                if (r.id == id) return !r.enabled && world_->rules->backgroundWork() == 0;
            return false;
        });
    }
    // Picks a daily goal on the settings screen (its segments: 30, 60, 90 and 120 minutes).
    void pickGoal(int index) {
        world_->go("/settings");
        GoalSegments* goal = nullptr;
        for (auto* g : world_->window->findChildren<GoalSegments*>())
            if (g->isVisible() && g->buttons().size() == 4) goal = g;
        ASSERT_NE(goal, nullptr);
        QTest::mouseClick(goal->buttons().at(index), Qt::LeftButton);
        settle([] { return AppStateScope::pendingWork() == 0; });
    }
    // The line the screen shows once its change was refused.
    QString lineAfterChange() {
        settle([&] { return !shownLine().isEmpty(); });
        return shownLine();
    }

    // The program ends (its window closes) and starts again on the same data folder once the disk
    // has room: the stores are opened anew from disk.
    void quitAndStartAgainOnceFreed() {
        ASSERT_TRUE(world_->window->close()) << "the window stays open";
        settle([this] { return world_->rules->backgroundWork() == 0 && AppStateScope::pendingWork() == 0; });
        // This run's memory is gone, and none of its saves is still on the way.
        keptwrites::resetForTests();
        try {
            runSync(env().storage->preferences()->flush());
        } catch (const NotSavedError&) {
        }
        UnsavedChanges::instance().resetForTests();
        BoxStore::instance().closeAllForTests();
        StorageService::resetForTests();
        lift();
        runSync(initializeHiveStorage());
        runSync(openHiveBoxes());
        env().storage = runSync(StorageService::getInstance());
        world_->window->show();
    }

    // Folders of the login session's own (the changes kept for the next start go there).
    testsupport::TempDir runtime_{"tavix-runtime"};
    testsupport::ScopedEnv runtimeEnv_{"XDG_RUNTIME_DIR", runtime_.path().string()};
};

TEST_P(RefusedRetriesTest, EveryChangeShowsItsLineAndLandsOnceTheDiskAllows) {
    const Case c = GetParam();
    runSync(world_->rules->addRule(eveningRule("a", "Evening")));
    runSync(world_->rules->addRule(eveningRule("b", "Late")));
    runSync(env().storage->setDailyFocusGoalMinutes(60));
    world_->go("/rules");
    settle([this] { return world_->rules->backgroundWork() == 0 && AppStateScope::pendingWork() == 0; });
    runSync(env().storage->preferences()->flush());
    ASSERT_EQ(rulesOnDisk(), (std::map<std::string, bool>{{"a", true}, {"b", true}}));

    fill();
    if (c.first == First::background) {
        // A write the app makes by itself (as a sync does) is the first one refused.
        runSync(env().storage->setPendingAccountSync(true));
        ASSERT_TRUE(preferencesFailing());
        EXPECT_TRUE(shownLine().isEmpty()) << "no screen made that change";
    }
    switchOff("b");
    EXPECT_EQ(lineAfterChange(), kRuleLine);

    if (c.freed == Freed::afterRefill) {
        // Room for a moment: what was kept lands and the line goes; then the disk fills again.
        lift();
        settle([&] { return !preferencesFailing() && shownLine().isEmpty(); });
        ASSERT_FALSE(preferencesFailing());
        EXPECT_EQ(rulesOnDisk(), (std::map<std::string, bool>{{"a", true}, {"b", false}}));
        EXPECT_TRUE(shownLine().isEmpty()) << shownLine().toStdString();
        fill();
        switchOff("a");
        EXPECT_EQ(lineAfterChange(), kRuleLine);
    }
    pickGoal(0);
    EXPECT_EQ(lineAfterChange(), kSettingLine);
    EXPECT_EQ(prefsOnDisk()["tavix.daily_focus_goal_minutes"], 60) << "the file keeps the last complete save";

    if (c.quitFirst) {
        quitAndStartAgainOnceFreed();
        if (HasFatalFailure()) return;
    } else {
        lift();
    }
    const std::map<std::string, bool> rules =
        c.freed == Freed::once ? std::map<std::string, bool>{{"a", true}, {"b", false}}
                               : std::map<std::string, bool>{{"a", false}, {"b", false}};
    const auto landed = [&] {
        const auto file = prefsOnDisk();
        return rulesOnDisk() == rules && file["tavix.daily_focus_goal_minutes"] == 30 &&
               (c.first == First::screen || file.value("tavix.pending_account_sync", false));
    };
    settle([&] { return landed() && shownLine().isEmpty(); });
    EXPECT_TRUE(landed()) << prefsOnDisk().dump();
    EXPECT_FALSE(preferencesFailing());
    if (c.quitFirst) {
        // The new run reads them, and nothing kept for a later start is left.
        EXPECT_EQ(env().storage->dailyFocusGoalMinutes(), 30);
        EXPECT_FALSE(fs::exists(nextstart::folder() / PreferencesStore::kKeptName));
    }
    EXPECT_TRUE(shownLine().isEmpty()) << shownLine().toStdString();
    world_->go("/rules");
    EXPECT_TRUE(shownLine().isEmpty()) << shownLine().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedRetriesTest,
                         ::testing::Values(Case{First::screen, Freed::once, false},
                                           Case{First::screen, Freed::afterRefill, false},
                                           Case{First::background, Freed::once, false},
                                           Case{First::background, Freed::afterRefill, false},
                                           Case{First::screen, Freed::once, true},
                                           Case{First::screen, Freed::afterRefill, true},
                                           Case{First::background, Freed::once, true},
                                           Case{First::background, Freed::afterRefill, true}),
                         nameOf);

}  // namespace
}  // namespace tavix
