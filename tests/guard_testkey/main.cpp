// The guard built with the tests' update key, for tests of the update verbs. Only this build reads
// the test settings below from its environment:
//   TAVIX_TEST_UPDATE_CA_FILE      an extra CA file that the update transport trusts
//   TAVIX_TEST_UPDATE_KILL_AFTER   n: the process kills itself (SIGKILL) after the n-th swap step
//   TAVIX_TEST_UPDATE_BASE_URL     the update server of the service mode
#include <signal.h>

#include <cstdlib>
#include <string>

#include "guard/guard_main.h"
#include "guard/updater/update_service.h"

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
    return tavix::guard::GuardMain(argc, argv);
}
