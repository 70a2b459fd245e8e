// Closing the real window while the disk refuses a change: the app module hosted in its host window
// (the desktop program's engine side, in process), its data folder on a small full file system, a
// change made on its screens against the real tavix_server on loopback. With a runtime folder that
// takes writes the window closes and the change is kept for the next start, which lands it; with
// the runtime folder full too, the first close is refused with the notice and the second closes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAbstractButton>
#include <QLineEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "runner/desktop_host.h"
#include "runner/host_window.h"
#include "tests/support/scoped_env.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace tavix::runner {
namespace {

namespace fs = std::filesystem;

// Runs the event loop until the condition holds (real time: the app's timers and the server's
// answers run on it).
bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return done();
}

// The app's widgets are seen by their names only: the test knows no type of the module.
QWidget* shown(QWidget* window, const QString& name) {
    for (QWidget* w : window->findChildren<QWidget*>(name))
        if (w->isVisible()) return w;
    return nullptr;
}

void typeInto(QWidget* window, const QString& field, const QString& text) {
    QWidget* f = shown(window, field);
    ASSERT_NE(f, nullptr) << field.toStdString();
    auto* edit = f->findChild<QLineEdit*>();
    ASSERT_NE(edit, nullptr) << field.toStdString();
    edit->clear();
    QTest::keyClicks(edit, text);
}

void click(QWidget* window, const QString& name) {
    auto* b = qobject_cast<QAbstractButton*>(shown(window, name));
    ASSERT_NE(b, nullptr) << name.toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
}

// A notice of the app on screen whose text holds `part` (notices name themselves for a reader).
bool noticeShown(QWidget* window, const QString& part) {
    for (QWidget* w : window->findChildren<QWidget*>())
        if (w->isVisible() && w->accessibleName().contains(part)) return true;
    return false;
}

class QuitGuardTest : public ::testing::TestWithParam<bool> {};

TEST_P(QuitGuardTest, ClosingTheWindowKeepsTheRefusedChangeOrIsRefusedOnceWithTheNotice) {
    const bool runtimeFull = GetParam();
    const fs::path bin(qgetenv("TAVIX_BIN_DIR").toStdString());
    ASSERT_TRUE(fs::exists(bin / "data" / "libapp.so")) << bin;
    testsupport::TempDir root("tavix-quit-guard");
    testsupport::SmallDisk disk(root / "appdata", 16 << 20);
    if (!disk.available()) GTEST_SKIP() << disk.whyNot();
    const fs::path runtime = runtimeFull ? disk.path() / "runtime" : root / "runtime";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    testsupport::ScopedEnv appData("APPDATA", disk.path().string());
    testsupport::ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", runtime.string());
    testsupport::ScopedEnv runDir("TAVIX_RUN_DIR", (root / "run").string());

    // The server the app signs in to, named in the data folder's environment file.
    testsupport::TestServer server(testsupport::Storage::Sqlite);
    testsupport::HttpsClient raw(server.url(), server.caFile());
    const testsupport::Account account = testsupport::createAccount(server, raw, "quinn@example.com");
    const fs::path data = root / "data";
    fs::create_directories(data);
    for (const char* entry : {"libapp.so", "assets"}) fs::create_symlink(bin / "data" / entry, data / entry);
    testsupport::WriteFile(data / ".env",
                           "BACKEND_URL=" + server.url() + "\nBACKEND_CA_FILE=" + server.caFile() + "\n");

    HostWindow window;
    DesktopHost host(window, data, {});
    QSignalSpy firstFrame(&host, &DesktopHost::windowShown);
    ASSERT_TRUE(host.Start()) << host.errorString().toStdString();
    ASSERT_TRUE(firstFrame.wait(60000));

    // Signed in on the sign-in form; a new account goes on to its profile.
    ASSERT_TRUE(waitUntil([&] { return shown(&window, QStringLiteral("AuthSignInTab")) != nullptr; }));
    click(&window, QStringLiteral("AuthSignInTab"));
    typeInto(&window, QStringLiteral("AuthEmail"), QString::fromStdString(account.email));
    typeInto(&window, QStringLiteral("AuthPassword"), QString::fromStdString(account.password));
    click(&window, QStringLiteral("AuthPrimary"));
    ASSERT_TRUE(waitUntil([&] { return shown(&window, QStringLiteral("ProfileName")) != nullptr; }));

    // The disk is full: the name and the mode given there are not saved.
    disk.fill();
    typeInto(&window, QStringLiteral("ProfileName"), QStringLiteral("Quinn"));
    click(&window, QStringLiteral("ModeCard_strict"));
    click(&window, QStringLiteral("EnterTavix"));
    ASSERT_TRUE(waitUntil([&] { return shown(&window, QStringLiteral("EnterTavix")) == nullptr; }));
    waitUntil([] { return false; }, std::chrono::seconds(2));  // the saves it started are refused

    const QString notKept = QStringLiteral("could not be kept for the next start");
    window.close();
    waitUntil([] { return false; }, std::chrono::seconds(1));
    if (runtimeFull) {
        // Nowhere to keep it either: the window stays with the notice; closing again quits.
        EXPECT_TRUE(window.isVisible());
        EXPECT_TRUE(waitUntil([&] { return noticeShown(&window, notKept); }, std::chrono::seconds(30)));
        window.close();
        EXPECT_TRUE(waitUntil([&] { return !window.isVisible(); }, std::chrono::seconds(10)));
    } else {
        EXPECT_FALSE(window.isVisible());
        EXPECT_FALSE(noticeShown(&window, notKept));
    }
    auto cache = host.Plugin() ? host.Plugin()->Cache() : nullptr;
    host.Stop();
    if (cache) cache->WaitIdle(std::chrono::seconds(30));

    // The next start, once the disk has room (no event of this run is handled meanwhile).
    fs::path kept;
    if (fs::exists(runtime / "tavix-unsaved"))
        for (const auto& e : fs::recursive_directory_iterator(runtime / "tavix-unsaved"))
            if (e.path().filename() == "preferences.json") kept = e.path();
    disk.free();
    QProcess next;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("APPDATA", QString::fromStdString(disk.path().string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
    next.setProcessEnvironment(env);
    next.start(QString::fromStdString((paths::executableDir() / "store_tool").string()), {"dump"});
    ASSERT_TRUE(next.waitForFinished(120000));
    ASSERT_EQ(next.exitCode(), 0) << next.readAllStandardError().toStdString();
    const nlohmann::json stored =
        nlohmann::json::parse(next.readAllStandardOutput().toStdString(), nullptr, false);
    if (runtimeFull) {
        EXPECT_TRUE(kept.empty()) << kept;
        EXPECT_NE(stored.value("user_name", ""), "Quinn") << stored.dump();  // quit without it, as told
    } else {
        EXPECT_FALSE(kept.empty()) << "nothing was kept for the next start";
        EXPECT_EQ(stored.value("user_name", ""), "Quinn") << stored.dump();
        EXPECT_EQ(stored.value("discipline_mode", ""), "strict") << stored.dump();
        EXPECT_FALSE(!kept.empty() && fs::exists(kept)) << "taken back once, then gone";
    }
}

INSTANTIATE_TEST_SUITE_P(RuntimeFolder, QuitGuardTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "full" : "writable"; });

}  // namespace
}  // namespace tavix::runner
