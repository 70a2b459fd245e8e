// The desktop update client: the status file's reading, the panel's texts, and a walk through a
// whole update against a stand-in guard (its socket and its status file under a temporary
// ProgramData) reached through the desktop program's real device-control plugin.
#include <gtest/gtest.h>

#include <QTest>

#include <fstream>

#include "app/screens/common/desktop_update_panel.h"
#include "app/services/update/desktop_update_service.h"
#include "app/widgets/buttons.h"
#include "app/widgets/obsidian.h"
#include "engine/binary_messenger.h"
#include "engine/plugin_registrar.h"
#include "engine/ui/media.h"
#include "platform/fake/fake_process_runner.h"
#include "platform/paths.h"
#include "runner/device_control_plugin.h"
#include "tests/runner/plugin_options.h"
#include "tests/runner/guard_listener.h"
#include "tests/support/task_wait.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;
using testsupport::runSync;
using testsupport::runUntil;

// A line is split at its first "=", so "notes=a=b and c" keeps "a=b and c" as its value. The
// spaces and the carriage return around "downloading" are dropped, and a line with no "=" or with
// nothing before it is passed over without spoiling the lines around it.
TEST(UpdateStatus, ParsesTheStatusFileLenientlyLineByLine) {
    DesktopUpdateStatus s = DesktopUpdateStatus::parse(
        "state = downloading \r\n"
        "available=1.2.0+61\r\n"
        "no equals sign\n"
        "=orphan\n"
        "notes=a=b and c\n"
        "downloaded=1572864\n"
        "total=3145728\n"
        "total=3145728\n"
        "error=\n"
        "checked_at=abc\n"
        "state=downloading\n");
    EXPECT_EQ(s.state, "downloading");
    EXPECT_EQ(s.available, "1.2.0+61");
    EXPECT_EQ(s.notes, "a=b and c");
    EXPECT_EQ(s.downloaded, 1572864);
    EXPECT_EQ(s.total, 3145728);
    // "abc" is not a number, so the time stays unset instead of failing the whole file.
    EXPECT_FALSE(s.checkedAt);
    ASSERT_TRUE(s.progress());
    // 1572864 of 3145728 bytes is exactly one half.
    EXPECT_DOUBLE_EQ(*s.progress(), 0.5);
    // A number counts only when the whole value is one: "12x" gives 0, not 12.
    EXPECT_EQ(DesktopUpdateStatus::parse("downloaded=12x\nchecked_at=0\n").downloaded, 0);
    // Zero stands for no check yet, not for the start of 1970.
    EXPECT_FALSE(DesktopUpdateStatus::parse("checked_at=0\n").checkedAt);
    EXPECT_EQ(DesktopUpdateStatus::parse("").state, "idle");
    // Leniency ends here: the bytes FF FE are not valid UTF-8, and the text is refused as a whole
    // even though its first line is good. A caller of parse() has to be ready for the exception.
    EXPECT_THROW(DesktopUpdateStatus::parse("state=ready\n\xff\xfe"), std::runtime_error);
    // Unlike "abc", this value is a proper number, but one too large for a time, and it throws
    // instead of leaving the field unset.
    EXPECT_THROW(DesktopUpdateStatus::parse("checked_at=99999999999999999\n"), std::runtime_error);
    // The short form is what stands before the "+"; text without one is returned whole.
    EXPECT_EQ(DesktopUpdateStatus::shortVersion("1.0.5+54"), "1.0.5");
    EXPECT_EQ(DesktopUpdateStatus::shortVersion("1.0.5"), "1.0.5");
    EXPECT_EQ(DesktopUpdateStatus::shortVersion(""), "");
    EXPECT_TRUE(DesktopUpdateStatus::parse("state=ready\navailable=1.2.0\n").isReady());
    // The state alone is not enough: ready also needs an available version, and the panel's
    // restart button depends on this.
    EXPECT_FALSE(DesktopUpdateStatus::parse("state=ready\n").isReady());
}

