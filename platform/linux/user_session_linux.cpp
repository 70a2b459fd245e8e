/*
 * Starts a program in a user's desktop session and works out the environment it needs there.
 * Launch takes the account from the request or the active seat, asks logind for the session, adds
 * what the environ files of that user's processes tell, and then goes through systemd-run or forks
 * by itself. Reads under /proc may hang, so they run on a helper thread with a deadline, and the
 * ones given up are counted per account across lookups. That count, the warning sink with its set
 * of warned users, and the replaceable environ source are the state shared between threads.
 */
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "platform/service_notify.h"
#include "platform/user_session.h"

namespace tavix::platform {

namespace {

constexpr std::size_t kEnvironCap = 256 * 1024;

// Null stands for ReadProcEnviron. A reading thread takes the value once, when it is started, so a
// change does not reach threads already running.
std::atomic<EnvironSource> environSource{nullptr};

// The reads given up per account and not answered yet. Never freed: a read answered while the
// process ends still counts itself out.
std::mutex& unansweredMutex() {
    static auto* m = new std::mutex;
    return *m;
}
// Callers hold unansweredMutex(). An account has an entry only while its count is above zero.
std::map<uid_t, int>& unanswered() {
    static auto* counts = new std::map<uid_t, int>;
    return *counts;
}

// The state one reading thread shares with the lookup that feeds it, kept by both.
struct EnvironReadState {
    std::mutex mutex;
    // Serves both directions: the thread waits on it for pending or quit, the lookup for answered.
    std::condition_variable cv;
    // Guarded by mutex, like the fields below. pending is a request not yet taken up, answered its
    // result being ready; givenUp tells the thread that nobody waits any more and that it has to
    // count itself out.
    bool pending = false, answered = false, quit = false, givenUp = false;
    pid_t pid = 0;
    bool ok = false;
    std::string out;
};

// Reads environments for one lookup, one at a time, on a thread of its own, each within a time
// limit. A read that is not answered in time is given up and its thread left to end when it is.
class EnvironReader {
  public:
    // NotRead concerns one process, or a thread that could not be started, and the caller may go
    // on to the next. NoAnswer means the deadline passed and the thread was abandoned.
    // AccountStalled means that nothing was tried, because too many earlier reads of this account
    // are still stuck.
    enum class Result { Read, NotRead, NoAnswer, AccountStalled };

    EnvironReader(int procFd, uid_t user) : procFd_(procFd), user_(user) {}
    ~EnvironReader() {
        // There is no state when no thread was started or the last read was given up; that thread
        // is detached and must not be waited for.
        if (!state_) return;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->quit = true;
        }
        state_->cv.notify_all();
        // This does not wait for a read: Read keeps state_ only once the thread has answered, so
        // the thread is back at its wait and sees quit.
        if (thread_.joinable()) thread_.join();
    }
    EnvironReader(const EnvironReader&) = delete;
    EnvironReader& operator=(const EnvironReader&) = delete;

    Result Read(pid_t pid, std::string& out, std::chrono::steady_clock::time_point deadline) {
        {
            // Checked before a thread is started or reused, so that an account whose reads hang
            // cannot pile up ever more blocked threads over repeated lookups.
            std::lock_guard<std::mutex> lock(unansweredMutex());
            auto it = unanswered().find(user_);
            if (it != unanswered().end() && it->second >= kUnansweredReadsPerAccount)
                return Result::AccountStalled;
        }
        // One thread serves successive reads; after a read was given up, the next call starts a
        // fresh one here.
        if (!state_ && !StartThread()) return Result::NotRead;
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->pid = pid;
        state_->pending = true;
        // Without this the answer to the previous process would satisfy the wait below at once.
        state_->answered = false;
        state_->cv.notify_all();
        if (!state_->cv.wait_until(lock, deadline, [&] { return state_->answered; })) {
            // Counted while the thread cannot see that it was given up, so that its answer,
            // whenever it comes, counts it out again.
            state_->givenUp = true;
            {
                // The state's mutex is held here while the count's is taken. Serve releases the
                // first before it takes the second, so the two cannot block each other.
                std::lock_guard<std::mutex> counts(unansweredMutex());
                ++unanswered()[user_];
            }
            // Unlock comes before the reset: once the thread can run on and end, state_ may hold
            // the last reference, and the lock must not outlive its mutex.
            lock.unlock();
            // Assigning a new thread to a thread_ that is still joinable would terminate the
            // process.
            thread_.detach();
            state_.reset();
            return Result::NoAnswer;
        }
        // The text is moved out on failure too, so out means something only with Result::Read.
        out = std::move(state_->out);
        return state_->ok ? Result::Read : Result::NotRead;
    }

