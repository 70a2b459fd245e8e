// The app's side of "tavix/device_control" against the real plugin, through the codec.
#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QDir>
#include <QImage>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "engine/plugin_registrar.h"
#include "guard_listener.h"
#include "platform/fake/fake_process_runner.h"
#include "platform/paths.h"
#include "runner/app_icons.h"
#include "runner/device_control_plugin.h"
#include "runner/guard_policy.h"
#include "tests/support/answering_guard.h"
#include "tests/support/manual_clock.h"
#include "tests/support/task_wait.h"
#include "tests/support/temp_dir.h"
#include "xdg_fixture.h"

namespace tavix::runner {
namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodResponse;
using testing::GuardListener;
using testing::GuardRoots;
using testsupport::ManualClock;
using testsupport::ReadFile;

// Drives the plugin the way the app does: requests go in through a method channel on an in-process
// messenger, and effects are read from the reply, the guard's socket, the policy file or the
// enforcer. Member order matters because members are destroyed in reverse. The plugin holds a
// pointer to the clock, a callback that reads deviceName and the registry on the messenger, so all
// of these are declared before it and outlive it.
struct ChannelFixture : ::testing::Test {
    GuardRoots roots;
    ManualClock clock;
    std::shared_ptr<platform::FakeServiceControl> service = std::make_shared<platform::FakeServiceControl>();
    std::optional<std::string> deviceName = "studio-pc";
    engine::InProcessMessenger messenger;
    engine::PluginRegistry registry{&messenger};
    std::unique_ptr<DeviceControlPlugin> plugin;
    engine::MethodChannel app{&messenger, "tavix/device_control"};

    // Builds a plugin whose inventory needs no real programs: without a scan of its own a test
    // gets the single entry Alpha, and without a fill the icons stay untouched. A test that needs
    // other options calls this again after SetUp, which replaces the first plugin on the same
    // registry and channel.
    void Create(AppsCache::Scan scan = {}, AppsCache::FillIcons fill = {},
                std::chrono::milliseconds guardWatch = std::chrono::milliseconds(0)) {
        // The channel has one handler: the old plugin goes before the new one takes it.
        if (plugin) plugin->Cache()->WaitIdle(std::chrono::seconds(30));
        plugin.reset();
        DeviceControlPlugin::Options o;
        o.guardWatchInterval = guardWatch;
        o.scan = scan ? std::move(scan) : [] {
            return std::vector<InstalledApp>{{"Alpha", "alpha.exe", "", ""}};
        };
        // The argument is moved first and the member is tested afterwards, since a moved-from
        // function object says nothing reliable about what it held.
        o.fillIcons = std::move(fill);
        if (!o.fillIcons) o.fillIcons = [](std::vector<InstalledApp>&, const std::atomic<bool>&) {};
        o.serviceControl = service;
        // Reads the fixture's member at call time, not a copy taken here, so a test can change or
        // reset deviceName and see the next request answer differently without building a new
        // plugin.
        o.deviceName = [this] { return deviceName; };
        o.clock = &clock;
        o.ownExeName = "tavix.exe";
        plugin = std::make_unique<DeviceControlPlugin>(registry, std::move(o));
        // The refresh started at creation ends before the test looks at the cache.
        EXPECT_TRUE(plugin->Cache()->WaitIdle(std::chrono::seconds(30)));
    }
    void SetUp() override { Create(); }
    // Waits while the plugin and the objects its callbacks use still exist. The members are
    // destroyed only after this returns, so no refresh is still running when that starts.
    void TearDown() override {
        if (plugin) plugin->Cache()->WaitIdle(std::chrono::seconds(30));
    }

