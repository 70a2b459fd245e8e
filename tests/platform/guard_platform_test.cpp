#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>

#include "common/app_identity.h"
#include "platform/apt_sources.h"
#include "platform/fake/fake_process_runner.h"
#include "platform/guard_socket.h"
#include "platform/hosts_file.h"
#include "platform/linux/proc_dir.h"
#include "platform/message_socket.h"
#include "platform/process_table.h"
#include "platform/secure_file.h"
#include "platform/service_notify.h"
#include "platform/tracked_process_table.h"
#include "platform/user_accounts.h"
#include "platform/user_session.h"
#include "tests/platform/guard_test_util.h"
#include "tests/platform/stalled_views.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tavix::platform {
namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using testsupport::TempDir;
namespace fs = std::filesystem;

pid_t SpawnCopyOfSleep(const fs::path& copy) {
    fs::copy_file(testing_util::SleepProgram(), copy, fs::copy_options::overwrite_existing);
    ::chmod(copy.c_str(), 0755);
    return testing_util::SpawnAs(::getuid(), ::getgid(), copy.string(), {"30"}, {});
}

const ProcessEntry* FindPid(const std::vector<ProcessEntry>& entries, pid_t pid) {
    for (const auto& e : entries)
        if (e.pid == pid) return &e;
    return nullptr;
}

TEST(ProcessTable, SnapshotDescribesAChildAndKillEndsItThroughItsPidfd) {
    TempDir dir;
    pid_t pid = SpawnCopyOfSleep(dir / "Probe-Tool");
    ASSERT_GT(pid, 0);
    std::vector<ProcessEntry> entries;
    const ProcessEntry* e = nullptr;
    // The child may still be between fork and exec for a moment.
    ASSERT_TRUE(testing_util::WaitUntil(
        [&] {
            systemProcessTable().Snapshot(entries);
            e = FindPid(entries, pid);
            return e && e->identity == "probe-tool.exe";
        },
        5s));
    EXPECT_EQ(e->ppid, ::getpid());
    EXPECT_EQ(e->uid, ::getuid());
    EXPECT_EQ(e->euid, ::geteuid());
    EXPECT_GT(e->startTime, 0u);
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                               [](const auto& a, const auto& b) { return a.pid < b.pid; }));

    ProcessEntry reused = *e;
    reused.startTime += 1;  // as if the pid now named a newer process
    EXPECT_EQ(systemProcessTable().Kill(reused), KillOutcome::Changed);
    EXPECT_FALSE(testing_util::TryReap(pid).has_value());

    ProcessEntry same = *e;
    EXPECT_EQ(systemProcessTable().Kill(same), KillOutcome::Killed);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(systemProcessTable().Kill(same), KillOutcome::Gone);
}

TEST(ProcessTable, ProgramDeletedWhileRunningKeepsItsName) {
    TempDir dir;
    pid_t pid = SpawnCopyOfSleep(dir / "vanishing");
    ASSERT_GT(pid, 0);
    std::vector<ProcessEntry> entries;
    ASSERT_TRUE(testing_util::WaitUntil(
        [&] {
            systemProcessTable().Snapshot(entries);
            auto* e = FindPid(entries, pid);
            return e && e->identity == "vanishing.exe";
        },
        5s));
    fs::remove(dir / "vanishing");
    systemProcessTable().Snapshot(entries);
    auto* e = FindPid(entries, pid);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->identity, "vanishing.exe");
    testing_util::KillAndReap(pid);
}

// However a program is started, it is named by the program it runs: the guard finds it by that name.
TEST(ProcessTable, AProgramIsNamedByWhatItRunsHoweverItWasStarted) {
    using testing_util::LaunchKind;
    ASSERT_FALSE(testing_util::DynamicLoader().empty());
    TempDir dir;
    TrackedProcessTable tracked;
    for (LaunchKind kind : {LaunchKind::Normal, LaunchKind::ViaLoader, LaunchKind::LongPath,
                            LaunchKind::MemoryFile, LaunchKind::FirstThreadEnded}) {
        SCOPED_TRACE(testing_util::LaunchKindName(kind));
        const pid_t pid = testing_util::StartSleepAs(kind, dir.path(), "Game-Probe", ::getuid(), ::getgid());
        ASSERT_GT(pid, 0);
        std::vector<ProcessEntry> entries;
        const ProcessEntry* e = nullptr;
        for (ProcessTable* table :
             {static_cast<ProcessTable*>(&systemProcessTable()), static_cast<ProcessTable*>(&tracked)}) {
            for (bool details : {true, false}) {
                EXPECT_TRUE(testing_util::WaitUntil(
                    [&] {
                        table->Snapshot(entries, SnapshotFilter{::getuid(), details});
                        e = FindPid(entries, pid);
                        return e && e->identity == "game-probe.exe";
                    },
                    5s))
                    << (e ? e->identity : std::string("(not listed)"));
            }
        }
        ASSERT_NE(e, nullptr);
        ProcessEntry judged = *e;
        ASSERT_TRUE(systemProcessTable().ReadDetails(judged));
        EXPECT_EQ(systemProcessTable().Kill(judged), KillOutcome::Killed);
        int status = 0;
        ::kill(pid, SIGKILL);
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    int dirFd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    testing_util::RemoveTreeAt(dirFd, std::string(200, 'd').c_str());
    ::close(dirFd);
}

// Kernels that cannot tell a namespace's owner fall back on the subordinate ranges.
TEST(ProcessTable, ASubordinateUidBelongsToTheAccountWhoseRangeHoldsIt) {
    const std::string subuid =
        "alice:100000:65536\nbroken line\n1001:165536:65536\nbob:x:10\nghost:231072:10\r\n";
    auto lookup = [](std::string_view name, uid_t& uid) {
        if (name != "alice") return false;
        uid = 1000;
        return true;
    };
    const struct {
        uid_t uid;
        uid_t account;
    } cases[] = {{100000, 1000}, {165535, 1000},   {165536, 1001},
                 {231071, 1001}, {231072, 231072},  // a name with no account
                 {99999, 99999}, {1000, 1000}};
    for (const auto& c : cases) EXPECT_EQ(subordinateOwner(subuid, c.uid, lookup), c.account) << c.uid;
}

// A process of ours in our own user namespace is its user's; so is one the account runs in a
// namespace of its own that maps it to root.
TEST(ProcessTable, AProcessInANamespaceOfItsOwnBelongsToTheUserWhoMadeIt) {
    int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(procFd, 0);
    uid_t account = 12345;
    EXPECT_EQ(readProcAccount(procFd, ::getpid(), ::geteuid(), account), AccountRead::Read);
    EXPECT_EQ(account, ::geteuid());
    if (::access("/usr/bin/unshare", X_OK) == 0) {
        TempDir dir;
        fs::copy_file(testing_util::SleepProgram(), dir / "nested", fs::copy_options::overwrite_existing);
        ::chmod((dir / "nested").c_str(), 0755);
        const pid_t pid =
            testing_util::SpawnAs(::getuid(), ::getgid(), "/usr/bin/unshare",
                                  {"--user", "--map-root-user", (dir / "nested").string(), "30"}, {});
        bool named = testing_util::WaitUntil(
            [&] {
                std::string identity;
                return readProcIdentity(procFd, pid, IdentityRequest{.account = ::geteuid()}, identity) &&
                       identity == "nested.exe";
            },
            5s);
        if (named) {
            EXPECT_EQ(readProcAccount(procFd, pid, 99999, account), AccountRead::Read);
            EXPECT_EQ(account, ::geteuid()) << "the namespace's owner, not the uid it was given";
        }
        testing_util::KillAndReap(pid);
    }
    ::close(procFd);
}

pid_t gWatched = 0;
int gLookups = 0;

// A process whose namespace we may not look at (here another user's, seen without the ptrace
// right) is asked once in its life, not at every snapshot, by the plain table and by the tracked
// one across its whole rescans; it stays out of the snapshots.
TEST(ProcessTable, AnUnreadableNamespaceIsAskedOncePerProcessLife) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: another user's process, seen without the ptrace right";
    testing_util::TestUser user;
    ASSERT_TRUE(user.valid());
    TempDir dir;
    const fs::path closed = testing_util::SleepCopyFor(dir.path(), "closed");
    const pid_t target = testing_util::SpawnAs(user.uid(), user.gid(), closed.string(), {"60"}, {});
    ASSERT_GT(target, 0);
    struct Counts {
        int trackedFirst = -1, trackedAfter = -1, plainFirst = -1, plainAfter = -1;
        bool listed = false, tracking = false;
    } counts;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (!testing_util::GiveUpPtraceRight()) ::_exit(1);
        gWatched = target;
        setNamespaceLookupObserver([](pid_t pid) { gLookups += pid == gWatched; });
        const SnapshotFilter filter(std::nullopt, false, {user.uid()});
        std::vector<ProcessEntry> out;
        Counts c;
        auto snapshots = [&](ProcessTable& table, int& first, int& after) {
            gLookups = 0;
            for (int i = 0; i < 5; ++i) {
                table.Snapshot(out, filter);
                c.listed = c.listed || FindPid(out, target);
                if (i == 0) first = gLookups;
            }
            after = gLookups;
        };
        {
            TrackedProcessTable tracked(systemProcessTable(), 1ms);  // a whole rescan at every snapshot
            snapshots(tracked, c.trackedFirst, c.trackedAfter);
            c.tracking = tracked.Tracking();
        }
        snapshots(systemProcessTable(), c.plainFirst, c.plainAfter);
        ::_exit(::write(fds[1], &c, sizeof c) == static_cast<ssize_t>(sizeof c) ? 0 : 3);
    }
    ::close(fds[1]);
    const bool got = ::read(fds[0], &counts, sizeof counts) == static_cast<ssize_t>(sizeof counts);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    testing_util::KillAndReap(target);
    ASSERT_TRUE(got) << "the child could not give up the ptrace right: " << status;
    EXPECT_FALSE(counts.listed);
    EXPECT_GT(counts.trackedFirst, 0);
    EXPECT_EQ(counts.trackedAfter, counts.trackedFirst);
    // Without the kernel's events the tracked table is the plain one, which then knows it already.
    if (counts.tracking) {
        EXPECT_GT(counts.plainFirst, 0);
    }
    EXPECT_EQ(counts.plainAfter, counts.plainFirst);
}

