// "runner_tests --x11-host": the desktop program's enforcement side on a real X display, driven by
// the X11 tests through stdin. It shows the main window, serves the device-control channel with the
// enforcer on the X11 window system, and answers one line per command line:
//   enforce <on 0|1> <managed 0|1> <apps,...> [source]
//                                                syncEnforcement (focus session active, mode "strict"),
//                                                with that source for every app when given
//   friction <apps,...>                          syncAppCategories
//   grant <app> <minutes>                        grantChallengeBreak
//   violations | challenge | usage               the consume and usage methods (their text, or <none>)
//   advance <ms>                                 moves the enforcer's clock, then checks the grants
//   flush                                        waits until the pushed policies are written
//   shield                                       "shown <label>" or "hidden"
//   current                                      the program whose time in front runs, or <none>
//   notice                                       "closed|<kind>|<body>|<hint>", "open|..." or "hidden"
// Like the desktop program it serves its instance socket (in $XDG_RUNTIME_DIR), on which a
// blocked-notice start reports each program the guard ended.
#include <unistd.h>

#include <QApplication>
#include <QDateTime>
#include <QSocketNotifier>

#include <cstdio>
#include <iostream>
#include <sstream>

#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "engine/plugin_registrar.h"
#include "plugin_options.h"
#include "runner/blocked_notice.h"
#include "runner/device_control_plugin.h"
#include "runner/guard_policy.h"
#include "runner/host_window.h"
#include "runner/single_instance.h"
#include "runner/window_system_desktop.h"
#include "tests/support/manual_clock.h"
#include "tests/support/task_wait.h"

namespace tavix::runner::testing {

namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;

EncodableValue ListOf(const std::string& csv) {
    EncodableList out;
    std::stringstream in(csv);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty() && item != "-") out.emplace_back(item);
    return EncodableValue(std::move(out));
}

}  // namespace

int RunX11Host(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    int one = 1;
    QApplication app(one, argv);
    // Noon of today: the tests move this clock by up to an hour, and a day's usage starts again at
    // local midnight.
    const QDateTime noon(QDate::currentDate(), QTime(12, 0));
    testsupport::ManualClock clock(noon.toMSecsSinceEpoch() * 1000);

    auto windows = platform::OpenX11WindowSystem();
    if (!windows) {
        std::puts("no-display");
        return 1;
    }
    HostWindow window;
    window.show();
    WindowSystemDesktop desktop(std::move(windows));
    engine::InProcessMessenger messenger;
    engine::PluginRegistry registry(&messenger);
    DeviceControlPlugin::Options o = QuietPluginOptions("x11-host");
    o.desktop = &desktop;
    o.clock = &clock;
    DeviceControlPlugin plugin(registry, std::move(o));
    desktop.Start();
    engine::MethodChannel channel(&messenger, "tavix/device_control");
    InstanceServer instance(InstanceSocketPath(kInstanceName));
    instance.SetBlockedHandler(
        [&plugin](const std::string& exe) { return AnswerGuardKill(plugin.Enforcer(), exe); });
    instance.Listen();

    auto call = [&](const std::string& method, EncodableValue args = EncodableValue()) {
        return testsupport::runSync(channel.call(method, std::move(args))).value();
    };
    auto text = [](const EncodableValue& v) {
        const std::string* s = v.getIf<std::string>();
        return s && !s->empty() ? *s : std::string("<none>");
    };

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string buffer;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char chunk[4096];
        ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            QApplication::quit();
            return;
        }
        buffer.append(chunk, static_cast<size_t>(n));
        for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
            std::stringstream line(buffer.substr(0, nl));
            buffer.erase(0, nl + 1);
            std::string cmd, a, b, c, d;
            line >> cmd >> a >> b >> c >> d;
            std::string reply = "ok";
            if (cmd == "enforce") {
                EncodableMap sources;
                const EncodableValue apps = ListOf(c);
                if (!d.empty())
                    for (const EncodableValue& app : *apps.getIf<EncodableList>())
                        sources[*app.getIf<std::string>()] = d;
                call("syncEnforcement", EncodableMap{{"enabled", a == "1"},
                                                     {"focusSessionActive", true},
                                                     {"managedActive", b == "1"},
                                                     {"disciplineMode", "strict"},
                                                     {"activeTaskTitle", ""},
                                                     {"blockedApps", apps},
                                                     {"blockSources", std::move(sources)}});
            } else if (cmd == "friction") {
                call("syncAppCategories", EncodableMap{{"frictionApps", ListOf(a)}});
            } else if (cmd == "grant") {
                call("grantChallengeBreak", EncodableMap{{"packageName", a}, {"minutes", std::stoi(b)}});
            } else if (cmd == "violations") {
                reply = text(call("consumePendingFocusViolations"));
            } else if (cmd == "challenge") {
                reply = text(call("consumePendingChallenge"));
            } else if (cmd == "usage") {
                reply = text(call("getUsageToday"));
            } else if (cmd == "advance") {
                clock.advanceMillis(std::stoll(a));
                plugin.CheckGrants();
            } else if (cmd == "flush") {
                reply = WaitForGuardPolicyPushes(std::chrono::seconds(30)) ? "ok" : "timeout";
            } else if (cmd == "current") {
                const std::string& current = plugin.Enforcer()->CurrentApp();
                reply = current.empty() ? std::string("<none>") : current;
            } else if (cmd == "shield") {
                reply =
                    desktop.Shield().Shown() ? "shown " + desktop.Shield().Label().toStdString() : "hidden";
            } else if (cmd == "notice") {
                const ShieldOverlay& s = desktop.Shield();
                reply = !s.Shown() ? std::string("hidden")
                                   : (s.ProgramClosed() ? "closed|" : "open|") + s.Kind().toStdString() +
                                         "|" + s.BodyText().toStdString() + "|" + s.HintText().toStdString();
            } else {
                reply = "unknown";
            }
            std::printf("%s\n", reply.c_str());
            std::fflush(stdout);
        }
    });
    std::printf("ready %llu\n", static_cast<unsigned long long>(window.winId()));
    std::fflush(stdout);
    int rc = QApplication::exec();
    // The inventory refresh the plugin started reads the clock above: it ends first.
    plugin.Cache()->WaitIdle(std::chrono::seconds(30));
    return rc;
}

}  // namespace tavix::runner::testing
