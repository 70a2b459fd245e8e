/*
 * Exercises box storage on real files: tests write through Box or DatabaseService, close the
 * store, open it again and check what came back from disk. BoxStoreTest starts with the stores
 * open, while HiveBootstrapTest turns that off, so its tests can set folders first and then call
 * initializeHiveStorage() and openHiveBoxes() themselves, in that order. RecordingKeeper plays the
 * owner of a large box, and its maps show what the box reported. BoxStore is one shared instance,
 * so tests close all boxes before they swap a file underneath it.
 */
#include <sys/stat.h>

#include <map>

#include "app/services/database/box_records.h"
#include "tests/app/services/store_test_env.h"

namespace tavix::storetest {
namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

class BoxStoreTest : public StoreTest {
  protected:
    fs::path hive() const { return appDir() / "hive"; }
};

TEST_F(BoxStoreTest, ValuesPersistInKeyOrderAndClearCounts) {
    Box& box = BoxStore::instance().box("scheduled_sessions");
    runSync(box.put("b", "2"));
    runSync(box.put("a", "1"));
    // The batch overwrites "a" and adds "c", which is removed next, so a=1b and b=2 are left. "b"
    // was written first, so the expected order can come only from the keys.
    runSync(box.putAll({{"c", "3"}, {"a", "1b"}}));
    runSync(box.remove("c"));
    reopen();
    Box& again = BoxStore::instance().box("scheduled_sessions");
    std::vector<std::string> order;
    for (const auto& [key, entry] : again.entries()) order.push_back(key + "=" + entry.text);
    EXPECT_EQ(order, (std::vector<std::string>{"a=1b", "b=2"}));
    // clear() returns the number of entries it removed: 2 here, then 0 on the empty box. The
    // reopen that follows checks that the removal reached the file too.
    EXPECT_EQ(runSync(again.clear()), 2);
    EXPECT_EQ(runSync(again.clear()), 0);
    reopen();
    EXPECT_EQ(BoxStore::instance().box("scheduled_sessions").size(), 0u);
    EXPECT_THROW(BoxStore::instance().box("no_such_box"), BoxError);
    // One count for each of five boxes, all zero because this test wrote to one box only and has
    // already emptied it.
    EXPECT_EQ(runSync(db->clearAll()), (std::array<int, 5>{0, 0, 0, 0, 0}));
}

TEST_F(BoxStoreTest, BoxFilesAreSqliteFilesNamedAfterTheBoxes) {
    runSync(db->insertFocusSession(completedSession("s1", DateTime::local(2025, 3, 12, 9), 25)));
    for (std::string_view name : kBoxNames) {
        const fs::path file = hive() / (std::string(name) + ".hive");
        ASSERT_TRUE(fs::exists(file)) << file;
        // A SQLite file begins with these 15 characters and a zero byte; the comparison stops just
        // before that byte.
        EXPECT_EQ(ReadFile(file).substr(0, 15), "SQLite format 3");
    }
    struct stat st {};
    ASSERT_EQ(stat(hive().c_str(), &st), 0);
    // The mask drops the file type bits. 0700 lets the owner read, write and enter the folder and
    // gives group and others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(BoxStoreTest, DamagedBoxFileIsKeptAsideAndTheBoxStartsEmpty) {
    runSync(db->insertFocusSession(completedSession("s1", DateTime::local(2025, 3, 12, 9), 25)));
    runSync(
        db->insertActivityLog(ActivityLogModel{.id = "a1", .timestamp = DateTime::local(2025, 3, 12, 9)}));
    drainEvents();
    BoxStore::instance().closeAllForTests();
    const fs::path file = hive() / "focus_sessions.hive";
    // SQLite keeps recent writes in the -wal file. Left in place, they could be replayed over the
    // damaged file, so both side files go first. fs::remove does not mind if the close has already
    // deleted them.
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(fs::path(file.string() + suffix));
    WriteFile(file, std::string(8192, 'x'));
    reopen();
    EXPECT_TRUE(db->getFocusSessions(10).empty());
    // The damaged bytes must survive unchanged under the added suffix, since the box itself starts
    // over with a new file.
    EXPECT_EQ(ReadFile(file.string() + ".corrupt"), std::string(8192, 'x'));
    // The other boxes lost nothing, and the damaged one works again.
    EXPECT_EQ(db->getActivityLogs().size(), 1u);
    runSync(db->insertFocusSession(completedSession("s2", DateTime::local(2025, 3, 12, 10), 25)));
    reopen();
    EXPECT_EQ(db->getFocusSessions(10).size(), 1u);
}

TEST_F(BoxStoreTest, UnreadableValueIsSkippedButKept) {
    runSync(db->insertFocusSession(completedSession("s1", DateTime::local(2025, 3, 12, 9), 25)));
    Box& sessions = BoxStore::instance().box("focus_sessions");
    // Three kinds of unreadable session: text that is not JSON, an object whose startedAt is a
    // number, and valid JSON that is an array. The box takes any text and only decoding fails, so
    // the counts below stay at 1, for "s1".
    runSync(sessions.put("s0", "not json"));
    runSync(sessions.put("s2", R"({"id":"s2","startedAt":17})"));
    runSync(sessions.put("s3", "[1]"));
    EXPECT_EQ(db->getFocusSessions(10).size(), 1u);
    // "s1" is dated 2025-03-12, so this holds only while the test clock stands on that day.
    EXPECT_EQ(db->getTodayFocusSessions().size(), 1u);
    reopen();
    EXPECT_EQ(db->getFocusSessions(10).size(), 1u);
    EXPECT_EQ(BoxStore::instance().box("focus_sessions").get("s0"), "not json");
    EXPECT_EQ(BoxStore::instance().box("focus_sessions").get("s3"), "[1]");
}

// A large box kept by its owner: the box holds nothing in memory, gives the keeper every stored
// value while it opens (in chunks, on several threads), tells it of each committed write, and
// reads values from the file when asked.
class RecordingKeeper : public BoxKeeper {
  public:
    // Gives each worker its own map, so loadChunk() calls on different threads share no map and
    // need no lock. assign() also drops what an earlier load left.
    void beginLoad(int workers) override {
        loaded.assign(static_cast<std::size_t>(workers), {});
        ++loads;
    }
    // worker must be below the count passed to beginLoad(). Several chunks for one worker add up
    // in its map, and emplace() keeps the first value if a key comes twice.
    void loadChunk(int worker, std::vector<std::pair<std::string, std::string>>& rows) override {
        auto& mine = loaded[static_cast<std::size_t>(worker)];
        for (auto& [key, text] : rows) mine.emplace(key, text);
    }
    // Joins the workers' maps into pending and leaves values alone, so the former content stays
    // visible until adoptLoad().
    void finishLoad() override {
        pending.clear();
        for (const auto& part : loaded) pending.insert(part.begin(), part.end());
    }
    // Swaps the loaded content in with one move. pending is moved from here, and finishLoad()
    // clears it before filling it again.
    void adoptLoad() override { values = std::move(pending); }
    void written(const std::string& key, const std::string& text, const BoxRecord&) override {
        values[key] = text;
    }
    void writtenMany(const std::vector<std::pair<std::string, std::string>>& many) override {
        for (const auto& [key, text] : many) values[key] = text;
    }
    void removed(const std::string& key) override { values.erase(key); }
    void cleared() override { values.clear(); }

