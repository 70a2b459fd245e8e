#include "platform/linux/proc_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/app_identity.h"
#include "common/text.h"

namespace tavix::platform {

bool parseProcPid(const char* name, pid_t& pid) {
    auto [p, ec] = std::from_chars(name, name + std::strlen(name), pid);
    return ec == std::errc() && *p == '\0' && pid > 0;
}

namespace {

// Fields of a /proc stat file (rel) by their numbers (4: ppid, 22: start time, 28: start of the
// stack), in increasing order; out gets their values.
bool readStatFields(int procFd, const char* rel, std::initializer_list<int> wanted, std::uint64_t* out) {
    char buf[1024];
    std::size_t len = 0;
    if (!readProcFile(procFd, rel, buf, sizeof buf, len) || len == 0) return false;
    std::string_view s(buf, len);
    // The name in parentheses may hold blanks and parentheses: fields are counted from the last ')'.
    std::size_t close = s.rfind(')');
    if (close == std::string_view::npos) return false;
    s.remove_prefix(close + 1);
    const int* next = wanted.begin();
    int field = 2;
    std::size_t i = 0;
    while (i < s.size() && next != wanted.end()) {
        while (i < s.size() && s[i] == ' ') ++i;
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\n') ++j;
        if (j == i) break;
        if (++field == *next) {
            std::string_view tok = s.substr(i, j - i);
            if (std::from_chars(tok.data(), tok.data() + tok.size(), *out).ec != std::errc()) return false;
            ++out;
            ++next;
        }
        i = j;
    }
    return next == wanted.end();
}

std::string_view baseName(std::string_view path) {
    const std::size_t cut = path.rfind('/');
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The paths of the process's executable file mappings in address order (each path once, where it
// first appears); reading stops after limit paths.
std::vector<std::string> executableMappings(int procFd, const std::string& dir, std::size_t limit) {
    std::vector<std::string> out;
    const std::string rel = dir + "/maps";
    int fd = ::openat(procFd, rel.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    std::string pending;
    char buf[16384];
    // A line: "start-end perms offset dev inode   path"; a path can be longer than the buffer.
    auto takeLine = [&](std::string_view line) {
        std::size_t field = 0, at = 0;
        std::string_view perms;
        while (field < 5 && at < line.size()) {
            std::size_t end = line.find(' ', at);
            if (end == std::string_view::npos) return;
            if (field == 1) perms = line.substr(at, end - at);
            at = end + 1;
            ++field;
        }
        while (at < line.size() && line[at] == ' ') ++at;
        std::string_view path = line.substr(at);
        if (perms.size() < 3 || perms[2] != 'x' || path.empty() || path.front() != '/') return;
        constexpr std::string_view kDeleted = " (deleted)";
        if (text::endsWith(path, kDeleted)) path.remove_suffix(kDeleted.size());
        for (const auto& p : out)
            if (p == path) return;
        out.emplace_back(path);
    };
    while (out.size() < limit) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
            takeLine(std::string_view(pending).substr(start, nl - start));
            start = nl + 1;
            if (out.size() >= limit) break;
        }
        pending.erase(0, start);
        if (pending.size() > (1u << 20)) break;  // no line is that long
    }
    ::close(fd);
    return out;
}

std::vector<std::string> commandLine(int procFd, const std::string& dir) {
    std::vector<std::string> out;
    const std::string rel = dir + "/cmdline";
    std::string text(65536, '\0');
    std::size_t len = 0;
    if (!readProcFile(procFd, rel.c_str(), text.data(), text.size(), len)) return out;
    text.resize(len);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::string shortName(int procFd, const std::string& dir) {
    const std::string rel = dir + "/comm";
    char buf[64];
    std::size_t len = 0;
    if (!readProcFile(procFd, rel.c_str(), buf, sizeof buf, len)) return {};
    std::string name(buf, len);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
    return name;
}

// A program path as it becomes an identity: a memory file ("/memfd:name") by its name.
std::string identityOf(std::string_view path) {
    constexpr std::string_view kMemfd = "/memfd:";
    if (text::startsWith(path, kMemfd)) path.remove_prefix(kMemfd.size());
    return ExeIdentityFromPath(path);
}

}  // namespace

bool isDynamicLoaderName(std::string_view name) {
    const bool prefix =
        text::startsWith(name, "ld-") || text::startsWith(name, "ld.so") || text::startsWith(name, "ld64.so");
    return prefix && name.find(".so") != std::string_view::npos;
}

namespace {

// Where the program a dynamic loader is told to run stands in its arguments (past the loader's own
// options); argv.size() when none does.
std::size_t loaderProgramArgument(const std::vector<std::string>& argv) {
    // The loader's options; those in the first list take the next argument as their value.
    static constexpr std::string_view kWithValue[] = {
        "--library-path",        "--inhibit-rpath",    "--audit", "--preload", "--argv0",
        "--glibc-hwcaps-prefix", "--glibc-hwcaps-mask"};
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (!text::startsWith(a, "--")) return i;
        for (std::string_view opt : kWithValue)
            if (a == opt) ++i;
    }
    return argv.size();
}

}  // namespace

std::string loadedProgram(const std::vector<std::string>& argv, const std::vector<std::string>& mappings,
                          const std::string& loaderPath) {
    const std::size_t at = loaderProgramArgument(argv);
    const std::string named = at < argv.size() ? argv[at] : std::string();
    std::vector<std::string_view> others;
    std::size_t loaderAt = mappings.size();
    for (std::size_t i = 0; i < mappings.size(); ++i) {
        if (mappings[i] == loaderPath) {
            if (loaderAt == mappings.size()) loaderAt = i;
            continue;
        }
        others.push_back(mappings[i]);
    }
    // The named program, when the loader really mapped a file of that name.
    if (!named.empty())
        for (std::string_view m : others)
            if (baseName(m) == baseName(named)) return std::string(m);
    // Otherwise the loader maps the program it runs first, right below itself, and the libraries
    // below that.
    if (loaderAt > 0 && loaderAt < mappings.size()) return mappings[loaderAt - 1];
    return {};
}

namespace {

std::atomic<ProgramViewSource> viewSource{nullptr};

// The reads of the memory of one account's processes, made by threads of that account's own (at
// most kViewReadersPerAccount, kept while they have work and for a while after). A caller waits for
// its answer from the account's wait budget (and from one of all accounts together); a read it stops
// waiting for goes on and its answer is kept for the next caller that asks for the same process.
class ViewReaders {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Result { Answered, Failed, Reading, Unanswered };
    // The process is told apart from another life of its pid, and from itself before an exec, by
    // its start time and the start of its stack (a new one at each exec).
    struct Key {
        std::string dir;
        std::uint64_t start = 0, stack = 0;
        bool withArgs = false;
        auto operator<=>(const Key&) const = default;
    };

