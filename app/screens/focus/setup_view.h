#pragma once
// The focus screen's set-up view: the session length, the plan card and START SESSION (and
// SCHEDULE on narrow windows).
#include "app/widgets/kit_base.h"

namespace tavix {

class FocusProvider;
class FocusScreen;
class ObsidianScaffold;
class ObsidianSurface;
class SessionLengthHero;
class TavixButton;
class TimerPlanCard;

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
    int layoutDesktop_ = -1;
};

}  // namespace tavix