// The pid of a process found unreadable, once another process that may be read has taken it, is
// read again: the plain table tells the two apart by their start times, and so does the tracked one
// when the kernel dropped the events of the end and of the new start (its queue was full).
TEST(ProcessTable, APidReusedByAReadableProcessIsReadAgain) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: another user's process, and the next pid chosen";
    testing_util::TestUser user;
    ASSERT_TRUE(user.valid());
    TempDir dir;
    const fs::path closed = testing_util::SleepCopyFor(dir.path(), "closed");
    struct Row {
        bool started = false, listedBefore = true, reused = false, listedAfter = false;
        bool tracking = false, lost = false;
    };
    Row rows[2];  // the plain table, the tracked one
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (!testing_util::GiveUpPtraceRight()) ::_exit(1);
        const SnapshotFilter filter(std::nullopt, false, {user.uid(), ::getuid()});
        std::vector<ProcessEntry> out;
        for (int r = 0; r < 2; ++r) {
            Row& row = rows[r];
            std::unique_ptr<TrackedProcessTable> tracked;
            if (r == 1)
                tracked = std::make_unique<TrackedProcessTable>(systemProcessTable(), std::chrono::hours(1),
                                                                64 << 10);
            ProcessTable& table = tracked ? static_cast<ProcessTable&>(*tracked) : systemProcessTable();
            const pid_t target = testing_util::SpawnAs(user.uid(), user.gid(), closed.string(), {"60"}, {});
            row.started = target > 0 &&
                          testing_util::WaitUntil(
                              [&] {
                                  return testsupport::ReadFile("/proc/" + std::to_string(target) + "/comm") ==
                                         "closed\n";
                              },
                              5s);
            if (!row.started) break;
            table.Snapshot(out, filter);
            row.listedBefore = FindPid(out, target) != nullptr;
            row.tracking = tracked && tracked->Tracking();
            const int losses = tracked ? tracked->EventLosses() : 0;
            // The tracked table's queue is filled, so that what follows is not reported to it.
            if (tracked)
                for (int i = 0; i < 400; ++i) {
                    const pid_t p = ::fork();
                    if (p == 0) ::_exit(0);
                    if (p > 0) ::waitpid(p, nullptr, 0);
                }
            testing_util::KillAndReap(target);
            pid_t reused = -1;
            for (int attempt = 0; attempt < 200 && reused != target; ++attempt) {
                testing_util::KillAndReap(reused);
                std::ofstream("/proc/sys/kernel/ns_last_pid") << target - 1;
                reused = ::fork();
                if (reused == 0)
                    while (true) ::pause();
            }
            row.reused = reused == target;
            table.Snapshot(out, filter);
            const ProcessEntry* e = FindPid(out, target);
            row.listedAfter = e && e->account == ::getuid();
            row.lost = tracked && tracked->EventLosses() > losses;
            testing_util::KillAndReap(reused);
        }
        ::_exit(::write(fds[1], rows, sizeof rows) == static_cast<ssize_t>(sizeof rows) ? 0 : 3);
    }
    ::close(fds[1]);
    const bool got = ::read(fds[0], rows, sizeof rows) == static_cast<ssize_t>(sizeof rows);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(got) << "the child could not give up the ptrace right: " << status;
    for (int r = 0; r < 2; ++r) {
        SCOPED_TRACE(r == 0 ? "the plain table" : "the tracked table");
        const Row& row = rows[r];
        ASSERT_TRUE(row.started);
        EXPECT_FALSE(row.listedBefore) << "the unreadable process was listed";
        if (!row.reused) {
            std::cout << "[ skipped  ] the pid was not taken again: other processes came first\n";
            continue;
        }
        EXPECT_TRUE(row.listedAfter) << "the process that took the pid was taken for the unreadable one";
    }
    // Without the kernel's events the tracked table is the plain one.
    if (rows[1].tracking) {
        EXPECT_TRUE(rows[1].lost)
            << "the kernel reported the end and the new start: the start times were not needed";
    }
}

TEST(ProcessTable, TheLoadedProgramIsTheOneTheLoaderMaps) {
    const std::string loader = "/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2";
    const std::vector<std::string> maps = {"/usr/lib/x86_64-linux-gnu/libc.so.6", "/home/u/bin/game", loader};
    struct Case {
        std::vector<std::string> argv;
        std::string program;
    };
    const Case cases[] = {
        {{"/lib64/ld-linux-x86-64.so.2", "/home/u/bin/game", "60"}, "/home/u/bin/game"},
        {{"ld.so", "--library-path", "/x", "--argv0", "notes", "./game"}, "/home/u/bin/game"},
        {{"ld.so", "--inhibit-cache", "game"}, "/home/u/bin/game"},
        // Arguments rewritten by the program: the file right below the loader is the program.
        {{"ld.so", "innocent"}, "/home/u/bin/game"},
        {{"ld.so"}, "/home/u/bin/game"},
    };
    for (const Case& c : cases) EXPECT_EQ(loadedProgram(c.argv, maps, loader), c.program) << c.argv.back();
    EXPECT_EQ(loadedProgram({"ld.so", "x"}, {loader}, loader), "");
    for (const char* name :
         {"ld-linux-x86-64.so.2", "ld-linux.so.2", "ld-2.36.so", "ld.so", "ld-musl-x86_64.so.1"})
        EXPECT_TRUE(isDynamicLoaderName(name)) << name;
    for (const char* name : {"ld", "ldconfig", "gold", "ld-game", "libc.so.6"})
        EXPECT_FALSE(isDynamicLoaderName(name)) << name;
}

// Of a loader's arguments a view keeps argv[0] and the program named to it, however many follow
// (a view may wait a while before it is taken); that still names the program.
TEST(ProcessTable, AViewKeepsOfTheArgumentsWhatNamesTheProgram) {
    ASSERT_FALSE(testing_util::DynamicLoader().empty());
    TempDir dir;
    const fs::path copy = fs::canonical(dir.path()) / "game-probe";
    fs::copy_file(testing_util::SleepProgram(), copy);
    ::chmod(copy.c_str(), 0755);
    // sleep adds up its intervals: the many zeros keep it to 30 s.
    std::vector<std::string> args = {"--argv0", "notes", copy.string(), "30"};
    args.insert(args.end(), 20000, "0");
    const std::string loader = testing_util::DynamicLoader().string();
    const pid_t pid = testing_util::SpawnAs(::getuid(), ::getgid(), loader, args, {});
    ASSERT_GT(pid, 0);
    const int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(procFd, 0);
    ProgramView view;
    EXPECT_TRUE(testing_util::WaitUntil(
        [&] {
            return ReadProgramView(procFd, std::to_string(pid), true, 64, view) &&
                   std::find(view.mappings.begin(), view.mappings.end(), copy.string()) != view.mappings.end();
        },
        5s));
    EXPECT_EQ(view.argv, (std::vector<std::string>{loader, copy.string()}));
    IdentityRequest how;
    how.account = ::getuid();
    std::string identity;
    NameSource source = NameSource::Link;
    EXPECT_TRUE(testing_util::WaitUntil(
        [&] { return readProcIdentity(procFd, pid, how, identity, &source) && source == NameSource::Memory; },
        5s));
    EXPECT_EQ(identity, "game-probe.exe");
    ::close(procFd);
    testing_util::KillAndReap(pid);
}

// The identity of the dynamic loader that the test programs run through.
std::string LoaderIdentity() {
    return ExeIdentityFromPath(fs::canonical(testing_util::DynamicLoader()).string());
}

// Programs of the test account run through the dynamic loader, and one of ours beside them.
class ProgramsThroughTheLoader {
  public:
    ProgramsThroughTheLoader(const testing_util::TestUser& user, const fs::path& dir, int count) {
        for (int i = 0; i < count; ++i) {
            theirs.push_back(testing_util::StartSleepAs(testing_util::LaunchKind::ViaLoader, dir,
                                                        "Stalled-" + std::to_string(i), user.uid(),
                                                        user.gid()));
        }
        ours = testing_util::StartSleepAs(testing_util::LaunchKind::ViaLoader, dir, "Answering", ::getuid(),
                                          ::getgid());
    }
    ~ProgramsThroughTheLoader() {
        for (pid_t pid : theirs) testing_util::KillAndReap(pid);
        testing_util::KillAndReap(ours);
    }
    bool started() const {
        return ours > 0 && std::all_of(theirs.begin(), theirs.end(), [](pid_t p) { return p > 0; });
    }
    std::vector<pid_t> theirs;
    pid_t ours = -1;
};

// Tests with programs of a test account run through the dynamic loader, in a folder open to it.
class ThroughTheLoader : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: another user's processes";
        ASSERT_TRUE(user.valid());
        ::chmod(dir.path().c_str(), 0755);
    }
    testing_util::TestUser user;
    TempDir dir;
};