    // Never freed: its threads may outlive every caller.
    static ViewReaders& instance() {
        static auto* readers = new ViewReaders;
        return *readers;
    }

    Result Read(int procFd, uid_t account, const Key& key, std::size_t mappingLimit,
                Clock::time_point notBefore, ProgramView& out) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto now = Clock::now();
        Account& a = accounts_[account];
        Prune(a, now);
        std::shared_ptr<Job> job;
        if (auto it = a.jobs.find(key); it != a.jobs.end()) {
            job = it->second;
            // An answer read before the caller's time is not taken; a read under way is never made
            // twice.
            if (job->began && *job->began < notBefore) {
                if (!job->done) return AgeOf(*job, now);
                a.jobs.erase(it);
                job.reset();
            }
        }
        if (!job) {
            if (Stalled(a, now)) return Result::Unanswered;
            if (a.jobs.size() >= kJobsPerAccount) return Result::Reading;
            job = std::make_shared<Job>();
            job->key = key;
            job->mappingLimit = mappingLimit;
            job->asked = now;
            a.jobs.emplace(key, job);
            a.waiting.push_back(job);
            if (a.idle == 0 && a.readers.size() < static_cast<std::size_t>(kViewReadersPerAccount) &&
                !StartReader(account, a, procFd) && a.readers.empty()) {
                // No thread could be started: asked again later.
                a.waiting.pop_back();
                a.jobs.erase(key);
                ForgetIfIdle(account);
                return Result::Reading;
            }
            a.changed.notify_all();
        }
        const Clock::duration budget = std::min(a.budget.Left(now), callers_.Left(now));
        if (!job->done && budget > Clock::duration::zero()) {
            ++a.callers;
            const auto from = Clock::now();
            a.changed.wait_until(lock, from + budget, [&] { return job->done; });
            const Clock::duration waited = Clock::now() - from;
            a.budget.Spend(waited);
            callers_.Spend(waited);
            --a.callers;
        }
        if (!job->done) return AgeOf(*job, now);
        if (auto it = a.jobs.find(key); it != a.jobs.end() && it->second == job) a.jobs.erase(it);
        out = std::move(job->view);
        const bool ok = job->ok;
        ForgetIfIdle(account);
        return ok ? Result::Answered : Result::Failed;
    }

