// A start that fails shows a page that says so, in the window the desktop program shows, instead of
// leaving the user without a window: the real app module, hosted as the desktop program hosts it.
#include <gtest/gtest.h>

#include <QLayout>
#include <QSignalSpy>
#include <QTest>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "runner/desktop_host.h"
#include "runner/host_window.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tavix {
namespace {

namespace fs = std::filesystem;

// A copy of the module's data folder whose environment file is replaced as the case asks.
fs::path copyData(const fs::path& to) {
    const fs::path data = fs::path(qgetenv("TAVIX_BIN_DIR").toStdString()) / "data";
    fs::create_directories(to);
    fs::copy_file(data / "libapp.so", to / "libapp.so");
    fs::create_directories(to / "assets");
    return to;
}

// The module's objects call through what its host gave it for as long as the event loop runs
// (they outlive a stopped host: the module is never unloaded), and in this program the event loop
// runs until the last test. So each hosted module's window and host, once stopped, stay until then.
struct Hosted {
    runner::HostWindow window;
    runner::DesktopHost host;
    explicit Hosted(const fs::path& data) : host(window, data, {}) {}
};

std::vector<std::unique_ptr<Hosted>>& keptHosts() {
    static std::vector<std::unique_ptr<Hosted>> hosts;
    return hosts;
}

// After the last test, while the application still exists.
class DropKeptHosts : public ::testing::Environment {
  public:
    void TearDown() override { keptHosts().clear(); }
};
[[maybe_unused]] ::testing::Environment* const dropKeptHosts =
    ::testing::AddGlobalTestEnvironment(new DropKeptHosts);

// The module hosted for one case: stopped and its window hidden when the case ends.
class Hosting {
  public:
    explicit Hosting(const fs::path& data)
        : hosted_(*keptHosts().emplace_back(std::make_unique<Hosted>(data))) {}
    ~Hosting() { stop(); }
    Hosting(const Hosting&) = delete;
    Hosting& operator=(const Hosting&) = delete;
    runner::HostWindow& window() { return hosted_.window; }
    runner::DesktopHost& host() { return hosted_.host; }
    void stop() {
        hosted_.host.Stop();
        hosted_.window.hide();
    }

