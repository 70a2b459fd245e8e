// A focus session killed between its completion and the payment of its points: the next start of
// the real program (the tavix binary, signed in on those stores against the real tavix_server on
// loopback) pays them on that start, once. The session runs in focus_tool, which kills itself right
// after its n-th write to disk, for every n until it finishes; the program starts after each kill
// that left the session completed and unpaid.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "common/preferences_file.h"
#include "tests/support/focus_tool_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace tavix::runner {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kDeadline = 60000;  // sanitizer builds start slowly

using testsupport::ToolRun;

// The folders of one run of the programs: data, runtime, home, all under `root`.
QProcessEnvironment environmentUnder(const fs::path& root) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    auto path = [&root](const char* rel) { return QString::fromStdString((root / rel).string()); };
    env.insert("APPDATA", path("appdata"));
    env.insert("XDG_RUNTIME_DIR", path("runtime"));
    env.insert("TAVIX_RUN_DIR", path("run"));  // no guard answers there
    env.insert("HOME", path("home"));
    env.insert("XDG_DOCUMENTS_DIR", path("home/documents"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    return env;
}

ToolRun focusTool(const fs::path& root, const QStringList& args) {
    return testsupport::runFocusTool(environmentUnder(root), args, kDeadline);
}

json dump(const fs::path& root) {
    const ToolRun r = focusTool(root, {"dump"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return json::parse(r.out, nullptr, false);
}

std::string readText(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(KilledSession, TheFirstStartOfTheProgramPaysThePointsOfASessionKilledBeforeItsPayment) {
    const fs::path built(qgetenv("TAVIX_BIN_DIR").toStdString());
    ASSERT_TRUE(fs::exists(built / "tavix") && fs::exists(built / "data" / "libapp.so")) << built;
    testsupport::TempDir root("tavix-killed-session");
    testsupport::TestServer server(testsupport::Storage::Sqlite);
    testsupport::HttpsClient raw(server.url(), server.caFile());

    // The program in a folder of its own, its data folder naming this server.
    const fs::path bin = root / "programs" / "bin";
    fs::create_directories(bin / "data");
    fs::copy_file(built / "tavix", bin / "tavix");
    for (const auto& entry : fs::directory_iterator(built / "data"))
        if (entry.path().filename() != ".env")
            fs::create_symlink(entry.path(), bin / "data" / entry.path().filename());
    testsupport::WriteFile(bin / "data" / ".env",
                           "BACKEND_URL=" + server.url() + "\nBACKEND_CA_FILE=" + server.caFile() + "\n");

    // The session started 30 minutes ago: it completed 5 minutes ago.
    const std::int64_t startMs = QDateTime::currentMSecsSinceEpoch() - 30 * 60'000;
    int started = 0;
    for (int n = 1; n < 200; ++n) {
        SCOPED_TRACE("killed after write " + std::to_string(n));
        // Stores signed in to an account of their own (the server keeps what each run's program
        // uploads), its onboarding done.
        const fs::path dir = root / ("run-" + std::to_string(n));
        const testsupport::Account account =
            testsupport::createAccount(server, raw, "kim" + std::to_string(n) + "@example.com");
        const ToolRun signing = focusTool(
            dir, {"signin", QString::fromStdString(server.url()), QString::fromStdString(server.caFile()),
                  QString::fromStdString(account.email), QString::fromStdString(account.password)});
        ASSERT_EQ(signing.exitCode, 0) << signing.err;
        ASSERT_NE(signing.out.find("signed in"), std::string::npos) << signing.out;
        fs::create_directories(dir / "runtime");
        ::chmod((dir / "runtime").c_str(), 0700);
        const ToolRun first = focusTool(dir, {"run", QString::number(n), QString::number(startMs)});
        if (!first.killed) {
            ASSERT_EQ(first.exitCode, 0) << first.err;
            break;
        }
        const json before = dump(dir);
        ASSERT_TRUE(before.is_object());
        std::string id;
        std::int64_t xp = 0;
        for (const json& s : before["sessions"])
            if (s["wasCompleted"] == 1) {  // the record's columns: 0 or 1
                id = s.value("id", "");
                xp = s.value("xpEarned", 0);
            }
        if (id.empty() || before["paid"].size() > 0) {
            fs::remove_all(dir);
            continue;
        }
        ++started;

        // The program's first start on these stores, until the session's points reach the disk (by
        // the completed view, or by the history's count when the view is not shown again).
        QProcess program;
        program.setProcessEnvironment(environmentUnder(dir));
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start(QString::fromStdString((bin / "tavix").string()), {});
        ASSERT_TRUE(program.waitForStarted(kDeadline));
        const fs::path preferences = prefs::preferencesFile(dir / "appdata" / "Tavix" / "Tavix");
        const std::string totalKey = prefs::storedKeyName("total_xp");
        const std::int64_t expected = before.value("totalXP", 0) + xp;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadline);
        bool paid = false;
        while (!paid && program.state() == QProcess::Running && std::chrono::steady_clock::now() < deadline) {
            program.waitForFinished(200);
            const json stored = json::parse(readText(preferences), nullptr, false);
            paid = stored.is_object() && stored.contains(totalKey) && stored[totalKey] == expected;
        }
        EXPECT_EQ(program.state(), QProcess::Running) << "the program ended on its own";
        program.terminate();
        if (!program.waitForFinished(60000)) {
            program.kill();
            program.waitForFinished(30000);
        }
        EXPECT_TRUE(paid) << "the first start did not pay the session; before it: " << before.dump();

        const json after = dump(dir);
        // Once: the points in the total, and the session never paid again.
        EXPECT_EQ(after.value("totalXP", -1), expected) << after.dump();
        const json counted = json::parse(readText(preferences), nullptr, false);
        const bool markedPaid = after["paid"] == json::array({id});
        const bool markedCounted =
            counted.is_object() &&
            counted.value(prefs::storedKeyName("completed_focus_counted_" + id), false);
        EXPECT_TRUE(markedPaid || markedCounted) << after.dump();
        fs::remove_all(dir);
    }
    EXPECT_GT(started, 0) << "no kill fell between the completion and the payment";
}

}  // namespace
}  // namespace tavix::runner