    int Busy(uid_t account) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = accounts_.find(account);
        if (it == accounts_.end()) return 0;
        return static_cast<int>(std::count_if(it->second.readers.begin(), it->second.readers.end(),
                                              [](const Reader& r) { return r.busySince.has_value(); }));
    }

  private:
    // Reads asked for and not taken, per account, at most; answers and reads not begun are kept
    // kKeepFor.
    static constexpr std::size_t kJobsPerAccount = 64;
    static constexpr std::chrono::seconds kKeepFor{5};
    // A reader without work for this long ends.
    static constexpr std::chrono::seconds kIdleEnd{10};

    struct Job {
        Key key;
        std::size_t mappingLimit = 0;
        Clock::time_point asked;
        std::optional<Clock::time_point> began;
        bool done = false, ok = false;
        Clock::time_point answered;
        ProgramView view;
    };
    struct Reader {
        std::optional<Clock::time_point> busySince;
    };
    // Time callers may wait, growing back by its full size over each second.
    class Budget {
      public:
        explicit Budget(Clock::duration size) : size_(size), left_(size) {}
        Clock::duration Left(Clock::time_point now) {
            if (refilled_ == Clock::time_point{}) refilled_ = now;
            constexpr Clock::duration kSecond = std::chrono::seconds(1);
            const Clock::duration grown =
                std::min(now - refilled_, kSecond) * size_.count() / kSecond.count();
            if (grown > Clock::duration::zero()) {
                left_ = std::min(size_, left_ + grown);
                refilled_ = now;
            }
            return left_;
        }
        void Spend(Clock::duration d) { left_ -= std::min(left_, d); }

      private:
        Clock::duration size_, left_;
        Clock::time_point refilled_{};
    };
    struct Account {
        std::condition_variable changed;
        std::deque<std::shared_ptr<Job>> waiting;
        std::map<Key, std::shared_ptr<Job>> jobs;  // asked and not taken
        std::list<Reader> readers;
        int idle = 0;     // readers waiting for work
        int callers = 0;  // callers waiting for an answer
        Budget budget{kViewWaitBudget};
    };

    static Result AgeOf(const Job& job, Clock::time_point now) {
        return now - job.asked >= kViewReadLimit ? Result::Unanswered : Result::Reading;
    }

    // Every reader of the account waits on a read older than the limit.
    static bool Stalled(const Account& a, Clock::time_point now) {
        if (a.readers.size() < static_cast<std::size_t>(kViewReadersPerAccount)) return false;
        for (const Reader& r : a.readers)
            if (!r.busySince || now - *r.busySince < kViewReadLimit) return false;
        return true;
    }

