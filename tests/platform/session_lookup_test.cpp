// Finding a user's desktop session: logind (a stand-in on a private system bus) where it knows one,
// the user's own processes otherwise, and the launcher's warning when neither does.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "platform/fake/fake_process_runner.h"
#include "platform/user_session.h"
#include "tests/platform/private_bus.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tavix::platform {
namespace {

using namespace std::chrono_literals;
using testing_util::LogindSession;
using testing_util::LogindUser;
using testsupport::ScopedEnv;
using testsupport::TempDir;
namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

constexpr uid_t kUid = 4242;

// Builds the environment expected when logind is the only source. The bus address is derived from
// the runtime folder: /run/user/4242 gives unix:path=/run/user/4242/bus. Nothing is escaped here,
// so the case with a space in the folder spells out its map by hand.
Env LogindEnv(const std::string& display, const std::string& type = "x11",
              const std::string& runtime = "/run/user/4242") {
    Env env = {{"XDG_SESSION_TYPE", type},
               {"XDG_RUNTIME_DIR", runtime},
               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime + "/bus"}};
    // The maps are compared whole, so a session without an X display must lack the key; an empty
    // value would not match.
    if (!display.empty()) env["DISPLAY"] = display;
    return env;
}

// Gives each test its own bus and points the lookup at it. The order of the members matters: the
// bus puts its socket in dir, and the variable takes its address from the bus. Destruction runs
// the other way, so the variable is restored before the daemon and the folder go.
class SessionLookupTest : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so no lookup is made against a
    // bus that is not there.
    void SetUp() override { ASSERT_TRUE(bus.Running()) << "dbus-daemon did not start"; }

    TempDir dir;
    testing_util::PrivateSystemBus bus{dir.path()};
    ScopedEnv systemBus{"DBUS_SYSTEM_BUS_ADDRESS", bus.Address()};
};

TEST_F(SessionLookupTest, LogindNamesTheUsersDesktopSession) {
    struct Case {
        const char* what;
        std::vector<LogindUser> users;
        std::vector<LogindSession> sessions;
        std::optional<Env> expected;
    };
    const LogindUser user{kUid, "/run/user/4242", ""};
    // Each case holds what logind knows and the environment the lookup must make of it. Where
    // there are several sessions their displays differ, so the expected display tells which one
    // was chosen: with 7 on :62 and 8 on :63, a result of :63 means session 8.
    const Case cases[] = {
        {"an active X11 session",
         {user},
         {{"7", kUid, "x11", "user", "active", true, false, ":61"}},
         LogindEnv(":61")},
        {"the active session before the one logind calls the user's display",
         {{kUid, "/run/user/4242", "7"}},
         {{"7", kUid, "x11", "user", "online", false, false, ":62"},
          {"8", kUid, "x11", "user", "active", true, false, ":63"}},
         LogindEnv(":63")},
        {"logind's display session among inactive ones",
         {{kUid, "/run/user/4242", "8"}},
         {{"7", kUid, "x11", "user", "online", false, false, ":62"},
          {"8", kUid, "x11", "user", "online", false, false, ":64"}},
         LogindEnv(":64")},
        {"a Wayland session has no X display of its own",
         {user},
         {{"7", kUid, "wayland", "user", "active", true, false, ""}},
         LogindEnv("", "wayland")},
        {"text, greeter and closing sessions are no desktop",
         {user},
         {{"7", kUid, "tty", "user", "active", true, false, ""},
          {"8", kUid, "x11", "greeter", "active", true, false, ":65"},
          {"9", kUid, "x11", "user", "closing", false, false, ":66"}},
         std::nullopt},
        {"another user's session is not this user's",
         {user, {kUid + 1, "/run/user/4243", "8"}},
         {{"8", kUid + 1, "x11", "user", "active", true, false, ":67"}},
         std::nullopt},
        {"a user logind does not know", {}, {}, std::nullopt},
        {"an odd runtime folder is escaped in the bus address",
         {{kUid, "/run/user/42 42", ""}},
         {{"7", kUid, "x11", "user", "active", true, false, ":68"}},
         Env{{"DISPLAY", ":68"},
             {"XDG_SESSION_TYPE", "x11"},
             {"XDG_RUNTIME_DIR", "/run/user/42 42"},
             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/42%2042/bus"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Lives for one round, so a case sees only its own users and sessions, and none is left on
        // the bus after the loop.
        testing_util::LogindStandIn logind(bus.Address(), c.users, c.sessions);
        ASSERT_TRUE(logind.Ready());
        const LogindSessionLookup found = FindLogindSession(kUid);
        // Must hold for the cases without a session too: an answer that there is no desktop
        // session differs from getting no answer.
        EXPECT_TRUE(found.answered);
        EXPECT_EQ(found.session, c.expected);
    }
    // No logind on the bus, or no bus at all: logind did not answer.
    EXPECT_FALSE(FindLogindSession(kUid).answered);
    // Covers the fixture's address until the end of the test with a socket path that nothing
    // listens on.
    ScopedEnv noBus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "none").string());
    EXPECT_FALSE(FindLogindSession(kUid).answered);
}

