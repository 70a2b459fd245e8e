/*
 * Runs the guard process: the first argument selects installing, removing, hosts restoration,
 * console, self-test or update work; with no known verb it runs as a service if the service
 * manager started it, and otherwise prints usage and returns 1. Console and service modes block
 * the stop signals, build a Guard, load the policy, start the pipe server and the enforcer, then
 * sleep in WaitForStop. The enforcer and the pipe server are both built on the one policy store,
 * which is itself built on the hosts section. Service mode also runs an updater that receives
 * commands through the pipe, while console mode restores the hosts file on its way out.
 */
#include "guard/guard_main.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "common/log.h"
#include "guard/guard_warning.h"
#include "guard/hosts_section.h"
#include "guard/pipe_server.h"
#include "guard/policy_store.h"
#include "guard/process_enforcer.h"
#include "guard/service_install.h"
#include "guard/updater.h"
#include "platform/hosts_file.h"
#include "platform/paths.h"
#include "platform/process_table.h"
#include "platform/service_notify.h"
#include "platform/tracked_process_table.h"
#include "platform/user_session.h"

extern char** environ;

namespace tavix::guard {

namespace fs = std::filesystem;

namespace {

// The process-wide objects, built in this order and destroyed in reverse.
struct Guard {
    HostsSection hosts{platform::systemHostsFile(), platform::systemDnsCache()};
    // Takes the member above it, as the enforcer and the pipe server take this one, so reordering
    // the declarations would pass on objects that are not built yet.
    PolicyStore store{hosts};
    platform::TrackedProcessTable processes;
    ProcessEnforcer enforcer{store, processes, platform::systemUserSessionLauncher()};
    PipeServer pipe{store};
};

void say(const char* text) {
    std::fputs(text, stdout);
    // Standard output is fully buffered when it is not a terminal, so without the flush a prompt
    // could stay unseen while the process waits.
    std::fflush(stdout);
}

// Stop requests arrive as signals; they are blocked in every thread and read from a descriptor.
int BlockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    // New threads inherit the mask of the thread that creates them, so this must run before
    // anything starts a thread; a thread with these signals unblocked could take one with its
    // default action and end the process without the orderly stop.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return ::signalfd(-1, &set, SFD_CLOEXEC);
}

// Waits for SIGTERM or SIGINT (SIGHUP is read and ignored); with watchInput also for a line (or
// the end) of standard input.
void WaitForStop(int sigFd, bool watchInput) {
    while (true) {
        // poll skips entries with a negative descriptor, so -1 switches the input slot off and its
        // revents stay 0.
        pollfd fds[2] = {{sigFd, POLLIN, 0}, {watchInput ? STDIN_FILENO : -1, POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            // Only a complete record naming SIGHUP resumes the wait; SIGTERM, SIGINT and a failed
            // or short read all count as a stop.
            if (::read(sigFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info) &&
                info.ssi_signo == SIGHUP)
                continue;
            return;
        }
        // A closed pipe may report POLLHUP without POLLIN, so end of input is caught here as well.
        // One byte is enough, since its value does not matter.
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            char c;
            ssize_t ignored = ::read(STDIN_FILENO, &c, 1);
            (void)ignored;
            return;
        }
        // A broken descriptor would make poll return at once every time, so the wait ends instead
        // of spinning.
        if (fds[0].revents & (POLLERR | POLLNVAL)) return;
    }
}

int RunConsole() {
    SetWarningOutput(WarningOutput::Console);
    platform::SetLaunchWarningOutput(&Warn);
    // Comes before the Guard and its Start calls so that their threads inherit the blocked mask.
    int sigFd = BlockStopSignals();
    Guard g;
    const std::string path = g.store.PoliciesDir().string();
    std::printf("TavixGuard console mode. Policy: %s\n", path.c_str());
    g.store.Load();
    std::printf("Loaded: %s\n", g.store.Summary().c_str());
    g.pipe.Start();
    g.enforcer.Start();
    say("Enforcing. Press Enter to stop.\n");
    WaitForStop(sigFd, true);
    // Both are stopped before the hosts file is restored, so the restoration comes after
    // enforcement and pipe service have been told to end.
    g.enforcer.Stop();
    g.pipe.Stop();
    // A guard run by hand takes its blocked sites with it; the service keeps them across restarts.
    if (int e = g.hosts.Restore(); e != 0)
        log::debug("[Guard] hosts file not restored: error " + std::to_string(e));
    if (sigFd >= 0) ::close(sigFd);
    return 0;
}

int RunService() {
    SetWarningOutput(WarningOutput::ServiceLog);
    platform::SetLaunchWarningOutput(&Warn);
    int sigFd = BlockStopSignals();
    Guard g;
    g.store.Load();
    std::unique_ptr<Updater> updater = CreateUpdater(DefaultUpdateConfig());
    Updater* u = updater.get();
    // The handler holds a plain pointer to the updater and does not keep it alive. It is set
    // before the pipe starts, so it is in place for the first request.
    g.pipe.SetCommandHandler([u](std::string_view payload, const platform::PeerCredentials& peer) {
        return u->HandleCommand(payload, peer);
    });
    g.pipe.Start();
    g.enforcer.Start();
    updater->Start();
    // Readiness is reported only after the policy is loaded and the pipe, enforcer and updater
    // have been started.
    platform::NotifyServiceReady();
    WaitForStop(sigFd, false);
    platform::NotifyServiceStopping();
    updater->Stop();
    g.enforcer.Stop();
    g.pipe.Stop();
    // Drops the handler's pointer before the updater is destroyed on the next line; the pipe lives
    // on inside the Guard until the function returns.
    g.pipe.SetCommandHandler(nullptr);
    updater.reset();
    if (sigFd >= 0) ::close(sigFd);
    return 0;
}

fs::path FindSleep() {
    for (const char* p : {"/usr/bin/sleep", "/bin/sleep"})
        if (::access(p, X_OK) == 0) return p;
    // An empty path means neither candidate is executable; PrepareNotepad turns it into ENOENT.
    return {};
}

// A copy of sleep named "notepad" in a private folder; 0 or an errno value.
int PrepareNotepad(const fs::path& dir) {
    fs::path sleep = FindSleep();
    if (sleep.empty()) return ENOENT;
    std::error_code ec;
    fs::copy_file(sleep, dir / "notepad", fs::copy_options::overwrite_existing, ec);
    if (ec) return ec.value();
    ::chmod((dir / "notepad").c_str(), 0700);
    return 0;
}

// Starts the notepad copy; the pid, or an errno value < 0.
pid_t LaunchNotepad(const fs::path& dir) {
    std::string prog = (dir / "notepad").string();
    char arg0[] = "notepad";
    // Thirty seconds outlasts the roughly four seconds RunSelfTest watches, so the copy cannot
    // pass the test by simply finishing.
    char arg1[] = "30";
    char* argv[] = {arg0, arg1, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    // Starting at ETXTBSY lets the loop make its first attempt. Fifty attempts with 10 ms pauses
    // give up after about half a second, and any other result ends the loop at once.
    int rc = ETXTBSY;
    // A process forked elsewhere in the meantime may still hold the copy open for a moment.
    for (int attempt = 0; attempt < 50 && rc == ETXTBSY; ++attempt) {
        rc = posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv, environ);
        if (rc == ETXTBSY) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number rather than setting errno, so ENOENT (2) becomes -2 and
    // cannot be mistaken for a pid.
    return rc == 0 ? pid : -rc;
}

// Returns 0 when the blocked process disappears, 1 when it is still counted after the last look,
// and 2 when it could not be prepared or launched.
int RunSelfTest() {
    say("[guard-selftest] blocking notepad.exe and launching it...\n");
    Guard g;
    const uid_t me = ::getuid();
    g.store.SetBlocked(true, {"notepad.exe"}, me);
    char tmpl[] = "/tmp/tavix-selftest-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    // mkdtemp rewrites the template in place and returns it, or returns null with the reason in
    // errno, which then takes the place of PrepareNotepad's result.
    int prepared = dir ? PrepareNotepad(dir) : errno;
    g.enforcer.Start();

    pid_t pid = prepared == 0 ? LaunchNotepad(dir) : -prepared;
    if (pid < 0) {
        std::printf("[guard-selftest] failed to launch notepad (%lu)\n", static_cast<unsigned long>(-pid));
        std::fflush(stdout);
        g.enforcer.Stop();
        std::error_code ec;
        if (dir) fs::remove_all(dir, ec);
        return 2;
    }
    int count = 1;
    // Up to 40 looks, 100 ms apart, stopping early at the first count of zero for this user.
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        count = CountProcessesNamed(platform::systemProcessTable(), "notepad.exe", me);
        if (count == 0) break;
    }
    g.enforcer.Stop();
    ::kill(pid, SIGKILL);
    int status = 0;
    // Reaps the child whether the enforcer or the SIGKILL above ended it, retrying when a signal
    // interrupts the wait. Until it is reaped its pid is not reused, so that kill cannot reach an
    // unrelated process.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    std::printf("[guard-selftest] RESULT: %s\n",
                count == 0 ? "PASS (blocked process was terminated)" : "FAIL (process still running)");
    std::fflush(stdout);
    return count == 0 ? 0 : 1;
}

