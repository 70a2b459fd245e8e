// Writes the disk refuses, on a real small file system under the data folder (a tmpfs the test
// mounts as root; skipped otherwise): the preferences and the history boxes keep what they could
// not write, lose nothing they had, and write it once the disk allows.
#include <map>

#include "app/services/database/kept_writes.h"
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
};

class RefusedPreferencesTest : public UnsavedWritesTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(RefusedPreferencesTest, ARefusedSaveStaysInTheStoreAndLandsWhenTheDiskAllows) {
    runSync(storage->setUserName("Ann"));
    runSync(storage->setDailyFocusGoalMinutes(60));
    bring(GetParam());

    // The setter completes; the store gives the new value, the file keeps the last complete save.
    runSync(storage->setDailyFocusGoalMinutes(45));
    runSync(storage->setUserGoal("Ship it"));
    EXPECT_EQ(storage->dailyFocusGoalMinutes(), 45);
    EXPECT_TRUE(UnsavedChanges::instance().failing(PreferencesStore::kSource));
    EXPECT_EQ(UnsavedChanges::instance().fault(PreferencesStore::kSource),
              GetParam() == Fault::diskFull ? WriteFault::diskFull : WriteFault::readOnly);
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

INSTANTIATE_TEST_SUITE_P(Faults, RefusedPreferencesTest, ::testing::Values(Fault::diskFull, Fault::readOnly),
                         [](const auto& info) {
                             return info.param == Fault::diskFull ? "diskFull" : "readOnly";
                         });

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
