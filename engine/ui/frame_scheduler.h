#pragma once
// Frames of the app's window: the first frame drawn, and callbacks that run once after the next
// frame (after the widgets have been laid out and painted).
#include <QObject>
#include <QPointer>
#include <functional>
#include <vector>

class QWidget;
class QTimer;

namespace tavix::ui {

class FrameScheduler : public QObject {
    Q_OBJECT
  public:
    static FrameScheduler& instance();

    // The window whose frames count. Until one is attached (or while it is hidden) callbacks
    // run on the next turn of the event loop.
    void attach(QWidget* window);
    QWidget* window() const { return window_; }

    bool firstFrameDrawn() const { return firstFrameDrawn_; }
    // Runs fn once after the first frame; at once (synchronously) when it was already drawn.
    void whenFirstFrame(QObject* context, std::function<void()> fn);
    // Runs fn once after the next frame. Callbacks added during a frame's callbacks wait for the
    // frame after it. A callback whose context is gone is skipped.
    void addPostFrameCallback(QObject* context, std::function<void()> fn);
    // Asks for a frame (a repaint of the window).
    void scheduleFrame();

    // Frames counted so far.
    quint64 frameCount() const { return frames_; }

    // Forgets the window and drops pending callbacks (tests).
    void reset();

  signals:
    void firstFrame();
    void frameDrawn();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    FrameScheduler();
    void frameDone();
    void armFallback();

    struct Callback {
        QPointer<QObject> context;
        bool hasContext = false;
        std::function<void()> fn;
    };

    QPointer<QWidget> window_;
    bool firstFrameDrawn_ = false;
    bool frameQueued_ = false;
    quint64 frames_ = 0;
    std::vector<Callback> pending_;
    std::vector<Callback> firstFrameWaiters_;
    QTimer* fallback_ = nullptr;
};

}  // namespace tavix::ui
