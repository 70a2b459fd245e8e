// The real tavix_guard program, run on temporary roots.
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "guard/hosts_section.h"
#include "guard/policy.h"
#include "platform/guard_socket.h"
#include "platform/message_socket.h"
#include "tests/guard/notify_socket.h"
#include "tests/platform/guard_test_util.h"
#include "tests/support/temp_dir.h"

namespace tavix::guard {
namespace {

using namespace std::chrono_literals;
using testing_util::ChildProcess;
using testing_util::NotifySocket;
using testing_util::TestUser;
using testing_util::WaitUntil;
using testsupport::ReadFile;
using testsupport::TempDir;
namespace fs = std::filesystem;

// TAVIX_BIN_DIR wins when it is set and not empty. Otherwise the path comes from the running test
// program: /b/tests/x gives /b after two parent_path steps, and so /b/bin/tavix_guard.
// read_symlink throws if the link cannot be read.
fs::path BuiltGuard() {
    if (const char* bin = std::getenv("TAVIX_BIN_DIR"); bin && *bin) return fs::path(bin) / "tavix_guard";
    // The test programs are built in tests/ beside bin/.
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "tavix_guard";
}

// A copy of the guard in its own folder, temporary roots for its state, run folder and hosts file.
class GuardRoots {
  public:
    // The folders come first because the copies below need them. The run folder is not made here;
    // the socket appears in it once a guard is up.
    GuardRoots() {
        fs::create_directories(bin);
        fs::create_directories(apps);
        fs::create_directories(pd);
        fs::copy_file(BuiltGuard(), guard);
        ::chmod(guard.c_str(), 0755);
        // Mode 0640 is an unusual one for a hosts file, so a test can tell that the guard kept the
        // mode when it rewrote the file.
        testsupport::WriteFile(hosts, kHosts, 0640);
        // The same sleeping program is copied under three names, because policies block by name:
        // "distractor.exe" in a policy has to match the process started from apps/distractor.
        fs::copy_file(testing_util::SleepProgram(), apps / "distractor");
        ::chmod((apps / "distractor").c_str(), 0755);
        fs::copy_file(testing_util::SleepProgram(), apps / "session");
        ::chmod((apps / "session").c_str(), 0755);
        fs::copy_file(testing_util::SleepProgram(), apps / "chatter");
        ::chmod((apps / "chatter").c_str(), 0755);
    }

    // The roots overwrite whatever the caller passes for those three variables. INVOCATION_ID and
    // NOTIFY_SOCKET get an entry even when the caller gives none, so that the values the test run
    // itself was started with do not decide how the guard behaves.
    std::vector<std::string> Env(std::map<std::string, std::string> extra = {}) const {
        extra["ProgramData"] = pd.string();
        extra["TAVIX_HOSTS_FILE"] = hosts.string();
        extra["TAVIX_RUN_DIR"] = run.string();
        if (!extra.count("INVOCATION_ID")) extra["INVOCATION_ID"] = "";
        if (!extra.count("NOTIFY_SOCKET")) extra["NOTIFY_SOCKET"] = "";
        return testing_util::EnvironmentWith(extra);
    }
    fs::path PoliciesDir() const { return pd / "Tavix" / "policies"; }
    // There is one file per account, named by its number: account 1000 has policies/1000.txt.
    fs::path PolicyFileOf(uid_t account) const { return PoliciesDir() / (std::to_string(account) + ".txt"); }
    fs::path Socket() const { return run / "TavixGuard.sock"; }

    // A stand-in desktop program beside the guard: records its user, display and arguments.
    void AddDesktopStandIn(const TestUser& user) {
        // The script runs as the user and appends to its log here, so the folder has to belong to
        // that user.
        fs::create_directories(logDir);
        ::chown(logDir.c_str(), user.uid(), user.gid());
        // Each run appends one record that closes with "end", so counting "end\n" in the log
        // counts the notices. SECRET is printed as an empty value when it is unset, which lets a
        // test check that it was not passed on.
        testsupport::WriteFile(
            bin / "tavix",
            "#!/bin/sh\n{ echo \"uid=$(id -u)\"; echo \"display=$DISPLAY\"; "
            "echo \"secret=${SECRET:-}\"; for a in \"$@\"; do echo \"arg=$a\"; done; echo end; } >> " +
                (logDir / "calls.log").string() + "\n",
            0755);
    }
    std::string Calls() const { return ReadFile(logDir / "calls.log"); }