// The user's processes fill in what logind does not know, from a process on logind's display; where
// logind knows no desktop session they tell it all.
TEST_F(SessionLookupTest, TheUsersProcessesFillInOrStandInForLogind) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start processes as another user";
    testing_util::TestUser user;
    ASSERT_TRUE(user.valid());
    // The copy is run by the other account, so it needs the execute bit for others that 0755
    // gives.
    fs::copy_file(testing_util::SleepProgram(), dir / "session");
    ::chmod((dir / "session").c_str(), 0755);
    // Serves only as text to compare; the test does not create this folder.
    const std::string runtime = "/run/user/" + std::to_string(user.uid());
    const LogindUser logindUser{user.uid(), runtime, ""};
    auto logindEnv = [&](const std::string& display, const std::string& type = "x11") {
        return LogindEnv(display, type, runtime);
    };
    // Pairs what logind reports with the variables of one process of the user, to show which
    // source wins for each variable.
    struct Case {
        const char* what;
        std::vector<LogindSession> sessions;  // none: no logind on the bus
        std::optional<bool> withLogind;
        std::vector<std::string> processEnv;  // none: no process of the user
        std::optional<Env> expected;
    };
    const std::vector<std::string> onSixtyOne = {"DISPLAY=:61", "XAUTHORITY=/x/a", "LANG=de_DE.UTF-8",
                                                 "DBUS_SESSION_BUS_ADDRESS=unix:abstract=/tmp/dbus-x",
                                                 "SECRET=not-for-the-session"};
    // The process is on logind's own display, so its XAUTHORITY, language and bus address are
    // taken, the last replacing the one derived from the runtime folder. SECRET is missing on
    // purpose: the whole maps are compared, so passing it on would fail the case.
    Env fromSixtyOne = logindEnv(":61");
    fromSixtyOne["XAUTHORITY"] = "/x/a";
    fromSixtyOne["LANG"] = "de_DE.UTF-8";
    fromSixtyOne["DBUS_SESSION_BUS_ADDRESS"] = "unix:abstract=/tmp/dbus-x";
    // The process is on :99 while logind says :61, so its XAUTHORITY and bus address belong to
    // another display and must not be mixed in.
    Env besideSixtyOne = logindEnv(":61");
    besideSixtyOne["LANG"] = "fr_FR.UTF-8";
    // Logind has no display to compare with here, so the process supplies both displays. Its bus
    // address wins, yet its XDG_RUNTIME_DIR of /elsewhere does not: the runtime folder stays the
    // one logind gave.
    Env wayland = logindEnv("", "wayland");
    wayland["DISPLAY"] = ":0";
    wayland["WAYLAND_DISPLAY"] = "wayland-0";
    wayland["XAUTHORITY"] = "/x/c";
    wayland["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/elsewhere/bus";
    const Case cases[] = {
        {"a process on logind's display",
         {{"7", user.uid(), "x11", "user", "active", true, false, ":61"}},
         true,
         onSixtyOne,
         fromSixtyOne},
        {"a process on another display gives only its language",
         {{"7", user.uid(), "x11", "user", "active", true, false, ":61"}},
         true,
         {"DISPLAY=:99", "XAUTHORITY=/x/b", "LANG=fr_FR.UTF-8", "DBUS_SESSION_BUS_ADDRESS=unix:path=/x/bus"},
         besideSixtyOne},
        {"a Wayland session takes its X display from the process",
         {{"7", user.uid(), "wayland", "user", "active", true, false, ""}},
         true,
         {"DISPLAY=:0", "WAYLAND_DISPLAY=wayland-0", "XAUTHORITY=/x/c", "XDG_RUNTIME_DIR=/elsewhere",
          "DBUS_SESSION_BUS_ADDRESS=unix:path=/elsewhere/bus"},
         wayland},
        {"logind alone",
         {{"7", user.uid(), "x11", "user", "active", true, false, ":61"}},
         true,
         {},
         logindEnv(":61")},
        {"logind knows only a text session",
         {{"7", user.uid(), "tty", "user", "active", true, false, ""}},
         true,
         {"DISPLAY=:70", "XAUTHORITY=/x/d"},
         Env{{"DISPLAY", ":70"}, {"XAUTHORITY", "/x/d"}}},
        {"no logind",
         {},
         false,
         {"DISPLAY=:71", "XDG_RUNTIME_DIR=/r"},
         Env{{"DISPLAY", ":71"}, {"XDG_RUNTIME_DIR", "/r"}}},
        {"nothing at all", {}, false, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<testing_util::LogindStandIn> logind;
        if (c.withLogind.value_or(false)) {
            logind = std::make_unique<testing_util::LogindStandIn>(
                bus.Address(), std::vector<LogindUser>{logindUser}, c.sessions);
            ASSERT_TRUE(logind->Ready());
        }
        pid_t session = -1;
        if (!c.processEnv.empty()) {
            session = testing_util::SpawnAs(user.uid(), user.gid(), (dir / "session").string(), {"60"},
                                            c.processEnv);
            ASSERT_GT(session, 0);
            // Waits until the new process can be seen with its variables; otherwise the check
            // below could run too early and find only what logind knows.
            ASSERT_TRUE(
                testing_util::WaitUntil([&] { return FindSessionEnvironment(user.uid()).has_value(); }, 5s));
        }
        // A mismatch does not end the test here, so the process is still killed and the remaining
        // cases run.
        EXPECT_EQ(DesktopSessionEnvironment(user.uid()), c.expected);
        testing_util::KillAndReap(session);
    }
}

// A stand-in environment source: reading the stalled process never answers until let go (as with a
// FUSE file mapped over its environment whose daemon is silent); the others are read as usual.
struct StallingSource {
    // Guards letGo and reads, which the reading threads and the test both use.
    std::mutex mutex;
    std::condition_variable released;
    bool letGo = false;
    pid_t stalled = 0;
    // Counts reads begun for each process, including those still waiting.
    std::map<pid_t, int> reads;
};
// StallingRead is a plain function without state of its own, so it finds the test's source through
// this pointer, which has to be set before the function is installed.
StallingSource* gStalling = nullptr;

bool StallingRead(int procFd, pid_t pid, std::string& out) {
    {
        // The read is counted before any wait, so a stalled one shows up too. Waiting gives up the
        // mutex, which lets other threads count their reads and the test set letGo. The condition
        // is tested first, so a read that comes after the release does not wait at all.
        std::unique_lock<std::mutex> lock(gStalling->mutex);
        ++gStalling->reads[pid];
        if (pid == gStalling->stalled) gStalling->released.wait(lock, [] { return gStalling->letGo; });
    }
    // Runs with the mutex released, and for the stalled process too once it is let go, so a late
    // answer holds the real environment.
    return ReadProcEnviron(procFd, pid, out);
}

// A process whose environment never answers is skipped after a while and the user's other
// processes still tell the session; an account whose reads keep going unanswered gets no more read
// until they are answered, and then is read again.
TEST(SessionEnvironment, AProcessWhoseEnvironmentNeverAnswersIsSkipped) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start processes as another user";
    testing_util::TestUser user;
    ASSERT_TRUE(user.valid());
    TempDir dir;
    const std::string session = testing_util::SleepCopyFor(dir.path(), "session").string();
    // Started first and on the display the lookups ask for, so this is the process they would
    // prefer; stalling it forces them to turn to the other.
    const pid_t onDisplay = testing_util::SpawnAs(user.uid(), user.gid(), session, {"60"},
                                                  {"DISPLAY=:80", "XAUTHORITY=/x/stalled"});
    const pid_t beside = testing_util::SpawnAs(user.uid(), user.gid(), session, {"60"},
                                               {"DISPLAY=:81", "XAUTHORITY=/x/answers"});
    // Kills both processes however the test ends, be it a failed assertion or a skip. It is set up
    // before the first check that can return.
    struct Reap {
        pid_t a, b;
        ~Reap() {
            testing_util::KillAndReap(a);
            testing_util::KillAndReap(b);
        }
    } reap{onDisplay, beside};
    ASSERT_GT(onDisplay, 0);
    ASSERT_GT(beside, 0);
    // The stalled process has to come first in /proc, which lists by ascending pid. Read after the
    // other one, it would not test that the lookup moves on.
    if (beside < onDisplay)
        GTEST_SKIP() << "the pids wrapped around: /proc lists the processes the other way";
    // Still uses the system's own reader, to make sure that :80 can be found before its process is
    // stalled.
    auto settle = [&] {
        return testing_util::WaitUntil(
            [&] {
                auto env = FindSessionEnvironment(user.uid(), ":80");
                return env && env->count("DISPLAY") && env->at("DISPLAY") == ":80";
            },
            5s);
    };
    ASSERT_TRUE(settle()) << "the processes did not start";

    StallingSource stalling;
    // Set before the source is installed, when no other thread can be reading it yet, so it needs
    // no lock.
    stalling.stalled = onDisplay;
    gStalling = &stalling;
    SetEnvironSource(StallingRead);
    auto letGo = [&] {
        {
            std::lock_guard<std::mutex> lock(stalling.mutex);
            stalling.letGo = true;
        }
        stalling.released.notify_all();
    };
    // Declared after stalling and so destroyed before it: the waiting threads use its mutex and
    // condition, and must be done with them first. The release comes before the wait, since the
    // count of unanswered reads cannot reach zero while a thread is still held.
    struct Restore {
        std::function<void()> letGo;
        uid_t uid;
        ~Restore() {
            letGo();
            SetEnvironSource(nullptr);
            // The threads given up end once their reads are answered.
            testing_util::WaitUntil([&] { return UnansweredEnvironReads(uid) == 0; }, 10s);
        }
    } restore{letGo, user.uid()};
    using Env = std::optional<std::map<std::string, std::string>>;
    // A lookup that does not end in time fails the test; the stand-in is let go so that it ends.
    auto lookup = [&](std::chrono::milliseconds within) -> std::optional<Env> {
        // Tells two kinds of nothing apart: an empty outer value means the lookup was late, an
        // empty inner one that it ended without finding a session.
        auto found =
            std::async(std::launch::async, [&] { return FindSessionEnvironment(user.uid(), ":80"); });
        if (found.wait_for(within) == std::future_status::ready) return found.get();
        // Needed before returning, because a future from std::async waits for its task when
        // destroyed; with the read still held, the test would hang here instead of failing.
        letGo();
        return std::nullopt;
    };
    // The lookups ask for :80, but with that process silent they must settle for :81 together with
    // the XAUTHORITY that belongs to it.
    const Env answering =
        Env(std::map<std::string, std::string>{{"DISPLAY", ":81"}, {"XAUTHORITY", "/x/answers"}});

    // The first lookup skips the process that never answers and takes the other. The second reads
    // it again, and with that the account has as many reads unanswered as it may: nothing more of
    // it is read.
    static_assert(kUnansweredReadsPerAccount == 2);
    // The unanswered reads go from 0 to 1 in the first round and to 2, the limit, in the second.
    // That is why the second finds nothing, although the process on :81 would still answer.
    for (const Env& expected : {answering, Env()}) {
        // The lookup may use its whole limit waiting for the silent process; the extra ten seconds
        // leave room for a slow machine.
        const std::optional<Env> found = lookup(kEnvironLookupLimit + 10s);
        ASSERT_TRUE(found) << "the lookup waited for the read that never answers";
        EXPECT_EQ(*found, expected);
    }
    EXPECT_EQ(UnansweredEnvironReads(user.uid()), kUnansweredReadsPerAccount);
    // Now the account's processes are not read at all.
    {
        std::lock_guard<std::mutex> lock(stalling.mutex);
        stalling.reads.clear();
    }
    // No read is begun this time, so there is none to wait for and a fixed limit will do.
    const std::optional<Env> found = lookup(10s);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, Env());
    {
        std::lock_guard<std::mutex> lock(stalling.mutex);
        // An empty result alone could also come from reads that failed; the empty count shows that
        // none was begun.
        EXPECT_TRUE(stalling.reads.empty());
    }

    // Once the reads are answered the account is read again, the stalled process too.
    letGo();
    // The released threads need a moment to finish, and the account stays unread until its count
    // falls.
    EXPECT_TRUE(testing_util::WaitUntil([&] { return UnansweredEnvironReads(user.uid()) == 0; }, 10s));
    // StallingRead is still installed but no longer waits, so the preferred process on :80 wins
    // again over :81.
    EXPECT_EQ(FindSessionEnvironment(user.uid(), ":80"),
              Env(std::map<std::string, std::string>{{"DISPLAY", ":80"}, {"XAUTHORITY", "/x/stalled"}}));
}

