#pragma once
// The settings screen ("Shield"), the seven shield pages, the two pass pages and the app picker.
#include <QPointer>
#include <functional>
#include <optional>
#include <string>

#include "app/widgets/obsidian_scaffold.h"

namespace tavix {

class BlockedAppsOverviewSection;

// A scaffold page whose body is rebuilt when what it shows of the user or rule state changes and,
// with layoutSwitch, when the window crosses the desktop width; a notice that changes nothing it
// shows builds nothing, and its blocked-app pucks follow the lists and rules in place. A rebuilt
// body keeps the scroll positions of the one it replaces.
class ShieldPageBase : public ObsidianScaffold {
    Q_OBJECT
  public:
    ShieldPageBase(const QString& eyebrow, const QString& title, const QString& subtitle,
                   const QString& backFallback, bool watchRules, QWidget* parent = nullptr);
    // Rebuilds at once.
    void rebuild();
    bool wideLayout() const { return wide_; }
    // How many times the body was built (tests).
    int builds() const { return builds_; }

  protected:
    virtual QWidget* buildBody() = 0;
    // What the body shows of the user's state, its blocked-app pucks aside.
    virtual std::string shownState() const = 0;
    void resizeEvent(QResizeEvent*) override;
    void showEvent(QShowEvent*) override;
    bool layoutSwitch_ = false;
    // The body's blocked-app pucks, if it has them (set by buildBody).
    QPointer<BlockedAppsOverviewSection> pucks_;

  private:
    void scheduleRefresh();
    // On a notice: the body again when what it shows changed, else only the pucks.
    void refresh();
    std::string stateKey() const;
    QString backFallback_;
    std::string builtState_;
    bool wide_ = false;
    bool built_ = false;
    bool pending_ = false;
    int builds_ = 0;
    // A change came while the page was hidden.
    bool stale_ = false;
};

class SettingsScreen final : public ShieldPageBase {
    Q_OBJECT
  public:
    explicit SettingsScreen(QWidget* parent = nullptr);
    // Keeps the launcher setting in step with what the device reports.
    void refreshLauncherStatus();

  protected:
    QWidget* buildBody() override;
    std::string shownState() const override;

  private:
    QWidget* wide();
    QWidget* narrow();
};

enum class ShieldPageKind { mode, blockedApps, focusGoal, appearance, widget, permissions, launcher };

class ShieldPage final : public ShieldPageBase {
    Q_OBJECT
  public:
    explicit ShieldPage(ShieldPageKind kind, QWidget* parent = nullptr);
    ShieldPageKind kind() const { return kind_; }
    bool launcherActive() const { return launcherActive_; }
    bool launcherBusy() const { return busy_; }
    void refreshLauncherStatus();

  protected:
    QWidget* buildBody() override;
    std::string shownState() const override;

  private:
    void toggleLauncher();
    ShieldPageKind kind_;
    bool launcherActive_ = false;
    bool busy_ = false;
};

}  // namespace tavix
