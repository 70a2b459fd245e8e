/*
 * Counts frames of one window and runs queued callbacks after them. A request asks the window to
 * repaint, the event filter notices the repaint and queues frameDone, and frameDone empties the
 * callback lists. A single-shot timer leads to frameDone instead when there is no visible window
 * or no repaint arrives.
 */
#include "engine/ui/frame_scheduler.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>

namespace tavix::ui {

FrameScheduler::FrameScheduler() {
    fallback_ = new QTimer(this);
    fallback_->setSingleShot(true);
    connect(fallback_, &QTimer::timeout, this, [this] { frameDone(); });
}

FrameScheduler& FrameScheduler::instance() {
    static FrameScheduler* s = new FrameScheduler();  // lives for the process
    return *s;
}

void FrameScheduler::attach(QWidget* window) {
    if (window_ == window) return;
    if (window_) window_->removeEventFilter(this);
    window_ = window;
    if (window_) window_->installEventFilter(this);
}

void FrameScheduler::reset() {
    attach(nullptr);
    firstFrameDrawn_ = false;
    frameQueued_ = false;
    frames_ = 0;
    pending_.clear();
    firstFrameWaiters_.clear();
    fallback_->stop();
}

void FrameScheduler::whenFirstFrame(QObject* context, std::function<void()> fn) {
    if (firstFrameDrawn_) {
        fn();
        return;
    }
    // The flag tells a context that was destroyed from one that was never given, as both read as
    // null.
    firstFrameWaiters_.push_back({context, context != nullptr, std::move(fn)});
    scheduleFrame();
}

void FrameScheduler::addPostFrameCallback(QObject* context, std::function<void()> fn) {
    pending_.push_back({context, context != nullptr, std::move(fn)});
    scheduleFrame();
}

void FrameScheduler::scheduleFrame() {
    if (window_ && window_->isVisible()) {
        window_->update();
        // A repaint that the platform never delivers (minimised window) must not hold callbacks forever.
        if (!fallback_->isActive()) fallback_->start(250);
    } else {
        // Cuts a 250 ms wait short once the window is hidden or gone; a timer already due is left
        // to fire.
        if (!fallback_->isActive() || fallback_->remainingTime() > 0) fallback_->start(0);
    }
}

bool FrameScheduler::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && (event->type() == QEvent::UpdateRequest || event->type() == QEvent::Paint)) {
        // One update can bring both an UpdateRequest and a Paint; the flag makes them count as one
        // frame.
        if (!frameQueued_) {
            frameQueued_ = true;
            // Run after the paint that this request leads to has finished.
            QMetaObject::invokeMethod(
                this, [this] { frameDone(); }, Qt::QueuedConnection);
        }
    }
    return false;
}

void FrameScheduler::frameDone() {
    frameQueued_ = false;
    fallback_->stop();
    ++frames_;
    auto run = [](std::vector<Callback>& list) {
        // Callbacks may add callbacks: taking the list first keeps the loop valid and leaves the
        // new ones for the next frame.
        auto batch = std::move(list);
        list.clear();
        for (auto& cb : batch) {
            if (cb.hasContext && !cb.context) continue;
            cb.fn();
        }
    };
    // While an attached window is hidden, first-frame waiters stay queued, yet the post-frame
    // callbacks below still run.
    if (!firstFrameDrawn_ && (!window_ || window_->isVisible())) {
        firstFrameDrawn_ = true;
        emit firstFrame();
        run(firstFrameWaiters_);
    }
    run(pending_);
    emit frameDrawn();
}

}  // namespace tavix::ui
