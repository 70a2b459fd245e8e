// The enforcer on the real process table, with a short rebuild period for the tracked table.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <random>
#include <thread>
#include <tuple>

#include "guard/process_enforcer.h"
#include "platform/fake/fake_hosts_file.h"
#include "platform/fake/fake_user_session.h"
#include "platform/tracked_process_table.h"
#include "tests/platform/guard_test_util.h"
#include "tests/platform/stalled_views.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tavix::guard {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A guard's enforcer on the real process table, with a fake hosts file and fake notices; its state
// goes below dir.
struct SystemEnforcer {
    SystemEnforcer(const fs::path& dir, fs::path desktopProgram,
                   std::chrono::milliseconds fullScanEvery = std::chrono::seconds(30))
        : store{hosts, dir / "state" / "policy.txt", nullptr, std::set<std::string>{}},
          table(platform::systemProcessTable(), fullScanEvery),
          enforcer{store, table, launcher, std::move(desktopProgram)} {}
    platform::FakeHostsFile hostsFile{"h\n"};
    platform::FakeDnsCache dns;
    HostsSection hosts{hostsFile, dns};
    PolicyStore store;
    platform::TrackedProcessTable table;
    platform::FakeUserSessionLauncher launcher;
    ProcessEnforcer enforcer;
};

TEST(EnforcerOnTheSystem, AProgramRunningLongerThanTheRebuildPeriodIsStillEnded) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: kernel process events and another user";
    testing_util::TestUser user;
    ASSERT_TRUE(user.valid());
    testsupport::LogCapture quiet;
    testsupport::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    fs::copy_file(testing_util::SleepProgram(), dir / "longrunner");
    ::chmod((dir / "longrunner").c_str(), 0755);

    SystemEnforcer guard(dir.path(), dir / "no-desktop-program", 150ms);
    auto [store, table, enforcer] = std::tie(guard.store, guard.table, guard.enforcer);

    const pid_t pid =
        testing_util::SpawnAs(user.uid(), user.gid(), (dir / "longrunner").string(), {"60"}, {});
    ASSERT_GT(pid, 0);
    // An active policy that spares the program: passes run, and the table is rebuilt again and again.
    ASSERT_TRUE(store.ApplyText("enabled=1\nblocked=unrelated.exe\n", user.uid()));
    enforcer.Start();
    ASSERT_TRUE(testing_util::WaitUntil([&] { return enforcer.PassCount() >= 2; }, 30s));
    if (table.Tracking()) {
        const int scansAtStart = table.FullScans();
        EXPECT_TRUE(testing_util::WaitUntil([&] { return table.FullScans() >= scansAtStart + 3; }, 30s))
            << "the table was not rebuilt";
    }
    ASSERT_FALSE(testing_util::TryReap(pid).has_value());

    ASSERT_TRUE(store.ApplyText("enabled=1\nblocked=longrunner.exe\n", user.uid()));
    const std::optional<int> status = testing_util::ReapWithin(pid, 15s);
    enforcer.Stop();
    if (!status) testing_util::KillAndReap(pid);
    ASSERT_TRUE(status.has_value()) << "a program older than the rebuild period was never ended";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

// A blocked program is ended however it was started: by its path, through the dynamic loader,
// from a folder whose path is too long for the exe link, or from a memory file.
TEST(EnforcerOnTheSystem, ABlockedProgramIsEndedHoweverItWasStarted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the guard ends another user's processes";
    using testing_util::LaunchKind;
    testing_util::TestUser user;
    ASSERT_TRUE(user.valid());
    testsupport::LogCapture quiet;
    testsupport::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    SystemEnforcer guard(dir.path(), dir / "no-desktop-program");
    auto [store, table, enforcer] = std::tie(guard.store, guard.table, guard.enforcer);
    ASSERT_TRUE(store.ApplyText("enabled=1\nblocked=game.exe\n", user.uid()));
    enforcer.Start();
    // The first pass subscribes to the kernel's events with a fork of its own; a program file
    // copied meanwhile could be held open by that child and refuse its exec (ETXTBSY).
    ASSERT_TRUE(testing_util::WaitUntil([&] { return enforcer.PassCount() >= 1; }, 30s));
    for (LaunchKind kind : {LaunchKind::Normal, LaunchKind::ViaLoader, LaunchKind::LongPath,
                            LaunchKind::MemoryFile, LaunchKind::FirstThreadEnded}) {
        SCOPED_TRACE(testing_util::LaunchKindName(kind));
        const pid_t pid = testing_util::StartSleepAs(kind, dir.path(), "Game", user.uid(), user.gid());
        ASSERT_GT(pid, 0);
        const std::optional<int> status = testing_util::ReapWithin(pid, 15s);
        if (!status) testing_util::KillAndReap(pid);
        ASSERT_TRUE(status.has_value()) << "the program was never ended";
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
    }
    enforcer.Stop();
    int dirFd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    testing_util::RemoveTreeAt(dirFd, std::string(200, 'd').c_str());
    ::close(dirFd);
}