    static void Prune(Account& a, Clock::time_point now) {
        for (auto it = a.jobs.begin(); it != a.jobs.end();) {
            const Job& j = *it->second;
            const bool old = j.done ? now - j.answered >= kKeepFor : !j.began && now - j.asked >= kKeepFor;
            it = old ? a.jobs.erase(it) : std::next(it);
        }
        while (!a.waiting.empty() && now - a.waiting.front()->asked >= kKeepFor) a.waiting.pop_front();
    }

    bool StartReader(uid_t account, Account& a, int procFd) {
        const int fd = ::fcntl(procFd, F_DUPFD_CLOEXEC, 0);  // the thread's own: it may outlive ours
        if (fd < 0) return false;
        const auto me = a.readers.emplace(a.readers.end());
        try {
            std::thread([this, account, me, fd] { Serve(account, me, fd); }).detach();
        } catch (const std::system_error&) {
            a.readers.erase(me);
            ::close(fd);
            return false;
        }
        return true;
    }

    void Serve(uid_t account, std::list<Reader>::iterator me, int fd) {
        std::unique_lock<std::mutex> lock(mutex_);
        Account& a = accounts_.at(account);  // kept while it has readers
        while (true) {
            if (a.waiting.empty()) {
                ++a.idle;
                const bool work = a.changed.wait_for(lock, kIdleEnd, [&] { return !a.waiting.empty(); });
                --a.idle;
                if (!work) break;
            }
            const std::shared_ptr<Job> job = std::move(a.waiting.front());
            a.waiting.pop_front();
            job->began = me->busySince = Clock::now();
            const ProgramViewSource source = viewSource.load();
            lock.unlock();
            ProgramView view;
            const bool ok = (source ? source : ReadProgramView)(fd, job->key.dir, job->key.withArgs,
                                                                job->mappingLimit, view);
            lock.lock();
            me->busySince.reset();
            job->ok = ok;
            job->view = std::move(view);
            job->done = true;
            job->answered = Clock::now();
            a.changed.notify_all();
        }
        a.readers.erase(me);
        ForgetIfIdle(account);
        lock.unlock();
        ::close(fd);
    }

    // Forgets an account with nothing kept (under mutex_).
    void ForgetIfIdle(uid_t account) {
        auto it = accounts_.find(account);
        if (it != accounts_.end() && it->second.readers.empty() && it->second.jobs.empty() &&
            it->second.waiting.empty() && it->second.callers == 0)
            accounts_.erase(it);
    }

    std::mutex mutex_;
    std::map<uid_t, Account> accounts_;  // under mutex_
    // What all accounts together may make callers wait: twice one account's, so that no account
    // alone spends what another's reads may wait for.
    Budget callers_{2 * kViewWaitBudget};  // under mutex_
};

// What the memory of the thread folder dir shows, read by the account's readers.
ViewReaders::Result readView(int procFd, const std::string& dir, const IdentityRequest& how, bool withArgs,
                             std::size_t mappingLimit, ProgramView& out) {
    const std::string rel = dir + "/stat";
    std::uint64_t values[2] = {0, 0};
    if (!readStatFields(procFd, rel.c_str(), {22, 28}, values)) return ViewReaders::Result::Failed;
    const ViewReaders::Key key{dir, values[0], values[1], withArgs};
    return ViewReaders::instance().Read(procFd, how.account, key, mappingLimit, how.notBefore, out);
}

NameSource unansweredAs(ViewReaders::Result r) {
    return r == ViewReaders::Result::Reading ? NameSource::Reading : NameSource::Unanswered;
}

