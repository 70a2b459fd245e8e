#include "guard/policy_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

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

// Members are built in the order they are declared, and the later ones need the earlier: hosts
// takes file and dns, and store takes hosts, policyFile and the clock. Moving store up would hand
// it objects that do not exist yet. None of the members creates the state folder, so a test that
// plants files there before any push has to create it first.
class PolicyStoreTest : public ::testing::Test {
  protected:
    testsupport::LogCapture quiet;
    TempDir dir;
    fs::path policyFile = dir / "state" / "Tavix" / "policy.txt";
    fs::path policies = dir / "state" / "Tavix" / "policies";
    platform::FakeHostsFile file{"127.0.0.1 localhost\n"};
    platform::FakeDnsCache dns;
    HostsSection hosts{file, dns};
    testsupport::ManualClock clock;
    // The last argument is the set of host names that must stay reachable. It is empty here so
    // that each valid site in a push counts; the test about system updates builds its own store
    // with a filled set.
    PolicyStore store{hosts, policyFile, &clock, std::set<std::string>{}};

    // The new store shares the files, the hosts section and the clock with the old one but none of
    // its memory, and it holds no policy until the test calls Load. The old store stays alive,
    // which lets tests compare Current on both sides.
    PolicyStore Restarted() { return PolicyStore(hosts, policyFile, &clock, std::set<std::string>{}); }
    // The mask strips the file type and keeps the permission bits along with setuid, setgid and
    // sticky. A path that cannot be examined gives 0, which matches none of the expected modes, so
    // a missing file fails the check.
    static mode_t ModeOf(const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
};

TEST_F(PolicyStoreTest, APushIsStoredAsItsAccountsOwnFileAndSurvivesARestart) {
    // The text claims owner_uid=0, but the account comes from the second argument: the saved file
    // must say 1500. The path and capitals of the blocked entry are reduced before saving too, so
    // C:\X\Game.EXE is stored as game.exe.
    ASSERT_TRUE(store.ApplyText("enabled=1\nblocked=C:\\X\\Game.EXE\nsites=a.com\nblock_adult=0\nowner_uid=0\n", 1500));
    EXPECT_EQ(store.EnforcedUsers(), std::set<uid_t>{1500});
    EXPECT_EQ(store.Summary(), "enabled=1 blocked={game.exe}");
    EXPECT_EQ(store.PolicyFileOf(1500), policies / "1500.txt");
    EXPECT_EQ(
        ReadFile(policies / "1500.txt"),
        "enabled=1\nblocked=game.exe\nrules_suspended_until=0\nsites=a.com\nblock_adult=0\nowner_uid=1500\n");
    // Nobody but the guard reads an account's policy.
    EXPECT_EQ(ModeOf(policies / "1500.txt"), 0600u);
    EXPECT_EQ(ModeOf(policies), 0700u);
    EXPECT_EQ(ModeOf(policyFile.parent_path()), 0755u);
    EXPECT_FALSE(fs::exists(policyFile));
    EXPECT_TRUE(hosts.HasSection());

    PolicyStore restarted = Restarted();
    restarted.Load();
    EXPECT_EQ(restarted.Current(1500), store.Current(1500));
    EXPECT_EQ(restarted.EnforcedUsers(), std::set<uid_t>{1500});
}

TEST_F(PolicyStoreTest, TwoAccountsEachFollowOnlyTheirOwnPolicyAndTheSitesAreTheUnion) {
    ASSERT_TRUE(store.ApplyText("enabled=1\nblocked=game.exe\nsites=a.com\n", 1500));
    ASSERT_TRUE(store.ApplyText("enabled=1\nblocked=chat.exe\nsites=b.com\nblock_adult=1\n", 1600));
    EXPECT_EQ(store.EnforcedUsers(), (std::set<uid_t>{1500, 1600}));
    struct Case {
        uid_t account;
        const char* name;
        bool blocked;
    };
    // Uids 1700 and 0 have pushed nothing, so nothing is blocked for them, even names that another
    // account blocks.
    const Case cases[] = {{1500, "game.exe", true},  {1500, "chat.exe", false}, {1600, "chat.exe", true},
                          {1600, "game.exe", false}, {1700, "game.exe", false}, {0, "chat.exe", false}};
    for (const Case& c : cases) EXPECT_EQ(store.ShouldBlock(c.account, c.name), c.blocked) << c.account << c.name;
    // The built-in adult list joins the union because account 1600 set block_adult=1. Sites go
    // into a hosts file that serves the whole machine, so unlike programs they cannot be kept
    // apart by account.
    std::set<std::string> union_ = AdultSiteList();
    union_.insert({"a.com", "b.com"});
    EXPECT_EQ(store.EffectiveSites(), union_);
    EXPECT_NE(file.Content().find("0.0.0.0 a.com\n"), std::string::npos);
    EXPECT_NE(file.Content().find("0.0.0.0 b.com\n"), std::string::npos);

    // One account's push lifts nothing of the other's.
    ASSERT_TRUE(store.ApplyText("enabled=0\n", 1600));
    // A push replaces the account's whole policy instead of merging into it. "enabled=0" alone
    // therefore also clears 1600's blocked names, its site b.com and its adult flag, and the union
    // shrinks to a.com.
    EXPECT_TRUE(store.ShouldBlock(1500, "game.exe"));
    EXPECT_FALSE(store.ShouldBlock(1600, "chat.exe"));
    EXPECT_EQ(store.EnforcedUsers(), std::set<uid_t>{1500});
    EXPECT_EQ(store.EffectiveSites(), std::set<std::string>{"a.com"});
    EXPECT_EQ(file.Content().find("b.com"), std::string::npos);
    // With more than one account the summary puts a uid before each part; with a single account it
    // has the bare form seen in the first test. Account 1600 is still listed although its policy
    // is now empty.
    EXPECT_EQ(store.Summary(), "uid 1500: enabled=1 blocked={game.exe}; uid 1600: enabled=0 blocked={}");

    PolicyStore restarted = Restarted();
    restarted.Load();
    EXPECT_EQ(restarted.Current(1500), store.Current(1500));
    EXPECT_EQ(restarted.Current(1600), store.Current(1600));
    EXPECT_EQ(restarted.EnforcedUsers(), std::set<uid_t>{1500});
}

TEST_F(PolicyStoreTest, SystemAccountsAndRootActOnNoProcesses) {
    // Root may store a policy, and it counts as active, but uid 0 is not an enforceable user, so
    // its blocked list touches no process. Uid 65534 below is refused outright and stores nothing.
    ASSERT_TRUE(store.ApplyText("enabled=1\nblocked=a.exe\nsites=r.com\n", 0));
    EXPECT_TRUE(store.IsActive());
    EXPECT_TRUE(store.EnforcedUsers().empty());
    EXPECT_EQ(store.EffectiveSites(), std::set<std::string>{"r.com"});  // sites stay machine-wide
    std::string reason;
    EXPECT_FALSE(store.ApplyText("enabled=1\nblocked=a.exe\n", 65534, &reason));
    EXPECT_EQ(reason, "system accounts may not set a policy");
    EXPECT_TRUE(store.EnforcedUsers().empty());
}

TEST_F(PolicyStoreTest, TheOldSharedPolicyFileMovesToItsOwnersEntry) {
    struct Case {
        std::string legacy;
        uid_t owner;
    };
    // The owner_uid line inside the old file decides which account receives it. The first case
    // lands in 1500's entry, the second has no such line and lands under uid 0.
    const Case cases[] = {
        {"enabled=1\nblocked=a.exe\nsites=b.com\nowner_uid=1500\n", 1500},
        // Without an owner it was a policy for no processes: root's entry keeps it that way.
        {"enabled=1\nblocked=a.exe\nsites=b.com\n", 0},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty state folder. Otherwise the 1500.txt made by the first
        // case would be loaded in the second, and Accounts() would hold two uids instead of one.
        fs::remove_all(policyFile.parent_path());
        fs::create_directories(policyFile.parent_path());
        testsupport::WriteFile(policyFile, c.legacy, 0644);
        PolicyStore loaded = Restarted();
        loaded.Load();
        EXPECT_FALSE(fs::exists(policyFile)) << c.owner;
        EXPECT_EQ(loaded.Accounts(), std::set<uid_t>{c.owner});
        EXPECT_TRUE(loaded.Current(c.owner).blocked.count("a.exe")) << c.owner;
        EXPECT_EQ(loaded.EffectiveSites(), std::set<std::string>{"b.com"});
        EXPECT_EQ(loaded.EnforcedUsers().size(), c.owner == 0 ? 0u : 1u);
        EXPECT_EQ(ModeOf(loaded.PolicyFileOf(c.owner)), 0600u);
        // By now the shared file is gone, so this second start can get the policy only from the
        // account's own file. Equal policies prove that the move was saved and did not just happen
        // in memory.
        PolicyStore again = Restarted();
        again.Load();
        EXPECT_EQ(again.Current(c.owner), loaded.Current(c.owner));
    }
    // An account with a policy of its own keeps it; the old file only goes.
    ASSERT_TRUE(store.ApplyText("enabled=1\nblocked=newer.exe\n", 1500));
    testsupport::WriteFile(policyFile, "enabled=1\nblocked=older.exe\nowner_uid=1500\n", 0644);
    PolicyStore loaded = Restarted();
    loaded.Load();
    // The two policies are not merged: older.exe from the shared file must not appear next to
    // newer.exe.
    EXPECT_EQ(loaded.Current(1500).blocked, std::set<std::string>{"newer.exe"});
    EXPECT_FALSE(fs::exists(policyFile));
}

TEST_F(PolicyStoreTest, AnEmptyLineResetsThePolicyAndRemovesTheSection) {
    store.ApplyText("enabled=1\nblocked=a.exe\nsites=a.com\nblock_adult=1\n", 1500);
    ASSERT_TRUE(hosts.HasSection());
    // A lone newline parses to a default policy. The account's file is not deleted but rewritten
    // with each key at its default, and with no sites left the hosts file returns to exactly its
    // original content.
    store.ApplyText("\n", 1500);
    EXPECT_FALSE(store.IsActive());
    EXPECT_FALSE(hosts.HasSection());
    EXPECT_EQ(file.Content(), "127.0.0.1 localhost\n");
    EXPECT_EQ(ReadFile(policies / "1500.txt"),
              "enabled=0\nblocked=\nrules_suspended_until=0\nsites=\nblock_adult=0\nowner_uid=1500\n");
}

TEST_F(PolicyStoreTest, StartWithoutAFileRemovesAnOldSection) {
    // Writes a section straight through hosts, as an earlier run would have left it. Load finds no
    // policy at all, and must then clear the section instead of leaving old.com blocked with no
    // policy behind it.
    hosts.Write({"old.com"});
    store.Load();
    EXPECT_FALSE(hosts.HasSection());
    EXPECT_TRUE(store.Accounts().empty());
}

TEST_F(PolicyStoreTest, TheFilesAreNeverFollowedThroughALinkNorReadFromAForeignFolder) {
    fs::create_directories(policies);
    testsupport::WriteFile(dir / "elsewhere", "enabled=1\nblocked=planted.exe\n");
    fs::create_symlink(dir / "elsewhere", policies / "1500.txt");
    store.Load();  // a link is not read
    EXPECT_TRUE(store.Accounts().empty());
    // Saving must replace the link with a regular file. Had the write gone through the link, the
    // content of "elsewhere" would have changed, which the next check rules out.
    store.ApplyText("enabled=1\nblocked=a.exe\n", 1500);
    EXPECT_EQ(ReadFile(dir / "elsewhere"), "enabled=1\nblocked=planted.exe\n");
    EXPECT_FALSE(fs::is_symlink(policies / "1500.txt"));

    // Giving a folder to another uid takes root, so this half is skipped in an ordinary run.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(policies.c_str(), 12345, 12345), 0);
        // The planted file is root's own and has mode 0600, so nothing about the file itself
        // speaks against it. If it is passed over, the reason is the owner of the folder. The same
        // goes for 1500.txt, saved there earlier.
        testsupport::WriteFile(policies / "1600.txt", "enabled=1\nblocked=planted.exe\n", 0600);
        PolicyStore loaded = Restarted();
        loaded.Load();
        EXPECT_TRUE(loaded.Accounts().empty());
        // The push must not reach the foreign folder either: 1500.txt there still names a.exe from
        // the earlier push, not b.exe.
        loaded.ApplyText("enabled=1\nblocked=b.exe\n", 1500);
        EXPECT_NE(ReadFile(policies / "1500.txt").find("a.exe"), std::string::npos);  // not written there
    }
}

