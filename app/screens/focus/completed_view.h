/*
 * Declares a widget whose coroutines settle rewards, load a question and save the answer, while
 * read-only accessors expose their progress. The constructor starts the first two itself, and
 * save() runs when its button is clicked.
 */
#pragma once
// The focus screen's completion view: the hero, the streak and rounds tiles, the reflection
// question and its answer, SAVE & FINISH and GO AGAIN.
#include <qcoro/qcorotask.h>
#include <optional>
#include <string>

#include "app/screens/focus/focus_widgets.h"
#include "app/widgets/kit_base.h"

class QPlainTextEdit;

namespace tavix {

class FocusProvider;
class FocusScreen;
class KitText;
class ObsidianMetricTile;
class TavixButton;

// The screen and the provider are held by reference, so both must outlive the view.
class CompletedView : public KitWidget {
    Q_OBJECT
  public:
    CompletedView(FocusScreen& screen, FocusProvider& focus, QWidget* parent = nullptr);
    QCoro::Task<> settleCompletionRewards();
    QCoro::Task<> loadQuestion();
    QCoro::Task<> save();
    QCoro::Task<> maybeRequestReview();
    bool questionLoading() const { return questionLoading_; }
    // Empty until loadQuestion() ends; afterwards it holds the generated or the fallback question.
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
    // Starts true, so the first refresh() already shows the waiting texts.
    bool questionLoading_ = true;
    bool saving_ = false;
    // Goes up once and is not lowered again; it marks that settling has begun, not that the award
    // was paid.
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

}  // namespace tavix
