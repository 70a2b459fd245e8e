#pragma once
// The feed of the phone edition's home-screen tile. On the desktop there is no tile: publishing
// does nothing, the bridge attaches to no state object, the app is never launched from a tile and
// pinning answers unsupportedPlatform. The snapshot is still computed where it is asked for.
#include <qcoro/qcorotask.h>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>

namespace tavix {

class FocusProvider;
class FocusRulesProvider;
class ShellUserState;

struct TavixWidgetSnapshot {
    std::string statusLabel, modeLabel, clockLabel, sectionLabel, headline, todayLabel, todayLabelAlt;
    bool running = false;
    std::int64_t elapsedSeconds = 0;
    std::int64_t remainingSeconds = 0;
    std::string completedToday, streakDays, modeSuffix;
    std::int64_t progressPercent = 0;
    std::string actionLabel, actionUri, panelTitle, detailLine, stateLine, pendingValue, pendingLabel,
        doneValue, doneLabel, executionValue, executionLabel, hint, hintAction, hintUri, signature;
};

enum class TavixWidgetPinResult { pinRequested, addManually, unsupportedPlatform };

class TavixHomeWidgetService {
  public:
    static TavixWidgetSnapshot createSnapshot(const FocusProvider& focus, const FocusRulesProvider* rules,
                                              std::int64_t currentStreak);
    // Builds the snapshot and drops it (no tile on this system).
    static QCoro::Task<> syncFromProviders(const FocusProvider& focus, std::int64_t currentStreak,
                                           const FocusRulesProvider* rules = nullptr);
    static std::optional<QString> routeForUri(const std::optional<QString>& uri);
    static bool shouldOpenFocus(const std::optional<QString>& uri);
    static QCoro::Task<> applyWidgetAction(std::optional<QString> uri, FocusProvider& focus);
    static QCoro::Task<std::optional<QString>> initiallyLaunchedFromHomeWidget();
    static QCoro::Task<TavixWidgetPinResult> requestFocusWidgetPin();
    // "HH:MM" of the planned minutes.
    static std::string idleClockLabel(std::int64_t minutes);
};

// Placed around the root view; shows its child. It references no state object on this system, so a
// sync stops at its first test.
class TavixHomeWidgetSyncBridge : public QWidget {
    Q_OBJECT
  public:
    explicit TavixHomeWidgetSyncBridge(QWidget* child, QWidget* parent = nullptr);
    ~TavixHomeWidgetSyncBridge() override;
    QWidget* child() const { return child_; }
    void scheduleSync(bool force = false);
    void onProvidersChanged() { scheduleSync(false); }
    // Syncs run so far that got past the reference test (always 0 here).
    int publishedCount() const { return published_; }

  private:
    void sync(bool force);

    QPointer<QWidget> child_;
    QTimer debounce_;
    bool pendingForce_ = false;
    std::string lastSignature_;
    const FocusProvider* focus_ = nullptr;
    const ShellUserState* user_ = nullptr;
    int published_ = 0;
};

}  // namespace tavix
