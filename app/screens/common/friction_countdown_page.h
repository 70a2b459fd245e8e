#pragma once
// The pause before a break: a full-screen countdown (5, 10, 15 or 20 s by discipline mode) that the
// user can only sit out or abandon. It counts on the monotonic clock, so a change of the wall clock
// neither shortens nor stretches it. A reader meets it as the dialog "Break delay" whose
// description says what is requested, the seconds left and why; it holds the keyboard itself, so
// that a Return pressed again abandons nothing ("Never mind" is a Tab away, Esc goes back too).
#include <QCoro/QCoroTask>
#include <QTimer>

#include "app/widgets/kit_base.h"
#include "engine/ui/accessibility.h"
#include "engine/ui/icon.h"

namespace tavix {

class BreakFrictionDelayPage : public KitWidget, public ui::AccessibleControl {
    Q_OBJECT
  public:
    BreakFrictionDelayPage(const QString& label, const QString& disciplineMode, QWidget* parent = nullptr);

    // Pushes the page; true only when the countdown ran out.
    static QCoro::Task<bool> show(QWidget* context, QString label, QString disciplineMode);
    static int delaySecondsForMode(const QString& mode);
    static QString copyForMode(const QString& mode);

    // Seconds still shown (never 0 while counting).
    int remaining() const { return remaining_; }
    // Closes with false ("Never mind", back).
    void cancel();
    // Re-reads the clock (the 250 ms tick).
    void tick();

    // The hourglass's size (40 on a compact phone, else 48).
    double iconSize() const;

    // A dialog, not modal: the navigation beside it stays in use (leaving abandons the wait).
    QAccessible::Role accessibleRole() const override { return QAccessible::Dialog; }
    // "Requesting focus break. 6 seconds left. <the mode's copy> The next step follows ...".
    QString accessibleDescriptionText() const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    void restyle() override;

  private:
    void finish(bool done);

    QString label_;
    QString copy_;
    int delay_;
    int remaining_;
    std::int64_t startNanos_;
    bool finished_ = false;
    QTimer timer_;
    KitText* count_;
    ui::IconView* icon_;
};

}  // namespace tavix
