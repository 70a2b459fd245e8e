// The real guard program run as its systemd unit runs it: service mode with a notify socket, the
// sandbox read from the unit text the installer writes (tests/guard/unit_sandbox.h), a hosts file of
// the test's own on /etc/hosts and a stand-in systemd-run that writes down how it was called. A real
// test account pushes its policy, starts a blocked program, and asks for an update; its desktop
// session comes from logind (a stand-in on a private system bus) or, without logind, from its own
// programs.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "guard/hosts_section.h"
#include "guard/service_install.h"
#include "platform/guard_socket.h"
#include "tests/guard/notify_socket.h"
#include "tests/guard/unit_sandbox.h"
#include "tests/guard/update_release.h"
#include "tests/guard/update_test_server.h"
#include "tests/platform/guard_test_util.h"
#include "tests/platform/private_bus.h"
#include "tests/support/temp_dir.h"

namespace tavix::guard {
namespace {

using namespace std::chrono_literals;
using testing_util::NotifySocket;
using testing_util::TestUser;
using testing_util::WaitUntil;
using testsupport::ReadFile;
using testsupport::TempDir;
namespace fs = std::filesystem;

constexpr const char* kHosts = "127.0.0.1\tlocalhost\n::1\tlocalhost\n";
constexpr std::size_t kMostWrites = 100;  // lines the probe writes when it is ended at its exec
constexpr const char* kCallEnd = "--end of call--";

const testsupport::Tree kInstalled = {
    {"tavix", {testsupport::MakeProgram("1.0.5+54", "desktop 54"), 0755}},
    {"data/libapp.so", {"app 54", 0644}},
};
const testsupport::Tree kRelease = {
    {"tavix", {testsupport::MakeProgram("1.0.6+60", "desktop 60"), 0755}},
    {"data/libapp.so", {"app 60", 0644}},
};

// The guard in the unit's sandbox, started by a forked child that builds the sandbox and execs it.
class SandboxedGuard {
  public:
    // step: the step the start failed at (0: it started), with its errno.
    SandboxedGuard(const testing_util::SandboxPlan& plan) {
        std::vector<std::string> args = {plan.program};
        args.insert(args.end(), plan.args.begin(), plan.args.end());
        std::vector<std::string> env = plan.env;
        std::vector<char*> argv = testing_util::NullTerminated(args),
                           envp = testing_util::NullTerminated(env);
        const int logFd = ::open(plan.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        int report[2];
        if (logFd < 0 || ::pipe2(report, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) testing_util::EnterSandboxAndExec(plan, argv, envp, report[1], logFd);
        ::close(report[1]);
        ::close(logFd);
        int got[2] = {0, 0};
        if (::read(report[0], got, sizeof got) == static_cast<ssize_t>(sizeof got)) {
            step_ = got[0];
            errno_ = got[1];
        }
        ::close(report[0]);
        if (step_ != 0) Reap();
    }
    ~SandboxedGuard() {
        if (pid_ > 0 && !status_) testing_util::KillAndReap(pid_);
    }
    int step() const { return step_; }
    std::string why() const {
        return std::string(testing_util::SandboxStepName(step_)) + ": " + std::strerror(errno_);
    }
    pid_t pid() const { return pid_; }
    std::optional<int> Stop(std::chrono::milliseconds within) {
        ::kill(pid_, SIGTERM);
        status_ = testing_util::ReapWithin(pid_, within);
        return status_;
    }

  private:
    void Reap() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = status;
    }
    pid_t pid_ = -1;
    int step_ = 0, errno_ = 0;
    std::optional<int> status_;
};

enum class SessionSource { Logind, UsersPrograms };

class GuardUnitRig : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the guard is started as its unit starts it";
        if (!user.valid()) GTEST_SKIP() << "no test account could be made (useradd)";
        ASSERT_EQ(::access(kSystemdRun, F_OK), 0) << "systemd-run is missing (the systemd package)";
        ASSERT_EQ(::access("/usr/bin/systemd-analyze", X_OK), 0)
            << "systemd-analyze is missing (the systemd package)";
        ::chmod(root.path().c_str(), 0755);
        for (const fs::path& d : {bin, apps, pd, run, record, probeLogs, standIns, root / "bus"}) {
            fs::create_directories(d);
            ::chmod(d.c_str(), 0755);
        }
        ::chown(probeLogs.c_str(), user.uid(), user.gid());
        fs::copy_file(testsupport::TestKeyGuard(), guard);
        ::chmod(guard.c_str(), 0755);
        testsupport::WriteTree(bin, kInstalled);
        fs::copy_file(testing_util::GuardProbe(), apps / "distractor");
        ::chmod((apps / "distractor").c_str(), 0755);
        testsupport::WriteFile(hosts, kHosts, 0644);
        // It takes about as long as a call of the service manager over its bus, and writes each
        // call down in one piece (calls for several accounts may come at once).
        testsupport::WriteFile(standIns / "systemd-run",
                               "#!/bin/sh\nsleep 0.05\nprintf '%s\\n' \"$@\" '" + std::string(kCallEnd) +
                                   "' >> " + (record / "systemd-run.log").string() + "\n",
                               0755);
        ASSERT_TRUE(server.Running());
        // The release keeps the guard as it is: it is not replaced under the running service.
        testsupport::Tree release = kRelease;
        release["tavix_guard"] = {ReadFile(guard), 0755};
        testsupport::PublishManifest(publish, release,
                                     testsupport::ManifestFor(release, "1.0.6+60", "Notes"));
        server.Publish(publish);
    }
    void TearDown() override {
        for (pid_t pid : started) testing_util::KillAndReap(pid);
    }