std::size_t LinesIn(const fs::path& file) {
    const std::string text = testsupport::ReadFile(file);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A copy of the guard probe in dir, open to every user.
fs::path ProbeCopy(const fs::path& dir, const std::string& name) {
    fs::copy_file(testing_util::GuardProbe(), dir / name);
    ::chmod((dir / name).c_str(), 0755);
    return dir / name;
}

// Starts the probe program as the user (through the dynamic loader when asked), writing a line to
// log a millisecond.
pid_t StartWriter(const testing_util::TestUser& user, const fs::path& program, const fs::path& log,
                  bool throughLoader = false) {
    testsupport::WriteFile(log, "", 0644);
    ::chown(log.c_str(), user.uid(), user.gid());
    std::vector<std::string> args = {"write", log.string(), "1000"};
    if (!throughLoader) return testing_util::SpawnAs(user.uid(), user.gid(), program.string(), args, {});
    args.insert(args.begin(), program.string());
    return testing_util::SpawnAs(user.uid(), user.gid(), testing_util::DynamicLoader().string(), args, {});
}

// Another account that starts a short program every 10 ms, until the object goes.
class ProgramsOfAnotherAccount {
  public:
    explicit ProgramsOfAnotherAccount(const testing_util::TestUser& other) {
        static char program[] = "/bin/true";
        static char* argv[] = {program, nullptr};
        static char* envp[] = {nullptr};
        pid_ = ::fork();
        if (pid_ != 0) return;
        // System calls only from here: the test's process has other threads.
        if (!testing_util::DropTo(other.uid(), other.gid())) ::_exit(120);
        const timespec pause{0, 10 * 1000 * 1000};
        while (true) {
            const pid_t child = ::fork();
            if (child == 0) {
                ::execve(program, argv, envp);
                ::_exit(127);
            }
            int status = 0;
            if (child > 0) ::waitpid(child, &status, 0);
            ::nanosleep(&pause, nullptr);
        }
    }
    ~ProgramsOfAnotherAccount() { testing_util::KillAndReap(pid_); }
    bool running() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

// The enforcer on the real process table ending a test account's probe ("writer", which its policy
// blocks), with the kernel's process events; another account beside it.
class EnforcerBesideAnotherAccount : public ::testing::Test {
  protected:
    static constexpr std::size_t kMostWrites = 100;  // lines of a probe ended at its exec, at most

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: kernel process events and other users";
        ASSERT_TRUE(user.valid());
        ASSERT_TRUE(other.valid());
        ::chmod(dir.path().c_str(), 0755);
        writer = ProbeCopy(dir.path(), "writer");
        guard.emplace(dir.path(), dir / "no-desktop-program");
        ASSERT_TRUE(guard->store.ApplyText("enabled=1\nblocked=writer.exe\n", user.uid()));
        guard->enforcer.Start();
        ASSERT_TRUE(testing_util::WaitUntil([&] { return guard->enforcer.PassCount() >= 1; }, 30s));
        if (!guard->table.Tracking()) GTEST_SKIP() << "the kernel's process events are not available here";
    }

    testing_util::TestUser user, other;
    testsupport::LogCapture quiet;
    testsupport::TempDir dir;
    fs::path writer;
    std::optional<SystemEnforcer> guard;
};

// A blocked program is ended when the kernel reports its exec, before it gets far, on a quiet
// machine and beside another account that starts a short program every 10 ms (the reports of a
// round that brings only other accounts' programs come in rounds further apart, and a blocked
// start must not wait for them). The probe writes a line at the start of its main and then one a
// millisecond; each blocked start, made at any moment of the 700 ms pause between two passes,
// writes a few dozen at most. The pass alone let such a program write hundreds of lines. A program
// that was not blocked when it started is ended by a pass once its policy arrives.
TEST_F(EnforcerBesideAnotherAccount,
       ABlockedProgramIsEndedAtItsExecOnAQuietOrABusyMachineAndALaterPolicyThroughThePass) {
    constexpr int kStarts = 20;
    const fs::path latecomer = ProbeCopy(dir.path(), "latecomer");
    auto [store, enforcer] = std::tie(guard->store, guard->enforcer);

    std::mt19937 rng(static_cast<unsigned>(::getpid()));
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "beside another account's program every 10 ms" : "quiet");
        std::optional<ProgramsOfAnotherAccount> others;
        if (busy) {
            others.emplace(other);
            ASSERT_TRUE(others->running());
        }
        std::vector<std::size_t> writes;
        for (int i = 0; i < kStarts; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 700));  // any moment of a pause
            const fs::path log = dir / ("writes" + std::to_string(busy) + "-" + std::to_string(i));
            const pid_t pid = StartWriter(user, writer, log);
            ASSERT_GT(pid, 0);
            const std::optional<int> status = testing_util::ReapWithin(pid, 15s);
            if (!status) testing_util::KillAndReap(pid);
            ASSERT_TRUE(status.has_value()) << "the blocked program was never ended";
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
            writes.push_back(LinesIn(log));
        }
        std::string counts;
        for (std::size_t w : writes) counts += std::to_string(w) + " ";
        EXPECT_LT(*std::max_element(writes.begin(), writes.end()), kMostWrites)
            << "lines written by each blocked start: " << counts;
    }
    EXPECT_GE(enforcer.ExecKillCount(), 1u);

    // A program that was not blocked when it started is ended by a pass once its policy arrives.
    const fs::path log = dir / "late";
    const pid_t late = StartWriter(user, latecomer, log);
    ASSERT_GT(late, 0);
    ASSERT_TRUE(testing_util::WaitUntil([&] { return LinesIn(log) >= 5; }, 15s)) << "the program did not run";
    EXPECT_FALSE(testing_util::TryReap(late).has_value());
    ASSERT_TRUE(store.ApplyText("enabled=1\nblocked=writer.exe|latecomer.exe\n", user.uid()));
    const std::optional<int> status = testing_util::ReapWithin(late, 15s);
    enforcer.Stop();
    if (!status) testing_util::KillAndReap(late);
    ASSERT_TRUE(status.has_value()) << "a policy that came after the start never ended the program";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
}

