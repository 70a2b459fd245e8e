#pragma once
// The focus screen on "/focus" and "/first_task": the set-up view while no session runs, the live
// view while one runs or is paused, and the completion views after the last round. It keeps no
// session data of its own: it follows FocusProvider and calls its operations.
#include <qcoro/qcorotask.h>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/user_model.h"
#include "app/services/enforcement/device_protection.h"
#include "app/widgets/kit_base.h"

class QStackedLayout;

namespace tavix {

class AiService;
class FocusProvider;
class FocusRulesProvider;
class UserProvider;
class SetupView;
class LiveView;
class CompletionAnticipation;

// Seams for tests. Unset ones use the real step.
struct FocusScreenHooks {
    // The permission gate before a blocking start: true to go on (the permission gate when unset).
    std::function<QCoro::Task<bool>(QWidget* context, std::vector<EnforcementPermission> missing)> permissionGate;
    // The roast dialog's fallback draw: an index in 0..n-1.
    std::function<int(int n)> random;

    static FocusScreenHooks& instance();
};

class FocusScreen : public KitWidget {
    Q_OBJECT
  public:
    explicit FocusScreen(QWidget* parent = nullptr);
    FocusScreen(FocusProvider& focus, UserProvider& users, FocusRulesProvider& rules, QWidget* parent = nullptr);
    ~FocusScreen() override;

    enum class View { setup, live, completion };
    View view() const { return view_; }
    SetupView* setupView() const { return setup_; }
    LiveView* liveView() const;
    CompletionAnticipation* completionView() const;
    AiService& ai() const { return *ai_; }
    FocusProvider& focus() const { return focus_; }
    UserProvider& users() const { return users_; }
    FocusRulesProvider& rules() const { return rules_; }
    int refusedAttempts() const { return refused_; }
    // Start-up work running or waiting on a page (tests wait for 0).
    int pendingWork() const { return pending_; }
    // Awards and saves under way, also of screens already closed (tests wait for 0).
    static int outstandingWork();
    struct WorkScope {
        WorkScope();
        ~WorkScope();
        WorkScope(const WorkScope&) = delete;
        WorkScope& operator=(const WorkScope&) = delete;
    };

    QCoro::Task<> startSession();
    QCoro::Task<std::optional<std::vector<std::string>>> reviewBlockingAppsBeforeStart();
    QCoro::Task<bool> ensureBlockingPermissionsBeforeStart();
    QCoro::Task<bool> ensureMinimalistSetupBeforeStart();
    QCoro::Task<> showSetupCompletionIfPending();
    QCoro::Task<> markSetupPending();
    QCoro::Task<> selectFocusMode(int mode);
    QCoro::Task<> requestBreak();
    QCoro::Task<> abandonSession();
    QCoro::Task<> goAgain();
    QCoro::Task<> syncSessionToPools();
    void primaryAction();
    void backToDashboard();

    // The permission gate's way out before a blocking start: the start stops there.
    static QString startDeclineLabel();
    // The end confirmation's text: the minutes the session shows in Focus today now, which go.
    static QString endSessionBody(std::int64_t minutesSoFar);

  protected:
    void restyle() override;

  private:
    QCoro::Task<bool> completeFocusBreakGate(std::string mode);
    // The length of a requested break: the short-break minutes, 5 when those are below 1.
    std::int64_t requestedBreakMinutes() const;
    QCoro::Task<OnboardingProfile> loadFocusBreakProfile(std::string mode);
    QCoro::Task<> showModeDenialDialog();
    QCoro::Task<bool> showRoastDialog();
    QCoro::Task<bool> confirmEndSession();
    QCoro::Task<> pickBlockedApps();
    void refresh();
    void run(QCoro::Task<> task, const char* tag);

    FocusProvider& focus_;
    UserProvider& users_;
    FocusRulesProvider& rules_;
    AiService* ai_;
    QStackedLayout* stack_;
    SetupView* setup_ = nullptr;
    QPointer<LiveView> live_;
    QPointer<CompletionAnticipation> completion_;
    View view_ = View::setup;
    int refused_ = 0;
    int pending_ = 0;
    bool starting_ = false;
};

}  // namespace tavix