// The names a snapshot gives the processes (absent: not listed); none when the snapshot did not
// end within 30 s (then the stand-in lets its reads go, so that it ends).
std::optional<std::map<pid_t, std::string>> NamesIn(ProcessTable& table, const SnapshotFilter& filter,
                                                    const std::vector<pid_t>& pids,
                                                    testing_util::StalledViews& views) {
    auto taken = std::async(std::launch::async, [&] {
        std::vector<ProcessEntry> out;
        table.Snapshot(out, filter);
        return out;
    });
    if (taken.wait_for(30s) != std::future_status::ready) {
        views.LetGo();
        return std::nullopt;
    }
    const std::vector<ProcessEntry> out = taken.get();
    std::map<pid_t, std::string> names;
    for (pid_t pid : pids)
        if (const ProcessEntry* e = FindPid(out, pid)) names[pid] = e->identity;
    return names;
}

// What the memory of a program run through the dynamic loader shows is read by its account's own
// readers. An account whose programs' memory never answers (a stand-in holds every read of it)
// holds back neither a snapshot nor the names of another account's programs, in the plain table
// (with and without details) and in the tracked one. Its programs are left out while they are
// read, and named by their loader once their reads have waited kViewReadLimit; no more than
// kViewReadersPerAccount reads of it are ever under way. Once its reads answer, the next snapshot
// names its programs by what they run.
TEST_F(ThroughTheLoader, AnAccountWhoseProgramsNeverAnswerHoldsBackNoSnapshotNorAnotherAccount) {
    ProgramsThroughTheLoader programs(user, dir.path(), 3);
    ASSERT_TRUE(programs.started());
    std::vector<pid_t> all = programs.theirs;
    all.push_back(programs.ours);
    const std::string loader = LoaderIdentity();
    auto programName = [&](pid_t pid) {
        if (pid == programs.ours) return std::string("answering.exe");
        const auto at =
            std::find(programs.theirs.begin(), programs.theirs.end(), pid) - programs.theirs.begin();
        return "stalled-" + std::to_string(at) + ".exe";
    };
    const SnapshotFilter filter(std::nullopt, true, {user.uid(), ::getuid()});
    // Until their loaders have loaded them, the programs have the loader's name.
    ASSERT_TRUE(testing_util::WaitUntil(
        [&] {
            std::vector<ProcessEntry> out;
            systemProcessTable().Snapshot(out, filter);
            return std::all_of(all.begin(), all.end(), [&](pid_t pid) {
                const ProcessEntry* e = FindPid(out, pid);
                return e && e->identity == programName(pid);
            });
        },
        10s));

    testing_util::StalledViews views(user.uid());
    TrackedProcessTable tracked;  // a fresh one: it has read nothing of them yet
    struct Case {
        const char* name;
        ProcessTable* table;
        bool details;
    } cases[] = {{"the plain table with details", &systemProcessTable(), true},
                 {"the plain table without details", &systemProcessTable(), false},
                 {"the tracked table", &tracked, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SnapshotFilter f(std::nullopt, c.details, {user.uid(), ::getuid()});
        bool namedByLoader = false;
        int oursNamed = 0;
        for (int i = 0; i < 100 && (!namedByLoader || oursNamed == 0); ++i) {
            const auto names = NamesIn(*c.table, f, all, views);
            ASSERT_TRUE(names) << "the snapshot waited for the reads that never answer";
            // On a loaded machine a read of ours can miss a snapshot's few milliseconds (it is
            // left out then, and taken by a later one); listed, it is named by what it runs.
            if (names->count(programs.ours)) {
                EXPECT_EQ(names->at(programs.ours), "answering.exe");
                ++oursNamed;
            }
            namedByLoader = true;
            for (pid_t pid : programs.theirs) {
                const auto it = names->find(pid);
                if (it != names->end()) {
                    EXPECT_EQ(it->second, loader);
                }
                namedByLoader = namedByLoader && it != names->end();
            }
            EXPECT_LE(views.Held(), kViewReadersPerAccount);
            if (!namedByLoader || oursNamed == 0) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(namedByLoader)
            << "the programs whose reads never answer were never named by their loader";
        EXPECT_GT(oursNamed, 0) << "the other account's reads held back the names of ours";
    }
    EXPECT_EQ(views.Held(), kViewReadersPerAccount);
    EXPECT_EQ(BusyViewReaders(user.uid()), kViewReadersPerAccount);

    // The reads answer: the programs are read again and named by what they run.
    views.LetGo();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SnapshotFilter f(std::nullopt, c.details, {user.uid(), ::getuid()});
        EXPECT_TRUE(testing_util::WaitUntil(
            [&] {
                const auto names = NamesIn(*c.table, f, all, views);
                return names && std::all_of(programs.theirs.begin(), programs.theirs.end(), [&](pid_t pid) {
                           return names->count(pid) && names->at(pid) == programName(pid);
                       });
            },
            10s));
    }
}

// A read that answers after the caller stopped waiting is taken by the next call for the same
// process, without a second read; not when the caller names a later time (the process has started
// another program since), which reads it again.
TEST_F(ThroughTheLoader, AReadThatAnswersLateIsTakenOnlyWhenItCameAfterTheCallersTime) {
    int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(procFd, 0);
    for (const bool later : {false, true}) {
        SCOPED_TRACE(later ? "the caller names a time after the answer" : "any answer will do");
        ProgramsThroughTheLoader programs(user, dir.path(), 1);
        ASSERT_TRUE(programs.started());
        const pid_t pid = programs.theirs.front();
        IdentityRequest how{.account = user.uid()};
        std::string identity;
        NameSource source = NameSource::Link;
        auto named = [&] {
            return readProcIdentity(procFd, pid, how, identity, &source) && source == NameSource::Memory;
        };
        ASSERT_TRUE(testing_util::WaitUntil(named, 10s));
        testing_util::StalledViews views(user.uid());
        // Asked twice while its read waits; a call that waits for it fails the test.
        for (int ask = 0; ask < 2; ++ask) {
            auto asked = std::async(std::launch::async,
                                    [&] { return readProcIdentity(procFd, pid, how, identity, &source); });
            if (asked.wait_for(30s) != std::future_status::ready) views.LetGo();
            ASSERT_TRUE(asked.get());
            ASSERT_EQ(source, NameSource::Reading) << "the caller waited for the read that does not answer";
            EXPECT_EQ(identity, LoaderIdentity());
        }
        // The read is under way once a reader thread reaches it (late on a loaded machine); a
        // second one would be too by a moment later.
        EXPECT_TRUE(testing_util::WaitUntil([&] { return views.Reads() >= 1; }, 10s));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(views.Reads(), 1) << "the read under way was made again";
        views.LetGo();
        ASSERT_TRUE(testing_util::WaitUntil([&] { return BusyViewReaders(user.uid()) == 0; }, 10s));
        if (later) how.notBefore = std::chrono::steady_clock::now();
        EXPECT_TRUE(testing_util::WaitUntil(named, 10s));
        EXPECT_EQ(identity, "stalled-0.exe");
        EXPECT_EQ(views.Reads(), later ? 2 : 1);
    }
    ::close(procFd);
}

// A program named from what its memory shows is ended without that memory being read again (its
// owner could make the read wait): that it still runs the loader will do. One judged by its exe
// link, which runs the loader now, has changed.
TEST_F(ThroughTheLoader, KillReadsNoMemoryAgain) {
    ProgramsThroughTheLoader programs(user, dir.path(), 1);
    ASSERT_TRUE(programs.started());
    const pid_t pid = programs.theirs.front();
    std::optional<ProcessEntry> judged;
    ASSERT_TRUE(testing_util::WaitUntil(
        [&] {
            std::vector<ProcessEntry> out;
            systemProcessTable().Snapshot(out, SnapshotFilter(user.uid(), true));
            const ProcessEntry* e = FindPid(out, pid);
            if (e && e->identity == "stalled-0.exe") judged = *e;
            return judged.has_value();
        },
        10s));
    EXPECT_TRUE(judged->namedFromMemory);
    testing_util::StalledViews views(user.uid());
    ProcessEntry byLink = *judged;
    byLink.namedFromMemory = false;
    const struct {
        const ProcessEntry& expected;
        KillOutcome outcome;
    } cases[] = {{byLink, KillOutcome::Changed}, {*judged, KillOutcome::Killed}};
    for (const auto& c : cases) {
        auto killed = std::async(std::launch::async, [&] { return systemProcessTable().Kill(c.expected); });
        if (killed.wait_for(30s) != std::future_status::ready) views.LetGo();
        EXPECT_EQ(killed.get(), c.outcome);
    }
    EXPECT_EQ(views.Reads(), 0);
    const std::optional<int> status = testing_util::ReapWithin(pid, 10s);
    ASSERT_TRUE(status.has_value());
    programs.theirs.front() = -1;
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

TEST(ProcessTable, FilterKeepsOnlyTheUsersProcesses) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    testing_util::TestUser user;
    ASSERT_TRUE(user.valid());
    TempDir dir;
    fs::copy_file(testing_util::SleepProgram(), dir / "theirs");
    ::chmod((dir / "theirs").c_str(), 0755);
    pid_t theirs = testing_util::SpawnAs(user.uid(), user.gid(), (dir / "theirs").string(), {"30"}, {});
    pid_t mine = SpawnCopyOfSleep(dir / "mine");
    std::vector<ProcessEntry> entries;
    EXPECT_TRUE(testing_util::WaitUntil(
        [&] {
            systemProcessTable().Snapshot(entries, SnapshotFilter{user.uid()});
            return FindPid(entries, theirs) && FindPid(entries, theirs)->identity == "theirs.exe";
        },
        5s));
    EXPECT_EQ(FindPid(entries, mine), nullptr);
    for (const auto& e : entries) {
        EXPECT_EQ(e.uid, user.uid());
        EXPECT_EQ(e.euid, user.uid());
    }
    testing_util::KillAndReap(theirs);
    testing_util::KillAndReap(mine);
}

TEST(ProcessTable, ANonDumpableProcessStillBelongsToItsUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    testing_util::TestUser user;
    ASSERT_TRUE(user.valid());
    // A process that turns itself non-dumpable: the files of its /proc folder (and on some kernels
    // the folder itself) belong to root from then on.
    pid_t hidden = ::fork();
    if (hidden == 0) {
        if (!testing_util::DropTo(user.uid(), user.gid()) || ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
            ::_exit(120);
        for (;;) ::pause();
    }
    ASSERT_GT(hidden, 0);
    auto statusIsRootOwned = [&] {
        struct stat st {};
        const std::string status = testsupport::ReadFile("/proc/" + std::to_string(hidden) + "/status");
        return ::stat(("/proc/" + std::to_string(hidden) + "/status").c_str(), &st) == 0 && st.st_uid == 0 &&
               status.find("\nUid:\t" + std::to_string(user.uid()) + "\t") != std::string::npos;
    };
    ASSERT_TRUE(testing_util::WaitUntil(statusIsRootOwned, 5s));

    std::vector<ProcessEntry> entries;
    for (bool details : {false, true}) {
        EXPECT_TRUE(testing_util::WaitUntil(
            [&] {
                systemProcessTable().Snapshot(entries, SnapshotFilter{user.uid(), details});
                return FindPid(entries, hidden) != nullptr;
            },
            5s))
            << "details " << details;
    }
    TrackedProcessTable tracked;
    EXPECT_TRUE(tracked.Snapshot(entries, SnapshotFilter{user.uid(), false}));
    const ProcessEntry* seen = FindPid(entries, hidden);
    EXPECT_NE(seen, nullptr);
    if (seen) {
        ProcessEntry judged = *seen;
        EXPECT_EQ(judged.uid, user.uid());
        EXPECT_TRUE(systemProcessTable().ReadDetails(judged));
        EXPECT_EQ(systemProcessTable().Kill(judged), KillOutcome::Killed);
    }
    ::kill(hidden, SIGKILL);  // whatever happened above, the child must not outlive the test
    int status = 0;
    ASSERT_EQ(::waitpid(hidden, &status, 0), hidden);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(TrackedProcessTable, FollowsNewProgramsExecsAndExits) {
    TempDir dir;
    fs::copy_file(testing_util::SleepProgram(), dir / "second");
    ::chmod((dir / "second").c_str(), 0755);
    testsupport::WriteFile(dir / "first", "#!/bin/sh\nread line\nexec " + (dir / "second").string() + " 30\n",
                           0755);
    TrackedProcessTable table;
    std::vector<ProcessEntry> entries;
    const SnapshotFilter mine{::getuid(), false};
    ASSERT_TRUE(table.Snapshot(entries, mine));

    testing_util::ChildProcess child((dir / "first").string(), {}, {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(child.started());
    auto identityOf = [&](pid_t pid) -> std::string {
        table.Snapshot(entries, mine);
        const ProcessEntry* e = FindPid(entries, pid);
        return e ? e->identity : std::string("(none)");
    };
    // A shell runs the script first.
    ASSERT_TRUE(testing_util::WaitUntil([&] { return identityOf(child.pid()) != "(none)"; }, 5s));
    EXPECT_NE(identityOf(child.pid()), "second.exe");
    child.WriteStdin("go\n");
    EXPECT_TRUE(testing_util::WaitUntil([&] { return identityOf(child.pid()) == "second.exe"; }, 5s));
    ::kill(child.pid(), SIGKILL);
    ASSERT_TRUE(child.WaitExit(5s));
    EXPECT_TRUE(testing_util::WaitUntil([&] { return identityOf(child.pid()) == "(none)"; }, 5s));

    // Every process a whole read of /proc finds is known too, unless it ended or changed user since.
    // (A process just forked is listed a moment before the kernel reports it: look again then.)
    std::vector<ProcessEntry> plain;
    systemProcessTable().Snapshot(plain, mine);
    const auto unknown = [&] {
        table.Snapshot(entries, mine);
        std::set<pid_t> known;
        for (const auto& e : entries) known.insert(e.pid);
        std::vector<std::string> missing;
        for (const auto& e : plain) {
            struct stat st {};
            const bool stillMine =
                ::stat(("/proc/" + std::to_string(e.pid)).c_str(), &st) == 0 && st.st_uid == ::getuid();
            if (!known.count(e.pid) && stillMine) missing.push_back(std::to_string(e.pid) + " " + e.identity);
        }
        return missing;
    };
    std::vector<std::string> missing;
    EXPECT_TRUE(testing_util::WaitUntil([&] { return (missing = unknown()).empty(); }, 5s))
        << ::testing::PrintToString(missing);
    if (table.Tracking()) {
        // One whole read at the start, and one more only after the kernel dropped events (a busy
        // machine); never one per snapshot.
        EXPECT_LE(table.FullScans(), 1 + table.EventLosses()) << "events should have been enough";
    }
}

// Events the kernel dropped cannot be replayed: the next snapshot reads the whole of /proc.
TEST(TrackedProcessTable, LostEventsMakeTheNextSnapshotAWholeScan) {
    // A queue too small for a burst of processes.
    TrackedProcessTable table(systemProcessTable(), std::chrono::hours(1), 64 << 10);
    std::vector<ProcessEntry> entries;
    const SnapshotFilter mine{::getuid(), false};
    ASSERT_TRUE(table.Snapshot(entries, mine));
    if (!table.Tracking()) GTEST_SKIP() << "kernel process events are not available here (root only)";
    TempDir dir;
    fs::copy_file(testing_util::SleepProgram(), dir / "late-comer");
    ::chmod((dir / "late-comer").c_str(), 0755);
    pid_t late = -1;
    for (int round = 0; round < 20 && table.EventLosses() == 0; ++round) {
        const int scansBefore = table.FullScans();
        for (int i = 0; i < 200; ++i) {
            pid_t p = ::fork();
            if (p == 0) ::_exit(0);
            if (p > 0) ::waitpid(p, nullptr, 0);
        }
        if (late < 0)
            late = testing_util::SpawnAs(::getuid(), ::getgid(), (dir / "late-comer").string(), {"60"}, {});
        ASSERT_TRUE(table.Snapshot(entries, mine));
        if (table.EventLosses() > 0) {
            EXPECT_EQ(table.FullScans(), scansBefore + 1) << "events were lost, but /proc was not read whole";
        }
    }
    ASSERT_GT(table.EventLosses(), 0) << "the kernel never dropped an event";
    // Whatever events were lost, the program started meanwhile is known.
    EXPECT_TRUE(testing_util::WaitUntil(
        [&] {
            table.Snapshot(entries, mine);
            const ProcessEntry* e = FindPid(entries, late);
            return e && e->identity == "late-comer.exe";
        },
        5s));
    testing_util::KillAndReap(late);
}

// Another account's processes are not read again while nothing happens to them: one that takes on
// the user, whether the table found it in /proc or saw it forked, is listed by the next snapshot and
// reported by the wait as soon as it does.
TEST(TrackedProcessTable, AProcessThatTakesOnTheUserIsKnownAtOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change a process's user";
    testing_util::TestUser user;
    ASSERT_TRUE(user.valid());
    // No whole read of /proc after the first: only the events can tell.
    TrackedProcessTable table(systemProcessTable(), std::chrono::hours(1));
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    auto becomesUserOnGo = [&] {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(go[1]);
            char c = 0;
            if (::read(go[0], &c, 1) != 1 || !testing_util::DropTo(user.uid(), user.gid())) ::_exit(120);
            for (;;) ::pause();
        }
        return pid;
    };
    const pid_t scanned = becomesUserOnGo();  // there before the first snapshot
    ASSERT_GT(scanned, 0);
    std::vector<ProcessEntry> entries;
    const SnapshotFilter theirs{user.uid(), false};
    ASSERT_TRUE(table.Snapshot(entries, theirs));
    const bool tracking = table.Tracking();
    const pid_t forked = becomesUserOnGo();  // started after it: known from its parent, root
    ASSERT_GT(forked, 0);
    ASSERT_TRUE(table.Snapshot(entries, theirs));
    EXPECT_EQ(FindPid(entries, scanned), nullptr);
    EXPECT_EQ(FindPid(entries, forked), nullptr);

    ASSERT_EQ(::write(go[1], "gg", 2), 2);
    auto isUsers = [&](pid_t pid) {
        struct stat st {};
        return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == user.uid();
    };
    ASSERT_TRUE(testing_util::WaitUntil([&] { return isUsers(scanned) && isUsers(forked); }, 5s));
    if (tracking) {
        std::set<pid_t> reported;
        bool lost = false;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!lost && reported.size() < 2 && std::chrono::steady_clock::now() < deadline) {
            std::vector<ProcessEntry> out;
            ASSERT_TRUE(table.WaitForExecs(500ms, theirs, out, lost));
            for (const auto& e : out)
                if (e.pid == scanned || e.pid == forked) reported.insert(e.pid);
        }
        // Lost events leave it to the whole read below.
        if (!lost) {
            EXPECT_EQ(reported, (std::set<pid_t>{scanned, forked}));
        }
    }
    ASSERT_TRUE(table.Snapshot(entries, theirs));
    for (pid_t pid : {scanned, forked}) {
        const ProcessEntry* e = FindPid(entries, pid);
        EXPECT_NE(e, nullptr) << "pid " << pid << " runs as the user but is not listed";
        if (e) {
            EXPECT_EQ(e->account, user.uid());
        }
    }
    ::close(go[0]);
    ::close(go[1]);
    testing_util::KillAndReap(scanned);
    testing_util::KillAndReap(forked);
}

TEST(TrackedProcessTable, EveryWholeScanListsAllOfProc) {
    // A rebuild period of 1 ms makes every snapshot a whole read of /proc.
    TrackedProcessTable table(systemProcessTable(), 1ms);
    testing_util::ChildProcess child(testing_util::SleepProgram().string(), {"30"}, {});
    ASSERT_TRUE(child.started());
    std::vector<ProcessEntry> entries;
    const SnapshotFilter mine{::getuid(), false};
    ASSERT_TRUE(testing_util::WaitUntil(
        [&] { return table.Snapshot(entries, mine) && FindPid(entries, child.pid()) != nullptr; }, 5s));
    const int scansBefore = table.FullScans();
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(3ms);
        ASSERT_TRUE(table.Snapshot(entries, mine));
        EXPECT_NE(FindPid(entries, child.pid()), nullptr) << "snapshot " << i;
        EXPECT_GT(entries.size(), 1u);
    }
    if (table.Tracking()) {
        EXPECT_GE(table.FullScans(), scansBefore + 4);
    }
}

TEST(SecureFile, AtomicReplaceSetsModeAndReplacesALinkWithoutFollowingIt) {
    TempDir dir;
    testsupport::WriteFile(dir / "target", "keep me");
    fs::create_symlink(dir / "target", dir / "file");
    ASSERT_EQ(AtomicReplaceFile(dir / "file", "new text", 0640), 0);
    EXPECT_EQ(testsupport::ReadFile(dir / "target"), "keep me");
    EXPECT_FALSE(fs::is_symlink(dir / "file"));
    EXPECT_EQ(testsupport::ReadFile(dir / "file"), "new text");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "file").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // No temporary file is left behind.
    int files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 2);
}

