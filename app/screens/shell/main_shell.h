#pragma once
// The frame around the tab routes: a side rail on wide windows (820 and more) or a bottom bar,
// the tab page beside or above it, and the bridge from the focus session to enforcement: after each
// frame in which what the session wants blocked changed, it hands that to the enforcement
// coordinator, and the shield figures to the desktop program when they changed.
#include <qcoro/qcorotask.h>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/user_model.h"
#include "app/widgets/focus_ring.h"
#include "app/widgets/kit_base.h"
#include "engine/ui/accessibility.h"

namespace tavix {

class FocusProvider;
class DesktopUpdateRailCard;
namespace ui {
class Navigator;
class Router;
}  // namespace ui

// What one build derives from the user and the focus state.
struct ShellKeys {
    bool sessionActive = false;
    bool focusBlocking = false;
    std::string mode;
    std::string reason;
    std::optional<std::string> taskTitle;
    std::int64_t bypass = 0;
    std::string enforcementKey;
    std::int64_t score = 0;
    std::int64_t minutes = 0;
    std::string metricsKey;
    std::vector<std::string> blockedApps;
    std::vector<std::string> blockedSites;

    static ShellKeys compute(const UserModel& user, const FocusProvider& focus);
};

std::string focusRestrictionReason(const std::string& mode);

struct NavDestination {
    QString route;
    QString railLabel;
    QString barLabel;  // empty: not on the bottom bars
};
const std::vector<NavDestination>& navDestinations();
// 0..5 from a location, first matching prefix.
int selectedNavIndex(const QString& location);

// One destination of the side rail: a page tab, selected while its page is shown.
class DesktopRailItem : public QWidget, public ui::AccessibleControl, public FocusRingShape {
    Q_OBJECT
  public:
    DesktopRailItem(int index, QWidget* parent = nullptr);
    QAccessible::Role accessibleRole() const override { return QAccessible::PageTab; }
    void addAccessibleState(QAccessible::State& s) const override;
    void accessiblePress() override { emit tapped(index_); }
    double focusRingRadius() const override { return 14; }
    std::optional<QColor> focusRingFill() const override;
    void setState(bool expanded, bool selected, const QColor& accent);
    bool selected() const { return selected_; }
    bool expanded() const { return expanded_; }
    QString label() const;
    QSize sizeHint() const override;

  signals:
    void tapped(int index);

  protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

  private:
    int index_;
    bool expanded_ = false;
    bool selected_ = false;
    bool stated_ = false;
    bool hover_ = false;
    QColor accent_;
};

class MainShell : public KitWidget {
    Q_OBJECT
  public:
    MainShell(ui::Router& router, ui::Navigator* inner, const QString& location, QWidget* parent = nullptr);
    ~MainShell() override;

    QString location() const { return location_; }
    int selectedIndex() const { return selectedNavIndex(location_); }
    bool usesRail() const;
    bool railExpanded() const;
    int railWidth() const;
    QWidget* rail() const { return rail_; }
    QWidget* bottomBar() const { return bottomBar_; }
    const std::vector<DesktopRailItem*>& railItems() const { return railItems_; }
    QWidget* bottomItem(int index) const;
    DesktopUpdateRailCard* railCard() const { return railCard_; }
    QWidget* workspaceLabel() const { return workspace_; }
    bool dataLoaded() const { return dataLoaded_; }
    const std::optional<std::string>& lastEnforcementKey() const { return lastEnforcementKey_; }
    const std::optional<std::string>& lastMetricsKey() const { return lastMetricsKey_; }

    void onNavTap(int index);

  protected:
    void restyle() override;
    void resizeEvent(QResizeEvent*) override;
    void paintEvent(QPaintEvent*) override;
    bool focusNextPrevChild(bool next) override;

  private:
    void setLocation(const QString& location);
    void scheduleBuild();
    void build();
    void push(const ShellKeys& keys);
    void arrange();
    void buildRail();
    void buildBottomBar();
    void refreshNav();
    QCoro::Task<> loadAllData();

    QPointer<ui::Router> router_;
    QPointer<ui::Navigator> inner_;
    QString location_;
    std::optional<std::string> lastEnforcementKey_;
    std::optional<std::string> lastMetricsKey_;
    // The keys of the last push asked for; the pushes run in order, so these are what the last
    // one will have sent.
    std::optional<std::string> queuedEnforcementKey_;
    std::optional<std::string> queuedMetricsKey_;
    bool dataLoaded_ = false;
    bool buildQueued_ = false;
    QWidget* rail_ = nullptr;
    QWidget* railHeaderExpanded_ = nullptr;
    QWidget* railHeaderCollapsed_ = nullptr;
    QWidget* workspace_ = nullptr;
    QWidget* railDivider_ = nullptr;
    std::vector<DesktopRailItem*> railItems_;
    DesktopUpdateRailCard* railCard_ = nullptr;
    QWidget* protectionCard_ = nullptr;
    bool rulesWatched_ = false;
    QWidget* bottomBar_ = nullptr;
    std::vector<QWidget*> bottomItems_;
    QVariantAnimation* railAnimation_ = nullptr;
    double railShownWidth_ = -1;  // the width the rail has now (it moves to railWidth() over 280 ms)
    int dockTop_ = 0;             // narrow windows: where the pages end and the bottom bar's band begins
};

}  // namespace tavix