void PrintUpdateResult(const char* what, bool ok, const std::string& error) {
    std::printf("[update] %s: %s %s\n", what, ok ? "ok" : "FAILED", error.c_str());
    std::fflush(stdout);
}

int RunUpdateCommand(int argc, char** argv) {
    const std::string verb = argv[1];
    const bool test = verb == "update-test";
    // update-test takes a base address, install folder and state folder, so argc is at least 5
    // with the program and verb; the other verbs omit the address and need 4.
    if (argc < (test ? 5 : 4)) return 1;
    UpdateConfig config;
    int at = 2;
    if (test) config.baseAddress = argv[at++];
    config.installDir = argv[at++];
    config.stateDir = argv[at++];
    config.serviceMode = false;
    std::error_code ec;
    fs::create_directories(config.stateDir, ec);
    std::unique_ptr<Updater> updater = CreateUpdater(config);
    std::string error;
    int code = 0;
    if (test) {
        bool ok = updater->Check(error);
        PrintUpdateResult("check", ok, error);
        // A successful check with nothing staged skips the install and still returns 0.
        if (ok && fs::exists(config.stateDir / "staged.txt", ec)) {
            ok = updater->Install(false, error);
            PrintUpdateResult("apply", ok, error);
        }
        code = ok ? 0 : 1;
    } else if (verb == "update-confirm") {
        updater->Confirm();
        say("[update] confirmed\n");
    } else {
        // Reached for any verb other than the two above; GuardMain lets only update-rollback
        // through to here.
        bool ok = updater->Rollback(error);
        PrintUpdateResult("rollback", ok, error);
        code = ok ? 0 : 1;
    }
    return code;
}