// What the programs that an account runs through the dynamic loader show of themselves can be made
// to wait for ever by that account (a FUSE file mapped over their arguments). While every such read
// of another account waits (a stand-in holds them), the probe's account's blocked program is still
// ended at its exec, started by its path or through the loader, before it gets far, and the passes
// go on. The other account's blocked programs, named by their loader meanwhile, are read again by a
// later pass once their reads answer, and ended.
TEST_F(EnforcerBesideAnotherAccount, AnAccountWhoseProgramsNeverAnswerHoldsBackNoEndOfAnother) {
    constexpr int kStalled = 4;
    auto [store, enforcer] = std::tie(guard->store, guard->enforcer);
    std::string theirs = "enabled=1\nblocked=";
    for (int i = 0; i < kStalled; ++i) theirs += (i ? "|game" : "game") + std::to_string(i) + ".exe";
    ASSERT_TRUE(store.ApplyText(theirs + "\n", other.uid()));

    testing_util::StalledViews views(other.uid());
    std::vector<pid_t> stalled;
    struct Reap {
        std::vector<pid_t>& pids;
        ~Reap() {
            for (pid_t pid : pids) testing_util::KillAndReap(pid);
        }
    } reap{stalled};
    for (int i = 0; i < kStalled; ++i) {
        stalled.push_back(testing_util::StartSleepAs(testing_util::LaunchKind::ViaLoader, dir.path(),
                                                     "game" + std::to_string(i), other.uid(), other.gid()));
        ASSERT_GT(stalled.back(), 0);
    }
    ASSERT_TRUE(testing_util::WaitUntil([&] { return views.Held() >= 1; }, 15s))
        << "the other account's programs were not read";

    const std::uint64_t passes = enforcer.PassCount();
    for (int i = 0; i < 6; ++i) {
        const bool throughLoader = i % 2 == 1;
        SCOPED_TRACE(throughLoader ? "through the loader" : "by its path");
        const fs::path log = dir / ("writes" + std::to_string(i));
        const pid_t pid = StartWriter(user, writer, log, throughLoader);
        ASSERT_GT(pid, 0);
        const std::optional<int> status = testing_util::ReapWithin(pid, 15s);
        if (!status) testing_util::KillAndReap(pid);
        ASSERT_TRUE(status.has_value()) << "the blocked program was never ended";
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
        EXPECT_LT(LinesIn(log), kMostWrites);
    }
    EXPECT_TRUE(testing_util::WaitUntil([&] { return enforcer.PassCount() >= passes + 3; }, 15s))
        << "the passes stopped";
    EXPECT_EQ(views.Held(), platform::kViewReadersPerAccount);

    views.LetGo();
    for (pid_t& pid : stalled) {
        const std::optional<int> status = testing_util::ReapWithin(pid, 15s);
        ASSERT_TRUE(status.has_value()) << "a program whose reads answered late was never ended";
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
        pid = -1;
    }
    enforcer.Stop();
}

