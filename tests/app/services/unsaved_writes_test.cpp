// Writes the disk refuses, on a real small file system under the data folder (a tmpfs the test
// mounts as root; skipped otherwise): the preferences and the history boxes keep what they could
// not write, lose nothing they had, and write it once the disk allows.
#include <map>

#include "app/services/database/kept_writes.h"
#include "app/services/storage/kept_for_next_start.h"
#include "common/preferences_file.h"
#include "tests/app/services/store_test_env.h"
#include "tests/support/box_on_disk.h"
#include "tests/support/small_disk.h"

namespace tavix::storetest {
namespace {

using testsupport::boxOnDisk;
using testsupport::ReadFile;
using testsupport::SmallDisk;

enum class Fault { diskFull, readOnly };

// The preferences and the boxes each on a small disk of their own (the preferences one can then be
// made read-only while the box files stay open for writing).
class UnsavedWritesTest : public StoreTest {
  protected:
    void SetUp() override {
        openStores = false;
        StoreTest::SetUp();
        appDisk_ = std::make_unique<SmallDisk>(appDir(), 1 << 20);
        hiveDisk_ = std::make_unique<SmallDisk>(appDir() / "hive", 8 << 20);
        if (!appDisk_->available() || !hiveDisk_->available())
            GTEST_SKIP() << appDisk_->whyNot() << hiveDisk_->whyNot();
        storage = runSync(StorageService::getInstance());
        runSync(initializeHiveStorage());
        runSync(openHiveBoxes());
        db = runSync(DatabaseService::getInstance());
    }
    void TearDown() override {
        lift();
        StoreTest::TearDown();
        hiveDisk_.reset();
        appDisk_.reset();
    }
    void bring(Fault f) {
        if (f == Fault::diskFull) {
            appDisk_->fill();
            hiveDisk_->fill();
        } else {
            ASSERT_TRUE(appDisk_->setReadOnly(true));
        }
    }
    void lift() {
        if (!appDisk_ || !appDisk_->available()) return;
        appDisk_->setReadOnly(false);
        appDisk_->free();
        hiveDisk_->free();
    }
    nlohmann::ordered_json prefsOnDisk() const {
        return nlohmann::ordered_json::parse(ReadFile(prefs::preferencesFile(appDir())));
    }
    static bool waitUntilWritten(const std::string& source) {
        return runUntil([&] { return !UnsavedChanges::instance().failing(source); });
    }

    std::unique_ptr<SmallDisk> appDisk_;
    std::unique_ptr<SmallDisk> hiveDisk_;
    // The login session's runtime folder, where changes are kept for the next start.
    testsupport::ScopedEnv runtimeEnv_{"XDG_RUNTIME_DIR", (root / "runtime").string()};
};

enum class Target { preferences, box };

struct Case {
    Fault fault;
    Target target;
};

// {full disk, read-only folder} x {the preferences file, a history box}.
class RefusedWritesTest : public UnsavedWritesTest, public ::testing::WithParamInterface<Case> {
  protected:
    WriteFault expectedFault() const {
        return GetParam().fault == Fault::diskFull ? WriteFault::diskFull : WriteFault::readOnly;
    }
    // The boxes' folder read-only under open boxes. The kernel refuses to remount a file system
    // while files are open for writing on it, so this is the next start after a run that was
    // killed (its logs, "-wal" and "-shm", left beside the boxes) on a folder that became
    // read-only meanwhile: SQLite opens the boxes read-only and refuses their writes.
    void boxesOnReadOnlyFolder() {
        const fs::path hive = appDir() / "hive";
        std::map<fs::path, std::string> logs;
        for (const auto& e : fs::directory_iterator(hive)) {
            const std::string name = e.path().filename().string();
            if (name.ends_with(".hive-wal") || name.ends_with(".hive-shm")) logs[e.path()] = ReadFile(e.path());
        }
        ASSERT_FALSE(logs.empty());
        BoxStore::instance().closeAllForTests();
        for (const auto& [file, bytes] : logs) testsupport::WriteFile(file, bytes);
        ASSERT_TRUE(hiveDisk_->setReadOnly(true));
        runSync(initializeHiveStorage());
        runSync(openHiveBoxes());
    }
    void bringUnderBoxes() {
        if (GetParam().fault == Fault::diskFull) {
            hiveDisk_->fill();
        } else {
            boxesOnReadOnlyFolder();
        }
    }
    void lift() {
        UnsavedWritesTest::lift();
        if (hiveDisk_ && hiveDisk_->available()) hiveDisk_->setReadOnly(false);
    }
    void TearDown() override {
        lift();
        UnsavedWritesTest::TearDown();
    }

