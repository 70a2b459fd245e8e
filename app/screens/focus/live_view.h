#pragma once
// The focus screen's live view while a session runs or is paused: rhythm bar, blocked-apps rail,
// dial, blocking warning and today's tiles, with the primary and END SESSION buttons pinned under the
// scrolling page, so that they are always in view.
#include <QPointer>
#include <optional>

#include "app/screens/focus/focus_widgets.h"
#include "app/screens/focus/timer_blocked_apps_section.h"
#include "app/widgets/kit_base.h"

class QVBoxLayout;

namespace tavix {

class FocusProvider;
class FocusScreen;
class ObsidianMetricTile;
class ObsidianScaffold;
class TavixButton;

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

  protected:
    void showEvent(QShowEvent* e) override;

  private:
    void tellPhase();
    FocusScreen& screen_;
    FocusProvider& focus_;
    ObsidianScaffold* scaffold_;
    LiveRhythmBar* bar_;
    QPointer<TimerBlockedAppsSection> rail_;
    class QVBoxLayout* column_;
    FocusDial* dial_;
    QWidget* warning_;
    ObsidianMetricTile* sessions_;
    ObsidianMetricTile* focusToday_;
    TavixButton* primary_;
    TavixButton* end_;
    QString title_;
    bool told_ = false;  // a phase has been announced
    std::optional<bool> wasPaused_;
    QColor tileColor_;
};

}  // namespace tavix