// The value of a "Key:" line of /proc/<pid>/status ("" when there is none).
std::string StatusField(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) {
            std::string v = line.substr(key.size() + 1);
            v.erase(0, v.find_first_not_of(" \t"));
            return v;
        }
    return {};
}

// The processes that run this program file (found by their live threads' exe links).
std::vector<pid_t> ProcessesRunning(const fs::path& program) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& d : fs::directory_iterator("/proc", ec)) {
        const std::string name = d.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        for (const auto& t : fs::directory_iterator(d.path() / "task", ec)) {
            std::error_code linkEc;
            if (fs::read_symlink(t.path() / "exe", linkEc) == program) {
                out.push_back(std::stoi(name));
                break;
            }
        }
    }
    return out;
}

// How the test account starts a program: as itself, with its first thread ending while a second
// runs on, or as one of its subordinate uids inside user namespaces of its own.
enum class Arrangement {
    Plain,
    FirstThreadExited,
    SubordinateUid,
    SubordinateTwoDeep,
    SubordinateInPidNamespace
};

const char* ArrangementName(Arrangement a) {
    switch (a) {
        case Arrangement::Plain:
            return "plain";
        case Arrangement::FirstThreadExited:
            return "first thread exited";
        case Arrangement::SubordinateUid:
            return "subordinate uid in the account's user namespace";
        case Arrangement::SubordinateTwoDeep:
            return "subordinate uid two user namespaces deep";
        case Arrangement::SubordinateInPidNamespace:
            return "subordinate uid inside a PID namespace";
    }
    return "?";
}

bool IsSubordinate(Arrangement a) {
    return a == Arrangement::SubordinateUid || a == Arrangement::SubordinateTwoDeep ||
           a == Arrangement::SubordinateInPidNamespace;
}

