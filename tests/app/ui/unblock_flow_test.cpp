// From the rules tab to a granted break, offscreen on a fixed clock with the scripted device
// channel: the blocked app's page, the friction countdown, the challenge and the grant; the
// cooldown that refuses a second try; the hard-mode hold; the balanced mode's plain break.
#include <gtest/gtest.h>

#include <QDir>
#include <QTest>

#include "app/screens/rules/app_detail_screen.h"
#include "app/screens/rules/challenge_sheet.h"
#include "app/screens/rules/friction_countdown_page.h"
#include "app/screens/rules/rule_flow.h"
#include "app/screens/rules/rules_screen.h"
#include "app/widgets/buttons.h"
#include "app/widgets/text_field.h"
#include "engine/ui/overlay_host.h"
#include "shell_world.h"
#include "tests/support/scripted_channel_plugin.h"

namespace tavix::shelltest {
namespace {

using namespace std::chrono_literals;
using testsupport::ScriptedChannelPlugin;

struct Unblock {
    ShellWorld world{{390, 844}, true};
    engine::InProcessMessenger messenger;
    ScriptedChannelPlugin plugin{&messenger, "tavix/device_control"};
    std::string mode = "strict";
    Unblock() {
        engine::setDefaultBinaryMessenger(&messenger);
        plugin.on("grantChallengeBreak", ScriptedChannelPlugin::value(true));
        plugin.on("getUsageToday",
                  ScriptedChannelPlugin::value(engine::EncodableValue(std::string(R"({"game.exe":{"opens":3,"seconds":3720}})"))));
        world.env.service.setState(platform::ServiceState::Running);  // the guard runs
        testsupport::runSync(world.rules->init());
        RuleFlow::setEnvironmentForTests(world.rules.get(), [this] { return mode; });
        BlockChallengeSheet::setRandomForTests([](int) { return 0; });
        FocusRule r;
        r.id = "games";
        r.name = "Games at work";
        r.startMinutes = 9 * 60;
        r.endMinutes = 17 * 60;
        r.apps = {"game.exe"};
        testsupport::runSync(world.rules->addRule(r));
        world.env.clock.set(DateTime::local(2026, 3, 11, 10, 0));
        ui::OverlayHost::install(world.window.get());
    }
    ~Unblock() {
        if (auto* host = ui::OverlayHost::of(world.window.get())) host->dismissAll();
        settle();
        BlockChallengeSheet::setRandomForTests(nullptr);
        testsupport::runUntil([this] { return world.rules->backgroundWork() == 0; }, 20s);
        RuleFlow::setEnvironmentForTests(nullptr, nullptr);
        engine::setDefaultBinaryMessenger(nullptr);
    }
    template <typename T>
    T* find() const {
        for (T* w : world.window->findChildren<T*>())
            if (w->isVisible()) return w;
        return nullptr;
    }
    template <typename T>
    T* waitFor() const {
        T* found = nullptr;
        testsupport::runUntil([&] { return (found = find<T>()) != nullptr; }, 10s);
        return found;
    }
    void tapBubble() {
        auto* screen = waitFor<FocusRulesScreen>();
        ASSERT_NE(screen, nullptr);
        BlockedAppBubble* bubble = nullptr;
        testsupport::runUntil([&] { return (bubble = find<BlockedAppBubble>()) != nullptr; }, 10s);
        ASSERT_NE(bubble, nullptr);
        QTest::mouseClick(bubble, Qt::LeftButton);
        settle();
    }
    // The detail page's unblock button, then the countdown sat out.
    void sitOutCountdown(AppDetailScreen* detail) {
        ASSERT_NE(detail->unblockButton(), nullptr);
        QTest::mouseClick(detail->unblockButton(), Qt::LeftButton);
        auto* page = waitFor<BreakFrictionDelayPage>();
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->remaining(), BreakFrictionDelayPage::delaySecondsForMode(QString::fromStdString(mode)));
        world.env.clock.advance(std::chrono::seconds(page->remaining()));
        testsupport::runUntil([&] { return find<BreakFrictionDelayPage>() == nullptr; }, 10s);
    }
};

TEST(UnblockFlow, StrictModeChallengeGrantsTheRewardThenTheCooldownRefuses) {
    Unblock u;
    u.world.go("/rules");
    auto* screen = u.waitFor<FocusRulesScreen>();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->blockedTitle().trailing, "1 active");