  private:
    bool StartThread() {
        const int fd = ::fcntl(procFd_, F_DUPFD_CLOEXEC, 0);  // the thread's own: it may outlive ours
        // state_ is still null here, so the next Read simply tries again.
        if (fd < 0) return false;
        auto state = std::make_shared<EnvironReadState>();
        const EnvironSource source = environSource.load();
        try {
            thread_ = std::thread([state, fd, source, user = user_] { Serve(*state, fd, source, user); });
        } catch (const std::system_error&) {
            ::close(fd);
            // The duplicate is closed by hand above because no Serve exists to do it.
            return false;
        }
        // Set only once the thread runs, so that a non-null state_ means there is a thread to stop
        // and join.
        state_ = std::move(state);
        return true;
    }

    // Uses its arguments alone and no member of the reader, which may be destroyed while a read is
    // stuck. The thread's lambda keeps the shared state alive, and fd is closed here.
    static void Serve(EnvironReadState& s, int fd, EnvironSource source, uid_t user) {
        std::unique_lock<std::mutex> lock(s.mutex);
        while (true) {
            s.cv.wait(lock, [&] { return s.pending || s.quit; });
            if (s.quit) break;
            s.pending = false;
            const pid_t pid = s.pid;
            // The read runs unlocked. A hanging one would otherwise keep the mutex, and wait_until
            // in Read could not return at its deadline, since it has to take the mutex again
            // first.
            lock.unlock();
            std::string out;
            const bool ok = (source ? source : ReadProcEnviron)(fd, pid, out);
            lock.lock();
            s.ok = ok;
            s.out = std::move(out);
            s.answered = true;
            s.cv.notify_all();
            // After being given up no further request can come, as the reader has dropped this
            // state.
            if (s.givenUp) break;
        }
        // Copied under the lock; the count is then settled without it.
        const bool givenUp = s.givenUp;
        lock.unlock();
        ::close(fd);
        if (!givenUp) return;
        std::lock_guard<std::mutex> counts(unansweredMutex());
        // With two reads stuck, the first to return brings the count from 2 to 1 and the second
        // erases the entry, which lets the account be read again.
        if (auto it = unanswered().find(user); it != unanswered().end() && --it->second <= 0)
            unanswered().erase(it);
    }

