// Desktop notifications as the app installs them, against a notification server on a private
// session bus: the onboarding's ALLOW schedules the two daily check-ins and its absence none, a rule
// window's start and "blocking unavailable" come once each, and a click opens the notice's route.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QTest>

#include "app/providers/user_provider.h"
#include "app/screens/onboarding/onboarding_screen.h"
#include "app/screens/rules/rule_flow.h"
#include "app/services/notifications/freedesktop_notifications.h"
#include "app/services/notifications/notification_service.h"
#include "app/widgets/text_field.h"
#include "shell_world.h"
#include "tests/app/notification_bus.h"
#include "tests/support/task_wait.h"

namespace tavix {
namespace {

using namespace shelltest;
using testsupport::RecordingNotificationServer;

// The app's user state (the real UserProvider) as the shell reaches it.
class ProviderUser final : public ShellUserState {
  public:
    // user_ starts as a copy of the provider's user, and every changed signal sets it again
    // through setUser. With this as the connection's context object, Qt drops the connection when
    // the ProviderUser is destroyed.
    explicit ProviderUser(UserProvider& provider) : provider_(provider) {
        user_ = provider_.user();
        connect(&provider_, &UserProvider::changed, this, [this] { setUser(provider_.user()); });
    }
    QCoro::Task<> loadUser(StorageService& storage) override {
        // The task sits in a local of this coroutine's frame, so it lives until the awaited load
        // has finished.
        auto pending = provider_.loadUser(storage);
        co_await pending;
    }
    QCoro::Task<> updateOnboarding(std::string mode, std::string goal, std::string name, StorageService& storage,
                                   OnboardingAnswers answers) override {
        auto pending = provider_.updateOnboarding(std::move(mode), std::move(goal), std::move(name), storage,
                                                  std::move(answers));
        co_await pending;
    }

  private:
    // Held by reference, so the provider must outlive this object; TearDown resets user_ before
    // provider_ for that reason.
    UserProvider& provider_;
};

// Each test drives the app through world_, while plugin_ sends its notices over the private bus to
// server_, which records them in notes for the assertions. Time is moved by hand, so a check-in
// hours away comes due at once.
class DesktopNotifications : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip here still runs TearDown, which therefore has to cope with a world_ that was
        // never built.
        if (!bus_.ok()) GTEST_SKIP() << "dbus-daemon could not start a private session bus";
        serverBus_ = bus_.connect(QStringLiteral("tavix-notify-server"));
        // Without a markup capability the bodies travel as plain text, so the tests can compare
        // quotes and apostrophes unescaped. The server is set up and serving before the plugin is
        // installed below.
        server_.capabilities = {QStringLiteral("body"), QStringLiteral("actions")};  // plain text bodies
        ASSERT_TRUE(server_.serveOn(serverBus_));
        world_ = std::make_unique<ShellWorld>(QSize(1280, 720), true);
        provider_ = std::make_unique<UserProvider>();
        user_ = std::make_unique<ProviderUser>(*provider_);
        // The scope is one instance for the whole process, so what an earlier test left is cleared
        // first. It is handed raw pointers; the fixture keeps ownership.
        AppStateScope::instance().resetForTests();
        AppStateScope::instance().install(user_.get(), world_->focus.get(), world_->rules.get(),
                                          world_->behavior.get());
        RuleFlow::setEnvironmentForTests(world_->rules.get(), {});
        // Installed last, over a connection of its own, when the server already answers and the
        // window exists.
        plugin_ = &installDesktopNotifications(world_->window.get(), bus_.connect(QStringLiteral("tavix-notify-app")));
    }
    void TearDown() override {
        // world_ is null when SetUp skipped or failed before building it; nothing below was
        // installed then.
        if (!world_) return;
        // Work still running may use the provider and the world, so it has to end before they are
        // destroyed.
        settle([this] { return provider_->backgroundWork() == 0 && AppStateScope::pendingWork() == 0; });
        // The plugin, the tap handler and the rule environment outlast a single test unless
        // undone, and they were given objects of this fixture. They go before those objects do.
        removeFreedesktopNotifications();
        NotificationService::setTapHandler({});
        RuleFlow::setEnvironmentForTests(nullptr, {});
        world_.reset();
        user_.reset();
        provider_.reset();
    }

