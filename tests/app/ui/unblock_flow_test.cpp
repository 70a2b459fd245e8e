// From the rules tab to a granted break, offscreen on a fixed clock with the scripted device
// channel: the blocked app's page, the friction countdown, the challenge and the grant; the
// cooldown that refuses a second try; the hard-mode hold; the balanced mode's plain break.
#include <gtest/gtest.h>

#include <QDir>
#include <QTest>
#include <QVBoxLayout>

#include "app/providers/user_provider.h"
#include "app/screens/rules/app_detail_screen.h"
#include "app/screens/common/challenge_sheet.h"
#include "app/screens/common/friction_countdown_page.h"
#include "app/screens/rules/rule_flow.h"
#include "app/screens/rules/rules_screen.h"
#include "app/widgets/buttons.h"
#include "app/widgets/text_field.h"
#include "app/theme/responsive.h"
#include "engine/ui/media.h"
#include "engine/ui/overlay_host.h"
#include "shell_world.h"
#include "tests/support/scripted_channel_plugin.h"

namespace tavix::shelltest {
namespace {

using namespace std::chrono_literals;
using testsupport::ScriptedChannelPlugin;

// Shared setup for the tests below: a phone-sized world, a scripted device channel and one rule
// that blocks game.exe. The tests steer it through mode and the world's clock, then count the
// grantChallengeBreak calls that reach plugin. Each test builds its own instance, so those counts
// start at zero.
struct Unblock {
    ShellWorld world{{390, 844}, true};
    // Must be declared before plugin, which is constructed with its address; members are destroyed
    // in reverse order, so plugin also goes first.
    engine::InProcessMessenger messenger;
    ScriptedChannelPlugin plugin{&messenger, "tavix/device_control"};
    // Read through the lambda given to RuleFlow, so assigning it changes the discipline mode from
    // the next read on.
    std::string mode = "strict";
    Unblock() {
        // Installed along with the scripted replies before the rules are initialised and any page
        // opens, so that calls over the default messenger already find their answers.
        engine::setDefaultBinaryMessenger(&messenger);
        plugin.on("grantChallengeBreak", ScriptedChannelPlugin::value(true));
        plugin.on("getUsageToday",
                  ScriptedChannelPlugin::value(engine::EncodableValue(std::string(R"({"game.exe":{"opens":3,"seconds":3720}})"))));
        world.env.service.setState(platform::ServiceState::Running);  // the guard runs
        testsupport::runSync(world.rules->init());
        // The lambda captures this and the rules pointer belongs to world, so the destructor has
        // to clear both before the members go.
        RuleFlow::setEnvironmentForTests(world.rules.get(), [this] { return mode; });
        // Each random draw yields 0, which keeps the challenge the same from run to run.
        BlockChallengeSheet::setRandomForTests([](int) { return 0; });
        FocusRule r;
        r.id = "games";
        r.name = "Games at work";
        // The window is minute 540 to minute 1020 of the day. The clock set below to 10:00, minute
        // 600, falls inside it, and the tests that expect the app to be blocked right now rely on
        // that.
        r.startMinutes = 9 * 60;
        r.endMinutes = 17 * 60;
        r.apps = {"game.exe"};
        testsupport::runSync(world.rules->addRule(r));
        world.env.clock.set(DateTime::local(2026, 3, 11, 10, 0));
        ui::OverlayHost::install(world.window.get());
    }
    // The order matters: open overlays are dismissed and settled first, then the rules' background
    // work gets up to 20 seconds to finish, and only then are the environment and the messenger
    // cleared. All of this happens while the members they point to are still alive.
    ~Unblock() {
        if (auto* host = ui::OverlayHost::of(world.window.get())) host->dismissAll();
        settle();
        BlockChallengeSheet::setRandomForTests(nullptr);
        testsupport::runUntil([this] { return world.rules->backgroundWork() == 0; }, 20s);
        RuleFlow::setEnvironmentForTests(nullptr, nullptr);
        engine::setDefaultBinaryMessenger(nullptr);
    }
    // The blocked app's page, reached from the rules tab in that discipline mode; null when it did
    // not open.
    AppDetailScreen* openDetail(const std::string& discipline) {
        // Set before the navigation, so the pages opened by it already see the requested mode.
        mode = discipline;
        world.go("/rules");
        tapBubble();
        return world.waitShown<AppDetailScreen>();
    }
    // Needs the rules tab to be showing or about to show. A failed ASSERT returns from this helper
    // only, not from the test, so callers check the page they wait for next against null
    // themselves.
    void tapBubble() {
        auto* screen = world.waitShown<FocusRulesScreen>();
        ASSERT_NE(screen, nullptr);
        BlockedAppBubble* bubble = nullptr;
        // The predicate stores the bubble it finds, so after a timeout the pointer is still null
        // and the next check reports it.
        testsupport::runUntil([&] { return (bubble = world.shown<BlockedAppBubble>()) != nullptr; }, 10s);
        ASSERT_NE(bubble, nullptr);
        QTest::mouseClick(bubble, Qt::LeftButton);
        settle();
    }
    // The detail page's unblock button, then the countdown sat out.
    void sitOutCountdown(AppDetailScreen* detail) {
        // As in tapBubble, a failure here ends only the helper. The expected length comes from
        // mode, so the page must have been opened under the mode that is set now.
        ASSERT_NE(detail->unblockButton(), nullptr);
        QTest::mouseClick(detail->unblockButton(), Qt::LeftButton);
        auto* page = world.waitShown<BreakFrictionDelayPage>();
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->remaining(), BreakFrictionDelayPage::delaySecondsForMode(QString::fromStdString(mode)));
        // Moves the clock over the whole rest in one step, 15 seconds in strict mode. Nothing
        // calls tick() here, so the page has to notice the elapsed time by itself during the wait,
        // and the page pointer is not used again once it may have closed.
        world.env.clock.advance(std::chrono::seconds(page->remaining()));
        testsupport::runUntil([&] { return world.shown<BreakFrictionDelayPage>() == nullptr; }, 10s);
    }
};

TEST(UnblockFlow, StrictModeChallengeGrantsTheRewardThenTheCooldownRefuses) {
    Unblock u;
    u.world.go("/rules");
    auto* screen = u.world.waitShown<FocusRulesScreen>();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->blockedTitle().trailing, "1 active");

