#pragma once
// The enforcer's desktop on a real window system: changes of the active window, and windows mapped
// or raised without taking the focus, arrive on the window system's watcher thread and are handed
// to the process's ForegroundEnforcer on this object's (the UI) thread. Windows of this process
// (the main window, the shield) are never shielded or sent back; one of them, or no window at all,
// in front ends the running program's time.
#include <QObject>
#include <QTimer>

#include <memory>

#include "platform/window_system.h"
#include "runner/blocked_notice.h"
#include "runner/foreground_enforcer.h"
#include "runner/shield_overlay.h"

namespace tavix::runner {

class WindowSystemDesktop : public QObject, public EnforcerDesktop {
    Q_OBJECT
  public:
    explicit WindowSystemDesktop(std::unique_ptr<platform::WindowSystem> windows);
    ~WindowSystemDesktop() override;

    // Starts watching. False when the window system cannot report changes.
    bool Start();

    WindowId ForegroundWindow() override;
    std::string ImagePathOfWindow(WindowId window) override;
    std::string WindowTitle(WindowId window) override;
    void Minimise(WindowId window) override;
    bool RaiseOwnWindow() override;
    void ShowShield(std::string_view label, std::string_view mode, std::string_view kind,
                    WindowId target) override;
    void HideShield() override;
    // Shows the notice with a desktop notification. One window for all: a notice already shown here
    // names the newest program from then on (and its notification is replaced); while a
    // blocked-notice start shows its own, this shows nothing and gives false, so that the start
    // hands the program to that one. The notice ends on its own after the limit from its last
    // program; the notification goes a little after the shield.
    bool ShowClosedNotice(std::string_view label, std::string_view mode, std::string_view kind) override;
    void SetNoticeTimes(std::chrono::milliseconds limit, std::chrono::milliseconds linger);

    ShieldOverlay& Shield() { return shield_; }
    platform::WindowSystem& Windows() { return *windows_; }

  signals:
    // After the shield was shown for a blocked window (for measurements and tests).
    void shieldShown(WindowId target);

  private:
    // A window became active, or (shownOnly) was mapped or raised without becoming active.
    void OnActive(WindowId window, bool shownOnly);

    std::unique_ptr<platform::WindowSystem> windows_;
    ShieldOverlay shield_;
    BlockedNotification notification_;
    QTimer noticeLimit_;
    QTimer notificationLinger_;
};

// Puts our own top-level window in front through the window manager (Qt's own request may be
// refused as focus stealing). Does nothing off X11.
void ActivateOwnWindow(platform::WindowSystem* windows, QWidget& widget);

}  // namespace tavix::runner