    // Returns the whole response, so a test can tell a method that is not implemented from one
    // that answered null. runSync turns the asynchronous channel call into a plain one that ends
    // when the reply is there.
    MethodResponse Call(const std::string& method, EncodableValue args = EncodableValue()) {
        return testsupport::runSync(app.call(method, std::move(args)));
    }
    // For methods that must succeed. The check is an EXPECT because gtest's ASSERT macros return
    // without a value and so can't be used in a function that returns one; the method name is
    // printed to show which call went wrong.
    EncodableValue Value(const std::string& method, EncodableValue args = EncodableValue()) {
        MethodResponse r = Call(method, std::move(args));
        EXPECT_TRUE(r.isSuccess()) << method;
        return r.value();
    }
};

// The merged result of the three sync calls in the next test. Apps keep the order in which they
// were sent, never-allowed sites come before the session's blocked sites, and a rule whose start
// is greater than its end (1320 and 360) is written as it came, not swapped or split. A rule with
// no days keeps its empty days field.
const char kGoldenPolicy[] =
    "enabled=1\n"
    "blocked=game.exe|chat.exe\n"
    "rule=days:1,2,3,4,5;start:540;end:1020;allowOnly:0;apps:browser.exe,mail.exe\n"
    "rule=days:;start:1320;end:360;allowOnly:1;apps:code.exe\n"
    "rules_suspended_until=1767225600000\n"
    "sites=never.org|blocked.com|www.video.net\n"
    "block_adult=1\n";

// Each sync call replaces its own share of the policy and then pushes the complete text, so the
// test follows one policy as it grows: enforcement first, then rules, then categories. The
// rewritten file and the pushed message must be the same text.
TEST_F(ChannelFixture, TheThreeSyncCallsLeaveTheGoldenPolicyInTheFileAndOnTheSocket) {
    // Takes the socket path before the first sync call, so that the push which follows it has a
    // listener.
    GuardListener guard(paths::guardSocketPath());
    EncodableMap enforcement{
        {"enabled", true},
        {"blockedApps", EncodableList{"C:\\Games\\Game.EXE", "chat.exe"}},
        {"blockedSites", EncodableList{"Blocked.com", "https://www.video.net/watch", "not a site"}},
        {"bypassMinutes", 15},
        {"activeTaskId", EncodableValue()},
        {"activeTaskTitle", "Write report"},
        {"reason", "Focus session"},
        {"disciplineMode", "strict"},
        {"bypassUntilEpochMs", EncodableValue()},
        {"focusSessionActive", true},
        {"managedActive", false},
    };
    EXPECT_EQ(Value("syncEnforcement", enforcement), EncodableValue(true));
    EXPECT_EQ(
        guard.Next(),
        "enabled=1\nblocked=game.exe|chat.exe\nrules_suspended_until=0\nsites=blocked.com|www.video.net\n"
        "block_adult=0\n");

    // Unix paths are reduced like Windows ones, so "/usr/bin/Mail.exe" ends up as mail.exe in the
    // first rule.
    EncodableMap rules{
        {"rules",
         EncodableList{
             EncodableMap{{"days", EncodableList{1, 2, 3, 4, 5}},
                          {"start", 540},
                          {"end", 1020},
                          {"allowOnly", false},
                          {"apps", EncodableList{"browser.exe", "/usr/bin/Mail.exe"}}},
             EncodableMap{{"days", EncodableList{}},
                          {"start", 1320},
                          {"end", 360},
                          {"allowOnly", true},
                          {"apps", EncodableList{"code.exe"}}},
             EncodableMap{{"days", EncodableList{0}}, {"apps", EncodableList{""}}},  // no app: no line
         }},
        {"suspendedUntilEpochMs", std::int64_t{1767225600000}},
    };
    EXPECT_EQ(Value("syncRules", rules), EncodableValue(true));
    // Takes the push of syncRules off the queue. Left there, it would be read below in place of
    // the one syncAppCategories causes.
    guard.Next();

    // "NEVER.org" reaches the sites line in lower case. The never-allowed poker.exe appears
    // neither in the blocked line nor in the enforcer's blocked set checked below; both hold just
    // the apps of syncEnforcement.
    EncodableMap categories{
        {"frictionAppsJson", "[{\"name\":\"Video\",\"packageName\":\"video.exe\",\"delaySeconds\":30}]"},
        {"frictionApps", EncodableList{"video.exe"}},
        {"alwaysAllowedApps", EncodableList{}},
        {"neverAllowedApps", EncodableList{"poker.exe"}},
        {"alwaysAllowedSites", EncodableList{}},
        {"neverAllowedSites", EncodableList{"NEVER.org"}},
        {"blockAdultSites", true},
    };
    EXPECT_EQ(Value("syncAppCategories", categories), EncodableValue(true));
    EXPECT_EQ(guard.Next(), kGoldenPolicy);
    EXPECT_EQ(ReadFile(paths::policyFile()), kGoldenPolicy);
    EXPECT_EQ(guard.Next(0), "<none>");  // one message per call

    // The enforcer got its share of the same calls.
    ForegroundEnforcer& e = *plugin->Enforcer();
    EXPECT_TRUE(e.Enabled());
    // The enforcer keeps its apps in a set, so they compare in sorted order here, while the policy
    // line lists game.exe before chat.exe as the app sent them.
    EXPECT_EQ(e.BlockedApps(), (std::set<std::string>{"chat.exe", "game.exe"}));
    EXPECT_EQ(e.FrictionApps(), (std::set<std::string>{"video.exe"}));
    EXPECT_EQ(e.DisciplineMode(), "strict");
    EXPECT_EQ(e.TaskTitle(), "Write report");

    // Every call rewrites and resends the whole text, also when nothing changed.
    EXPECT_EQ(Value("syncRules", rules), EncodableValue(true));
    EXPECT_EQ(guard.Next(), kGoldenPolicy);

    // A session that ends (focusSessionActive false) turns enforcement off but keeps what it sent.
    enforcement.set("focusSessionActive", false);
    Value("syncEnforcement", enforcement);
    EXPECT_EQ(guard.Next(),
              "enabled=0\nblocked=game.exe|chat.exe\n"
              "rule=days:1,2,3,4,5;start:540;end:1020;allowOnly:0;apps:browser.exe,mail.exe\n"
              "rule=days:;start:1320;end:360;allowOnly:1;apps:code.exe\n"
              "rules_suspended_until=1767225600000\nsites=never.org\nblock_adult=1\n");
    EXPECT_FALSE(e.Enabled());
    EXPECT_EQ(e.TaskTitle(), "Write report");
}

// The methods treat a missing map in two ways. syncEnforcement and grantChallengeBreak ignore the
// call yet answer true, while syncRules and syncAppCategories take it as a map without entries and
// clear what such a map would clear. guardUpdate answers false.
TEST_F(ChannelFixture, ArgumentsThatAreNotAMap) {
    GuardListener guard(paths::guardSocketPath());
    // A known state first.
    Value("syncEnforcement", EncodableMap{{"enabled", true}, {"blockedApps", EncodableList{"a.exe"}}});
    Value("syncRules", EncodableMap{{"rules", EncodableList{EncodableMap{{"apps", EncodableList{"r.exe"}}}}},
                                    {"suspendedUntilEpochMs", 7}});
    Value("syncAppCategories", EncodableMap{{"frictionApps", EncodableList{"f.exe"}},
                                            {"neverAllowedSites", EncodableList{"n.org"}},
                                            {"blockAdultSites", true}});
    Value("grantChallengeBreak", EncodableMap{{"packageName", "f.exe"}, {"minutes", 5}});
    // Pushes may still be on their way when the calls have returned. Waiting for them before the
    // queue is emptied keeps a late one from being taken for the effect of a call in the loop
    // below.
    ASSERT_TRUE(WaitForGuardPolicyPushes(std::chrono::seconds(30)));
    while (guard.Next(0) != "<none>") {
    }
    // The grant's end time is kept so that the loop can show it is neither removed nor moved by a
    // malformed call.
    const std::int64_t grant = plugin->Enforcer()->Grants().at("f.exe");

    // The last value is a list holding a map that would switch enforcement off. Enforcement must
    // stay on, which shows that a map inside a list is not picked up as the arguments.
    const EncodableValue notMaps[] = {EncodableValue(), EncodableValue("text"), EncodableValue(5),
                                      EncodableValue(EncodableList{EncodableMap{{"enabled", false}}})};
    for (const auto& args : notMaps) {
        SCOPED_TRACE(args.debugString());
        EXPECT_EQ(Value("syncEnforcement", args), EncodableValue(true));
        EXPECT_EQ(guard.Next(0), "<none>");  // nothing changes, nothing is pushed
        EXPECT_TRUE(plugin->Enforcer()->Enabled());

        EXPECT_EQ(Value("grantChallengeBreak", args), EncodableValue(true));
        EXPECT_EQ(plugin->Enforcer()->Grants().at("f.exe"), grant);

        EXPECT_EQ(Value("guardUpdate", args), EncodableValue(false));

        // Rules are cleared and pushed.
        EXPECT_EQ(Value("syncRules", args), EncodableValue(true));
        // The rule for r.exe is gone and the suspension falls from 7 to 0, while the enforcement
        // and category lines keep their values. From the second round on there are no rules left
        // to clear, and the text is pushed all the same.
        EXPECT_EQ(guard.Next(),
                  "enabled=1\nblocked=a.exe\nrules_suspended_until=0\nsites=n.org\nblock_adult=1\n");

        // Never-allowed sites are cleared; friction apps and adult blocking stay; pushed.
        EXPECT_EQ(Value("syncAppCategories", args), EncodableValue(true));
        EXPECT_EQ(guard.Next(), "enabled=1\nblocked=a.exe\nrules_suspended_until=0\nsites=\nblock_adult=1\n");
        EXPECT_EQ(plugin->Enforcer()->FrictionApps(), std::set<std::string>{"f.exe"});

        // Put the sites back for the next round.
        Value("syncAppCategories", EncodableMap{{"frictionApps", EncodableList{"f.exe"}},
                                                {"neverAllowedSites", EncodableList{"n.org"}},
                                                {"blockAdultSites", true}});
        // Drains the push of the call that restored the sites; the next round begins by expecting
        // an empty queue.
        guard.Next();
    }
}

// A value of an unexpected type never makes a call fail: the field falls back to its default and
// the other fields of the same map still count. Each push shows which default was taken.
TEST_F(ChannelFixture, ValuesOfTheWrongKindReadAsTheirDefaults) {
    GuardListener guard(paths::guardSocketPath());
    // enabled as text: off; focusSessionActive as a number: its default (true); list items of other kinds
    // skipped.
    Value("syncEnforcement",
          EncodableMap{{"enabled", "yes"},
                       {"focusSessionActive", 1},
                       {"blockedApps", EncodableList{"a.exe", 5, EncodableValue(), "b.exe"}},
                       {"blockedSites", "x.com"},
                       {"disciplineMode", 3},
                       {"activeTaskTitle", EncodableList{}}});
    // The 5 and the null fall out of blockedApps and the two texts around them stay. blockedSites
    // is a text and not a list, so it counts as no sites at all.
    EXPECT_EQ(guard.Next(),
              "enabled=0\nblocked=a.exe|b.exe\nrules_suspended_until=0\nsites=\nblock_adult=0\n");
    EXPECT_EQ(plugin->Enforcer()->DisciplineMode(), "balanced");
    Value("syncEnforcement", EncodableMap{{"enabled", true}, {"blockedApps", EncodableList{"a.exe"}}});
    // The first ten characters are exactly the first line with its line break, so the rest of the
    // policy does not matter here.
    EXPECT_EQ(guard.Next().substr(0, 10), "enabled=1\n");  // focusSessionActive absent: true

    // Days: only 32-bit integers; start and end: 32-bit integers, else 0; allowOnly: a bool, else false.
    Value("syncRules",
          EncodableMap{
              {"rules", EncodableList{"not a rule",
                                      EncodableMap{{"days", EncodableList{1, std::int64_t{1} << 40, "3", 4}},
                                                   {"start", "540"},
                                                   {"end", std::int64_t{1} << 40},
                                                   {"allowOnly", "yes"},
                                                   {"apps", EncodableList{"x.exe", 7}}}}},
              {"suspendedUntilEpochMs", "5"}});
    // The text "not a rule" yields no line. In days, 1 << 40 and "3" are skipped, leaving 1,4. The
    // large number is not cut to 32 bits: that would give 0, and a 0 would show up in the list.
    // The suspension sent as the text "5" reads as 0.
    EXPECT_EQ(guard.Next(),
              "enabled=1\nblocked=a.exe\nrule=days:1,4;start:0;end:0;allowOnly:0;apps:x.exe\n"
              "rules_suspended_until=0\nsites=\nblock_adult=0\n");
    Value("syncRules", EncodableMap{{"rules", "none"}, {"suspendedUntilEpochMs", -5}});
    // A negative suspension time is passed on unchanged and not raised to 0. The line breaks on
    // both sides of the searched text make sure a whole line matches.
    EXPECT_NE(guard.Next().find("\nrules_suspended_until=-5\n"), std::string::npos);

    // blockAdultSites absent: false.
    Value("syncAppCategories", EncodableMap{{"neverAllowedSites", EncodableList{"n.org"}}});
    EXPECT_NE(guard.Next().find("\nsites=n.org\nblock_adult=0\n"), std::string::npos);

    // minutes: 64- and 32-bit integers count, a text counts as 0.
    ForegroundEnforcer& e = *plugin->Enforcer();
    // The manual clock does not move during these calls, so the end of a grant can be compared
    // exactly: now plus minutes times 60000.
    const std::int64_t now = clock.nowMillis();
    Value("grantChallengeBreak", EncodableMap{{"packageName", "t.exe"}, {"minutes", "10"}});
    // Zero minutes leaves no grant behind, not even one that has already ended.
    EXPECT_FALSE(e.Grants().count("t.exe"));
    Value("grantChallengeBreak", EncodableMap{{"packageName", "t.exe"}, {"minutes", 10}});
    EXPECT_EQ(e.Grants().at("t.exe"), now + 600000);
    Value("grantChallengeBreak",
          EncodableMap{{"packageName", "t.exe"}, {"minutes", std::int64_t{5000000000}}});
    // 5000000000 does not fit in 32 bits and is held at the largest value that does, 2147483647,
    // instead of wrapping round. Times 60000 that is 128849018820000 ms, so the product has to be
    // computed in 64 bits.
    EXPECT_EQ(e.Grants().at("t.exe"), now + std::int64_t{2147483647} * 60000);
}

TEST_F(ChannelFixture, FixedAnswersAndTheNotImplementedOnes) {
    struct Case {
        const char* method;
        EncodableValue answer;
    };
    // Some of these answers hold only for a fresh plugin: getUsageToday and the consumePending
    // methods for violations and challenges have content once the enforcer has seen programs come
    // to the front. Usage and violations travel as JSON text, so empty means "{}" or "[]" and not
    // an empty map or list.
    const Case fixed[] = {
        {"isAccessibilityServiceEnabled", true},
        {"hasUsageAccess", true},
        {"isDefaultLauncher", true},
        {"openUsageAccessSettings", false},
        {"openDefaultHomeSettings", false},
        {"openAccessibilitySettings", false},
        {"setLauncherEnabled", false},
        {"syncShieldMetrics", true},
        {"syncFocusSessionState", true},
        {"syncDistractingApps", true},
        {"getTimeZoneName", EncodableValue()},
        {"consumePendingBreakRequest", EncodableValue()},
        {"getUsageToday", "{}"},
        {"consumePendingFocusViolations", "[]"},
        {"consumePendingChallenge", EncodableValue()},
    };
    for (const auto& c : fixed) {
        SCOPED_TRACE(c.method);
        // Each method gets the same map with enabled set to true, which setLauncherEnabled must
        // not take as a reason to answer true.
        EXPECT_EQ(Value(c.method, EncodableMap{{"enabled", true}}), c.answer);
    }
    // Method names are matched exactly: "GetInstalledApps" differs from the supported
    // getInstalledApps only in its first letter. These go through Call because Value would report
    // the missing success as a failure.
    for (const char* m :
         {"openNotificationSettings", "openOverlaySettings", "syncBlockMessages", "GetInstalledApps", ""}) {
        SCOPED_TRACE(m);
        EXPECT_TRUE(Call(m).isNotImplemented());
    }
    EXPECT_EQ(Value("getDeviceName"), EncodableValue("studio-pc"));
    deviceName.reset();
    EXPECT_EQ(Value("getDeviceName"), EncodableValue());
}

// The break queries answer from the live unblock grants: the named program's, else the one that
// ends last; nothing once the grants end or while a managed session holds every block.
TEST_F(ChannelFixture, TheBreakQueriesAnswerFromTheLiveGrants) {
    // Takes the name as a channel value so that a null can be sent too, which asks for the grant
    // that ends last instead of a particular program's.
    auto seconds = [this](EncodableValue name) {
        return Value("activeBreakRemainingSeconds", EncodableMap{{"packageName", std::move(name)}});
    };
    EXPECT_EQ(seconds(EncodableValue()), EncodableValue(0));
    EXPECT_EQ(Value("activeBreakPackageName"), EncodableValue());

    Value("grantChallengeBreak", EncodableMap{{"packageName", "f.exe"}, {"minutes", 5}});
    Value("grantChallengeBreak", EncodableMap{{"packageName", "G.exe"}, {"minutes", 10}});
    clock.advanceMillis(1500);
    EXPECT_EQ(seconds(EncodableValue()), EncodableValue(599));  // 598.5 s, rounded up
    // Both grants began at the same moment, so the one for 10 minutes ends last and is the one
    // named. It was granted as "G.exe" and is answered in lower case.
    EXPECT_EQ(Value("activeBreakPackageName"), EncodableValue("g.exe"));
    // Five minutes less 1.5 s leave 298.5 s, rounded up to 299.
    EXPECT_EQ(seconds("f.exe"), EncodableValue(299));
    EXPECT_EQ(seconds("other.exe"), EncodableValue(0));

    // A managed session hides the grants without deleting them: once managedActive is false again,
    // g.exe is answered below with no new grant.
    Value("syncEnforcement", EncodableMap{{"enabled", true}, {"managedActive", true}});
    EXPECT_EQ(seconds(EncodableValue()), EncodableValue(0));
    EXPECT_EQ(seconds("f.exe"), EncodableValue(0));
    EXPECT_EQ(Value("activeBreakPackageName"), EncodableValue());
    Value("syncEnforcement", EncodableMap{{"enabled", true}, {"managedActive", false}});

    // 301.5 s have passed since the grants, more than the 300 of f.exe but less than the 600 of
    // g.exe. The next step brings the total to 601.5 s, and then both have ended.
    clock.advanceMillis(5 * 60'000);  // f.exe's grant has ended
    EXPECT_EQ(seconds("f.exe"), EncodableValue(0));
    EXPECT_EQ(Value("activeBreakPackageName"), EncodableValue("g.exe"));
    clock.advanceMillis(5 * 60'000);
    EXPECT_EQ(seconds(EncodableValue()), EncodableValue(0));
    EXPECT_EQ(Value("activeBreakPackageName"), EncodableValue());
}

TEST_F(ChannelFixture, GuardUpdateAndServiceState) {
    EXPECT_EQ(Value("guardUpdate", "check"), EncodableValue(false));  // the guard is not running
    GuardListener guard(paths::guardSocketPath());
    // The command is sent to the guard behind the "#update:" prefix, and the answer is true once
    // there is a listener to take it.
    for (const char* cmd : {"check", "install", "confirm"}) {
        EXPECT_EQ(Value("guardUpdate", cmd), EncodableValue(true));
        EXPECT_EQ(guard.Next(), std::string("#update:") + cmd);
    }
    // Only the exact words are accepted; capitals or a trailing space make a command unknown. The
    // empty queue checked after the loop shows that a rejected word is not sent to the guard at
    // all.
    for (const char* bad : {"Install", "check ", "rollback", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Value("guardUpdate", bad), EncodableValue(false));
    }
    EXPECT_EQ(guard.Next(0), "<none>");

    service->setState(platform::ServiceState::Running);
    EXPECT_EQ(Value("isDesktopProtectionEnabled"), EncodableValue(true));
    // The listener above still holds the socket, yet the answer is false for each of these states.
    // A socket that is merely open does not count as protection, and neither does a service query
    // that failed.
    for (auto s : {platform::ServiceState::Stopped, platform::ServiceState::NotInstalled,
                   platform::ServiceState::QueryFailed}) {
        service->setState(s);
        EXPECT_EQ(Value("isDesktopProtectionEnabled"), EncodableValue(false));
    }
}

// Ready means the guard answers on its socket; systemd running it counts too.
TEST_F(ChannelFixture, ProtectionIsTheGuardAnsweringOrSystemdRunningIt) {
    // Pairs what systemd reports with what happens on the socket. Either one is enough for ready,
    // but on the socket only the answer "ok" counts: a refusal or silence is the same as no guard.
    struct Case {
        const char* name;
        platform::ServiceState state;
        const char* guardAnswer;  // nullptr: nobody listens
        bool ready;
    } cases[] = {
        {"unit active, no socket", platform::ServiceState::Running, nullptr, true},
        {"no unit, the guard answers", platform::ServiceState::NotInstalled, "ok", true},
        {"unit stopped, a console guard answers", platform::ServiceState::Stopped, "ok", true},
        {"no unit, a guard that refuses", platform::ServiceState::NotInstalled, "refused: no", false},
        {"no unit, an older guard that never answers", platform::ServiceState::QueryFailed, "", false},
        {"neither", platform::ServiceState::NotInstalled, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service->setState(c.state);
        // Declared inside the loop so that the guard of one case is destroyed, and its socket
        // released, before the next case runs; a leftover guard would make the last case ready.
        std::optional<testsupport::AnsweringGuard> guard;
        if (c.guardAnswer) guard.emplace(paths::guardSocketPath(), c.guardAnswer);
        EXPECT_EQ(Value("isDesktopProtectionEnabled"), EncodableValue(c.ready));
    }
}

// A guard that comes back (started after the program, or restarted) gets the last policy again;
// one that comes before anything was pushed is left with its own.
TEST_F(ChannelFixture, AGuardThatComesBackGetsTheLastPolicyAgain) {
    // Replaces the plugin from SetUp with one that looks for the guard every 20 ms, so that its
    // return is noticed quickly.
    Create({}, {}, std::chrono::milliseconds(20));
    const auto socket = paths::guardSocketPath();
    std::optional<testsupport::AnsweringGuard> guard;
    // Polls against real time, since the manual clock stands still here. Events are processed on
    // every pass so that the plugin's work on this thread can proceed, and the condition is tested
    // once more at the end, so one that came true during the last pass still counts.
    auto until = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    };
    auto shown = [](const std::vector<std::string>& messages) {
        std::string out;
        for (const auto& m : messages) out += "[" + m + "] ";
        return out;
    };
    guard.emplace(socket);
    // Nothing pushed yet: the new guard is only asked whether it answers.
    ASSERT_TRUE(until([&] { return plugin->GuardReturnsHandled() == 1; }))
        << "the watch never handled the guard that came; the guard got " << shown(guard->Messages());
    EXPECT_EQ(guard->Messages(), std::vector<std::string>{"#ping"}) << shown(guard->Messages());
    EXPECT_EQ(
        Value("syncEnforcement", EncodableMap{{"enabled", true}, {"blockedApps", EncodableList{"game.exe"}}}),
        EncodableValue(true));
    // Waits for the ping and the policy, then for pushes still under way. The exact count of 2 is
    // checked only after that, so a policy sent twice would be noticed.
    ASSERT_TRUE(until([&] { return guard->Messages().size() >= 2; })) << shown(guard->Messages());
    ASSERT_TRUE(WaitForGuardPolicyPushes(std::chrono::seconds(30)));
    // A copy, because the guard that recorded these messages is destroyed next and its text is
    // needed to compare with what the restarted one receives.
    const std::vector<std::string> pushed = guard->Messages();
    ASSERT_EQ(pushed.size(), 2u) << shown(pushed);
    EXPECT_NE(pushed[1].find("\nblocked=game.exe\n"), std::string::npos) << pushed[1];

    guard.reset();
    guard.emplace(socket);  // restarted: a new socket in the same place
    ASSERT_TRUE(until([&] { return plugin->GuardReturnsHandled() == 2; }))
        << "the watch never handled the restarted guard; it got " << shown(guard->Messages());
    ASSERT_TRUE(WaitForGuardPolicyPushes(std::chrono::seconds(30)));
    // The new guard starts with an empty record, so these two messages are all it got: the
    // question whether it answers, then the same policy text as before, though the app made no
    // further call.
    EXPECT_EQ(guard->Messages(), (std::vector<std::string>{"#ping", pushed[1]})) << shown(guard->Messages());
}

// The app asks what became of its pushes once the guard has answered them: nothing when all was
// kept, else the line for the user and whether the change was applied at all.
TEST_F(ChannelFixture, TheGuardsAnswerToThePushesIsToldOnAsking) {
    const auto socket = paths::guardSocketPath();
    struct Case {
        std::string answer;
        EncodableValue status;
    };
    // The guard's raw reason is turned into words for the user: "No space left on device" becomes
    // "the disk is full". A change that was taken but not saved counts as applied and may still be
    // kept later; a refused one is neither. The plain "ok" comes last, so it also shows that an
    // earlier bad answer does not linger.
    const Case cases[] = {
        {"not kept: not saved (No space left on device)",
         EncodableMap{
             {"applied", true},
             {"message",
              "The guard took this change, but it could not be saved (the disk is full), so the guard "
              "goes back to your earlier blocking when it restarts."},
             {"mayKeepLater", true}}},
        {"refused: policy too large",
         EncodableMap{{"applied", false},
                      {"message",
                       "The guard did not take this change (it is larger than the guard takes); it keeps the "
                       "blocking it had."},
                      {"mayKeepLater", false}}},
        {"ok", EncodableValue()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        testsupport::AnsweringGuard guard(socket, c.answer);
        ASSERT_TRUE(guard.Listening());
        EXPECT_EQ(Value("syncRules", EncodableMap{{"rules", EncodableList{}}}), EncodableValue(true));
        // Asked right after the push with no wait in between, and still expected to report the
        // guard's answer to that very push.
        EXPECT_EQ(Value("guardPolicyStatus"), c.status);
        // The stand-in records a message after it has answered it.
        EXPECT_TRUE(guard.WaitForMessages(1)) << guard.Messages().size() << " messages";
        // One message for the one syncRules call: asking for the status sends nothing to the
        // guard.
        EXPECT_EQ(guard.Messages().size(), 1u);
    }
}

TEST_F(ChannelFixture, UsageViolationsAndChallengesAreTakenOnce) {
    ForegroundEnforcer& e = *plugin->Enforcer();
    Value("syncEnforcement",
          EncodableMap{
              {"enabled", true}, {"blockedApps", EncodableList{"game.exe"}}, {"disciplineMode", "beast"}});
    Value("syncAppCategories", EncodableMap{{"frictionApps", EncodableList{"video.exe"}}});
    // Time is counted from one foreground change to the next, so the editor gets the 2 s until the
    // game appears. The game is in front for 2 s as well but is shielded, so it has one open and
    // no seconds.
    e.OnForeground("/usr/bin/editor", 3);
    clock.advanceMillis(2000);
    e.OnForeground("/opt/game/game", 1);  // shielded: its time ends as it comes to the front
    clock.advanceMillis(2000);
    e.OnForeground("/usr/bin/video", 2);

    // The friction app video.exe leaves a challenge and no violation. Taking it empties the slot,
    // so the second call answers null.
    EXPECT_EQ(Value("consumePendingChallenge"), EncodableValue("video.exe"));
    EXPECT_EQ(Value("consumePendingChallenge"), EncodableValue());
    auto usage = nlohmann::json::parse(Value("getUsageToday").get<std::string>());
    // Usage is keyed by the normalised name, so /usr/bin/editor is found under editor.exe, whereas
    // the violation below carries the path as it was reported.
    EXPECT_EQ(usage["editor.exe"]["seconds"], 2);
    EXPECT_EQ(usage["game.exe"]["seconds"], 0);
    EXPECT_EQ(usage["game.exe"]["opens"], 1);
    EXPECT_EQ(usage["video.exe"]["opens"], 1);
    auto violations = nlohmann::json::parse(Value("consumePendingFocusViolations").get<std::string>());
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_EQ(violations[0]["packageName"], "/opt/game/game");
    EXPECT_EQ(violations[0]["disciplineMode"], "beast");
    EXPECT_EQ(Value("consumePendingFocusViolations"), EncodableValue("[]"));
}

TEST(DeviceControlInventory, ThePluginEndsARunningIconRefreshBeforeItGoes) {
    // The refresh renders icons on its own thread; once the plugin is gone nothing of it may run
    // (at exit it would meet a torn-down Qt).
    auto filling = std::make_shared<std::atomic<bool>>(false);
    // The flags are shared and atomic because the icon callback runs on the refresh's thread and
    // holds its own references to them, which keeps them valid for as long as that callback
    // exists.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    engine::InProcessMessenger messenger;
    engine::PluginRegistry registry{&messenger};
    DeviceControlPlugin::Options o;
    o.scan = [] { return std::vector<InstalledApp>{{"Alpha", "alpha.exe", "alpha", ""}}; };
    o.fillIcons = [filling, ended](std::vector<InstalledApp>&, const std::atomic<bool>& stop) {
        *filling = true;
        while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Keeps the callback busy for a while after it has seen the stop flag. A destructor that
        // raised the flag without waiting for the thread would return during this sleep, and the
        // check on ended would fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        *ended = true;
    };
    o.serviceControl = std::make_shared<platform::FakeServiceControl>();
    auto plugin = std::make_unique<DeviceControlPlugin>(registry, std::move(o));
    // The plugin must be destroyed in the middle of a fill for the test to mean anything, so this
    // waits for the callback to start, with a limit on the number of passes so that it can't hang.
    for (int i = 0; i < 30000 && !*filling; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(*filling);
    plugin.reset();
    EXPECT_TRUE(*ended);
}

// Options whose scan reads the fixture tree (counted in scans), on the manual clock, with the
// guard service unknown to systemd.
DeviceControlPlugin::Options fixtureScanOptions(testing::XdgFixture& fx,
                                                std::shared_ptr<std::atomic<int>> scans, ManualClock& clock) {
    DeviceControlPlugin::Options o;
    // The fixture is captured by reference, so it must outlive the plugin, and each scan reads the
    // search folders as they are at that moment. The counter is shared, which lets the test read
    // it while scans run on another thread.
    o.scan = [&fx, scans] {
        ++*scans;
        return ScanInstalledApps(fx.search);
    };
    o.serviceControl = std::make_shared<platform::FakeServiceControl>();
    o.clock = &clock;
    return o;
}

// Follows the inventory from the fixture's files to the app's reply: the first scan, names and
// icons, the list without icons, and a refresh once the list is old. The scan counter shows when
// the cache answered without reading the tree again.
TEST(DeviceControlInventory, FixtureTreeThroughTheChannelAndTheStaleRefresh) {
    testing::XdgFixture fx;
    ManualClock clock;
    auto scans = std::make_shared<std::atomic<int>>(0);
    engine::InProcessMessenger messenger;
    engine::PluginRegistry registry{&messenger};
    DeviceControlPlugin::Options o = fixtureScanOptions(fx, scans, clock);
    o.fillIcons = [&fx](std::vector<InstalledApp>& apps, const std::atomic<bool>&) {
        FillAppIcons(apps, fx.search, {});
    };
    DeviceControlPlugin plugin(registry, std::move(o));
    ASSERT_TRUE(plugin.Cache()->WaitIdle(std::chrono::seconds(30)));
    EXPECT_EQ(*scans, 1);  // the refresh started with the plugin
    engine::MethodChannel app(&messenger, "tavix/device_control");

    auto list =
        testsupport::runSync(app.invokeMethod("getInstalledApps", EncodableMap{{"includeIcons", true}}));
    ASSERT_TRUE(list.isList());
    std::vector<std::pair<std::string, std::string>> names;
    std::map<std::string, std::string> icons;
    for (const auto& item : list.get<EncodableList>()) {
        const auto& m = item.get<EncodableMap>();
        // The keys are compared in order, so the reply has exactly these three in this sequence
        // for each program.
        EXPECT_EQ(m.keys(), (std::vector<std::string>{"name", "packageName", "iconBase64"}));
        names.emplace_back(m.find("name")->get<std::string>(), m.find("packageName")->get<std::string>());
        icons[names.back().second] = m.find("iconBase64")->get<std::string>();
    }
    EXPECT_EQ(names, testing::kGoldenApps);
    EXPECT_FALSE(
        QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(icons["notes-app.exe"])), "PNG")
            .isNull());
    // A program without an icon keeps the field with an empty text. The same holds below for all
    // programs when icons are not asked for, so the app can read iconBase64 without testing for
    // its presence.
    EXPECT_TRUE(icons["tool-x.exe"].empty());
    auto plain =
        testsupport::runSync(app.invokeMethod("getInstalledApps", EncodableMap{{"includeIcons", false}}));
    for (const auto& item : plain.get<EncodableList>())
        EXPECT_EQ(item.get<EncodableMap>().find("iconBase64")->get<std::string>(), "");

    // 121 s later a new program is installed: the request answers the old list at once and starts
    // exactly one background scan, whose result the next request sees.
    testsupport::WriteFile(fx.root.path() / "bin" / "zebra", "#!/bin/true\n", 0755);
    testsupport::WriteFile(fx.root.path() / "home" / "applications" / "zebra.desktop",
                           testing::Entry("Name=Zebra\nExec=zebra\n"));
    // Only the manual clock moves; the list grows old without the test having to wait.
    clock.advanceMillis(121'000);
    auto stale = testsupport::runSync(app.invokeMethod("getInstalledApps", EncodableMap{}));
    EXPECT_EQ(stale.get<EncodableList>().size(), testing::kGoldenApps.size());
    ASSERT_TRUE(plugin.Cache()->WaitIdle(std::chrono::seconds(30)));
    EXPECT_EQ(*scans, 2);
    // Sent without any arguments, which is accepted like an empty map. The clock has not moved
    // since the second scan, so this answer comes from the cache and the counter stays at 2.
    auto fresh = testsupport::runSync(app.invokeMethod("getInstalledApps"));
    EXPECT_EQ(fresh.get<EncodableList>().size(), testing::kGoldenApps.size() + 1);
    EXPECT_EQ(*scans, 2);
}

// The plugin over the fixture tree with some folders of entries watched, on a clock that stands
// still (only a folder's change can start a scan), and the identities it lists.
struct WatchedInventory {
    // The fixture and the clock come before the plugin because its scan uses both by reference or
    // pointer; destroyed in reverse order, they are still there when the plugin goes.
    testing::XdgFixture fx;
    ManualClock clock;
    std::shared_ptr<std::atomic<int>> scans = std::make_shared<std::atomic<int>>(0);
    engine::InProcessMessenger messenger;
    engine::PluginRegistry registry{&messenger};
    std::unique_ptr<DeviceControlPlugin> plugin;
    std::unique_ptr<engine::MethodChannel> app;

    // Ends the scan that starts with the plugin before returning, so that a program found later
    // can only come from a scan a folder change set off.
    void Start(std::vector<std::string> folders) {
        DeviceControlPlugin::Options o = fixtureScanOptions(fx, scans, clock);
        o.fillIcons = [](std::vector<InstalledApp>&, const std::atomic<bool>&) {};
        o.appFolders = std::move(folders);
        plugin = std::make_unique<DeviceControlPlugin>(registry, std::move(o));
        ASSERT_TRUE(plugin->Cache()->WaitIdle(std::chrono::seconds(30)));
        app = std::make_unique<engine::MethodChannel>(&messenger, "tavix/device_control");
    }
    std::set<std::string> Names() {
        std::set<std::string> out;
        auto list = testsupport::runSync(app->invokeMethod("getInstalledApps", EncodableMap{}));
        for (const auto& item : list.get<EncodableList>())
            out.insert(item.get<EncodableMap>().find("packageName")->get<std::string>());
        return out;
    }
    // Asks for the list again and again until the program is present or absent as wanted. The
    // repeated requests can't bring about a scan through age, because the clock stands still.
    bool Lists(const std::string& id, bool listed) {
        return testsupport::runUntil([&] { return Names().count(id) == (listed ? 1u : 0u); },
                                     std::chrono::seconds(30));
    }
    // The program file is written before the entry that names it, so a scan set off by the new
    // entry already finds what the entry points to.
    void AddZebra(const std::filesystem::path& folder) {
        testsupport::WriteFile(fx.root.path() / "bin" / "zebra", "#!/bin/true\n", 0755);
        testsupport::WriteFile(folder / "zebra.desktop", testing::Entry("Name=Zebra\nExec=zebra\n"));
    }
    // Waits in the destructor's body, where the fixture tree still exists; a scan running on into
    // the destruction of the members would read a tree that is being removed.
    ~WatchedInventory() {
        if (plugin) {
            EXPECT_TRUE(plugin->Cache()->WaitIdle(std::chrono::seconds(30)));
        }
    }
};

// A program installed while Tavix runs is in the next list without waiting for the list to go
// stale, and one removed is gone: the applications folder is watched.
TEST(DeviceControlInventory, AChangeInTheApplicationsFolderIsInTheNextList) {
    WatchedInventory w;
    const auto folder = w.fx.root.path() / "home" / "applications";
    // The second folder does not exist, which must not keep the first from being watched.
    w.Start({folder.string(), (w.fx.root.path() / "no-such-folder").string()});
    ASSERT_EQ(w.Names().count("zebra.exe"), 0u);
    w.AddZebra(folder);
    EXPECT_TRUE(w.Lists("zebra.exe", true));
    std::filesystem::remove(folder / "zebra.desktop");
    EXPECT_TRUE(w.Lists("zebra.exe", false));
    // One scan at the start, one for the added entry and one for its removal. More are allowed,
    // since a single change to a folder may be reported in several steps.
    EXPECT_GE(*w.scans, 3);
}

// A folder of entries that does not exist at the start (a first Flatpak program, a first entry of
// the user's own) is watched through its nearest parent; once it appears it is watched itself, and
// its programs are in the next list.
TEST(DeviceControlInventory, AnApplicationsFolderThatAppearsAfterTheStartIsWatched) {
    WatchedInventory w;
    const auto later = w.fx.root.path() / "later" / "share";
    // Added before Start because the first scan begins with the plugin and reads this list on
    // another thread.
    w.fx.search.dataDirs.push_back(later);
    w.Start({(later / "applications").string()});
    ASSERT_EQ(w.Names().count("zebra.exe"), 0u);
    w.AddZebra(later / "applications");
    EXPECT_TRUE(w.Lists("zebra.exe", true));
}

TEST(AppFolderWatch, AMissingFolderIsWatchedThroughItsParentUntilItAppears) {
    testsupport::TempDir root{"tavix-watch"};
    const QString base = QString::fromStdString(root.path().string());
    const QString folder = base + "/a/b/applications";
    // Declared before the watch whose callback writes to it, so it is still there when the watch
    // is destroyed.
    int changes = 0;
    AppFolderWatch watch({folder.toStdString()}, [&] { ++changes; });
    // Neither a nor b exists yet, so the nearest folder that does is the base itself.
    EXPECT_EQ(watch.Watched(), QStringList{base});
    QDir().mkpath(base + "/a");
    EXPECT_TRUE(testsupport::runUntil([&] { return watch.Watched() == QStringList{base + "/a"}; },
                                      std::chrono::seconds(30)));
    EXPECT_EQ(changes, 0);  // a parent is no folder of entries
    // Creates b and applications in one go. The watch must get from a to the folder itself even
    // though it may never see b on its own, and the folder's appearance counts as exactly one
    // change.
    QDir().mkpath(folder);
    EXPECT_TRUE(testsupport::runUntil([&] { return watch.Watched() == QStringList{folder} && changes == 1; },
                                      std::chrono::seconds(30)))
        << watch.Watched().join(",").toStdString() << " changes " << changes;
    // An entry written into the folder is the second change, which shows that the folder is now
    // watched itself and not just its arrival.
    testsupport::WriteFile(root.path() / "a" / "b" / "applications" / "x.desktop", "[Desktop Entry]\n");
    EXPECT_TRUE(testsupport::runUntil([&] { return changes == 2; }, std::chrono::seconds(30))) << changes;
}

}  // namespace
}  // namespace tavix::runner