    const int procFd_;
    const uid_t user_;
    std::shared_ptr<EnvironReadState> state_;
    std::thread thread_;
};

// Picks the kSessionVariables out of a block of NUL-separated KEY=value entries. Other names are
// dropped, and a value may itself contain '=' because the split is at the first one.
std::map<std::string, std::string> sessionVariablesOf(const std::string& environ) {
    std::map<std::string, std::string> vars;
    std::size_t start = 0;
    while (start < environ.size()) {
        std::size_t end = environ.find('\0', start);
        // The last entry may lack its NUL, for instance when the reading stopped at the size cap;
        // it is taken as it stands.
        if (end == std::string::npos) end = environ.size();
        std::string_view entry(environ.data() + start, end - start);
        std::size_t eq = entry.find('=');
        // Entries without '=' or with an empty name are no variables.
        if (eq != std::string_view::npos && eq > 0) {
            std::string_view key = entry.substr(0, eq);
            for (const char* wanted : kSessionVariables) {
                // The first of several entries with the same name wins.
                if (key == wanted && !vars.count(std::string(key))) {
                    vars.emplace(std::string(key), std::string(entry.substr(eq + 1)));
                    break;
                }
            }
        }
        start = end + 1;
    }
    return vars;
}

// A variable set to an empty value counts as missing.
bool hasValue(const std::map<std::string, std::string>& vars, const char* key) {
    auto it = vars.find(key);
    return it != vars.end() && !it->second.empty();
}

// Rates how useful a process's variables are for starting a desktop program; 0 means it has no
// display at all. The 8 for the wanted display outweighs the rest together: a process on it scores
// at least 8 + 4 = 12, one elsewhere with bus and runtime folder at most 4 + 2 + 1 = 7.
int scoreOf(const std::map<std::string, std::string>& vars, std::string_view display) {
    auto has = [&](const char* k) { return hasValue(vars, k); };
    if (!has("DISPLAY") && !has("WAYLAND_DISPLAY")) return 0;
    const bool onDisplay = !display.empty() && has("DISPLAY") && vars.at("DISPLAY") == display;
    return (onDisplay ? 8 : 0) + 4 + (has("DBUS_SESSION_BUS_ADDRESS") ? 2 : 0) +
           (has("XDG_RUNTIME_DIR") ? 1 : 0);
}

// ---- logind ----

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kUserInterface = "org.freedesktop.login1.User";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
// logind answers at once; a bus that does not is not waited for long (the enforcer asks).
constexpr std::uint64_t kLogindTimeoutUsec = 1000000;

// Owns the connection. Declared before the errors and replies that belong to it, it is destroyed
// after them.
struct Bus {
    sd_bus* bus = nullptr;
    ~Bus() { sd_bus_flush_close_unref(bus); }
};
struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&error); }
};
struct BusMessage {
    sd_bus_message* message = nullptr;
    ~BusMessage() { sd_bus_message_unref(message); }
};

// No value means the call failed, an empty string that the property is empty; callers choose their
// own default for a failure with value_or.
std::optional<std::string> stringProperty(sd_bus* bus, const std::string& path, const char* iface,
                                          const char* name) {
    BusError err;
    char* value = nullptr;
    if (sd_bus_get_property_string(bus, kLogind, path.c_str(), iface, name, &err.error, &value) < 0)
        return std::nullopt;
    std::string out = value ? value : "";
    // sd-bus hands over an allocated string that the caller has to free.
    std::free(value);
    return out;
}

// A failed call reads as false, the same as a property that is false.
bool boolProperty(sd_bus* bus, const std::string& path, const char* iface, const char* name) {
    BusError err;
    // sd-bus stores a 'b' value as an int; a bool here would be overrun.
    int value = 0;
    const int r =
        sd_bus_get_property_trivial(bus, kLogind, path.c_str(), iface, name, &err.error, 'b', &value);
    return r >= 0 && value != 0;
}

// An object path out of a "(so)" property; empty when there is none.
std::string pairPathProperty(sd_bus* bus, const std::string& path, const char* iface, const char* name) {
    BusError err;
    BusMessage reply;
    if (sd_bus_get_property(bus, kLogind, path.c_str(), iface, name, &err.error, &reply.message, "(so)") < 0)
        return {};
    const char* id = nullptr;
    const char* object = nullptr;
    // Both pointers lead into the reply, so the path is copied into the returned string before
    // reply is released.
    if (sd_bus_message_read(reply.message, "(so)", &id, &object) <= 0 || !object) return {};
    return object;
}

// Gives the object paths of the user's sessions, 64 at most so that the calls made for them stay
// bounded, and an empty list when the property cannot be read.
std::vector<std::string> sessionPaths(sd_bus* bus, const std::string& userPath) {
    std::vector<std::string> out;
    BusError err;
    BusMessage reply;
    if (sd_bus_get_property(bus, kLogind, userPath.c_str(), kUserInterface, "Sessions", &err.error,
                            &reply.message, "a(so)") < 0 ||
        sd_bus_message_enter_container(reply.message, 'a', "(so)") < 0)
        return out;
    const char* id = nullptr;
    const char* object = nullptr;
    while (out.size() < 64 && sd_bus_message_read(reply.message, "(so)", &id, &object) > 0)
        if (object) out.emplace_back(object);
    return out;
}