    // The plan for the guard in its unit's sandbox; fails the test when the unit cannot be read.
    testing_util::SandboxPlan Plan(const std::vector<std::string>& extraEnv) {
        testing_util::SandboxPlan p;
        p.unit = testing_util::ReadUnitSandbox(ServiceUnitText(guard));
        EXPECT_EQ(p.unit.error, "");
        std::string error;
        p.filter = testing_util::SeccompProgram(p.unit, error);
        EXPECT_EQ(error, "");
        p.program = guard.string();
        // What systemd gives the service, and the test roots in place of /var/lib/Tavix and
        // /run/tavix. LeakSanitizer's report at the end needs ptrace, which the filter refuses.
        p.env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                 "LANG=C.UTF-8",
                 "NOTIFY_SOCKET=" + notify.path().string(),
                 "INVOCATION_ID=0123456789abcdef0123456789abcdef",
                 "ProgramData=" + pd.string(),
                 "TAVIX_RUN_DIR=" + run.string(),
                 "TAVIX_TEST_UPDATE_BASE_URL=" + server.BaseUrl(),
                 "TAVIX_TEST_UPDATE_CA_FILE=" + server.CaFile().string(),
                 "ASAN_OPTIONS=detect_leaks=0"};
        if (p.unit.watchdogUsec > 0) p.env.push_back("WATCHDOG_USEC=" + std::to_string(p.unit.watchdogUsec));
        p.env.insert(p.env.end(), extraEnv.begin(), extraEnv.end());
        // The unit's writable paths: the hosts file (a file of the test's own bound onto it) and
        // the install folder; then the state and run folders and the stand-in's record.
        for (const std::string& w : p.unit.writablePaths) {
            if (w == "/etc/hosts")
                p.binds.emplace_back(hosts.string(), "/etc/hosts");
            else
                p.writable.push_back(w);
        }
        EXPECT_NE(std::find(p.writable.begin(), p.writable.end(), bin.string()), p.writable.end())
            << "the unit does not let the updater write its install folder";
        for (const fs::path& w : {pd, run, record}) p.writable.push_back(w.string());
        p.binds.emplace_back((standIns / "systemd-run").string(), kSystemdRun);
        // systemd's own run folder says that systemd runs; nothing else of it is needed.
        p.emptied = "/run/systemd";
        p.madeInEmptied = {"/run/systemd/system"};
        if (p.unit.protectHome)
            for (const char* h : {"/home", "/root", "/run/user"})
                if (fs::is_directory(h)) p.hidden.push_back(h);
        std::ifstream("/proc/sys/kernel/cap_last_cap") >> p.lastCapability;
        p.logFile = (record / "guard.log").string();
        return p;
    }

