// A program the guard ends as it starts is credited no time on the app's pages: the desktop
// program's real enforcer, on a desktop of made-up windows, counts seven such starts and a long
// stay in Tavix; the dashboard's "Where your time went" and the program's own page show what it
// counted, in both themes, with pictures for a person to look at.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QScrollArea>
#include <QTest>

#include <nlohmann/json.hpp>

#include "app/providers/app_state.h"
#include "app/providers/focus_provider.h"
#include "app/providers/focus_rules_provider.h"
#include "app/providers/user_provider.h"
#include "app/screens/common/status_panels.h"
#include "app/screens/dashboard/dashboard_cards.h"
#include "app/screens/dashboard/dashboard_screen.h"
#include "app/screens/rules/app_detail_screen.h"
#include "app/screens/rules/rule_flow.h"
#include "app/widgets/fade_slide_in.h"
#include "app/widgets/kit_base.h"
#include "engine/ui/media.h"
#include "platform/fake/fake_window_system.h"
#include "runner/blocked_notice.h"
#include "runner/foreground_enforcer.h"
#include "runner/window_system_desktop.h"
#include "tests/app/providers/provider_env.h"
#include "tests/app/ui/provider_page_test.h"
#include "tests/app/ui/rule_flow_support.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tavix {
namespace {

using namespace providertest;
using ruletest::AppsChannel;

class KilledProgramUsageTest : public ProviderPageTest {
  protected:
    void SetUp() override {
        ui::MediaInfo::instance().setAnimationsEnabled(false);
        TopAppsToday::resetCacheForTests();
        env_ = std::make_unique<ProviderEnv>(DateTime::local(2026, 3, 11, 10, 0));
        channel_ = std::make_unique<AppsChannel>();
        channel_->installed = {{{"packageName", "code.exe"}, {"name", "Code"}, {"iconBase64", ""}}};
        loadStateObjects();
        RuleFlow::setEnvironmentForTests(rules_.get(), [] { return std::string("strict"); });
        // The program's page reads today's blocked hits from the app's focus state.
        AppStateScope::instance().resetForTests();
        AppStateScope::instance().install(nullptr, focus_.get(), rules_.get(), nullptr);
        AppStateScope::instance().focus();
    }
    void TearDown() override {
        closeRouted(QStringLiteral("/insights"),
                    [this] { return !dashboard_ && DashboardScreen::outstandingWork() == 0; });
        stopStateObjects([] { return DashboardScreen::outstandingWork() == 0; });
        RuleFlow::setEnvironmentForTests(nullptr, nullptr);
        AppStateScope::instance().resetForTests();
        channel_.reset();
        env_.reset();
        TopAppsToday::resetCacheForTests();
        ui::MediaInfo::instance().setAnimationsEnabled(true);
    }