    // Tests compare the file with this text byte for byte once the section is gone, so a stray
    // blank line left behind also fails them.
    static constexpr const char* kHosts = "127.0.0.1\tlocalhost\n::1\tlocalhost\n";
    // root has to stay the first member: the paths below are initialised in the order they are
    // declared and build on it, and guard builds on bin in the same way.
    TempDir root;
    fs::path bin = root / "bin";
    fs::path guard = bin / "tavix_guard";
    fs::path apps = root / "apps";
    fs::path pd = root / "pd";
    fs::path run = root / "run";
    fs::path hosts = root / "hosts";
    fs::path logDir = root / "log";
};

// The search moves on by one character after each hit, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Sends from a process running as that user, because the guard files a policy under the account
// that sent it and the text names no owner. A result of 0 says only that the message was sent, so
// callers still wait for its effect.
int Push(const TestUser& user, const fs::path& socket, const std::string& text) {
    const std::string path = socket.string();
    return testing_util::RunAs(user.uid(), user.gid(),
                               [&] { return platform::SendSocketMessage(path, text); });
}

// A program that ended by itself or by another signal does not count. A true result means the
// process has been reaped, so the same pid cannot be asked about again.
bool KilledBySigkill(pid_t pid, std::chrono::milliseconds within) {
    const std::optional<int> status = testing_util::ReapWithin(pid, within, 5ms);
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
}

// The sites of the hosts file's section (the "www." lines aside), when the lines outside it are
// the file's own; none otherwise.
std::optional<std::set<std::string>> SectionSites(const std::string& content) {
    // Line ends at the very end are ignored on both sides, since the section is set off from the
    // file's own lines by a blank line.
    auto trimmed = [](std::string t) {
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
        return t;
    };
    // No value means that lines outside the section were changed, while an empty set means that
    // they are intact and nothing is blocked. Comparing with a set of sites therefore checks both
    // things at once.
    if (trimmed(StripHostsSection(content)) != trimmed(GuardRoots::kHosts)) return std::nullopt;
    std::set<std::string> sites;
    const std::size_t begin = content.find(kHostsStartMarker);
    if (begin == std::string::npos) return sites;
    // Without an end marker, everything after the start marker is taken as the section.
    const std::size_t end = content.find(kHostsEndMarker, begin);
    std::istringstream in(content.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("0.0.0.0 ", 0) == 0 && line.rfind("0.0.0.0 www.", 0) != 0) sites.insert(line.substr(8));
    return sites;
}

// Builds the whole file as the guard must write it: the original lines, one blank line, then the
// section with two lines per site. The set gives the sites in sorted order, and as callers compare
// for equality the guard has to write them in that order too.
std::string ExpectedHosts(const std::set<std::string>& sites) {
    std::string s = std::string(GuardRoots::kHosts) + "\n" + std::string(kHostsStartMarker) + "\n";
    for (const auto& site : sites) s += "0.0.0.0 " + site + "\n0.0.0.0 www." + site + "\n";
    return s + std::string(kHostsEndMarker) + "\n";
}

const std::string kPolicy =
    "enabled=1\nblocked=distractor.exe\nrules_suspended_until=0\nsites=Example.com|https://www.News.org/"
    "path\n"
    "block_adult=1\n";

std::set<std::string> PolicySites() {
    std::set<std::string> sites = AdultSiteList();
    sites.insert("example.com");
    sites.insert("news.org");
    return sites;
}

TEST(GuardProgram, WithoutAVerbFromAConsoleItPrintsTheUsageLine) {
    GuardRoots roots;
    // A terminal that runs as a user service hands its shells INVOCATION_ID.
    const auto fromTerminal = roots.Env({{"INVOCATION_ID", "0123456789abcdef0123456789abcdef"}});
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{}, {"Console"}, {"--console"}, {"x"}}) {
        // Only the run without arguments gets INVOCATION_ID, which by itself must not make the
        // guard act as a service. The service test sets NOTIFY_SOCKET as well. The other runs show
        // that a verb must match exactly: neither "Console" nor "--console" will do.
        ChildProcess p(roots.guard.string(), args, args.empty() ? fromTerminal : roots.Env());
        auto status = p.WaitExit(30s);
        ASSERT_TRUE(status);
        EXPECT_EQ(WEXITSTATUS(*status), 1);
        EXPECT_EQ(p.Output(), "TavixGuard: run 'install', 'uninstall', 'console', or 'selftest'.\n");
    }
}

TEST(GuardProgram, UpdateVerbsCheckTheirArguments) {
    GuardRoots roots;
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string output;
    };
    // The first three lack arguments and must fail without printing anything. The last has both of
    // its folders named and is confirmed although neither of them exists.
    const Case cases[] = {
        {{"update-test", "a", "b"}, 1, ""},
        {{"update-confirm", "a"}, 1, ""},
        {{"update-rollback"}, 1, ""},
        {{"update-confirm", (roots.root / "inst").string(), (roots.root / "st").string()},
         0,
         "[update] confirmed\n"},
    };
    for (const Case& c : cases) {
        ChildProcess p(roots.guard.string(), c.args, roots.Env());
        auto status = p.WaitExit(30s);
        ASSERT_TRUE(status);
        EXPECT_EQ(WEXITSTATUS(*status), c.code) << c.args[0];
        EXPECT_EQ(p.Output(), c.output) << c.args[0];
    }
}

