/*
 * Supplies periodic timers through a replaceable source, with QTimer behind the default one.
 * screenDelay() builds a single wait on top: it starts a timer from the current source, stops it
 * at the first tick and then completes the result its caller awaits.
 */
#include "app/providers/timer_source.h"

#include <QTimer>

#include "engine/async.h"

namespace tavix {

namespace {

class QtPeriodicTimer final : public PeriodicTimer {
  public:
    QtPeriodicTimer() {
        timer_.setTimerType(Qt::CoarseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            // Copy first: the callback may restart or stop this timer.
            auto cb = callback_;
            if (cb) cb();
        });
    }
    void start(std::chrono::milliseconds interval, std::function<void()> callback) override {
        callback_ = std::move(callback);
        timer_.start(interval);
    }
    void stop() override {
        timer_.stop();
        // Releases whatever the callback captured; a call in progress runs on its own copy.
        callback_ = nullptr;
    }
    bool isActive() const override { return timer_.isActive(); }

  private:
    QTimer timer_;
    std::function<void()> callback_;
};

TimerSource* g_installed = nullptr;

}  // namespace

std::unique_ptr<PeriodicTimer> QtTimerSource::createTimer() {
    return std::make_unique<QtPeriodicTimer>();
}

TimerSource& TimerSource::instance() {
    if (g_installed) return *g_installed;
    static QtTimerSource qt;
    return qt;
}

void TimerSource::setInstance(TimerSource* source) {
    g_installed = source;
}

QCoro::Task<> screenDelay(std::chrono::milliseconds wait) {
    AsyncResult<void> done;
    std::shared_ptr<PeriodicTimer> timer = TimerSource::instance().createTimer();
    // The timer owns its callback, so a shared pointer captured there would make the timer keep
    // itself alive. The suspended coroutine holds the owning pointer instead.
    std::weak_ptr<PeriodicTimer> weak = timer;
    timer->start(wait, [done, weak]() mutable {
        if (auto t = weak.lock()) t->stop();
        // Resumed from the event loop, not from inside the timer's own callback.
        QTimer::singleShot(0, [done]() mutable { done.setValue(); });
    });
    co_await done;
}

}  // namespace tavix
