/*
 * Declares the widgets of a focus session, from choosing its length, through the running phase, to
 * the completion page, plus functions that open its sheets. The page views take both the
 * FocusScreen and the FocusProvider, while smaller parts take just the provider or plain values.
 * State stays in the provider: widgets hold a reference to it and are brought up to date through
 * refresh() where they have one. The free functions return a ui::Future, so their result arrives
 * later and the caller has to wait for it.
 */
#pragma once
// The focus screen's views, sheets and pages (see focus_screen.h for the screen itself).
#include <qcoro/qcorotask.h>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/models/session_enums.h"
#include "app/screens/focus/focus_labels.h"
#include "app/screens/focus/focus_widgets.h"
#include "app/widgets/kit_base.h"
#include "engine/ui/future.h"

class QPlainTextEdit;
class QScrollArea;
class QVBoxLayout;

namespace tavix {

class FocusProvider;
class FocusScreen;
class KitText;
class ObsidianMetricTile;
class ObsidianScaffold;
class ObsidianSurface;
class TavixButton;
class ObsidianProgressBar;

// The session length control: read-out, steps, the folding ruler and the round summary.
class SessionLengthHero : public KitWidget {
    Q_OBJECT
  public:
    SessionLengthHero(FocusProvider& focus, QColor accent, QWidget* parent = nullptr);
    void refresh();
    void setAccent(const QColor& accent);
    void toggleRuler();
    bool rulerShown() const { return rulerShown_; }
    DurationRuler* ruler() const { return ruler_; }
    StepButton* minusButton() const { return minus_; }
    StepButton* plusButton() const { return plus_; }
    QString valueText() const;
    QString unitText() const;
    QString summaryText() const;

  protected:
    void restyle() override;
    bool eventFilter(QObject* o, QEvent* e) override;

  private:
    // Held by reference and not owned, so the provider has to outlive this widget. The same holds
    // for the other references to the provider and the screen in this header.
    FocusProvider& focus_;
    QColor accent_;
    bool rulerShown_ = false;
    KitText* caption_;
    StepButton* minus_;
    StepButton* plus_;
    KitText* value_;
    KitText* unit_;
    KitText* chevron_;
    QWidget* valueRow_;
    QWidget* rulerBox_;
    // A QPointer becomes null by itself when the ruler is deleted, which the plain pointers around
    // it do not. Callers of ruler() therefore have to check the result before use.
    QPointer<DurationRuler> ruler_;
    KitText* summary_;
};

// The session plan card: rhythm and focus-mode rows.
class TimerPlanCard : public KitWidget {
    Q_OBJECT
  public:
    TimerPlanCard(FocusProvider& focus, std::function<void(SessionMode)> onMode, QWidget* parent = nullptr);
    void refresh();
    QWidget* rhythmRow() const { return rhythmRow_; }
    QWidget* modeRow() const { return modeRow_; }
    QString rhythmValue() const;
    QString modeValue() const;

  private:
    FocusProvider& focus_;
    // Kept for as long as the card lives, so whatever the callback captures must stay valid that
    // long too.
    std::function<void(SessionMode)> onMode_;
    QWidget* rhythmRow_;
    QWidget* modeRow_;
    KitText* rhythmValue_;
    KitText* modeValue_;
};

// Joins the length control, the plan card and the start and schedule buttons in one scaffold. The
// accessors hand out plain pointers that the caller must not delete.
class SetupView : public KitWidget {
    Q_OBJECT
  public:
    SetupView(FocusScreen& screen, FocusProvider& focus, QWidget* parent = nullptr);
    void refresh();
    SessionLengthHero* lengthHero() const { return hero_; }
    TimerPlanCard* planCard() const { return plan_; }
    TavixButton* startButton() const { return start_; }
    QWidget* scheduleButton() const { return schedule_; }
    ObsidianScaffold* scaffold() const { return scaffold_; }

  protected:
    void resizeEvent(QResizeEvent*) override;

  private:
    void arrange();
    FocusScreen& screen_;
    FocusProvider& focus_;
    ObsidianScaffold* scaffold_;
    QWidget* body_;
    SessionLengthHero* hero_;
    ObsidianSurface* heroCard_;
    TimerPlanCard* plan_;
    TavixButton* start_;
    QWidget* schedule_;
    // Starts at -1, which equals neither 0 nor 1, so a comparison with a yes-or-no layout value
    // cannot match before one has been stored.
    int layoutDesktop_ = -1;
};

// The blocked-apps rail of the live view.
class TimerBlockedAppsSection : public KitWidget {
    Q_OBJECT
  public:
    // Takes the list by value, so later changes to the caller's vector do not reach the rail; new
    // apps have to come in through setApps().
    TimerBlockedAppsSection(std::vector<std::string> apps, QColor accent, QWidget* parent = nullptr);
    void setApps(std::vector<std::string> apps, QColor accent);
    bool isAppOnBreak(const std::string& id) const;
    QString summaryText() const;
    std::vector<focus_ui::RailApp> shown() const;
    std::int64_t breakRemaining() const { return remaining_; }
    // Tests the pointer before asking the timer, so a ticker that was not yet created, or was
    // already deleted, simply reads as not running.
    bool tickerRunning() const { return ticker_ && ticker_->isActive(); }
    int breakLoads() const { return breakLoads_; }

    // The loaders are coroutines: after a suspension they resume with the same widget pointer, so
    // code following a co_await must not assume the widget still exists.
    QCoro::Task<> loadMeta();
    QCoro::Task<> loadBreak();
    void syncBreakTicker();

  protected:
    void restyle() override;