    u.tapBubble();
    auto* detail = u.world.waitShown<AppDetailScreen>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->subtitle(), QStringLiteral("Blocked right now by one of your rules."));
    ASSERT_NE(detail->unblockButton(), nullptr);
    EXPECT_EQ(detail->unblockButton()->label(), QStringLiteral("EARN 5 MINUTES"));
    EXPECT_EQ(BreakFrictionDelayPage::delaySecondsForMode("strict"), 15);
    u.sitOutCountdown(detail);

    auto* sheet = u.world.waitShown<BlockChallengeSheet>();
    ASSERT_NE(sheet, nullptr);
    ASSERT_NE(sheet->session(), nullptr);
    EXPECT_EQ(sheet->session()->difficulty(), ChallengeDifficulty::hard);
    sheet->answerField()->setText(QString::fromStdString(sheet->session()->challenge().answer));
    sheet->submit();
    // The grant arrives some time after submit(), so the test waits for the call before it reads
    // the arguments. They must match the button's promise: 5 minutes, for game.exe.
    ASSERT_TRUE(testsupport::runUntil([&] { return u.plugin.callCount("grantChallengeBreak") == 1; }, 10s));
    const auto* grant = u.plugin.lastCall("grantChallengeBreak");
    EXPECT_EQ(intArg(grant->arguments, "minutes"), std::optional<std::int64_t>(5));
    EXPECT_EQ(arg(grant->arguments, "packageName")->asString(), std::optional<std::string>("game.exe"));

    // A second try within the cooldown: the sheet refuses with the time left and grants nothing.
    u.world.env.clock.advance(1min);
    // There is no navigation here: the rules tab must be showing again after the grant. The detail
    // page is then looked up afresh instead of reusing the earlier pointer.
    u.tapBubble();
    detail = u.world.waitShown<AppDetailScreen>();
    ASSERT_NE(detail, nullptr);
    u.sitOutCountdown(detail);
    sheet = u.world.waitShown<BlockChallengeSheet>();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->refusedByCooldown());
    // The clock now stands 75 seconds past the first answer, one minute from the advance above and
    // 15 seconds from the second countdown. Changing either one can change the minutes in this
    // text.
    EXPECT_EQ(sheet->messageText(), QStringLiteral("The block stays, and the next attempt unlocks in 44 minutes."));
    ui::OverlayHost::close(sheet);
    settle();
    // The count runs over the whole test, so 1 is still the first grant; the settle() before it
    // gives a wrong second grant time to show up.
    EXPECT_EQ(u.plugin.callCount("grantChallengeBreak"), 1);
}