    void preferencesRefusedThenLanded();
    void boxRefusedThenLanded();
};

void RefusedWritesTest::preferencesRefusedThenLanded() {
    runSync(storage->setUserName("Ann"));
    runSync(storage->setDailyFocusGoalMinutes(60));
    bring(GetParam().fault);

    // The setter completes; the store gives the new value, the file keeps the last complete save.
    runSync(storage->setDailyFocusGoalMinutes(45));
    runSync(storage->setUserGoal("Ship it"));
    EXPECT_EQ(storage->dailyFocusGoalMinutes(), 45);
    EXPECT_TRUE(UnsavedChanges::instance().failing(PreferencesStore::kSource));
    EXPECT_EQ(UnsavedChanges::instance().fault(PreferencesStore::kSource), expectedFault());
    EXPECT_TRUE(StorageService::preferences()->unsaved());
    const auto before = prefsOnDisk();
    EXPECT_EQ(before["tavix.daily_focus_goal_minutes"], 60) << before.dump();
    EXPECT_EQ(before["tavix.user_name"], "Ann") << before.dump();
    EXPECT_FALSE(before.contains("tavix.user_goal")) << before.dump();
    // No temporary file is left behind by the refused saves.
    for (const auto& e : fs::directory_iterator(appDir()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();

    lift();
    ASSERT_TRUE(waitUntilWritten(PreferencesStore::kSource));
    const auto after = prefsOnDisk();
    EXPECT_EQ(after["tavix.daily_focus_goal_minutes"], 45) << after.dump();
    EXPECT_EQ(after["tavix.user_goal"], "Ship it") << after.dump();
    EXPECT_EQ(after["tavix.user_name"], "Ann") << after.dump();
    EXPECT_FALSE(StorageService::preferences()->unsaved());
}

void RefusedWritesTest::boxRefusedThenLanded() {
    const DateTime nine = DateTime::local(2025, 3, 12, 9, 0);
    runSync(db->insertFocusSession(completedSession("s-before", nine, 25)));
    drainEvents();
    const fs::path sessionsFile = appDir() / "hive" / "focus_sessions.hive";
    ASSERT_EQ(boxOnDisk(sessionsFile).count("s-before"), 1u);
    bringUnderBoxes();
    if (HasFatalFailure()) return;

    // The insert completes; the write is kept, the box shows it only once it is on disk.
    runSync(db->insertFocusSession(completedSession("s-kept", nine.plusMinutes(60), 40)));
    drainEvents();
    EXPECT_TRUE(keptwrites::pending());
    EXPECT_TRUE(UnsavedChanges::instance().failing(keptwrites::kSource));
    EXPECT_EQ(UnsavedChanges::instance().fault(keptwrites::kSource), expectedFault());
    EXPECT_FALSE(UnsavedChanges::instance().failing(PreferencesStore::kSource));
    const auto sessions = db->getFocusSessions(10);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].id, "s-before") << "what was stored before stays";
    EXPECT_EQ(boxOnDisk(sessionsFile).count("s-kept"), 0u);

    lift();
    ASSERT_TRUE(waitUntilWritten(keptwrites::kSource));
    drainEvents();
    EXPECT_FALSE(keptwrites::pending());
    const auto onDisk = boxOnDisk(sessionsFile);
    EXPECT_EQ(onDisk.count("s-kept"), 1u);
    EXPECT_EQ(onDisk.count("s-before"), 1u);
    EXPECT_EQ(db->getFocusSessions(10).size(), 2u);
}

TEST_P(RefusedWritesTest, ARefusedWriteIsKeptLosesNothingAndLandsWhenTheDiskAllows) {
    if (GetParam().target == Target::preferences) {
        preferencesRefusedThenLanded();
    } else {
        boxRefusedThenLanded();
    }
}

INSTANTIATE_TEST_SUITE_P(Matrix, RefusedWritesTest,
                         ::testing::Values(Case{Fault::diskFull, Target::preferences},
                                           Case{Fault::diskFull, Target::box},
                                           Case{Fault::readOnly, Target::preferences},
                                           Case{Fault::readOnly, Target::box}),
                         [](const auto& info) {
                             return std::string(info.param.fault == Fault::diskFull ? "diskFull" : "readOnly") +
                                    (info.param.target == Target::preferences ? "_preferences" : "_box");
                         });

// The program ends while the disk is still full: what it could not write is kept where the next
// start finds it, or, with nowhere to keep it either, the user is told and may stay.
class QuitWhileRefusedTest : public UnsavedWritesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(QuitWhileRefusedTest, PendingChangesReachTheNextStartOrTheUserIsTold) {
    const bool somewhereToKeep = GetParam();
    if (!somewhereToKeep) {
        // The runtime folder on the full disk too.
        const fs::path runtime = appDir() / "runtime";
        fs::create_directories(runtime);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    const DateTime nine = DateTime::local(2025, 3, 12, 9, 0);
    runSync(storage->setDailyFocusGoalMinutes(60));
    runSync(db->insertFocusSession(completedSession("s-before", nine, 25)));
    drainEvents();
    bring(Fault::diskFull);
    runSync(storage->setDailyFocusGoalMinutes(45));
    runSync(db->insertFocusSession(completedSession("s-late", nine.plusMinutes(60), 40)));
    drainEvents();
    ASSERT_TRUE(UnsavedChanges::instance().failing(PreferencesStore::kSource));
    ASSERT_TRUE(UnsavedChanges::instance().failing(keptwrites::kSource));

    UnsavedChanges& changes = UnsavedChanges::instance();
    if (somewhereToKeep) {
        EXPECT_TRUE(changes.mayQuit());
        EXPECT_TRUE(DataNotices::instance().empty());
    } else {
        // Told once; closing again quits without them.
        EXPECT_FALSE(changes.mayQuit());
        const QStringList told = DataNotices::instance().take();
        ASSERT_EQ(told.size(), 1);
        EXPECT_EQ(told[0], notKeptAtQuitNotice(WriteFault::diskFull));
        EXPECT_TRUE(changes.mayQuit());
    }

    // The next start, once the disk has room: this run's memory is gone, and none of its saves
    // is still on the way.
    keptwrites::resetForTests();
    try {
        runSync(StorageService::preferences()->flush());
    } catch (const NotSavedError&) {
    }
    changes.resetForTests();
    BoxStore::instance().closeAllForTests();
    StorageService::resetForTests();
    lift();
    storage = runSync(StorageService::getInstance());
    runSync(initializeHiveStorage());
    runSync(openHiveBoxes());
    drainEvents();
    const auto sessions = boxOnDisk(appDir() / "hive" / "focus_sessions.hive");
    EXPECT_EQ(sessions.count("s-before"), 1u);
    if (somewhereToKeep) {
        EXPECT_EQ(storage->dailyFocusGoalMinutes(), 45);
        EXPECT_EQ(prefsOnDisk()["tavix.daily_focus_goal_minutes"], 45);
        EXPECT_EQ(sessions.count("s-late"), 1u);
        EXPECT_EQ(db->getFocusSessions(10).size(), 2u);
        // Taken back once: nothing is left for a later start.
        EXPECT_FALSE(fs::exists(nextstart::folder() / PreferencesStore::kKeptName));
        EXPECT_FALSE(fs::exists(nextstart::folder() / "history.json"));
    } else {
        EXPECT_EQ(storage->dailyFocusGoalMinutes(), 60);
        EXPECT_EQ(sessions.count("s-late"), 0u);
    }
    EXPECT_FALSE(changes.failing(PreferencesStore::kSource));
    EXPECT_FALSE(changes.failing(keptwrites::kSource));
}

INSTANTIATE_TEST_SUITE_P(Quit, QuitWhileRefusedTest, ::testing::Bool(), [](const auto& info) {
    return info.param ? "keptForTheNextStart" : "nowhereToKeep";
});

// Kept changes that belong to another state of the file (a later run saved it meanwhile) are not
// taken back over it.
TEST_F(UnsavedWritesTest, KeptPreferencesOfAnotherStateOfTheFileAreDropped) {
    runSync(storage->setDailyFocusGoalMinutes(60));
    bring(Fault::diskFull);
    runSync(storage->setDailyFocusGoalMinutes(45));
    ASSERT_TRUE(UnsavedChanges::instance().mayQuit());
    ASSERT_TRUE(fs::exists(nextstart::folder() / PreferencesStore::kKeptName));
    try {
        runSync(StorageService::preferences()->flush());
    } catch (const NotSavedError&) {
    }
    UnsavedChanges::instance().resetForTests();
    StorageService::resetForTests();
    lift();
    // Another program wrote the file meanwhile.
    testsupport::WriteFile(prefs::preferencesFile(appDir()), R"({"tavix.daily_focus_goal_minutes":90})");
    storage = runSync(StorageService::getInstance());
    EXPECT_EQ(storage->dailyFocusGoalMinutes(), 90);
    EXPECT_FALSE(fs::exists(nextstart::folder() / PreferencesStore::kKeptName));
}

TEST_F(UnsavedWritesTest, RecordsRefusedByAFullDiskLandInOrderWithTheirUploadsAndTheirDay) {
    backend.user = "user-1";
    const DateTime nine = DateTime::local(2025, 3, 12, 9, 0);
    runSync(db->insertFocusSession(completedSession("s-before", nine, 25)));
    runSync(db->recomputeDailyFocusStats(nine));
    drainEvents();
    const fs::path sessionsFile = appDir() / "hive" / "focus_sessions.hive";
    ASSERT_EQ(boxOnDisk(sessionsFile).count("s-before"), 1u);

    bring(Fault::diskFull);
    // The inserts complete; nothing shows in the box until it is on disk.
    runSync(db->insertFocusSession(completedSession("s-full", nine.plusMinutes(60), 40)));
    ActivityLogModel entry{.id = "a-full",
                           .timestamp = nine.plusMinutes(100),
                           .type = ActivityType::other,
                           .relatedEntityId = std::nullopt,
                           .details = std::string("kept"),
                           .xpEarned = 5};
    runSync(db->insertActivityLog(entry));
    runSync(db->recomputeDailyFocusStats(nine));
    drainEvents();
    EXPECT_TRUE(UnsavedChanges::instance().failing(keptwrites::kSource));
    EXPECT_EQ(UnsavedChanges::instance().fault(keptwrites::kSource), WriteFault::diskFull);
    EXPECT_EQ(db->getFocusSessions(10).size(), 1u);
    const auto onDisk = boxOnDisk(sessionsFile);
    EXPECT_EQ(onDisk.size(), 1u);
    EXPECT_EQ(onDisk.count("s-before"), 1u) << "what was stored before the disk filled stays";
    for (const auto& s : backend.uploadedSessions)
        EXPECT_NE(s.id, "s-full") << "uploaded before it was stored";

    lift();
    ASSERT_TRUE(waitUntilWritten(keptwrites::kSource));
    drainEvents();
    EXPECT_EQ(boxOnDisk(sessionsFile).count("s-full"), 1u);
    EXPECT_EQ(boxOnDisk(appDir() / "hive" / "activity_logs.hive").count("a-full"), 1u);
    EXPECT_EQ(db->getFocusSessions(10).size(), 2u);
    bool uploaded = false;
    for (const auto& s : backend.uploadedSessions) uploaded = uploaded || s.id == "s-full";
    EXPECT_TRUE(uploaded);
    // The day is built again with what landed late.
    const std::vector<DailyStatsModel> days = db->getRecentStats(2);
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0].focusMinutes, 65);
    // The rebuilt day reaches the disk on the box's own thread: wait for it there.
    const fs::path dailyFile = appDir() / "hive" / "daily_stats.hive";
    const auto dayOnDisk = [&dailyFile] {
        const auto daily = boxOnDisk(dailyFile);
        return daily.count("2025-03-12") ? daily.at("2025-03-12") : std::string("<none>");
    };
    EXPECT_TRUE(runUntil([&] { return dayOnDisk().find("\"focusMinutes\":65") != std::string::npos; }))
        << dayOnDisk();
}

TEST_F(UnsavedWritesTest, ALaterWriteOfTheSameRecordWinsOverTheKeptOne) {
    const DateTime nine = DateTime::local(2025, 3, 12, 9, 0);
    bring(Fault::diskFull);
    FocusSessionModel first = completedSession("s-1", nine, 25);
    first.reflection = "first";
    runSync(db->insertFocusSession(first));
    ASSERT_TRUE(UnsavedChanges::instance().failing(keptwrites::kSource));
    lift();
    FocusSessionModel second = first;
    second.reflection = "second";
    runSync(db->insertFocusSession(second));
    ASSERT_TRUE(waitUntilWritten(keptwrites::kSource));
    drainEvents();
    const auto sessions = db->getFocusSessions(10);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].reflection, std::optional<std::string>("second"));
    EXPECT_NE(boxOnDisk(appDir() / "hive" / "focus_sessions.hive").at("s-1").find("second"),
              std::string::npos);
}

TEST_F(UnsavedWritesTest, EmptyingTheBoxesForgetsTheKeptWrites) {
    bring(Fault::diskFull);
    runSync(db->insertFocusSession(completedSession("s-1", DateTime::local(2025, 3, 12, 9, 0), 25)));
    ASSERT_TRUE(keptwrites::pending());
    lift();
    runSync(db->clearAll());
    EXPECT_FALSE(keptwrites::pending());
    EXPECT_FALSE(UnsavedChanges::instance().failing(keptwrites::kSource));
    drainEvents();
    EXPECT_TRUE(db->getFocusSessions(10).empty());
}

}  // namespace
}  // namespace tavix::storetest