TEST(UpdatePanel, RelativeTimesAndSizes) {
    const DateTime now = DateTime::local(2026, 5, 2, 12, 0);
    struct Row {
        std::int64_t seconds;
        const char* text;
    };
    // The rows sit on both sides of each change of unit, and parts of a unit are cut off, not
    // rounded: 23 h 59 min is still "23 h ago". The row with -30 is a time half a minute ahead of
    // now, as a clock set back can give, and reads "just now" instead of a negative age.
    for (const Row& r : std::vector<Row>{{59, "just now"},
                                         {-30, "just now"},
                                         {60, "1 min ago"},
                                         {59 * 60, "59 min ago"},
                                         {3600, "1 h ago"},
                                         {23 * 3600 + 59 * 60, "23 h ago"},
                                         {24 * 3600, "1 d ago"}}) {
        EXPECT_EQ(DesktopUpdatePanel::ago(now.plusSeconds(-r.seconds), now), r.text) << r.seconds;
    }
    EXPECT_EQ(DesktopUpdatePanel::mb(0), "0.0 MB");
    // A megabyte here is 1024 * 1024 bytes: 1572864 / 1048576 = 1.5.
    EXPECT_EQ(DesktopUpdatePanel::mb(1572864), "1.5 MB");
}

// A stand-in guard: its socket and its status file, in temporary folders.
struct FakeGuard {
    runner::testing::GuardRoots roots;
    std::unique_ptr<runner::testing::GuardListener> listener;

    void listen() {
        // A Unix socket's file can outlast its listener, and binding to a path that exists fails,
        // so a leftover is removed first.
        std::filesystem::remove(paths::guardSocketPath());
        listener = std::make_unique<runner::testing::GuardListener>(paths::guardSocketPath());
    }
    // With both the listener and its file gone, a command has nothing to connect to and is
    // refused.
    void stop() {
        listener.reset();
        std::filesystem::remove(paths::guardSocketPath());
    }
    void write(const std::string& text) {
        std::filesystem::create_directories(paths::updateDir());
        // The text goes to a second file in the same folder, which is then renamed over the status
        // file. The service polls while the tests write, and the rename lets it see either the old
        // text or the new one, never half of it.
        const auto tmp = paths::updateDir() / "status.tmp";
        // The stream is a temporary that ends with this statement, so the text is flushed and the
        // file closed before the rename.
        std::ofstream(tmp, std::ios::binary) << text;
        std::filesystem::rename(tmp, paths::updateStatusFile());
    }
    // The next command the guard received, while the app's event loop runs.
    std::string next(std::chrono::milliseconds wait = 20s) {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < end) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            std::string m = listener->Next(10);
            if (m != "<none>") return m;
        }
        return "<none>";
    }
};

// The guard is declared first, so its temporary folders are in place before the plugin is built
// and are still there when the plugin goes. A service from makeService() must not outlive this
// object, because its exit handler writes to exits through this; the tests declare the world
// before the service for that reason.
struct UpdateWorld {
    FakeGuard guard;
    std::shared_ptr<platform::FakeServiceControl> service = std::make_shared<platform::FakeServiceControl>();
    std::unique_ptr<runner::testing::PluginOnDefaultMessenger> plugin;
    std::vector<int> exits;

    UpdateWorld() {
        testsupport::ensureCoreApp();
        auto o = runner::testing::QuietPluginOptions("pc");
        // The fake takes the place of the system's service control, so the plugin does not reach
        // for a real service.
        o.serviceControl = service;
        plugin = std::make_unique<runner::testing::PluginOnDefaultMessenger>(std::move(o));
    }
    ~UpdateWorld() {
        plugin.reset();
    }
    // A service as one run of the app makes it, with short polls.
    std::unique_ptr<DesktopUpdateService> makeService() {
        auto s = std::make_unique<DesktopUpdateService>();
        s->setIntervals(40, 400, 120);
        // Exit codes are collected instead of ending the process, which lets a test go on past the
        // point where the app would close.
        s->setExitHandler([this](int code) { exits.push_back(code); });
        return s;
    }
};

QString title(const DesktopUpdatePanel& p) {
    return p.titleText()->text();
}
QString body(const DesktopUpdatePanel& p) {
    // isVisibleTo() asks whether the text would show if the panel did, so this works in the tests
    // that never show the panel. A hidden body reads as empty, and old text left in it cannot pass
    // a check.
    return p.bodyText()->isVisibleTo(&p) ? p.bodyText()->text() : QString();
}

TEST(UpdateClient, WithoutAStatusFileThePanelExplainsAndConfirmIsStillSent) {
    UpdateWorld world;
    world.guard.listen();
    auto service = world.makeService();
    DesktopUpdatePanel panel(QColor::fromRgba(0xFFFF6A3D), service.get());
    runSync(service->start());
    // Presence follows the status file, not the socket: the guard is listening here, but it has
    // written nothing.
    EXPECT_FALSE(service->updaterPresent());
    EXPECT_EQ(title(panel), "TAVIX for Linux");
    EXPECT_EQ(body(panel), "Automatic updates start once the TavixGuard service runs on this computer.");
    EXPECT_FALSE(panel.restartButton()->isVisibleTo(&panel));
    EXPECT_FALSE(panel.checkButton()->isVisibleTo(&panel));
    EXPECT_EQ(world.guard.next(), "#update:confirm");
}

