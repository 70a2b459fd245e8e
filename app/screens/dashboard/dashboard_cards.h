#pragma once
// The dashboard's cards: the top rail with its three links, the streak strip, the live status bar,
// the focus-and-score row with its two rings, the adaptive discipline card and the top-apps card.
// All but the top-apps card only show what the dashboard hands them.
#include <QAbstractButton>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/screens/dashboard/dashboard_figures.h"
#include "app/screens/common/status_panels.h"
#include "app/widgets/kit_base.h"
#include "engine/ui/icon.h"

class QHBoxLayout;
class QVariantAnimation;
class QVBoxLayout;

namespace tavix {

class PeriodicTimer;
class TavixButton;
class TavixLoader;
class UserProvider;

// "59m", "1h", "2h 1m": the total of today's app time.
std::string formatTotalUsage(std::int64_t seconds);
// The focus ring's centre text ("59m", "1.0h", "1.6h") and caption ("of 90m" or "Goal met"); a goal
// below 1 counts as 90.
std::string focusRingText(std::int64_t focusMinutes);
std::string focusRingCaption(std::int64_t focusMinutes, std::int64_t goalMinutes);
std::string scoreRingCaption(std::int64_t score);

// A 40 dp round button with an icon, a tooltip and an accessible name.
class TopIconButton : public QAbstractButton {
    Q_OBJECT
  public:
    TopIconButton(ui::IconGlyph icon, const QString& label, QWidget* parent = nullptr);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    ui::IconGlyph icon_;
};

// The "Recap" badge: a thin rim turning once every 6 s around a sparkle. The rim turns once when
// the badge comes into view and when the pointer comes over it; it rests while the badge is
// hidden, its window minimised, or nobody is near it.
class WrapStatusBadge : public QAbstractButton {
    Q_OBJECT
  public:
    explicit WrapStatusBadge(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    double angle() const { return angle_; }
    bool spinning() const;

  protected:
    void paintEvent(QPaintEvent*) override;
    bool event(QEvent* e) override;

  private:
    void turn();

    QVariantAnimation* spin_;
    double angle_ = 0;
    bool shown_ = false;  // from show and hide events: a minimised window's widgets stay isVisible()
};

// The word mark and the links to insights, focus pools and the focus wrap.
class TopRail : public KitWidget {
    Q_OBJECT
  public:
    explicit TopRail(QWidget* parent = nullptr);
    QAbstractButton* insightsButton() const { return insights_; }
    QAbstractButton* poolsButton() const { return pools_; }
    QAbstractButton* wrapButton() const { return wrap_; }

  private:
    QAbstractButton* insights_;
    QAbstractButton* pools_;
    QAbstractButton* wrap_;
};

// Current streak, best and freezes in one card; a tap opens the streak history.
class StreakSummaryStrip : public QAbstractButton {
    Q_OBJECT
  public:
    explicit StreakSummaryStrip(QWidget* parent = nullptr);
    void setValues(std::int64_t current, std::int64_t longest, std::int64_t freezes);
    QStringList values() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    bool event(QEvent* e) override;

  private:
    KitText* values_[3];
    QHBoxLayout* row_;
};

// The live status: a session, the rules enforcing now, or standing by. A tap goes to its target.
// A pulsing status pulses its dot three times when it starts, when the bar comes into view and
// when the pointer comes over it, then glows steadily; no pulse runs while hidden or minimised.
// A pulse repaints only the dot's square, a new title or subtitle only its own line.
class ActiveStatusBar : public QAbstractButton {
    Q_OBJECT
  public:
    explicit ActiveStatusBar(QWidget* parent = nullptr);
    void setView(const StatusBarView& view);
    const StatusBarView& view() const { return view_; }
    bool pulsing() const;
    bool pulseRunning() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    bool event(QEvent* e) override;

  private:
    void startPulse();
    // Where the dot and its glow paint.
    QRect dotArea() const;

    StatusBarView view_;
    bool viewSet_ = false;
    KitText* title_;
    KitText* subtitle_;
    QVariantAnimation* pulse_;
    double pulseValue_ = 0;
    bool shown_ = false;
};

// A ring with a centre text, and its title over its caption to the right.
class RingStat : public KitWidget {
    Q_OBJECT
  public:
    explicit RingStat(QWidget* parent = nullptr);
    void setData(double fraction, const QString& centre, const QColor& color, const QString& title,
                 const QString& caption);
    double fraction() const { return target_; }
    double shownFraction() const { return shown_; }
    QString centreText() const { return centre_; }
    QColor color() const { return color_; }
    QString caption() const;

  private:
    QWidget* ring_;
    KitText* title_;
    KitText* caption_;
    QVariantAnimation* anim_;
    double target_ = 0;
    double shown_ = 0;
    bool first_ = true;
    QString centre_;
    QColor color_;
    friend class RingPaint;
};

class FocusAndScoreRow : public KitWidget {
    Q_OBJECT
  public:
    explicit FocusAndScoreRow(QWidget* parent = nullptr);
    void setValues(std::int64_t focusMinutes, std::int64_t score, std::int64_t goalMinutes);
    RingStat* focusRing() const { return focus_; }
    RingStat* scoreRing() const { return score_; }

  protected:
    void restyle() override;

  private:
    RingStat* focus_;
    RingStat* score_;
    QWidget* line_;
    QWidget* divider_;
    ui::IconView* info_;
    class ObsidianSurface* card_;
};

// The adaptive discipline suggestion: loading, or a message with an optional mode to apply.
class AdaptiveRecommendationCard : public KitWidget {
    Q_OBJECT
  public:
    explicit AdaptiveRecommendationCard(QWidget* parent = nullptr);
    void setState(std::optional<QString> message, std::optional<QString> mode, bool loading);
    void setActions(std::function<void()> apply, std::function<void()> dismiss);
    QString headline() const;
    QString body() const;
    TavixButton* applyButton() const { return apply_; }
    TavixButton* dismissButton() const { return dismiss_; }
    QAbstractButton* closeButton() const { return close_; }
    TavixLoader* loader() const { return loader_; }

  protected:
    void restyle() override;

  private:
    KitText* headline_;
    KitText* body_;
    TavixLoader* loader_;
    QAbstractButton* close_;
    QWidget* buttons_;
    TavixButton* apply_;
    TavixButton* dismiss_;
    std::function<void()> onApply_;
    std::function<void()> onDismiss_;
};

// "Where your time went": today's most-used apps, reloaded every 30 s while shown (at once on
// showing again when a reload came due while hidden); the last result is kept for the whole run and
// shown at once by a card made later.
class TopAppsToday : public KitWidget {
    Q_OBJECT
  public:
    explicit TopAppsToday(UserProvider& user, QWidget* parent = nullptr);
    ~TopAppsToday() override;
    QCoro::Task<> load();
    bool loaded() const { return loaded_; }
    const std::vector<AppUsageEntry>& entries() const { return entries_; }
    QString totalText() const;
    AppUsageList* list() const { return list_; }
    // Tests: forget the run-wide cache.
    static void resetCacheForTests();

  signals:
    void loadedChanged();

  protected:
    void showEvent(QShowEvent*) override;

  private:
    void rebuild();

    UserProvider& user_;
    std::vector<AppUsageEntry> entries_;
    bool loaded_ = false;
    // A reload came due while the card was hidden.
    bool stale_ = false;
    bool usageAccess_ = true;
    std::unique_ptr<PeriodicTimer> timer_;
    QVBoxLayout* column_;
    QWidget* content_ = nullptr;
    KitText* total_ = nullptr;
    AppUsageList* list_ = nullptr;
};

}  // namespace tavix