TEST_F(PolicyStoreTest, OnlyRootAndHumanAccountsMayReplaceTheirPolicy) {
    ASSERT_TRUE(store.ApplyText("enabled=1\nblocked=a.exe\nsites=a.com\n", 1500));
    const Policy before = store.Current(1500);
    const std::string fileBefore = ReadFile(policies / "1500.txt");
    // Covers both ends of the refused uids: 1 and 999 lie below the first human uid, 1000, and the
    // last two lie above, where -1 wraps to the largest uid_t. The pushed text is the resetting
    // newline, so a push wrongly credited to 1500 would show up as a changed policy.
    for (uid_t system : {uid_t(1), uid_t(999), platform::kNobodyUid, static_cast<uid_t>(-1)}) {
        EXPECT_FALSE(store.ApplyText("\n", system)) << system;
        EXPECT_EQ(store.Current(1500), before) << system;
        EXPECT_FALSE(fs::exists(store.PolicyFileOf(system))) << system;
    }
    EXPECT_EQ(ReadFile(policies / "1500.txt"), fileBefore);
    EXPECT_TRUE(hosts.HasSection());
    EXPECT_TRUE(store.ApplyText("enabled=1\nblocked=b.exe\n", 0));
    EXPECT_EQ(store.Current(1500), before);  // root's push is root's own
    EXPECT_EQ(store.Current(0).blocked, std::set<std::string>{"b.exe"});
}