// The command line that starts program (its own arguments follow) in the arrangement.
std::vector<std::string> CommandFor(Arrangement a, const fs::path& program, std::vector<std::string> args) {
    // uid 1000 of the account's namespace is a subordinate uid outside it.
    const std::vector<std::string> asSubordinate = {"/usr/bin/setpriv", "--reuid=1000", "--regid=1000",
                                                    "--clear-groups"};
    std::vector<std::string> cmd;
    switch (a) {
        case Arrangement::Plain:
        case Arrangement::FirstThreadExited:
            break;
        case Arrangement::SubordinateUid:
            cmd = {"/usr/bin/unshare", "--map-root-user", "--map-auto"};
            cmd.insert(cmd.end(), asSubordinate.begin(), asSubordinate.end());
            break;
        case Arrangement::SubordinateTwoDeep:
            cmd = {"/usr/bin/unshare", "--map-root-user", "--map-auto"};
            cmd.insert(cmd.end(), asSubordinate.begin(), asSubordinate.end());
            cmd.insert(cmd.end(), {"/usr/bin/unshare", "--map-root-user"});
            break;
        case Arrangement::SubordinateInPidNamespace:
            cmd = {"/usr/bin/unshare", "--map-root-user", "--map-auto", "--pid", "--fork", "--kill-child"};
            cmd.insert(cmd.end(), asSubordinate.begin(), asSubordinate.end());
            break;
    }
    cmd.push_back(program.string());
    cmd.insert(cmd.end(), args.begin(), args.end());
    return cmd;
}

