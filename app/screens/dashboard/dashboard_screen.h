#pragma once
// The dashboard (/dashboard): today's focus against the goal, the day score, the streak, the live
// blocking status, the account sync strip, the adaptive suggestion, the level and, in narrow windows,
// where the day's screen time went. Each visit logs past rule windows as rule sessions, advances
// the streak, refreshes the suggestion and retries a pending account sync; while shown it reloads
// today's distracting minutes every 30 s.
#include <QPointer>

#include <cstdint>
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/screens/dashboard/dashboard_cards.h"
#include "app/widgets/kit_base.h"

class QScrollArea;
class QVBoxLayout;

namespace tavix {

namespace ui {
class NoticeHost;
}
class AccountSyncStatusCard;
class ActiveStatusBar;
class AdaptiveRecommendationCard;
class FocusAndScoreRow;
class FocusProvider;
class FocusRulesProvider;
class PeriodicTimer;
class StreakSummaryStrip;
class TopAppsToday;
class TopRail;
class UserProvider;
struct StatusBarInputs;

class DashboardScreen : public KitWidget {
    Q_OBJECT
  public:
    DashboardScreen(FocusProvider& focus, UserProvider& user, FocusRulesProvider& rules,
                    QWidget* parent = nullptr);
    ~DashboardScreen() override;

    QCoro::Task<> checkStreakCelebration();
    QCoro::Task<> refreshExecutionIntel();
    QCoro::Task<> loadDistractingMinutes();

    std::int64_t distractingMinutes() const { return distractingMinutes_; }
    std::int64_t focusToday() const;
    std::int64_t score() const;
    StatusBarInputs statusInputs() const;
    bool started() const { return started_; }
    bool wideLayout() const { return wide_; }
    // The notices shown so far, in order (tests).
    const QStringList& shownNotices() const { return notices_; }
    // Work started by dashboards and not finished yet (tests wait for 0).
    static int outstandingWork();

    TopRail* topRail() const { return rail_; }
    StreakSummaryStrip* streakStrip() const { return strip_; }
    ActiveStatusBar* statusBar() const { return status_; }
    AccountSyncStatusCard* syncCard() const { return sync_; }
    AdaptiveRecommendationCard* adaptiveCard() const { return adaptive_; }
    FocusAndScoreRow* focusRow() const { return focusRow_; }
    QWidget* xpCard() const { return xp_; }
    TopAppsToday* topApps() const { return topApps_; }
    QScrollArea* scrollArea() const { return scroll_; }

  protected:
    void restyle() override;
    void resizeEvent(QResizeEvent*) override;
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;

  private:
    void startUp();
    void buildBody(bool wide);
    void refreshView();
    // A focus notice: the whole view when more than the session's clock changed, else only the
    // status bar's title (a running session notifies every second).
    void onFocusChanged();
    std::string focusKey() const;
    // Built and kept hidden while another page shows.
    bool resting() const;
    void rebuildXp();
    void showNotice(const QString& text, bool celebration);
    QCoro::Task<> applyAdaptive();

    FocusProvider& focus_;
    UserProvider& user_;
    FocusRulesProvider& rules_;
    bool started_ = false;
    std::int64_t distractingMinutes_ = 0;
    std::unique_ptr<PeriodicTimer> timer_;
    bool wide_ = false;
    bool built_ = false;
    // Notices came while the page was hidden.
    bool stale_ = false;
    bool staleXp_ = false;
    bool staleMinutes_ = false;
    std::string shownFocusKey_;
    StatusBarInputs shownInputs_;
    QStringList notices_;

    ui::NoticeHost* host_;
    QVBoxLayout* headerOuter_;
    QVBoxLayout* headerLayout_;
    QWidget* header_;
    TopRail* rail_;
    StreakSummaryStrip* strip_;
    ActiveStatusBar* status_;
    AccountSyncStatusCard* sync_;
    QScrollArea* scroll_;
    QVBoxLayout* scrollLayout_;
    QWidget* body_ = nullptr;
    QPointer<AdaptiveRecommendationCard> adaptive_;
    QPointer<QWidget> adaptiveBox_;
    QPointer<FocusAndScoreRow> focusRow_;
    QPointer<QWidget> xpBox_;
    QPointer<QWidget> xp_;
    QPointer<TopAppsToday> topApps_;
};

}  // namespace tavix
