// A focus session killed at each step of its start, its end (completed, or abandoned 10 minutes in)
// and the payment of its points: a second process (focus_tool) runs the session on real stores and
// kills itself right after its n-th write reaches the disk, for every n until it finishes; the next
// start (load and restore) must then end every session exactly once: one record, ended, with one
// start entry and one end entry, and a completed session's points paid once.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/focus_tool_run.h"
#include "tests/support/task_wait.h"
#include "tests/support/temp_dir.h"

namespace tavix {
namespace {

namespace fs = std::filesystem;

// Wednesday 11 March 2026, 10:00 UTC, and 40 minutes later (after the session's end).
constexpr std::int64_t kStartMs = 1'773'223'200'000;
constexpr std::int64_t kLaterMs = kStartMs + 40 * 60'000;

using testsupport::ToolRun;

enum class Ending { completed, abandoned };

class FocusCrashTest : public ::testing::TestWithParam<Ending> {
  protected:
    void SetUp() override { testsupport::ensureCoreApp(); }

    ToolRun tool(const fs::path& appData, const QStringList& args) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("APPDATA", QString::fromStdString(appData.string()));
        env.insert("XDG_DOCUMENTS_DIR", QString::fromStdString((appData / "documents").string()));
        env.insert("TZ", "Europe/Berlin");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        // No guard answers on the machine's socket, and no backend is configured.
        env.insert("TAVIX_RUN_DIR", QString::fromStdString((appData / "run").string()));
        return testsupport::runFocusTool(env, args, 180000);
    }
};

TEST_P(FocusCrashTest, AKillAtEachStepOfStartEndAndPaymentEndsEverySessionOnce) {
    const bool abandon = GetParam() == Ending::abandoned;
    int killedRuns = 0;
    std::map<std::string, int> endings;
    for (int n = 1; n < 200; ++n) {
        SCOPED_TRACE("killed after write " + std::to_string(n));
        testsupport::TempDir dir("tavix-focus-crash");
        QStringList args{"run", QString::number(n), QString::number(kStartMs)};
        if (abandon) args << "abandon";
        const ToolRun first = tool(dir.path(), args);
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
            EXPECT_EQ(state["totalXP"], 0) << state.dump(1);
            continue;
        }
        const nlohmann::json& s = sessions[0];
        EXPECT_FALSE(s["completedAt"].is_null()) << "the session never ended: " << state.dump(1);
        // Killed before the abandon was recorded, the session ran on and completed at the restart.
        const bool completed = s["wasCompleted"] == 1;
        EXPECT_NE(completed, s["wasInterrupted"] == 1) << state.dump(1);
        const std::string end = completed ? "focusCompleted" : "focusAbandoned";
        ++endings[end];
        EXPECT_EQ(s["xpEarned"], completed ? 30 : 0) << state.dump(1);
        std::map<std::string, int> kinds;
        for (const auto& e : state["activity"]) {
            EXPECT_EQ(e["relatedEntityId"], s["id"]) << e.dump();
            ++kinds[e["type"].get<std::string>()];
        }
        EXPECT_EQ(kinds, (std::map<std::string, int>{{end, 1}, {"focusStarted", 1}})) << state.dump(1);
        EXPECT_EQ(state["snapshot"], "") << "the snapshot outlived its session";
        // Points paid once, and only for a completed session (one killed before its completed view
        // paid it is paid through its recorded history instead).
        EXPECT_EQ(state["totalXP"], completed ? 30 : 0) << state.dump(1);
        if (completed)
            EXPECT_LE(state["paid"].size(), 1u) << state.dump(1);
        else
            EXPECT_TRUE(state["paid"].empty()) << state.dump(1);
    }
    EXPECT_GT(killedRuns, 0);
    EXPECT_GT(endings[abandon ? "focusAbandoned" : "focusCompleted"], 0);
}

INSTANTIATE_TEST_SUITE_P(Endings, FocusCrashTest, ::testing::Values(Ending::completed, Ending::abandoned),
                         [](const auto& info) {
                             return info.param == Ending::completed ? "completed" : "abandoned";
                         });

}  // namespace
}  // namespace tavix