    u.tapBubble();
    auto* detail = u.waitFor<AppDetailScreen>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->subtitle(), QStringLiteral("Blocked right now by one of your rules."));
    ASSERT_NE(detail->unblockButton(), nullptr);
    EXPECT_EQ(detail->unblockButton()->label(), QStringLiteral("EARN 5 MINUTES"));
    EXPECT_EQ(BreakFrictionDelayPage::delaySecondsForMode("strict"), 15);
    u.sitOutCountdown(detail);

    auto* sheet = u.waitFor<BlockChallengeSheet>();
    ASSERT_NE(sheet, nullptr);
    ASSERT_NE(sheet->session(), nullptr);
    EXPECT_EQ(sheet->session()->difficulty(), ChallengeDifficulty::hard);
    sheet->answerField()->setText(QString::fromStdString(sheet->session()->challenge().answer));
    sheet->submit();
    ASSERT_TRUE(testsupport::runUntil([&] { return u.plugin.callCount("grantChallengeBreak") == 1; }, 10s));
    const auto* grant = u.plugin.lastCall("grantChallengeBreak");
    EXPECT_EQ(intArg(grant->arguments, "minutes"), std::optional<std::int64_t>(5));
    EXPECT_EQ(arg(grant->arguments, "packageName")->asString(), std::optional<std::string>("game.exe"));

    // A second try within the cooldown: the sheet refuses with the time left and grants nothing.
    u.world.env.clock.advance(1min);
    u.tapBubble();
    detail = u.waitFor<AppDetailScreen>();
    ASSERT_NE(detail, nullptr);
    u.sitOutCountdown(detail);
    sheet = u.waitFor<BlockChallengeSheet>();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->refusedByCooldown());
    EXPECT_EQ(sheet->messageText(), QStringLiteral("The block stays, and the next attempt unlocks in 44 minutes."));
    ui::OverlayHost::close(sheet);
    settle();
    EXPECT_EQ(u.plugin.callCount("grantChallengeBreak"), 1);
}

TEST(UnblockFlow, AHardModeRuleOffersNoUnblock) {
    Unblock u;
    FocusRule r = u.world.rules->rules().front();
    r.difficulty = RuleDifficulty::hardcore;
    testsupport::runSync(u.world.rules->updateRule(r));
    u.world.go("/rules");
    u.tapBubble();
    auto* detail = u.waitFor<AppDetailScreen>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->unblockButton(), nullptr);
    EXPECT_TRUE(detail->unblockLine().endsWith(
        QStringLiteral(" is held by a hard-mode rule: no unblocks until it ends.")));
}

TEST(UnblockFlow, BalancedModeGrantsFifteenMinutesAfterTheCountdown) {
    Unblock u;
    u.mode = "balanced";
    u.world.go("/rules");
    u.tapBubble();
    auto* detail = u.waitFor<AppDetailScreen>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->unblockButton()->label(), QStringLiteral("UNBLOCK 15 MINUTES"));
    testsupport::runUntil([&] { return detail->usageLoaded(); }, 10s);
    u.sitOutCountdown(detail);
    ASSERT_TRUE(testsupport::runUntil([&] { return u.plugin.callCount("grantChallengeBreak") == 1; }, 10s));
    EXPECT_EQ(intArg(u.plugin.lastCall("grantChallengeBreak")->arguments, "minutes"), std::optional<std::int64_t>(15));
}

TEST(UnblockFlow, LabelsOfTheDetailPage) {
    EXPECT_EQ(AppDetailScreen::screenTimeLabel(0), "0m");
    EXPECT_EQ(AppDetailScreen::screenTimeLabel(59), "<1m");
    EXPECT_EQ(AppDetailScreen::screenTimeLabel(3600), "1h");
    EXPECT_EQ(AppDetailScreen::screenTimeLabel(3720), "1h 2m");
    EXPECT_EQ(AppDetailScreen::fmt(59), "1m");
    EXPECT_EQ(AppDetailScreen::fmt(3600), "1h");
    EXPECT_EQ(AppDetailScreen::fmt(3601), "1h 1m");
    EXPECT_EQ(BreakFrictionDelayPage::delaySecondsForMode("restrictive"), 15);
    EXPECT_EQ(BreakFrictionDelayPage::delaySecondsForMode("whatever"), 10);
}

}  // namespace
}  // namespace tavix::shelltest
