#pragma once
// Streak history (/streak-history): the streak figures and the stored streak events one calendar
// month at a time, with the month's counts. Reads only; the events are loaded once.
#include <QPointer>

#include <vector>

#include <qcoro/qcorotask.h>

#include "app/models/streak_event.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/obsidian_scaffold.h"

class QVBoxLayout;

namespace tavix {

class KitText;
class ObsidianIconButton;

// "Tue, Mar 3": short weekday, short month and the day, from the date's local fields.
QString streakEventDate(const DateTime& date);
// The row text of an event.
QString streakEventText(const StreakEventModel& event);
// Midnight of the first day of the month `step` months from the month of `month`.
DateTime shiftedMonth(const DateTime& month, int step);

// The desktop hero: the current streak in large type, the personal best and the freezes ready.
class StreakHero : public ObsidianSurface {
    Q_OBJECT
  public:
    explicit StreakHero(QWidget* parent = nullptr);
    void setValues(std::int64_t current, std::int64_t best, std::int64_t freezes);
    QString streakText() const;

  protected:
    void restyle() override;

  private:
    KitText* streak_;
    KitText* best_;
    KitText* freezes_;
    QWidget* line_;
};

class StreakHistoryScreen : public ObsidianScaffold {
    Q_OBJECT
  public:
    explicit StreakHistoryScreen(QWidget* parent = nullptr);

    bool loading() const { return loading_; }
    DateTime month() const { return month_; }
    bool isCurrentMonth() const;
    std::vector<StreakEventModel> monthEvents() const;
    void shiftMonth(int step);
    QCoro::Task<> loadEvents();

    ObsidianIconButton* previousButton() const { return prev_; }
    ObsidianIconButton* nextButton() const { return next_; }
    QString monthTitle() const;
    // Texts of the rows shown, top to bottom; and the three counts (gained, broken, freezes).
    QStringList rowTexts() const;
    std::array<std::int64_t, 3> counts() const;
    QString emptyTitle() const;
    StreakHero* hero() const { return hero_; }

  protected:
    void resizeEvent(QResizeEvent*) override;

  private:
    void rebuild();
    void buildFrame(bool desktop);

    std::vector<StreakEventModel> events_;
    bool loading_ = true;
    DateTime month_;
    QWidget* content_ = nullptr;
    QVBoxLayout* list_ = nullptr;
    ObsidianIconButton* prev_ = nullptr;
    ObsidianIconButton* next_ = nullptr;
    KitText* monthLabel_ = nullptr;
    ObsidianMetricTile* tiles_[3] = {};
    ObsidianMetricTile* countTiles_[3] = {};
    QStringList rows_;
    QString emptyTitle_;
    StreakHero* hero_ = nullptr;
    bool desktop_ = false;
    bool built_ = false;
};

}  // namespace tavix
