// The guard built with the tests' update key, for tests of the update verbs. Only this build reads
// the test settings below from its environment:
//   TAVIX_TEST_UPDATE_CA_FILE      an extra CA file that the update transport trusts
//   TAVIX_TEST_UPDATE_KILL_AFTER   n: the process kills itself (SIGKILL) after the n-th swap step
//   TAVIX_TEST_UPDATE_BASE_URL     the update server of the service mode
//   TAVIX_TEST_ENVIRON_STALL       uid: reading the environment of that account's processes never
//                                  answers (as with a FUSE file mapped over it whose daemon is
//                                  silent)
//   TAVIX_TEST_IDENTITY_STALL      uid: reading what that account's programs run through the dynamic
//                                  loader show of themselves (their arguments, their mappings)
//                                  never answers, in the same way
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "guard/guard_main.h"
#include "guard/updater/update_service.h"
#include "platform/linux/proc_dir.h"
#include "platform/user_session.h"

namespace {

uid_t gStalledAccount = 0, gStalledNames = 0;

// Waits for ever when the process folder rel belongs to account.
void StallFor(int procFd, const char* rel, uid_t account) {
    struct stat st {};
    if (::fstatat(procFd, rel, &st, 0) == 0 && st.st_uid == account) {
        std::mutex never;
        std::condition_variable answered;
        std::unique_lock<std::mutex> lock(never);
        answered.wait(lock, [] { return false; });
    }
}

bool StallingEnviron(int procFd, pid_t pid, std::string& out) {
    char rel[24];
    std::snprintf(rel, sizeof rel, "%d", static_cast<int>(pid));
    StallFor(procFd, rel, gStalledAccount);
    return tavix::platform::ReadProcEnviron(procFd, pid, out);
}

bool StallingView(int procFd, const std::string& dir, bool withArgs, std::size_t mappingLimit,
                  tavix::platform::ProgramView& out) {
    StallFor(procFd, dir.c_str(), gStalledNames);
    return tavix::platform::ReadProgramView(procFd, dir, withArgs, mappingLimit, out);
}

}  // namespace

int main(int argc, char** argv) {
    tavix::guard::update::UpdaterHooks hooks;
    if (const char* ca = std::getenv("TAVIX_TEST_UPDATE_CA_FILE")) hooks.caFile = ca;
    if (const char* base = std::getenv("TAVIX_TEST_UPDATE_BASE_URL")) hooks.baseAddress = base;
    if (const char* kill = std::getenv("TAVIX_TEST_UPDATE_KILL_AFTER"); kill && *kill) {
        const int n = std::atoi(kill);
        hooks.afterSwapStep = [n, count = 0](const std::string&) mutable {
            if (++count == n) ::raise(SIGKILL);
        };
    }
    tavix::guard::update::SetProcessUpdaterHooks(std::move(hooks));
    if (const char* stall = std::getenv("TAVIX_TEST_ENVIRON_STALL"); stall && *stall) {
        gStalledAccount = static_cast<uid_t>(std::strtoul(stall, nullptr, 10));
        tavix::platform::SetEnvironSource(StallingEnviron);
    }
    if (const char* stall = std::getenv("TAVIX_TEST_IDENTITY_STALL"); stall && *stall) {
        gStalledNames = static_cast<uid_t>(std::strtoul(stall, nullptr, 10));
        tavix::platform::SetProgramViewSource(StallingView);
    }
    return tavix::guard::GuardMain(argc, argv);
}
