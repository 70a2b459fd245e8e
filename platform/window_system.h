#pragma once
// The user's desktop windows as the foreground enforcer needs them: which window is active (told on
// every change, not polled), whose process it belongs to, its title and place, and the few actions
// taken on it (iconify, activate). The Linux implementation speaks X11 (xcb + EWMH) on a connection
// of its own; a session without an X server (pure Wayland) has no window system here.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavix::platform {

using WindowHandle = std::uint64_t;  // 0 = none

struct WindowRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

class WindowSystem {
  public:
    virtual ~WindowSystem() = default;

    // Starts reporting changes of the active window: onActive runs on the watcher's own thread with
    // the newly active window, or 0 when no window is active any more (the active one was destroyed,
    // or the window manager set none); the window active at the start is not reported. onShown
    // (optional) runs there too with a top-level window that was just mapped or raised above the
    // others and is viewable, whether or not it takes the focus (windows that never take it never
    // become active). A second call replaces the callbacks. False when watching cannot start.
    virtual bool Watch(std::function<void(WindowHandle)> onActive,
                       std::function<void(WindowHandle)> onShown = {}) = 0;
    // Stops reporting; after it returns the callback is no longer running and never runs again.
    virtual void StopWatching() = 0;

    // Every call below may be made from any thread; failures give the neutral result.
    virtual WindowHandle ActiveWindow() = 0;
    // The process that owns the window (X-Resource extension, else _NET_WM_PID); 0 when unknown.
    virtual pid_t ProcessOfWindow(WindowHandle window) = 0;
    // Full path of the executable of that process; empty when unknown.
    virtual std::string ExecutableOfWindow(WindowHandle window) = 0;
    // _NET_WM_NAME (UTF-8), else WM_NAME; empty when none.
    virtual std::string WindowTitle(WindowHandle window) = 0;
    // The window's place on the root window (its frame when the window manager added one).
    virtual std::optional<WindowRect> WindowGeometry(WindowHandle window) = 0;
    // Asks the window manager to iconify the window (ICCCM WM_CHANGE_STATE).
    virtual void Iconify(WindowHandle window) = 0;
    // Asks the window manager to restore, raise and focus the window (_NET_ACTIVE_WINDOW from a pager).
    virtual void Activate(WindowHandle window) = 0;
};

// The X11 window system of $DISPLAY (or the given display name), or null when no X server answers.
std::unique_ptr<WindowSystem> OpenX11WindowSystem(const char* displayName = nullptr);

// The executable of a process from /proc; empty when the process is gone or not readable.
std::string ExecutableOfProcess(pid_t pid);

}  // namespace tavix::platform
