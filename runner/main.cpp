// The desktop program: the blocked notice (--blocked=<exe name>), a hand-over to the copy that
// already runs in this session, or the normal run with the main window hosting the app module.
#include <QApplication>

#include <cstdio>

#include "platform/paths.h"
#include "runner/audio_warnings.h"
#include "runner/blocked_notice.h"
#include "runner/command_line.h"
#include "runner/desktop_host.h"
#include "runner/host_window.h"
#include "runner/legacy_data.h"
#include "runner/single_instance.h"

using namespace tavix::runner;

int main(int argc, char** argv) {
    std::vector<std::string> arguments = CommandLineArguments(argc, argv);

    // The blocked notice runs beside the normal copy and never touches it.
    if (std::string blocked = ParseBlockedArgument(arguments); !blocked.empty()) {
        QApplication app(argc, argv);
        return RunBlockedNotice(blocked);
    }

    InstanceLock lock(InstanceLockPath(kInstanceName));
    if (lock.Acquire() == InstanceLock::State::HeldElsewhere) {
        // Another copy runs: ask it to come to the front and leave (also when it cannot be reached).
        AskRunningCopyToRaise(InstanceSocketPath(kInstanceName), std::chrono::seconds(3));
        return 0;
    }

    MigrateLegacyDataFolder();
    QuietAudioBackendWarnings();

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tavix"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tavix"));
    QApplication::setDesktopFileName(QStringLiteral("tavix"));

    int rc = 0;
    {
        HostWindow window;
        // A main window destroyed by someone else ends the program, as closing it does: no copy
        // without a window stays behind.
        QObject::connect(&window, &HostWindow::lost, &app, [] {
            std::fputs("tavix: the main window was destroyed; ending\n", stderr);
            QApplication::quit();
        });
        InstanceServer server(InstanceSocketPath(kInstanceName));
        QObject::connect(&server, &InstanceServer::raiseRequested, &window, &HostWindow::RaiseAndFocus);

        DesktopHost host(window, tavix::paths::executableDir() / "data", arguments);
        // A blocked-notice start reports each program the guard ended: one violation, worded by
        // what blocks it.
        server.SetBlockedHandler([&host](const std::string& exeName) {
            return AnswerGuardKill(host.Plugin() ? host.Plugin()->Enforcer() : nullptr, exeName);
        });
        server.Listen();
        if (host.Start()) {
            rc = QApplication::exec();
        } else {
            std::fprintf(stderr, "tavix: %s\n", host.errorString().toLocal8Bit().constData());
            rc = 1;
        }
        // The plugin has started an inventory scan either way: give it a moment to end before
        // the process tears down what it uses.
        std::shared_ptr<AppsCache> cache = host.Plugin() ? host.Plugin()->Cache() : nullptr;
        host.Stop();
        if (cache) cache->WaitIdle(std::chrono::seconds(2));
    }
    return rc == 0 ? 0 : 1;
}