TEST(GuardProgram, RestoreHostsRemovesTheSectionOrReportsWhyNot) {
    GuardRoots roots;
    // The section is written by the test itself, so restore-hosts is tried without any guard
    // having run first.
    testsupport::WriteFile(roots.hosts, ExpectedHosts({"a.com"}), 0640);
    ChildProcess p(roots.guard.string(), {"restore-hosts"}, roots.Env());
    auto status = p.WaitExit(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(p.Output(), "Hosts file restored.\n");
    EXPECT_EQ(ReadFile(roots.hosts), GuardRoots::kHosts);
    struct stat st {};
    ASSERT_EQ(::stat(roots.hosts.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    fs::remove(roots.hosts);
    fs::create_directory(roots.hosts);  // a hosts "file" that cannot be read is left alone
    ChildProcess q(roots.guard.string(), {"restore-hosts"}, roots.Env());
    status = q.WaitExit(30s);
    ASSERT_TRUE(status);
    // Status 2 tells a failed restore from the 1 that wrong arguments give.
    EXPECT_EQ(WEXITSTATUS(*status), 2);
    EXPECT_EQ(q.Output(), "Could not restore the hosts file (error 22).\n");
}

TEST(GuardProgram, SelfTestEndsItsOwnNotepad) {
    GuardRoots roots;
    ChildProcess p(roots.guard.string(), {"selftest"}, roots.Env());
    auto status = p.WaitExit(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << p.Output();
    EXPECT_EQ(p.Output(),
              "[guard-selftest] blocking notepad.exe and launching it...\n"
              "[guard-selftest] RESULT: PASS (blocked process was terminated)\n");
}

// Runs a program and returns its exit status and standard output (the status is -1 when it could
// not run or did not end within the time limit).
std::pair<int, std::string> RunCaptured(const std::string& program, const std::vector<std::string>& args,
                                        const std::vector<std::string>& env) {
    // A program ended by a signal gives -1 as well, but what it had printed is still returned for
    // the failure message.
    ChildProcess p(program, args, env);
    if (!p.started()) return {-1, {}};
    auto status = p.WaitExit(30s);
    if (!status || !WIFEXITED(*status)) return {-1, p.Output()};
    return {WEXITSTATUS(*status), p.Output()};
}

// Makes this (single-threaded, forked) process the root of a user and mount namespace of its own,
// so that it may mount without being root; as root, a mount namespace alone will do. 0 or errno.
int EnterPrivateMounts() {
    // The ids have to be read before unshare: in a new user namespace that has no mapping yet,
    // getuid and getgid return the overflow id, and the maps below would name the wrong account.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    // Both flags go in one call. The kernel makes the user namespace first, and the mount
    // namespace then belongs to it, which is what permits an ordinary user to mount.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
        // The text reaches the kernel only when the stream is flushed, so the file is closed
        // before asking whether the write failed.
        auto put = [](const char* file, const std::string& text) {
            std::ofstream out(file);
            out << text;
            out.close();
            return !out.fail();
        };
        // An ordinary user may write gid_map only after setgroups has been denied, so this has to
        // come first. Its result is not looked at, because a refusal shows up in the gid_map
        // write.
        put("/proc/self/setgroups", "deny");
        // Each map line reads inside, outside, count: "0 1000 1" makes account 1000 appear as root
        // inside and maps no other account.
        if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
            !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
            return EPERM;
        return 0;
    }
    // The first failure is kept here because the calls that follow may change errno. It is the one
    // reported when the attempt as root fails too.
    const int e = errno;
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0) return 0;
    return e;
}

// Containers bind-mount /etc/hosts, so it cannot be renamed over. In a user and mount namespace of
// its own (no root needed) the test does the same, runs the guard on the real /etc/hosts path and
// asks the system's resolver.
TEST(GuardProgram, ABindMountedHostsFileGetsTheSectionAndTheResolverAnswersFromIt) {
    if (::access("/usr/bin/getent", X_OK) != 0) GTEST_SKIP() << "no getent";
    GuardRoots roots;
    const fs::path source = roots.root / "hosts-source";
    testsupport::WriteFile(source, GuardRoots::kHosts, 0644);
    std::vector<std::string> env;
    // Without TAVIX_HOSTS_FILE the guard falls back to /etc/hosts, the path this test is about.
    for (const std::string& e : roots.Env())
        if (e.rfind("TAVIX_HOSTS_FILE=", 0) != 0) env.push_back(e);
    const fs::path log = roots.root / "scenario.log";
    const std::string site = "tavix-blocked-site.invalid";

    // The work is done in a child because its namespaces would otherwise stay with the test
    // program for the tests that follow. The outcome comes back as the exit status, and the reason
    // through the log file.
    pid_t child = ::fork();
    if (child == 0) {
        std::ofstream out(log);
        // std::endl matters here: _exit does not flush streams, so a plain newline could lose the
        // reason. Codes 10 to 12 mean that this machine does not allow the set-up, and those from
        // 13 up are real failures.
        auto fail = [&](int code, const std::string& why) {
            out << why << std::endl;
            ::_exit(code);
        };
        if (int e = EnterPrivateMounts(); e != 0) fail(10, "no namespace of our own: " + std::string(std::strerror(e)));
        // This must come before the bind mount. Where the root mount is shared, a process that is
        // really root would otherwise pass the bind on to the host's own /etc/hosts.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(11, "private failed");
        if (::mount(source.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) fail(12, "bind failed");
        {
            // The block ends the guard's life before restore-hosts is run below, so the two never
            // work on the file at the same time.
            ChildProcess guard(roots.guard.string(), {"console"}, env);
            if (!WaitUntil([&] { return guard.Output().find("Press Enter") != std::string::npos; }, 30s))
                fail(13, "guard did not start: " + guard.Output());
            // enabled=0 switches off the blocking of programs only; the sites of the same policy
            // still have to be written.
            if (platform::SendSocketMessage(roots.Socket(), "enabled=0\nsites=" + site + "\n") != 0)
                fail(14, "push failed");
            if (!WaitUntil([&] { return ReadFile("/etc/hosts").find("0.0.0.0 " + site) != std::string::npos; },
                           15s))
                fail(15, "no section: " + ReadFile("/etc/hosts") + "\nguard: " + guard.Output());
            auto [rc, answer] = RunCaptured("/usr/bin/getent", {"hosts", site}, env);
            if (rc != 0 || answer.rfind("0.0.0.0", 0) != 0) fail(16, "resolver answered: " + answer);
            // Both names lead to the same file as long as it is written in place. A section that
            // went anywhere else would leave the source as it was.
            if (ReadFile(source) != ReadFile("/etc/hosts")) fail(17, "not written through the mount");
            if (fs::exists(roots.pd / "Tavix" / "hosts.backup")) fail(18, "backup left behind");
            guard.WriteStdin("\n");
            if (!guard.WaitExit(10s)) fail(19, "guard did not stop");
        }
        // The console guard takes its section out when it stops, so restore-hosts must also
        // succeed when there is nothing left to remove.
        auto [rc, said] = RunCaptured(roots.guard.string(), {"restore-hosts"}, env);
        if (rc != 0) fail(20, "restore-hosts: " + said);
        if (ReadFile(source) != GuardRoots::kHosts) fail(21, "not restored: " + ReadFile(source));
        // What a failed lookup returns is up to this machine's resolver, so only the blocking
        // address is looked for.
        auto [rc2, answer2] = RunCaptured("/usr/bin/getent", {"hosts", site}, env);
        if (answer2.find("0.0.0.0") != std::string::npos) fail(22, "still answered: " + answer2);
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Codes 10 to 12 come from the set-up steps, before the guard was started, and say nothing
    // about it; the test is skipped.
    if (WEXITSTATUS(status) >= 10 && WEXITSTATUS(status) <= 12)
        GTEST_SKIP() << "no private mount namespace here: " << ReadFile(log);
    EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(log);
    // The host's own /etc/hosts was never touched.
    EXPECT_EQ(ReadFile("/etc/hosts").find(site), std::string::npos);
}

TEST(GuardProgram, AHostsFileThatCannotBeWrittenIsAWarningOnTheConsole) {
    GuardRoots roots;
    // A link in place of the hosts file is never followed.
    fs::remove(roots.hosts);
    testsupport::WriteFile(roots.root / "elsewhere", GuardRoots::kHosts, 0644);
    // The target is an ordinary file with good content, so the link itself is the only reason for
    // the guard to hold back.
    fs::create_symlink(roots.root / "elsewhere", roots.hosts);
    ChildProcess guard(roots.guard.string(), {"console"}, roots.Env());
    ASSERT_TRUE(WaitUntil([&] { return guard.Output().find("Press Enter") != std::string::npos; }, 30s))
        << guard.Output();
    ASSERT_EQ(platform::SendSocketMessage(roots.Socket(), "enabled=0\nsites=example.com\n"), 0);
    EXPECT_TRUE(WaitUntil(
        [&] {
            return guard.Output().find("Warning: site blocking is off: the hosts file cannot be read") !=
                   std::string::npos;
        },
        15s))
        << guard.Output();
    // The warning alone would not do: the file behind the link must be unchanged as well.
    EXPECT_EQ(ReadFile(roots.root / "elsewhere"), GuardRoots::kHosts);
    guard.WriteStdin("\n");
    ASSERT_TRUE(guard.WaitExit(10s));
}

// Gives each test two ordinary accounts, a login session for the first one and a log of the
// notices shown. Each test starts its own guard, so it chooses console or service and can prepare
// the roots beforehand.
class GuardSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the guard ends other users' processes";
        ASSERT_TRUE(user.valid());
        ASSERT_TRUE(other.valid());
        roots.AddDesktopStandIn(user);
        // The user's desktop session: a process that carries the display and bus variables.
        session = testing_util::SpawnAs(user.uid(), user.gid(), (roots.apps / "session").string(), {"120"},
                                        {"DISPLAY=:42", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus",
                                         "XDG_RUNTIME_DIR=/nonexistent", "SECRET=not-for-the-notice"});
        ASSERT_GT(session, 0);
    }
    void TearDown() override {
        for (pid_t pid : started) testing_util::KillAndReap(pid);
        testing_util::KillAndReap(session);
    }
    // Runs one of the copies in apps as the given account and notes its pid, so that TearDown ends
    // it if the guard did not. The guard has to tell such processes apart by both name and owner.
    pid_t Start(const TestUser& who, const char* program) {
        pid_t pid = testing_util::SpawnAs(who.uid(), who.gid(), (roots.apps / program).string(), {"60"}, {});
        started.push_back(pid);
        return pid;
    }
    pid_t Distractor(const TestUser& who) { return Start(who, "distractor"); }
    // The guard's answer to a message sent as that account: "ok", "refused: <why>", "not kept:
    // <what>", or "none".
    std::string AnswerAs(uid_t uid, gid_t gid, const std::string& message) {
        const std::string path = roots.Socket().string();
        std::string out;
        // Only an exit code comes back from the process that runs as the other account, so the
        // answer's text travels through a pipe.
        int fds[2];
        if (::pipe(fds) != 0) return out;
        const int rc = testing_util::RunAs(uid, gid, [&] {
            platform::GuardAnswer a = platform::SendGuardMessage(message, 2s, 30s, path);
            // Turns the kinds of answer into one line that a test can compare. "none" stands for a
            // message that got no answer, while an empty result from this method means that the
            // pipe or the process itself failed.
            const std::string line = a.accepted()       ? "ok"
                                     : a.refused()      ? "refused: " + a.reason
                                     : a.notKeptWhole() ? "not kept: " + a.reason
                                                        : "none";
            return ::write(fds[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
        });
        ::close(fds[1]);
        // The parent's copy of the write end is closed by now, so a child that wrote nothing gives
        // end of file here instead of a read that waits for ever. One read is enough for these
        // short lines; anything beyond 512 bytes would be cut off.
        char buf[512];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        ::close(fds[0]);
        if (rc == 0 && n > 0) out.assign(buf, static_cast<std::size_t>(n));
        return out;
    }
    std::string AnswerAs(const TestUser& who, const std::string& message) {
        return AnswerAs(who.uid(), who.gid(), message);
    }
    bool PolicyApplied(const TestUser& who) {
        // The line end is part of the search so that account 1000 is not found in
        // "owner_uid=10001". This shows that some policy of the account has been saved, so it
        // cannot tell a second push from the first.
        return ReadFile(roots.PolicyFileOf(who.uid())).find("owner_uid=" + std::to_string(who.uid()) + "\n") !=
               std::string::npos;
    }
    bool PolicyApplied() { return PolicyApplied(user); }

    TestUser user;
    TestUser other;
    GuardRoots roots;
    // Its DISPLAY is what a notice has to pick up, and its SECRET is what a notice must not carry
    // along.
    pid_t session = -1;
    std::vector<pid_t> started;
};

TEST_F(GuardSessionTest, ConsoleEnforcesThePushingUsersPolicyAndStopsOnEnter) {
    ChildProcess guard(roots.guard.string(), {"console"}, roots.Env());
    ASSERT_TRUE(guard.started());
    ASSERT_TRUE(WaitUntil([&] { return guard.Output().find("Press Enter") != std::string::npos; }, 30s))
        << guard.Output();
    EXPECT_TRUE(fs::exists(roots.Socket()));
    // No policy has been saved yet, so the guard has to start with an empty one that blocks
    // nothing.
    EXPECT_EQ(guard.Output(), "TavixGuard console mode. Policy: " + roots.PoliciesDir().string() +
                                  "\nLoaded: enabled=0 blocked={}\nEnforcing. Press Enter to stop.\n");

    // The push is answered once it is in force.
    const std::string path = roots.Socket().string();
    EXPECT_EQ(testing_util::RunAs(user.uid(), user.gid(),
                                  [&] {
                                      // Unlike Push, this waits for the guard's answer, so a
                                      // refused policy fails here and not in the checks further
                                      // down.
                                      auto a = platform::SendGuardMessage(kPolicy, 2s, 30s, path);
                                      return a.accepted() ? 0 : 1;
                                  }),
              0);
    ASSERT_TRUE(PolicyApplied());
    // The hosts file is written after the policy file.
    WaitUntil([&] { return ReadFile(roots.hosts) == ExpectedHosts(PolicySites()); }, 10s);
    // The result of the wait is left unchecked on purpose: comparing once more here prints both
    // texts when they differ.
    EXPECT_EQ(ReadFile(roots.hosts), ExpectedHosts(PolicySites()));
    struct stat st {};
    ASSERT_EQ(::stat(roots.hosts.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // The other user's program starts first, so it is already running when the guard finds and
    // ends the user's own.
    pid_t theirs = Distractor(other);
    pid_t mine = Distractor(user);
    EXPECT_TRUE(KilledBySigkill(mine, 5s));

    // The notice: the stand-in runs once, as the user, in the user's session.
    ASSERT_TRUE(WaitUntil([&] { return Count(roots.Calls(), "end\n") == 1; }, 10s));
    const std::string calls = roots.Calls();
    EXPECT_NE(calls.find("uid=" + std::to_string(user.uid()) + "\n"), std::string::npos) << calls;
    // The display comes from the session process and SECRET is empty although that process has it.
    // The quotes around the name are part of the argument, and "end" right after it shows that
    // there was only one.
    EXPECT_NE(calls.find("display=:42\nsecret=\narg=--blocked=\"distractor.exe\"\nend\n"), std::string::npos)
        << calls;

    // Started again within 10 s: ended again, without a second notice.
    pid_t again = Distractor(user);
    EXPECT_TRUE(KilledBySigkill(again, 5s));
    // Proving that no second notice comes takes a pause; counting at once would pass even if one
    // were on its way.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(Count(roots.Calls(), "end\n"), 1u);

    // The other user's program of the same name is never touched.
    EXPECT_FALSE(testing_util::TryReap(theirs).has_value());

    guard.WriteStdin("\n");
    auto status = guard.WaitExit(5s);
    ASSERT_TRUE(status) << "the guard did not stop";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    // A console guard takes its sites with it when it stops (the service keeps them).
    EXPECT_EQ(ReadFile(roots.hosts), GuardRoots::kHosts);
    EXPECT_FALSE(fs::exists(roots.Socket()));
}

// Two people on one computer: each one's programs follow that person's own policy, neither can read
// the other's, one's push lifts nothing of the other's, and the hosts section blocks both lists.
TEST_F(GuardSessionTest, EachAccountFollowsItsOwnPolicyAndTheSitesAreTheUnion) {
    ::chmod(roots.root.path().c_str(), 0755);
    ChildProcess guard(roots.guard.string(), {"console"}, roots.Env());
    ASSERT_TRUE(WaitUntil([&] { return guard.Output().find("Press Enter") != std::string::npos; }, 30s));
    // Each account blocks the program that the other one will run, so a mix-up of the two policies
    // would end the wrong process.
    ASSERT_EQ(Push(user, roots.Socket(), "enabled=1\nblocked=distractor.exe\nsites=one.example\n"), 0);
    ASSERT_EQ(Push(other, roots.Socket(), "enabled=1\nblocked=chatter.exe\nsites=two.example\n"), 0);
    ASSERT_TRUE(WaitUntil([&] { return PolicyApplied(user) && PolicyApplied(other); }, 10s));
    const std::set<std::string> both = {"one.example", "two.example"};
    EXPECT_TRUE(WaitUntil([&] { return SectionSites(ReadFile(roots.hosts)) == both; }, 10s)) << ReadFile(roots.hosts);

    const pid_t usersChatter = Start(user, "chatter");
    const pid_t othersDistractor = Start(other, "distractor");
    EXPECT_TRUE(KilledBySigkill(Distractor(user), 5s));
    EXPECT_TRUE(KilledBySigkill(Start(other, "chatter"), 5s));
    std::this_thread::sleep_for(1500ms);  // two passes at least
    EXPECT_FALSE(testing_util::TryReap(usersChatter).has_value());
    EXPECT_FALSE(testing_util::TryReap(othersDistractor).has_value());

    // Neither reads the other's policy (nor their own: it is the guard's).
    for (const TestUser* reader : {&user, &other}) {
        // Each reader is given the file of the other account: user tries the policy of other, and
        // other that of user.
        const std::string file = roots.PolicyFileOf(reader == &user ? other.uid() : user.uid()).string();
        // Only EACCES counts. A missing file would give ENOENT and fail the test, so this cannot
        // pass merely because there was nothing to read.
        EXPECT_EQ(testing_util::RunAs(reader->uid(), reader->gid(),
                                      [&] { return ::open(file.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1; }),
                  0);
    }
    // The other's push of an empty policy leaves this user's in force.
    ASSERT_EQ(Push(other, roots.Socket(), "enabled=0\n"), 0);
    // Of the two sites only the one from the emptied policy may go, so the section has to be
    // worked out afresh from all accounts and not just cleared.
    const std::set<std::string> one = {"one.example"};
    EXPECT_TRUE(WaitUntil([&] { return SectionSites(ReadFile(roots.hosts)) == one; }, 10s)) << ReadFile(roots.hosts);
    EXPECT_TRUE(KilledBySigkill(Distractor(user), 5s));
    guard.WriteStdin("\n");
    ASSERT_TRUE(guard.WaitExit(10s));
}

TEST_F(GuardSessionTest, RefusalsAreAnsweredAndChangeNothing) {
    ::chmod(roots.root.path().c_str(), 0755);
    ChildProcess guard(roots.guard.string(), {"console"}, roots.Env());
    ASSERT_TRUE(WaitUntil([&] { return guard.Output().find("Press Enter") != std::string::npos; }, 30s));
    EXPECT_EQ(AnswerAs(user, "#ping"), "ok");
    EXPECT_EQ(AnswerAs(user, "enabled=1\nblocked=distractor.exe\n"), "ok");
    // One protected name makes the guard refuse the whole push, including the name that it
    // accepted a moment before.
    EXPECT_EQ(AnswerAs(user, "enabled=1\nblocked=distractor.exe|sshd.exe\n"),
              "refused: sshd.exe is never blocked");
    // The text is the one just accepted from the user, so only the sending account can be the
    // reason for the refusal.
    EXPECT_EQ(AnswerAs(65534, 65534, "enabled=1\nblocked=distractor.exe\n"),
              "refused: system accounts may not set a policy");
    // The console runs no updater.
    EXPECT_EQ(AnswerAs(user, "#update:check"), "refused: no updater runs here");
    // The refused push left the accepted one in force.
    EXPECT_TRUE(KilledBySigkill(Distractor(user), 5s));
    guard.WriteStdin("\n");
    ASSERT_TRUE(guard.WaitExit(10s));
}

// A push the guard cannot keep whole is enforced all the same and answered with what was lost:
// names that are no program's, sites in a hosts file that cannot be written, its file on a full
// disk. The newest policy is the one in force.
TEST_F(GuardSessionTest, PushesNotKeptWholeAreEnforcedAndAnsweredWithWhatWasLost) {
    ::chmod(roots.root.path().c_str(), 0755);
    // The guard's state on a small file system of its own, filled up below.
    ASSERT_EQ(::mount("tavix-test", roots.pd.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0755"),
              0)
        << std::strerror(errno);
    // Declared before the guard so that it is destroyed after it, also when an ASSERT leaves the
    // test early. MNT_DETACH takes the mount away even if something still has a file open there.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{roots.pd};
    ChildProcess guard(roots.guard.string(), {"console"}, roots.Env());
    ASSERT_TRUE(WaitUntil([&] { return guard.Output().find("Press Enter") != std::string::npos; }, 30s))
        << guard.Output();

    // The second name hides a right-to-left override (U+202E) and the third a control character
    // (U+0085). Both are dropped, and distractor.exe must still be enforced.
    EXPECT_EQ(AnswerAs(user, "enabled=1\nblocked=distractor.exe|dis\u202Etractor.exe|c\xC2\x85x.exe\n"),
              "not kept: 2 names dropped");
    EXPECT_TRUE(KilledBySigkill(Distractor(user), 5s));

    const fs::path real = roots.root / "hosts-real";
    // The real file is moved aside and a link put in its place. The reason in the answer is the
    // system's text for ELOOP, the error for a link that is not followed.
    fs::rename(roots.hosts, real);
    fs::create_symlink(real, roots.hosts);
    EXPECT_EQ(AnswerAs(user, "enabled=1\nblocked=distractor.exe\nsites=example.com\n"),
              "not kept: sites not written (Too many levels of symbolic links)");
    EXPECT_EQ(ReadFile(real), GuardRoots::kHosts);
    EXPECT_TRUE(KilledBySigkill(Distractor(user), 5s));
    fs::remove(roots.hosts);
    fs::rename(real, roots.hosts);

    // The disk fills up: the next policy is enforced, not saved, and written once there is room.
    const std::string saved = ReadFile(roots.PolicyFileOf(user.uid()));
    ASSERT_NE(saved.find("blocked=distractor.exe\n"), std::string::npos) << saved;
    {
        // Each block is flushed so that a full disk is noticed at once and ends the loop. The
        // limit of 1024 blocks is 4 MiB, far above the 256 KiB that the file system holds.
        std::ofstream fill(roots.pd / "fill", std::ios::binary);
        const std::string block(4096, 'x');
        for (int i = 0; i < 1024 && fill.write(block.data(), block.size()); ++i) fill.flush();
    }
    EXPECT_EQ(AnswerAs(user, "enabled=1\nblocked=chatter.exe\n"),
              "not kept: not saved (No space left on device)");
    EXPECT_TRUE(KilledBySigkill(Start(user, "chatter"), 5s));
    // The new policy is in force while the file still holds the old one, so a failed save must
    // neither empty the file nor cut it short.
    EXPECT_EQ(ReadFile(roots.PolicyFileOf(user.uid())), saved);
    EXPECT_NE(guard.Output().find("enforced but not saved"), std::string::npos) << guard.Output();
    fs::remove(roots.pd / "fill");
    // The same text is sent again. The guard must not take it for unchanged and skip the save,
    // because the file still has the older policy.
    EXPECT_EQ(AnswerAs(user, "enabled=1\nblocked=chatter.exe\n"), "ok");
    EXPECT_NE(ReadFile(roots.PolicyFileOf(user.uid())).find("blocked=chatter.exe\n"), std::string::npos);

    guard.WriteStdin("\n");
    ASSERT_TRUE(guard.WaitExit(10s));
}

TEST_F(GuardSessionTest, ServiceReportsReadyKeepsThePolicyOwnerAcrossARestartAndStopsOnSigterm) {
    NotifySocket notify(roots.root / "notify.sock");
    // With both variables set and no verb, the guard runs as a service and reports its state on
    // the notify socket.
    const auto env = roots.Env({{"NOTIFY_SOCKET", notify.path().string()}, {"INVOCATION_ID", "0123abcd"}});
    {
        ChildProcess service(roots.guard.string(), {}, env);
        ASSERT_TRUE(notify.WaitFor("READY=1", 30s));
        ASSERT_EQ(Push(user, roots.Socket(), kPolicy), 0);
        ASSERT_TRUE(WaitUntil([&] { return PolicyApplied(); }, 10s));
        EXPECT_TRUE(KilledBySigkill(Distractor(user), 5s));

        ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
        auto status = service.WaitExit(5s);
        ASSERT_TRUE(status) << "the service did not stop";
        EXPECT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        EXPECT_TRUE(notify.WaitFor("STOPPING=1", 1s));
        // Unlike a console guard, the service leaves its sites in the hosts file when it stops.
        EXPECT_EQ(ReadFile(roots.hosts), ExpectedHosts(PolicySites()));
    }
    // Started again, it reads the policy and its owner from its file: no push needed.
    ChildProcess service(roots.guard.string(), {}, env);
    // The socket keeps the messages of both runs, so waiting for "READY=1" alone would be met at
    // once by the first run. The full sequence is complete only when the second one is ready.
    ASSERT_TRUE(notify.WaitFor("READY=1\nSTOPPING=1\nREADY=1", 30s));
    pid_t theirs = Distractor(other);
    EXPECT_TRUE(KilledBySigkill(Distractor(user), 5s));
    // If only the policy had come back and not its owner, this process of the other account could
    // have been ended as well.
    EXPECT_FALSE(testing_util::TryReap(theirs).has_value());
    ::kill(service.pid(), SIGTERM);
    auto status = service.WaitExit(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// Another user holds 32 idle connections; the user's push still arrives and is enforced.
TEST_F(GuardSessionTest, IdleConnectionsOfAnotherUserDoNotHoldUpAPush) {
    ::chmod(roots.root.path().c_str(), 0755);
    ChildProcess guard(roots.guard.string(), {"console"}, roots.Env());
    ASSERT_TRUE(WaitUntil([&] { return guard.Output().find("Press Enter") != std::string::npos; }, 30s));
    // ready tells the test that all 32 connections are open, and release keeps them open until the
    // push has been enforced.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const std::string path = roots.Socket().string();
    pid_t holder = ::fork();
    if (holder == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        // The account is changed before connecting, so that the connections count as the other
        // user's and not as root's.
        if (!testing_util::DropTo(other.uid(), other.gid())) ::_exit(120);
        std::vector<int> fds;
        for (int i = 0; i < 32; ++i) {
            int fd = testing_util::ConnectToSocket(path);
            if (fd < 0) ::_exit(121);
            fds.push_back(fd);
        }
        char c = 1;
        if (::write(ready[1], &c, 1) != 1) ::_exit(122);
        ssize_t ignored = ::read(release[0], &c, 1);
        (void)ignored;
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char c = 0;
    // A holder that gave up early closes the pipe without writing, so the read returns 0 and the
    // test fails here instead of waiting.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(Push(user, roots.Socket(), kPolicy), 0);
    EXPECT_TRUE(WaitUntil([&] { return PolicyApplied(); }, 10s));
    EXPECT_TRUE(KilledBySigkill(Distractor(user), 10s));
    ::write(release[1], &c, 1);
    ::close(release[1]);
    ::close(ready[0]);
    testing_util::KillAndReap(holder);
    guard.WriteStdin("\n");
    ASSERT_TRUE(guard.WaitExit(10s));
}

TEST_F(GuardSessionTest, PushesFromSystemAccountsChangeNothing) {
    ::chmod(roots.root.path().c_str(), 0755);
    ChildProcess guard(roots.guard.string(), {"console"}, roots.Env());
    ASSERT_TRUE(WaitUntil([&] { return guard.Output().find("Press Enter") != std::string::npos; }, 30s));
    const std::string path = roots.Socket().string();
    for (uid_t system : {uid_t(998), uid_t(65534)}) {
        // 0 means that the message was sent, not that it was accepted; this call does not report
        // the guard's answer.
        EXPECT_EQ(testing_util::RunAs(system, system, [&] { return platform::SendSocketMessage(path, kPolicy); }), 0);
    }
    // A human push afterwards is the first that counts.
    ASSERT_EQ(Push(user, roots.Socket(), "enabled=1\nblocked=other.exe\n"), 0);
    ASSERT_TRUE(WaitUntil([&] { return PolicyApplied(); }, 10s));
    EXPECT_FALSE(fs::exists(roots.PolicyFileOf(998)));
    EXPECT_FALSE(fs::exists(roots.PolicyFileOf(65534)));
    EXPECT_EQ(ReadFile(roots.hosts), GuardRoots::kHosts);
    guard.WriteStdin("\n");
    ASSERT_TRUE(guard.WaitExit(10s));
}

TEST_F(GuardSessionTest, APolicyPushedByRootEndsNoProcesses) {
    ChildProcess guard(roots.guard.string(), {"console"}, roots.Env());
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(roots.Socket()); }, 30s));
    // Sent by the test program itself, which is root here because SetUp skips the test otherwise.
    ASSERT_EQ(platform::SendSocketMessage(roots.Socket(), kPolicy), 0);
    ASSERT_TRUE(WaitUntil(
        [&] { return ReadFile(roots.PolicyFileOf(0)).find("owner_uid=0\n") != std::string::npos; }, 10s));
    // Sites stay machine-wide.
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(roots.hosts) == ExpectedHosts(PolicySites()); }, 10s));
    pid_t mine = Distractor(user);
    // The same policy pushed by the user would end this process. The pause leaves the guard time
    // for more than one pass before the process is found still running.
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(testing_util::TryReap(mine).has_value());
    guard.WriteStdin("\n");
    ASSERT_TRUE(guard.WaitExit(10s));
}

}  // namespace
}  // namespace tavix::guard