TEST(UnblockFlow, AHardModeRuleOffersNoUnblock) {
    Unblock u;
    // Works on a copy that keeps the id "games", so the update concerns the existing rule and does
    // not add a second one.
    FocusRule r = u.world.rules->rules().front();
    r.difficulty = RuleDifficulty::hardcore;
    testsupport::runSync(u.world.rules->updateRule(r));
    auto* detail = u.openDetail(u.mode);
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->unblockButton(), nullptr);
    EXPECT_TRUE(detail->unblockLine().endsWith(
        QStringLiteral(" is held by a hard-mode rule: no unblocks until it ends.")));
}

// A hard-mode rule that arrives while the countdown runs (synced from another device, say) stops the
// unblock: the countdown's end grants nothing, opens no challenge, and the page offers no button.
TEST(UnblockFlow, AHardModeRuleArrivingDuringTheCountdownStopsTheUnblock) {
    // The two modes go on differently after the countdown: balanced would grant at once, strict
    // would open the challenge. Both ways have to be stopped.
    for (const char* mode : {"balanced", "strict"}) {
        SCOPED_TRACE(mode);
        Unblock u;
        auto* detail = u.openDetail(mode);
        ASSERT_NE(detail, nullptr);
        ASSERT_NE(detail->unblockButton(), nullptr);
        QTest::mouseClick(detail->unblockButton(), Qt::LeftButton);
        auto* page = u.world.waitShown<BreakFrictionDelayPage>();
        ASSERT_NE(page, nullptr);
        // The rule turns hard only after the countdown page is up, so the check made when the
        // button was offered cannot be what stops the unblock.
        FocusRule r = u.world.rules->rules().front();
        r.difficulty = RuleDifficulty::hardcore;
        testsupport::runSync(u.world.rules->updateRule(r));
        u.world.env.clock.advance(std::chrono::seconds(page->remaining()));
        ASSERT_TRUE(
            testsupport::runUntil([&] { return u.world.shown<BreakFrictionDelayPage>() == nullptr; }, 10s));
        // Lets any late grant or sheet appear before the checks that there is none.
        settle();
        EXPECT_EQ(u.world.shown<BlockChallengeSheet>(), nullptr);
        EXPECT_EQ(u.plugin.callCount("grantChallengeBreak"), 0);
        detail = u.world.shown<AppDetailScreen>();
        ASSERT_NE(detail, nullptr) << "the page closed as for an unblock";
        EXPECT_EQ(detail->unblockButton(), nullptr);
        EXPECT_TRUE(detail->unblockLine().endsWith(
            QStringLiteral(" is held by a hard-mode rule: no unblocks until it ends.")))
            << detail->unblockLine().toStdString();
    }
}

