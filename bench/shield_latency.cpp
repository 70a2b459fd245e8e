// bench-libs: runner_core
// From a blocked window showing up to the shield being mapped (its first expose), on a private Xvfb
// display with openbox, over 100 runs each:
//   focusable   a window that takes the focus is activated (it becomes the active window);
//   no focus    a window that never takes the focus (input hint false, no WM_TAKE_FOCUS, like
//               xclock) is mapped: it never becomes active, the shield follows the window stack.
// Beside each, the same path through a bare xcb reactor (about 60 lines: watch the root window's
// property, map an override-redirect window, wait for its expose): the floor of this display.
// The blocked programs are children of this process with one plain X11 window each; the enforcer
// runs on the real X11 window system.
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "common/app_identity.h"
#include "platform/window_system.h"
#include "runner/foreground_enforcer.h"
#include "runner/window_system_desktop.h"
#include "tests/runner/x_session.h"

using namespace tavix;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kWarmUp = 5, kRuns = 100;

// A blocked program: one window, its id written to `out`. With a command pipe (noFocus), the
// window never takes the focus, starts unmapped and is mapped for every byte read from `in`.
[[noreturn]] void RunBlockedWindow(int out, int in, bool noFocus) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) _exit(1);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t w = xcb_generate_id(c);
    uint32_t values[] = {screen->white_pixel};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 50, 50, 640, 480, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL, values);
    const char* title = noFocus ? "Clock Window" : "Game Window";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, std::strlen(title), title);
    if (noFocus) {
        xcb_icccm_wm_hints_t hints{};
        xcb_icccm_wm_hints_set_input(&hints, 0);
        xcb_icccm_wm_hints_set_normal(&hints);
        xcb_icccm_set_wm_hints(c, w, &hints);
    } else {
        xcb_map_window(c, w);
    }
    xcb_flush(c);
    [[maybe_unused]] ssize_t n = ::write(out, &w, sizeof w);
    ::close(out);
    if (!noFocus) {
        while (xcb_generic_event_t* ev = xcb_wait_for_event(c)) std::free(ev);
        _exit(0);
    }
    char cmd;
    while (::read(in, &cmd, 1) == 1) {
        xcb_map_window(c, w);
        xcb_flush(c);
        while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) std::free(ev);
    }
    _exit(0);
}

struct Child {
    pid_t pid = -1;
    xcb_window_t window = 0;
    int commands = -1;  // write end of the no-focus child's command pipe
    void Map() const {
        char m = 'm';
        [[maybe_unused]] ssize_t n = ::write(commands, &m, 1);
    }
};

Child StartChild(bool noFocus) {
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) std::exit(1);
    Child child;
    child.pid = ::fork();
    if (child.pid == 0) {
        ::close(out[0]);
        ::close(in[1]);
        RunBlockedWindow(out[1], in[0], noFocus);
    }
    ::close(out[1]);
    ::close(in[0]);
    if (::read(out[0], &child.window, sizeof child.window) != sizeof child.window) std::exit(1);
    ::close(out[0]);
    child.commands = in[1];
    return child;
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

void Settle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Figures {
    std::vector<double> ms;
    int missed = 0;
};

void Report(const char* what, Figures f) {
    if (f.ms.empty()) {
        std::printf("shield_latency: %-34s no run reached the shield (%d missed)\n", what, f.missed);
        return;
    }
    std::sort(f.ms.begin(), f.ms.end());
    auto pct = [&](double p) { return f.ms[std::min(f.ms.size() - 1, static_cast<size_t>(p * (f.ms.size() - 1) + 0.5))]; };
    std::printf("shield_latency: %-34s p50 %6.2f ms  p95 %6.2f ms  max %6.2f ms  (%zu runs, %d missed)\n", what,
                pct(0.50), pct(0.95), f.ms.back(), f.ms.size(), f.missed);
}

// The shield through the desktop program's enforcer: `trigger` shows the blocked window.
Figures MeasureShield(runner::WindowSystemDesktop& desktop, const std::function<void()>& trigger) {
    runner::ShieldOverlay& shield = desktop.Shield();
    ExposeWatch watch;
    shield.windowHandle()->installEventFilter(&watch);
    Figures f;
    for (int i = 0; i < kWarmUp + kRuns; ++i) {
        desktop.HideShield();
        // A window both mapped and activated is reported twice; the later report lands here.
        Settle(100);
        desktop.HideShield();
        QEventLoop loop;
        watch.loop = &loop;
        watch.armed = true;
        QTimer timeout;
        timeout.setSingleShot(true);
        QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
        timeout.start(5000);
        Steady::time_point start = Steady::now();
        trigger();
        loop.exec();
        watch.loop = nullptr;
        if (watch.armed) {
            watch.armed = false;
            ++f.missed;
            continue;
        }
        if (i >= kWarmUp) f.ms.push_back(std::chrono::duration<double, std::milli>(watch.at - start).count());
    }
    shield.windowHandle()->removeEventFilter(&watch);
    desktop.HideShield();
    Settle(100);
    return f;
}