    QAbstractButton* button(const QString& name) const {
        // Several widgets can share an object name, for instance on pages that are hidden, so the
        // first visible one is taken; null when none is.
        for (auto* b : world_->window->findChildren<QAbstractButton*>(name))
            if (b->isVisible()) return b;
        return nullptr;
    }
    void click(const QString& name) {
        QAbstractButton* b = button(name);
        ASSERT_NE(b, nullptr) << name.toStdString();
        QTest::mouseClick(b, Qt::LeftButton);
        settle();
    }
    // The onboarding with a name and a mode, finished to the dashboard; ALLOW pressed or not.
    void onboard(bool allow) {
        world_->go("/onboarding");
        auto* screen = world_->window->findChild<OnboardingScreen*>();
        ASSERT_NE(screen, nullptr);
        // goTo jumps straight to a page by its index, so just the name, the mode and, if wanted,
        // ALLOW are filled in.
        screen->goTo(2);
        settle();
        QTest::keyClicks(world_->window->findChild<TavixTextField*>(QStringLiteral("OnboardingName"))->edit(), "Ana");
        screen->goTo(8);
        settle();
        click("OnboardingMode_strict");
        world_->env.timers.advance(std::chrono::milliseconds(900));
        screen->goTo(11);
        settle();
        if (allow) {
            click("OnboardingAllow");
            // settle's outcome is not looked at here, so the state is asserted again after the
            // wait.
            settle([&] { return screen->notificationsAllowed(); });
            EXPECT_TRUE(screen->notificationsAllowed());
            EXPECT_FALSE(button("OnboardingAllow")->isEnabled());
        }
        screen->goTo(12);
        settle();
        click("OnboardingDashboard");
        settle([] { return appRouter().location() == "/dashboard"; });
        ASSERT_EQ(appRouter().location(), "/dashboard");
        // Reaching the dashboard does not mean the saving is done; the tests read storage and the
        // schedule right after this, so the remaining work is awaited.
        settle([this] { return provider_->backgroundWork() == 0 && AppStateScope::pendingWork() == 0; });
    }
    std::vector<std::string> summaries() const {
        std::vector<std::string> out;
        for (const auto& n : server_.notes) out.push_back(n.summary.toStdString());
        return out;
    }
    // The one notice with this summary (a failure when there is none or more than one).
    const RecordingNotificationServer::Note* note(const std::string& summary) const {
        // The result points into server_.notes, so fetch it after the last expected notice has
        // arrived. With duplicates the failure is recorded and the last one is returned; with
        // none, null.
        const RecordingNotificationServer::Note* found = nullptr;
        for (const auto& n : server_.notes) {
            if (n.summary.toStdString() != summary) continue;
            EXPECT_EQ(found, nullptr) << summary << " shown twice";
            found = &n;
        }
        EXPECT_NE(found, nullptr) << summary << " not shown";
        return found;
    }
    std::vector<int> scheduledIds() const {
        std::vector<int> ids;
        for (const auto& s : plugin_->scheduled()) ids.push_back(s.id);
        return ids;
    }
    // Moves the clock to the local time and shows what came due.
    void at(const DateTime& t) {
        // The clock must move before showDue, which picks what is due by the current time. Showing
        // is asynchronous, hence the wait for pendingShows to reach zero.
        world_->env.clock.set(t);
        plugin_->showDue();
        ASSERT_TRUE(testsupport::runUntil([this] { return plugin_->pendingShows() == 0; }, std::chrono::seconds(20)));
        QCoreApplication::processEvents();
    }
    bool waitForNotes(std::size_t n) {
        // The count may overshoot n, so a test that needs an exact number checks it afterwards.
        return testsupport::runUntil([&] { return server_.notes.size() >= n && plugin_->pendingShows() == 0; },
                                     std::chrono::seconds(20));
    }
    // A click on the notice; the app's router follows it.
    void clickNotice(const RecordingNotificationServer::Note& note, const QString& route) {
        // The click goes out from the server's connection under the notice's id, and the route
        // changes some time later, so the location is polled.
        ASSERT_TRUE(RecordingNotificationServer::click(serverBus_, note.id));
        EXPECT_TRUE(testsupport::runUntil([&] { return appRouter().location() == route; }, std::chrono::seconds(20)))
            << appRouter().location().toStdString();
    }
    // Start and end are minutes since midnight: 10 * 60 + 30 = 630 is 10:30.
    void storeRule(std::int64_t start, std::int64_t end) {
        FocusRule r{.id = "r",
                    .name = "Deep work",
                    .startMinutes = start,
                    .endMinutes = end,
                    .apps = {"chat.exe", "game.exe"},
                    .createdAt = DateTime::local(2026, 1, 5, 8, 0),
                    .platform = std::string("windows"),
                    .updatedAt = DateTime::local(2026, 1, 5, 8, 0)};
        json::Json list = json::Json::array();
        list.push_back(r.toJson());
        // The rule reaches the app through storage, so it must be written before init() runs.
        runSync(world_->env.storage->setFocusRulesJson(json::dump(list)));
        runSync(world_->rules->init());
        settle([this] { return world_->rules->backgroundWork() == 0; });
    }

    // Order matters: bus_ is built from dir_'s path and, as members are destroyed in reverse, is
    // gone before the directory.
    testsupport::TempDir dir_{"tavix-notify-bus"};
    testsupport::PrivateBus bus_{dir_.path()};
    // QDBusConnection has no default constructor; SetUp replaces this one with the real
    // connection.
    QDBusConnection serverBus_{QString()};
    RecordingNotificationServer server_;
    std::unique_ptr<ShellWorld> world_;
    std::unique_ptr<UserProvider> provider_;
    std::unique_ptr<ProviderUser> user_;
    // Not owned; valid from the end of SetUp until TearDown removes the notifications.
    FreedesktopNotifications* plugin_ = nullptr;
};

