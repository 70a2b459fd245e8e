// The stores as two processes see them: one writes, another reads; a writer killed in the middle
// of a burst of writes leaves stores that open with every acknowledged write in them.
#include <signal.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

#include "common/preferences_file.h"
#include "platform/paths.h"
#include "tests/app/services/store_test_env.h"

namespace tavix::storetest {
namespace {

// Drives store_tool as a child process on the fixture's private folders and compares what separate
// processes find on disk. Each check starts a fresh tool run with "dump" after the writer has
// ended, so it sees what reached the files and not a writer's memory. Both tests keep the same
// folders through their loops, so later passes open stores that earlier ones left behind.
class TwoProcessTest : public StoreTest {
  protected:
    // Set in the constructor because SetUp reads it afterwards. This process then holds no store
    // open while the tool writes, and storage and db stay null until a test opens them.
    TwoProcessTest() { openStores = false; }

    // Returns void because ASSERT_TRUE can only be used in such a function.
    void start(QProcess& p, const QStringList& args) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("APPDATA", QString::fromStdString((root / "appdata").string()));
        env.insert("XDG_DOCUMENTS_DIR", QString::fromStdString((root / "documents").string()));
        p.setProcessEnvironment(env);
        // Keeps error output out of standard output, which is parsed as JSON or as ack lines.
        p.setProcessChannelMode(QProcess::SeparateChannels);
        p.start(QString::fromStdString((paths::executableDir() / "store_tool").string()), args);
        ASSERT_TRUE(p.waitForStarted(30000)) << p.errorString().toStdString();
    }

    // Runs the tool to its end and gives its standard output.
    std::string run(const QStringList& args) {
        QProcess p;
        start(p, args);
        EXPECT_TRUE(p.waitForFinished(120000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return p.readAllStandardOutput().toStdString();
    }

    nlohmann::json dump() { return nlohmann::json::parse(run({"dump"})); }
    fs::path prefsFile() const { return prefs::preferencesFile(appDir()); }
};

TEST_F(TwoProcessTest, OneProcessWritesAnotherReadsBack) {
    for (auto [stored, migrated, notice] : {std::tuple{"restrictive", "strict", "strict"},
                                            {"lenient", "gentle", "gentle"},
                                            {"beast", "beast", "beast"}}) {
        EXPECT_EQ(run({"write", stored}), "done\n");
        nlohmann::json seen = dump();
        EXPECT_EQ(seen["user_name"], "Ann");
        EXPECT_EQ(seen["discipline_mode"], migrated);
        EXPECT_EQ(seen["daily_focus_goal_minutes"], 45);
        EXPECT_EQ(seen["sessions"].size(), 3u);
        EXPECT_EQ(seen["sessions"]["w2"], "from w2");
        // The desktop program's blocked notice finds the mode in the same file.
        EXPECT_EQ(prefs::ReadDisciplineModePreference(prefsFile()), notice) << stored;
    }
    // And this process reads the same stores.
    reopen();
    // reopen() sets storage but not db, so db is fetched here before its first use.
    db = runSync(DatabaseService::getInstance());
    EXPECT_EQ(storage->userName(), "Ann");
    EXPECT_EQ(db->getFocusSessions(10).size(), 3u);
}

TEST_F(TwoProcessTest, WriterKilledMidBurstLosesNoAcknowledgedWrite) {
    // These outlive the rounds, so each dump is also checked for what earlier rounds acknowledged.
    std::set<std::string> prefsAcked, sessionsAcked;
    long maxXp = 0;
    for (int round = 0; round < 3; ++round) {
        QProcess p;
        start(p, {"burst", QString::number(round)});
        // Kill after a different number of acknowledgements each round.
        const std::size_t killAfter = 40 + 97 * static_cast<std::size_t>(round);
        std::size_t acks = 0;
        std::string pending;
        // A chunk may end inside a line, so the rest waits in pending for the next chunk. A line
        // cut off by the kill never gets its newline and is not counted as acknowledged.
        auto absorb = [&](const std::string& chunk) {
            pending += chunk;
            std::size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (line.rfind("ack pref ", 0) == 0) prefsAcked.insert(line.substr(9)), ++acks;
                if (line.rfind("ack session ", 0) == 0) sessionsAcked.insert(line.substr(12)), ++acks;
                if (line.rfind("ack xp ", 0) == 0) maxXp = std::max(maxXp, std::stol(line.substr(7))), ++acks;
            }
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (acks < killAfter && std::chrono::steady_clock::now() < deadline) {
            // Waits at most a second, so a silent writer still lets the loop check the deadline
            // and that the process is running.
            if (p.waitForReadyRead(1000)) absorb(p.readAllStandardOutput().toStdString());
            ASSERT_EQ(p.state(), QProcess::Running) << p.readAllStandardError().toStdString();
        }
        ASSERT_GE(acks, killAfter);
        ::kill(static_cast<pid_t>(p.processId()), SIGKILL);
        ASSERT_TRUE(p.waitForFinished(30000));
        // What it printed before it died was durable too.
        absorb(p.readAllStandardOutput().toStdString());

        nlohmann::json seen = dump();
        std::set<std::string> keys(seen["keys"].begin(), seen["keys"].end());
        for (const std::string& tag : prefsAcked) EXPECT_TRUE(keys.count("burst_" + tag)) << tag;
        for (const std::string& tag : sessionsAcked) EXPECT_TRUE(seen["sessions"].contains("b" + tag)) << tag;
        // At least, not equal: a write may reach the disk before the kill stops its
        // acknowledgement from being printed.
        EXPECT_GE(seen["total_xp"].get<long>(), maxXp);
    }
    // Guards against passing with hardly any sessions acknowledged, when the loop over them would
    // check almost nothing.
    EXPECT_GT(sessionsAcked.size(), 10u);
}

}  // namespace
}  // namespace tavix::storetest
