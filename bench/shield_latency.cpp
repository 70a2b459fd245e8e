// bench-libs: runner_core
// From the activation of a blocked window to the shield being mapped (its first expose), on a
// private Xvfb display with openbox, over 100 activations. The blocked program is a child of this
// process with one plain X11 window; the enforcer runs on the real X11 window system.
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/app_identity.h"
#include "platform/window_system.h"
#include "runner/foreground_enforcer.h"
#include "runner/window_system_desktop.h"
#include "tests/runner/x_session.h"

using namespace tavix;
using Steady = std::chrono::steady_clock;

namespace {

// The blocked program: one mapped window; its id goes to the pipe.
[[noreturn]] void RunBlockedWindow(int out) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) _exit(1);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t w = xcb_generate_id(c);
    uint32_t values[] = {screen->white_pixel};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 50, 50, 640, 480, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL, values);
    const char title[] = "Game Window";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, sizeof title - 1, title);
    xcb_map_window(c, w);
    xcb_flush(c);
    [[maybe_unused]] ssize_t n = ::write(out, &w, sizeof w);
    ::close(out);
    while (xcb_generic_event_t* ev = xcb_wait_for_event(c)) std::free(ev);
    _exit(0);
}

class ExposeWatch : public QObject {
  public:
    bool armed = false;
    Steady::time_point at;
    QEventLoop* loop = nullptr;
    bool eventFilter(QObject*, QEvent* e) override {
        if (armed && e->type() == QEvent::Expose) {
            at = Steady::now();
            armed = false;
            if (loop) loop->quit();
        }
        return false;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (!runner::testing::XSession::Available()) {
        std::puts("shield_latency: skipped (Xvfb, openbox, xdotool or xprop missing)");
        return 0;
    }
    runner::testing::XSession x;  // sets DISPLAY
    if (!x.Ok()) {
        std::puts("shield_latency: skipped (no X display)");
        return 0;
    }
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        RunBlockedWindow(fds[1]);
    }
    ::close(fds[1]);
    xcb_window_t blocked = 0;
    if (::read(fds[0], &blocked, sizeof blocked) != sizeof blocked) return 1;
    ::close(fds[0]);

    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    auto driver = platform::OpenX11WindowSystem();
    runner::WindowSystemDesktop desktop(platform::OpenX11WindowSystem());
    runner::ForegroundEnforcer enforcer(&desktop, nullptr, "tavix.exe");
    desktop.Start();
    std::string identity = ExeIdentityFromPath(platform::ExecutableOfProcess(child));
    enforcer.SetBlockedApps({identity});
    enforcer.SetModeAndTask("strict", "");
    enforcer.SetEnabled(true);

    runner::ShieldOverlay& shield = desktop.Shield();
    shield.winId();  // the native window exists from here on
    ExposeWatch watch;
    shield.windowHandle()->installEventFilter(&watch);

    auto settle = [](int ms) {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    };
    settle(300);

    const int warmUp = 5, runs = 100;
    std::vector<double> ms;
    int missed = 0;
    for (int i = 0; i < warmUp + runs; ++i) {
        desktop.HideShield();
        settle(40);
        QEventLoop loop;
        watch.loop = &loop;
        watch.armed = true;
        QTimer timeout;
        timeout.setSingleShot(true);
        QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
        timeout.start(5000);
        Steady::time_point start = Steady::now();
        driver->Activate(blocked);
        loop.exec();
        watch.loop = nullptr;
        if (watch.armed) {
            watch.armed = false;
            ++missed;
            continue;
        }
        if (i >= warmUp) ms.push_back(std::chrono::duration<double, std::milli>(watch.at - start).count());
    }
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    if (ms.empty()) {
        std::printf("shield_latency: no activation reached the shield (%d missed)\n", missed);
        return 1;
    }
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<size_t>(p * (ms.size() - 1) + 0.5))]; };
    std::printf("shield_latency: activation -> shield mapped over %zu activations (%d missed): p50 %.2f ms, "
                "p95 %.2f ms, max %.2f ms\n",
                ms.size(), missed, pct(0.50), pct(0.95), ms.back());
    return 0;
}