TEST_F(PolicyStoreTest, APolicyThatBlocksANeverEnforcedProgramIsRefusedWhole) {
    testsupport::LogCapture capture;
    ASSERT_TRUE(store.ApplyText("enabled=1\nblocked=keep.exe\n", 1500));
    struct Case {
        std::string text;
        std::string reason;
    };
    // One forbidden name refuses the whole push, even beside a valid one such as game.exe. The
    // name is matched after lower-casing (Xorg.exe), also inside a blocking rule, and even with
    // enabled=0, when the list would not be enforced yet.
    const Case cases[] = {
        {"enabled=1\nblocked=game.exe|sshd.exe\n", "sshd.exe is never blocked"},
        {"enabled=1\nblocked=Xorg.exe\n", "xorg.exe is never blocked"},
        {"rule=days:;start:0;end:1440;allowOnly:0;apps:gnome-shell.exe\n", "gnome-shell.exe is never blocked"},
        {"enabled=0\nblocked=tavix_guard.exe\n", "tavix_guard.exe is never blocked"},
    };
    for (const Case& c : cases) {
        std::string reason;
        EXPECT_FALSE(store.ApplyText(c.text, 1500, &reason)) << c.text;
        EXPECT_EQ(reason, c.reason);
        // The earlier policy has to survive each refusal untouched, so neither game.exe nor an
        // empty list may replace keep.exe.
        EXPECT_EQ(store.Current(1500).blocked, std::set<std::string>{"keep.exe"});
    }
    EXPECT_TRUE(capture.contains("[Guard] policy of uid 1500 refused: sshd.exe is never blocked"));
    // An allow-only rule that lists one only keeps it allowed.
    EXPECT_TRUE(store.ApplyText("rule=days:;start:0;end:1440;allowOnly:1;apps:xorg.exe,code.exe\n", 1500));
}

