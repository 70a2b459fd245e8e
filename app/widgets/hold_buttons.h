#pragma once
// Buttons that act only after a continuous hold: the progress runs forward while pressed and back
// when let go early. Haptic ticks mark the progress, closer together toward the end. The animation
// runs on an AnimationTicker, which tests replace with a clock they move by hand.
#include <QAbstractButton>
#include <QColor>
#include <functional>
#include <memory>

#include "app/widgets/focus_ring.h"

class QKeyEvent;

namespace tavix {

enum class HapticKind { light, selection, heavy };

// Haptic feedback is a platform facility; this desktop has none, so it only reaches a test's sink.
struct Haptics {
    static void feedback(HapticKind kind);
    static void setSinkForTests(std::function<void(HapticKind)> sink);
};

// Calls back with the milliseconds passed since the previous call while running.
class AnimationTicker {
  public:
    virtual ~AnimationTicker() = default;
    virtual void start(std::function<void(double elapsedMs)> onTick) = 0;
    virtual void stop() = 0;
    static std::unique_ptr<AnimationTicker> create();
    // Replaces the frame timer of new animations (nullptr restores it).
    static void setFactoryForTests(std::function<std::unique_ptr<AnimationTicker>()> factory);
};

// The hold logic shared by both buttons: progress 0..1 over the hold time, linear both ways.
class HoldDriver : public QObject {
    Q_OBJECT
  public:
    HoldDriver(double holdMs, std::function<void()> onComplete, QObject* parent = nullptr);
    ~HoldDriver() override;
    void press();
    void release();
    double progress() const { return progress_; }
    int step() const { return step_; }
    bool running() const { return direction_ != 0; }
    // The key events of a hold by keyboard: true when the event was a hold key and is taken.
    bool pressKey(QKeyEvent* e, bool enabled);
    bool releaseKey(QKeyEvent* e);
    // Focus left the button: a hold by keyboard ends there.
    void focusLost();

  signals:
    void progressChanged(double progress);

  private:
    void tick(double ms);
    void setProgress(double p);
    double holdMs_;
    std::function<void()> onComplete_;
    std::unique_ptr<AnimationTicker> ticker_;
    double progress_ = 0;
    int direction_ = 0;
    int step_ = -1;
    bool ticking_ = false;
    bool keyHeld_ = false;
};

// A pill that confirms after a hold of the given duration.
class HoldToConfirmButton : public QAbstractButton, public FocusRingShape {
    Q_OBJECT
  public:
    HoldToConfirmButton(const QString& label, const QColor& fill, std::function<void()> onConfirm,
                        bool enabled = true, int holdMs = 1100, const QColor& textColor = Qt::white,
                        QWidget* parent = nullptr);
    HoldDriver* driver() const { return driver_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return QSize(80, sizeHint().height()); }
    double focusRingRadius() const override { return -1; }
    std::optional<QColor> focusRingFill() const override { return fill_; }

  protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    // Holding Space or Enter on the focused button holds it as the mouse does.
    void keyPressEvent(QKeyEvent* e) override;
    void keyReleaseEvent(QKeyEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;

  private:
    QString label_;
    QColor fill_, text_;
    HoldDriver* driver_;
};

// The rule editor's save bar: the flow accent as a gradient, 56 high.
class HoldToCommit : public QAbstractButton, public FocusRingShape {
    Q_OBJECT
  public:
    HoldToCommit(const QString& label, std::function<void()> onCommit, QWidget* parent = nullptr);
    void setLabel(const QString& label);
    QString label() const { return label_; }
    void setAccent(const QColor& accent);
    // Off: a press does nothing (the label keeps showing).
    void setCommitEnabled(bool on);
    bool commitEnabled() const { return enabled_; }
    // The face's gradient runs from the accent to this lighter end; the label is drawn in labelColour.
    QColor gradientEnd() const;
    QColor labelColour() const;
    HoldDriver* driver() const { return driver_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return QSize(80, sizeHint().height()); }

    double focusRingRadius() const override { return -1; }
    std::optional<QColor> focusRingFill() const override { return accent_; }

  protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    // Holding Space or Enter on the focused button holds it as the mouse does.
    void keyPressEvent(QKeyEvent* e) override;
    void keyReleaseEvent(QKeyEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;

  private:
    QString label_;
    QColor accent_;
    bool enabled_ = true;
    HoldDriver* driver_;
};

}  // namespace tavix