    // The desktop program's usage text (and its queued violations, in `violations`) after the user worked 5
    // minutes in Code, then started the blocked xcalc seven times (each ended by the guard within 17 to 61
    // ms, its window gone with it) and stayed in Tavix's own window for the rest, some 23 minutes.
    std::string UsageAfterSevenKilledStarts(std::string& violations) {
        testsupport::TempDir runtime;
        testsupport::ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", runtime.path().string());
        testsupport::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS",
                                     "unix:path=" + (runtime.path() / "no-bus").string());
        auto fake = std::make_unique<platform::FakeWindowSystem>();
        platform::FakeWindowSystem* windows = fake.get();
        runner::WindowSystemDesktop desktop(std::move(fake));
        runner::ForegroundEnforcer enforcer(&desktop, &env_->clock, "tavix.exe");
        EXPECT_TRUE(desktop.Start());
        windows->AddWindow(1, {::getpid(), "/opt/tavix/tavix", "Tavix"});
        windows->AddWindow(2, {5000, "/usr/bin/code", "notes.md"});
        auto activate = [&](platform::WindowHandle w) {
            windows->SetActive(w);
            QCoreApplication::processEvents();
        };
        activate(2);
        env_->clock.advanceMillis(5 * 60'000);
        activate(1);
        for (int start = 0; start < 7; ++start) {
            const platform::WindowHandle calc = 10 + start;
            windows->AddWindow(calc, {5100 + start, "/usr/bin/xcalc", "Calculator"});
            activate(calc);
            env_->clock.advanceMillis(17 + 7 * start);
            runner::AnswerGuardKill(&enforcer, "xcalc.exe");
            desktop.HideShield();  // the guard's notice, closed by the user
            windows->CloseWindow(calc);
            activate(1);
            env_->clock.advanceMillis(90'000);
        }
        env_->clock.advanceMillis(13 * 60'000);
        violations = enforcer.ConsumeViolationsJson();
        return enforcer.UsageTodayJson();
    }

    void openDashboard(QSize size, bool light) {
        closeRouted(QStringLiteral("/insights"),
                    [this] { return !dashboard_ && DashboardScreen::outstandingWork() == 0; });
        TopAppsToday::resetCacheForTests();
        openRouted(size, light, QStringLiteral("/dashboard"),
                   [this] {
                       dashboard_ = new DashboardScreen(*focus_, *users_, *rules_);
                       return dashboard_.data();
                   },
                   {"/insights", "/streak-history", "/profile", "/rules", "/focus", "/settings",
                    "/focus-pools", "/focus-wrap"});
        settle([this] {
            return dashboard_ && DashboardScreen::outstandingWork() == 0 && dashboard_->topApps() &&
                   dashboard_->topApps()->loaded();
        });
        settle([this] {
            for (auto* f : window_->findChildren<TavixFadeSlideIn*>())
                if (!f->finished() && f->value() < 1) return false;
            return true;
        });
        QTest::qWait(30);
        settle();
    }

    std::unique_ptr<AppsChannel> channel_;
    QPointer<DashboardScreen> dashboard_;
};

QStringList TextsIn(const QWidget* w) {
    QStringList out;
    for (const KitText* t : w->findChildren<KitText*>())
        if (t->isVisibleTo(w)) out << t->text();
    return out;
}

TEST_F(KilledProgramUsageTest, AProgramTheGuardEndsAtEachStartShowsNoTime) {
    // A rule blocks the calculator through the working day.
    FocusRule rule;
    rule.id = "work";
    rule.name = "Work hours";
    rule.startMinutes = 9 * 60;
    rule.endMinutes = 17 * 60;
    rule.apps = {"xcalc.exe"};
    rule.createdAt = DateTime::local(2026, 3, 1);
    rule.updatedAt = rule.createdAt;
    runSync(rules_->addRule(rule));

    std::string violations;
    const std::string usage = UsageAfterSevenKilledStarts(violations);
    const auto counted = nlohmann::json::parse(usage);
    EXPECT_EQ(counted["xcalc.exe"]["seconds"], 0) << usage;
    EXPECT_EQ(counted["code.exe"]["seconds"], 300) << usage;
    channel_->usageJson = usage;
    // The app takes the guard's kills as its blocked hits.
    channel_->violationsJson = violations;
    runSync(focus_->refreshFocusViolations(*env_->database));

    for (const bool light : {true, false}) {
        for (const QSize size : {QSize(1280, 720), QSize(1366, 768), QSize(640, 844)}) {
            const QString tag =
                QStringLiteral("%1_%2x%3").arg(light ? "light" : "dark").arg(size.width()).arg(size.height());
            SCOPED_TRACE(tag.toStdString());
            // "Where your time went" is a card of the narrow dashboard only.
            if (size.width() < 900) {
                openDashboard(size, light);
                TopAppsToday* apps = dashboard_->topApps();
                ASSERT_TRUE(apps && apps->loaded());
                EXPECT_EQ(apps->totalText(), QStringLiteral("5m"));
                ASSERT_EQ(apps->list()->shown().size(), 1u);
                EXPECT_EQ(apps->list()->shown()[0].name, QStringLiteral("Code"));
                // The card itself in view, for the picture.
                if (auto* scroll = dashboard_->findChild<QScrollArea*>())
                    scroll->ensureWidgetVisible(apps, 0, 0);
                settle();
                EXPECT_TRUE(testsupport::saveShot(window_.get(), QStringLiteral("dashboard"),
                                                  QStringLiteral("dashboard_killed_program_") + tag));
            }

            // The program's own page: opened, never in use.
            auto* detail = new AppDetailScreen("xcalc.exe", QStringLiteral("xcalc"), 0);
            auto page = testsupport::showPage(size, light ? AppTheme::lightTheme() : AppTheme::darkTheme(),
                                              detail, [detail] { return detail->usageLoaded(); });
            settle();
            testsupport::settleForShot(page.get());
            const QStringList texts = TextsIn(detail);
            const qsizetype label = texts.indexOf(QStringLiteral("Screen time"));
            ASSERT_GT(label, 0) << texts.join(" | ").toStdString();
            EXPECT_EQ(texts[label - 1], QStringLiteral("0m")) << texts.join(" | ").toStdString();
            EXPECT_EQ(detail->hitsToday(), 7);
            EXPECT_TRUE(testsupport::saveShot(page.get(), QStringLiteral("rules"),
                                              QStringLiteral("app_detail_killed_program_") + tag));
            page.reset();
            settle();
        }
    }
}

}  // namespace
}  // namespace tavix
