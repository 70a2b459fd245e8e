#pragma once
// Behaviour analytics (/analytics): the last seven days' execution score, focus and completion
// charts, pattern summary, burnout risk, the life-pattern insight, the weekly record sent to the
// backend ("BACKEND") and the outcome reflection. Everything is read once when the page opens.
#include <QPointer>

#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/models/daily_stats.h"
#include "app/utils/json_read.h"
#include "app/widgets/kit_base.h"

class QStackedLayout;
class QVBoxLayout;

namespace tavix {

class ObsidianScaffold;
class ObsidianSurface;
class TavixButton;
class TavixLoadingView;

// A week chart drawn with QPainter: seven values under a one-letter day axis. Bars scale their
// value axis to the data; the line runs on a fixed 0..100 axis with the area under it filled.
class WeekChart : public KitWidget {
    Q_OBJECT
  public:
    enum class Kind { Bars, Line };
    WeekChart(Kind kind, QWidget* parent = nullptr);
    void setData(std::vector<double> values, std::vector<std::string> letters);
    const std::vector<double>& values() const { return values_; }
    const std::vector<std::string>& letters() const { return letters_; }
    // The top of the value axis (100 for the line; a rounded-up maximum for the bars).
    double axisMax() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    Kind kind_;
    std::vector<double> values_;
    std::vector<std::string> letters_;
};

class AnalyticsScreen : public KitWidget {
    Q_OBJECT
  public:
    explicit AnalyticsScreen(QWidget* parent = nullptr);

    bool loading() const { return loading_; }
    const std::vector<DailyStatsModel>& stats() const { return stats_; }
    std::int64_t interruptedSessions() const { return interrupted_; }
    // The seven records of the week, recomputed from the stats and the clock.
    std::vector<DailyStatsModel> series() const;
    const std::optional<json::Json>& analyticsMap() const { return analytics_; }
    const std::optional<json::Json>& reflection() const { return reflection_; }

    TavixButton* refreshButton() const { return refresh_; }
    TavixButton* backendButton() const { return backend_; }
    TavixButton* analyseButton() const { return analyse_; }
    ObsidianScaffold* page() const { return page_; }
    WeekChart* focusChart() const { return focusChart_; }
    WeekChart* completionChart() const { return completionChart_; }
    QWidget* cloudCard() const { return cloudCard_; }

    QCoro::Task<> load();
    QCoro::Task<> loadAiInsight();
    QCoro::Task<> loadWeeklyAnalytics();
    QCoro::Task<> loadEmotionalAnalytics();

  signals:
    void changed();

  private:
    void buildPage();
    void showContent();
    void updateInsight();
    void updateReflection();

    bool loading_ = true;
    std::vector<DailyStatsModel> stats_;
    std::int64_t interrupted_ = 0;
    std::string insight_;
    bool insightBusy_ = false;
    std::optional<json::Json> analytics_;
    std::optional<json::Json> reflection_;
    bool reflectionBusy_ = false;

    QStackedLayout* stack_ = nullptr;
    TavixLoadingView* loader_ = nullptr;
    ObsidianScaffold* page_ = nullptr;
    QWidget* body_ = nullptr;
    QVBoxLayout* bodyLayout_ = nullptr;
    TavixButton* refresh_ = nullptr;
    TavixButton* backend_ = nullptr;
    TavixButton* analyse_ = nullptr;
    WeekChart* focusChart_ = nullptr;
    WeekChart* completionChart_ = nullptr;
    QWidget* cloudCard_ = nullptr;
    class KitText* insightText_ = nullptr;
    QWidget* reflectionBox_ = nullptr;
    QVBoxLayout* reflectionLayout_ = nullptr;
};

}  // namespace tavix
