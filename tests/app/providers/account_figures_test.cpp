// Two devices of one account, each a process of its own (device_tool) on stores of its own, and the
// real tavix_server on loopback (SQLite and PostgreSQL): what one device records (a completed
// session, a session ended early, a rule period, a violation), the other shows after one pull while
// it runs (the rules' tick, or an activation of its window), the recording device's own pull
// doubles nothing, and a restart of either device changes no figure.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "tests/support/task_wait.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace tavix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Wednesday 11 March 2026, 10:00 UTC (11:00 in Berlin).
constexpr std::int64_t kStartMs = 1'773'223'200'000;

// The figures both devices must agree on (the clock is each device's own).
json shared(json figures) {
    figures.erase("clock");
    return figures;
}

// One device: device_tool on its own APPDATA, driven a command a line.
class Device {
  public:
    Device(std::string name, const testsupport::TestServer& server, const testsupport::Account& account)
        : name_(std::move(name)), server_(server), account_(account), dir_("tavix-device-" + name_) {}
    ~Device() { stop(); }

    // Starts the program (a sign-in on the first start, the saved one after) and gives its figures.
    json start() {
        process_ = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("APPDATA", QString::fromStdString(dir_.path().string()));
        env.insert("XDG_DOCUMENTS_DIR", QString::fromStdString((dir_.path() / "documents").string()));
        env.insert("TZ", "Europe/Berlin");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("TAVIX_RUN_DIR", QString::fromStdString((dir_.path() / "run").string()));
        // Whole stacks, so that the leak suppressions of the system libraries also match the TLS
        // state that Qt's network keeps for the life of the process.
        if (const QString asan = env.value("ASAN_OPTIONS"); !asan.isEmpty())
            env.insert("ASAN_OPTIONS", asan + ":fast_unwind_on_malloc=0");
        process_->setProcessEnvironment(env);
        process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_->start(QString::fromStdString((paths::executableDir() / "device_tool").string()),
                        {QString::fromStdString(server_.url()), QString::fromStdString(server_.caFile()),
                         QString::fromStdString(account_.email), QString::fromStdString(account_.password),
                         QString::number(clockMs_)});
        EXPECT_TRUE(process_->waitForStarted(30000))
            << name_ << ": " << process_->errorString().toStdString();
        return answer("ready");
    }

    json send(const std::string& command) {
        process_->write((command + "\n").c_str());
        process_->waitForBytesWritten(30000);
        return answer("ok");
    }

    // Quits as a user closes the program; the next start goes on from its clock.
    void stop() {
        if (!process_) return;
        if (process_->state() == QProcess::Running) {
            process_->write("quit\n");
            process_->closeWriteChannel();
            EXPECT_TRUE(process_->waitForFinished(120000)) << name_;
            EXPECT_EQ(process_->exitCode(), 0) << name_;
        }
        process_.reset();
    }

    json restart() {
        stop();
        clockMs_ += 1000;
        return start();
    }

  private:
    json answer(const std::string& word) {
        std::string line;
        while (process_->state() == QProcess::Running || process_->canReadLine()) {
            if (!process_->canReadLine() && !process_->waitForReadyRead(120000)) break;
            if (!process_->canReadLine()) continue;
            line = process_->readLine().trimmed().toStdString();
            if (line.rfind("[", 0) == 0) continue;  // a log line
            break;
        }
        EXPECT_EQ(line.substr(0, word.size() + 1), word + " ") << name_ << ": " << line;
        if (line.size() <= word.size() + 1) return json::object();
        json figures = json::parse(line.substr(word.size() + 1), nullptr, false);
        if (figures.is_object() && figures.contains("clock")) clockMs_ = figures["clock"].get<std::int64_t>();
        return figures;
    }

    std::string name_;
    const testsupport::TestServer& server_;
    const testsupport::Account& account_;
    testsupport::TempDir dir_;
    std::unique_ptr<QProcess> process_;
    std::int64_t clockMs_ = kStartMs;
};

// One account on a new server, and two devices of it, "a" and "b" (not started yet).
struct TwoDevices {
    explicit TwoDevices(testsupport::Storage storage) : server((testsupport::ensureCoreApp(), storage)) {}
    testsupport::TestServer server;
    testsupport::HttpsClient raw{server.url(), server.caFile()};
    const testsupport::Account account = testsupport::createAccount(server, raw, "ann@example.com");
    Device a{"a", server, account};
    Device b{"b", server, account};
};

struct Recorded {
    const char* name;
    std::vector<const char*> commands;
    // What the recording device shows after them: Focus today, sessions, points above 0,
    // violations, and the hits as insights tags them.
    int focusToday;
    int sessions;
    bool earnsPoints;
    int violations;
    std::vector<std::string> hits = {};
};

const Recorded kRecorded[] = {
    {"completed", {"complete"}, 25, 1, true, 0},
    {"endedEarly", {"abandon"}, 0, 1, false, 0},
    {"rulePeriod", {"rule 600 630"}, 30, 1, true, 0},
    {"violation", {"violation game.exe"}, 0, 0, false, 1, {"FOCUS SESSION \u00b7 Game"}},
    // A hit of each source: the other device tags each as the recording one does.
    {"hitOfEachSource",
     {"violation chat.exe rule", "violation mail.exe managed", "violation game.exe"},
     0,
     0,
     false,
     3,
     {"Evening wind down \u00b7 Chat", "FOCUS SESSION \u00b7 Game", "MANAGED SESSION \u00b7 Mail"}},
};

