#include "guard/policy_store.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "guard/guard_warning.h"
#include "platform/fake/fake_hosts_file.h"
#include "platform/user_accounts.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tavix::guard {
namespace {

using testsupport::ReadFile;
using testsupport::ScopedTimeZone;
using testsupport::TempDir;
namespace fs = std::filesystem;

class PolicyStoreTest : public ::testing::Test {
  protected:
    testsupport::LogCapture quiet;
    TempDir dir;
    fs::path policyFile = dir / "state" / "Tavix" / "policy.txt";
    platform::FakeHostsFile file{"127.0.0.1 localhost\n"};
    platform::FakeDnsCache dns;
    HostsSection hosts{file, dns};
    testsupport::ManualClock clock;
    PolicyStore store{hosts, policyFile, &clock};
};

TEST_F(PolicyStoreTest, APushIsStoredWithItsOwnerAndSurvivesARestart) {
    store.ApplyText("enabled=1\nblocked=C:\\X\\Game.EXE\nsites=a.com\nblock_adult=0\nowner_uid=0\n", 1500);
    EXPECT_EQ(store.EnforcedUser(), std::optional<uid_t>(1500));
    EXPECT_EQ(store.Summary(), "enabled=1 blocked={game.exe}");
    EXPECT_EQ(
        ReadFile(policyFile),
        "enabled=1\nblocked=game.exe\nrules_suspended_until=0\nsites=a.com\nblock_adult=0\nowner_uid=1500\n");
    struct stat st {};
    ASSERT_EQ(::stat(policyFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat(policyFile.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(hosts.HasSection());

    PolicyStore restarted(hosts, policyFile, &clock);
    restarted.Load();
    EXPECT_EQ(restarted.Current(), store.Current());
    EXPECT_EQ(restarted.EnforcedUser(), std::optional<uid_t>(1500));
}

TEST_F(PolicyStoreTest, SystemAccountsAndFilesWithoutOwnerActOnNoProcesses) {
    store.ApplyText("enabled=1\nblocked=a.exe\n", 0);
    EXPECT_TRUE(store.IsActive());
    EXPECT_FALSE(store.EnforcedUser());
    store.ApplyText("enabled=1\nblocked=a.exe\n", 65534);
    EXPECT_FALSE(store.EnforcedUser());

    testsupport::WriteFile(policyFile, "enabled=1\nblocked=a.exe\nsites=b.com\n");
    PolicyStore loaded(hosts, policyFile, &clock);
    loaded.Load();
    EXPECT_TRUE(loaded.IsActive());
    EXPECT_FALSE(loaded.EnforcedUser());
    EXPECT_EQ(loaded.EffectiveSites(), (std::set<std::string>{"b.com"}));
}

TEST_F(PolicyStoreTest, AnEmptyLineResetsThePolicyAndRemovesTheSection) {
    store.ApplyText("enabled=1\nblocked=a.exe\nsites=a.com\nblock_adult=1\n", 1500);
    ASSERT_TRUE(hosts.HasSection());
    store.ApplyText("\n", 1500);
    EXPECT_FALSE(store.IsActive());
    EXPECT_FALSE(hosts.HasSection());
    EXPECT_EQ(file.Content(), "127.0.0.1 localhost\n");
    EXPECT_EQ(ReadFile(policyFile),
              "enabled=0\nblocked=\nrules_suspended_until=0\nsites=\nblock_adult=0\nowner_uid=1500\n");
}

TEST_F(PolicyStoreTest, StartWithoutAFileRemovesAnOldSection) {
    hosts.Write({"old.com"});
    store.Load();
    EXPECT_FALSE(hosts.HasSection());
    EXPECT_EQ(store.Current(), Policy{});
}

TEST_F(PolicyStoreTest, TheFileIsNeverFollowedThroughALinkNorReadFromAForeignFolder) {
    fs::create_directories(policyFile.parent_path());
    testsupport::WriteFile(dir / "elsewhere", "keep\n");
    fs::create_symlink(dir / "elsewhere", policyFile);
    store.Load();  // a link is not read
    EXPECT_EQ(store.Current(), Policy{});
    store.ApplyText("enabled=1\nblocked=a.exe\n", 1500);
    EXPECT_EQ(ReadFile(dir / "elsewhere"), "keep\n");
    EXPECT_FALSE(fs::is_symlink(policyFile));

    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(policyFile.parent_path().c_str(), 12345, 12345), 0);
        testsupport::WriteFile(policyFile, "enabled=1\nblocked=planted.exe\nowner_uid=1500\n");
        PolicyStore loaded(hosts, policyFile, &clock);
        loaded.Load();
        EXPECT_EQ(loaded.Current(), Policy{});
        loaded.ApplyText("enabled=1\nblocked=b.exe\n", 1500);
        EXPECT_NE(ReadFile(policyFile).find("planted.exe"), std::string::npos);
    }
}

TEST_F(PolicyStoreTest, OnlyRootAndHumanAccountsMayReplaceThePolicy) {
    ASSERT_TRUE(store.ApplyText("enabled=1\nblocked=a.exe\nsites=a.com\n", 1500));
    const Policy before = store.Current();
    const std::string fileBefore = ReadFile(policyFile);
    for (uid_t system : {uid_t(1), uid_t(999), platform::kNobodyUid, static_cast<uid_t>(-1)}) {
        EXPECT_FALSE(store.ApplyText("\n", system)) << system;
        EXPECT_EQ(store.Current(), before) << system;
    }
    EXPECT_EQ(ReadFile(policyFile), fileBefore);
    EXPECT_TRUE(hosts.HasSection());
    EXPECT_TRUE(store.ApplyText("enabled=1\nblocked=b.exe\n", 0));
    EXPECT_EQ(store.Summary(), "enabled=1 blocked={b.exe}");
}

TEST_F(PolicyStoreTest, APushWhoseSavedFormWouldBeTooLongIsRefusedWhole) {
    ASSERT_TRUE(store.ApplyText("enabled=1\nblocked=keep.exe\n", 1500));
    const std::string fileBefore = ReadFile(policyFile);
    // Short rule lines are saved with every field spelt out: a 1 MiB push would grow past the cap.
    std::string push;
    for (int i = 0; push.size() < (1u << 20) - 64; ++i) push += "rule=apps:a" + std::to_string(i) + "\n";
    ASSERT_LE(push.size(), 1u << 20);
    {
        Policy parsed = ParsePolicyText(push, PolicySource::Pushed);
        ASSERT_GT(FormatPolicyText(parsed, true).size(), PolicyStore::kPolicyFileCap);
    }
    EXPECT_FALSE(store.ApplyText(push, 1500));
    EXPECT_EQ(store.Summary(), "enabled=1 blocked={keep.exe}");
    EXPECT_EQ(ReadFile(policyFile), fileBefore);

    // Just under the cap it is kept, and read back whole at the next start.
    Policy empty;
    empty.owner = 1500;
    std::size_t savedSize = FormatPolicyText(empty, true).size();
    std::string fits;
    for (int i = 0;; ++i) {
        const std::string name = "a" + std::to_string(i);
        const std::size_t savedLine = std::string("rule=days:;start:0;end:0;allowOnly:0;apps:\n").size() + name.size();
        if (savedSize + savedLine > PolicyStore::kPolicyFileCap) break;
        savedSize += savedLine;
        fits += "rule=apps:" + name + "\n";
    }
    ASSERT_TRUE(store.ApplyText(fits, 1500));
    PolicyStore restarted(hosts, policyFile, &clock);
    restarted.Load();
    EXPECT_EQ(restarted.Current(), store.Current());
}

TEST_F(PolicyStoreTest, APolicyFileOthersCouldHaveWrittenIsNotLoaded) {
    std::vector<std::string> warnings;
    SetWarningSink([](std::string_view text, void* w) { static_cast<std::vector<std::string>*>(w)->emplace_back(text); },
                   &warnings);
    ASSERT_TRUE(store.ApplyText("enabled=1\nblocked=a.exe\nsites=a.com\n", 1500));
    ::chmod(policyFile.c_str(), 0664);  // group-writable
    PolicyStore loaded(hosts, policyFile, &clock);
    loaded.Load();
    EXPECT_EQ(loaded.Current(), Policy{});
    EXPECT_FALSE(hosts.HasSection());  // started with no policy: no sites either
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("starting with no policy"), std::string::npos) << warnings[0];

    if (::geteuid() == 0) {
        ::chmod(policyFile.c_str(), 0644);
        ASSERT_EQ(::chown(policyFile.c_str(), 12345, 12345), 0);  // planted by another user
        PolicyStore planted(hosts, policyFile, &clock);
        planted.Load();
        EXPECT_EQ(planted.Current(), Policy{});
        EXPECT_EQ(warnings.size(), 2u);
        ASSERT_EQ(::chown(policyFile.c_str(), 0, 0), 0);
        PolicyStore ours(hosts, policyFile, &clock);
        ours.Load();
        EXPECT_EQ(ours.Summary(), "enabled=1 blocked={a.exe}");
    }
    SetWarningSink(nullptr, nullptr);
}

TEST_F(PolicyStoreTest, StartRemovesWhatInterruptedPolicyWritesLeft) {
    fs::create_directories(policyFile.parent_path());
    const fs::path leftover = policyFile.parent_path() / ".policy.txt.tavix-Qw3rTy";
    testsupport::WriteFile(leftover, "enabled=1\n");
    store.Load();
    EXPECT_FALSE(fs::exists(leftover));
}

TEST_F(PolicyStoreTest, RulesAreJudgedAtTheClocksLocalTime) {
    ScopedTimeZone tz("America/New_York");
    // Monday 2024-01-08 22:30 in New York is 03:30 UTC on Tuesday.
    clock.setMillis(fromLocalTime(2024, 1, 8, 22, 30) * 1000);
    store.ApplyText("rule=days:1;start:1320;end:1380;allowOnly:0;apps:game.exe\n", 1500);
    EXPECT_TRUE(store.ShouldBlock("game.exe"));
    clock.advanceMillis(31 * 60 * 1000);
    EXPECT_FALSE(store.ShouldBlock("game.exe"));
    // A suspension in the future silences the rules; once it has passed they apply again.
    clock.setMillis(fromLocalTime(2024, 1, 8, 22, 30) * 1000);
    const std::int64_t now = clock.nowMillis();
    store.ApplyText("rule=days:1;start:1320;end:1380;allowOnly:0;apps:game.exe\nrules_suspended_until=" +
                        std::to_string(now + 60000) + "\n",
                    1500);
    EXPECT_FALSE(store.ShouldBlock("game.exe"));
    clock.advanceMillis(60000);
    EXPECT_TRUE(store.ShouldBlock("game.exe"));
}

TEST_F(PolicyStoreTest, SelfTestBlockedListStaysInMemory) {
    store.SetBlocked(true, {"Notepad.EXE"}, 0);
    EXPECT_EQ(store.Summary(), "enabled=1 blocked={notepad.exe}");
    EXPECT_EQ(store.EnforcedUser(), std::optional<uid_t>(0));
    EXPECT_TRUE(store.ShouldBlock("notepad.exe"));
    EXPECT_FALSE(fs::exists(policyFile));
    EXPECT_EQ(file.Writes(), 0);
}

}  // namespace
}  // namespace tavix::guard