// The enforcer of a guard running as root, with the real process table, against the programs of an
// ordinary account.
class EnforcerAccountsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the guard ends another user's processes";
        ASSERT_TRUE(user.valid());
        testsupport::WriteFile(desktop, "#!/bin/sh\n", 0755);
    }
    void TearDown() override {
        enforcer.Stop();
        for (pid_t pid : started) testing_util::KillAndReap(pid);
    }

    // Whether the account can run programs under its subordinate uids here; why not in reason.
    bool SubordinateUidsAvailable(std::string& reason) {
        const fs::path out = dir / "probe.out";
        testsupport::WriteFile(out, "", 0644);
        ::chown(out.c_str(), user.uid(), user.gid());
        const int code = testing_util::RunAs(user.uid(), user.gid(), [&] {
            const std::string redirect = out.string();
            int fd = ::open(redirect.c_str(), O_WRONLY | O_TRUNC);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            std::vector<std::string> cmd = CommandFor(Arrangement::SubordinateUid, "/usr/bin/id", {"-u"});
            std::vector<char*> argv = testing_util::NullTerminated(cmd);
            ::execv(argv[0], argv.data());
            return 127;
        });
        const std::string said = testsupport::ReadFile(out);
        if (code == 0 && said == "1000\n") return true;
        reason =
            "the account cannot run a program under a subordinate uid here (unshare --map-auto needs "
            "newuidmap from uidmap and a range in /etc/subuid): exit " +
            std::to_string(code) + ", " + said;
        return false;
    }

    // Starts the program of this name (a copy of sleep, or of the probe whose first thread ends) as
    // the account in the arrangement; our child's pid.
    pid_t Start(Arrangement a, const std::string& name) {
        const fs::path copy = dir / name;
        const bool probe = a == Arrangement::FirstThreadExited;
        fs::copy_file(probe ? testing_util::GuardProbe() : testing_util::SleepProgram(), copy,
                      fs::copy_options::overwrite_existing);
        ::chmod(copy.c_str(), 0755);
        std::vector<std::string> cmd = CommandFor(
            a, copy, probe ? std::vector<std::string>{"lead-exits"} : std::vector<std::string>{"60"});
        const std::string program = cmd.front();
        cmd.erase(cmd.begin());
        const pid_t pid = testing_util::SpawnAs(user.uid(), user.gid(), program, cmd, {"PATH=/usr/bin:/bin"});
        started.push_back(pid);
        return pid;
    }

    // What the running program looks like from outside: its uid and whether its first thread is a
    // zombie; empty while it has not started yet.
    std::string Shape(const fs::path& program) {
        const std::vector<pid_t> pids = ProcessesRunning(program);
        if (pids.size() != 1) return {};
        const pid_t pid = pids.front();
        std::string uid = StatusField(pid, "Uid");
        uid = uid.substr(0, uid.find_first_of(" \t"));
        const bool zombie = StatusField(pid, "State").rfind("Z", 0) == 0;
        return "uid " + uid + (zombie ? ", first thread a zombie" : "");
    }

    void Expect(Arrangement a, int index) {
        SCOPED_TRACE(ArrangementName(a));
        const std::string game = "game" + std::to_string(index), notes = "notes" + std::to_string(index);
        std::string expectedShape = IsSubordinate(a) ? "uid " : "uid " + std::to_string(user.uid());
        if (a == Arrangement::FirstThreadExited) expectedShape += ", first thread a zombie";

        // The unblocked program first: it is started the way described, and left alone.
        const pid_t notesPid = Start(a, notes);
        ASSERT_GT(notesPid, 0);
        std::string shape;
        ASSERT_TRUE(testing_util::WaitUntil(
            [&] {
                shape = Shape(dir / notes);
                return shape.find("uid") == 0 &&
                       (a != Arrangement::FirstThreadExited || shape.find("zombie") != std::string::npos);
            },
            15s))
            << "the unblocked program did not start as described: " << shape;
        if (IsSubordinate(a)) {
            EXPECT_NE(shape, "uid " + std::to_string(user.uid())) << "it runs as the account itself";
        } else {
            EXPECT_EQ(shape, expectedShape);
        }

        const std::size_t notices = launcher.Requests().size();
        const pid_t gamePid = Start(a, game);
        ASSERT_GT(gamePid, 0);
        const std::optional<int> status = testing_util::ReapWithin(gamePid, 15s);
        ASSERT_TRUE(status.has_value())
            << "the blocked program was never ended; it runs as " << Shape(dir / game);
        // Reaped: its pid may be another process's by the end.
        std::erase(started, gamePid);
        EXPECT_TRUE(ProcessesRunning(dir / game).empty());
        if (a !=
            Arrangement::SubordinateInPidNamespace) {  // there our child is unshare, which follows its child
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
        }

        // Its notice goes to the account's session.
        ASSERT_TRUE(testing_util::WaitUntil([&] { return launcher.Requests().size() > notices; }, 10s));
        const auto request = launcher.Requests().at(notices);
        EXPECT_EQ(request.user, std::optional<uid_t>(user.uid()));
        EXPECT_EQ(request.args.at(0), "--blocked=\"" + game + ".exe\"");

        const std::uint64_t passes = enforcer.PassCount();
        ASSERT_TRUE(testing_util::WaitUntil([&] { return enforcer.PassCount() >= passes + 2; }, 15s));
        EXPECT_FALSE(testing_util::TryReap(notesPid).has_value()) << "the unblocked program was ended";
    }

    void Run(const std::vector<Arrangement>& arrangements) {
        std::string blocked;
        for (std::size_t i = 0; i < arrangements.size(); ++i)
            blocked += (i ? "|game" : "game") + std::to_string(i) + ".exe";
        ASSERT_TRUE(store.ApplyText("enabled=1\nblocked=" + blocked + "\n", user.uid()));
        enforcer.Start();
        ASSERT_TRUE(testing_util::WaitUntil([&] { return enforcer.PassCount() >= 1; }, 30s));  // see above
        for (std::size_t i = 0; i < arrangements.size(); ++i) Expect(arrangements[i], static_cast<int>(i));
    }

    testing_util::TestUser user;
    testsupport::LogCapture quiet;
    testsupport::TempDir dir;
    fs::path desktop = dir / "tavix";
    SystemEnforcer guard{dir.path(), desktop};
    PolicyStore& store = guard.store;
    platform::FakeUserSessionLauncher& launcher = guard.launcher;
    ProcessEnforcer& enforcer = guard.enforcer;
    std::vector<pid_t> started;
};

TEST_F(EnforcerAccountsTest, TheAccountsProgramIsEndedAlsoWhenItsFirstThreadHasEnded) {
    Run({Arrangement::Plain, Arrangement::FirstThreadExited});
}

TEST_F(EnforcerAccountsTest, ProgramsUnderTheAccountsSubordinateUidsFollowItsPolicy) {
    std::string reason;
    if (!SubordinateUidsAvailable(reason)) GTEST_SKIP() << reason;
    Run({Arrangement::SubordinateUid, Arrangement::SubordinateTwoDeep,
         Arrangement::SubordinateInPidNamespace});
}

}  // namespace
}  // namespace tavix::guard