// Escapes a value for a D-Bus address ("unix:path=...").
std::string busAddressValue(std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Unsigned, so that bytes from 0x80 up give c >> 4 between 8 and 15 and not a negative index.
    // A space becomes %20, and "/run/user/1000/bus" passes unchanged.
    for (unsigned char c : value) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || c == '-' || c == '_' || c == '/' || c == '.' || c == '\\' || c == '*') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

void (*warnOutput)(std::string_view) = nullptr;
// Guards warnOutput and warnedUsers.
std::mutex warnMutex;
std::set<uid_t> warnedUsers;

// Says once per user (until a session is found for it again) that no session was found.
void noteSessionFound(uid_t user, bool found) {
    void (*warn)(std::string_view) = nullptr;
    {
        std::lock_guard<std::mutex> lock(warnMutex);
        if (found) {
            // Forgetting the user here is what lets a later loss of the session be reported again.
            warnedUsers.erase(user);
            return;
        }
        if (!warnedUsers.insert(user).second) return;
        // Copied under the lock and called after it, so the sink may call SetLaunchWarningOutput
        // without a deadlock.
        warn = warnOutput;
    }
    const std::string text = "no desktop session was found for account " + std::to_string(user) +
                             ", so nothing is started in it (the blocked notice, the desktop program)";
    if (warn)
        warn(text);
    else
        log::debug("[Guard] launch error: " + text);
}

// The program must not be replaceable by anyone but root or us: it runs in someone's session.
bool trustedProgram(const std::string& program) {
    // A relative path would depend on the current folder, which changes before the program is
    // started.
    if (program.empty() || program.front() != '/') return false;
    struct stat st {};
    // stat follows symbolic links, so the owner and mode examined are those of the file finally
    // run.
    if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
    // Mode 0755 passes and 0775 is refused, whichever group the file has.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
    return (st.st_mode & S_IXUSR) != 0 || (st.st_mode & S_IXOTH) != 0;
}