TEST(SecureFile, ReadRefusesLinksOtherFileKindsAndOversizedFiles) {
    TempDir dir;
    testsupport::WriteFile(dir / "data", std::string(100, 'x'));
    fs::create_symlink(dir / "data", dir / "link");
    std::string out;
    EXPECT_EQ(ReadFileNoFollow(dir / "data", out, 1000), 0);
    EXPECT_EQ(out.size(), 100u);
    EXPECT_EQ(ReadFileNoFollow(dir / "link", out, 1000), ELOOP);
    EXPECT_EQ(ReadFileNoFollow(dir.path(), out, 1000), EINVAL);
    EXPECT_EQ(ReadFileNoFollow(dir / "data", out, 99), EFBIG);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(ReadFileNoFollow(dir / "missing", out, 1000), ENOENT);
}

TEST(SecureFile, OwnedDirectoryIsCreatedTightenedAndNeverALink) {
    TempDir dir;
    EXPECT_EQ(EnsureOwnedDirectory(dir / "a" / "b", 0755), 0);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a" / "b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ::chmod((dir / "a" / "b").c_str(), 0777);
    EXPECT_EQ(EnsureOwnedDirectory(dir / "a" / "b", 0755), 0);
    ASSERT_EQ(::stat((dir / "a" / "b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    fs::create_directory_symlink(dir / "a", dir / "link");
    EXPECT_EQ(EnsureOwnedDirectory(dir / "link", 0755), ELOOP);
    if (::geteuid() == 0) {
        fs::create_directory(dir / "foreign");
        ASSERT_EQ(::chown((dir / "foreign").c_str(), 12345, 12345), 0);
        EXPECT_EQ(EnsureOwnedDirectory(dir / "foreign", 0755), EPERM);
    }
}

class HostsFileTest : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path hosts = dir / "hosts";
    ScopedEnv env{"TAVIX_HOSTS_FILE", hosts.string()};
};

TEST_F(HostsFileTest, ReplaceKeepsModeAndNeverCreatesTheFile) {
    std::string out;
    EXPECT_EQ(systemHostsFile().Read(out), ENOENT);
    EXPECT_EQ(systemHostsFile().Replace("x\n"), ENOENT);
    EXPECT_FALSE(fs::exists(hosts));

    testsupport::WriteFile(hosts, "127.0.0.1 localhost\n", 0604);
    ASSERT_EQ(systemHostsFile().Replace("127.0.0.1 localhost\n0.0.0.0 a.com\n"), 0);
    EXPECT_EQ(testsupport::ReadFile(hosts), "127.0.0.1 localhost\n0.0.0.0 a.com\n");
    struct stat st {};
    ASSERT_EQ(::stat(hosts.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    ASSERT_EQ(systemHostsFile().Read(out), 0);
    EXPECT_EQ(out, "127.0.0.1 localhost\n0.0.0.0 a.com\n");
}

TEST_F(HostsFileTest, ALinkOrAFolderIsNeitherReadNorReplaced) {
    testsupport::WriteFile(dir / "real", "real content\n");
    fs::create_symlink(dir / "real", hosts);
    std::string out;
    EXPECT_EQ(systemHostsFile().Read(out), ELOOP);
    EXPECT_EQ(systemHostsFile().Replace("other\n"), ELOOP);
    EXPECT_EQ(testsupport::ReadFile(dir / "real"), "real content\n");
    fs::remove(hosts);
    fs::create_directory(hosts);
    EXPECT_EQ(systemHostsFile().Read(out), EINVAL);
    EXPECT_EQ(systemHostsFile().Replace("other\n"), EINVAL);
}

TEST_F(HostsFileTest, AShortWriteIsAFailureAndLeavesTheFileAsItWas) {
    const std::string original = "127.0.0.1 localhost\n";
    testsupport::WriteFile(hosts, original);
    // The file size limit makes the kernel cut the write short (SIGXFSZ ignored).
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    int rc = systemHostsFile().Replace(original + std::string(200, '#') + "\n");
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(testsupport::ReadFile(hosts), original);
    int files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1);
}

TEST_F(HostsFileTest, AnInPlaceRewriteKeepsTheFileAndRemovesItsBackup) {
    testsupport::WriteFile(hosts, "127.0.0.1 localhost\n# a long comment line to make it shrink later\n",
                           0644);
    struct stat before {};
    ASSERT_EQ(::stat(hosts.c_str(), &before), 0);
    const fs::path backup = dir / "state" / "hosts.backup";
    fs::create_directories(backup.parent_path());
    for (const std::string next :
         {"127.0.0.1 localhost\n0.0.0.0 a.com\n0.0.0.0 www.a.com\n# a longer text now\n", "short\n"}) {
        ASSERT_EQ(RewriteInPlace(hosts, next, backup, 1u << 20), 0);
        EXPECT_EQ(testsupport::ReadFile(hosts), next);
        EXPECT_FALSE(fs::exists(backup));
    }
    struct stat after {};
    ASSERT_EQ(::stat(hosts.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, written over
    EXPECT_EQ(after.st_mode & 07777, 0644u);
    fs::create_symlink(hosts, dir / "link");
    EXPECT_EQ(RewriteInPlace(dir / "link", "x\n", backup, 1u << 20), ELOOP);
    EXPECT_EQ(testsupport::ReadFile(hosts), "short\n");
}

// The replacement with its rename refused by each error, in a folder of the running user: a file
// that cannot be renamed over is written in place (the same inode, its mode kept, no backup left),
// any other error leaves it as it was. Every file left in the folder is named; "" when all held.
std::string RefusedRenameCases(const fs::path& root) {
    const std::string before = "127.0.0.1 localhost\n# a comment that makes the old text the longer one\n";
    const std::string after = "127.0.0.1 localhost\n0.0.0.0 a.com\n";
    std::string failures;
    for (const int error : {EBUSY, EXDEV, EROFS, EACCES, EPERM, ENOSPC, EIO}) {
        const bool inPlace = error != ENOSPC && error != EIO;
        const fs::path dir = root / std::to_string(error);
        const fs::path hosts = dir / "etc" / "hosts";
        const fs::path stateDir = dir / "pd" / "Tavix";
        std::error_code ec;
        fs::create_directories(hosts.parent_path(), ec);
        testsupport::WriteFile(hosts, before, 0644);
        ScopedEnv hostsEnv{"TAVIX_HOSTS_FILE", hosts.string()};
        ScopedEnv stateEnv{"ProgramData", (dir / "pd").string()};
        struct stat was {};
        ::stat(hosts.c_str(), &was);
        int renames = 0;
        auto file = MakeHostsFile([&](const fs::path&, const fs::path&) {
            ++renames;
            return error;
        });
        const int rc = file->Replace(after);
        struct stat now {};
        ::stat(hosts.c_str(), &now);
        const std::string content = testsupport::ReadFile(hosts);
        std::string left;
        for (const auto& e : fs::directory_iterator(hosts.parent_path(), ec))
            if (e.path() != hosts) left += " " + e.path().filename().string();
        if (fs::exists(stateDir / "hosts.backup", ec)) left += " hosts.backup";
        const std::string which =
            std::string(std::strerror(error)) + " as uid " + std::to_string(::geteuid()) + ": ";
        if (renames != 1) failures += which + std::to_string(renames) + " renames tried\n";
        if (rc != (inPlace ? 0 : error)) failures += which + "returned " + std::to_string(rc) + "\n";
        if (content != (inPlace ? after : before)) failures += which + "the file holds \"" + content + "\"\n";
        if (now.st_ino != was.st_ino) failures += which + "the file was replaced by another\n";
        if ((now.st_mode & 07777) != 0644u)
            failures += which + "mode " + std::to_string(now.st_mode & 07777) + "\n";
        if (!left.empty()) failures += which + "left behind:" + left + "\n";
    }
    return failures;
}

// The in-place rewrite must not depend on who runs the tests: as root and as an ordinary user.
TEST_F(HostsFileTest, ARefusedRenameIsAnInPlaceRewriteAndAFailedWriteChangesNothing) {
    EXPECT_EQ(RefusedRenameCases(dir / "self"), "");
    if (::geteuid() != 0) {
        std::cout << "[ skipped  ] the same as root: the tests do not run as root\n";
        return;
    }
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr) << "no account nobody to run the cases as";
    const fs::path userDir = dir / "user";
    fs::create_directory(userDir);
    ASSERT_EQ(::chown(userDir.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << std::strerror(errno);
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const int code = testing_util::RunAs(nobody->pw_uid, nobody->pw_gid, [&] {
        const std::string failures = RefusedRenameCases(userDir);
        ssize_t ignored = ::write(report[1], failures.data(), failures.size());
        (void)ignored;
        return failures.empty() ? 0 : 1;
    });
    ::close(report[1]);
    std::string failures;
    char buf[4096];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;)
        failures.append(buf, static_cast<std::size_t>(n));
    ::close(report[0]);
    EXPECT_EQ(code, 0) << failures;
    EXPECT_EQ(failures, "");
}

TEST_F(HostsFileTest, StartPutsBackAnInterruptedRewriteAndRemovesLeftoverTemporaryFiles) {
    ScopedEnv programData{"ProgramData", (dir / "pd").string()};
    const fs::path backup = dir / "pd" / "Tavix" / "hosts.backup";
    fs::create_directories(backup.parent_path());
    ::chmod(backup.parent_path().c_str(), 0755);
    // A rewrite cut short: half of the new text in the file, the old one in the backup.
    testsupport::WriteFile(hosts, "127.0.0.1 loc", 0644);
    testsupport::WriteFile(backup, "127.0.0.1 localhost\n", 0600);
    // What killed atomic replacements left, and look-alikes that are not ours to remove.
    testsupport::WriteFile(dir / ".hosts.tavix-Ab12Cd", std::string(4096, 'x'), 0644);
    testsupport::WriteFile(backup.parent_path() / ".hosts.backup.tavix-zzzzzz", "x", 0600);
    testsupport::WriteFile(dir / ".hosts.tavix-toolong1", "keep", 0644);
    testsupport::WriteFile(dir / "hosts.tavix-Ab12Cd", "keep", 0644);
    fs::create_symlink(dir / "hosts", dir / ".hosts.tavix-Link01");

    systemHostsFile().RecoverAtStart();
    EXPECT_EQ(testsupport::ReadFile(hosts), "127.0.0.1 localhost\n");
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_FALSE(fs::exists(dir / ".hosts.tavix-Ab12Cd"));
    EXPECT_FALSE(fs::exists(backup.parent_path() / ".hosts.backup.tavix-zzzzzz"));
    EXPECT_TRUE(fs::exists(dir / ".hosts.tavix-toolong1"));
    EXPECT_TRUE(fs::exists(dir / "hosts.tavix-Ab12Cd"));
    EXPECT_TRUE(fs::is_symlink(dir / ".hosts.tavix-Link01"));

    // A backup someone else could have written is not copied into the hosts file.
    testsupport::WriteFile(backup, "0.0.0.0 bank.example\n", 0666);
    ::chmod(backup.c_str(), 0666);
    systemHostsFile().RecoverAtStart();
    EXPECT_EQ(testsupport::ReadFile(hosts), "127.0.0.1 localhost\n");
}

TEST(DnsCache, FlushRunsOnlyToolsThatArePresentByAbsolutePath) {
    // The tools are looked up on this machine; whatever runs is called by absolute path with argv.
    struct Recorder final : ProcessRunner {
        ProcessResult run(const ProcessRequest& r) override {
            requests.push_back(r);
            ProcessResult res;
            res.started = true;
            res.exitCode = 0;
            return res;
        }
        std::vector<ProcessRequest> requests;
    } recorder;
    SystemDnsCache cache(recorder);
    cache.Flush();
    for (const auto& r : recorder.requests) {
        EXPECT_EQ(r.program.front(), '/');
        EXPECT_LE(r.timeout, std::chrono::milliseconds(4000));
        EXPECT_EQ(r.args.size(), 1u);
    }
}

class SocketTest : public ::testing::Test {
  protected:
    struct Received {
        std::string message;
        PeerCredentials peer;
    };
    void StartServer(MessageSocketOptions options = {}) {
        server = std::make_unique<MessageSocketServer>(
            socketPath,
            [this](std::string m, const PeerCredentials& p) {
                std::lock_guard<std::mutex> lock(mutex);
                received.push_back({std::move(m), p});
                return reply;
            },
            options);
        server->Start();
        // Reachable as soon as Start returns: a service reports itself ready right after it.
        ASSERT_TRUE(server->Listening());
    }
    std::vector<Received> Messages() {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
    TempDir dir;
    fs::path socketPath = dir / "run" / "Test.sock";
    std::mutex mutex;
    std::vector<Received> received;
    std::string reply = "ok";
    std::unique_ptr<MessageSocketServer> server;
};

TEST_F(SocketTest, EveryMessageIsAnsweredAndASenderThatDoesNotReadLosesNothing) {
    MessageSocketOptions options;
    options.maxMessageBytes = 1000;
    StartServer(options);
    SocketReply r = SendSocketRequest(socketPath, "first", 2s, 10s);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.line, std::optional<std::string>("ok"));
    {
        std::lock_guard<std::mutex> lock(mutex);
        reply = "refused: not today\nsecond line";
    }
    r = SendSocketRequest(socketPath, "second", 2s, 10s);
    EXPECT_EQ(r.line, std::optional<std::string>("refused: not today second line"));
    // A message over the cap is answered too, and never handed on.
    r = SendSocketRequest(socketPath, std::string(1001, 'x'), 2s, 10s);
    EXPECT_EQ(r.line, std::optional<std::string>("refused: message too large"));
    // A sender that closes without reading: its message still arrives, and the server goes on.
    ASSERT_EQ(SendSocketMessage(socketPath, "third"), 0);
    ASSERT_TRUE(testing_util::WaitUntil([&] { return Messages().size() == 3; }, 10s));
    {
        std::lock_guard<std::mutex> lock(mutex);
        reply.clear();  // a handler with nothing to say: the connection just closes
    }
    r = SendSocketRequest(socketPath, "fourth", 2s, 10s);
    EXPECT_EQ(r.error, 0);
    EXPECT_FALSE(r.line.has_value());
    auto msgs = Messages();
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(msgs[2].message, "third");
    EXPECT_EQ(msgs[3].message, "fourth");

    server->Stop();
    r = SendSocketRequest(socketPath, "nobody listens", 2s, 10s);
    EXPECT_NE(r.error, 0);
    EXPECT_FALSE(r.line.has_value());
}

TEST(GuardSocket, RepliesReadAsAcceptedRefusedNotKeptOrNoAnswer) {
    using policy_text::NotKept;
    struct Case {
        SocketReply reply;
        GuardAnswer::Kind kind;
        std::string reason;
        NotKept notKept = {};
    };
    const Case cases[] = {
        {{0, "ok"}, GuardAnswer::Kind::Accepted, ""},
        {{0, " ok\r"}, GuardAnswer::Kind::Accepted, ""},
        {{0, "refused: policy too large"}, GuardAnswer::Kind::Refused, "policy too large"},
        {{0, "refused"}, GuardAnswer::Kind::Refused, ""},
        {{0,
          "not kept: not saved (No space left on device), sites not written (Read-only file system), "
          "2 names dropped, 1 sites dropped"},
         GuardAnswer::Kind::NotKept,
         "not saved (No space left on device), sites not written (Read-only file system), 2 names dropped, 1 "
         "sites dropped",
         NotKept{"No space left on device", "Read-only file system", 2, 1}},
        {{0, "not kept: 3 names dropped"},
         GuardAnswer::Kind::NotKept,
         "3 names dropped",
         NotKept{{}, {}, 3, 0}},
        // Parts a newer guard may add are passed over; nothing known at all is no answer.
        {{0, "not kept: not saved, zones lost"},
         GuardAnswer::Kind::NotKept,
         "not saved, zones lost",
         NotKept{"", {}, 0, 0}},
        {{0, "not kept: zones lost"}, GuardAnswer::Kind::NoAnswer, ""},
        {{0, "not kept: x names dropped"}, GuardAnswer::Kind::NoAnswer, ""},
        {{0, "okay"}, GuardAnswer::Kind::NoAnswer, ""},
        {{0, ""}, GuardAnswer::Kind::NoAnswer, ""},
        {{0, std::nullopt}, GuardAnswer::Kind::NoAnswer, ""},
        {{ECONNREFUSED, std::nullopt}, GuardAnswer::Kind::Unreachable, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.line.value_or("(none)"));
        GuardAnswer a = ReadGuardReply(c.reply);
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_EQ(a.reason, c.reason);
        EXPECT_TRUE(a.notKept == c.notKept);
        EXPECT_EQ(a.delivered(), c.kind != GuardAnswer::Kind::Unreachable);
        // What the guard writes reads back the same.
        if (c.kind == GuardAnswer::Kind::NotKept && c.reason.find("zones") == std::string::npos) {
            EXPECT_EQ(policy_text::FormatNotKeptReply(a.notKept), *c.reply.line);
        }
    }
    EXPECT_EQ(policy_text::FormatNotKeptReply(NotKept{}), "ok");
}

TEST(GuardSocket, PingNeedsAGuardThatAnswersOk) {
    TempDir dir;
    const fs::path socket = dir / "run" / "TavixGuard.sock";
    EXPECT_FALSE(GuardAnswersPing(1s, socket));  // nothing there
    std::string answer = "ok";
    std::vector<std::string> seen;
    std::mutex mutex;
    MessageSocketServer server(socket, [&](std::string m, const PeerCredentials&) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(m);
        return answer;
    });
    server.Start();
    ASSERT_TRUE(server.Listening());
    EXPECT_TRUE(GuardAnswersPing(10s, socket));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(seen, std::vector<std::string>{"#ping"});
        answer.clear();  // a guard that reads and closes without a word is not known to run
    }
    EXPECT_FALSE(GuardAnswersPing(10s, socket));
    GuardAnswer a = SendGuardMessage("enabled=0\n", 2s, 10s, socket);
    EXPECT_EQ(a.kind, GuardAnswer::Kind::NoAnswer);
    server.Stop();
}

TEST_F(SocketTest, MessagesArriveWholeWithThePeerAndTheSocketIsOpenToEveryone) {
    StartServer();
    struct stat st {};
    ASSERT_EQ(::stat(socketPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    ASSERT_EQ(::stat(socketPath.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    std::string big(200000, 'x');
    for (std::size_t i = 0; i < big.size(); i += 97) big[i] = '\n';
    ASSERT_EQ(SendSocketMessage(socketPath, "hello"), 0);
    ASSERT_EQ(SendSocketMessage(socketPath, big), 0);
    ASSERT_EQ(SendSocketMessage(socketPath, ""), 0);
    ASSERT_TRUE(testing_util::WaitUntil([&] { return Messages().size() == 3; }, 10s));
    auto msgs = Messages();
    EXPECT_EQ(msgs[0].message, "hello");
    EXPECT_EQ(msgs[0].peer.uid, ::getuid());
    EXPECT_EQ(msgs[0].peer.pid, ::getpid());
    EXPECT_EQ(msgs[1].message, big);
    EXPECT_EQ(msgs[2].message, "");
    server->Stop();
    EXPECT_FALSE(fs::exists(socketPath));
}

TEST_F(SocketTest, OversizedAndUnfinishedMessagesAreDroppedAndTheServerGoesOn) {
    MessageSocketOptions options;
    options.maxMessageBytes = 1000;
    options.readTimeout = 300ms;
    StartServer(options);
    EXPECT_EQ(SendSocketMessage(socketPath, std::string(1000, 'a')), 0);
    SendSocketMessage(socketPath, std::string(1001, 'b'));

    // A client that writes part of a message and then neither writes nor closes.
    int fd = testing_util::ConnectToSocket(socketPath);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "enabled=1\n", 10), 10);
    ASSERT_TRUE(testing_util::WaitUntil([&] { return server->DroppedCount() == 2; }, 10s));
    ::close(fd);

    EXPECT_EQ(SendSocketMessage(socketPath, "after"), 0);
    ASSERT_TRUE(testing_util::WaitUntil([&] { return Messages().size() == 2; }, 10s));
    auto msgs = Messages();
    EXPECT_EQ(msgs[0].message, std::string(1000, 'a'));
    EXPECT_EQ(msgs[1].message, "after");
}

TEST_F(SocketTest, StopWakesAServerThatWaitsForAClientsBytes) {
    StartServer();
    int fd = testing_util::ConnectToSocket(socketPath);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "part", 4), 4);
    std::this_thread::sleep_for(50ms);
    server->Stop();  // returns although the client never finished
    ::close(fd);
    EXPECT_TRUE(Messages().empty());
}

TEST_F(SocketTest, AStaleSocketIsReplacedAndAForeignFolderRefused) {
    fs::create_directories(socketPath.parent_path());
    testsupport::WriteFile(socketPath, "stale");
    StartServer();
    EXPECT_EQ(SendSocketMessage(socketPath, "x"), 0);
    ASSERT_TRUE(testing_util::WaitUntil([&] { return Messages().size() == 1; }, 10s));
    server->Stop();

    if (::geteuid() == 0) {
        fs::path foreign = dir / "foreign";
        fs::create_directory(foreign);
        ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
        MessageSocketServer refused(foreign / "Test.sock",
                                    [](std::string, const PeerCredentials&) { return std::string("ok"); });
        refused.Start();
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(refused.Listening());
        EXPECT_FALSE(fs::exists(foreign / "Test.sock"));
        refused.Stop();
    }
}

TEST_F(SocketTest, PeerIsTheUserWhoSent) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
    testing_util::TestUser user;
    ASSERT_TRUE(user.valid());
    ::chmod(dir.path().c_str(), 0755);
    StartServer();
    std::string path = socketPath.string();
    int rc =
        testing_util::RunAs(user.uid(), user.gid(), [&] { return SendSocketMessage(path, "from user"); });
    EXPECT_EQ(rc, 0);
    ASSERT_TRUE(testing_util::WaitUntil([&] { return Messages().size() == 1; }, 10s));
    EXPECT_EQ(Messages()[0].peer.uid, user.uid());
    EXPECT_EQ(Messages()[0].message, "from user");
}

// One user holding many idle connections: the connections past the user's cap are closed at once,
// and another user's message arrives while the first user's connections are still open.
TEST_F(SocketTest, OneUsersIdleConnectionsNeverHoldUpAnotherUsersMessage) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as two other users";
    ::chmod(dir.path().c_str(), 0755);
    MessageSocketOptions options;
    options.readTimeout = 120s;  // the idle connections outlive the test unless the server closes them
    StartServer(options);
    const std::string path = socketPath.string();
    const uid_t idleUser = 41001, otherUser = 41002;

    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        if (!testing_util::DropTo(idleUser, idleUser)) ::_exit(120);
        std::vector<int> fds;
        for (int i = 0; i < 32; ++i) {
            int fd = testing_util::ConnectToSocket(path);
            if (fd < 0) ::_exit(121);
            // The server may already have closed a connection past the cap: that write fails, as meant.
            ssize_t sent = ::send(fd, "idle", 4, MSG_NOSIGNAL);
            (void)sent;
            fds.push_back(fd);
        }
        char c = 1;
        if (::write(ready[1], &c, 1) != 1) ::_exit(123);
        ssize_t ignored = ::read(release[0], &c, 1);  // holds every connection until told
        (void)ignored;
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    // Past the cap the holder's connections are closed unread.
    EXPECT_TRUE(testing_util::WaitUntil(
        [&] { return server->DroppedCount() >= 32 - options.maxConnectionsPerUser; }, 10s));
    EXPECT_EQ(testing_util::RunAs(otherUser, otherUser, [&] { return SendSocketMessage(path, "push"); }), 0);
    EXPECT_TRUE(testing_util::WaitUntil([&] { return Messages().size() == 1; }, 30s));
    // The holder's connections are still open.
    EXPECT_TRUE(testing_util::WaitUntil(
        [&] { return server->OpenConnections() == options.maxConnectionsPerUser; }, 10s));
    ASSERT_FALSE(Messages().empty());
    EXPECT_EQ(Messages()[0].message, "push");
    EXPECT_EQ(Messages()[0].peer.uid, otherUser);

    ASSERT_EQ(::write(release[1], &c, 1), 1);
    ::close(release[1]);
    ::close(ready[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Letting go ends the holder's streams (each then a message of its own).
    EXPECT_TRUE(testing_util::WaitUntil([&] { return server->OpenConnections() == 0; }, 10s));
}

TEST_F(SocketTest, OneUsersMessagesArriveInTheOrderTheyConnected) {
    StartServer();
    // The first connection sends slowly; the second, sent after it connected, waits for it.
    int fd = testing_util::ConnectToSocket(socketPath);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "fir", 3), 3);
    ASSERT_TRUE(testing_util::WaitUntil([&] { return server->OpenConnections() == 1; }, 10s));
    ASSERT_EQ(SendSocketMessage(socketPath, "second"), 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(Messages().empty());
    ASSERT_EQ(::write(fd, "st", 2), 2);
    ::close(fd);
    ASSERT_TRUE(testing_util::WaitUntil([&] { return Messages().size() == 2; }, 10s));
    EXPECT_EQ(Messages()[0].message, "first");
    EXPECT_EQ(Messages()[1].message, "second");
}

TEST(AptSources, TheMirrorsOfBothFormatsAreFound) {
    const std::string oneLine =
        "# deb http://commented.example/debian bookworm main\n"
        "deb http://deb.debian.org/debian bookworm main contrib\n"
        "deb-src https://Mirror.Example.ORG:8443/debian/ bookworm main\n"
        "deb [arch=amd64 signed-by=/usr/share/keyrings/x.gpg] https://user@repo.example.com/apt stable main\n"
        "deb [ trusted=yes ] mirror+http://mirrors.example.net/list.txt bookworm main\n"
        "deb file:/srv/local ./\n"
        "deb cdrom:[Debian]/ bookworm main\n"
        "deb http://[2001:db8::1]/debian bookworm main\n";
    EXPECT_EQ(AptSourceHosts(oneLine, false),
              (std::set<std::string>{"deb.debian.org", "mirror.example.org", "repo.example.com",
                                     "mirrors.example.net"}));
    const std::string deb822 =
        "Types: deb deb-src\nURIs: http://deb.debian.org/debian https://security.debian.org/debian-security\n"
        "Suites: bookworm\n\n# URIs: http://old.example/\nuris: tor+http://onion.example/debian\n";
    EXPECT_EQ(AptSourceHosts(deb822, true),
              (std::set<std::string>{"deb.debian.org", "security.debian.org", "onion.example"}));
    TempDir dir;
    testsupport::WriteFile(dir / "sources.list", "deb http://one.example/debian bookworm main\n");
    fs::create_directories(dir / "sources.list.d");
    testsupport::WriteFile(dir / "sources.list.d" / "a.list", "deb https://two.example/ x y\n");
    testsupport::WriteFile(dir / "sources.list.d" / "b.sources", "URIs: https://three.example/\n");
    testsupport::WriteFile(dir / "sources.list.d" / "c.disabled", "deb https://four.example/ x y\n");
    EXPECT_EQ(ReadAptSourceHosts(dir.path()),
              (std::set<std::string>{"one.example", "two.example", "three.example"}));
    EXPECT_TRUE(ReadAptSourceHosts(dir / "missing").empty());
}

TEST(UserAccounts, FirstHumanIdComesFromTheLoginSettings) {
    struct Case {
        const char* text;
        uid_t expected;
    };
    const Case cases[] = {
        {"", 1000},
        {"UID_MIN\t\t\t 500\n", 500},
        {"# UID_MIN 10\nSYS_UID_MIN 100\nSUB_UID_MIN 100000\nUID_MIN 2000 # people\n", 2000},
        {"UID_MIN 0x3e8\n", 1000},
        {"UID_MIN 0\n", 1000},
        {"UID_MIN 65534\n", 1000},
        {"UID_MIN abc\n", 1000},
        {"UID_MIN 1500x\n", 1000},
        {"UID_MIN 1500\r\n", 1500},
        {"UID_MAX 60000\n  UID_MIN   1200\n", 1200},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseHumanUidMin(c.text), c.expected) << c.text;
    TempDir dir;
    testsupport::WriteFile(dir / "login.defs", "UID_MIN 3000\n");
    EXPECT_EQ(ReadHumanUidMin(dir / "login.defs"), 3000u);
    EXPECT_EQ(ReadHumanUidMin(dir / "missing"), 1000u);
    EXPECT_FALSE(IsHumanAccount(0));
    EXPECT_FALSE(IsHumanAccount(kNobodyUid));
    EXPECT_FALSE(IsHumanAccount(static_cast<uid_t>(-1)));
    EXPECT_FALSE(IsHumanAccount(SystemHumanUidMin() - 1));
    EXPECT_TRUE(IsHumanAccount(SystemHumanUidMin()));
}

TEST(ServiceNotify, ReadyAndStoppingReachTheNotifySocket) {
    TempDir dir;
    fs::path path = dir / "notify.sock";
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    {
        ScopedEnv env("NOTIFY_SOCKET", path.string());
        EXPECT_TRUE(StartedByServiceManager());
        EXPECT_TRUE(NotifyServiceReady());
        EXPECT_TRUE(NotifyServiceStopping());
    }
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "READY=1");
    n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "STOPPING=1");
    ::close(fd);
    {
        ScopedEnv unsetNotify("NOTIFY_SOCKET", "");
        ::unsetenv("NOTIFY_SOCKET");
        ScopedEnv unsetInvocation("INVOCATION_ID", "");
        ::unsetenv("INVOCATION_ID");
        EXPECT_FALSE(StartedByServiceManager());
        EXPECT_FALSE(NotifyServiceReady());
        // A shell inside a user service (a terminal) inherits INVOCATION_ID: not our service.
        ScopedEnv invocation("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
        EXPECT_FALSE(StartedByServiceManager());
    }
}

class UserLaunchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to start programs as another user";
        ASSERT_TRUE(user.valid());
        fs::create_directory(dir / "log");
        ASSERT_EQ(::chown((dir / "log").c_str(), user.uid(), user.gid()), 0);
        program = dir / "recorder";
        testsupport::WriteFile(
            program,
            "#!/bin/sh\n{ echo \"euid=$(id -u) ruid=$(id -u -r) gid=$(id -g) groups=$(id -G)\"; "
            "echo \"display=$DISPLAY\"; echo \"bus=$DBUS_SESSION_BUS_ADDRESS\"; "
            "echo \"secret=${SECRET:-}\"; echo \"home=$HOME\"; echo \"path=$PATH\"; "
            "echo \"pwd=$(pwd)\"; for a in \"$@\"; do echo \"arg=$a\"; done; echo end; } >> " +
                (dir / "log" / "calls.log").string() + "\n",
            0755);
        fs::copy_file(testing_util::SleepProgram(), dir / "session");
        ::chmod((dir / "session").c_str(), 0755);
    }
    void TearDown() override { testing_util::KillAndReap(sessionPid); }
    void StartSession() {
        sessionPid =
            testing_util::SpawnAs(user.uid(), user.gid(), (dir / "session").string(), {"60"},
                                  {"DISPLAY=:77", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus",
                                   "XDG_RUNTIME_DIR=/nonexistent", "SECRET=do-not-pass"});
        ASSERT_GT(sessionPid, 0);
        ASSERT_TRUE(
            testing_util::WaitUntil([&] { return FindSessionEnvironment(user.uid()).has_value(); }, 5s));
    }
    std::string Log() { return testsupport::ReadFile(dir / "log" / "calls.log"); }

    testing_util::TestUser user;
    TempDir dir;
    fs::path program;
    pid_t sessionPid = -1;
};

