// The updater's view of the desktop program: only copies started from the install folder count, are
// ended before a swap and are started again through the session launch.
#include <gtest/gtest.h>

#include "guard/updater/update_service.h"
#include "platform/fake/fake_user_session.h"
#include "tests/platform/guard_test_util.h"
#include "tests/support/temp_dir.h"

namespace tavix::guard::update {
namespace {

using namespace std::chrono_literals;
using testing_util::ChildProcess;
using testsupport::TempDir;
namespace fs = std::filesystem;

TEST(UpdateDesktopProgram, FindsAndEndsOnlyTheCopyOfTheInstallFolder) {
    TempDir root{"tavix-update-desktop"};
    for (const char* dir : {"install", "elsewhere"}) {
        fs::create_directories(root / dir);
        fs::copy_file(testing_util::SleepProgram(), root / dir / "tavix");
    }
    platform::FakeUserSessionLauncher launcher;
    auto desktop = MakeDesktopProgram(root / "install", launcher, platform::systemProcessTable(), 0ms);
    EXPECT_FALSE(desktop->IsRunning());

    ChildProcess other((root / "elsewhere" / "tavix").string(), {"300"}, testing_util::EnvironmentWith({}));
    ASSERT_TRUE(other.started());
    auto otherDesktop = MakeDesktopProgram(root / "elsewhere", launcher, platform::systemProcessTable(), 0ms);
    ASSERT_TRUE(testing_util::WaitUntil([&] { return otherDesktop->IsRunning(); }, 10s));
    EXPECT_FALSE(desktop->IsRunning());

    ChildProcess ours((root / "install" / "tavix").string(), {"300"}, testing_util::EnvironmentWith({}));
    ASSERT_TRUE(ours.started());
    ASSERT_TRUE(testing_util::WaitUntil([&] { return desktop->IsRunning(); }, 10s));
    desktop->Stop();
    auto status = ours.WaitExit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_FALSE(desktop->IsRunning());
    EXPECT_FALSE(other.WaitExit(0ms));  // the copy elsewhere still runs

    desktop->Start(std::nullopt);
    ASSERT_EQ(launcher.Requests().size(), 1u);
    EXPECT_EQ(launcher.Requests()[0].program, (root / "install" / "tavix").string());
    EXPECT_TRUE(launcher.Requests()[0].args.empty());
    EXPECT_FALSE(launcher.Requests()[0].user.has_value());  // the active session's user
    // For an install a person asked for, it starts in that person's session.
    EXPECT_EQ(desktop->Start(1500), std::optional<uid_t>(1500));
    ASSERT_EQ(launcher.Requests().size(), 2u);
    EXPECT_EQ(launcher.Requests()[1].user, std::optional<uid_t>(1500));
}

}  // namespace
}  // namespace tavix::guard::update
