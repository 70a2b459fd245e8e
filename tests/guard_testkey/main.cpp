// The guard built with the tests' update key, for tests of the update verbs. Only this build reads
// the test settings below from its environment:
//   TAVIX_TEST_UPDATE_CA_FILE      an extra CA file that the update transport trusts
//   TAVIX_TEST_UPDATE_KILL_AFTER   n: the process kills itself (SIGKILL) after the n-th swap step
//   TAVIX_TEST_UPDATE_BASE_URL     the update server of the service mode
//   TAVIX_TEST_ENVIRON_STALL       uid: reading the environment of that account's processes never
//                                  answers (as with a FUSE file mapped over it whose daemon is
//                                  silent)
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "guard/guard_main.h"
#include "guard/updater/update_service.h"
#include "platform/user_session.h"

namespace {

uid_t gStalledAccount = 0;

bool StallingEnviron(int procFd, pid_t pid, std::string& out) {
    char rel[24];
    std::snprintf(rel, sizeof rel, "%d", static_cast<int>(pid));
    struct stat st {};
    if (::fstatat(procFd, rel, &st, 0) == 0 && st.st_uid == gStalledAccount) {
        std::mutex never;
        std::condition_variable answered;
        std::unique_lock<std::mutex> lock(never);
        answered.wait(lock, [] { return false; });
    }
    return tavix::platform::ReadProcEnviron(procFd, pid, out);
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
    return tavix::guard::GuardMain(argc, argv);
}