// The identity from one thread's folder ("<pid>" or "<pid>/task/<tid>").
bool readIdentityIn(int procFd, const std::string& dir, const IdentityRequest& how, std::string& identity,
                    NameSource& source) {
    using Result = ViewReaders::Result;
    source = NameSource::Link;
    const std::string rel = dir + "/exe";
    char buf[4096];
    ssize_t n = ::readlinkat(procFd, rel.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) {
        // A program whose path is too long for the link: its mappings still show the path.
        if (n <= 0 && errno != ENAMETOOLONG) return false;
        if (!how.readMemory) {
            identity.clear();
            source = NameSource::Unread;
            return true;
        }
        ProgramView view;
        const Result r = readView(procFd, dir, how, false, 1, view);
        source = r == Result::Answered || r == Result::Failed ? NameSource::Memory : unansweredAs(r);
        if (r == Result::Answered && !view.mappings.empty()) {
            identity = identityOf(view.mappings.front());
        } else {
            const std::string comm = shortName(procFd, dir);
            identity = comm.empty() ? std::string() : ExeIdentityFromPath(comm);
        }
        return !identity.empty();
    }
    std::string_view target(buf, static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (text::endsWith(target, kDeleted)) target.remove_suffix(kDeleted.size());
    if (isDynamicLoaderName(baseName(target))) {
        if (!how.readMemory) {
            source = NameSource::Unread;
        } else {
            ProgramView view;
            const Result r = readView(procFd, dir, how, true, 64, view);
            const std::string program = r == Result::Answered
                                            ? loadedProgram(view.argv, view.mappings, std::string(target))
                                            : std::string();
            if (!program.empty()) {
                identity = identityOf(program);
                source = NameSource::Memory;
                return !identity.empty();
            }
            source = r == Result::Answered || r == Result::Failed ? NameSource::Loading : unansweredAs(r);
        }
    }
    identity = identityOf(target);
    return !identity.empty();
}

// Runs read on the process's own folder, then, when that fails (a first thread that has ended
// leaves a zombie without a program or a namespace), on the folders of its other threads until one
// answers. Threads that end meanwhile are passed over.
template <typename Read>
bool readFromLiveThread(int procFd, pid_t pid, Read&& read) {
    const std::string own = std::to_string(pid);
    if (read(own)) return true;
    const std::string tasks = own + "/task";
    int fd = ::openat(procFd, tasks.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool ok = false;
    int tried = 0;
    while (dirent* d = ::readdir(dir)) {
        pid_t tid = 0;
        if (!parseProcPid(d->d_name, tid) || tid == pid) continue;
        if (read(tasks + "/" + d->d_name)) {
            ok = true;
            break;
        }
        if (++tried >= 16) break;  // live threads answer; a run of failures means the process is ending
    }
    ::closedir(dir);
    return ok;
}

std::atomic<void (*)(pid_t)> namespaceObserver{nullptr};

struct NsId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const NsId&) const = default;
};

NsId nsIdOf(const struct stat& st) {
    return NsId{st.st_dev, st.st_ino};
}

// Our own user namespace; none ({0, 0}) when it cannot be read, and then every process counts as
// running in it.
const NsId& ownUserNamespace() {
    static const NsId id = [] {
        struct stat st {};
        return ::stat("/proc/self/ns/user", &st) == 0 ? nsIdOf(st) : NsId{};
    }();
    return id;
}