TEST(UpdateClient, ABuildWithoutUpdatesSaysSoInOneLineAndOffersNoCheck) {
    UpdateWorld world;
    world.guard.listen();
    world.guard.write("state=unavailable\ncurrent=1.0.5+54\nerror=Updates are not set up for this build.\n");
    auto service = world.makeService();
    DesktopUpdatePanel panel(QColor::fromRgba(0xFFFF6A3D), service.get());
    runSync(service->start());
    // An "unavailable" state still counts as an updater being present, because the file exists.
    // The body is then the file's own error text, not the hint about starting the service.
    EXPECT_TRUE(service->updaterPresent());
    EXPECT_EQ(title(panel), "TAVIX 1.0.5");
    EXPECT_EQ(body(panel), "Updates are not set up for this build.");
    EXPECT_FALSE(panel.restartButton()->isVisibleTo(&panel));
    EXPECT_FALSE(panel.checkButton()->isVisibleTo(&panel));
}

// One update from end to end, each step building on the one before. The test plays the guard by
// writing the status file and reading the commands that arrive; the service takes up a new state
// on a later poll, hence the runUntil() waits before the panel is checked.
TEST(UpdateClient, WalksIdleCheckingDownloadingReadyRestartInstallingInstalledConfirm) {
    UpdateWorld world;
    FakeGuard& guard = world.guard;
    guard.listen();
    // 90 minutes back shows as "1 h ago", since ago() cuts off the half hour. The file holds the
    // time as milliseconds since the epoch.
    const std::int64_t checked = DateTime::now().plusMinutes(-90).millisecondsSinceEpoch();
    guard.write("state=idle\ncurrent=1.0.0+50\nchecked_at=" + std::to_string(checked) + "\nupdated_at=1\n");

    auto service = world.makeService();
    DesktopUpdatePanel panel(QColor::fromRgba(0xFFFF6A3D), service.get());
    DesktopUpdateRailCard card(true, QColor::fromRgba(0xFF3A7BFF), new QWidget(), service.get());
    panel.resize(600, 300);
    panel.show();
    runSync(service->start());

    // idle
    EXPECT_EQ(title(panel), "TAVIX 1.0.0");
    EXPECT_EQ(body(panel), "You are on the latest version. Checked 1 h ago.");
    EXPECT_EQ(panel.actionButton()->label(), "Check for updates");
    EXPECT_TRUE(card.showsFallback());
    EXPECT_EQ(guard.next(), "#update:confirm");  // the start-up confirm

    // checking: the button asks the guard; the panel changes at once
    QTest::mouseClick(panel.checkButton(), Qt::LeftButton);
    EXPECT_EQ(guard.next(), "#update:check");
    // The file still says "idle" at this point. The service moves to "checking" by itself once the
    // guard has taken the command, so the user sees an answer before the guard writes anything.
    ASSERT_TRUE(runUntil([&] { return service->status().state == "checking"; }, 10s));
    EXPECT_EQ(title(panel), "Checking for updates…");
    EXPECT_EQ(body(panel), "You have TAVIX 1.0.0.");
    EXPECT_EQ(panel.actionButton()->label(), "Working…");
    EXPECT_FALSE(panel.actionButton()->isEnabled());

    // downloading
    guard.write(
        "state=downloading\ncurrent=1.0.0+50\navailable=1.1.0+61\ndownloaded=1572864\ntotal=3145728\n");
    ASSERT_TRUE(runUntil([&] { return service->status().state == "downloading"; }, 10s));
    EXPECT_EQ(title(panel), "Downloading TAVIX 1.1.0");
    // 1572864 and 3145728 bytes are 1.5 and 3.0 MB, and the bar's 0.5 comes from the same pair.
    EXPECT_EQ(body(panel), "1.5 MB of 3.0 MB · only the changed parts are downloaded.");
    EXPECT_TRUE(panel.progressBar()->isVisibleTo(&panel));
    EXPECT_DOUBLE_EQ(panel.progressBar()->value(), 0.5);
    EXPECT_FALSE(panel.actionButton()->isEnabled());

    // ready
    guard.write("state=ready\ncurrent=1.0.0+50\navailable=1.1.0+61\nnotes=Faster start.\n");
    ASSERT_TRUE(runUntil([&] { return service->status().state == "ready"; }, 10s));
    EXPECT_EQ(title(panel), "TAVIX 1.1.0 is ready");
    EXPECT_EQ(body(panel), "Restart TAVIX to finish updating. It takes a few seconds.");
    EXPECT_EQ(panel.notesText()->text(), "What’s new: Faster start.");
    // actionButton() is whichever button fits the state: it was the check button up to here and is
    // now the restart button.
    EXPECT_EQ(panel.actionButton(), panel.restartButton());
    EXPECT_EQ(panel.actionButton()->label(), "Restart to update");
    EXPECT_FALSE(panel.progressBar()->isVisibleTo(&panel));
    EXPECT_FALSE(card.showsFallback());
    EXPECT_EQ(card.readyLine()->text(), "TAVIX 1.1.0 is downloaded.");

    // restart: accepted, but the process stays until the guard says it is installing
    QTest::mouseClick(panel.restartButton(), Qt::LeftButton);
    EXPECT_EQ(guard.next(), "#update:install");
    // The flag is set by the accepted command while the file still says "ready". It changes both
    // the panel's and the card's texts and disables the panel's button, so a second install cannot
    // be asked for by clicking again.
    ASSERT_TRUE(runUntil([&] { return service->restarting(); }, 10s));
    EXPECT_EQ(panel.actionButton()->label(), "Restarting…");
    EXPECT_FALSE(panel.actionButton()->isEnabled());
    EXPECT_EQ(title(panel), "Installing TAVIX 1.1.0");
    EXPECT_EQ(body(panel), "TAVIX will open again in a few seconds.");
    EXPECT_EQ(card.restartButton()->label(), "Restarting…");
    QTest::qWait(300);  // several polls still reading "ready"
    EXPECT_TRUE(world.exits.empty());

    // installing: now the process ends, with 0
    guard.write("state=installing\ncurrent=1.0.0+50\navailable=1.1.0+61\n");
    ASSERT_TRUE(runUntil([&] { return !world.exits.empty(); }, 10s));
    // Comparing the whole list also shows that the handler ran just once.
    EXPECT_EQ(world.exits, std::vector<int>{0});
    service.reset();

    // installed: the next run starts while the guard is restarting and misses the first confirm
    guard.stop();
    // The current version is now the one that was available before. The new service object below
    // stands for the restarted app and knows about the update only from this file.
    guard.write("state=installed\ncurrent=1.1.0+61\navailable=1.1.0+61\n");
    auto next = world.makeService();
    DesktopUpdatePanel after(QColor::fromRgba(0xFFFF6A3D), next.get());
    runSync(next->start());
    EXPECT_EQ(title(after), "Updated to TAVIX 1.1.0");
    EXPECT_EQ(body(after), "You are on the latest version.");
    QTest::qWait(400);  // the start-up confirm found no guard
    // The confirm stays owed until a guard has taken it; a failed attempt does not use it up.
    EXPECT_TRUE(next->confirmOwed());

    // confirm: sent again on a poll while the file says "installed", until it gets through
    guard.listen();
    EXPECT_EQ(guard.next(), "#update:confirm");
    ASSERT_TRUE(runUntil([&] { return !next->confirmOwed(); }, 10s));
    guard.write("state=current\ncurrent=1.1.0+61\n");
    QTest::qWait(300);
    // Next(0) does not wait, so the event loop runs for 300 ms first to give an unwanted second
    // confirm time to arrive.
    EXPECT_EQ(guard.listener->Next(0), "<none>");  // once through, no more confirms
}