fs::path OwnExecutable() {
    std::error_code ec;
    // The link names the running binary however it was started, unlike argv[0], which may be
    // relative or arbitrary. Failure yields an empty path.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
}

}  // namespace

int GuardMain(int argc, char** argv) {
    // With SIGPIPE ignored, writing to a peer that has gone fails with EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string verb = argc >= 2 ? argv[1] : "";
    if (verb == "install") return InstallService(ServiceSetup{}, OwnExecutable(), stdout);
    if (verb == "uninstall") {
        HostsSection hosts(platform::systemHostsFile(), platform::systemDnsCache());
        return UninstallService(ServiceSetup{}, hosts, stdout);
    }
    if (verb == "restore-hosts") {
        HostsSection hosts(platform::systemHostsFile(), platform::systemDnsCache());
        return RestoreHostsCommand(hosts, stdout);
    }
    if (verb == "console") return RunConsole();
    if (verb == "selftest") return RunSelfTest();
    if (verb == "update-test" || verb == "update-confirm" || verb == "update-rollback")
        return RunUpdateCommand(argc, argv);
    // Tested after the verbs, so an explicit verb wins even under the service manager.
    if (platform::StartedByServiceManager()) return RunService();
    say("TavixGuard: run 'install', 'uninstall', 'console', or 'selftest'.\n");
    return 1;
}

}  // namespace tavix::guard