    std::vector<std::map<std::string, std::string>> loaded;
    // pending is a joined load not yet adopted; values is what the tests compare, changed by
    // adoptLoad() and by the notices of writes and removals.
    std::map<std::string, std::string> pending, values;
    int loads = 0;
};

TEST_F(BoxStoreTest, ABoxKeptByItsOwner) {
    RecordingKeeper keeper;
    Box* box = runSync(BoxStore::instance().openBox("big", keeper));
    EXPECT_TRUE(box->keptByOwner());
    std::vector<std::pair<std::string, std::string>> many;
    // Counting from 10000 gives every key five digits, so text order equals number order: k10000
    // to k14999, with values v0 to v4999.
    for (int i = 0; i < 5000; ++i)
        many.emplace_back("k" + std::to_string(10000 + i), "v" + std::to_string(i));
    runSync(box->putAll(many));
    runSync(box->put("k00", "first"));
    runSync(box->remove("k10001"));
    // 5000 from the batch, plus "k00", minus "k10001", makes 5000 again.
    EXPECT_EQ(keeper.values.size(), 5000u);
    EXPECT_EQ(box->size(), 0u);
    EXPECT_EQ(box->get("k00"), "first");
    EXPECT_EQ(box->get("k10001"), std::nullopt);
    // Answers stand in the order of the keys asked for, with nullopt in the place of a missing
    // key, so callers can match them by position.
    EXPECT_EQ(box->getMany({"k10002", "nope"}),
              (std::vector<std::optional<std::string>>{"v2", std::nullopt}));
    EXPECT_EQ(runSync(box->read({"k14999", "k10001"})),
              (std::vector<std::optional<std::string>>{"v4999", std::nullopt}));

    // Opened again: the keeper is given exactly what the file holds.
    const std::map<std::string, std::string> expected = keeper.values;
    BoxStore::instance().closeAllForTests();
    // Emptied by hand, so that what is compared below can come only from the load.
    keeper.values.clear();
    runSync(initializeHiveStorage());
    box = runSync(BoxStore::instance().openBox("big", keeper));
    EXPECT_EQ(keeper.values, expected);
    EXPECT_EQ(keeper.loads, 2);
    EXPECT_EQ(runSync(box->clear()), 5000);
    EXPECT_TRUE(keeper.values.empty());

    // A damaged file: set aside, and the keeper starts empty.
    BoxStore::instance().closeAllForTests();
    const fs::path file = hive() / "big.hive";
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(fs::path(file.string() + suffix));
    WriteFile(file, std::string(8192, 'x'));
    // Puts stale values into the keeper, so finding it empty afterwards proves that opening the
    // replaced file discarded them.
    keeper.values = expected;
    runSync(initializeHiveStorage());
    box = runSync(BoxStore::instance().openBox("big", keeper));
    EXPECT_TRUE(keeper.values.empty());
    EXPECT_TRUE(fs::exists(file.string() + ".corrupt"));
    runSync(box->put("again", "1"));
    EXPECT_EQ(box->get("again"), "1");
}

class HiveBootstrapTest : public StoreTest {
  protected:
    // gtest constructs the fixture before it calls SetUp(), so the flag is already off when the
    // stores would be opened.
    HiveBootstrapTest() { openStores = false; }
    fs::path documents() const { return root / "documents"; }
    fs::path hive() const { return appDir() / "hive"; }
};

TEST_F(HiveBootstrapTest, CopiesOldBoxFilesOnceAndLeavesTheOldOnes) {
    // Make a real box file elsewhere, then put it where older builds kept boxes.
    setenv("APPDATA", (root / "old").c_str(), 1);
    // This first run works under "old", so its boxes land in old/Tavix/Tavix/hive, where the loop
    // below picks them up.
    runSync(initializeHiveStorage());
    runSync(openHiveBoxes());
    db = runSync(DatabaseService::getInstance());
    DailyStatsModel day{.id = "2025-03-10", .date = DateTime::local(2025, 3, 10), .focusMinutes = 42};
    runSync(db->upsertDailyStats(day));
    BoxStore::instance().closeAllForTests();
    fs::create_directories(documents());
    for (const char* name : {"daily_stats.hive", "focus_sessions.hive"}) {
        const fs::path from = root / "old/Tavix/Tavix/hive" / name;
        fs::copy_file(from, documents() / name);
        // Committed writes may still sit in the -wal file, so it has to travel with its box;
        // without it the copied stats could lack the row.
        if (fs::exists(from.string() + "-wal"))
            fs::copy_file(from.string() + "-wal", documents() / (std::string(name) + "-wal"));
    }
    // A copy cut off by an earlier start.
    WriteFile(hive() / "focus_sessions.hive.migrating", "partial");

    setenv("APPDATA", (root / "appdata").c_str(), 1);
    runSync(initializeHiveStorage());
    EXPECT_TRUE(fs::exists(hive() / "daily_stats.hive"));
    EXPECT_TRUE(fs::exists(documents() / "daily_stats.hive"));
    // Copies carry the .migrating name until they are complete. The partial file written above
    // must be replaced, not taken for a finished box.
    EXPECT_FALSE(fs::exists(hive() / "daily_stats.hive.migrating"));
    EXPECT_FALSE(fs::exists(hive() / "focus_sessions.hive.migrating"));
    EXPECT_TRUE(fs::exists(hive() / "focus_sessions.hive"));
    // Checked before openHiveBoxes(), which creates the boxes that are still missing.
    EXPECT_FALSE(fs::exists(hive() / "activity_logs.hive"));
    runSync(openHiveBoxes());
    auto stats = db->getRecentStats(3650);
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].focusMinutes, 42);

    // A later start does not copy again over what the new folder holds.
    runSync(db->clearAll());
    // The box files stay in place after clearAll(), only empty. A second copy would bring the day
    // with 42 minutes back.
    BoxStore::instance().closeAllForTests();
    runSync(initializeHiveStorage());
    runSync(openHiveBoxes());
    EXPECT_TRUE(db->getRecentStats(3650).empty());
}