TEST(UpdateClient, AnInstallThatFailsClearsRestartingAndShowsTheFailure) {
    UpdateWorld world;
    world.guard.listen();
    world.guard.write("state=ready\ncurrent=1.0.0+50\navailable=1.1.0+61\n");
    auto service = world.makeService();
    DesktopUpdatePanel panel(QColor::fromRgba(0xFFFF6A3D), service.get());
    runSync(service->start());
    // The start-up confirm is taken off the listener first, or it would be read in place of the
    // install command below.
    EXPECT_EQ(world.guard.next(), "#update:confirm");
    runSync(service->restartToUpdate());
    EXPECT_EQ(world.guard.next(), "#update:install");
    EXPECT_TRUE(service->restarting());

    world.guard.write("state=failed\ncurrent=1.0.0+50\nerror=The download could not be verified.\n");
    // A "failed" state ends the restart that was pending. The panel goes back to the running
    // version with the file's error as its body, and offers a new check.
    ASSERT_TRUE(runUntil([&] { return !service->restarting(); }, 10s));
    EXPECT_EQ(title(panel), "TAVIX 1.0.0");
    EXPECT_EQ(body(panel), "The download could not be verified.");
    EXPECT_EQ(panel.actionButton()->label(), "Check for updates");
    EXPECT_TRUE(world.exits.empty());

    // The guard went back to "current" without installing: a failure as well.
    world.guard.write("state=ready\ncurrent=1.0.0+50\navailable=1.1.0+61\n");
    ASSERT_TRUE(runUntil([&] { return service->status().isReady(); }, 10s));
    runSync(service->restartToUpdate());
    EXPECT_EQ(world.guard.next(), "#update:install");
    // The meaning of "current" depends on the pending restart: after an install command it says
    // that nothing was installed. The file gives no error here, so the panel shows a general text.
    world.guard.write("state=current\ncurrent=1.0.0+50\n");
    ASSERT_TRUE(runUntil([&] { return !service->restarting(); }, 10s));
    EXPECT_EQ(title(panel), "Update not completed");
    EXPECT_EQ(body(panel), "The update was not installed. TAVIX will try again.");
    EXPECT_TRUE(world.exits.empty());
}