class AccountFiguresTest : public ::testing::TestWithParam<std::tuple<testsupport::Storage, Recorded>> {
  protected:
    void SetUp() override { testsupport::ensureCoreApp(); }
};

TEST_P(AccountFiguresTest, TheOtherDeviceShowsTheSameFiguresAfterOnePullAndAfterARestartOfEither) {
    const auto& [storage, recorded] = GetParam();
    TwoDevices devices(storage);
    Device& a = devices.a;
    Device& b = devices.b;
    const json startA = a.start();
    const json startB = b.start();
    ASSERT_TRUE(startA.contains("xp") && startB.contains("xp"));
    ASSERT_EQ(shared(startA), shared(startB));

    json recordedA;
    for (const char* command : recorded.commands) recordedA = a.send(command);
    ASSERT_TRUE(recordedA.contains("xp")) << recordedA;
    EXPECT_EQ(recordedA.value("focusToday", -1), recorded.focusToday) << recordedA;
    EXPECT_EQ(recordedA.value("sessions", -1), recorded.sessions) << recordedA;
    EXPECT_EQ(recordedA.value("xp", 0) > startA.value("xp", 0), recorded.earnsPoints) << recordedA;
    EXPECT_EQ(recordedA.value("violationsToday", -1), recorded.violations) << recordedA;
    EXPECT_EQ(recordedA.value("streak", -1), 1) << recordedA;
    EXPECT_EQ(recordedA.value("hits", json::array()), json(recorded.hits)) << recordedA;
    const json expected = shared(recordedA);

    // Running: one pull, from the tick on one row and from an activation on the other.
    EXPECT_EQ(shared(b.send("tick")), expected) << "after B's tick";
    EXPECT_EQ(shared(a.send("activate")), expected) << "A took its own rows back";
    // The same rule period logged on the other device too counts once.
    if (std::string(recorded.name) == "rulePeriod") {
        EXPECT_EQ(shared(b.send(recorded.commands.front())), expected) << "B logged the same window";
        EXPECT_EQ(shared(a.send("activate")), expected);
    }

    // After a restart of either: the same figures at once, and after both pull again.
    EXPECT_EQ(shared(a.restart()), expected) << "A restarted";
    EXPECT_EQ(shared(b.send("activate")), expected);
    EXPECT_EQ(shared(b.restart()), expected) << "B restarted";
    EXPECT_EQ(shared(a.send("tick")), expected);
    EXPECT_EQ(shared(b.send("tick")), expected);
}

// What the other device records seconds after this one's last pull: seen after the ticks of one
// minute (the pull's cadence), and at once when the window is activated (every activation pulls).
TEST(AccountFiguresCadence, AChangeSecondsAfterAPullShowsAfterAMinuteOfTicksAndAtOnceOnActivation) {
    TwoDevices devices(testsupport::Storage::Sqlite);
    Device& a = devices.a;
    Device& b = devices.b;
    a.start();
    b.start();
    ASSERT_EQ(b.send("tick").value("violationsToday", -1), 0);  // B's pull

    // The tick: A records seconds after B's pull; B's next tick comes before the minute is up,
    // the one after it pulls.
    const json one = a.send("violation game.exe");
    ASSERT_EQ(one.value("violationsToday", -1), 1) << one;
    b.send("tick");
    EXPECT_EQ(shared(b.send("tick")), shared(one)) << "a minute after B's last pull";

    // The activation: B pulls, A records, B is activated again at the same second.
    EXPECT_EQ(shared(b.send("activate")), shared(one));
    const json two = a.send("violation chat.exe rule");
    ASSERT_EQ(two.value("violationsToday", -1), 2) << two;
    EXPECT_EQ(shared(b.send("activate")), shared(two)) << "activated right after a pull";
}

// Each device's hit is its own, even of the same program at the same moment: each counts once
// on both devices, however often either pulls, and after a restart.
TEST(AccountFiguresCadence, TwoDevicesHitOneProgramAtTheSameMomentAndEachHitCountsOnce) {
    TwoDevices devices(testsupport::Storage::Sqlite);
    Device& a = devices.a;
    Device& b = devices.b;
    const json startA = a.start();
    const json startB = b.start();
    ASSERT_EQ(startA.value("clock", 0), startB.value("clock", 1));  // one moment on both
    ASSERT_EQ(a.send("violation game.exe").value("violationsToday", -1), 1);
    ASSERT_EQ(b.send("violation game.exe").value("violationsToday", -1), 1);
    for (Device* d : {&a, &b, &a, &b}) {
        const json figures = d->send("activate");
        EXPECT_EQ(figures.value("violationsToday", -1), 2) << figures;
        EXPECT_EQ(figures.value("hits", json::array()),
                  json({"FOCUS SESSION \u00b7 Game", "FOCUS SESSION \u00b7 Game"}))
            << figures;
    }
    EXPECT_EQ(a.restart().value("violationsToday", -1), 2);
    EXPECT_EQ(a.send("activate").value("violationsToday", -1), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, AccountFiguresTest,
    ::testing::Combine(::testing::Values(testsupport::Storage::Sqlite, testsupport::Storage::Postgres),
                       ::testing::ValuesIn(kRecorded)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param) == testsupport::Storage::Sqlite ? "Sqlite" : "Postgres") +
               "_" + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace tavix
