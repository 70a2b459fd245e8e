#pragma once
// Pieces the settings screen, the shield pages and the profile share: the discipline-mode colours
// and icons, the tile list, the mode card, the theme chip, the segmented goal picker and the
// common page actions (mode change through the guard, stored settings, back button).
#include <QAbstractButton>
#include <QColor>
#include <QPointer>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/screens/common/current_mode.h"
#include "app/widgets/kit_base.h"
#include "app/widgets/mode_accent.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/page_nav.h"
#include "app/widgets/page_text.h"
#include "app/widgets/tile_list.h"
#include "engine/ui/accessibility.h"
#include "engine/ui/icon.h"

namespace tavix {

class BlockedAppsOverviewSection;
class ObsidianScaffold;

inline const char* const kDisciplineModes[] = {"gentle", "balanced", "strict", "beast"};


// A discipline-mode card; the selected one is tinted and bordered in its accent.
class ShieldModeCard : public QAbstractButton, public ui::AccessibleControl {
    Q_OBJECT
  public:
    ShieldModeCard(std::string mode, bool selected, double selectedBorder, QWidget* parent = nullptr);
    const std::string& mode() const { return mode_; }
    bool selectedCard() const { return selected_; }
    // One of a single choice: a radio button, checked while selected.
    QAccessible::Role accessibleRole() const override { return QAccessible::RadioButton; }
    void addAccessibleState(QAccessible::State& s) const override {
        s.checkable = true;
        s.checked = selected_;
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    std::string mode_;
    bool selected_;
    double border_;
    QString description_;
};

class ThemeModeChip : public QAbstractButton, public ui::AccessibleControl {
    Q_OBJECT
  public:
    ThemeModeChip(bool selected, ui::IconGlyph icon, const QString& label, QWidget* parent = nullptr);
    bool selectedChip() const { return selected_; }
    QAccessible::Role accessibleRole() const override { return QAccessible::RadioButton; }
    void addAccessibleState(QAccessible::State& s) const override {
        s.checkable = true;
        s.checked = selected_;
    }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    bool selected_;
    ui::IconGlyph icon_;
};

// Single-choice segments; none is marked when the value matches no segment. A reader hears them as
// radio buttons in a group of that name; they are one Tab stop, and the arrow keys choose.
class GoalSegments : public KitWidget {
    Q_OBJECT
  public:
    GoalSegments(const QString& groupName, std::vector<std::pair<QString, int>> segments, std::optional<int> selected,
                 std::function<void(int)> onPick, QWidget* parent = nullptr);
    QList<QAbstractButton*> buttons() const { return buttons_; }
    std::optional<int> selected() const { return selected_; }

  private:
    QList<QAbstractButton*> buttons_;
    std::optional<int> selected_;
};

// The discipline-mode change: same mode does nothing; a refusal of the guard shows its text; else
// the mode is stored through the user state. The context is checked after each wait.
void applyModeChange(QWidget* context, const std::string& mode);
// The guard's refusal text for the current focus and rule state.
std::optional<std::string> modeSwitchRefusal();
void storeDailyGoal(QWidget* context, int minutes);
void storeThemeMode(QWidget* context, const std::string& mode);
// Check-ins, the weekly review and streak notices on or off ("nudges_enabled").
void storeRemindersOn(QWidget* context, bool on);

// The appearance chips row ("System", "Dark", "Light").
QWidget* themeChipsRow(const std::string& themeMode, QWidget* context);
// The goal segments for 30/60/90/120 minutes.
GoalSegments* goalSegments(std::int64_t goal, QWidget* context);
// Pucks of the user's blocked apps and the apps of enabled blocking rules, led by "Manage apps": a
// wrapping grid (the shield page) or a rail with the line or warning above it (settings).
BlockedAppsOverviewSection* blockedAppsPucks(QWidget* context, const QColor& accent, bool wrap = true);
// Brings pucks made by blockedAppsPucks in step with the current user and rules; they are made
// again only where what they show changed.
void refreshBlockedAppsPucks(BlockedAppsOverviewSection* pucks, QWidget* context, const QColor& accent);

}  // namespace tavix
