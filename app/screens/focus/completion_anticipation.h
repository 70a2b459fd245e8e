#pragma once
// The overlay that plays over the completion view while the rewards settle.
#include <QTimer>

#include "app/widgets/kit_base.h"

namespace tavix {

class CompletedView;
class FocusProvider;
class FocusScreen;
class KitText;
class ObsidianProgressBar;

// The overlay that plays over the completion view while it settles the rewards.
class CompletionAnticipation : public KitWidget {
    Q_OBJECT
  public:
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
    bool done_ = false;
    bool hidden_ = false;
};

}  // namespace tavix
