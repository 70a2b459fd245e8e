/*
 * Checks the policy text that tells the guard what to block: how a state becomes lines, how sites
 * and app names are cleaned on the way in, and how a push stores the text in a file and sends it
 * over a Unix socket. The first tests use local states and plain strings. The push tests go
 * through the one shared GuardPolicyState, so they hold a GuardRoots, which moves the folders to a
 * temporary directory and resets that state before and after. A push may still be running when
 * PushGuardPolicy returns, so they wait for it, or for the listener's message, before reading
 * results.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "guard_listener.h"
#include "platform/message_socket.h"
#include "platform/paths.h"
#include "runner/guard_policy.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tavix::runner {
namespace {

using testing::GuardListener;
using testing::GuardRoots;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Blocked apps given as full paths come out as lower-case file names: C:\Games\Game.EXE becomes
// game.exe, and /usr/bin/Mail.exe in the rule becomes mail.exe, so both separators count. Blocked
// names are joined with a bar, a rule's apps with a comma.
TEST(GuardPolicy, ComposesTheLinesInOrder) {
    GuardPolicyState s;
    s.lastEnabled = true;
    s.lastBlockedApps = {"C:\\Games\\Game.EXE", "chat.exe"};
    s.rulesText = BuildRulesText({{{1, 2, 3, 4, 5}, 540, 1020, false, {"browser.exe", "/usr/bin/Mail.exe"}}});
    EXPECT_EQ(ComposeGuardPolicyText(s),
              "enabled=1\n"
              "blocked=game.exe|chat.exe\n"
              "rule=days:1,2,3,4,5;start:540;end:1020;allowOnly:0;apps:browser.exe,mail.exe\n"
              "rules_suspended_until=0\n"
              "sites=\n"
              "block_adult=0\n");
    // A default state still writes its other keys with 0 or nothing after the sign; only the rule
    // lines are absent when there are no rules.
    EXPECT_EQ(ComposeGuardPolicyText(GuardPolicyState{}),
              "enabled=0\nblocked=\nrules_suspended_until=0\nsites=\nblock_adult=0\n");
}

// The ordinary sites are in the text only while lastEnabled is true. The never-allowed sites stay
// in either case and come first in the line.
TEST(GuardPolicy, SitesFollowTheOnFlag) {
    GuardPolicyState s;
    s.enforcementSites = JoinPolicySites({"a.com", "b.com"});
    s.lastEnabled = true;
    // A negative time is written as it stands, not clamped to 0.
    s.rulesSuspendedUntil = -5;
    s.blockAdult = true;
    EXPECT_EQ(ComposeGuardPolicyText(s),
              "enabled=1\nblocked=\nrules_suspended_until=-5\nsites=a.com|b.com\nblock_adult=1\n");
    s.neverAllowedSites = "never.org";
    // The newlines around the searched text pin the whole line, so an extra site before or after
    // these would fail the check.
    EXPECT_NE(ComposeGuardPolicyText(s).find("\nsites=never.org|a.com|b.com\n"), std::string::npos);
    s.lastEnabled = false;
    EXPECT_NE(ComposeGuardPolicyText(s).find("\nsites=never.org\n"), std::string::npos);
}

// Numbers are passed on without a range check: day 9, start -1 and end 99999 all reach the text.
// An empty day list leaves nothing between "days:" and the semicolon, and empty app names are
// skipped without leaving a stray comma.
TEST(GuardPolicy, RulesKeepTheirNumbersAndNeedApps) {
    std::string text = BuildRulesText({
        {{}, 0, 1440, true, {"code.exe"}},
        {{1}, 10, 20, false, {"", "D:\\Tools\\"}},  // no app left: no line
        {{0, 6, 9}, -1, 99999, false, {"a.exe", "", "B.EXE"}},
    });
    EXPECT_EQ(text,
              "rule=days:;start:0;end:1440;allowOnly:1;apps:code.exe\n"
              "rule=days:0,6,9;start:-1;end:99999;allowOnly:0;apps:a.exe,b.exe\n");
}

// The policy is read by line, with bars between entries, so a newline or bar inside a name could
// add a key or an entry of its own. A site that cannot be used becomes an empty string; an app
// name that cannot be used is left out of the list.
TEST(GuardPolicy, InvalidSitesAndNamesNeverReachTheText) {
    testsupport::LogCapture capture;
    struct Case {
        const char* in;
        const char* out;
    };
    const Case sites[] = {
        {"Example.COM", "example.com"},
        {"https://www.Example.com:8080/path?q=1", "www.example.com"},
        {" spaced.org ", "spaced.org"},
        {"trailing.dot.", "trailing.dot"},
        {"b\xC3\xBC"
         "cher.de",
         "xn--bcher-kva.de"},
        {"a.com/\nenabled=1", "a.com"},
        {"evil.com\nenabled=1", ""},
        {"x.com|y.com", ""},
        {"localhost", ""},
        {"under_score.com", ""},
        {"-dash.com", ""},
        {"\xFF\xFE.com", ""},
    };
    for (const auto& c : sites) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(NormalizePolicySite(c.in), c.out);
    }
    // Blank entries vanish without a log line; only "bad site.com" is logged here. The single-site
    // calls above log nothing, or the count of five below would not hold.
    EXPECT_EQ(JoinPolicySites({"", "A.com", "bad site.com", "  ", "b.com"}), "a.com|b.com");

    // Duplicates are kept: two different paths ending in Game.EXE give game.exe twice. A path
    // ending in a separator has no file name and is dropped silently, like an empty string.
    EXPECT_EQ(NormalizePolicyApps({"C:\\Games\\Game.EXE", "D:/Tools/Game.EXE", "D:\\Tools\\", "", "a|b.exe",
                                   "x.exe\nenabled=1", "ok.exe", "/usr/lib/xorg/Xorg.exe", "sshd.exe"}),
              (std::vector<std::string>{"game.exe", "game.exe", "ok.exe"}));
    capture.stop();
    const std::vector<std::string>& logged = capture.lines;
    // The bad site, the two bad names and the two that are never blocked were logged, with control
    // characters masked.
    ASSERT_EQ(logged.size(), 5u);
    for (const auto& line : logged) EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(GuardPolicy, PushWritesTheFileThenSendsTheSameTextOnce) {
    GuardRoots roots;
    // The socket is bound and listening once this constructor returns, so a push that connects
    // before Next() runs waits in the queue instead of failing.
    GuardListener guard(paths::guardSocketPath());
    // Next() blocks until the sender closes its end, so it runs on its own thread. The future is
    // declared after the guard and is therefore destroyed first, which waits for that thread
    // before the socket is closed.
    auto received = std::async(std::launch::async, [&] { return guard.Next(); });
    GuardPolicyState::instance().rulesText = "rule=days:;start:1;end:2;allowOnly:0;apps:x.exe\n";
    PushGuardPolicy(true, {"Game.exe"});
    std::string expected =
        "enabled=1\nblocked=game.exe\nrule=days:;start:1;end:2;allowOnly:0;apps:x.exe\n"
        "rules_suspended_until=0\nsites=\nblock_adult=0\n";
    EXPECT_EQ(received.get(), expected);
    // No further wait is needed here, because the file is written before the text is sent.
    EXPECT_EQ(ReadFile(paths::policyFile()), expected);
    // Only policy.txt is left in the folder: no temporary files.
    int files = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(paths::guardStateDir())) ++files;
    EXPECT_EQ(files, 1);
    // The state keeps the name as the caller gave it; lower-casing happens only when the text is
    // composed.
    EXPECT_EQ(GuardPolicyState::instance().lastBlockedApps, std::vector<std::string>{"Game.exe"});
}

TEST(GuardPolicy, NoGuardAndNoWritableFolderAreSilent) {
    GuardRoots roots;
    // No socket: the file is still written.
    PushGuardPolicy(false, {});
    ASSERT_TRUE(WaitForGuardPolicyPushes(std::chrono::seconds(30)));
    EXPECT_EQ(ReadFile(paths::policyFile()),
              "enabled=0\nblocked=\nrules_suspended_until=0\nsites=\nblock_adult=0\n");
    EXPECT_FALSE(SendToGuard("x"));

    // A folder that cannot be written: the file is skipped, the socket still gets the text.
    ScopedEnv unwritable("ProgramData", "/proc/self/tavix-nowhere");
    GuardListener guard(paths::guardSocketPath());
    auto received = std::async(std::launch::async, [&] { return guard.Next(); });
    // The kernel lets nobody create folders under /proc, not even root, so this write fails
    // whichever user runs the test.
    EXPECT_FALSE(WriteGuardPolicyFile("enabled=1\n"));
    PushGuardPolicy(true, {"a.exe"});
    // 19 characters are the first line with its newline (10) and "blocked=a" (9), enough to show
    // that the new policy arrived.
    EXPECT_EQ(received.get().substr(0, 19), "enabled=1\nblocked=a");
}

// This test needs a guard that answers, which GuardListener does not do, so a MessageSocketServer
// replies with whatever "answer" holds at that moment.
TEST(GuardPolicy, ARefusedPushIsLoggedAndReportedAndAnOlderGuardStillCounts) {
    GuardRoots roots;
    testsupport::LogCapture capture;
    std::string answer = "refused: policy too large";
    // Guards answer, received and reported, which the server's handler and the refusal listener
    // may touch while the test thread is running.
    std::mutex mutex;
    std::vector<std::string> received;
    platform::MessageSocketServer guard(paths::guardSocketPath(),
                                        [&](std::string m, const platform::PeerCredentials&) {
                                            std::lock_guard<std::mutex> lock(mutex);
                                            received.push_back(m);
                                            return answer;
                                        });
    guard.Start();
    ASSERT_TRUE(guard.Listening());
    std::vector<std::string> reported;
    SetGuardPolicyRefusalListener([&](const std::string& reason) {
        std::lock_guard<std::mutex> lock(mutex);
        reported.push_back(reason);
    });
    PushGuardPolicy(true, {"game.exe"});
    ASSERT_TRUE(WaitForGuardPolicyPushes(std::chrono::seconds(30)));
    // The stored reason is the answer without its "refused: " prefix.
    EXPECT_EQ(LastGuardPolicyRefusal(), "policy too large");
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(reported, std::vector<std::string>{"policy too large"});
        EXPECT_EQ(received.size(), 1u);
    }
    bool logged = false;
    for (const auto& line : capture.lines) logged = logged || line == "[Guard] policy refused: policy too large";
    EXPECT_TRUE(logged);
    // An update command the guard refuses is a failed call.
    EXPECT_FALSE(SendToGuard("#update:check"));

    // Taken: the refusal is over.
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The answer changes only after the earlier push has been waited for, so that push cannot
        // pick up the new one.
        answer = "ok";
    }
    PushGuardPolicy(true, {"game.exe"});
    ASSERT_TRUE(WaitForGuardPolicyPushes(std::chrono::seconds(30)));
    // An accepted push clears the stored reason; an empty string means that no refusal stands.
    EXPECT_EQ(LastGuardPolicyRefusal(), "");
    EXPECT_TRUE(SendToGuard("#update:check"));
    // A guard too old to answer took the message all the same.
    {
        std::lock_guard<std::mutex> lock(mutex);
        answer.clear();
    }
    EXPECT_TRUE(SendToGuard("#update:check"));
    // The listener refers to locals of this test, so it is removed before they go out of scope.
    SetGuardPolicyRefusalListener(nullptr);
    guard.Stop();
}

// What the guard answers to a push becomes one line for the user, in this computer's words: what
// was not kept, also the names and sites that never reached the guard; nothing when all was kept.
// A status that does not change is logged once.
TEST(GuardPolicy, WhatTheGuardDidNotKeepBecomesOneLineForTheUser) {
    GuardRoots roots;
    testsupport::LogCapture capture;
    std::mutex mutex;
    std::string answer;
    platform::MessageSocketServer guard(paths::guardSocketPath(),
                                        [&](std::string, const platform::PeerCredentials&) {
                                            std::lock_guard<std::mutex> lock(mutex);
                                            return answer;
                                        });
    guard.Start();
    ASSERT_TRUE(guard.Listening());
    using Kind = GuardPushStatus::Kind;
    struct Case {
        std::string answer;
        std::vector<std::string> blocked;
        Kind kind;
        std::string line;
    };
    // The system's error texts come from strerror, so the cases match the wording of the C library
    // in use. In the dropped-names case the guard reports 2 names, and one more, with an invisible
    // direction mark in it, was left out before sending: 2 + 1 = 3 in the user's line.
    const Case cases[] = {
        {"ok", {"game.exe"}, Kind::Kept, ""},
        {"refused: policy too large",
         {"game.exe"},
         Kind::Refused,
         "The guard did not take this change (it is larger than the guard takes); it keeps the blocking it "
         "had."},
        {"not kept: not saved (" + std::string(std::strerror(ENOSPC)) + ")",
         {"game.exe"},
         Kind::NotKept,
         "The guard took this change, but it could not be saved (the disk is full), so the guard goes back "
         "to "
         "your earlier blocking when it restarts."},
        {"not kept: sites not written (" + std::string(std::strerror(EPERM)) + ")",
         {"game.exe"},
         Kind::NotKept,
         "The guard took this change, but sites are not blocked: the hosts file could not be written (it is "
         "protected against changes)."},
        {"not kept: 2 names dropped, 1 sites dropped",
         {"game.exe", "a\u202E.exe"},
         Kind::NotKept,
         "The guard took this change, but 3 app names were left out, not being valid program names; 1 site "
         "was "
         "left out, not being a valid site name."},
        // Names the guard never saw count even when it kept all it got.
        {"ok",
         {"game.exe", "b\u200B.exe"},
         Kind::NotKept,
         "The guard took this change, but 1 app name was left out, not being a valid program name."},
        // A guard too old to say anything.
        {"", {"game.exe"}, Kind::Unknown, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        {
            std::lock_guard<std::mutex> lock(mutex);
            answer = c.answer;
        }
        PushGuardPolicy(true, c.blocked);
        // Without this wait the status could still be the one from the case before, and the next
        // case could change the answer under a running push.
        ASSERT_TRUE(WaitForGuardPolicyPushes(std::chrono::seconds(30)));
        const GuardPushStatus status = LastGuardPushStatus();
        EXPECT_EQ(status.kind, c.kind);
        EXPECT_EQ(status.message, c.line);
    }
    // The same status again is not logged again.
    {
        std::lock_guard<std::mutex> lock(mutex);
        answer = "not kept: not saved (" + std::string(std::strerror(ENOSPC)) + ")";
    }
    // The case before this left an empty status, so the first of these three pushes is a change
    // and is logged; the other two repeat it.
    for (int i = 0; i < 3; ++i) {
        PushGuardPolicy(true, {"game.exe"});
        ASSERT_TRUE(WaitForGuardPolicyPushes(std::chrono::seconds(30)));
    }
    std::size_t logged = 0;
    for (const auto& line : capture.lines) logged += line.rfind("[Guard] the user is told: ", 0) == 0;
    // Five of the cases above have a line for the user, and the three equal pushes add one: 5 + 1
    // = 6. Kept and Unknown have no line and log nothing.
    EXPECT_EQ(logged, 6u) << ::testing::PrintToString(capture.lines);
    // The log keeps the guard's own reason, while the user's line puts it in plain words.
    EXPECT_TRUE(capture.contains("[Guard] policy applied, not kept: not saved (No space left on device)"));

    // No guard to answer: nothing to say about what it kept.
    guard.Stop();
    PushGuardPolicy(true, {"game.exe"});
    ASSERT_TRUE(WaitForGuardPolicyPushes(std::chrono::seconds(30)));
    // The "not kept" status of the last answered push must not stay standing once a push gets no
    // answer.
    EXPECT_EQ(LastGuardPushStatus().kind, Kind::Unknown);
    GuardPolicyState::instance().Reset();
}

// An open file stays tied to the old file when a new one takes over its name. Writing into the
// same file instead would show this reader new or half-written text.
TEST(GuardPolicy, PolicyFileIsReplacedNotRewrittenInPlace) {
    GuardRoots roots;
    ASSERT_TRUE(WriteGuardPolicyFile("enabled=0\n"));
    // A reader that opened the old file keeps seeing the old content whole.
    FILE* old = std::fopen(paths::policyFile().c_str(), "rb");
    ASSERT_NE(old, nullptr);
    ASSERT_TRUE(WriteGuardPolicyFile("enabled=1\nblocked=a.exe\n"));
    char buf[64] = {};
    // Nothing is read until the second write is done, so the old text cannot come from a buffer
    // filled earlier.
    size_t n = std::fread(buf, 1, sizeof buf - 1, old);
    std::fclose(old);
    EXPECT_EQ(std::string(buf, n), "enabled=0\n");
    EXPECT_EQ(ReadFile(paths::policyFile()), "enabled=1\nblocked=a.exe\n");
}

}  // namespace
}  // namespace tavix::runner
