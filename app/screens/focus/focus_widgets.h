#pragma once
// The focus screens' painted pieces: the duration ruler, the dial, the rhythm bar, the round step
// button and the completion hero's ring with its count-up.
#include <QAbstractButton>
#include <QElapsedTimer>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "app/screens/focus/focus_labels.h"
#include "app/widgets/focus_ring.h"
#include "engine/ui/accessibility.h"
#include "engine/ui/media.h"

namespace tavix {

// An animation length that honours the reduced-motion setting (0: jump to the end).
inline int motionMs(int ms) {
    const auto& media = ui::MediaInfo::instance();
    return media.reducedMotion() ? 0 : media.animationMs(ms);
}

// The horizontal tick ruler: drag, fling, pull past the ends and spring back, settle on a tick.
class DurationRuler : public QWidget {
    Q_OBJECT
  public:
    DurationRuler(std::int64_t value, QColor color, std::function<void(std::int64_t)> onChanged,
                  QWidget* parent = nullptr);
    // A new value from outside: the ruler jumps to its tick unless the user is scrolling it.
    void setValue(std::int64_t value);
    double offset() const { return offset_; }
    std::int64_t lastReported() const { return last_; }
    bool isSnapping() const { return snapping_; }
    const focus_ui::RulerGeometry& geometry() const { return geo_; }

    // The scroll position moved (drags, flings, the settle animation, jumps).
    void onScroll(double pixels);
    // Settles on the nearest tick.
    void snap();
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void wheelEvent(QWheelEvent*) override;

  private:
    void animateTo(double target, int ms, const QEasingCurve& curve, std::function<void()> done);
    void stopAnimation();
    double maxOffset() const;

    focus_ui::RulerGeometry geo_;
    QColor color_;
    std::function<void(std::int64_t)> onChanged_;
    double offset_ = 0;
    std::int64_t last_ = 0;
    bool snapping_ = false;
    bool dragging_ = false;
    double pressX_ = 0;
    double pressOffset_ = 0;
    std::vector<std::pair<qint64, double>> samples_;
    QElapsedTimer clock_;
    QPointer<QVariantAnimation> anim_;
    class QTimer* wheelSettle_ = nullptr;
};

// The live view's dial: track, progress arc on a conical gradient, time and subtitle inside.
// A reader finds it as the progress bar "Time left", described by the subtitle, its value the time
// left (read on request: the second's tick sends no event).
class FocusDial : public QWidget, public ui::AccessibleControl {
    Q_OBJECT
  public:
    explicit FocusDial(QWidget* parent = nullptr);
    // Repaints only when something shown changed.
    void setState(double progress, const QColor& color, const QString& time, const QString& subtitle);
    QAccessible::Role accessibleRole() const override { return QAccessible::ProgressBar; }
    QString accessibleValueText() const override;
    // The time left as shown and the phase's line: "24:59 left, deep work".
    QString accessibleDescriptionText() const override;
    std::optional<Range> accessibleRange() const override;
    double progress() const { return progress_; }
    QString timeText() const { return time_; }
    QString subtitle() const { return subtitle_; }
    // Whether the subtitle is cut short as painted ("step away, breat…"): it is made smaller first.
    bool subtitleElided() const;
    int paints() const { return paints_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    double side() const;
    // The subtitle's font: its own size, or smaller (down to 80 %) where that is too wide for the
    // ring's inside.
    QFont subtitleFont() const;

    double progress_ = -1;
    QColor color_;
    QString time_, subtitle_;
    int paints_ = 0;
};

// The rhythm bar: focus rounds four parts wide, breaks one part, the current one taller. A reader
// finds it as the progress bar "Session progress": how much of the session's rounds has run.
class LiveRhythmBar : public QWidget, public ui::AccessibleControl {
    Q_OBJECT
  public:
    explicit LiveRhythmBar(QWidget* parent = nullptr);
    QAccessible::Role accessibleRole() const override { return QAccessible::ProgressBar; }
    QString accessibleValueText() const override;
    std::optional<Range> accessibleRange() const override;
    void setSegments(std::vector<focus_ui::RhythmSegment> segments);
    const std::vector<focus_ui::RhythmSegment>& segments() const { return segments_; }
    // How far the current phase has run (0..1): the current segment fills that far, so a session of
    // one round is not a full bar from its first minute.
    void setCurrentProgress(double progress);
    double currentProgress() const { return progress_; }
    // The share of the session's focus time that has run (0..1), as a reader reads the bar; a break
    // keeps the share it began with. Unset: read from the segments.
    void setSessionShare(double share);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    std::vector<focus_ui::RhythmSegment> segments_;
    std::vector<focus_ui::RhythmSegment> previous_;
    double t_ = 1;
    double progress_ = 1;
    std::optional<double> share_;
    QPointer<QVariantAnimation> anim_;
};

// A round +/- button. A reader hears what it changes ("Longer session") and the value now as its
// description.
class StepButton : public QAbstractButton, public FocusRingShape {
    Q_OBJECT
  public:
    StepButton(bool plus, QColor color, double diameter, QWidget* parent = nullptr);
    // What a step changes, as the name says it: "session" names it "Longer session".
    void setChanges(const QString& what);
    // The value the buttons step, as a reader says it ("25 minutes").
    void setSpokenValue(const QString& value);
    // A step that cannot be taken (at the shortest or longest) is shown faded and takes no press.
    void setEnabledStep(bool on);
    bool stepEnabled() const { return enabled_; }
    void setColor(const QColor& c);
    QSize sizeHint() const override;
    double focusRingRadius() const override { return -1; }
    std::optional<QColor> focusRingFill() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    bool plus_;
    QColor color_;
    double diameter_;
    bool enabled_ = true;
};

// The completion hero: a ring that fills, a check that pops, the protected minutes and an XP
// count-up; reduced motion shows the end at once.
class SessionCompleteHero : public QWidget {
    Q_OBJECT
  public:
    SessionCompleteHero(std::int64_t minutes, std::int64_t xp, std::optional<QString> highlight,
                        QWidget* parent = nullptr);
    void setInputs(std::int64_t minutes, std::int64_t xp);
    double value() const { return value_; }
    QString xpText() const;
    QString minutesText() const;
    int haptics() const { return haptics_; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;

  private:
    void onValue(double v);
    std::int64_t minutes_, xp_;
    std::optional<QString> highlight_;
    double value_ = 0;
    bool started_ = false;
    bool hapticFired_ = false;
    int haptics_ = 0;
    QPointer<QVariantAnimation> anim_;
};

}  // namespace tavix
