#pragma once
// The settings screen ("Shield"), the seven shield pages, the two pass pages and the app picker.
#include <QPointer>
#include <functional>
#include <optional>
#include <string>

#include "app/widgets/obsidian_scaffold.h"

namespace tavix {

// A scaffold page whose body is rebuilt whenever the user or rule state notifies, when the focus
// state changes what the page shows (not on every tick of a running session), and, with
// layoutSwitch, when the window crosses the desktop width. A rebuilt body keeps the scroll
// positions of the one it replaces.
class ShieldPageBase : public ObsidianScaffold {
    Q_OBJECT
  public:
    ShieldPageBase(const QString& eyebrow, const QString& title, const QString& subtitle,
                   const QString& backFallback, bool watchRules, QWidget* parent = nullptr);
    // Rebuilds at once.
    void rebuild();
    bool wideLayout() const { return wide_; }

  protected:
    virtual QWidget* buildBody() = 0;
    void resizeEvent(QResizeEvent*) override;
    void showEvent(QShowEvent*) override;
    bool layoutSwitch_ = false;

  private:
    void scheduleRebuild();
    // What of the focus state the pages show: whether the mode may be switched now.
    static std::string focusShown();
    QString backFallback_;
    std::string builtFocus_;
    bool wide_ = false;
    bool built_ = false;
    bool pending_ = false;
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

  private:
    QWidget* wide();
    QWidget* narrow();
    std::optional<std::string> refusal_;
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

  private:
    void toggleLauncher();
    ShieldPageKind kind_;
    bool launcherActive_ = false;
    bool busy_ = false;
};

}  // namespace tavix
