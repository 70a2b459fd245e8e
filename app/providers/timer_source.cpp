#include "app/providers/timer_source.h"

#include <QTimer>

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

}  // namespace tavix