// A push that is applied but not kept whole is enforced all the same, and its answer says what was
// lost: its file, its sites or some of its items.
TEST_F(PolicyStoreTest, APushNotKeptWholeIsStillEnforcedAndItsAnswerSaysWhatWasLost) {
    // Sets a known, fully kept state first, so each reply below can be put down to its own case.
    ASSERT_EQ(store.Push("enabled=1\nblocked=old.exe\n", 1500).Reply(), "ok");
    struct Case {
        const char* what;
        std::string text;
        // Either function may be left empty, which the loop tests before calling. breakIt runs
        // just before the push and mendIt after the checks, so a fault does not leak into the next
        // case.
        std::function<void()> breakIt, mendIt;
        std::string reply;
        std::set<std::string> blocked;
    };
    // The invisible characters in the first case are U+202E, which reverses text direction,
    // U+200B, a zero-width space, and U+0085, a control character. A name holding one could look
    // like another program's, so all three are dropped and game.exe stays. The order of cases
    // matters as well: the unsaved policy must come last for the checks after the loop.
    const Case cases[] = {
        {"names that are not identities",
         "enabled=1\nblocked=game.exe|a\u202Eexe.exe|z\u200Bx.exe|c\xC2\x85.exe\n",
         nullptr,
         nullptr,
         "not kept: 3 names dropped",
         {"game.exe"}},
        {"sites that are not host names",
         "enabled=1\nblocked=game.exe\nsites=a.com|bad_site|-x.org\n",
         nullptr,
         nullptr,
         "not kept: 2 sites dropped",
         {"game.exe"}},
        {"a hosts file that refuses the write",
         "enabled=1\nblocked=game.exe\nsites=b.com\n",
         [&] { file.SetWriteError(EPERM); },
         [&] { file.SetWriteError(0); },
         "not kept: sites not written (Operation not permitted)",
         {"game.exe"}},
        {"a state folder the file cannot go to",
         "enabled=1\nblocked=kept.exe\nsites=a.com|bad_site\n",
         [&] {
             // With a plain file where the folder should be, opening anything beneath that path
             // fails with "Not a directory". This works for root too, whom permission bits would
             // not stop.
             fs::rename(policies, dir / "aside");
             testsupport::WriteFile(policies, "not a folder");
         },
         [&] {
             // The plain file has to go first, because a folder cannot be renamed onto an existing
             // file.
             fs::remove(policies);
             fs::rename(dir / "aside", policies);
         },
         "not kept: not saved (Not a directory), 1 sites dropped",
         {"kept.exe"}},
    };
    for (const Case& c : cases) {
        if (c.breakIt) c.breakIt();
        const PushOutcome outcome = store.Push(c.text, 1500);
        EXPECT_TRUE(outcome.applied) << c.what;
        EXPECT_EQ(outcome.Reply(), c.reply) << c.what;
        // The newest policy is the one enforced.
        EXPECT_EQ(store.Current(1500).blocked, c.blocked) << c.what;
        EXPECT_TRUE(store.ShouldBlock(1500, *c.blocked.begin())) << c.what;
        if (c.mendIt) c.mendIt();
    }
    // The unsaved policy is written with the next push, of whichever account.
    EXPECT_EQ(ReadFile(policies / "1500.txt").find("kept.exe"), std::string::npos);
    EXPECT_EQ(store.Push("enabled=1\nblocked=x.exe\n", 1600).Reply(), "ok");
    EXPECT_NE(ReadFile(policies / "1500.txt").find("blocked=kept.exe\n"), std::string::npos);
}