TEST_F(UserLaunchTest, RunsAsTheUserWithTheSessionEnvironmentAndArgvOnly) {
    StartSession();
    auto env = FindSessionEnvironment(user.uid());
    ASSERT_TRUE(env);
    EXPECT_EQ((*env)["DISPLAY"], ":77");
    EXPECT_FALSE(env->count("SECRET"));

    UserLaunchRequest req{program.string(), {"--blocked=\"game.exe\"", "$(id) ; `x`"}, user.uid()};
    ASSERT_TRUE(systemUserSessionLauncher().Launch(req));
    ASSERT_TRUE(testing_util::WaitUntil([&] { return Log().find("end\n") != std::string::npos; }, 10s));
    const std::string log = Log();
    const std::string u = std::to_string(user.uid());
    EXPECT_NE(log.find("euid=" + u + " ruid=" + u + " gid=" + std::to_string(user.gid())), std::string::npos)
        << log;
    // Only the account's own groups: nothing of root's is kept.
    EXPECT_NE(log.find("groups=" + std::to_string(user.gid()) + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("display=:77\n"), std::string::npos);
    EXPECT_NE(log.find("bus=unix:path=/nonexistent/bus\n"), std::string::npos);
    EXPECT_NE(log.find("secret=\n"), std::string::npos);
    EXPECT_NE(log.find("path=/usr/local/bin:/usr/bin:/bin\n"), std::string::npos);
    EXPECT_NE(log.find("pwd=" + dir.path().string() + "\n"), std::string::npos);
    EXPECT_NE(log.find("arg=--blocked=\"game.exe\"\narg=$(id) ; `x`\nend\n"), std::string::npos) << log;
}

// Run as systemd's service, the guard has the service manager start the program, so that it runs
// outside the guard's sandbox: one systemd-run with the user, the folder, the session environment
// and argv, nothing started by the guard itself.
TEST_F(UserLaunchTest, AsTheServiceItIsTheServiceManagerThatStartsTheProgram) {
    StartSession();
    FakeProcessRunner runner;
    auto launcher = MakeUserSessionLauncher(runner, true);
    UserLaunchRequest req{program.string(), {"--blocked=\"game.exe\"", "$(id) ; `x`"}, user.uid()};
    ASSERT_TRUE(launcher->Launch(req));
    const std::vector<ProcessRequest> runs = runner.requests();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].program, "/usr/bin/systemd-run");
    const passwd* pw = ::getpwuid(user.uid());
    ASSERT_NE(pw, nullptr);
    const std::vector<std::string> expected = {"--quiet",
                                               "--no-block",
                                               "--collect",
                                               "--description=Tavix",
                                               "--uid=" + std::to_string(user.uid()),
                                               "--working-directory=" + dir.path().string(),
                                               "--setenv",
                                               "DISPLAY=:77",
                                               "--setenv",
                                               "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus",
                                               "--setenv",
                                               "XDG_RUNTIME_DIR=/nonexistent",
                                               "--setenv",
                                               std::string("HOME=") + pw->pw_dir,
                                               "--setenv",
                                               "USER=" + user.name(),
                                               "--setenv",
                                               "LOGNAME=" + user.name(),
                                               "--setenv",
                                               std::string("SHELL=") + pw->pw_shell,
                                               "--setenv",
                                               "PATH=/usr/local/bin:/usr/bin:/bin",
                                               "--",
                                               program.string(),
                                               "--blocked=\"game.exe\"",
                                               "$(id) ; `x`"};
    EXPECT_EQ(runs[0].args, expected);
    // A manager that does not take it: nothing started.
    runner.push(FakeProcessRunner::exited(1, "", "Failed to start transient service unit"));
    EXPECT_FALSE(launcher->Launch(req));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Log(), "");
    // Outside the service the program is our own child, as before.
    ScopedEnv notify("NOTIFY_SOCKET", std::nullopt);
    EXPECT_FALSE(LaunchesThroughServiceManager());
    ASSERT_TRUE(MakeUserSessionLauncher(runner, std::nullopt)->Launch(req));
    EXPECT_TRUE(testing_util::WaitUntil([&] { return Log().find("end\n") != std::string::npos; }, 10s));
    EXPECT_EQ(runner.requests().size(), 2u);
}

TEST_F(UserLaunchTest, NothingStartsWithoutASessionOrFromAProgramOthersCanChange) {
    UserLaunchRequest req{program.string(), {}, user.uid()};
    EXPECT_FALSE(systemUserSessionLauncher().Launch(req));  // the user has no graphical session
    StartSession();
    ::chmod(program.c_str(), 0777);
    EXPECT_FALSE(systemUserSessionLauncher().Launch(req));
    ::chmod(program.c_str(), 0755);
    req.program = "relative/recorder";
    EXPECT_FALSE(systemUserSessionLauncher().Launch(req));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Log(), "");
}

}  // namespace
}  // namespace tavix::platform
