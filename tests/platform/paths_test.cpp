/*
 * Tries the folder helpers on a real file system inside a temporary folder. A private folder must
 * end up owned by the caller with mode 0700, while a symlink or another user's folder is refused.
 * The runtime folder test points the environment into the temporary folder, so the lookup runs
 * there. In both tests the checks that need chown come last, so an ordinary user still runs the
 * rest.
 */
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tavix::paths {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// Uses lstat, so a symlink is not followed. The mask keeps the setuid, setgid and sticky bits, so
// one left set would not compare equal to 0700.
mode_t ModeOf(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(Paths, PrivateFoldersAreOursAndClosedToOthers) {
    TempDir dir;
    EXPECT_TRUE(ensurePrivateDir(dir / "a" / "b"));
    EXPECT_EQ(ModeOf(dir / "a" / "b"), 0700u);

    fs::create_directory(dir / "open");
    fs::permissions(dir / "open", fs::perms::all);
    EXPECT_TRUE(ensurePrivateDir(dir / "open"));
    EXPECT_EQ(ModeOf(dir / "open"), 0700u);

    // The target is by now our own 0700 folder, so only the link itself can be the reason for the
    // refusal.
    fs::create_directory_symlink(dir / "open", dir / "link");
    EXPECT_FALSE(ensurePrivateDir(dir / "link"));

    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    fs::create_directory(dir / "theirs");
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
    fs::permissions(dir / "theirs", fs::perms::all);
    EXPECT_FALSE(ensurePrivateDir(dir / "theirs"));
    EXPECT_EQ(ModeOf(dir / "theirs"), 0777u);  // left as it is
}

TEST(Paths, RuntimeFolderFallsBackWhenAnotherUserHoldsItsNameInTheTempFolder) {
    TempDir dir;
    fs::create_directories(dir / "tmp");
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
    ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").string());
    const std::string name = "tavix-runtime-" + std::to_string(::getuid());

    EXPECT_EQ(userRuntimeDir(), dir / "tmp" / name);
    EXPECT_EQ(ModeOf(dir / "tmp" / name), 0700u);

    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    ASSERT_EQ(::chown((dir / "tmp" / name).c_str(), 65534, 65534), 0);
    fs::permissions(dir / "tmp" / name, fs::perms::all);
    EXPECT_EQ(userRuntimeDir(), dir / "cache" / name);
    EXPECT_EQ(ModeOf(dir / "cache" / name), 0700u);
    EXPECT_EQ(shareDir(), dir / "cache" / name / "tavix-share");
}

}  // namespace
}  // namespace tavix::paths