  private:
    void rebuild();
    std::vector<std::string> apps_;
    QColor accent_;
    std::vector<std::pair<std::string, focus_ui::RailEntry>> installed_;
    std::int64_t remaining_ = 0;
    // Being optional, this keeps "no package" distinct from a package with an empty name.
    std::optional<std::string> package_;
    QPointer<QTimer> ticker_;
    int breakLoads_ = 0;
    KitText* summary_;
    // The class keyword declares RailStrip in place, so the header can hold the pointer without
    // the full definition.
    class RailStrip* strip_;
    QScrollArea* scroll_;
};

class LiveView : public KitWidget {
    Q_OBJECT
  public:
    LiveView(FocusScreen& screen, FocusProvider& focus, QWidget* parent = nullptr);
    void refresh();
    QString phaseTitle() const;
    TavixButton* primaryButton() const { return primary_; }
    TavixButton* endButton() const { return end_; }
    FocusDial* dial() const { return dial_; }
    LiveRhythmBar* rhythmBar() const { return bar_; }
    TimerBlockedAppsSection* rail() const { return rail_; }
    ObsidianMetricTile* sessionsTile() const { return sessions_; }
    ObsidianMetricTile* focusTile() const { return focusToday_; }
    QWidget* warning() const { return warning_; }

  private:
    FocusScreen& screen_;
    FocusProvider& focus_;
    ObsidianScaffold* scaffold_;
    LiveRhythmBar* bar_;
    // Becomes null when the rail is deleted, so rail() can return null while the rest of the view
    // still stands.
    QPointer<TimerBlockedAppsSection> rail_;
    class QVBoxLayout* column_;
    FocusDial* dial_;
    QWidget* warning_;
    ObsidianMetricTile* sessions_;
    ObsidianMetricTile* focusToday_;
    TavixButton* primary_;
    TavixButton* end_;
    QString title_;
    QColor tileColor_;
};

// Completion work is split into coroutines that can overlap, and their progress is readable from
// outside through plain flags and a counter. Here refresh() is private, unlike in the other page
// views.
class CompletedView : public KitWidget {
    Q_OBJECT
  public:
    CompletedView(FocusScreen& screen, FocusProvider& focus, QWidget* parent = nullptr);
    QCoro::Task<> settleCompletionRewards();
    QCoro::Task<> loadQuestion();
    QCoro::Task<> save();
    QCoro::Task<> maybeRequestReview();
    bool questionLoading() const { return questionLoading_; }
    std::optional<std::string> question() const { return question_; }
    bool saving() const { return saving_; }
    bool rewardsSettled() const { return rewardsSettled_; }
    QPlainTextEdit* answerField() const { return answer_; }
    TavixButton* saveButton() const { return save_; }
    TavixButton* goAgainButton() const { return again_; }
    SessionCompleteHero* hero() const { return hero_; }
    QString questionText() const;
    int pending() const { return pending_; }

  private:
    void refresh();
    FocusScreen& screen_;
    FocusProvider& focus_;
    std::optional<std::string> question_;
    // Starts true, so the view counts as loading from construction, before loadQuestion() has run;
    // an empty question_ at that point does not yet mean there is none.
    bool questionLoading_ = true;
    bool saving_ = false;
    bool rewardsSettled_ = false;
    int pending_ = 0;
    SessionCompleteHero* hero_;
    ObsidianMetricTile* streak_;
    ObsidianMetricTile* rounds_;
    KitText* qTitle_;
    KitText* qHint_;
    QPlainTextEdit* answer_;
    TavixButton* save_;
    TavixButton* again_;
};

// The overlay that plays over the completion view while it settles the rewards.
class CompletionAnticipation : public KitWidget {
    Q_OBJECT
  public:
    // Receives the screen and the provider but keeps neither as a member. What it keeps is the
    // CompletedView, which holds both references itself.
    CompletionAnticipation(FocusScreen& screen, FocusProvider& focus, QWidget* parent = nullptr);
    CompletedView* completed() const { return completed_; }
    bool done() const { return done_; }
    bool hidden() const { return hidden_; }
    QString lineText() const;

  protected:
    void resizeEvent(QResizeEvent*) override;

  private:
    void finish();
    CompletedView* completed_;
    QWidget* overlay_;
    KitText* line_;
    ObsidianProgressBar* progress_;
    QTimer* ticker_;
    int lineIndex_ = 0;
    // Two separate flags, so being done and being hidden can be told apart; both start false.
    bool done_ = false;
    bool hidden_ = false;
};

// Sheets and pages of the set-up flow.
namespace TimerFlow {
ui::Future<QVariant> rhythm(QWidget* context, FocusProvider& focus);
ui::Future<QVariant> mode(QWidget* context, FocusProvider& focus, std::function<void(SessionMode)> onMode);
}  // namespace TimerFlow

namespace FocusSetupFlow {
ui::Future<QVariant> showGetReadyCountdown(QWidget* context, std::int64_t minutes, const QString& label);
ui::Future<QVariant> showSetupComplete(QWidget* context, const QString& message, const QString& title);
ui::Future<QVariant> showSetupGuide(QWidget* context);
}  // namespace FocusSetupFlow

// The break friction countdown and the challenge the focus screen uses when no other is installed.
ui::Future<QVariant> showBreakFriction(QWidget* context, int seconds);
// The answer check is passed in as a predicate, which leaves the rule for a right answer with the
// caller. An absent display differs from an empty one.
ui::Future<QVariant> showBreakChallenge(QWidget* context, const std::string& prompt,
                                        const std::optional<std::string>& display,
                                        std::function<bool(const std::string&)> accepts);

}  // namespace tavix