    std::string GuardLog() { return ReadFile(record / "guard.log"); }

    // The stand-in's calls so far, one argument list each.
    std::vector<std::vector<std::string>> Calls() {
        std::vector<std::vector<std::string>> out(1);
        std::istringstream in(ReadFile(record / "systemd-run.log"));
        for (std::string line; std::getline(in, line);) {
            if (line == kCallEnd)
                out.emplace_back();
            else
                out.back().push_back(line);
        }
        out.pop_back();
        return out;
    }

    // The answer to a message sent as the test account ("ok", "refused: ...", ...).
    std::string Send(const std::string& message) {
        const std::string path = (run / "TavixGuard.sock").string();
        int fds[2];
        if (::pipe(fds) != 0) return {};
        testing_util::RunAs(user.uid(), user.gid(), [&] {
            const platform::GuardAnswer a = platform::SendGuardMessage(message, 2s, 30s, path);
            const std::string line = a.accepted()  ? "ok"
                                     : a.refused() ? "refused: " + a.reason
                                                   : "other: " + a.reason;
            return ::write(fds[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
        });
        ::close(fds[1]);
        char buf[512];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        ::close(fds[0]);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

    // Starts a blocked program (a copy of the probe in apps) as the account, writing a line a millisecond.
    pid_t StartDistractor(const fs::path& log, const std::string& program = "distractor") {
        testsupport::WriteFile(log, "", 0644);
        ::chown(log.c_str(), user.uid(), user.gid());
        const pid_t pid = testing_util::SpawnAs(user.uid(), user.gid(), (apps / program).string(),
                                                {"write", log.string(), "1000"}, {});
        started.push_back(pid);
        return pid;
    }

    // Starts the blocked program and expects it ended at its exec (killed before it wrote
    // kMostWrites lines, where a pass alone would let it write for up to 700 ms).
    void ExpectEndedAtItsExec(const fs::path& log) {
        const pid_t pid = StartDistractor(log);
        ASSERT_GT(pid, 0);
        const std::optional<int> status = testing_util::ReapWithin(pid, 15s);
        ASSERT_TRUE(status) << "the blocked program was never ended\n" << GuardLog();
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
        const std::string lines = ReadFile(log);
        EXPECT_LT(static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')), kMostWrites);
    }

    // The call that starts program as the account in its session, with its display.
    static bool LaunchesInSession(const std::vector<std::string>& call, uid_t uid, const std::string& display,
                                  const std::vector<std::string>& programAndArgs) {
        auto has = [&](const std::string& a) { return std::find(call.begin(), call.end(), a) != call.end(); };
        const auto dashes = std::find(call.begin(), call.end(), "--");
        return has("--uid=" + std::to_string(uid)) && has("DISPLAY=" + display) && dashes != call.end() &&
               std::vector<std::string>(dashes + 1, call.end()) == programAndArgs;
    }

    static constexpr const char* kSystemdRun = "/usr/bin/systemd-run";
    TestUser user;
    TempDir root;
    fs::path bin = root / "bin";  // the install folder
    fs::path guard = bin / "tavix_guard";
    fs::path apps = root / "apps";
    fs::path pd = root / "pd";
    fs::path run = root / "run";
    fs::path record = root / "record";
    fs::path probeLogs = root / "probe-logs";
    fs::path standIns = root / "stand-ins";
    fs::path hosts = root / "hosts";
    fs::path publish = root / "publish";
    testsupport::TestHttpsServer server{root / "tls"};
    NotifySocket notify{root / "notify.sock"};
    std::vector<pid_t> started;
};

class GuardInItsUnit : public GuardUnitRig, public ::testing::WithParamInterface<SessionSource> {};

TEST_P(GuardInItsUnit, EndsNoticesSavesAndUpdatesForARealAccount) {
    const SessionSource source = GetParam();
    const std::string uid = std::to_string(user.uid());
    const std::string runtime = "/run/user/" + uid;
    std::string display;
    std::vector<std::string> env;
    std::unique_ptr<testing_util::PrivateSystemBus> bus;
    std::unique_ptr<testing_util::LogindStandIn> logind;
    if (source == SessionSource::Logind) {
        // logind knows the account's session; no program of the account tells its display.
        display = ":57";
        bus = std::make_unique<testing_util::PrivateSystemBus>(root / "bus");
        ASSERT_TRUE(bus->Running()) << "dbus-daemon did not start";
        logind = std::make_unique<testing_util::LogindStandIn>(
            bus->Address(), std::vector<testing_util::LogindUser>{{user.uid(), runtime, "31"}},
            std::vector<testing_util::LogindSession>{
                {"31", user.uid(), "x11", "user", "active", true, false, display}});
        ASSERT_TRUE(logind->Ready());
        env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus->Address());
    } else {
        // No logind: the account's session is a program of it with its display in its environment.
        display = ":58";
        env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-bus").string());
        fs::copy_file(testing_util::SleepProgram(), apps / "session");
        ::chmod((apps / "session").c_str(), 0755);
        const pid_t session = testing_util::SpawnAs(
            user.uid(), user.gid(), (apps / "session").string(), {"300"},
            {"DISPLAY=" + display, "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus",
             "XDG_RUNTIME_DIR=" + runtime, "SECRET=not-for-the-notice"});
        ASSERT_GT(session, 0);
        started.push_back(session);
    }

    SandboxedGuard service(Plan(env));
    if (service.step() == static_cast<int>(testing_util::SandboxStep::Namespace))
        GTEST_SKIP() << "this machine cannot make a mount namespace: " << service.why();
    ASSERT_EQ(service.step(), 0) << service.why();
    ASSERT_TRUE(notify.WaitFor("READY=1", 60s)) << GuardLog();
    // The thread that ends programs tells the unit's watchdog that it is alive.
    EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", 30s));
    // It runs with the unit's capabilities alone, no new privileges, its filter and mounts of its own.
    std::uint64_t bounding = 0;
    for (int cap : testing_util::ReadUnitSandbox(ServiceUnitText(guard)).capabilities)
        bounding |= 1ull << cap;
    char mask[17];
    std::snprintf(mask, sizeof mask, "%016llx", static_cast<unsigned long long>(bounding));
    const std::string proc = ReadFile("/proc/" + std::to_string(service.pid()) + "/status");
    for (const std::string& line :
         std::vector<std::string>{"CapInh:\t0000000000000000\n", "CapPrm:\t" + std::string(mask) + "\n",
                                  "CapBnd:\t" + std::string(mask) + "\n", "CapAmb:\t0000000000000000\n",
                                  std::string("NoNewPrivs:\t1\n"), std::string("Seccomp:\t2\n")})
        EXPECT_NE(proc.find(line), std::string::npos) << line << proc;
    EXPECT_NE(fs::read_symlink("/proc/self/ns/mnt"),
              fs::read_symlink("/proc/" + std::to_string(service.pid()) + "/ns/mnt"));

    // The account's policy is answered, saved for it alone, and its sites are in the hosts file.
    ASSERT_EQ(Send("enabled=1\nblocked=distractor.exe\nsites=example.com\n"), "ok") << GuardLog();
    const fs::path policy = pd / "Tavix" / "policies" / (uid + ".txt");
    struct stat st {};
    ASSERT_EQ(::stat(policy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_NE(ReadFile(policy).find("owner_uid=" + uid + "\n"), std::string::npos);
    const std::string withSection = std::string(kHosts) + "\n" + std::string(kHostsStartMarker) +
                                    "\n0.0.0.0 example.com\n0.0.0.0 www.example.com\n" +
                                    std::string(kHostsEndMarker) + "\n";
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(hosts) == withSection; }, 15s)) << ReadFile(hosts);

    // Its blocked program is ended: the first start by the pass the policy came before, at the
    // latest; later ones at their exec, so that they get to write a few lines at most where a
    // pass alone would let them write for up to 700 ms.
    {
        const pid_t first = StartDistractor(probeLogs / "first");
        ASSERT_GT(first, 0);
        const std::optional<int> status = testing_util::ReapWithin(first, 15s);
        ASSERT_TRUE(status) << "the blocked program was never ended\n" << GuardLog();
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
    }
    for (int i = 0; i < 3; ++i) ExpectEndedAtItsExec(probeLogs / ("run" + std::to_string(i)));

    // The notice starts through the service manager, as the account, on its display.
    const std::vector<std::string> notice = {(bin / "tavix").string(), "--blocked=\"distractor.exe\""};
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto calls = Calls();
            return !calls.empty() && LaunchesInSession(calls.front(), user.uid(), display, notice);
        },
        15s))
        << "systemd-run was not asked for the notice\n"
        << ReadFile(record / "systemd-run.log") << "\nguard:\n"
        << GuardLog();
    if (!Calls().empty()) {
        const std::vector<std::string> first = Calls().front();
        auto has = [&](const std::string& a) {
            return std::find(first.begin(), first.end(), a) != first.end();
        };
        EXPECT_TRUE(has("XDG_RUNTIME_DIR=" + runtime));
        EXPECT_TRUE(has("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus"));
        EXPECT_FALSE(has("SECRET=not-for-the-notice"));
    }

    // An update the account asks for is applied, and the desktop program started again for it.
    EXPECT_EQ(Send("#update:install"), "ok");
    const fs::path status = pd / "Tavix" / "update" / "status.txt";
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(status).rfind("state=installed\n", 0) == 0; }, 60s))
        << ReadFile(status) << "\nguard:\n"
        << GuardLog();
    EXPECT_EQ(ReadFile(bin / "tavix"), kRelease.at("tavix").content);
    EXPECT_EQ(ReadFile(bin / "data" / "libapp.so"), "app 60");
    ASSERT_EQ(::stat((bin / "tavix").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto calls = Calls();
            return calls.size() >= 2 &&
                   LaunchesInSession(calls.back(), user.uid(), display, {(bin / "tavix").string()});
        },
        15s))
        << "systemd-run was not asked for the desktop program\n"
        << ReadFile(record / "systemd-run.log") << "\nguard:\n"
        << GuardLog();

    const std::optional<int> end = service.Stop(30s);
    ASSERT_TRUE(end) << "the service did not stop";
    EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << *end << "\n" << GuardLog();
    EXPECT_TRUE(notify.WaitFor("STOPPING=1", 5s));
    EXPECT_EQ(GuardLog().find("no desktop session"), std::string::npos) << GuardLog();
}