bool lookupAccountName(std::string_view name, uid_t& uid) {
    const std::string copy(name);
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(copy.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
    uid = found->pw_uid;
    return true;
}

uid_t subordinateOwnerFromFile(uid_t uid) {
    char buf[65536];
    std::size_t len = 0;
    int etc = ::open("/etc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool read = etc >= 0 && readProcFile(etc, "subuid", buf, sizeof buf, len);
    if (etc >= 0) ::close(etc);
    return read ? subordinateOwner(std::string_view(buf, len), uid, lookupAccountName) : uid;
}

// The owner of the outermost user namespace above ns that lies below ours. ns is a descriptor of a
// namespace other than ours; it is closed.
bool outermostOwner(int ns, uid_t owner, uid_t& account) {
    for (int depth = 0; depth < 64; ++depth) {
        int parent = ::ioctl(ns, NS_GET_PARENT);
        if (parent < 0) {
            const int err = errno;
            ::close(ns);
            if (err == ENOTTY || err == EINVAL) {
                // A kernel that cannot walk namespaces: the subordinate ranges tell.
                account = subordinateOwnerFromFile(owner);
                return true;
            }
            // EPERM: the namespace does not lie below ours (we run in a namespace of our own and
            // see a process of the one around it); it is named by its user as we see it.
            account = owner;
            return err == EPERM;
        }
        struct stat st {};
        const bool ours = ::fstat(parent, &st) == 0 && nsIdOf(st) == ownUserNamespace();
        if (ours) {
            ::close(parent);
            uid_t uid = 0;
            const bool ok = ::ioctl(ns, NS_GET_OWNER_UID, &uid) == 0;
            ::close(ns);
            if (ok) account = uid;
            return ok;
        }
        ::close(ns);
        ns = parent;
    }
    ::close(ns);
    return false;
}

}  // namespace

bool readProcIdentity(int procFd, pid_t pid, const IdentityRequest& how, std::string& identity,
                      NameSource* source) {
    NameSource found = NameSource::Link;
    const bool ok = readFromLiveThread(procFd, pid, [&](const std::string& dir) {
        return readIdentityIn(procFd, dir, how, identity, found);
    });
    if (source) *source = found;
    return ok;
}

void SetProgramViewSource(ProgramViewSource source) {
    viewSource.store(source);
}

bool ReadProgramView(int procFd, const std::string& dir, bool withArgs, std::size_t mappingLimit,
                     ProgramView& out) {
    out = ProgramView{};
    if (withArgs) {
        // Only argv[0] and the program named to the loader are kept: a view may wait a while to be
        // taken, and many short arguments take far more room apart than the text they come from.
        std::vector<std::string> argv = commandLine(procFd, dir);
        const std::size_t at = loaderProgramArgument(argv);
        if (!argv.empty()) out.argv.push_back(std::move(argv.front()));
        if (at < argv.size()) out.argv.push_back(std::move(argv[at]));
    }
    out.mappings = executableMappings(procFd, dir, mappingLimit);
    return !out.argv.empty() || !out.mappings.empty();
}

int BusyViewReaders(uid_t account) {
    return ViewReaders::instance().Busy(account);
}

AccountRead readProcAccount(int procFd, pid_t pid, uid_t owner, uid_t& account) {
    const NsId& own = ownUserNamespace();
    int ns = -1;
    bool denied = false;
    void (*observer)(pid_t) = namespaceObserver.load(std::memory_order_relaxed);
    const bool opened = readFromLiveThread(procFd, pid, [&](const std::string& dir) {
        const std::string rel = dir + "/ns/user";
        struct stat st {};
        if (observer) observer(pid);
        if (::fstatat(procFd, rel.c_str(), &st, 0) != 0) {
            if (errno == EACCES || errno == EPERM) denied = true;
            return false;
        }
        if (own == NsId{} || nsIdOf(st) == own) return true;  // the common case: no descriptor needed
        ns = ::openat(procFd, rel.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 && (errno == EACCES || errno == EPERM)) denied = true;
        return ns >= 0;
    });
    if (!opened) return denied ? AccountRead::Unreadable : AccountRead::Gone;
    if (ns < 0) {
        account = owner;
        return AccountRead::Read;
    }
    return outermostOwner(ns, owner, account) ? AccountRead::Read : AccountRead::Gone;
}

void setNamespaceLookupObserver(void (*observer)(pid_t pid)) {
    namespaceObserver.store(observer);
}

bool readProcStat(int procFd, pid_t pid, pid_t& ppid, std::uint64_t& startTime) {
    char rel[32];
    std::snprintf(rel, sizeof rel, "%d/stat", pid);
    std::uint64_t values[2] = {0, 0};
    if (!readStatFields(procFd, rel, {4, 22}, values)) return false;
    ppid = static_cast<pid_t>(values[0]);
    startTime = values[1];
    return true;
}

bool UnreadableNamespaces::Known(int procFd, pid_t pid, std::uint64_t startTime) {
    auto it = starts_.find(pid);
    if (it == starts_.end()) return false;
    pid_t ppid = 0;
    if (startTime == 0 && !readProcStat(procFd, pid, ppid, startTime)) startTime = 0;
    if (startTime != 0 && startTime == it->second) return true;
    starts_.erase(it);  // another life of the pid, or gone
    return false;
}

bool UnreadableNamespaces::Remember(int procFd, pid_t pid, std::uint64_t startTime) {
    pid_t ppid = 0;
    if (startTime == 0 && !readProcStat(procFd, pid, ppid, startTime)) return false;
    starts_[pid] = startTime;
    return true;
}

void UnreadableNamespaces::KeepOnly(const std::vector<pid_t>& sortedLive) {
    for (auto it = starts_.begin(); it != starts_.end();) {
        if (std::binary_search(sortedLive.begin(), sortedLive.end(), it->first))
            ++it;
        else
            it = starts_.erase(it);
    }
}

uid_t subordinateOwner(std::string_view text, uid_t uid, bool (*lookup)(std::string_view, uid_t&)) {
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        const std::size_t c1 = line.find(':');
        const std::size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
        if (c2 == std::string_view::npos || c1 == 0) continue;
        std::string_view who = line.substr(0, c1), first = line.substr(c1 + 1, c2 - c1 - 1),
                         count = line.substr(c2 + 1);
        while (!count.empty() && (count.back() == '\r' || count.back() == ' ')) count.remove_suffix(1);
        std::uint64_t start = 0, n = 0;
        if (std::from_chars(first.data(), first.data() + first.size(), start).ec != std::errc() ||
            std::from_chars(count.data(), count.data() + count.size(), n).ec != std::errc())
            continue;
        if (uid < start || uid - start >= n) continue;
        uid_t account = 0;
        auto [p, ec] = std::from_chars(who.data(), who.data() + who.size(), account);
        if (ec == std::errc() && p == who.data() + who.size()) return account;
        if (lookup && lookup(who, account)) return account;
    }
    return uid;
}

