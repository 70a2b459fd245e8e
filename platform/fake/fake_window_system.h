/*
 * Simulates windows, the active one and the watcher that hears of changes. State changes happen
 * under one mutex, while the watcher's callbacks are copied there and called after it is released,
 * so a callback may call back into this object. Activate and CloseWindow pass through SetActive,
 * which reports a change of the active window.
 */
#pragma once
// A desktop of made-up windows for tests: Activate (or the test's SetActive) reports the change to
// the watcher at once on the caller's thread; Iconify and Activate are recorded.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/window_system.h"

namespace tavix::platform {

class FakeWindowSystem final : public WindowSystem {
  public:
    struct Window {
        pid_t pid = 0;
        std::string executable;
        std::string title;
        WindowRect geometry{0, 0, 800, 600};
        bool iconic = false;
    };

    // An id that is already present gets its window replaced; the active window does not change
    // and nothing is reported.
    void AddWindow(WindowHandle id, Window w) {
        std::lock_guard<std::mutex> lock(mutex_);
        windows_[id] = std::move(w);
    }
    // The window manager made `id` active (0: nothing is active).
    void SetActive(WindowHandle id) {
        std::function<void(WindowHandle)> cb;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Making the active window active again is no change, so the watcher hears nothing.
            if (active_ == id) return;
            active_ = id;
            // Becoming active restores a minimised window. The count check keeps operator[] from
            // adding an empty window for an unknown id, which still becomes active and is
            // reported.
            if (id && windows_.count(id)) windows_[id].iconic = false;
            cb = callback_;
        }
        if (cb) cb(id);
    }
    // The window is destroyed (its program ended); when it was active, nothing is active then.
    void CloseWindow(WindowHandle id) {
        bool wasActive;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            windows_.erase(id);
            // active_ keeps the closed id here, so that SetActive(0) below sees a change and
            // reports it. The inner scope ends first because SetActive locks the same mutex, which
            // is not recursive.
            wasActive = active_ == id;
        }
        if (wasActive) SetActive(0);
    }
    std::vector<std::string> Calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    void ClearCalls() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }
    // False for an unknown id as well as for a window that is not minimised.
    bool Iconic(WindowHandle id) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = windows_.find(id);
        return it != windows_.end() && it->second.iconic;
    }

    // The window manager mapped or raised `id` without making it active.
    void Show(WindowHandle id) {
        std::function<void(WindowHandle)> cb;
        {
            // active_ stays as it is and only the shown callback runs. An id without a window is
            // reported too, but 0 never is.
            std::lock_guard<std::mutex> lock(mutex_);
            if (windows_.count(id)) windows_[id].iconic = false;
            cb = shownCallback_;
        }
        if (cb && id) cb(id);
    }

    // There is room for one watcher: a second call replaces both callbacks. The current active
    // window is not reported on registration, only later changes.
    bool Watch(std::function<void(WindowHandle)> onActive,
               std::function<void(WindowHandle)> onShown = {}) override {
        std::lock_guard<std::mutex> lock(mutex_);
        callback_ = std::move(onActive);
        shownCallback_ = std::move(onShown);
        return true;
    }
    void StopWatching() override {
        std::lock_guard<std::mutex> lock(mutex_);
        callback_ = nullptr;
        shownCallback_ = nullptr;
    }
    WindowHandle ActiveWindow() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return active_;
    }
    // Like the other lookups, this gives an empty value for an unknown window, here pid 0.
    pid_t ProcessOfWindow(WindowHandle id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = windows_.find(id);
        return it == windows_.end() ? 0 : it->second.pid;
    }
    std::string ExecutableOfWindow(WindowHandle id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = windows_.find(id);
        return it == windows_.end() ? std::string() : it->second.executable;
    }
    std::string WindowTitle(WindowHandle id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = windows_.find(id);
        return it == windows_.end() ? std::string() : it->second.title;
    }
    std::optional<WindowRect> WindowGeometry(WindowHandle id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = windows_.find(id);
        if (it == windows_.end()) return std::nullopt;
        return it->second.geometry;
    }
    // The call is recorded even for an unknown id.
    void Iconify(WindowHandle id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back("iconify " + std::to_string(id));
        if (windows_.count(id)) windows_[id].iconic = true;
        // The watcher is not told that nothing is active now. Since active_ is 0, a later
        // SetActive of the same id counts as a change again and is reported.
        if (active_ == id) active_ = 0;
    }
    void Activate(WindowHandle id) override {
        {
            // Recorded before the active check in SetActive, so activating the active window still
            // shows in Calls() although no callback runs. The lock must be released before
            // SetActive takes it.
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back("activate " + std::to_string(id));
        }
        SetActive(id);
    }

  private:
    mutable std::mutex mutex_;
    std::map<WindowHandle, Window> windows_;
    WindowHandle active_ = 0;
    std::function<void(WindowHandle)> callback_;
    std::function<void(WindowHandle)> shownCallback_;
    std::vector<std::string> calls_;
};

}  // namespace tavix::platform
