// A focus session killed at each step of its start and its completion: a second process (focus_tool)
// runs the session on real stores and kills itself right after its n-th write reaches the disk, for
// every n until it finishes; the next start (load and restore) must then end every session exactly
// once: one record, completed, with one start entry and one completion entry.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "tests/support/task_wait.h"
#include "tests/support/temp_dir.h"

namespace tavix {
namespace {

namespace fs = std::filesystem;

// Wednesday 11 March 2026, 10:00 UTC, and 40 minutes later (after the session's end).
constexpr std::int64_t kStartMs = 1'773'223'200'000;
constexpr std::int64_t kLaterMs = kStartMs + 40 * 60'000;

struct ToolRun {
    int exitCode = 0;
    bool killed = false;
    std::string out, err;
};

class FocusCrashTest : public ::testing::Test {
  protected:
    void SetUp() override { testsupport::ensureCoreApp(); }

    ToolRun tool(const fs::path& appData, const QStringList& args) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("APPDATA", QString::fromStdString(appData.string()));
        env.insert("XDG_DOCUMENTS_DIR", QString::fromStdString((appData / "documents").string()));
        env.insert("TZ", "Europe/Berlin");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        // No guard answers on the machine's socket, and no backend is configured.
        env.insert("TAVIX_RUN_DIR", QString::fromStdString((appData / "run").string()));
        p.setProcessEnvironment(env);
        p.start(QString::fromStdString((paths::executableDir() / "focus_tool").string()), args);
        EXPECT_TRUE(p.waitForStarted(30000)) << p.errorString().toStdString();
        EXPECT_TRUE(p.waitForFinished(180000)) << args.join(' ').toStdString();
        ToolRun r;
        r.killed = p.exitStatus() == QProcess::CrashExit;
        r.exitCode = p.exitCode();
        r.out = p.readAllStandardOutput().toStdString();
        r.err = p.readAllStandardError().toStdString();
        return r;
    }
};

TEST_F(FocusCrashTest, AKillAtEachStepOfStartAndCompletionEndsEverySessionOnce) {
    int killedRuns = 0;
    for (int n = 1; n < 200; ++n) {
        SCOPED_TRACE("killed after write " + std::to_string(n));
        testsupport::TempDir dir("tavix-focus-crash");
        const ToolRun first = tool(dir.path(), {"run", QString::number(n), QString::number(kStartMs)});
        if (!first.killed) {
            // Every write of the run came and went: n is past the last step.
            ASSERT_EQ(first.exitCode, 0) << first.err;
            EXPECT_GT(killedRuns, 5) << first.out;
            break;
        }
        ++killedRuns;
        const ToolRun next = tool(dir.path(), {"recover", QString::number(kLaterMs)});
        ASSERT_FALSE(next.killed);
        ASSERT_EQ(next.exitCode, 0) << next.err;
        // A second start after that changes nothing.
        const ToolRun again = tool(dir.path(), {"recover", QString::number(kLaterMs + 60'000)});
        ASSERT_EQ(again.exitCode, 0) << again.err;
        const ToolRun seen = tool(dir.path(), {"dump"});
        ASSERT_EQ(seen.exitCode, 0) << seen.err;
        const nlohmann::json state = nlohmann::json::parse(seen.out);
        const nlohmann::json& sessions = state["sessions"];
        // Killed before anything of the session was on disk: there is no session, and no entry.
        ASSERT_LE(sessions.size(), 1u) << state.dump(1);
        if (sessions.empty()) {
            EXPECT_TRUE(state["activity"].empty()) << state.dump(1);
            continue;
        }
        const nlohmann::json& s = sessions[0];
        EXPECT_EQ(s["wasCompleted"], 1) << "the session never ended: " << state.dump(1);
        EXPECT_FALSE(s["completedAt"].is_null()) << state.dump(1);
        EXPECT_EQ(s["xpEarned"], 30) << state.dump(1);
        std::map<std::string, int> kinds;
        for (const auto& e : state["activity"]) {
            EXPECT_EQ(e["relatedEntityId"], s["id"]) << e.dump();
            ++kinds[e["type"].get<std::string>()];
        }
        EXPECT_EQ(kinds, (std::map<std::string, int>{{"focusCompleted", 1}, {"focusStarted", 1}}))
            << state.dump(1);
        EXPECT_EQ(state["snapshot"], "") << "the snapshot outlived its session";
    }
    EXPECT_GT(killedRuns, 0);
}

}  // namespace
}  // namespace tavix