// The page's Today card shows the program's blocked hits of today beside its opens: a program the
// guard ends as it starts never opens, so "0 Opens" alone read as if nothing happened.
TEST(UnblockFlow, TheTodayCardShowsTodaysBlockedHitsBesideTheOpens) {
    Unblock u;
    const auto at = [](int day, int hour) {
        return std::to_string(DateTime::local(2026, 3, day, hour, 0).millisecondsSinceEpoch());
    };
    // Four hits that each test one condition: a names the program by its path, b by its file name,
    // c is b's program a day earlier, and d is another program today. Only a and b may count.
    const std::string queue =
        "[{\"id\":\"a\",\"timestamp\":" + at(11, 9) +
        ",\"packageName\":\"/opt/games/game\",\"appName\":\"Game\",\"source\":\"rule\"},"
        "{\"id\":\"b\",\"timestamp\":" +
        at(11, 9) +
        ",\"packageName\":\"game.exe\",\"appName\":\"Game\",\"source\":\"rule\"},"
        "{\"id\":\"c\",\"timestamp\":" +
        at(10, 9) +
        ",\"packageName\":\"game.exe\",\"appName\":\"Game\",\"source\":\"rule\"},"
        "{\"id\":\"d\",\"timestamp\":" +
        at(11, 9) + ",\"packageName\":\"chat.exe\",\"appName\":\"Chat\",\"source\":\"rule\"}]";
    u.plugin.on("consumePendingFocusViolations", ScriptedChannelPlugin::value(engine::EncodableValue(queue)));
    testsupport::runSync(u.world.focus->refreshFocusViolations(*u.world.env.database));
    // All four hits are held by the provider, so the 2 expected below must come from the page's
    // own selection by day and program.
    ASSERT_EQ(u.world.focus->focusViolations().size(), 4u);
    auto* detail = u.openDetail("balanced");
    ASSERT_NE(detail, nullptr);
    ASSERT_TRUE(testsupport::runUntil([&] { return detail->usageLoaded(); }, 10s));
    EXPECT_EQ(detail->hitsToday(), 2);  // today's two of this program, its path or its name
    QStringList texts;
    for (auto* t : detail->findChildren<KitText*>())
        if (t->isVisible()) texts << t->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("Blocked hits"))) << texts.join("|").toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("Opens")));
}

TEST(UnblockFlow, BalancedModeGrantsFifteenMinutesAfterTheCountdown) {
    Unblock u;
    auto* detail = u.openDetail("balanced");
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->unblockButton()->label(), QStringLiteral("UNBLOCK 15 MINUTES"));
    testsupport::runUntil([&] { return detail->usageLoaded(); }, 10s);
    u.sitOutCountdown(detail);
    ASSERT_TRUE(testsupport::runUntil([&] { return u.plugin.callCount("grantChallengeBreak") == 1; }, 10s));
    EXPECT_EQ(intArg(u.plugin.lastCall("grantChallengeBreak")->arguments, "minutes"), std::optional<std::int64_t>(15));
}

// The countdown lasts the mode's whole length on the page's own clock: one tick (250 ms) before
// its end nothing is granted and no challenge opens; at its end the mode's way on starts (a grant for
// gentle and balanced, the challenge and then its reward for strict and beast).
TEST(UnblockFlow, TheCountdownRunsTheModesWholeLength) {
    // For each mode: the countdown in seconds, whether a challenge follows, and the minutes
    // finally granted.
    const struct {
        const char* mode;
        int seconds;
        bool challenge;
        std::int64_t minutes;
    } cases[] = {{"gentle", 5, false, 15}, {"balanced", 10, false, 15}, {"strict", 15, true, 5}, {"beast", 20, true, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Unblock u;
        auto* detail = u.openDetail(c.mode);
        ASSERT_NE(detail, nullptr);
        ASSERT_NE(detail->unblockButton(), nullptr);
        QTest::mouseClick(detail->unblockButton(), Qt::LeftButton);
        auto* page = u.world.waitShown<BreakFrictionDelayPage>();
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->remaining(), c.seconds);
        // For strict this is 15000 - 250 = 14750 ms. tick() is called directly, so the page
        // re-reads the clock without waiting for its timer.
        u.world.env.clock.advance(std::chrono::milliseconds(c.seconds * 1000 - 250));
        page->tick();
        settle();
        EXPECT_EQ(u.world.shown<BreakFrictionDelayPage>(), page);
        // A quarter of a second is left and shows as 1: the remainder is rounded up, so 0 is not
        // shown early.
        EXPECT_EQ(page->remaining(), 1);
        EXPECT_EQ(u.plugin.callCount("grantChallengeBreak"), 0);
        EXPECT_EQ(u.world.shown<BlockChallengeSheet>(), nullptr);
        u.world.env.clock.advance(250ms);
        page->tick();
        ASSERT_TRUE(testsupport::runUntil([&] { return u.world.shown<BreakFrictionDelayPage>() == nullptr; }, 10s));
        if (c.challenge) {
            auto* sheet = u.world.waitShown<BlockChallengeSheet>();
            ASSERT_NE(sheet, nullptr);
            ASSERT_NE(sheet->session(), nullptr);
            // Opening the challenge grants nothing yet; the call may come only after the right
            // answer is submitted.
            EXPECT_EQ(u.plugin.callCount("grantChallengeBreak"), 0);
            sheet->answerField()->setText(QString::fromStdString(sheet->session()->challenge().answer));
            sheet->submit();
        }
        ASSERT_TRUE(testsupport::runUntil([&] { return u.plugin.callCount("grantChallengeBreak") == 1; }, 10s));
        EXPECT_EQ(intArg(u.plugin.lastCall("grantChallengeBreak")->arguments, "minutes"),
                  std::optional<std::int64_t>(c.minutes));
    }
}