TEST_F(PolicyStoreTest, TheHostsTheSystemUpdatesFromAreNeverBlocked) {
    testsupport::LogCapture capture;
    PolicyStore guarded(hosts, policyFile, &clock, std::set<std::string>{"deb.debian.org", "updates.tavix.app"});
    ASSERT_TRUE(guarded.ApplyText("sites=deb.debian.org|example.com|https://www.updates.tavix.app/x\n", 1500));
    EXPECT_EQ(guarded.EffectiveSites(), std::set<std::string>{"example.com"});
    EXPECT_EQ(file.Content().find("debian"), std::string::npos);
    EXPECT_EQ(file.Content().find("tavix.app"), std::string::npos);
    std::size_t lines = 0;
    // Adds 1 for each matching line. Two hosts are left out, yet they must share one log line.
    for (const auto& l : capture.lines) lines += l.find("not blocked") != std::string::npos;
    EXPECT_EQ(lines, 1u);
    EXPECT_TRUE(capture.contains(
        "[Guard] sites the system needs for its updates are not blocked: deb.debian.org updates.tavix.app"));
}

TEST_F(PolicyStoreTest, APushWhoseSavedFormWouldBeTooLongIsRefusedWhole) {
    ASSERT_TRUE(store.ApplyText("enabled=1\nblocked=keep.exe\n", 1500));
    const std::string fileBefore = ReadFile(policies / "1500.txt");
    // Short rule lines are saved with every field spelt out: a 1 MiB push would grow past the cap.
    std::string push;
    // Stopping 64 bytes early leaves room for the last line, which is far shorter than that, so
    // the push itself stays within 1 MiB. A line such as "rule=apps:a0" takes 13 bytes with its
    // newline but 45 once saved, because days, start, end and allowOnly are written out.
    for (int i = 0; push.size() < (1u << 20) - 64; ++i) push += "rule=apps:a" + std::to_string(i) + "\n";
    ASSERT_LE(push.size(), 1u << 20);
    {
        // Checks the premise of the test: it is the saved form that breaks the cap. Without this,
        // a change to the format or the cap could leave the test passing or failing for another
        // reason.
        Policy parsed = ParsePolicyText(push, PolicySource::Pushed);
        ASSERT_GT(FormatPolicyText(parsed, true).size(), PolicyStore::kPolicyFileCap);
    }
    std::string reason;
    EXPECT_FALSE(store.ApplyText(push, 1500, &reason));
    EXPECT_EQ(reason, "policy too large");
    EXPECT_EQ(store.Summary(), "enabled=1 blocked={keep.exe}");
    EXPECT_EQ(ReadFile(policies / "1500.txt"), fileBefore);

    // Just under the cap it is kept, and read back whole at the next start.
    Policy empty;
    // The store adds an owner_uid line to what it saves, so the starting size has to include it.
    empty.owner = 1500;
    std::size_t savedSize = FormatPolicyText(empty, true).size();
    std::string fits;
    for (int i = 0;; ++i) {
        const std::string name = "a" + std::to_string(i);
        // Mirrors the saved form of one rule and must change along with the writer's format. The
        // literal is 43 bytes, so the name a0 adds 45.
        const std::size_t savedLine = std::string("rule=days:;start:0;end:0;allowOnly:0;apps:\n").size() + name.size();
        if (savedSize + savedLine > PolicyStore::kPolicyFileCap) break;
        savedSize += savedLine;
        fits += "rule=apps:" + name + "\n";
    }
    ASSERT_TRUE(store.ApplyText(fits, 1500));
    PolicyStore restarted = Restarted();
    restarted.Load();
    EXPECT_EQ(restarted.Current(1500), store.Current(1500));
}

