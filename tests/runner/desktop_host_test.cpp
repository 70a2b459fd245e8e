// The normal run's engine side in process (offscreen): the app module from the build's data
// folder fills the main window, which appears on the app's first frame.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QDir>
#include <QLayout>
#include <QSignalSpy>

#include <functional>

#include "engine/method_channel.h"
#include "runner/desktop_host.h"
#include "runner/host_window.h"
#include "tests/support/scoped_env.h"
#include "tests/support/task_wait.h"
#include "tests/support/temp_dir.h"

namespace tavix::runner {
namespace {

// The nodes of the window a reader can focus that have no name or no role but a plain container's.
QStringList unnamedStops(QWidget* window) {
    QStringList out;
    std::function<void(QAccessibleInterface*, int)> walk = [&](QAccessibleInterface* i, int depth) {
        if (!i || !i->isValid() || depth > 80) return;
        const QAccessible::State s = i->state();
        const QAccessible::Role role = i->role();
        if (s.focusable && !s.invisible && !s.disabled &&
            (i->text(QAccessible::Name).trimmed().isEmpty() || role == QAccessible::Client ||
             role == QAccessible::Pane || role == QAccessible::NoRole))
            out << QStringLiteral("%1 \"%2\" (role %3)")
                       .arg(QLatin1String(i->object() ? i->object()->metaObject()->className() : "?"),
                            i->text(QAccessible::Name))
                       .arg(static_cast<int>(role));
        for (int k = 0; k < i->childCount(); ++k) walk(i->child(k), depth + 1);
    };
    walk(QAccessible::queryAccessibleInterface(window), 0);
    return out;
}

TEST(DesktopHost, AppModuleFillsTheWindowWhichAppearsOnTheFirstFrame) {
    const std::filesystem::path data = std::filesystem::path(qgetenv("TAVIX_BIN_DIR").toStdString()) / "data";
    ASSERT_TRUE(std::filesystem::exists(data / "libapp.so")) << data;
    testsupport::TempDir appData;  // the app opens its stores there
    testsupport::ScopedEnv appDataEnv("APPDATA", appData.path().string());
    HostWindow window;
    EXPECT_EQ(window.windowTitle(), "Tavix");
    EXPECT_EQ(window.size(), QSize(1280, 720));
    EXPECT_EQ(window.minimumSize(), QSize(640, 480));
    {
        DesktopHost host(window, data, {"--x"});
        QSignalSpy shown(&host, &DesktopHost::windowShown);
        ASSERT_TRUE(host.Start()) << host.errorString().toStdString();
        EXPECT_FALSE(window.isVisible());  // hidden until the app's first frame
        ASSERT_TRUE(shown.wait(60000));
        EXPECT_TRUE(window.isVisible());
        EXPECT_EQ(window.Content()->layout()->count(), 1);  // the app's root view
        // The window around the app's view is no Tab stop of its own: a reader finds no stop
        // without a name.
        const QStringList stops = unnamedStops(&window);
        EXPECT_TRUE(stops.isEmpty()) << stops.join(QLatin1Char('\n')).toStdString();
        // The five boxes were opened before the root view was built.
        for (const char* box : {"focus_sessions", "daily_stats", "activity_logs", "scheduled_sessions",
                                "streak_events"})
            EXPECT_TRUE(std::filesystem::exists(appData.path() / "Tavix" / "Tavix" / "hive" /
                                                (std::string(box) + ".hive")))
                << box;

        // The app's channel reaches the plugin through the host's messenger.
        engine::MethodChannel app(host.Messenger(), "tavix/device_control");
        auto r = testsupport::runSync(app.call("hasUsageAccess"));
        EXPECT_EQ(r.value(), engine::EncodableValue(true));

        QString out = QString::fromLocal8Bit(qgetenv("TAVIX_TEST_OUT"));
        if (!out.isEmpty()) {
            QDir().mkpath(out);
            EXPECT_TRUE(window.grab().save(out + "/tavix_main_window_offscreen.png"));
        }
        auto cache = host.Plugin()->Cache();
        host.Stop();
        EXPECT_EQ(host.Plugin(), nullptr);
        EXPECT_EQ(window.Content()->layout()->count(), 0);
        cache->WaitIdle(std::chrono::seconds(30));
    }
}

TEST(DesktopHost, MissingAppModuleIsAnError) {
    testsupport::TempDir empty;
    HostWindow window;
    DesktopHost host(window, empty.path(), {});
    EXPECT_FALSE(host.Start());
    EXPECT_FALSE(host.errorString().isEmpty());
    EXPECT_FALSE(window.isVisible());
    if (host.Plugin()) host.Plugin()->Cache()->WaitIdle(std::chrono::seconds(30));
}

}  // namespace
}  // namespace tavix::runner
