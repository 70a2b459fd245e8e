/*
 * Drives repeating animations by asking the owner widget to repaint about every 16 ms while it is
 * visible. The timer just triggers repaints; value() works out the position from elapsed time, so
 * late or dropped ticks do not slow the animation. start() records the wish to run in wanted_, and
 * the event filter pauses and resumes the timer as the owner hides and shows.
 */
#include "app/widgets/motion.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <cmath>

#include "engine/ui/curves.h"
#include "engine/ui/media.h"

namespace tavix {

double easeInOut(double t) {
    static const QEasingCurve c = ui::curves::easeInOut();
    return c.valueForProgress(std::clamp(t, 0.0, 1.0));
}

double easeOutCubic(double t) {
    static const QEasingCurve c = ui::curves::easeOutCubic();
    return c.valueForProgress(std::clamp(t, 0.0, 1.0));
}

RepeatingClock::RepeatingClock(QWidget* owner, int periodMs, bool backAndForth)
    : QObject(owner), owner_(owner), period_(std::max(1, periodMs)), backAndForth_(backAndForth) {
    timer_ = new QTimer(this);
    timer_->setInterval(16);
    connect(timer_, &QTimer::timeout, this, [this] { tick(); });
    owner->installEventFilter(this);
}

double RepeatingClock::elapsedMs() const {
    const double scale = ui::MediaInfo::instance().timeScale();
    // A time scale of 2 halves the speed: 1000 real ms count as 500.
    return offsetMs_ + (clock_.isValid() ? clock_.elapsed() / scale : 0.0);
}

double RepeatingClock::value() const {
    if (held_ >= 0) return held_;
    // A back-and-forth cycle lasts two periods, so t runs from 0 to 2. With a period of 1000, 1500
    // ms gives t = 1.5 and easeInOut(0.5) on the way back.
    const double t = std::fmod(elapsedMs(), backAndForth_ ? 2.0 * period_ : period_) / period_;
    if (!backAndForth_) return t;
    return t <= 1 ? easeInOut(t) : easeInOut(2 - t);
}

bool RepeatingClock::running() const {
    return timer_->isActive();
}

void RepeatingClock::holdAt(double v) {
    // Negative means not held, so v must be 0 or more to take effect.
    held_ = v;
    wanted_ = false;
    timer_->stop();
    if (owner_) owner_->update();
}

void RepeatingClock::start() {
    held_ = -1;
    wanted_ = true;
    // Started once and left running through stop() and hiding, so a resumed animation continues
    // from where time has got to.
    if (!clock_.isValid()) clock_.start();
    if (owner_ && owner_->isVisible() && ui::MediaInfo::instance().animationsEnabled()) timer_->start();
}

void RepeatingClock::stop() {
    wanted_ = false;
    timer_->stop();
}

void RepeatingClock::tick() {
    if (owner_) owner_->update();
}

bool RepeatingClock::eventFilter(QObject* watched, QEvent* event) {
    if (watched == owner_) {
        if (event->type() == QEvent::Show && wanted_ && ui::MediaInfo::instance().animationsEnabled())
            timer_->start();
        else if (event->type() == QEvent::Hide)
            timer_->stop();
    }
    return false;
}

}  // namespace tavix
