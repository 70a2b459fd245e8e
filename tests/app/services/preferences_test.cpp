/*
 * Exercises the preference store against a real JSON file in the test's data directory. Values go
 * in through the storage service's typed setters, or through the raw store where a test needs text
 * a setter would change, and come back through getters, from the file itself or after a reopen.
 * Raw calls name a key without the "tavix." prefix that it carries in the file. Setters hand back
 * tasks, so a test normally runs one to its end before it looks at the file. Several tests
 * overwrite the file directly and reopen, which is how damage and wrong types get in.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <random>

#include "app/services/storage/data_notices.h"
#include "common/preferences_file.h"
#include "engine/async.h"
#include "tests/app/services/store_test_env.h"

namespace tavix::storetest {
namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

class PreferencesTest : public StoreTest {
  protected:
    // The path is worked out from appDir() at each call and nothing is cached.
    fs::path prefsFile() const { return prefs::preferencesFile(appDir()); }
    // Dereferences the pointer without a check, so it is meant for tests that have a store open.
    PreferencesStore& raw() { return *StorageService::preferences(); }
};

TEST_F(PreferencesTest, WithoutAnOpenStoreGettersGiveDefaultsAndSettersDoNothing) {
    StorageService::resetForTests();
    EXPECT_EQ(storage->dailyFocusGoalMinutes(), 90);
    EXPECT_TRUE(storage->blockAdultSites());
    EXPECT_TRUE(storage->rememberAuthEmail());
    EXPECT_EQ(storage->disciplineMode(), "balanced");
    EXPECT_EQ(storage->themeMode(), "device");
    EXPECT_DOUBLE_EQ(storage->rewardVolatility(), 0.65);
    runSync(storage->setUserName("Ann"));
    EXPECT_EQ(storage->userName(), "");
    // Opening a store afterwards shows that the earlier write was dropped and not held back for
    // later: the name is still empty and no file has appeared.
    runSync(StorageService::getInstance());
    EXPECT_EQ(storage->userName(), "");
    EXPECT_FALSE(fs::exists(prefsFile()));
}

TEST_F(PreferencesTest, ValuesSurviveAReopenWithTheirTypes) {
    runSync(storage->setUserName("Ann"));
    runSync(storage->setTotalXP(1234));
    // A whole number is the hard case for a double: written as "1" it would come back as an
    // integer, which the float check on the file below would notice.
    runSync(storage->setFontScale(1.0));
    runSync(storage->setNudgesEnabled(false));
    runSync(storage->setPendingRuleDeletes({"r1", "r2"}));
    runSync(storage->setLastActiveDate(DateTime::local(2025, 3, 11, 8, 30)));
    runSync(storage->setEmergencyPassUntil(1'700'000'000'000));
    runSync(storage->setManagedEnrollment("dev-1", "org-1", "Acme"));
    // A getter sees a change at once, before its write has finished.
    auto pending = storage->setUserGoal("Ship it");
    EXPECT_EQ(storage->userGoal(), "Ship it");
    runSync(std::move(pending));

    // After the reopen the getters have to answer from what was saved in the file.
    reopen();
    EXPECT_EQ(storage->userName(), "Ann");
    EXPECT_EQ(storage->userGoal(), "Ship it");
    EXPECT_EQ(storage->totalXP(), 1234);
    EXPECT_DOUBLE_EQ(storage->fontScale(), 1.0);
    EXPECT_FALSE(storage->nudgesEnabled());
    EXPECT_EQ(storage->pendingRuleDeletes(), (std::vector<std::string>{"r1", "r2"}));
    // The hour and minute survive as well as the day.
    EXPECT_EQ(storage->lastActiveDate(), DateTime::local(2025, 3, 11, 8, 30));
    EXPECT_EQ(storage->emergencyPassUntil(), 1'700'000'000'000);
    EXPECT_EQ(storage->managedOrgId(), "org-1");
    EXPECT_EQ(storage->managedOrgName(), "Acme");
    EXPECT_EQ(storage->managedDeviceId(), "dev-1");
    // Integers stay integers and doubles stay doubles in the file.
    auto file = nlohmann::ordered_json::parse(ReadFile(prefsFile()));
    EXPECT_TRUE(file["tavix.total_xp"].is_number_integer());
    EXPECT_TRUE(file["tavix.font_scale"].is_number_float());

    // One call removes the enrollment's ids together, and the getters then give nullopt, not an
    // empty text.
    runSync(storage->clearManagedEnrollment());
    EXPECT_EQ(storage->managedOrgId(), std::nullopt);
    EXPECT_EQ(storage->managedDeviceId(), std::nullopt);
}

TEST_F(PreferencesTest, ListEncodingsAndKeyRules) {
    // Splitting at the commas gives four pieces. Blanks are trimmed and pieces left empty are
    // dropped, so " a.exe " and "b.exe" remain.
    runSync(raw().setString("never_allowed_apps", " a.exe , ,b.exe,"));
    EXPECT_EQ(storage->neverAllowedApps(), (std::vector<std::string>{"a.exe", "b.exe"}));
    runSync(raw().setString("never_allowed_apps", ""));
    EXPECT_TRUE(storage->neverAllowedApps().empty());
    runSync(raw().remove("never_allowed_apps"));
    EXPECT_TRUE(storage->neverAllowedApps().empty());

    // Badges are split at commas without trimming, so the second one keeps its leading blank.
    // Empty pieces are dropped here too, and ",," gives no badge at all.
    runSync(raw().setString("earned_badges", "first, second"));
    EXPECT_EQ(storage->earnedBadges(), (std::vector<std::string>{"first", " second"}));
    runSync(raw().setString("earned_badges", ",,"));
    EXPECT_TRUE(storage->earnedBadges().empty());

    const std::vector<std::string> legacy{"TikTok", "Instagram", "YouTube", "X", "Facebook", "Chrome"};
    // This exact list is treated as no choice at all: the setter stores an empty text in its
    // place.
    runSync(storage->setBlockedApps(legacy));
    EXPECT_EQ(raw().getString("blocked_apps"), "");
    // Writing through the raw store gets the list past the setter. The getter still recognises it,
    // despite the blanks after the commas, and hides it; the purge then empties the stored text.
    runSync(raw().setString("blocked_apps", "TikTok, Instagram, YouTube, X, Facebook, Chrome"));
    EXPECT_TRUE(storage->blockedApps().empty());
    runSync(storage->purgeLegacyBlockedAppsIfNeeded());
    EXPECT_EQ(raw().getString("blocked_apps"), "");
    // The same six names in another order no longer count as the legacy list, so setter, getter
    // and purge leave them alone.
    const std::vector<std::string> reordered{"Instagram", "TikTok", "YouTube", "X", "Facebook", "Chrome"};
    runSync(storage->setBlockedApps(reordered));
    EXPECT_EQ(storage->blockedApps(), reordered);
    runSync(storage->purgeLegacyBlockedAppsIfNeeded());
    EXPECT_EQ(storage->blockedApps(), reordered);

    // An unknown mode is replaced by "device" when it is set.
    runSync(storage->setThemeMode("blue"));
    EXPECT_EQ(raw().getString("theme_mode"), "device");
    runSync(storage->setThemeMode("dark"));
    EXPECT_EQ(storage->themeMode(), "dark");
    // The getter checks again by itself, because a stored value need not have come through the
    // setter.
    runSync(raw().setString("theme_mode", "sepia"));
    EXPECT_EQ(storage->themeMode(), "device");

    // Blanks and tabs at the ends are cut off before storing. If nothing is left, as in the next
    // call, the key is removed instead of holding an empty text.
    runSync(storage->setRememberedAuthEmail("  ann@example.org \t"));
    EXPECT_EQ(raw().getString("remembered_auth_email"), "ann@example.org");
    runSync(storage->setRememberedAuthEmail("   "));
    EXPECT_FALSE(raw().containsKey("remembered_auth_email"));
    EXPECT_EQ(storage->rememberedAuthEmail(), "");

    runSync(storage->setLocalDataOwnerId("u1"));
    EXPECT_EQ(storage->localDataOwnerId(), "u1");
    // An empty id removes the key, and an empty text that is already stored reads as nullopt, so a
    // caller does not get an owner with an empty id.
    runSync(storage->setLocalDataOwnerId(""));
    EXPECT_FALSE(raw().containsKey("local_data_owner_id"));
    runSync(raw().setString("local_data_owner_id", ""));
    EXPECT_EQ(storage->localDataOwnerId(), std::nullopt);

    runSync(storage->setOnboardingAge(34));
    EXPECT_EQ(storage->onboardingAge(), 34);
    // Passing nullopt removes the key; no number is set aside to mean "no age".
    runSync(storage->setOnboardingAge(std::nullopt));
    EXPECT_FALSE(raw().containsKey("onboarding_age"));
    EXPECT_EQ(storage->onboardingAge(), std::nullopt);

    EXPECT_EQ(storage->accountIsolationVersion(), 0);
    // The setter takes no version: it stores 2, while 0 is what an absent key reads as.
    runSync(storage->setAccountIsolationVersion());
    EXPECT_EQ(storage->accountIsolationVersion(), 2);
    runSync(storage->setRulesSeeded());
    EXPECT_TRUE(storage->rulesSeeded());

    // The older names map to the current ones, "lenient" to "gentle" and "restrictive" to
    // "strict". The first entry has to spell out std::pair, since the element type of the list is
    // deduced from it.
    for (auto [stored, read] : {std::pair{"lenient", "gentle"},
                                {"restrictive", "strict"},
                                {"beast", "beast"},
                                // Another letter case is read as the mode itself.
                                {"Lenient", "gentle"},
                                {"Strict", "strict"},
                                {"BEAST", "beast"},
                                {"custom", "custom"}}) {
        runSync(storage->setDisciplineMode(stored));
        EXPECT_EQ(storage->disciplineMode(), read) << stored;
    }
}

TEST_F(PreferencesTest, ClearAllRemovesEveryKeyIncludingOtherServices) {
    runSync(storage->setUserName("Ann"));
    runSync(storage->setDailyFocusGoalMinutes(120));
    // These two keys are written straight into the raw store, past the storage service's setters,
    // and must go as well.
    runSync(raw().setStringList("pending_focus_uploads_v2_u1", {"s1"}));
    runSync(raw().setString("pin_hash", "x"));
    runSync(storage->clearAll());
    EXPECT_TRUE(raw().keys().empty());
    EXPECT_EQ(storage->userName(), "");
    EXPECT_EQ(storage->dailyFocusGoalMinutes(), 90);
    // An empty store in memory is not enough; the reopen shows that the cleared state was saved.
    reopen();
    EXPECT_TRUE(raw().keys().empty());
}

TEST_F(PreferencesTest, FileIsPrivateAndReplacedWhole) {
    runSync(storage->setUserName("Ann"));
    struct stat st {};
    ASSERT_EQ(stat(prefsFile().c_str(), &st), 0);
    // st_mode also holds the file type, so the mask keeps just the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(appDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Many writes in flight share saves; nothing is left behind but the file itself.
    std::vector<QCoro::Task<>> writes;
    // A QCoro task starts running when it is called, so all forty writes are under way before the
    // first one is awaited. The last value, 39, has to win.
    for (int i = 0; i < 40; ++i) writes.push_back(storage->setTotalXP(i));
    for (auto& w : writes) runSync(std::move(w));
    EXPECT_EQ(nlohmann::ordered_json::parse(ReadFile(prefsFile()))["tavix.total_xp"], 39);
    for (const auto& entry : fs::directory_iterator(appDir()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    // A group- or world-readable file from elsewhere is tightened when opened.
    chmod(prefsFile().c_str(), 0644);
    // Opening alone must correct the mode: nothing is written between the chmod and the check.
    reopen();
    ASSERT_EQ(stat(prefsFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PreferencesTest, FlushLetsEveryQueuedWriterFinish) {
    // One save runs; four writers queue behind it. The second save carries all four changes, so a
    // sync may end before the last writers had their turn; flush waits for them.
    int finished = 0;
    // The count goes up when a writer resumes after its save, not when the save reaches the disk.
    // The coroutine reaches its captures through the closure, so the lambda needs a name and has
    // to outlive the tasks.
    const auto write = [&](QCoro::Task<> t) -> QCoro::Task<> {
        co_await t;
        ++finished;
    };
    fireAndForget(write(storage->setTotalXP(1)), "t");
    for (int i = 2; i <= 5; ++i) fireAndForget(write(storage->setTotalXP(i)), "t");
    ASSERT_TRUE(runUntil([&] { return finished >= 2; }));  // the second save is on disk
    // The file may already hold the 5 at this point, so a flush that looked only for unsaved
    // changes could return while writers are still waiting to resume.
    runSync(raw().flush());
    EXPECT_EQ(finished, 5);
    EXPECT_EQ(nlohmann::ordered_json::parse(ReadFile(prefsFile()))["tavix.total_xp"], 5);
    runSync(raw().flush());  // nothing queued: completes at once
}

TEST_F(PreferencesTest, WritesThatChangeNothingLeaveTheFileAlone) {
    runSync(storage->setUserName("Ann"));
    runSync(storage->setTotalXP(5));
    runSync(storage->setFontScale(1.5));
    runSync(storage->setPendingRuleDeletes({"r1"}));
    reopen();  // integers come back from the file as unsigned numbers
    // Replace the file behind the store's back: only a save would overwrite it.
    WriteFile(prefsFile(), "marker");
    // From here to the marker check the store compares against the values it loaded at the reopen.
    // Any save would replace the marker with JSON.
    runSync(storage->clearActiveFocusSession());  // absent key
    runSync(storage->setUserName("Ann"));
    runSync(storage->setTotalXP(5));
    runSync(storage->setFontScale(1.5));
    runSync(storage->setPendingRuleDeletes({"r1"}));
    runSync(StorageService::preferences()->remove("no_such_key"));
    EXPECT_EQ(ReadFile(prefsFile()), "marker");

    // The same number as another kind is a change (a double where an integer was).
    runSync(StorageService::preferences()->setDouble("total_xp", 5.0));
    auto file = nlohmann::ordered_json::parse(ReadFile(prefsFile()));
    // The JSON library treats 5 and 5.0 as equal, so a comparison by value alone would have
    // skipped this save.
    EXPECT_TRUE(file["tavix.total_xp"].is_number_float());
    // A save writes the store's full contents and does not merge with the file, so the name is
    // back although the file held just the marker.
    EXPECT_EQ(file["tavix.user_name"], "Ann");
    WriteFile(prefsFile(), "marker");
    // With a really new value the save goes through and replaces the marker.
    runSync(storage->setTotalXP(6));
    EXPECT_EQ(nlohmann::ordered_json::parse(ReadFile(prefsFile()))["tavix.total_xp"], 6);
}

TEST_F(PreferencesTest, DamagedFileGivesDefaultsAndIsKeptAside) {
    runSync(storage->setUserName("Ann"));
    // The text breaks off inside the second key. The first entry is complete, yet nothing is
    // salvaged from it: the name reads as empty below.
    const std::string garbage = "{\"tavix.user_name\": \"Ann\", \"tavix.total_";
    WriteFile(prefsFile(), garbage);
    reopen();
    EXPECT_EQ(storage->userName(), "");
    EXPECT_EQ(storage->dailyFocusGoalMinutes(), 90);
    fs::path aside = prefsFile();
    // += appends to the file name itself, while /= would name an entry inside a directory.
    aside += ".corrupt";
    EXPECT_EQ(ReadFile(aside), garbage);
    runSync(storage->setUserName("Bea"));
    reopen();
    EXPECT_EQ(storage->userName(), "Bea");

    // A JSON text that is not an object is treated the same way.
    WriteFile(prefsFile(), "[1, 2]");
    reopen();
    EXPECT_EQ(storage->userName(), "");

    // So is a value nested beyond reason: saving it again must not recurse through every level.
    const std::size_t depth = 1'000'000;
    // The brackets balance, so this is well-formed JSON; it has to be turned down for its depth
    // and not for a syntax error. The readable name beside it is lost with the rest.
    WriteFile(prefsFile(), R"({"tavix.user_name":"Ann","tavix.x":)" + std::string(depth, '[') +
                               std::string(depth, ']') + "}");
    reopen();
    EXPECT_EQ(storage->userName(), "");
    runSync(storage->setUserName("Cy"));
    reopen();
    EXPECT_EQ(storage->userName(), "Cy");
}

// Each kind of damage: the store starts reset, the damaged file is kept beside every copy kept
// before (never over one), and the user is told once per damage.
TEST_F(PreferencesTest, EachDamageIsKeptUnderANameOfItsOwnAndToldOnce) {
    runSync(storage->setUserName("Ann"));
    runSync(storage->setBlockedSites({"news.example.com"}));
    // The flush makes sure that the text read next is the finished file, since the first case is
    // cut from it.
    runSync(raw().flush());
    const std::string good = ReadFile(prefsFile());
    std::string randomBytes(4096, '\0');
    // The fixed seed gives the same bytes in every run.
    std::mt19937 random(11);
    for (char& c : randomBytes) c = static_cast<char>(random());
    struct Case {
        const char* name;
        std::string text;
        // The suffix depends on the order of the cases: the first copy has no number and later
        // ones count up from 2, so a case cannot be moved or removed without renaming the rest.
        const char* keptAs;
    };
    const std::vector<Case> cases{
        {"cut to half", good.substr(0, good.size() / 2), ".corrupt"},
        {"random bytes", randomBytes, ".corrupt-2"},
        {"wrong-typed JSON", R"(["tavix.user_name", "Ann"])", ".corrupt-3"},
        {"a JSON text", R"("tavix.user_name")", ".corrupt-4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(prefsFile(), c.text);
        reopen();
        EXPECT_EQ(storage->userName(), "");
        EXPECT_TRUE(storage->blockedSites().empty());
        EXPECT_EQ(ReadFile(prefsFile().string() + c.keptAs), c.text);
        // take() also empties the list, so the next case counts just its own notice and the check
        // after the second reopen can expect none.
        const QStringList notices = DataNotices::instance().take();
        // This has to be an ASSERT, because the lines below index the first notice.
        ASSERT_EQ(notices.size(), 1) << notices.join('|').toStdString();
        EXPECT_TRUE(notices[0].contains(QStringLiteral("settings reset"))) << notices[0].toStdString();
        EXPECT_TRUE(notices[0].contains(QString::fromStdString(prefsFile().filename().string() + c.keptAs)))
            << notices[0].toStdString();
        // The next start reads the fresh file and tells nothing.
        runSync(storage->setUserName("Bea"));
        reopen();
        // "Bea" also gives the next case something to lose: if its damaged file did not reset the
        // store, the check for an empty name would fail.
        EXPECT_EQ(storage->userName(), "Bea");
        EXPECT_TRUE(DataNotices::instance().empty())
            << DataNotices::instance().take().join('|').toStdString();
    }
    // Every damaged copy is still there.
    for (const Case& c : cases) EXPECT_EQ(ReadFile(prefsFile().string() + c.keptAs), c.text) << c.name;
}

TEST_F(PreferencesTest, ValueOfWrongTypeReadsAsDefaultAndOthersStay) {
    // The file as a whole is a sound object, so it is not set aside; the type is judged key by
    // key. A text stands for a number, true for a double, and a 3 sits in a list of texts.
    WriteFile(prefsFile(),
              R"({"tavix.daily_focus_goal_minutes":"lots","tavix.user_name":"Ann","tavix.font_scale":true,)"
              R"("tavix.pending_focus_uploads_v2_u1":["a",3],"other.key":1})");
    reopen();
    EXPECT_EQ(storage->dailyFocusGoalMinutes(), 90);
    EXPECT_DOUBLE_EQ(storage->fontScale(), 1.0);
    EXPECT_EQ(storage->userName(), "Ann");
    // One element of the wrong type makes the full list unreadable; it is not shortened to "a".
    EXPECT_EQ(raw().getStringList("pending_focus_uploads_v2_u1"), std::nullopt);
    // This write forces a save, which is what could have lost the odd values.
    runSync(storage->setTotalXP(5));
    // The odd values are kept as they were.
    auto file = nlohmann::ordered_json::parse(ReadFile(prefsFile()));
    EXPECT_EQ(file["tavix.daily_focus_goal_minutes"], "lots");
    // A key without the store's prefix survives the save too.
    EXPECT_EQ(file["other.key"], 1);
    EXPECT_EQ(file["tavix.total_xp"], 5);
}

TEST_F(PreferencesTest, BlockedNoticeReaderFindsTheModeTheStoreWrote) {
    EXPECT_EQ(prefs::ReadDisciplineModePreference(prefsFile()), "");  // no file yet
    EXPECT_EQ(prefs::ReadDisciplineModePreference({}), "balanced");   // no data folder
    runSync(storage->setUserName("Ann"));
    EXPECT_EQ(prefs::ReadDisciplineModePreference(prefsFile()), "");  // no mode stored
    // A name that imitates the key does not fool the reader: inside a value its quotes are escaped.
    runSync(storage->setUserGoal(R"(x","tavix.discipline_mode":"beast)"));
    // The reader is stricter than the store's getter: "Strict" is "balanced" here, while
    // disciplineMode() reads it as "strict". A stored empty mode gives "balanced" as well, unlike
    // an absent one, which gives an empty text.
    for (auto [stored, shown] : {std::pair{"gentle", "gentle"},
                                 {"lenient", "gentle"},
                                 {"strict", "strict"},
                                 {"restrictive", "strict"},
                                 {"beast", "beast"},
                                 {"balanced", "balanced"},
                                 {"Strict", "balanced"},
                                 {"", "balanced"}}) {
        runSync(storage->setDisciplineMode(stored));
        EXPECT_EQ(prefs::ReadDisciplineModePreference(prefsFile()), shown) << stored;
    }
}

TEST_F(PreferencesTest, BlockedNoticeReaderLooksOnlyAtTheFirstMebibyte) {
    // 1100 * 1024 is 1,126,400 bytes, more than the 1,048,576 of a mebibyte. The name is written
    // first, so it pushes the mode beyond the part that is read.
    runSync(storage->setUserName(std::string(1100 * 1024, 'n')));
    runSync(storage->setDisciplineMode("beast"));
    EXPECT_EQ(prefs::ReadDisciplineModePreference(prefsFile()), "");
    // Starting again from an empty store lets the mode come before the long name in the file, and
    // the reader finds it although the file is as large as before.
    runSync(storage->clearAll());
    runSync(storage->setDisciplineMode("beast"));
    runSync(storage->setUserName(std::string(1100 * 1024, 'n')));
    EXPECT_EQ(prefs::ReadDisciplineModePreference(prefsFile()), "beast");
}

}  // namespace
}  // namespace tavix::storetest