INSTANTIATE_TEST_SUITE_P(SessionSources, GuardInItsUnit,
                         ::testing::Values(SessionSource::Logind, SessionSource::UsersPrograms),
                         [](const ::testing::TestParamInfo<SessionSource>& info) {
                             return info.param == SessionSource::Logind ? "FromLogind"
                                                                        : "FromTheAccountsPrograms";
                         });

// An account with no desktop session anywhere (neither logind nor a program of it knows one): its
// blocked programs are still ended, nothing is started for it, and the service log says so once, at
// warning priority, for all the launches it would have had.
TEST_F(GuardUnitRig, AnAccountWithoutADesktopSessionIsOneWarningInTheServiceLog) {
    fs::copy_file(testing_util::GuardProbe(), apps / "chatter");
    ::chmod((apps / "chatter").c_str(), 0755);
    SandboxedGuard service(Plan({"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-bus").string()}));
    if (service.step() == static_cast<int>(testing_util::SandboxStep::Namespace))
        GTEST_SKIP() << "this machine cannot make a mount namespace: " << service.why();
    ASSERT_EQ(service.step(), 0) << service.why();
    ASSERT_TRUE(notify.WaitFor("READY=1", 60s)) << GuardLog();
    ASSERT_EQ(Send("enabled=1\nblocked=distractor.exe\nblocked=chatter.exe\n"), "ok") << GuardLog();

    // Two blocked names: two notices the guard would start.
    for (const char* name : {"distractor", "chatter"}) {
        const pid_t pid = StartDistractor(probeLogs / name, name);
        ASSERT_GT(pid, 0);
        const std::optional<int> status = testing_util::ReapWithin(pid, 15s);
        ASSERT_TRUE(status) << name << " was never ended\n" << GuardLog();
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
    }
    // The notices are looked for by the account's own worker, after the ends.
    const std::string warning = "<4>Warning: no desktop session was found for account " +
                                std::to_string(user.uid()) +
                                ", so nothing is started in it (the blocked notice, the desktop program)\n";
    EXPECT_TRUE(WaitUntil([&] { return GuardLog().find(warning) != std::string::npos; }, 30s)) << GuardLog();
    const std::optional<int> end = service.Stop(30s);
    ASSERT_TRUE(end) << "the service did not stop";
    EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << *end << "\n" << GuardLog();

    EXPECT_TRUE(Calls().empty()) << ReadFile(record / "systemd-run.log");
    const std::string log = GuardLog();
    std::size_t times = 0;
    for (std::size_t at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1)) ++times;
    EXPECT_EQ(times, 1u) << log;
}

