#pragma once
// The world of the reader and keyboard tests: a signed-in user with a name, the rules, a scripted
// account service, the app's router in a window that takes Esc as the program does.
#include "app/providers/app_state.h"
#include "app/providers/auth_provider.h"
#include "app/screens/rules/rule_flow.h"
#include "engine/ui/router.h"
#include "tests/app/ui/shell_world.h"
#include "tests/support/fake_auth.h"

namespace tavix::shelltest {

struct ReaderWorld {
    explicit ReaderWorld(QSize size) : world(size, true) {
        BackendService::setInstance(&backend);
        AppStateScope::instance().installAuth(&provider);
        world.user.edit([](UserModel& u) {
            u.name = "Ada";
            u.disciplineMode = "balanced";
        });
        appRouter().installBackHandling(world.window.get());  // Esc, as in the program
        // The Rules screen and the rule sheets work on the world's rules, in the user's mode.
        RuleFlow::setEnvironmentForTests(world.rules.get(), [this] { return world.user.user().disciplineMode; });
    }
    ~ReaderWorld() { RuleFlow::setEnvironmentForTests(nullptr, nullptr); }
    test::FakeAuthService auth;
    test::FakeAuthService::Installed installed{auth};
    SignedInBackend backend;  // outlives the world, which takes it out again
    ShellWorld world;
    AuthProvider provider{auth};
};

}  // namespace tavix::shelltest
