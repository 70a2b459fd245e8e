#pragma once
// Insights (/insights): one local day at a time, what was protected against the goal, the sessions,
// interrupted sessions and blocked hits, the hour heat map, categories, rules, blocked apps, the
// day's own sessions and the next move. Today's minutes and sessions are those of todayFigures().
// Opens on today; refreshes after its first frame and on every return to the foreground.
#include <QAbstractButton>
#include <QPointer>

#include <vector>

#include <qcoro/qcorotask.h>

#include "app/models/focus_session.h"
#include "app/screens/insights/insights_figures.h"
#include "app/screens/insights/insights_panels.h"
#include "app/widgets/obsidian_scaffold.h"

class QVBoxLayout;

namespace tavix {

class DateSelector;
class FocusProvider;
class FocusRulesProvider;
class ResponsiveColumns;
class UserProvider;

// The calendar of the date picker: one month of days, first and last selectable dates; a pick
// closes its overlay with the day's local midnight (epoch microseconds).
class DayPicker : public KitWidget {
    Q_OBJECT
  public:
    DayPicker(const DateTime& selected, const DateTime& first, const DateTime& last,
              QWidget* parent = nullptr);
    DateTime month() const { return month_; }
    void shiftMonth(int step);
    // The enabled day button of a day of the shown month, or null.
    QAbstractButton* dayButton(int day) const;

  signals:
    void picked(const DateTime& day);

  protected:
    void restyle() override;

  private:
    void rebuild();
    DateTime selected_, first_, last_, month_;
    class KitText* title_;
    QWidget* grid_;
    class ObsidianIconButton* prev_;
    class ObsidianIconButton* next_;
};

class InsightsScreen : public ObsidianScaffold {
    Q_OBJECT
  public:
    InsightsScreen(FocusProvider& focus, UserProvider& user, FocusRulesProvider& rules,
                   QWidget* parent = nullptr);
    ~InsightsScreen() override;

    QCoro::Task<> refresh();
    void syncToToday();
    void changeDate(const DateTime& day);
    QCoro::Task<> pickDate();
    void onResume();

    bool loading() const { return loading_; }
    DateTime selectedDay() const { return selectedDay_; }
    bool pastDayChosen() const { return pastDayChosen_; }
    bool isToday() const;
    const std::vector<FocusSessionModel>& sessions() const { return sessions_; }
    DayFigures figures() const;
    // The heat map's hours: on today they add up to the hero's focus minutes.
    std::vector<HourData> heatHours() const;
    DateSelector* dateSelector() const { return selector_; }
    ResponsiveColumns* columns() const { return columns_; }
    // The page's shown texts (tests).
    QStringList shownTexts() const;
    int buildCount() const { return builds_; }
    // Work started by insights pages and not finished yet (tests wait for 0).
    static int outstandingWork();

  private:
    void rebuild(bool force = false);
    QString signature(const DayFigures& f) const;

    FocusProvider& focus_;
    UserProvider& user_;
    FocusRulesProvider& rules_;
    DateTime selectedDay_;
    std::vector<FocusSessionModel> sessions_;
    bool loading_ = true;
    bool pastDayChosen_ = false;
    QString shown_;
    int builds_ = 0;
    ResponsiveColumns* columns_ = nullptr;
    // The shown cards, each with the key of what it shows.
    std::vector<std::pair<QString, QPointer<QWidget>>> cards_;
    QPointer<DateSelector> selector_;
};

}  // namespace tavix