// What another account does beside the probe's account, whose blocked program is ended at its exec.
enum class Neighbour {
    Quiet,           // nothing
    Decoys,          // it has a desktop session, blocks many names and starts them all at once
    StalledSession,  // the same, and reading its programs' environments never answers
    StalledNames,    // the same, through the dynamic loader, and reading what they show never answers
};

// Both accounts have desktop sessions that logind knows; the other's programs tell theirs too.
class GuardBesideAnotherAccount : public GuardUnitRig, public ::testing::WithParamInterface<Neighbour> {
  protected:
    static constexpr int kDecoys = 100;  // names started at once, fresh ones in each round
    static constexpr int kRounds = 2;
    static constexpr const char* kUserDisplay = ":57";
    static constexpr const char* kOtherDisplay = ":59";

    // Whether a call started the notice for name as uid on display.
    bool Noticed(uid_t uid, const char* display, const std::string& name) {
        for (const auto& call : Calls())
            if (LaunchesInSession(call, uid, display,
                                  {(bin / "tavix").string(), "--blocked=\"" + name + "\""}))
                return true;
        return false;
    }

    TestUser other;
};

TEST_P(GuardBesideAnotherAccount, AnotherAccountsNoticesHoldBackNoEnd) {
    const Neighbour neighbour = GetParam();
    ASSERT_TRUE(other.valid());
    const std::string otherRuntime = "/run/user/" + std::to_string(other.uid());
    testing_util::PrivateSystemBus bus(root / "bus");
    ASSERT_TRUE(bus.Running()) << "dbus-daemon did not start";
    testing_util::LogindStandIn logind(
        bus.Address(),
        {{user.uid(), "/run/user/" + std::to_string(user.uid()), "31"}, {other.uid(), otherRuntime, "32"}},
        {{"31", user.uid(), "x11", "user", "active", true, false, kUserDisplay},
         {"32", other.uid(), "x11", "user", "active", true, false, kOtherDisplay}});
    ASSERT_TRUE(logind.Ready());

    // The other account's desktop session, and its programs that the policy blocks.
    const std::vector<std::string> otherSession = {"DISPLAY=" + std::string(kOtherDisplay),
                                                   "XDG_RUNTIME_DIR=" + otherRuntime, "PATH=/usr/bin:/bin"};
    const fs::path sessionProgram = testing_util::SleepCopyFor(apps, "session");
    const pid_t session =
        testing_util::SpawnAs(other.uid(), other.gid(), sessionProgram.string(), {"300"}, otherSession);
    ASSERT_GT(session, 0);
    started.push_back(session);
    std::string otherPolicy = "enabled=1\nblocked=";
    for (int i = 0; i < kDecoys * kRounds; ++i) {
        fs::create_hard_link(sessionProgram, apps / ("decoy" + std::to_string(i)));
        otherPolicy += (i ? "|decoy" : "decoy") + std::to_string(i) + ".exe";
    }
    otherPolicy += "\n";
    const fs::path burstDir = root / "burst";
    fs::create_directories(burstDir);
    ::chown(burstDir.c_str(), other.uid(), other.gid());

    std::vector<std::string> env = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.Address()};
    if (neighbour == Neighbour::StalledSession)
        env.push_back("TAVIX_TEST_ENVIRON_STALL=" + std::to_string(other.uid()));
    // Its programs are named by the loader meanwhile, which the policy does not block: they run on.
    const bool namesAnswer = neighbour != Neighbour::StalledNames;
    if (!namesAnswer) env.push_back("TAVIX_TEST_IDENTITY_STALL=" + std::to_string(other.uid()));
    // Programs the guard did not end are ended at the end (the account is removed then).
    struct EndAll {
        const TestUser& account;
        ~EndAll() {
            testing_util::RunAs(account.uid(), account.gid(),
                                [] { return ::kill(-1, SIGKILL) == 0 ? 0 : 1; });
        }
    } endAll{other};
    SandboxedGuard service(Plan(env));
    if (service.step() == static_cast<int>(testing_util::SandboxStep::Namespace))
        GTEST_SKIP() << "this machine cannot make a mount namespace: " << service.why();
    ASSERT_EQ(service.step(), 0) << service.why();
    ASSERT_TRUE(notify.WaitFor("READY=1", 60s)) << GuardLog();
    ASSERT_EQ(Send("enabled=1\nblocked=distractor.exe\n"), "ok") << GuardLog();
    if (neighbour != Neighbour::Quiet) {
        const int pushed = testing_util::RunAs(other.uid(), other.gid(), [&] {
            const std::string socket = (run / "TavixGuard.sock").string();
            return platform::SendGuardMessage(otherPolicy, 2s, 30s, socket).accepted() ? 0 : 1;
        });
        ASSERT_EQ(pushed, 0) << "the other account's policy was not taken\n" << GuardLog();
    }
    // The first start may be the pass's, which came before the policy.
    {
        const pid_t first = StartDistractor(probeLogs / "first");
        ASSERT_TRUE(testing_util::ReapWithin(first, 15s)) << "the blocked program was never ended\n"
                                                          << GuardLog();
    }

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        pid_t burst = -1;
        if (neighbour != Neighbour::Quiet) {
            // One shell starts the round's names together, says so, and waits for them; the probe
            // starts once they have.
            const fs::path said = burstDir / ("started" + std::to_string(round));
            std::string script;
            const std::string through = namesAnswer ? "" : testing_util::DynamicLoader().string() + " ";
            for (int i = round * kDecoys; i < (round + 1) * kDecoys; ++i)
                script += through + (apps / ("decoy" + std::to_string(i))).string() + " 30 & ";
            script += ": > " + said.string() + "; wait";
            burst = testing_util::SpawnAs(other.uid(), other.gid(), "/bin/sh", {"-c", script}, otherSession);
            ASSERT_GT(burst, 0);
            started.push_back(burst);
            ASSERT_TRUE(WaitUntil([&] { return fs::exists(said); }, 15s, 1ms))
                << "the shell did not start them";
        }
        ExpectEndedAtItsExec(probeLogs / ("beside" + std::to_string(round)));
        if (HasFatalFailure()) return;
        // Every one of the other account's programs was ended too.
        if (burst > 0 && namesAnswer) {
            EXPECT_TRUE(testing_util::ReapWithin(burst, 20s)) << "decoys still run\n" << GuardLog();
        }
    }
    // The thread that ends programs still tells the watchdog that it is alive.
    notify.Forget();
    EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", 30s)) << GuardLog();

    // The notices reach their sessions: the probe's account's, and some of the other's (its queue
    // keeps a few; the rest are dropped).
    EXPECT_TRUE(WaitUntil([&] { return Noticed(user.uid(), kUserDisplay, "distractor.exe"); }, 30s))
        << ReadFile(record / "systemd-run.log") << "\nguard:\n"
        << GuardLog();
    if (neighbour != Neighbour::Quiet && namesAnswer) {
        EXPECT_TRUE(WaitUntil(
            [&] {
                for (int i = 0; i < kDecoys * kRounds; ++i)
                    if (Noticed(other.uid(), kOtherDisplay, "decoy" + std::to_string(i) + ".exe"))
                        return true;
                return false;
            },
            30s))
            << ReadFile(record / "systemd-run.log") << "\nguard:\n"
            << GuardLog();
    }
    const std::optional<int> end = service.Stop(60s);
    ASSERT_TRUE(end) << "the service did not stop";
    EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << *end << "\n" << GuardLog();
}

