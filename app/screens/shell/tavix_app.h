#pragma once
// The root view: the themes and theme mode, the text scale, the router's pages inside the lock gate
// slot, and the catch-up, after the first frame and on every return to the foreground, with what
// the desktop program queued while the user was elsewhere (a friction app the user tried to open,
// a break request, the launcher repair, the block texts and the queued focus-session uploads).
#include <qcoro/qcorotask.h>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/models/block_challenge.h"
#include "app/models/user_model.h"
#include "app/theme/app_theme.h"

namespace tavix {

class StorageService;
class TavixSnackBar;
namespace ui {
class Router;
}

// The two unblock steps the catch-up shows: the break friction countdown (5, 10, 15 or 20 s by
// mode; "Never mind" or back cancels) and the block challenge sheet (its reward, or none).
struct UnblockSteps {
    std::function<QCoro::Task<bool>(QWidget* context, QString label, QString mode)> frictionDelay;
    std::function<QCoro::Task<std::optional<std::chrono::minutes>>(
        QWidget* context, std::string key, ChallengeDifficulty difficulty, OnboardingProfile profile)>
        blockChallenge;
    static UnblockSteps& instance();
    static int frictionSeconds(const QString& mode);
};

// Scaffold background of the dark theme by the behaviour state: the first declared state (onTrack)
// 0xFF0B0F14, the later one (focus) 0xFF05070A.
ThemeData rootDarkTheme(bool focusRunning);

class TavixApp : public QWidget {
    Q_OBJECT
  public:
    // The router's root navigator goes inside it.
    explicit TavixApp(ui::Router& router, QWidget* parent = nullptr);
    ~TavixApp() override;

    // The text scale for a window width and platform scale, times the user's font scale.
    static double textScaleFor(double platformScale, double width, double fontScale);
    Brightness effectiveBrightness() const;
    // The lock gate's slot: the widget the routed pages live in.
    QWidget* gate() const { return gate_; }
    // The stored data's notice on screen (a damaged file, settings that were reset), in a strip
    // above the pages; none when there is nothing to tell.
    TavixSnackBar* dataNotice() const { return dataNotice_; }

    // The catch-up steps (tests run them directly).
    QCoro::Task<> consumePendingNativeBreak();
    QCoro::Task<> consumePendingChallenge();
    QCoro::Task<> repairActiveMinimalistLauncher();
    QCoro::Task<> publishBlockCopy();
    void bindRuleDisciplineMode();
    void flushOfflineFocusUploads();
    bool launcherPromptScheduled() const { return launcherPromptScheduled_; }

  protected:
    void resizeEvent(QResizeEvent*) override;

  private:
    void build();
    QWidget* context();
    void onFirstFrame();
    void onResumed();
    void showDataNotices();

    QPointer<ui::Router> router_;
    QWidget* gate_ = nullptr;
    QWidget* dataNoticeBar_ = nullptr;
    TavixSnackBar* dataNotice_ = nullptr;
    QStringList pendingDataNotices_;
    bool launcherPromptScheduled_ = false;
    bool ruleBindingDone_ = false;
    QString appliedKey_;
};

}  // namespace tavix
