#pragma once
// The live view's blocked-apps rail: the session's apps as bubbles with their break state and a
// summary.
#include <qcoro/qcorotask.h>
#include <QPointer>
#include <QTimer>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/screens/focus/focus_labels.h"
#include "app/widgets/kit_base.h"

class QScrollArea;

namespace tavix {

class KitText;

// The blocked-apps rail of the live view.
class TimerBlockedAppsSection : public KitWidget {
    Q_OBJECT
  public:
    TimerBlockedAppsSection(std::vector<std::string> apps, QColor accent, QWidget* parent = nullptr);
    void setApps(std::vector<std::string> apps, QColor accent);
    bool isAppOnBreak(const std::string& id) const;
    // The session's own break: for its remaining seconds (0: none) every app opens but those an
    // active rule still blocks.
    void setSessionBreak(std::int64_t remainingSeconds, std::set<std::string> ruleBlocked);
    QString summaryText() const;
    std::vector<focus_ui::RailApp> shown() const;
    std::int64_t breakRemaining() const { return remaining_; }
    bool tickerRunning() const { return ticker_ && ticker_->isActive(); }
    int breakLoads() const { return breakLoads_; }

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
    std::optional<std::string> package_;
    QPointer<QTimer> ticker_;
    int breakLoads_ = 0;
    std::int64_t sessionBreak_ = 0;
    std::set<std::string> ruleBlocked_;
    KitText* summary_;
    class RailStrip* strip_;
    QScrollArea* scroll_;
};

}  // namespace tavix
