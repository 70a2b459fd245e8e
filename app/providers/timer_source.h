#pragma once
// Periodic timers for the state objects, behind a seam so tests can fire them by hand. The
// process-wide source is the Qt one unless a test installs another.
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

namespace tavix {

class PeriodicTimer {
  public:
    virtual ~PeriodicTimer() = default;
    // (Re)starts the timer: the callback runs every interval until stop() or destruction.
    virtual void start(std::chrono::milliseconds interval, std::function<void()> callback) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
};

class TimerSource {
  public:
    virtual ~TimerSource() = default;
    virtual std::unique_ptr<PeriodicTimer> createTimer() = 0;

    // The installed source, else the Qt one.
    static TimerSource& instance();
    // Installs a source (not owned); nullptr restores the Qt one.
    static void setInstance(TimerSource* source);
};

// QTimer on the calling thread's event loop.
class QtTimerSource final : public TimerSource {
  public:
    std::unique_ptr<PeriodicTimer> createTimer() override;
};

// Resumes after the wait on a timer of the installed source (tests move it by hand).
QCoro::Task<> screenDelay(std::chrono::milliseconds wait);

}  // namespace tavix