struct Account {
    std::string name, home, shell;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// Collects what a launch needs to know of the account, ahead of the fork, since these lookups may
// allocate and lock. No value means an unknown uid or a failed lookup.
std::optional<Account> accountOf(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it names no limit; 16384 is then the starting size.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    while (true) {
        int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
        // Too small a buffer is doubled until it has reached 1 MiB: from 16384 that takes six
        // steps.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // An unknown uid is no error to getpwuid_r: it returns 0 and leaves found null.
        if (rc != 0 || !found) return std::nullopt;
        break;
    }
    Account a;
    // The fields of pw point into buf, so they are copied while it exists.
    a.name = pw.pw_name ? pw.pw_name : "";
    a.home = pw.pw_dir && *pw.pw_dir ? pw.pw_dir : "/";
    a.shell = pw.pw_shell && *pw.pw_shell ? pw.pw_shell : "/bin/sh";
    a.gid = pw.pw_gid;
    int n = 32;
    a.groups.resize(static_cast<std::size_t>(n));
    // When the array is too small, getgrouplist fails and sets n to the number needed: with 40
    // groups the first call leaves n at 40 and the second fits.
    while (::getgrouplist(a.name.c_str(), a.gid, a.groups.data(), &n) < 0) {
        // A failure that does not ask for more room would repeat without end.
        if (n <= static_cast<int>(a.groups.size()) || n > 65536) return std::nullopt;
        a.groups.resize(static_cast<std::size_t>(n));
    }
    a.groups.resize(static_cast<std::size_t>(n));
    return a;
}

// Sends errno to the waiting parent and ends the child. It uses write and _exit because, after a
// fork in a threaded process, locks held by other threads stay locked, and exit handlers must not
// run twice.
[[noreturn]] void childFail(int errFd, int err) {
    ssize_t ignored = ::write(errFd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

constexpr const char* kSystemdRun = "/usr/bin/systemd-run";

// The runner is held by reference and must outlive the launcher. A set throughManager fixes the
// route; an unset one leaves the choice to LaunchesThroughServiceManager at launch time.
class LinuxUserSessionLauncher final : public UserSessionLauncher {
  public:
    LinuxUserSessionLauncher(ProcessRunner& runner, std::optional<bool> throughManager)
        : runner_(runner), throughManager_(throughManager) {}

    // True means that systemd-run reported success or that execve succeeded, not that the program
    // goes on running.
    bool Launch(const UserLaunchRequest& request) override {
        std::optional<uid_t> uid = request.user ? request.user : ActiveSessionUser();
        if (!uid) return false;
        if (!trustedProgram(request.program)) {
            log::debug("[Guard] launch refused: program missing or writable by others");
            return false;
        }
        std::optional<Account> account = accountOf(*uid);
        if (!account) return false;
        auto session = DesktopSessionEnvironment(*uid);
        // Told of both outcomes: a found session clears the user's earlier warning.
        noteSessionFound(*uid, session.has_value());
        if (!session) return false;

        std::vector<std::string> env =
            BuildUserEnvironment(*session, account->home, account->name, account->shell);
        const std::string folder = std::filesystem::path(request.program).parent_path().string();
        if (throughManager_.value_or(LaunchesThroughServiceManager())) {
            ProcessRequest run{kSystemdRun,
                               ServiceManagerLaunchArgs(*uid, folder, env, request.program, request.args)};
            // Limits systemd-run itself; with --no-block it does not stay for the program's
            // lifetime.
            run.timeout = std::chrono::seconds(15);
            const ProcessResult r = runner_.run(run);
            if (!r.succeeded())
                log::debug("[Guard] launch through systemd-run failed: " + r.failure + r.error);
            return r.succeeded();
        }

        // Everything the child needs is prepared here: after fork only async-signal-safe calls.
        std::vector<char*> envp;
        // From here env must not change: envp points into its strings.
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args;
        args.push_back(request.program);
        args.insert(args.end(), request.args.begin(), request.args.end());
        std::vector<char*> argv;
        // Collected only after args is complete, as a growing vector may move its strings and
        // leave the pointers dangling.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string& workDir = folder;
        const char* program = request.program.c_str();
        const gid_t gid = account->gid;
        const uid_t user = *uid;
        const std::vector<gid_t>& groups = account->groups;

        // Tells a failed start from a good one. The write end is close-on-exec, so a successful
        // execve closes it and the parent reads 0 bytes; a failure sends errno through it first.
        int errPipe[2];
        if (::pipe2(errPipe, O_CLOEXEC) != 0) return false;
        pid_t mid = ::fork();
        if (mid < 0) {
            ::close(errPipe[0]);
            ::close(errPipe[1]);
            return false;
        }
        if (mid == 0) {
            // The middle process exits at once so the program is not our child and never a zombie.
            pid_t pid = ::fork();
            // The exit status tells the parent whether the second fork worked.
            if (pid != 0) ::_exit(pid < 0 ? 1 : 0);
            ::close(errPipe[0]);
            ::setsid();
            // Ignored signals and the signal mask survive execve, so without this and the mask
            // below the program would inherit ours.
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            for (int sig = 1; sig < NSIG; ++sig)
                if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            int devNull = ::open("/dev/null", O_RDWR);
            if (devNull >= 0) {
                ::dup2(devNull, 0);
                ::dup2(devNull, 1);
                ::dup2(devNull, 2);
                // If descriptors 0 to 2 were closed, open may have returned one of them, which has
                // to stay open.
                if (devNull > 2) ::close(devNull);
            }
#ifdef SYS_close_range
            ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
#endif
            // The order matters: groups first, then the gid, then the uid, because once the uid is
            // given up the process may no longer change the other two.
            if (::setgroups(groups.size(), groups.data()) != 0) childFail(errPipe[1], errno);
            if (::setresgid(gid, gid, gid) != 0) childFail(errPipe[1], errno);
            if (::setresuid(user, user, user) != 0) childFail(errPipe[1], errno);
            // Getting root back must fail here; if it works, the identity was not given up for
            // good and the program is not started.
            if (user != 0 && ::setuid(0) == 0) childFail(errPipe[1], EPERM);
            if (::chdir(workDir.c_str()) != 0 && ::chdir("/") != 0) childFail(errPipe[1], errno);
            ::execve(program, argv.data(), envp.data());
            // Reached only when execve returned, which means it failed.
            childFail(errPipe[1], errno);
        }
        ::close(errPipe[1]);
        int status = 0;
        // Reaps the middle process, which ends right after its own fork, so this wait is short.
        while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
        }
        int childErr = 0;
        ssize_t got;
        do {
            // Blocks until the program has started or failed. The parent closed its own write end
            // above; with that open, the end of file would not come.
            got = ::read(errPipe[0], &childErr, sizeof childErr);
        } while (got < 0 && errno == EINTR);
        ::close(errPipe[0]);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
        if (got > 0) {
            log::debug(std::string("[Guard] launch error: ") + std::strerror(childErr));
            return false;
        }
        return true;
    }

  private:
    ProcessRunner& runner_;
    const std::optional<bool> throughManager_;
};

}  // namespace

// The directory /run/systemd/system exists when systemd is the running init, so all three
// conditions hold only where systemd-run can work.
bool LaunchesThroughServiceManager() {
    struct stat st {};
    return StartedByServiceManager() && ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode) &&
           ::access(kSystemdRun, X_OK) == 0;
}

