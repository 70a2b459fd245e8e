#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runner/foreground_enforcer.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scoped_env.h"

namespace tavix::runner {
namespace {

using testsupport::ManualClock;

// Records what the enforcer asked of the desktop.
class FakeDesktop : public EnforcerDesktop {
  public:
    WindowId foreground = 0;
    std::map<WindowId, std::string> paths, titles;
    std::vector<std::string> calls;

    WindowId ForegroundWindow() override { return foreground; }
    std::string ImagePathOfWindow(WindowId w) override { return paths[w]; }
    std::string WindowTitle(WindowId w) override { return titles[w]; }
    void Minimise(WindowId w) override { calls.push_back("minimise " + std::to_string(w)); }
    bool RaiseOwnWindow() override {
        calls.push_back("raise own");
        return true;
    }
    void ShowShield(std::string_view label, std::string_view mode, std::string_view kind,
                    WindowId w) override {
        calls.push_back("shield " + std::string(label) + " " + std::string(mode) + " " + std::string(kind) +
                        " " + std::to_string(w));
    }
    void HideShield() override { calls.push_back("hide shield"); }
};

struct EnforcerFixture : ::testing::Test {
    testsupport::ScopedEnv tz{"TZ", "UTC"};
    ManualClock clock{1'767'250'800'000'000};  // 2026-01-01T07:00:00Z
    FakeDesktop desktop;
    ForegroundEnforcer enforcer{&desktop, &clock, "tavix.exe"};

    EnforcerFixture() { reloadTimeZone(); }
    ~EnforcerFixture() override { reloadTimeZone(); }

    nlohmann::json Usage() { return nlohmann::json::parse(enforcer.UsageTodayJson()); }
    nlohmann::json Violations() { return nlohmann::json::parse(enforcer.ConsumeViolationsJson()); }
};

TEST_F(EnforcerFixture, UsageCountsOpeningsAndWholeSecondsUnderAnHour) {
    enforcer.OnForeground("/usr/bin/editor", 1);
    clock.advanceMillis(2'900);
    enforcer.OnForeground("/usr/bin/explorer.exe", 2);  // never enforced: its time credits nobody
    clock.advanceMillis(1'000);
    enforcer.OnForeground("/usr/bin/editor", 1);  // the same program again: no new opening
    clock.advanceMillis(500);
    enforcer.OnForeground("/opt/game/Game", 3);
    clock.advanceMillis(3'599'000);
    enforcer.OnForeground("/usr/bin/editor", 1);
    clock.advanceMillis(3'600'000);
    enforcer.OnForeground("/opt/game/Game", 3);  // an hour or more: nothing credited
    EXPECT_EQ(Usage(),
              nlohmann::json::parse(
                  R"({"editor.exe":{"seconds":2,"opens":2},"game.exe":{"seconds":3599,"opens":2}})"));
    // The exact text: no blanks, members in name order, seconds before opens.
    clock.advanceMillis(10'000);
    EXPECT_EQ(enforcer.UsageTodayJson(),
              R"({"editor.exe":{"seconds":2,"opens":2},"game.exe":{"seconds":3609,"opens":2}})");
}

TEST_F(EnforcerFixture, OwnAndSystemProgramsAreNeverTrackedChallengedOrShielded) {
    enforcer.SetBlockedApps({"tavix.exe", "explorer.exe", "taskmgr.exe"});
    enforcer.SetFrictionApps({"explorer.exe"});
    enforcer.SetEnabled(true);
    for (const char* p : {"/opt/tavix/tavix", "C:\\Windows\\explorer.exe", "/x/Taskmgr.exe"})
        enforcer.OnForeground(p, 9);
    EXPECT_EQ(enforcer.UsageTodayJson(), "{}");
    EXPECT_EQ(enforcer.ConsumeViolationsJson(), "[]");
    EXPECT_EQ(enforcer.TakePendingChallenge(), "");
    EXPECT_TRUE(desktop.calls.empty());
    enforcer.OnForeground("", 9);  // unknown program: ignored
    EXPECT_EQ(enforcer.UsageTodayJson(), "{}");
}

TEST_F(EnforcerFixture, DayChangeClearsUsageAndCreditsNeitherDay) {
    enforcer.OnForeground("/usr/bin/editor", 1);
    clock.advanceMillis(30'000);
    EXPECT_EQ(Usage()["editor.exe"]["seconds"], 30);
    clock.advanceMillis(24 * 3600 * 1000LL);     // the next day, same program still in front
    EXPECT_EQ(enforcer.UsageTodayJson(), "{}");  // a usage query counts no opening
    clock.advanceMillis(5'000);
    EXPECT_EQ(enforcer.UsageTodayJson(), "{}");
    enforcer.OnForeground("/usr/bin/editor", 1);
    EXPECT_EQ(Usage()["editor.exe"]["opens"], 1);
}

TEST_F(EnforcerFixture, FrictionProgramStepsBackUntilABreakIsGranted) {
    enforcer.SetFrictionApps({"C:\\Apps\\Video.exe", "", "/usr/bin/Video"});
    EXPECT_EQ(enforcer.FrictionApps(), (std::set<std::string>{"video", "video.exe"}));
    enforcer.OnForeground("/usr/bin/video", 4);
    EXPECT_EQ(desktop.calls, (std::vector<std::string>{"minimise 4", "raise own"}));
    EXPECT_EQ(enforcer.TakePendingChallenge(), "video.exe");
    EXPECT_EQ(enforcer.TakePendingChallenge(), "");

    enforcer.GrantChallengeBreak("video.exe", 0);
    enforcer.GrantChallengeBreak("", 5);
    enforcer.GrantChallengeBreak("/x/", 5);
    EXPECT_TRUE(enforcer.Grants().empty());
    enforcer.GrantChallengeBreak("/usr/bin/Video.exe", 15);
    desktop.calls.clear();
    clock.advanceMillis(15 * 60'000 - 1);
    enforcer.OnForeground("/usr/bin/video", 4);
    EXPECT_TRUE(desktop.calls.empty());  // the break is live
    clock.advanceMillis(1);
    enforcer.OnForeground("/usr/bin/video", 4);  // it ends exactly at its end time
    EXPECT_EQ(enforcer.TakePendingChallenge(), "video.exe");
    // A huge grant saturates instead of overflowing.
    enforcer.GrantChallengeBreak("video.exe", std::int64_t{1} << 40);
    EXPECT_GT(enforcer.Grants().at("video.exe"), clock.nowMillis());
}

TEST_F(EnforcerFixture, BlockedProgramIsShieldedAndRecordedOncePerFiveSeconds) {
    enforcer.SetBlockedApps({"/opt/Game/GAME.exe", "chat.exe"});
    enforcer.SetModeAndTask("strict", "Write report");
    enforcer.OnForeground("/opt/game/game.exe", 7);
    EXPECT_TRUE(desktop.calls.empty());  // enforcement is off
    enforcer.SetEnabled(true);
    // The shield and the record name the program as the app knows it, never by its window title.
    desktop.titles[7] = "Untitled document";
    enforcer.SetBlockDetails({{"game.exe", {"", "Game \"Deluxe\"\t\\"}}});
    enforcer.OnForeground("/opt/game/game.exe", 7);
    clock.advanceMillis(4'999);
    enforcer.OnForeground("/opt/game/game.exe", 7);  // shielded again, not recorded
    EXPECT_EQ(desktop.calls.back(), "shield Game \"Deluxe\"\t\\ strict focus 7");
    clock.advanceMillis(1);
    enforcer.SetModeAndTask("", "");  // an empty mode keeps "strict"; no task: the kind is "rule"
    enforcer.OnForeground("/opt/game/game.exe", 8);
    EXPECT_EQ(desktop.calls.back(), "shield Game \"Deluxe\"\t\\ strict rule 8");
    enforcer.OnForeground("/usr/bin/chat", 9);  // "chat.exe" is blocked under the identity of /usr/bin/chat
    std::string text = enforcer.ConsumeViolationsJson();
    auto v = nlohmann::json::parse(text);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0]["appName"], "Game \"Deluxe\"\t\\");
    EXPECT_EQ(v[0]["taskTitle"], "Write report");
    EXPECT_EQ(v[0]["disciplineMode"], "strict");
    EXPECT_EQ(v[1]["timestamp"].get<std::int64_t>() - v[0]["timestamp"].get<std::int64_t>(), 5000);
    EXPECT_EQ(v[2]["appName"], "chat");  // no name from the app: the exe name without ".exe"
    EXPECT_EQ(v[2]["packageName"], "/usr/bin/chat");
    EXPECT_EQ(text.substr(0, text.find(",\"packageName\"")),
              "[{\"id\":\"\",\"timestamp\":" + std::to_string(v[0]["timestamp"].get<std::int64_t>()));
    EXPECT_NE(text.find(R"("reason":"Opened a blocked app during a focus session","source":"focus"})"),
              std::string::npos);
    EXPECT_EQ(enforcer.ConsumeViolationsJson(), "[]");

    // Off and on again: the same program is recorded again at once.
    enforcer.SetEnabled(false);
    EXPECT_EQ(desktop.calls.back(), "hide shield");
    desktop.foreground = 8;
    desktop.paths[8] = "/opt/game/game.exe";
    enforcer.SetEnabled(true);  // checks the window in front at once
    EXPECT_EQ(Violations().size(), 1u);
}

// The app tells what blocks each program: the shield is worded by it and the record carries it.
TEST_F(EnforcerFixture, TheBlockingSourceWordsTheShieldAndTheRecord) {
    enforcer.SetBlockedApps({"game.exe", "chat.exe", "boss.exe", "misc.exe"});
    enforcer.SetBlockDetails({{"/opt/Game.EXE", {"focus", "Game"}},
                              {"chat.exe", {"rule", ""}},
                              {"boss.exe", {"managed", "Boss Tool"}},
                              {"misc.exe", {"something else", ""}}});
    enforcer.SetModeAndTask("gentle", "Essay");
    enforcer.SetEnabled(true);
    struct Case {
        const char* path;
        const char* shield;
        const char* source;
        const char* task;
        const char* reason;
    } cases[] = {
        {"/opt/game/game", "shield Game gentle focus 11", "focus", "Essay",
         "Opened a blocked app during a focus session"},
        {"/usr/bin/chat", "shield chat gentle rule 12", "rule", "", "Opened an app blocked by a rule"},
        {"/usr/bin/boss", "shield Boss Tool gentle managed 13", "managed", "",
         "Opened an app blocked by a managed session"},
        // A source the enforcer does not know is dropped: the task title decides, as without one.
        {"/usr/bin/misc", "shield misc gentle focus 14", "focus", "Essay",
         "Opened a blocked app during a focus session"},
    };
    WindowId w = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        enforcer.OnForeground(c.path, ++w);
        EXPECT_EQ(desktop.calls.back(), c.shield);
        auto v = Violations();
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0]["source"], c.source);
        EXPECT_EQ(v[0]["taskTitle"], c.task);
        EXPECT_EQ(v[0]["reason"], c.reason);
    }
}

TEST_F(EnforcerFixture, GuardKillsAreRecordedOncePerProgramWithinFiveSecondsAndAttributed) {
    enforcer.SetBlockedApps({"calc.exe", "chat.exe", "plain.exe"});
    enforcer.SetBlockDetails({{"calc.exe", {"focus", "Calculator"}}, {"chat.exe", {"rule", ""}}});
    enforcer.SetModeAndTask("beast", "Essay");
    enforcer.SetEnabled(true);
    struct Step {
        std::int64_t advanceMs;
        const char* exe;
        const char* source;  // of the answer; "" for no answer
        const char* name;
        bool recorded;
    } steps[] = {
        {0, "calc.exe", "focus", "Calculator", true},
        {4'999, "CALC.exe", "focus", "Calculator", false},  // the same program within 5 s
        {1, "chat.exe", "rule", "chat", true},              // another program at once
        {0, "calc.exe", "focus", "Calculator", true},       // 5 s after its first record
        {0, "plain.exe", "focus", "plain", true},           // blocked, nothing said: the task decides
        {0, "other.exe", "rule", "other", true},            // not blocked here: a rule of the guard's
        {0, "bad|name.exe", "", "", false},
        {0, "", "", "", false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.exe);
        clock.advanceMillis(s.advanceMs);
        GuardKill kill = enforcer.RecordGuardKill(s.exe);
        EXPECT_EQ(kill.source, s.source);
        EXPECT_EQ(kill.name, s.name);
        EXPECT_EQ(kill.recorded, s.recorded);
    }
    auto v = Violations();
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v[0]["packageName"], "calc.exe");
    EXPECT_EQ(v[0]["appName"], "Calculator");
    EXPECT_EQ(v[0]["taskTitle"], "Essay");
    EXPECT_EQ(v[0]["disciplineMode"], "beast");
    EXPECT_EQ(v[1]["source"], "rule");
    EXPECT_EQ(v[1]["taskTitle"], "");
    EXPECT_EQ(v[1]["reason"], "Opened an app blocked by a rule");
    EXPECT_EQ(v[2]["timestamp"].get<std::int64_t>() - v[0]["timestamp"].get<std::int64_t>(), 5000);
    EXPECT_EQ(v[4]["source"], "rule");

    // A shield and the guard's kill of the same launch are one violation.
    desktop.paths[30] = "/usr/bin/chat";
    clock.advanceMillis(10'000);
    enforcer.OnForeground("/usr/bin/chat", 30);
    EXPECT_FALSE(enforcer.RecordGuardKill("chat.exe").recorded);
    EXPECT_EQ(Violations().size(), 1u);
}

// Kills of programs that alternate: each program's repeats within 5 s of its recorded kill count once,
// whatever was killed in between; a kill 5 s or more after it counts again.
TEST(GuardKillSequences, EachProgramCountsOncePerFiveSecondsWhateverRunsBetween) {
    struct Kill {
        std::int64_t atMs;
        const char* exe;
    };
    const struct {
        const char* name;
        std::vector<Kill> kills;
        std::vector<const char*> recorded;  // in order
    } cases[] = {
        {"A B A within 5 s", {{0, "a.exe"}, {1'000, "b.exe"}, {2'000, "a.exe"}}, {"a.exe", "b.exe"}},
        {"A B A B within 5 s",
         {{0, "a.exe"}, {1'000, "b.exe"}, {2'000, "a.exe"}, {3'000, "b.exe"}},
         {"a.exe", "b.exe"}},
        {"A B A, the second A 5 s after the first",
         {{0, "a.exe"}, {1'000, "b.exe"}, {5'000, "a.exe"}},
         {"a.exe", "b.exe", "a.exe"}},
        {"A B A B, each repeat 5 s after its program",
         {{0, "a.exe"}, {1'000, "b.exe"}, {5'000, "a.exe"}, {6'000, "b.exe"}},
         {"a.exe", "b.exe", "a.exe", "b.exe"}},
        {"A A A over 9 s: the window runs from the recorded kill",
         {{0, "a.exe"}, {4'000, "a.exe"}, {8'000, "a.exe"}},
         {"a.exe", "a.exe"}},
        {"A B C A within 5 s",
         {{0, "a.exe"}, {1'000, "b.exe"}, {2'000, "c.exe"}, {4'999, "a.exe"}},
         {"a.exe", "b.exe", "c.exe"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock{1'767'250'800'000'000};
        ForegroundEnforcer enforcer{nullptr, &clock, "tavix.exe"};
        enforcer.SetBlockedApps({"a.exe", "b.exe", "c.exe"});
        enforcer.SetEnabled(true);
        std::int64_t at = 0;
        for (const Kill& k : c.kills) {
            clock.advanceMillis(k.atMs - at);
            at = k.atMs;
            enforcer.RecordGuardKill(k.exe);
        }
        std::vector<std::string> got;
        for (const auto& v : nlohmann::json::parse(enforcer.ConsumeViolationsJson()))
            got.push_back(v["packageName"].get<std::string>());
        EXPECT_EQ(got, std::vector<std::string>(c.recorded.begin(), c.recorded.end()));
    }
}

TEST_F(EnforcerFixture, AWindowShownWithoutFocusIsShieldedButNotCountedAsOpened) {
    enforcer.SetBlockedApps({"xclock.exe", "video.exe", "tavix.exe"});
    enforcer.SetFrictionApps({"video.exe"});
    enforcer.SetEnabled(true);
    desktop.titles[5] = "xclock";
    enforcer.OnWindowShown("/usr/bin/xclock", 5);
    EXPECT_EQ(desktop.calls, (std::vector<std::string>{"minimise 5", "shield xclock balanced rule 5"}));
    EXPECT_EQ(Violations().size(), 1u);
    EXPECT_EQ(enforcer.UsageTodayJson(), "{}");  // usage follows the window in front only

    desktop.calls.clear();
    enforcer.OnWindowShown("/usr/bin/video", 6);    // friction: steps back when it comes to the front
    enforcer.OnWindowShown("/opt/tavix/tavix", 7);  // our own
    enforcer.OnWindowShown("", 8);                  // no program known
    EXPECT_TRUE(desktop.calls.empty());
    EXPECT_EQ(enforcer.TakePendingChallenge(), "");
    enforcer.SetEnabled(false);
    desktop.calls.clear();
    enforcer.OnWindowShown("/usr/bin/xclock", 5);
    EXPECT_TRUE(desktop.calls.empty());
}

TEST_F(EnforcerFixture, FrictionWinsOverBlockingUntilAGrantIsLive) {
    enforcer.SetBlockedApps({"video.exe"});
    enforcer.SetFrictionApps({"video.exe"});
    enforcer.SetEnabled(true);
    enforcer.OnForeground("/usr/bin/video", 4);
    EXPECT_EQ(enforcer.ConsumeViolationsJson(), "[]");
    EXPECT_EQ(enforcer.TakePendingChallenge(), "video.exe");
    // A live grant lets the program through: neither challenged nor shielded.
    enforcer.GrantChallengeBreak("video.exe", 5);
    desktop.calls.clear();
    enforcer.OnForeground("/usr/bin/video", 4);
    EXPECT_TRUE(desktop.calls.empty());
    EXPECT_EQ(enforcer.ConsumeViolationsJson(), "[]");
    // During a managed session the block stays; the friction step still honours the grant.
    enforcer.SetManagedActive(true);
    enforcer.OnForeground("/usr/bin/video", 4);
    EXPECT_EQ(Violations().size(), 1u);
    EXPECT_EQ(enforcer.TakePendingChallenge(), "");
}

// An unblock grant really unblocks one program while it is live (never in a managed session);
// when it ends, the next look at the window in front blocks the program again.
TEST_F(EnforcerFixture, UnblockGrantsTable) {
    struct Case {
        const char* name;
        std::int64_t grantMinutes;  // 0: no grant
        std::int64_t advanceMillis;
        bool managed;
        bool shielded;
    };
    const Case cases[] = {
        {"no grant", 0, 0, false, true},
        {"live grant", 10, 0, false, false},
        {"a millisecond before its end", 10, 10 * 60'000 - 1, false, false},
        {"exactly at its end", 10, 10 * 60'000, false, true},
        {"long expired", 1, 24 * 3600'000LL, false, true},
        {"managed session", 10, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDesktop d;
        ManualClock k{1'767'250'800'000'000};
        ForegroundEnforcer e{&d, &k, "tavix.exe"};
        e.SetBlockedApps({"game.exe", "chat.exe"});
        e.SetManagedActive(c.managed);
        e.SetEnabled(true);
        if (c.grantMinutes) e.GrantChallengeBreak("C:\\Games\\Game.exe", c.grantMinutes);
        k.advanceMillis(c.advanceMillis);
        d.foreground = 3;
        d.paths[3] = "/opt/game/game.exe";
        e.RecheckForeground();
        bool shielded = !d.calls.empty() && d.calls.back().rfind("shield ", 0) == 0;
        EXPECT_EQ(shielded, c.shielded);
        bool live = c.grantMinutes && !c.managed && c.advanceMillis < c.grantMinutes * 60'000;
        EXPECT_EQ(e.UnblockedByGrant(), live ? std::set<std::string>{"game.exe"} : std::set<std::string>{});
        EXPECT_EQ(e.NextGrantEnd() != 0, c.grantMinutes && c.advanceMillis < c.grantMinutes * 60'000);
        // Another blocked program is never let through by this grant.
        e.OnForeground("/usr/bin/chat", 5);
        EXPECT_EQ(d.calls.back().rfind("shield chat", 0), 0u);
    }
}

TEST_F(EnforcerFixture, NextGrantEndIsTheEarliestLiveOne) {
    EXPECT_EQ(enforcer.NextGrantEnd(), 0);
    const std::int64_t now = clock.nowMillis();
    enforcer.GrantChallengeBreak("a.exe", 30);
    enforcer.GrantChallengeBreak("b.exe", 5);
    enforcer.GrantChallengeBreak("c.exe", 1);
    EXPECT_EQ(enforcer.NextGrantEnd(), now + 60'000);
    clock.advanceMillis(60'000);  // c has ended
    EXPECT_EQ(enforcer.NextGrantEnd(), now + 5 * 60'000);
    EXPECT_EQ(enforcer.UnblockedByGrant(), (std::set<std::string>{"a.exe", "b.exe"}));
    enforcer.GrantChallengeBreak("a.exe", 2);  // a shorter new grant shortens it
    EXPECT_EQ(enforcer.NextGrantEnd(), now + 3 * 60'000);
}

TEST_F(EnforcerFixture, UsageAcrossMidnightInTheLocalZone) {
    testsupport::ScopedEnv zone{"TZ", "Europe/Berlin"};
    reloadTimeZone();
    clock.setMillis(1'767'221'940'000);  // 2025-12-31T22:59:00Z = 23:59 in Berlin
    enforcer.OnForeground("/usr/bin/editor", 1);
    clock.advanceMillis(30'000);
    EXPECT_EQ(Usage()["editor.exe"]["seconds"], 30);
    clock.advanceMillis(40'000);  // 00:00:10 local: a new day
    enforcer.OnForeground("/usr/bin/mail", 2);
    EXPECT_EQ(enforcer.UsageTodayJson(), R"({"mail.exe":{"seconds":0,"opens":1}})");
}

TEST(EnforcerText, JsonEscapeAndShieldLabels) {
    EXPECT_EQ(JsonEscape("a\"b\\c\td\ne\rf\x1bg/h\x7f"), "a\\\"b\\\\c\\td\\ne\\rf\\u001bg/h\x7f");
    EXPECT_EQ(JsonEscape("caf\xC3\xA9 \xF0\x9F\x98\x80"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
    EXPECT_EQ(JsonEscape("bad\xFF\xC3"), "bad\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_TRUE(nlohmann::json::accept("\"" + JsonEscape(std::string("\x01\x02\xC0\x80", 4)) + "\""));

    // The program's name, never the window's title: the entry's name when the app sent one, else
    // the exe name without ".exe".
    EXPECT_EQ(ShieldLabelFor("", "C:\\Program Files\\chrome.exe"), "chrome");
    EXPECT_EQ(ShieldLabelFor("", "/opt/my.tool.exe"), "my.tool");
    EXPECT_EQ(ShieldLabelFor("", "/usr/bin/firefox"), "firefox");
    EXPECT_EQ(ShieldLabelFor("Mail", "/usr/bin/mail"), "Mail");
    std::string longTitle;
    for (int i = 0; i < 300; ++i) longTitle += "\xC3\xA9";
    EXPECT_EQ(ShieldLabelFor(longTitle, "/x").size(), 255u * 2);
}

}  // namespace
}  // namespace tavix::runner