TEST_F(HiveBootstrapTest, SameFolderCopiesNothing) {
    setenv("XDG_DOCUMENTS_DIR", hive().c_str(), 1);
    fs::create_directories(hive());
    WriteFile(hive() / "streak_events.hive.migrating", "left");
    runSync(initializeHiveStorage());
    // The leftover is still there, so the whole copy step was passed over, including its handling
    // of .migrating files.
    EXPECT_TRUE(fs::exists(hive() / "streak_events.hive.migrating"));
    runSync(openHiveBoxes());
    EXPECT_TRUE(BoxStore::instance().isBoxOpen("streak_events"));
}

// A home reached through a link (a moved home, a mounted disk) opens its boxes; a box file that is
// itself a link is still refused.
TEST_F(HiveBootstrapTest, ALinkedHomeStartsButALinkedBoxFileIsRefused) {
    fs::create_directories(root / "real-home");
    fs::create_directory_symlink(root / "real-home", root / "home");
    setenv("APPDATA", (root / "home" / "appdata").c_str(), 1);
    runSync(initializeHiveStorage());
    ASSERT_NO_THROW(runSync(openHiveBoxes()));
    db = runSync(DatabaseService::getInstance());
    runSync(db->insertFocusSession(completedSession("s1", DateTime::local(2025, 3, 12, 9), 25)));
    const fs::path realHive = root / "real-home" / "appdata" / "Tavix" / "Tavix" / "hive";
    EXPECT_TRUE(fs::exists(realHive / "focus_sessions.hive")) << realHive;
    BoxStore::instance().closeAllForTests();
    runSync(initializeHiveStorage());
    runSync(openHiveBoxes());
    EXPECT_EQ(db->getFocusSessions(10).size(), 1u);

    // The box file itself a link to a box elsewhere: refused, and the file it points at is untouched.
    BoxStore::instance().closeAllForTests();
    const fs::path elsewhere = root / "elsewhere.hive";
    for (const char* suffix : {"-wal", "-shm"})
        fs::remove(fs::path((realHive / "streak_events.hive").string() + suffix));
    // The link's target is a genuine box, so the refusal below can only be due to the link and not
    // to bad content.
    fs::rename(realHive / "streak_events.hive", elsewhere);
    fs::create_symlink(elsewhere, realHive / "streak_events.hive");
    const std::string before = ReadFile(elsewhere);
    runSync(initializeHiveStorage());
    EXPECT_THROW(runSync(BoxStore::instance().openBox("streak_events", boxrec::decoder<StreakEventModel>())),
                 BoxError);
    EXPECT_EQ(ReadFile(elsewhere), before);
    EXPECT_TRUE(fs::is_symlink(realHive / "streak_events.hive"));
}

TEST_F(HiveBootstrapTest, UseBeforeOpenFails) {
    runSync(initializeHiveStorage());
    db = runSync(DatabaseService::getInstance());
    // The read throws from the call itself, while the insert is a task whose error comes out
    // through runSync().
    EXPECT_THROW(db->getFocusSessions(1), BoxError);
    EXPECT_THROW(runSync(db->insertFocusSession(completedSession("s", DateTime::now(), 5))), BoxError);
}

}  // namespace
}  // namespace tavix::storetest
