#pragma once
// The home-screen status tile of the phone edition. On the desktop nothing reads these preference
// keys; they are written all the same so the stored state matches the running session.
#include <qcoro/qcorotask.h>

#include <cstdint>

namespace tavix {

class TavixWidgetService {
  public:
    static constexpr const char* kActiveKey = "focus_active_widget";
    static constexpr const char* kTaskTitleKey = "focus_task_title_widget";
    static constexpr const char* kElapsedMinutesKey = "focus_elapsed_minutes_widget";
    static constexpr const char* kRemainingSecondsKey = "focus_remaining_seconds_widget";

    // Marks a session as running with the seconds left (clamped to 0..86400). Never fails.
    static QCoro::Task<> setFocusActive(std::int64_t remainingSeconds);
    // Marks no session running and removes the detail keys. Never fails.
    static QCoro::Task<> clearFocusActive();
};

}  // namespace tavix
