#pragma once
// Clocks for the kit's repeating animations. A clock runs only while its widget is visible and
// never outlives it.
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <functional>

class QTimer;
class QWidget;

namespace tavix {

class RepeatingClock : public QObject {
    Q_OBJECT
  public:
    // periodMs: one way (forward); back-and-forth clocks run forward then backward.
    RepeatingClock(QWidget* owner, int periodMs, bool backAndForth);
    // 0..1 position, eased by the given curve per direction (ease in-out unless set).
    double value() const;
    double elapsedMs() const;
    bool running() const;
    // Stops and holds the position (reduced motion).
    void holdAt(double v);
    void start();
    void stop();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void tick();
    QPointer<QWidget> owner_;
    int period_;
    bool backAndForth_;
    QTimer* timer_;
    QElapsedTimer clock_;
    double offsetMs_ = 0;
    double held_ = -1;
    bool wanted_ = false;
};

// The standard ease in-out curve as a function.
double easeInOut(double t);
double easeOutCubic(double t);

}  // namespace tavix