INSTANTIATE_TEST_SUITE_P(Neighbours, GuardBesideAnotherAccount,
                         ::testing::Values(Neighbour::Quiet, Neighbour::Decoys, Neighbour::StalledSession,
                                           Neighbour::StalledNames),
                         [](const ::testing::TestParamInfo<Neighbour>& info) {
                             switch (info.param) {
                                 case Neighbour::Quiet:
                                     return "Quiet";
                                 case Neighbour::Decoys:
                                     return "StartsItsBlockedNamesAtOnce";
                                 case Neighbour::StalledSession:
                                     return "ItsSessionNeverAnswers";
                                 case Neighbour::StalledNames:
                                     return "ItsProgramsNamesNeverAnswer";
                             }
                             return "";
                         });

// An install command when the installed build is the newest: the check says so, nothing is
// installed, and the asker's desktop program is not started (it never closed).
TEST_F(GuardUnitRig, AnInstallWithNothingNewerStartsNothing) {
    testing_util::PrivateSystemBus bus(root / "bus");
    ASSERT_TRUE(bus.Running()) << "dbus-daemon did not start";
    testing_util::LogindStandIn logind(bus.Address(),
                                       {{user.uid(), "/run/user/" + std::to_string(user.uid()), "31"}},
                                       {{"31", user.uid(), "x11", "user", "active", true, false, ":57"}});
    ASSERT_TRUE(logind.Ready());
    testsupport::Tree installed = kInstalled;
    installed["tavix_guard"] = {ReadFile(guard), 0755};
    const fs::path current = root / "publish-current";
    testsupport::PublishManifest(current, installed,
                                 testsupport::ManifestFor(installed, "1.0.5+54", "Notes"));
    server.Publish(current);

    SandboxedGuard service(Plan({"DBUS_SYSTEM_BUS_ADDRESS=" + bus.Address()}));
    if (service.step() == static_cast<int>(testing_util::SandboxStep::Namespace))
        GTEST_SKIP() << "this machine cannot make a mount namespace: " << service.why();
    ASSERT_EQ(service.step(), 0) << service.why();
    ASSERT_TRUE(notify.WaitFor("READY=1", 60s)) << GuardLog();
    EXPECT_EQ(Send("#update:install"), "ok");
    const fs::path status = pd / "Tavix" / "update" / "status.txt";
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(status).rfind("state=current\n", 0) == 0; }, 60s))
        << ReadFile(status) << "\nguard:\n"
        << GuardLog();
    // The stop waits for the updater's pass to end.
    const std::optional<int> end = service.Stop(60s);
    ASSERT_TRUE(end) << "the service did not stop";
    EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << *end << "\n" << GuardLog();
    EXPECT_TRUE(Calls().empty()) << ReadFile(record / "systemd-run.log");
    EXPECT_EQ(ReadFile(bin / "tavix"), kInstalled.at("tavix").content);
}

}  // namespace
}  // namespace tavix::guard
