#pragma once
// The panels of the insights page. Each shows what the page hands it and computes only its own
// presentation; none reads a store or changes anything.
#include <QAbstractButton>

#include <functional>
#include <optional>
#include <vector>

#include "app/models/focus_rule.h"
#include "app/models/focus_session.h"
#include "app/models/focus_violation.h"
#include "app/models/user_model.h"
#include "app/screens/insights/insights_figures.h"
#include "app/widgets/kit_base.h"
#include "engine/ui/icon.h"

namespace tavix {

class ObsidianIconButton;
class ObsidianSurface;

// A card filled with the colour at `fill` alpha over the card colour (opaque) and bordered with it
// at `border` alpha.
ObsidianSurface* tintedSurface(QWidget* child, const QColor& color, double fill, double border);

class DateSelector : public KitWidget {
    Q_OBJECT
  public:
    // A missing next action disables the next-day button.
    DateSelector(const DateTime& day, bool isToday, std::function<void()> previous,
                 std::function<void()> next, std::function<void()> pick, QWidget* parent = nullptr);
    ObsidianIconButton* previousButton() const { return prev_; }
    ObsidianIconButton* nextButton() const { return next_; }
    QAbstractButton* dateButton() const { return date_; }
    QString dateText() const;
    // Shows another day in place (the actions stay as they were given).
    void setDay(const DateTime& day, bool isToday, bool hasNext);

  private:
    ObsidianIconButton* prev_;
    ObsidianIconButton* next_;
    QAbstractButton* date_;
};

class FocusHeroCard : public KitWidget {
    Q_OBJECT
  public:
    FocusHeroCard(std::int64_t focusMinutes, std::int64_t goalMinutes, const QString& dayLabel,
                  QWidget* parent = nullptr);
    double goalFraction() const { return fraction_; }
    // Shows other figures in place.
    void setFigures(std::int64_t focusMinutes, std::int64_t goalMinutes, const QString& dayLabel);

  protected:
    void restyle() override;

  private:
    double fraction_;
    class ObsidianSurface* card_;
    KitText* head_;
    KitText* figure_;
    KitText* goal_;
    QWidget* bar_;
    KitText* status_;
};

QWidget* insightStatCard(ui::IconGlyph icon, const QString& value, const QString& label, const QColor& color);

QWidget* aiInsightPanel(const QString& nextMove, const UserModel& user, const DateTime& selectedDay,
                        bool isToday, std::int64_t focusMinutes, std::int64_t focusPeriods,
                        std::int64_t blockedHits);

// The 6 x 4 grid of the day's hours, with its legend and footer.
class ActivityHeatMap : public KitWidget {
    Q_OBJECT
  public:
    // The hours as dayHours gives them for the day shown.
    explicit ActivityHeatMap(std::vector<HourData> hours, QWidget* parent = nullptr);
    const std::vector<HourData>& hours() const { return hours_; }
    QString footer() const;
    // Shows another day in place.
    void setHours(std::vector<HourData> hours);

  private:
    std::vector<HourData> hours_;
    std::vector<QWidget*> cells_;
    KitText* footer_;
};

// The credited periods by category: a row per category (dot, name, figures, share bar) and the note.
class CategoryBreakdown : public KitWidget {
    Q_OBJECT
  public:
    explicit CategoryBreakdown(const std::vector<FocusSessionModel>& creditedPeriods,
                               QWidget* parent = nullptr);
    // Shows other periods in place: the rows are kept and refilled; rows beyond the categories hide.
    void setPeriods(const std::vector<FocusSessionModel>& creditedPeriods);

  private:
    struct Row {
        QWidget* box;
        QWidget* dot;
        KitText* name;
        KitText* figures;
        QWidget* bar;
    };
    std::vector<Row> rows_;
    class QVBoxLayout* list_;
};

QWidget* rulesPanel(const RulesPanelFigures& figures);
// Shows other figures in a panel made by rulesPanel (the hint stays as it was made).
void setRulesPanelFigures(QWidget* panel, const RulesPanelFigures& figures);

// One session: its category chip, start time, minutes and status, task title and reflection.
class SessionCard : public KitWidget {
    Q_OBJECT
  public:
    explicit SessionCard(const FocusSessionModel& session, QWidget* parent = nullptr);
    // Shows another session in place.
    void setSession(const FocusSessionModel& session);

  private:
    class ObsidianChip* chip_;
    QColor chipColour_;
    KitText* time_;
    KitText* line_;
    KitText* task_;
    KitText* reflection_;
};

// Session cards, one per given session in the given order; a new list refills the cards in place.
class SessionList : public KitWidget {
    Q_OBJECT
  public:
    explicit SessionList(const std::vector<FocusSessionModel>& sessions, QWidget* parent = nullptr);
    void setSessions(const std::vector<FocusSessionModel>& sessions);
    int shownCount() const;

  private:
    std::vector<SessionCard*> cards_;
    class QVBoxLayout* list_;
};

}  // namespace tavix