TEST_F(PolicyStoreTest, APolicyFileOthersCouldHaveWrittenIsNotLoaded) {
    std::vector<std::string> warnings;
    // The sink is a plain function pointer, so the lambda can capture nothing and reaches the
    // vector through the void* argument.
    SetWarningSink([](std::string_view text, void* w) { static_cast<std::vector<std::string>*>(w)->emplace_back(text); },
                   &warnings);
    ASSERT_TRUE(store.ApplyText("enabled=1\nblocked=a.exe\nsites=a.com\n", 1500));
    ::chmod((policies / "1500.txt").c_str(), 0660);  // group-writable
    PolicyStore loaded = Restarted();
    loaded.Load();
    EXPECT_TRUE(loaded.Accounts().empty());
    EXPECT_FALSE(hosts.HasSection());  // started with no policy: no sites either
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("it is not followed"), std::string::npos) << warnings[0];

    if (::geteuid() == 0) {
        ::chmod((policies / "1500.txt").c_str(), 0600);
        // The mode is back at 0600 by now, so the foreign owner alone must keep the file from
        // loading and cause the second warning.
        ASSERT_EQ(::chown((policies / "1500.txt").c_str(), 12345, 12345), 0);  // planted by another user
        PolicyStore planted = Restarted();
        planted.Load();
        EXPECT_TRUE(planted.Accounts().empty());
        EXPECT_EQ(warnings.size(), 2u);
        ASSERT_EQ(::chown((policies / "1500.txt").c_str(), 0, 0), 0);
        // With owner and mode both restored the same file loads again, which shows that the
        // refusals left its content alone.
        PolicyStore ours = Restarted();
        ours.Load();
        EXPECT_EQ(ours.Summary(), "enabled=1 blocked={a.exe}");
    }
    SetWarningSink(nullptr, nullptr);
}

