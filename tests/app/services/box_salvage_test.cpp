// Damaged box files on real SQLite files: what can still be read comes back in the fresh box, every
// damaged copy is kept under a name of its own, and the user is told once what was recovered.
#include <map>
#include <random>

#include "app/services/storage/data_notices.h"
#include "tests/app/services/store_test_env.h"
#include "tests/support/box_on_disk.h"

namespace tavix::storetest {
namespace {

using testsupport::boxOnDisk;
using testsupport::ReadFile;
using testsupport::WriteFile;

enum class Damage { cutToHalf, randomBytes, wrongTypedJson };

std::string nameOf(Damage d) {
    switch (d) {
        case Damage::cutToHalf:
            return "cutToHalf";
        case Damage::randomBytes:
            return "randomBytes";
        case Damage::wrongTypedJson:
            return "wrongTypedJson";
    }
    return "?";
}

class BoxSalvageTest : public StoreTest,
                       public ::testing::WithParamInterface<std::tuple<std::string, Damage>> {
  protected:
    fs::path hive() const { return appDir() / "hive"; }

    // 175 values of a few hundred bytes each, as a history box holds them.
    std::map<std::string, std::string> fill(Box& box) {
        std::map<std::string, std::string> values;
        for (int i = 0; i < 175; ++i) {
            const std::string key = "entry-" + std::to_string(1000 + i);
            // Every 25th value is long enough to continue on overflow pages.
            const std::size_t length = i % 25 == 0 ? 6000 : 300 + i % 7;
            values[key] = R"({"id":")" + key + R"(","note":")" + std::string(length, 'a' + i % 26) + R"("})";
        }
        runSync(box.putAll({values.begin(), values.end()}));
        return values;
    }

    // Closes the stores (the log is folded into the file) and damages the file.
    void damage(const fs::path& file, Damage how) {
        drainEvents();
        BoxStore::instance().closeAllForTests();
        for (const char* suffix : {"-wal", "-shm"}) fs::remove(fs::path(file.string() + suffix));
        std::string bytes = ReadFile(file);
        std::mt19937 random(7);
        if (how == Damage::cutToHalf) {
            bytes.resize(bytes.size() / 2);
        } else {
            // The header page and a stretch in the middle overwritten.
            for (std::size_t i = 0; i < 4096; ++i) bytes[i] = static_cast<char>(random());
            for (std::size_t i = bytes.size() / 3; i < bytes.size() / 3 + 8192; ++i)
                bytes[i] = static_cast<char>(random());
        }
        WriteFile(file, bytes);
    }
};

TEST_P(BoxSalvageTest, WhatCanBeReadComesBackAndTheUserIsToldOnce) {
    const auto& [name, how] = GetParam();
    const fs::path file = hive() / (name + ".hive");
    std::map<std::string, std::string> values = fill(BoxStore::instance().box(name));
    if (how == Damage::wrongTypedJson) {
        // Values of the wrong shape are no damage to the file: they stay stored, untouched.
        runSync(BoxStore::instance().box(name).putAll({{"wrong-1", "[1,2]"}, {"wrong-2", R"({"id":17})"}}));
        values["wrong-1"] = "[1,2]";
        values["wrong-2"] = R"({"id":17})";
        reopen();
        EXPECT_EQ(boxOnDisk(file), values);
        EXPECT_FALSE(fs::exists(file.string() + ".corrupt"));
        EXPECT_TRUE(DataNotices::instance().empty())
            << DataNotices::instance().take().join('|').toStdString();
        return;
    }
    damage(file, how);
    const std::string damaged = ReadFile(file);
    reopen();

    // Every row that came back is one that was stored, unchanged; a cut file gives back most of them.
    const std::map<std::string, std::string> back = boxOnDisk(file);
    for (const auto& [key, value] : back) EXPECT_EQ(values[key], value) << key;
    EXPECT_GE(back.size(), values.size() / 3) << "recovered " << back.size() << " of " << values.size();
    EXPECT_EQ(ReadFile(file.string() + ".corrupt"), damaged);
    const QStringList notices = DataNotices::instance().take();
    ASSERT_EQ(notices.size(), 1) << notices.join('|').toStdString();
    EXPECT_TRUE(notices[0].contains(QStringLiteral("%1 entries were recovered").arg(back.size())))
        << notices[0].toStdString();
    EXPECT_TRUE(notices[0].contains(QString::fromStdString(name + ".hive.corrupt")))
        << notices[0].toStdString();

    // The box works again, and is not damaged: a new start tells nothing.
    runSync(BoxStore::instance().box(name).put("after", R"({"id":"after"})"));
    reopen();
    EXPECT_EQ(boxOnDisk(file).size(), back.size() + 1);
    EXPECT_TRUE(DataNotices::instance().empty()) << DataNotices::instance().take().join('|').toStdString();

    // A second damage keeps the first damaged copy and sets the new one beside it.
    damage(file, how);
    const std::string second = ReadFile(file);
    reopen();
    EXPECT_EQ(ReadFile(file.string() + ".corrupt"), damaged);
    EXPECT_EQ(ReadFile(file.string() + ".corrupt-2"), second);
    const QStringList again = DataNotices::instance().take();
    ASSERT_EQ(again.size(), 1) << again.join('|').toStdString();
    EXPECT_TRUE(again[0].contains(QString::fromStdString(name + ".hive.corrupt-2")))
        << again[0].toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, BoxSalvageTest,
    ::testing::Combine(::testing::Values("focus_sessions", "daily_stats", "activity_logs",
                                         "scheduled_sessions", "streak_events"),
                       ::testing::Values(Damage::cutToHalf, Damage::randomBytes, Damage::wrongTypedJson)),
    [](const auto& info) { return std::get<0>(info.param) + "_" + nameOf(std::get<1>(info.param)); });

using SessionSalvageTest = StoreTest;

// The focus history cut to half, as the app reads it: the recovered sessions are listed again, each
// as it was stored. (Before, a cut 175-session history came back empty.)
TEST_F(SessionSalvageTest, ACutHistoryListsTheSessionsItRecovered) {
    std::map<std::string, std::int64_t> minutes;
    for (int i = 0; i < 175; ++i) {
        FocusSessionModel s = completedSession(
            "s" + std::to_string(1000 + i), DateTime::local(2025, 1, 1, 8).plusMinutes(i * 90), 5 + i % 50);
        minutes[s.id] = s.durationMinutes;
        runSync(db->insertFocusSession(std::move(s)));
    }
    drainEvents();
    BoxStore::instance().closeAllForTests();
    const fs::path file = appDir() / "hive" / "focus_sessions.hive";
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(fs::path(file.string() + suffix));
    std::string bytes = ReadFile(file);
    bytes.resize(bytes.size() / 2);
    WriteFile(file, bytes);
    reopen();
    const std::vector<FocusSessionModel> back = db->getFocusSessions(1000);
    EXPECT_GE(back.size(), 60u) << "recovered " << back.size() << " of 175";
    for (const FocusSessionModel& s : back) EXPECT_EQ(s.durationMinutes, minutes[s.id]) << s.id;
    const QStringList notices = DataNotices::instance().take();
    ASSERT_EQ(notices.size(), 1) << notices.join('|').toStdString();
    EXPECT_TRUE(notices[0].contains(QStringLiteral("focus session history"))) << notices[0].toStdString();
}

}  // namespace
}  // namespace tavix::storetest