// The detail page follows the discipline mode while it is open.
TEST(UnblockFlow, TheDetailPageFollowsAModeChange) {
    Unblock u;
    auto* detail = u.openDetail("balanced");
    ASSERT_NE(detail, nullptr);
    ASSERT_NE(detail->unblockButton(), nullptr);
    EXPECT_EQ(detail->unblockButton()->label(), QStringLiteral("UNBLOCK 15 MINUTES"));
    u.mode = "beast";
    // Changing mode alone notifies nobody; this signal makes the open page read it again. The
    // button is fetched anew afterwards, since the update may have replaced it.
    emit UserProvider::instance().changed();
    settle();
    ASSERT_NE(detail->unblockButton(), nullptr);
    EXPECT_EQ(detail->unblockButton()->label(), QStringLiteral("EARN 2 MINUTES"));
}

// The friction page's hourglass is 40 on a compact phone, else 48.
TEST(UnblockFlow, TheFrictionHourglassIsSmallerOnCompactPhones) {
    for (const QSize size : {QSize(340, 640), QSize(390, 844), QSize(1280, 720)}) {
        SCOPED_TRACE(size.width());
        QWidget window;
        window.resize(size);
        // Each round has a new window, so the media information is pointed at it before the page
        // is built and broadcast once it is shown.
        ui::MediaInfo::instance().watchWindow(&window);
        auto* l = new QVBoxLayout(&window);
        auto* page = new BreakFrictionDelayPage(QStringLiteral("Game"), QStringLiteral("strict"));
        l->addWidget(page);
        window.show();
        ui::MediaInfo::broadcast(&window);
        settle();
        // The expected size is worked out from the page's own metrics, so the test does not fix
        // which of the three widths count as compact.
        const R r = R::of(page);
        EXPECT_DOUBLE_EQ(page->iconSize(), r.dp(r.isCompactPhone() ? 40 : 48));
        page->cancel();
    }
}

TEST(UnblockFlow, LabelsOfTheDetailPage) {
    // screenTimeLabel keeps 59 seconds below a minute as "<1m", while fmt rounds up: 59 seconds
    // give 1m, and 3601 seconds give 61 minutes, "1h 1m".
    EXPECT_EQ(AppDetailScreen::screenTimeLabel(0), "0m");
    EXPECT_EQ(AppDetailScreen::screenTimeLabel(59), "<1m");
    EXPECT_EQ(AppDetailScreen::screenTimeLabel(3600), "1h");
    EXPECT_EQ(AppDetailScreen::screenTimeLabel(3720), "1h 2m");
    EXPECT_EQ(AppDetailScreen::fmt(59), "1m");
    EXPECT_EQ(AppDetailScreen::fmt(3600), "1h");
    EXPECT_EQ(AppDetailScreen::fmt(3601), "1h 1m");
    // "restrictive" gets the same 15 seconds as strict, and an unknown mode falls back to 10, the
    // length balanced has.
    EXPECT_EQ(BreakFrictionDelayPage::delaySecondsForMode("restrictive"), 15);
    EXPECT_EQ(BreakFrictionDelayPage::delaySecondsForMode("whatever"), 10);
}

}  // namespace
}  // namespace tavix::shelltest