TEST_F(PolicyStoreTest, StartRemovesWhatInterruptedPolicyWritesLeft) {
    fs::create_directories(policies);
    // A leftover is named after its target: a dot, the target's file name, then ".tavix-" and a
    // suffix. They can lie in both folders, since the shared policy file sits one level above the
    // account files. The notes file below lacks the dot and must stay.
    const fs::path leftovers[] = {policies / ".1500.txt.tavix-Qw3rTy", policyFile.parent_path() / ".policy.txt.tavix-Qw3rTy"};
    for (const auto& l : leftovers) testsupport::WriteFile(l, "enabled=1\n");
    testsupport::WriteFile(policies / "notes.tavix-Qw3rTy", "kept");  // not ours
    store.Load();
    for (const auto& l : leftovers) EXPECT_FALSE(fs::exists(l)) << l;
    EXPECT_TRUE(fs::exists(policies / "notes.tavix-Qw3rTy"));
}

TEST_F(PolicyStoreTest, RulesAreJudgedAtTheClocksLocalTime) {
    ScopedTimeZone tz("America/New_York");
    // Monday 2024-01-08 22:30 in New York is 03:30 UTC on Tuesday.
    clock.setMillis(fromLocalTime(2024, 1, 8, 22, 30) * 1000);
    // Day 1 is Monday, and minutes 1320 to 1380 are 22:00 to 23:00, so 22:30 falls inside. Judged
    // in UTC it would be 03:30 on Tuesday and nothing would be blocked.
    store.ApplyText("rule=days:1;start:1320;end:1380;allowOnly:0;apps:game.exe\n", 1500);
    EXPECT_TRUE(store.ShouldBlock(1500, "game.exe"));
    // Moves on to 23:01, just past the end. No new push is made, so the store has to ask the clock
    // at each question.
    clock.advanceMillis(31 * 60 * 1000);
    EXPECT_FALSE(store.ShouldBlock(1500, "game.exe"));
    // A suspension in the future silences the rules; once it has passed they apply again.
    clock.setMillis(fromLocalTime(2024, 1, 8, 22, 30) * 1000);
    const std::int64_t now = clock.nowMillis();
    store.ApplyText("rule=days:1;start:1320;end:1380;allowOnly:0;apps:game.exe\nrules_suspended_until=" +
                        std::to_string(now + 60000) + "\n",
                    1500);
    EXPECT_FALSE(store.ShouldBlock(1500, "game.exe"));
    // Lands exactly on the suspension's last millisecond value, which already counts as over.
    // Local time is 22:31, still inside the rule's window.
    clock.advanceMillis(60000);
    EXPECT_TRUE(store.ShouldBlock(1500, "game.exe"));
}

TEST_F(PolicyStoreTest, SelfTestBlockedListStaysInMemory) {
    // This path differs from a push by root: uid 0 does become enforced here. It must leave no
    // trace on disk, neither a policies folder nor a write to the hosts file.
    store.SetBlocked(true, {"Notepad.EXE"}, 0);
    EXPECT_EQ(store.Summary(), "enabled=1 blocked={notepad.exe}");
    EXPECT_EQ(store.EnforcedUsers(), std::set<uid_t>{0});
    EXPECT_TRUE(store.ShouldBlock(0, "notepad.exe"));
    EXPECT_FALSE(fs::exists(policies));
    EXPECT_EQ(file.Writes(), 0);
}

}  // namespace
}  // namespace tavix::guard