  private:
    Hosted& hosted_;
};

QString shownError(const fs::path& data) {
    Hosting hosting(data);
    runner::HostWindow& window = hosting.window();
    runner::DesktopHost& host = hosting.host();
    QSignalSpy shown(&host, &runner::DesktopHost::windowShown);
    EXPECT_TRUE(host.Start()) << host.errorString().toStdString();
    EXPECT_TRUE(shown.wait(60000));
    // A store that fails to open replaces the first page once the failure is known.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return window.findChild<QWidget*>(QStringLiteral("StartErrorPage")) != nullptr; }, 60000))
        << "no start error page";
    QWidget* page = window.findChild<QWidget*>(QStringLiteral("StartErrorPage"));
    // The module has its own copy of the engine's classes: the page is read by name and property.
    const QString detail = page ? page->property("detail").toString() : QStringLiteral("<no error page>");
    if (page) {
        EXPECT_TRUE(page->isVisible());
    }
    return detail;
}

TEST(StartError, AnUnreadableEnvironmentFileShowsTheErrorPage) {
    const fs::path data = fs::path(qgetenv("TAVIX_BIN_DIR").toStdString()) / "data";
    ASSERT_TRUE(fs::exists(data / "libapp.so"));
    testsupport::TempDir dir;
    testsupport::ScopedEnv appData("APPDATA", (dir.path() / "appdata").string());
    const fs::path copy = copyData(dir.path() / "data");
    fs::create_directories(copy / ".env");  // a folder where the file should be
    const QString detail = shownError(copy);
    EXPECT_TRUE(detail.startsWith("the environment file could not be read")) << detail.toStdString();
}

TEST(StartError, AStoreThatCannotOpenShowsTheErrorPage) {
    testsupport::TempDir dir;
    // The app's data folder cannot be made: its parent is a file.
    std::ofstream(dir.path() / "appdata") << "not a folder";
    testsupport::ScopedEnv appData("APPDATA", (dir.path() / "appdata").string());
    const fs::path copy = copyData(dir.path() / "data");
    const QString detail = shownError(copy);
    EXPECT_TRUE(detail.startsWith("the local store could not be opened")) << detail.toStdString();
}

// The first page shows while the history is still being read: here another process holds the
// sessions box locked, so its opening waits (up to the store's busy time-out) and cannot end before
// the lock goes. The lock outlasts that time-out, so the page then gives way to the error page.
TEST(StartError, TheFirstPageShowsBeforeTheHistoryIsOpen) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv appData("APPDATA", (dir.path() / "appdata").string());
    const fs::path hive = dir.path() / "appdata" / "Tavix" / "Tavix" / "hive";
    fs::create_directories(hive);
    fs::permissions(dir.path() / "appdata" / "Tavix" / "Tavix", fs::perms::owner_all);
    fs::permissions(hive, fs::perms::owner_all);
    const fs::path sessions = hive / "focus_sessions.hive";
    sqlite3* lock = nullptr;
    ASSERT_EQ(sqlite3_open(sessions.c_str(), &lock), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(lock, "CREATE TABLE box (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(lock, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    const fs::path copy = copyData(dir.path() / "data");
    Hosting hosting(copy);
    runner::HostWindow& window = hosting.window();
    runner::DesktopHost& host = hosting.host();
    QSignalSpy shown(&host, &runner::DesktopHost::windowShown);
    ASSERT_TRUE(host.Start()) << host.errorString().toStdString();
    const auto splash = [&] {
        QWidget* page = window.findChild<QWidget*>(QStringLiteral("SplashScreen"));
        return page && page->isVisible();
    };
    const auto errorPage = [&] { return window.findChild<QWidget*>(QStringLiteral("StartErrorPage")); };
    // Which page the window showed first, seen at every turn of the event loop.
    bool splashFirst = false;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            if (errorPage() != nullptr && errorPage()->isVisible()) return true;
            splashFirst = splashFirst || splash();
            return false;
        },
        60000));
    EXPECT_TRUE(splashFirst) << "the error page came before the first page";
    EXPECT_GE(shown.count(), 1);
    EXPECT_TRUE(errorPage()->property("detail").toString().startsWith("the local store could not be opened"))
        << errorPage()->property("detail").toString().toStdString();
    EXPECT_FALSE(splash());
    hosting.stop();
    sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(lock);
}

// A home reached through a link starts: every box opens in the folder the link leads to (before,
// the first box refused the path and the error page showed). A line of the environment file that
// is no setting is told in the window, once, by its number.
TEST(StartError, ALinkedHomeStartsAndAWrongEnvironmentLineIsTold) {
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "real-home");
    fs::create_directory_symlink(dir.path() / "real-home", dir.path() / "home");
    testsupport::ScopedEnv appData("APPDATA", (dir.path() / "home" / "appdata").string());
    const fs::path copy = copyData(dir.path() / "data");
    std::ofstream(copy / ".env") << "# settings\nnot a setting\n";
    Hosting hosting(copy);
    runner::HostWindow& window = hosting.window();
    runner::DesktopHost& host = hosting.host();
    QSignalSpy shown(&host, &runner::DesktopHost::windowShown);
    ASSERT_TRUE(host.Start()) << host.errorString().toStdString();
    ASSERT_TRUE(shown.wait(60000));
    const fs::path hive = dir.path() / "real-home" / "appdata" / "Tavix" / "Tavix" / "hive";
    const auto errorPage = [&] { return window.findChild<QWidget*>(QStringLiteral("StartErrorPage")); };
    // Each box has its log once it was opened and read.
    const auto allOpen = [&] {
        for (const char* name :
             {"focus_sessions", "daily_stats", "activity_logs", "scheduled_sessions", "streak_events"})
            if (!fs::exists(hive / (std::string(name) + ".hive-wal"))) return false;
        return true;
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return allOpen() || errorPage() != nullptr; }, 60000));
    EXPECT_TRUE(allOpen());
    EXPECT_EQ(errorPage(), nullptr) << (errorPage() ? errorPage()->property("detail").toString().toStdString()
                                                    : "");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return window.findChild<QWidget*>(QStringLiteral("dataNotice")) != nullptr; }, 60000));
    QWidget* notice = window.findChild<QWidget*>(QStringLiteral("dataNotice"));
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());
}

}  // namespace
}  // namespace tavix
