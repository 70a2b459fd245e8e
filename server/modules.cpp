// The modules of this server, in the order their migrations run. A new area (pools, organisations,
// the ai and push functions, desktop Google sign-in) is one more module here.
#include "server/core/context.h"

namespace tavix::server {

std::unique_ptr<Module> makeAccountsModule();
std::unique_ptr<Module> makePersonalModule();
std::unique_ptr<Module> makeRulesModule();
std::unique_ptr<Module> makeDataApiModule();
std::unique_ptr<Module> makeAccountDeletionModule();
std::unique_ptr<Module> makeDesktopAuthModule();
std::unique_ptr<Module> makePoolsModule();
std::unique_ptr<Module> makeAiModule();
std::unique_ptr<Module> makePushModule();
std::unique_ptr<Module> makeOrganizationsModule();

std::vector<std::unique_ptr<Module>> builtinModules() {
    std::vector<std::unique_ptr<Module>> m;
    m.push_back(makeAccountsModule());
    m.push_back(makePersonalModule());
    m.push_back(makeRulesModule());
    m.push_back(makeDataApiModule());
    m.push_back(makeAccountDeletionModule());
    m.push_back(makeDesktopAuthModule());
    m.push_back(makePoolsModule());
    m.push_back(makeAiModule());
    m.push_back(makePushModule());
    m.push_back(makeOrganizationsModule());
    return m;
}

}  // namespace tavix::server