// The function that receives the warnings captures nothing, so it reaches the test's list through
// this pointer.
std::vector<std::string>* gWarnings = nullptr;

TEST_F(SessionLookupTest, ALaunchWithoutASessionIsAWarningOncePerUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start processes as another user";
    testing_util::TestUser user, other;
    ASSERT_TRUE(user.valid());
    ASSERT_TRUE(other.valid());
    std::vector<std::string> warnings;
    gWarnings = &warnings;
    SetLaunchWarningOutput([](std::string_view text) { gWarnings->emplace_back(text); });
    // Declared after the list and so destroyed first: no warning can arrive once the list is gone.
    struct Restore {
        ~Restore() { SetLaunchWarningOutput(nullptr); }
    } restore;
    const fs::path program = dir / "program";
    testsupport::WriteFile(program, "#!/bin/sh\nexit 0\n", 0755);
    FakeProcessRunner runner;
    auto launcher = MakeUserSessionLauncher(runner, true);
    // The whole text is compared, so a change to the launcher's wording has to be made here too.
    auto saidFor = [](const testing_util::TestUser& u) {
        return "no desktop session was found for account " + std::to_string(u.uid()) +
               ", so nothing is started in it (the blocked notice, the desktop program)";
    };
    const std::string said = saidFor(user);

    // Two failed launches for one account give a single warning. The launch for the other account
    // below still gives its own, so the launcher has to remember this for each account.
    EXPECT_FALSE(launcher->Launch({program.string(), {}, user.uid()}));
    EXPECT_FALSE(launcher->Launch({program.string(), {}, user.uid()}));
    EXPECT_EQ(warnings, std::vector<std::string>{said});
    EXPECT_FALSE(launcher->Launch({program.string(), {}, other.uid()}));
    EXPECT_EQ(warnings, (std::vector<std::string>{said, saidFor(other)}));

    // Once a session is found, losing it again is worth a warning again.
    {
        testing_util::LogindStandIn logind(bus.Address(), {{user.uid(), "/run/user/x", ""}},
                                           {{"7", user.uid(), "x11", "user", "active", true, false, ":61"}});
        ASSERT_TRUE(logind.Ready());
        EXPECT_TRUE(launcher->Launch({program.string(), {}, user.uid()}));
        // The count of one also shows that the three failed launches before never reached the
        // runner.
        ASSERT_EQ(runner.requests().size(), 1u);
        const std::vector<std::string> args = runner.requests()[0].args;
        // The session's variables travel as arguments of the command that is run, so the display
        // is looked for there.
        EXPECT_NE(std::find(args.begin(), args.end(), "DISPLAY=:61"), args.end());
    }
    // Still the two from before: a launch that succeeds says nothing.
    EXPECT_EQ(warnings.size(), 2u);
    // The success in between cleared what was remembered for this user, so the same warning comes
    // a second time, as the third entry in the list.
    EXPECT_FALSE(launcher->Launch({program.string(), {}, user.uid()}));
    EXPECT_EQ(warnings, (std::vector<std::string>{said, saidFor(other), said}));
    EXPECT_EQ(runner.requests().size(), 1u);
}

}  // namespace
}  // namespace tavix::platform