bool readProcFile(int procFd, const char* rel, char* buf, std::size_t cap, std::size_t& len) {
    int fd = ::openat(procFd, rel, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    len = 0;
    while (len < cap) {
        ssize_t n = ::read(fd, buf + len, cap - len);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        len += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return true;
}

bool readProcUsers(int procFd, pid_t pid, uid_t& uid, uid_t& euid) {
    char rel[32];
    std::snprintf(rel, sizeof rel, "%d/status", pid);
    char buf[4096];
    std::size_t len = 0;
    if (!readProcFile(procFd, rel, buf, sizeof buf, len)) return false;
    std::string_view s(buf, len);
    std::size_t at = s.find("\nUid:");
    if (at == std::string_view::npos) return false;
    s.remove_prefix(at + 5);
    auto next = [&](uid_t& out) {
        std::size_t i = 0;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), out);
        if (ec != std::errc()) return false;
        s.remove_prefix(static_cast<std::size_t>(p - s.data()));
        return true;
    };
    return next(uid) && next(euid);
}

uid_t procOwner(int procFd, pid_t pid, const struct stat& st, bool* mixedUsers) {
    if (mixedUsers) *mixedUsers = false;
    if (st.st_uid != 0) return st.st_uid;
    uid_t uid = 0, euid = 0;
    if (!readProcUsers(procFd, pid, uid, euid)) return 0;
    if (uid == euid) return euid;
    if (mixedUsers) *mixedUsers = true;
    return 0;
}

}  // namespace tavix::platform