TEST(UpdateClient, ARefusedCommandChangesNothing) {
    UpdateWorld world;  // no guard listening: every command is refused
    world.guard.write("state=ready\ncurrent=1.0.0+50\navailable=1.2.0+61\n");
    auto service = world.makeService();
    DesktopUpdatePanel panel(QColor::fromRgba(0xFFFF6A3D), service.get());
    runSync(service->start());
    runSync(service->restartToUpdate());
    // The flag waits for the guard's acceptance. After a refusal the button stays enabled and the
    // user can try again.
    EXPECT_FALSE(service->restarting());
    EXPECT_EQ(panel.actionButton()->label(), "Restart to update");
    EXPECT_TRUE(panel.actionButton()->isEnabled());

    world.guard.write("state=ready\ncurrent=1.0.0+50\navailable=\n");  // ready without a version
    // pollOnce() reads the file right away, so the panel can be checked without waiting for the
    // timer.
    runSync(service->pollOnce());
    // The two spaces are expected: the version between them is empty. Without a version isReady()
    // is false, so the action falls back to the check button.
    EXPECT_EQ(title(panel), "TAVIX  is ready");
    EXPECT_EQ(panel.actionButton()->label(), "Check for updates");
    runSync(service->checkNow());
    // A refused check does not move the state to "checking", as an accepted one does; the panel
    // would otherwise show work that nobody is doing.
    EXPECT_EQ(service->status().state, "ready");

    world.guard.write("state=failed\n");
    runSync(service->pollOnce());
    EXPECT_EQ(title(panel), "Update not completed");
    EXPECT_EQ(body(panel), "The last update check did not complete. TAVIX will try again.");
    world.guard.write("state=downloading\navailable=2.0.0\ntotal=0\n");
    runSync(service->pollOnce());
    // With a total of 0 there is no fraction to show, so the sizes drop out of the text and the
    // bar is hidden.
    EXPECT_EQ(body(panel), "Only the changed parts are downloaded.");
    EXPECT_FALSE(panel.progressBar()->isVisibleTo(&panel));
}

TEST(UpdateClient, NotesAloneDoNotNotify) {
    UpdateWorld world;
    world.guard.write("state=ready\navailable=1.2.0\nnotes=one\n");
    auto service = world.makeService();
    // start() is not called, so the reads are the ones made here by hand. This first one sets the
    // state to compare with, and the signal is connected after it so that its own change is not
    // counted.
    runSync(service->pollOnce());
    int notices = 0;
    QObject::connect(service.get(), &DesktopUpdateService::changed, [&] { ++notices; });
    world.guard.write("state=ready\navailable=1.2.0\nnotes=two\ntotal=5\n");
    runSync(service->pollOnce());
    // In this state new notes and a new total are stored but not announced. A listener that needs
    // the latest notes has to read status() instead of waiting for changed().
    EXPECT_EQ(notices, 0);
    EXPECT_EQ(service->status().notes, "two");
    world.guard.write("state=ready\navailable=1.2.0\nnotes=two\ntotal=5\nerror=x\n");
    runSync(service->pollOnce());
    EXPECT_EQ(notices, 1);
}

}  // namespace
}  // namespace tavix
