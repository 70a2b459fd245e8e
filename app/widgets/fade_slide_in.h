#pragma once
// The entrance of cards: the child fades in while sliding up into place, after an optional delay.
// The clock starts when the widget is first shown; a widget gone before its delay never starts it.
#include <QList>
#include <QPixmap>
#include <QWidget>

class QVariantAnimation;

namespace tavix {

class TavixFadeSlideIn : public QWidget {
    Q_OBJECT
  public:
    explicit TavixFadeSlideIn(QWidget* child, int delayMs = 0, int durationMs = 420, double offset = 14,
                              QWidget* parent = nullptr);
    QWidget* child() const { return child_; }
    int delayMs() const { return delay_; }
    int durationMs() const { return duration_; }
    double offset() const { return offset_; }
    bool started() const { return started_; }
    bool finished() const { return finished_; }
    // The eased clock value 0..1.
    double value() const { return value_; }
    // How many entrance clocks have started in this process (diagnostics and tests).
    static int clocksStarted();

    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void showEvent(QShowEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void paintEvent(QPaintEvent*) override;
    bool event(QEvent* e) override;

  private:
    void startClock();
    void apply();
    QWidget* child_;
    int delay_;
    int duration_;
    double offset_;
    bool shownOnce_ = false;
    bool started_ = false;
    bool finished_ = false;
    double value_ = 0;
    QPixmap picture_;  // the child while it moves in
    QVariantAnimation* clock_ = nullptr;
};

// Child i wrapped with delay i x 55 ms, 420 ms, offset 14; same order.
QList<QWidget*> tavixStaggered(const QList<QWidget*>& children);

}  // namespace tavix