std::vector<std::string> ServiceManagerLaunchArgs(uid_t user, const std::string& workDir,
                                                  const std::vector<std::string>& env,
                                                  const std::string& program,
                                                  const std::vector<std::string>& args) {
    // A transient service of the system's manager, gone when the program ends; systemd gives it the
    // account's groups. It does not wait for the program.
    std::vector<std::string> out = {"--quiet",
                                    "--no-block",
                                    "--collect",
                                    "--description=Tavix",
                                    "--uid=" + std::to_string(user),
                                    "--working-directory=" + workDir};
    // Name and value travel as one argument with no shell between, so spaces and quotes in a value
    // need no escaping.
    for (const std::string& e : env) {
        out.push_back("--setenv");
        out.push_back(e);
    }
    // Ends systemd-run's own options, so that program arguments starting with a dash reach the
    // program.
    out.push_back("--");
    out.push_back(program);
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

std::unique_ptr<UserSessionLauncher> MakeUserSessionLauncher(ProcessRunner& runner,
                                                             std::optional<bool> throughManager) {
    return std::make_unique<LinuxUserSessionLauncher>(runner, throughManager);
}

// Goes through the user's processes in /proc and returns the variables of the one scoreOf rates
// highest. No value means that /proc could not be opened or that no process read in time had a
// display.
std::optional<std::map<std::string, std::string>> FindSessionEnvironment(uid_t user,
                                                                         std::string_view display) {
    int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0) return std::nullopt;
    // fdopendir takes its descriptor over and closedir closes it; the duplicate leaves procFd for
    // fstatat and the reader.
    int dirFd = ::dup(procFd);
    DIR* dir = dirFd >= 0 ? ::fdopendir(dirFd) : nullptr;
    if (!dir) {
        if (dirFd >= 0) ::close(dirFd);
        ::close(procFd);
        return std::nullopt;
    }
    std::optional<std::map<std::string, std::string>> best;
    int bestScore = 0;
    std::string environ;
    const auto lookupEnd = std::chrono::steady_clock::now() + kEnvironLookupLimit;
    {
        // The inner scope ends the reader, and joins its thread if there is one, before procFd is
        // closed.
        EnvironReader reader(procFd, user);
        while (dirent* d = ::readdir(dir)) {
            pid_t pid = 0;
            const char* name = d->d_name;
            // The whole name has to be a number: "1234" is a process, "self" and "12ab" are not.
            auto [p, ec] = std::from_chars(name, name + std::strlen(name), pid);
            if (ec != std::errc() || *p != '\0' || pid <= 0) continue;
            struct stat st {};
            // A process that ended since the listing fails here and is skipped.
            if (::fstatat(procFd, name, &st, 0) != 0 || st.st_uid != user) continue;
            const auto now = std::chrono::steady_clock::now();
            if (now >= lookupEnd) break;
            // A read gets its own limit or what is left of the whole lookup, whichever ends first.
            const auto result = reader.Read(pid, environ, std::min(lookupEnd, now + kEnvironReadLimit));
            // Further reads would be refused in the same way, so the best result so far has to do.
            if (result == EnvironReader::Result::AccountStalled) break;
            if (result != EnvironReader::Result::Read) continue;
            auto vars = sessionVariablesOf(environ);
            int score = scoreOf(vars, display);
            // Strictly greater, so the first of equal processes stays and a score of 0 is not
            // taken.
            if (score > bestScore) {
                bestScore = score;
                best = std::move(vars);
            }
        }
    }
    ::closedir(dir);
    ::close(procFd);
    return best;
}