// The bare reactor: on its own connection it watches the root window's `atom`, and when `shown`
// says the blocked window is there, maps a full-screen override-redirect window and waits for its
// expose; then it iconifies the blocked window, as the enforcer does.
Figures MeasureReactor(xcb_window_t blocked, const char* atomName, const std::function<void()>& trigger) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_ewmh_connection_t ewmh;
    xcb_ewmh_init_atoms_replies(&ewmh, xcb_ewmh_init_atoms(c, &ewmh), nullptr);
    auto intern = [c](const char* name) {
        xcb_intern_atom_reply_t* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
        const xcb_atom_t atom = a ? a->atom : XCB_NONE;
        std::free(a);
        return atom;
    };
    const xcb_atom_t watched = intern(atomName), changeState = intern("WM_CHANGE_STATE");
    uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_window_t overlay = xcb_generate_id(c);
    uint32_t values[] = {screen->black_pixel, 1, XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, overlay, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_flush(c);
    auto viewable = [&](xcb_window_t w) {
        xcb_get_window_attributes_reply_t* r = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
        bool v = r && r->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(r);
        return v;
    };
    auto shown = [&] {
        if (watched == ewmh._NET_ACTIVE_WINDOW) {
            xcb_window_t active = XCB_NONE;
            xcb_ewmh_get_active_window_reply(&ewmh, xcb_ewmh_get_active_window(&ewmh, 0), &active, nullptr);
            return active == blocked;
        }
        return viewable(blocked);
    };
    Figures f;
    for (int i = 0; i < kWarmUp + kRuns; ++i) {
        xcb_unmap_window(c, overlay);
        xcb_flush(c);
        ::usleep(40000);
        while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) std::free(ev);
        Steady::time_point start = Steady::now(), end{};
        trigger();
        bool mapped = false;
        const auto deadline = start + std::chrono::seconds(5);
        while (end == Steady::time_point{} && Steady::now() < deadline) {
            xcb_generic_event_t* ev = xcb_poll_for_event(c);
            if (!ev) {
                ::usleep(50);
                continue;
            }
            const int type = ev->response_type & 0x7F;
            if (!mapped && type == XCB_PROPERTY_NOTIFY &&
                reinterpret_cast<xcb_property_notify_event_t*>(ev)->atom == watched && shown()) {
                xcb_map_window(c, overlay);
                xcb_flush(c);
                mapped = true;
            } else if (mapped && type == XCB_EXPOSE && reinterpret_cast<xcb_expose_event_t*>(ev)->window == overlay) {
                end = Steady::now();
            }
            std::free(ev);
        }
        xcb_client_message_event_t iconify{};
        iconify.response_type = XCB_CLIENT_MESSAGE;
        iconify.format = 32;
        iconify.window = blocked;
        iconify.type = changeState;
        iconify.data.data32[0] = XCB_ICCCM_WM_STATE_ICONIC;
        xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&iconify));
        xcb_flush(c);
        if (end == Steady::time_point{}) {
            ++f.missed;
            continue;
        }
        if (i >= kWarmUp) f.ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    xcb_destroy_window(c, overlay);
    xcb_ewmh_connection_wipe(&ewmh);
    xcb_disconnect(c);
    return f;
}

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
    Child focusable = StartChild(false);
    Child noFocus = StartChild(true);

    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    auto driver = platform::OpenX11WindowSystem();
    runner::WindowSystemDesktop desktop(platform::OpenX11WindowSystem());
    runner::ForegroundEnforcer enforcer(&desktop, nullptr, "tavix.exe");
    desktop.Start();
    enforcer.SetBlockedApps({ExeIdentityFromPath(platform::ExecutableOfProcess(focusable.pid))});
    enforcer.SetModeAndTask("strict", "");
    enforcer.SetEnabled(true);
    desktop.Shield().winId();  // the native window exists from here on
    Settle(300);

    Figures shieldFocusable = MeasureShield(desktop, [&] { driver->Activate(focusable.window); });
    // The same program file plays the window that never takes the focus.
    Figures shieldNoFocus = MeasureShield(desktop, [&] { noFocus.Map(); });
    enforcer.SetEnabled(false);
    Settle(200);
    Figures bareFocusable =
        MeasureReactor(focusable.window, "_NET_ACTIVE_WINDOW", [&] { driver->Activate(focusable.window); });
    Figures bareNoFocus =
        MeasureReactor(noFocus.window, "_NET_CLIENT_LIST_STACKING", [&] { noFocus.Map(); });

    for (const Child& c : {focusable, noFocus}) {
        ::kill(c.pid, SIGTERM);
        ::waitpid(c.pid, nullptr, 0);
    }
    Report("focusable, shield", shieldFocusable);
    Report("focusable, bare reactor", bareFocusable);
    Report("never takes focus, shield", shieldNoFocus);
    Report("never takes focus, bare reactor", bareNoFocus);
    return shieldFocusable.ms.empty() || shieldNoFocus.ms.empty() ? 1 : 0;
}
