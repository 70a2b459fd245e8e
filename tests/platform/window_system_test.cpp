// Without an X server (a pure Wayland session, no DISPLAY) there is no window system to watch.
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/window_system.h"
#include "tests/support/scoped_env.h"

namespace tavix::platform {
namespace {

TEST(WindowSystem, NoXServerMeansNone) {
    testsupport::ScopedEnv noDisplay("DISPLAY", "");
    EXPECT_EQ(OpenX11WindowSystem(), nullptr);
    EXPECT_EQ(OpenX11WindowSystem(":4095"), nullptr);  // nobody listens there
}

TEST(WindowSystem, ExecutableOfProcess) {
    EXPECT_FALSE(ExecutableOfProcess(::getpid()).empty());
    EXPECT_EQ(ExecutableOfProcess(0), "");
    EXPECT_EQ(ExecutableOfProcess(-1), "");
}

}  // namespace
}  // namespace tavix::platform