bool ReadProcEnviron(int procFd, pid_t pid, std::string& out) {
    char rel[48];
    std::snprintf(rel, sizeof rel, "%d/environ", static_cast<int>(pid));
    int fd = ::openat(procFd, rel, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[16384];
    // Checked before a read, so the text may pass the cap by up to one buffer less a byte.
    while (out.size() < kEnvironCap) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // An error midway keeps what was read so far; a process with an empty environment counts as
    // not read.
    return !out.empty();
}

void SetEnvironSource(EnvironSource source) {
    environSource.store(source);
}

int UnansweredEnvironReads(uid_t user) {
    std::lock_guard<std::mutex> lock(unansweredMutex());
    auto it = unanswered().find(user);
    return it == unanswered().end() ? 0 : it->second;
}

// Keeps two outcomes apart: answered without a session means logind has no desktop session for the
// user, not answered means nothing is known.
LogindSessionLookup FindLogindSession(uid_t user) {
    LogindSessionLookup out;
    Bus bus;
    if (sd_bus_open_system(&bus.bus) < 0) return out;
    // Applies to each call by itself, so a lookup that reads many properties can take longer in
    // total.
    sd_bus_set_method_call_timeout(bus.bus, kLogindTimeoutUsec);
    BusError err;
    BusMessage reply;
    if (sd_bus_call_method(bus.bus, kLogind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "GetUser", &err.error, &reply.message, "u",
                           static_cast<std::uint32_t>(user)) < 0) {
        // A user logind does not know has no session; any other failure means logind did not answer.
        out.answered = sd_bus_error_has_name(&err.error, "org.freedesktop.login1.NoSuchUser");
        return out;
    }
    const char* userPathText = nullptr;
    if (sd_bus_message_read(reply.message, "o", &userPathText) <= 0 || !userPathText) return out;
    out.answered = true;
    const std::string userPath = userPathText;
    const std::string displaySession = pairPathProperty(bus.bus, userPath, kUserInterface, "Display");

    struct Candidate {
        // Below the lowest possible rank, so a remote, inactive session with rank 0 can still be
        // chosen.
        int rank = -1;
        std::string display, type;
    } best;
    for (const std::string& path : sessionPaths(bus.bus, userPath)) {
        const std::string type = stringProperty(bus.bus, path, kSessionInterface, "Type").value_or("");
        if (type != "x11" && type != "wayland" && type != "mir") continue;
        // A class that cannot be read is taken as "user"; the login screen's session has another
        // class and is left out.
        if (stringProperty(bus.bus, path, kSessionInterface, "Class").value_or("user") != "user") continue;
        if (stringProperty(bus.bus, path, kSessionInterface, "State").value_or("") == "closing") continue;
        // Active outweighs the other two together: an active remote session has 4, an inactive
        // local one that is the user's display session 2 + 1 = 3. On a tie the first listed stays.
        const int rank = (boolProperty(bus.bus, path, kSessionInterface, "Active") ? 4 : 0) +
                         (path == displaySession ? 2 : 0) +
                         (boolProperty(bus.bus, path, kSessionInterface, "Remote") ? 0 : 1);
        if (rank <= best.rank) continue;
        best.rank = rank;
        best.type = type;
        best.display = stringProperty(bus.bus, path, kSessionInterface, "Display").value_or("");
    }
    if (best.rank < 0) return out;
    std::map<std::string, std::string> vars;
    if (!best.display.empty()) vars["DISPLAY"] = best.display;
    vars["XDG_SESSION_TYPE"] = best.type;
    const std::string runtime = stringProperty(bus.bus, userPath, kUserInterface, "RuntimePath").value_or("");
    // With "/run/user/1000" the bus address becomes "unix:path=/run/user/1000/bus". It is derived
    // from the folder, not checked for existence.
    if (!runtime.empty() && runtime.front() == '/') {
        vars["XDG_RUNTIME_DIR"] = runtime;
        vars["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + busAddressValue(runtime + "/bus");
    }
    out.session = std::move(vars);
    return out;
}

// Takes logind's session as the base and completes it from a process; without one, the process
// scan alone decides, whether or not logind answered.
std::optional<std::map<std::string, std::string>> DesktopSessionEnvironment(uid_t user) {
    LogindSessionLookup logind = FindLogindSession(user);
    if (!logind.session) return FindSessionEnvironment(user);
    std::map<std::string, std::string> vars = std::move(*logind.session);
    const std::string display = hasValue(vars, "DISPLAY") ? vars["DISPLAY"] : std::string();
    auto fromProcess = FindSessionEnvironment(user, display);
    if (!fromProcess) return vars;
    // A process on logind's display (on any, where logind names none, as for a Wayland session)
    // tells its X authority, its Wayland display and its bus; one on another display only what
    // belongs to no display (the desktop's name, the language).
    const bool sameDisplay =
        display.empty() || (hasValue(*fromProcess, "DISPLAY") && (*fromProcess)["DISPLAY"] == display);
    for (auto& [key, value] : *fromProcess) {
        const bool ofTheDisplay = key == "DISPLAY" || key == "WAYLAND_DISPLAY" || key == "XAUTHORITY" ||
                                  key == "DBUS_SESSION_BUS_ADDRESS";
        if (ofTheDisplay && !sameDisplay) continue;
        // The process's bus address replaces the derived one, while other variables only fill
        // gaps. If logind says :0 and the process is on :1, its XAUTHORITY and bus address are
        // skipped above and its language is still taken.
        if (key == "DBUS_SESSION_BUS_ADDRESS" || !vars.count(key)) vars[key] = value;
    }
    return vars;
}

// Null sends later warnings back to the debug log.
void SetLaunchWarningOutput(void (*warn)(std::string_view text)) {
    std::lock_guard<std::mutex> lock(warnMutex);
    warnOutput = warn;
}

// Built from nothing, so no variable of the calling process leaks into the session. The fixed
// entries come last and PATH does not depend on the user's own settings.
std::vector<std::string> BuildUserEnvironment(const std::map<std::string, std::string>& session,
                                              const std::string& home, const std::string& name,
                                              const std::string& shell) {
    std::vector<std::string> env;
    for (const char* key : kSessionVariables) {
        auto it = session.find(key);
        if (it != session.end()) env.push_back(std::string(key) + "=" + it->second);
    }
    env.push_back("HOME=" + home);
    env.push_back("USER=" + name);
    env.push_back("LOGNAME=" + name);
    env.push_back("SHELL=" + shell);
    env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    return env;
}

std::optional<uid_t> ActiveSessionUser() {
    char* session = nullptr;
    uid_t uid = 0;
    int rc = ::sd_seat_get_active("seat0", &session, &uid);
    // Freed before the result is looked at; session is still null if nothing was stored, and free
    // accepts that.
    std::free(session);
    if (rc < 0) return std::nullopt;
    return uid;
}

// Created on first use and shared from then on; with no route fixed, it chooses between
// systemd-run and fork at launch time.
UserSessionLauncher& systemUserSessionLauncher() {
    static LinuxUserSessionLauncher launcher(systemProcessRunner(), std::nullopt);
    return launcher;
}

}  // namespace tavix::platform