// The world starts on Wednesday 11 March 2026, 10:00 in Berlin.
TEST_F(DesktopNotifications, AllowInTheOnboardingSchedulesBothCheckInsAndAClickOpensTheirRoute) {
    onboard(true);
    EXPECT_TRUE(world_->env.storage->nudgesEnabled());
    const std::vector<int> ids = scheduledIds();
    // Guards the two index reads below. From 10:00 the evening check-in is nearer than the next
    // morning's, so it comes first.
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(ids[0], NotificationService::kEveningCheckinId);  // today 20:00
    EXPECT_EQ(ids[1], NotificationService::kMorningCheckinId);  // tomorrow 08:00

    const std::size_t before = server_.notes.size();  // the streak's start, shown at once
    // One second past the due time, so the check-in is surely due.
    at(DateTime::local(2026, 3, 11, 20, 0, 1));
    ASSERT_TRUE(waitForNotes(before + 1));
    at(DateTime::local(2026, 3, 12, 8, 0, 1));
    ASSERT_TRUE(waitForNotes(before + 2));
    const auto* evening = note("Evening check-in");
    const auto* morning = note("Good morning");
    ASSERT_TRUE(evening && morning);
    EXPECT_EQ(evening->body, "End-of-day check: did you complete your focus sessions? Review in Tavix.");
    EXPECT_EQ(morning->body, "No excuses, Ana. Open Tavix and start your first focus session now.");
    clickNotice(*evening, QStringLiteral("/insights"));
    clickNotice(*morning, QStringLiteral("/focus"));

    // Turned off in the settings: the waiting check-ins are withdrawn.
    UserSettingsUpdate off;
    off.nudgesEnabled = false;
    runSync(provider_->updateSettings(*world_->env.storage, off));
    // The withdrawal may finish after updateSettings returns, so the schedule is polled until
    // empty.
    EXPECT_TRUE(testsupport::runUntil([this] { return scheduledIds().empty(); }, std::chrono::seconds(20)));
}

TEST_F(DesktopNotifications, WithoutAllowTheOnboardingSchedulesNoCheckIn) {
    onboard(false);
    EXPECT_FALSE(world_->env.storage->nudgesEnabled());
    EXPECT_TRUE(scheduledIds().empty());
    // The same two moments at which the check-ins appear after ALLOW. The list must be empty
    // altogether, so the streak's notice must not come either.
    at(DateTime::local(2026, 3, 11, 20, 0, 1));
    at(DateTime::local(2026, 3, 12, 8, 0, 1));
    EXPECT_TRUE(server_.notes.empty()) << ::testing::PrintToString(summaries());
}

TEST_F(DesktopNotifications, ARuleWindowStartAndBlockingUnavailableComeOnceEachAndOpenTheirPage) {
    world_->env.channel.protectionEnabled = true;
    storeRule(10 * 60 + 30, 11 * 60 + 30);
    // No alert waits for the window's edges: the rule state announces them itself.
    EXPECT_TRUE(scheduledIds().empty());
    // From 10:00 this leads to 10:31, one minute into the 10:30 to 11:30 window.
    world_->env.timers.advance(std::chrono::minutes(31),
                               [this] { return world_->rules->backgroundWork() == 0; });
    ASSERT_TRUE(waitForNotes(1));
    // Asks again for due notices, so a second announcement of the start would show up in the exact
    // comparison below.
    plugin_->showDue();
    QCoreApplication::processEvents();
    ASSERT_EQ(summaries(), std::vector<std::string>{"Deep work is now on"});
    // The 2 is the number of apps in storeRule's list.
    EXPECT_EQ(server_.notes[0].body, "2 apps are blocked until this window ends.");
    clickNotice(server_.notes[0], QStringLiteral("/rules"));

    // Blocking turns unavailable while the window runs.
    world_->env.channel.protectionEnabled = false;
    world_->env.leaveAndReturn();
    settle([this] { return world_->rules->backgroundWork() == 0; });
    ASSERT_TRUE(waitForNotes(2));
    EXPECT_EQ(server_.notes[1].body,
              "\"Deep work\" is active, but Tavix can't block anything until you turn on App blocking. Click to "
              "open Shield and fix it.");
    clickNotice(server_.notes[1], QStringLiteral("/shield/permissions"));
    // Now 10:33, still inside the window with blocking still unavailable: neither notice may come
    // again, so the count stays at 2.
    world_->env.timers.advance(std::chrono::minutes(2), [this] { return world_->rules->backgroundWork() == 0; });
    EXPECT_EQ(server_.notes.size(), 2u) << ::testing::PrintToString(summaries());
}

}  // namespace
}  // namespace tavix
