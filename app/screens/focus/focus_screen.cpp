/*
 * Hosts the focus session from set-up to completion and guards the ways into, out of and through
 * it. The provider's state decides which view is on top: a provider change leads to refresh, which
 * builds, updates or drops the stacked views. Starting a session runs through app review,
 * permissions, launcher set-up and a countdown before the provider is asked to start; a break or
 * an early end has its own questions first. These steps are coroutines that may outlast the
 * window, so startSession and its like recheck an alive guard after a wait. Once a session is
 * completed, its minutes can be credited to the user's running pools.
 */
#include "app/screens/focus/focus_screen.h"

#include <QStackedLayout>
#include <QVBoxLayout>

#include <chrono>
#include <random>

#include <qcoro/qcorosignal.h>
#include <QTimer>
#include "app/models/block_challenge.h"
#include "app/models/focus_rule.h"
#include "app/providers/app_state.h"
#include "app/providers/focus_provider.h"
#include "app/providers/focus_rules_provider.h"
#include "app/providers/user_provider.h"
#include "app/screens/common/challenge_sheet.h"
#include "app/screens/common/friction_countdown_page.h"
#include "app/screens/common/permission_gate_sheet.h"
#include "app/screens/focus/completion_anticipation.h"
#include "app/screens/focus/focus_labels.h"
#include "app/screens/focus/live_view.h"
#include "app/screens/focus/setup_flow_pages.h"
#include "app/screens/focus/setup_view.h"
#include "app/services/ai/ai_service.h"
#include "app/services/backend/backend_service.h"
#include "app/services/database/database_service.h"
#include "app/services/device_control/tavix_device_control_service.h"
#include "app/services/storage/storage_service.h"
#include "app/theme/colors.h"
#include "app/utils/app_constants.h"
#include "app/widgets/buttons.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/obsidian_scaffold.h"
#include "common/log.h"
#include "engine/async.h"
#include "engine/ui/back.h"
#include "engine/ui/focus_return.h"
#include "engine/ui/media.h"
#include "engine/ui/router.h"

namespace tavix {

namespace {
// Dialog contents sit on the kit's surface.
QWidget* wrapDialog(QWidget* box) {
    // The surface gets no padding of its own because dialogBox already sets the margins on the
    // box's layout; both together would inset the content twice.
    auto* surface = new ObsidianSurface(box);
    surface->setPaddingPx(QMarginsF(0, 0, 0, 0));
    return surface;
}

// Reads the bytes as UTF-8, so label texts with characters such as the middle dot survive the
// conversion.
QString q(const std::string& s) {
    return QString::fromStdString(s);
}

KitText* dialogText(const QString& s, bool title, std::optional<QColor> color = std::nullopt) {
    // The style is computed from the widget by a callback rather than fixed here, so the colours
    // come from the theme the text ends up under. An explicit colour wins over the theme's.
    auto* t = new KitText(s, [title, color](const QWidget* w) {
        TextStyle st = title ? Theme::of(w).textTheme.titleLarge.withWeight(800)
                             : Theme::of(w).textTheme.bodyMedium.withHeight(1.5);
        return st.withColor(
            color.value_or(title ? TavixPalette::tavixOnSurface(w) : TavixPalette::tavixOnSurfaceVariant(w)));
    });
    t->setWordWrap(true);
    return t;
}

// A dialog's box with its title and body; the actions are added to its column.
std::pair<KitWidget*, QVBoxLayout*> dialogBox(const QString& name, const QString& title,
                                              std::optional<QColor> titleColor, KitText* body) {
    // The box goes back together with its column so that callers can append buttons below the
    // body; wrapDialog then puts the finished box on its surface.
    auto* box = new KitWidget();
    box->setObjectName(name);
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(22, 20, 22, 16);
    col->setSpacing(12);
    col->addWidget(dialogText(title, true, titleColor));
    col->addWidget(body);
    return {box, col};
}

TavixButton* accentAction(const QString& label) {
    auto* b = new TavixButton(TavixButton::Kind::Filled, label);
    b->setFillColor(colors::accent());
    b->setFullWidth(true);
    return b;
}

// A dialog that asks whether to leave: the filled action stays (false), the text action under it
// leaves (true).
struct StayOrLeave {
    QString name, title;
    // Left empty, the title takes the theme's normal on-surface colour; the roast dialog sets red
    // for its alert titles.
    std::optional<QColor> titleColor{};
    QString body, stay, leave, leaveName;
};
WidgetBuilder stayOrLeaveDialog(StayOrLeave d) {
    // The description is captured by value: the builder is a stored function and must not refer to
    // the caller's temporary.
    return [d] {
        auto [box, col] = dialogBox(d.name, d.title, d.titleColor, dialogText(d.body, false));
        auto* stay = accentAction(d.stay);
        auto* leave = new TavixButton(TavixButton::Kind::Text, d.leave);
        leave->setObjectName(d.leaveName);
        // The two buttons close with false or true, and the callers treat a missing result as
        // false, so closing the dialog without a choice keeps the session running.
        QObject::connect(stay, &QAbstractButton::clicked, box, [box] { closeTavixOverlay(box, QVariant(false)); });
        QObject::connect(leave, &QAbstractButton::clicked, box, [box] { closeTavixOverlay(box, QVariant(true)); });
        col->addWidget(stay);
        col->addWidget(leave, 0, Qt::AlignHCenter);
        return wrapDialog(box);
    };
}

// Counts a start-up step while it runs, so tests can wait for the screen to settle.
// The screen may be gone when the step ends (its window closed under an open dialog).
struct Pending {
    Pending(QObject* owner, int& n) : owner_(owner), n_(&n) { ++*n_; }
    ~Pending() {
        if (owner_) --*n_;
    }
    // The counter is a member of the owner, so the pointer n_ is valid just as long as the owner
    // is. The destructor therefore looks at this tracked pointer before it touches the count.
    QPointer<QObject> owner_;
    int* n_;
};
}  // namespace

namespace {
// One count for the whole process, unlike pending_, which belongs to a single screen. WorkScope
// raises it on construction and lowers it on destruction, so it balances on early returns and
// exceptions too.
int& outstanding() {
    static int n = 0;
    return n;
}
}  // namespace

int FocusScreen::outstandingWork() {
    return outstanding();
}
FocusScreen::WorkScope::WorkScope() {
    ++outstanding();
}
FocusScreen::WorkScope::~WorkScope() {
    --outstanding();
}

// Shared replacement points: a set permissionGate stands in for the permission sheet, and a set
// random picks the roast line. Unset, the screen uses its real sheet and its own generator.
FocusScreenHooks& FocusScreenHooks::instance() {
    static FocusScreenHooks hooks;
    return hooks;
}

FocusScreen::FocusScreen(QWidget* parent)
    : FocusScreen(FocusProvider::instance(), UserProvider::instance(), FocusRulesProvider::instance(),
                  parent) {}

FocusScreen::FocusScreen(FocusProvider& focus, UserProvider& users, FocusRulesProvider& rules,
                         QWidget* parent)
    : KitWidget(parent), focus_(focus), users_(users), rules_(rules), ai_(&AiService::instance()) {
    setObjectName(QStringLiteral("FocusScreen"));
    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);
    // The set-up view lives as long as the screen, while the live and completion views are made
    // and dropped by refresh.
    setup_ = new SetupView(*this, focus_);
    stack_->addWidget(setup_);
    connect(&focus_, &FocusProvider::changed, this, [this] { refresh(); });
    // User changes matter here just to the set-up view. One that arrives while another view is on
    // top is not lost, since refresh updates the set-up view before showing it again.
    connect(&users_, &UserProvider::changed, this, [this] {
        if (view_ == View::setup) setup_->refresh();
    });
    // Back leaves the screen while idle or completed; during a session it does nothing, as on the
    // shell's back trail (leaving a running session by accident is worse than a back that waits).
    // The header's back arrow still opens the dashboard.
    ui::BackInterceptor::install(this, [this] {
        // Returning true consumes the back request; false lets it pass on and leave the screen.
        const FocusState s = focus_.state();
        return s == FocusState::running || s == FocusState::paused;
    });
    // The first call picks the view at once, so a screen opened while a session is already running
    // starts on the live view rather than on set-up.
    refresh();
}

FocusScreen::~FocusScreen() = default;

// Null unless a session is running or paused; the view is replaced between sessions, so the
// pointer should not be kept.
LiveView* FocusScreen::liveView() const {
    return live_;
}
CompletionAnticipation* FocusScreen::completionView() const {
    return completion_;
}

void FocusScreen::restyle() {}

// Nobody waits for the task, so it has to check by itself that the screen still exists after its
// own waits.
void FocusScreen::run(QCoro::Task<> task, const char* tag) {
    fireAndForget(std::move(task), tag);
}

// Running and paused both map to the live view, so pausing keeps the same widget and merely
// refreshes it.
void FocusScreen::refresh() {
    const FocusState s = focus_.state();
    View want = s == FocusState::idle        ? View::setup
                : s == FocusState::completed ? View::completion
                                             : View::live;
    if (want != View::live && live_) {
        // Deletion is left to the event loop because the state change may come from a call still
        // running inside that view. The pointer is cleared right away, so the next session gets a
        // new view.
        live_->deleteLater();
        live_ = nullptr;
    }
    if (want != View::completion && completion_) {
        completion_->deleteLater();
        completion_ = nullptr;
    }
    if (want == View::setup) {
        setup_->refresh();
        ui::showStackedView(stack_, setup_);
    } else if (want == View::live) {
        if (!live_) {
            live_ = new LiveView(*this, focus_);
            stack_->addWidget(live_);
        } else {
            live_->refresh();
        }
        ui::showStackedView(stack_, live_);
    } else {
        // The completion view is built once per completed session and not refreshed on later
        // changes; leaving the completed state drops it.
        if (!completion_) {
            completion_ = new CompletionAnticipation(*this, focus_);
            stack_->addWidget(completion_);
        }
        ui::showStackedView(stack_, completion_);
    }
    // Set after the switch, so the user-change handler sees the view that is really on top.
    view_ = want;
}

void FocusScreen::backToDashboard() {
    if (auto* router = ui::Router::of(this)) router->go(QStringLiteral("/dashboard"));
}

// The value is cast without a check, so callers must pass a valid SessionMode number. The mode is
// set before the picker opens and stays set even if no app is chosen.
QCoro::Task<> FocusScreen::selectFocusMode(int modeValue) {
    AliveGuard alive(this);
    Pending pending(this, pending_);
    const auto mode = static_cast<SessionMode>(modeValue);
    focus_.setSessionMode(mode);
    if (mode == SessionMode::blocking || mode == SessionMode::both) {
        co_await pickBlockedApps();
        if (!alive) co_return;
    }
    // Read after the picker has closed, so that a selection changed there is the one used, cut
    // down to the entries that apply on this platform.
    const auto apps = RulePlatform::appsForHere(users_.user().blockedApps);
    if (!apps.empty()) {
        // A non-empty configured list also makes startSession skip its own app review, so the user
        // is not asked to pick twice.
        focus_.setConfiguredBlockedApps(apps);
        ui::Future<QVariant> shown = FocusSetupFlow::showSetupComplete(
            this, q(focus_ui::restrictedAppsMessage(apps.size())), QStringLiteral("Blocked apps selected"));
        co_await shown;
    } else {
        showTavixSnack(this, QStringLiteral("Choose at least one app to block before using this mode."));
    }
}

// Returns the apps to block, or nothing when the start must stop: the screen is gone or no app
// applies here. A returned list is never empty, which startSession relies on.
QCoro::Task<std::optional<std::vector<std::string>>> FocusScreen::reviewBlockingAppsBeforeStart() {
    AliveGuard alive(this);
    co_await pickBlockedApps();
    if (!alive) co_return std::nullopt;
    const auto apps = RulePlatform::appsForHere(users_.user().blockedApps);
    if (apps.empty()) {
        showTavixSnack(this,
                       QStringLiteral("Choose at least one app to block before starting this focus mode."));
        co_return std::nullopt;
    }
    ui::Future<QVariant> shown = FocusSetupFlow::showSetupComplete(
        this, q(focus_ui::restrictedAppsMessage(apps.size())), QStringLiteral("Blocked apps ready"));
    co_await shown;
    if (!alive) co_return std::nullopt;
    co_return apps;
}

// The app picker is the settings page; opened for a session it says how many apps the session has
// and leads back to it.
QCoro::Task<> FocusScreen::pickBlockedApps() {
    ui::Router* router = ui::Router::of(this);
    // Without a router there is no picker to wait for, and the callers go on with the list already
    // stored.
    if (!router) co_return;
    ui::Future<QVariant> picker = router->push(QStringLiteral("/app-picker?for=focus"));
    co_await picker;
}

// Without blocking the session does not start: the gate's way out says so.
QString FocusScreen::startDeclineLabel() {
    return QStringLiteral("Don't start the session");
}

QCoro::Task<bool> FocusScreen::ensureBlockingPermissionsBeforeStart() {
    AliveGuard alive(this);
    const auto missing = co_await EnforcementReadiness::missingForRules();
    if (!alive) co_return false;
    // Nothing missing means no sheet at all, so a machine that is already set up goes straight on
    // to the next step.
    if (missing.empty()) co_return true;
    auto& hooks = FocusScreenHooks::instance();
    QCoro::Task<bool> gate = hooks.permissionGate
                                 ? hooks.permissionGate(this, missing)
                                 : PermissionGateSheet::show(this, missing, startDeclineLabel());
    const bool ok = co_await std::move(gate);
    // Consent counts only while the screen still exists; a gate answered after the window closed
    // must not start a session.
    co_return alive&& ok;
}

// Returns true only if the launcher is already the default one. Otherwise it leaves a note, shows
// the guide and returns false, so the user has to start the session again after finishing the
// set-up.
QCoro::Task<bool> FocusScreen::ensureMinimalistSetupBeforeStart() {
    AliveGuard alive(this);
    co_await TavixDeviceControlService::setLauncherEnabled(true, false);
    if (!alive) co_return false;
    {
        ui::Promise<bool> waited;
        // Gives the launcher switch a moment to take effect before the default is queried. The
        // timer has no owner object on purpose: bound to the screen, it would be dropped with it
        // and this coroutine would wait for ever.
        QTimer::singleShot(ui::MediaInfo::instance().timerMs(300), [waited] { waited.complete(true); });
        ui::Future<bool> f = waited.future();
        co_await f;
    }
    if (!alive) co_return false;
    const bool isDefault = co_await TavixDeviceControlService::isDefaultLauncher();
    if (!alive) co_return false;
    StorageService* storage = co_await StorageService::getInstance();
    // Stores the answer just received rather than the wish, so the setting also goes back to false
    // when the launcher is not the default.
    co_await users_.updateMinimalistPhoneSettings(isDefault, *storage);
    if (!alive) co_return false;
    if (isDefault) {
        co_await showSetupCompletionIfPending();
        co_return static_cast<bool>(alive);
    }
    // The note outlives this attempt: the next start that finds the launcher in place shows the
    // "Home app ready" page once.
    co_await markSetupPending();
    if (!alive) co_return false;
    ui::Future<QVariant> guide = FocusSetupFlow::showSetupGuide(this);
    co_await guide;
    co_return false;
}

QCoro::Task<> FocusScreen::showSetupCompletionIfPending() {
    co_await StorageService::getInstance();
    PreferencesStore* prefs = StorageService::preferences();
    // A missing flag counts as not pending, so users who never saw the guide get no page.
    if (!prefs || !prefs->getBool("focus_setup_pending_home").value_or(false)) co_return;
    // Removed before the page is shown, so an interrupted page does not come back at each later
    // start.
    co_await prefs->remove("focus_setup_pending_home");
    ui::Future<QVariant> shown = FocusSetupFlow::showSetupComplete(
        this, QStringLiteral("TAVIX can now switch into the minimalist launcher for focus."),
        QStringLiteral("Home app ready"));
    co_await shown;
}

QCoro::Task<> FocusScreen::markSetupPending() {
    co_await StorageService::getInstance();
    if (PreferencesStore* prefs = StorageService::preferences())
        co_await prefs->setBool("focus_setup_pending_home", true);
}

QCoro::Task<> FocusScreen::startSession() {
    // The steps below wait for dialogs, during which the start button could be pressed again; the
    // second call ends here instead of opening a second chain.
    if (starting_) co_return;
    AliveGuard alive(this);
    Pending pending(this, pending_);
    starting_ = true;
    // Clears starting_ on every way out, including the many early returns and an exception. It is
    // declared after the guard and so destroyed before it, which lets it ask whether the screen is
    // still there.
    struct Reset {
        AliveGuard<FocusScreen>& a;
        ~Reset() {
            if (a) a->starting_ = false;
        }
    } reset{alive};

    const UserModel user = users_.user();
    std::vector<std::string> apps = focus_.configuredBlockedApps();
    // Remembers where the list came from. Apps taken from the user's general list still have to be
    // reviewed in a blocking mode, while apps configured for the session were already confirmed.
    const bool configured = !apps.empty();
    if (!configured) apps = RulePlatform::appsForHere(user.blockedApps);
    const SessionMode mode = focus_.sessionMode();
    const bool blockingMode = mode == SessionMode::blocking || mode == SessionMode::both;
    if (blockingMode && !configured) {
        auto reviewed = co_await reviewBlockingAppsBeforeStart();
        if (!alive || !reviewed) co_return;
        focus_.setConfiguredBlockedApps(*reviewed);
        apps = *reviewed;
    }
    const bool needsBlocking = blockingMode && !apps.empty();
    // The "both" mode passes through both checks, permissions first. A refusal in either ends the
    // start before anything about the session is saved.
    const bool needsLauncher = mode == SessionMode::minimalist || mode == SessionMode::both;
    if (needsBlocking) {
        const bool ok = co_await ensureBlockingPermissionsBeforeStart();
        if (!alive || !ok) co_return;
    }
    if (needsLauncher) {
        const bool ok = co_await ensureMinimalistSetupBeforeStart();
        if (!alive || !ok) co_return;
    }
    {
        // The countdown comes last so that no question can interrupt between it and the start. Its
        // result is not read; only the loss of the screen stops the start here.
        ui::Future<QVariant> countdown = FocusSetupFlow::showGetReadyCountdown(
            this, focus_.effectiveBlockMinutes(), q(focus_ui::sessionModeCaps(mode)));
        co_await countdown;
    }
    if (!alive) co_return;
    DatabaseService* db = co_await DatabaseService::getInstance();
    if (!alive) co_return;
    UserProvider& users = users_;
    if (needsBlocking) {
        StorageService* storage = co_await StorageService::getInstance();
        if (!alive) co_return;
        // Only this platform's entries are replaced: the user's other devices keep theirs.
        UserSettingsUpdate update;
        // Taken from the provider again, not from the copy made at the top, because the waits in
        // between may have changed the list. For example, a phone's entry stays in its place while
        // the ".exe" entries give way to the session's apps.
        update.blockedApps = focus_ui::replacePlatformApps(users.user().blockedApps, apps);
        co_await users.updateSettings(*storage, update);
        if (!alive) co_return;
    }
    const std::int64_t bypass = requestedBreakMinutes();
    FocusProvider& focus = focus_;
    // The user is read afresh, after the update above. The app list is passed in every mode; only
    // saving it to the user's settings depends on a blocking mode.
    co_await focus.startSession(apps, users.user().blockedSites, bypass, *db, users.user().disciplineMode);
}

// One button, three meanings: a paused session resumes in whichever phase it is, a running focus
// phase asks for a break, and a running break is paused. Idle and completed do nothing.
void FocusScreen::primaryAction() {
    const FocusState s = focus_.state();
    if (s == FocusState::paused) {
        focus_.resumeSession();
    } else if (s == FocusState::running && focus_.phase() == FocusPhase::focus) {
        run(requestBreak(), "[Focus] break");
    } else if (s == FocusState::running) {
        focus_.pauseSession();
    }
}

QCoro::Task<> FocusScreen::requestBreak() {
    AliveGuard alive(this);
    Pending pending(this, pending_);
    // Read once, so the delay and the challenge follow the same mode even if it changes while the
    // user waits.
    const std::string mode = focus_.disciplineMode();
    // The mode's friction countdown (5, 10, 15 or 20 s), then the challenge.
    const bool waited = co_await BreakFrictionDelayPage::show(this, QStringLiteral("focus break"),
                                                              QString::fromStdString(mode));
    if (!alive || !waited) co_return;
    const bool won = co_await completeFocusBreakGate(mode);
    if (!alive || !won) co_return;
    DatabaseService* db = co_await DatabaseService::getInstance();
    if (!alive) co_return;
    const std::int64_t minutes = requestedBreakMinutes();
    FocusProvider& focus = focus_;
    // The break starts only after both the delay and the challenge have been passed; giving up on
    // either returns earlier and leaves the session running.
    co_await focus.startRequestedBreak(*db, minutes);
}

std::int64_t FocusScreen::requestedBreakMinutes() const {
    // A short break below one minute becomes 5, while 1 or more is used as set: 0 gives 5, 7 gives
    // 7. The start, the challenge sheet and the break itself all take their number from here, so
    // they agree.
    return focus_.shortBreakMinutes() < 1 ? 5 : focus_.shortBreakMinutes();
}

// The mode is taken by value because the coroutine keeps using it after its first wait, when a
// caller's string might be gone.
QCoro::Task<bool> FocusScreen::completeFocusBreakGate(std::string mode) {
    AliveGuard alive(this);
    const OnboardingProfile profile = co_await loadFocusBreakProfile(mode);
    if (!alive) co_return false;
    // One key per mode stands in for an app: its attempts and cooldown are the focus break's own.
    const std::string key = "focus_session_break_" + AppConstants::migrateMode(mode);
    // The sheet promises the break the session will run, not the challenge's own reward.
    const std::chrono::minutes breakLength(requestedBreakMinutes());
    const std::optional<std::chrono::minutes> reward =
        co_await BlockChallengeSheet::show(this, key, difficultyForMode(mode), profile, breakLength);
    // Having a reward at all means the challenge was won. Its length is ignored, as the break runs
    // for the requested minutes.
    co_return alive&& reward.has_value();
}

QCoro::Task<OnboardingProfile> FocusScreen::loadFocusBreakProfile(std::string mode) {
    StorageService* storage = co_await StorageService::getInstance();
    co_return onboardingProfileFrom(storage, mode);
}

QCoro::Task<> FocusScreen::abandonSession() {
    AliveGuard alive(this);
    Pending pending(this, pending_);
    // A session that may not be ended gets the refusal dialog and nothing else; no choice made
    // there can lead to the end below.
    if (!focus_.canAbandonSession()) {
        co_await showModeDenialDialog();
        co_return;
    }
    const std::string mode = focus_.disciplineMode();
    // The roast is for leaving a focus phase in a mode that requires a challenge. Ending during a
    // break, or in a milder mode, gets the plain confirmation instead.
    if (focus_.phase() == FocusPhase::focus && focus_.state() != FocusState::idle &&
        challengeRequiredForMode(mode)) {
        const bool end = co_await showRoastDialog();
        if (!alive || !end) co_return;
    } else {
        const bool end = co_await confirmEndSession();
        if (!alive || !end) co_return;
    }
    DatabaseService* db = co_await DatabaseService::getInstance();
    if (!alive) co_return;
    // This is the user's current setting, while mode above is the one the session runs under; the
    // two can differ.
    const std::string userMode = users_.user().disciplineMode;
    FocusProvider& focus = focus_;
    QPointer<QWidget> self(this);
    co_await focus.abandonSession(*db, userMode);
    // Ending the session may take a while, and the user may have closed the window meanwhile, so
    // the dashboard opens only if the screen is still there.
    if (self) backToDashboard();
}

QCoro::Task<> FocusScreen::showModeDenialDialog() {
    const focus_ui::Refusal r = focus_ui::refusalFor(focus_.disciplineMode(), refused_);
    // Counted before the dialog is shown: the first refusal uses 0, the second 1, and so on for as
    // long as this screen lives.
    ++refused_;
    const QString title = q(r.title);
    const QString body = q(r.line) + QStringLiteral("\n\n") + q(r.rule);
    WidgetBuilder build = [title, body] {
        auto* b = dialogText(body, false);
        b->setObjectName(QStringLiteral("denialLine"));
        auto [box, col] = dialogBox(QStringLiteral("modeDenial"), title, colors::dangerRed(), b);
        auto* ok = accentAction(QStringLiteral("BACK TO WORK"));
        QObject::connect(ok, &QAbstractButton::clicked, box, [box] { closeTavixOverlay(box); });
        col->addWidget(ok);
        return wrapDialog(box);
    };
    ui::Future<QVariant> shown = showTavixDialog(this, build, std::nullopt, false);
    co_await shown;
}

// Ending a running session is asked once, with what it costs: Focus today counts completed
// sessions only, so the minutes this session shows there now go.
QString FocusScreen::endSessionBody(std::int64_t minutesSoFar) {
    if (minutesSoFar < 1)
        return QStringLiteral(
            "The session does not count as completed, and nothing of it counts toward Focus "
            "today.");
    // With 1 the text reads "The 1 minute so far", with 12 "The 12 minutes so far"; 0 and below
    // took the branch above.
    return QStringLiteral("The %1 so far will not count toward Focus today: only a completed session does.")
        .arg(minutesSoFar == 1 ? QStringLiteral("1 minute") : QStringLiteral("%1 minutes").arg(minutesSoFar));
}

// The minutes in the text are taken when the dialog is prepared and do not move on while it is
// open, although the session may keep running.
QCoro::Task<bool> FocusScreen::confirmEndSession() {
    AliveGuard alive(this);
    WidgetBuilder build = stayOrLeaveDialog({.name = QStringLiteral("endConfirm"),
                                             .title = QStringLiteral("End this session?"),
                                             .titleColor = std::nullopt,
                                             .body = endSessionBody(focus_.liveFocusMinutes()),
                                             .stay = QStringLiteral("KEEP GOING"),
                                             .leave = QStringLiteral("End session"),
                                             .leaveName = QStringLiteral("confirmEnd")});
    ui::Future<QVariant> shown = showTavixDialog(this, build, QColor(0, 0, 0, 200));
    auto r = co_await shown;
    co_return alive&& r && r->toBool();
}

QCoro::Task<bool> FocusScreen::showRoastDialog() {
    AliveGuard alive(this);
    const std::string mode = focus_.disciplineMode();
    // The list must hold at least one line, as both the random range and the clamp below end at
    // size - 1.
    const auto& lines = focus_ui::roastFallbacks(mode);
    auto& hooks = FocusScreenHooks::instance();
    int pick = 0;
    if (hooks.random) {
        pick = hooks.random(static_cast<int>(lines.size()));
    } else {
        // Seeded once and kept for the process, so later dialogs continue the same sequence
        // instead of seeding again.
        static std::mt19937 rng{std::random_device{}()};
        pick = std::uniform_int_distribution<int>(0, static_cast<int>(lines.size()) - 1)(rng);
    }
    // The clamp covers a hook that returns a number outside the list: with 4 lines, 9 becomes
    // index 3 and -1 becomes 0. The line is chosen before the AI is asked, so there is always
    // something to show.
    std::string line =
        lines[static_cast<std::size_t>(std::clamp<int>(pick, 0, static_cast<int>(lines.size()) - 1))];
    std::optional<std::string> task = focus_.activeTaskTitle();
    // Without a titled task, the user's goal gives the AI something to refer to.
    if (!task || task->empty()) task = users_.user().goal;
    std::optional<std::string> ai;
    try {
        ai = co_await ai_->generateFocusRoast(mode, focus_.timeDisplay(), task);
    } catch (...) {
        ai.reset();
    }
    if (!alive) co_return false;
    if (ai && !ai->empty()) line = *ai;
    const QString title = q(focus_ui::roastTitle(mode));
    const bool alert = focus_ui::roastTitleAlert(mode);
    const QString body = q(line);
    WidgetBuilder build = stayOrLeaveDialog({.name = QStringLiteral("roast"),
                                             .title = title,
                                             .titleColor = alert ? std::optional<QColor>(colors::dangerRed())
                                                                 : std::nullopt,
                                             .body = body,
                                             .stay = QStringLiteral("BACK TO WORK"),
                                             .leave = QStringLiteral("End it anyway"),
                                             .leaveName = QStringLiteral("endAnyway")});
    ui::Future<QVariant> shown = showTavixDialog(this, build, QColor(0, 0, 0, 222));
    auto r = co_await shown;
    co_return alive&& r && r->toBool();
}

QCoro::Task<> FocusScreen::goAgain() {
    AliveGuard alive(this);
    FocusProvider& focus = focus_;
    // The completed session is closed first, then the normal start runs with all its checks and
    // the countdown, exactly as from the set-up view.
    co_await focus.finishCompletedSession();
    if (!alive) co_return;
    co_await startSession();
}

QCoro::Task<> FocusScreen::syncSessionToPools() {
    // Nothing of the screen is used past the first wait: the credit goes on after it is gone.
    const std::optional<FocusSessionModel> session = focus_.session();
    if (!session || !session->wasCompleted) co_return;
    std::vector<CloudRow> pools;
    try {
        pools = co_await BackendService::instance().fetchMyPools();
    } catch (...) {
        // Pool credit is an extra: if the pools cannot be fetched, the task ends quietly and the
        // completed session is untouched.
        co_return;
    }
    // Taken once, so all pools are measured against the same moment even if it is close to
    // midnight.
    const DateTime now = DateTime::now();
    std::int64_t credited = 0;
    // A session generated by a rule counts with its full planned length, whatever its measured
    // time.
    if (isRuleGeneratedFocusSession(*session)) {
        credited = session->durationMinutes;
    } else if (!session->completedAt) {
        credited = session->wasCompleted ? session->durationMinutes : 0;
    } else {
        // Measured time counts up to the plan: with 25 planned, 18 gives 18, 27 gives 25, and a
        // negative reading gives 0.
        credited = std::clamp<std::int64_t>(session->actualDurationMinutes(), 0, session->durationMinutes);
    }
    for (const auto& pool : pools) {
        if (!pool.is_object()) continue;
        // A missing field, a value that is not a string and an unreadable date all come back
        // empty, and the pool is then skipped instead of stopping the others.
        auto read = [&pool](const char* k) -> std::optional<DateTime> {
            auto it = pool.find(k);
            if (it == pool.end() || !it->is_string()) return std::nullopt;
            return DateTime::tryParse(it->get<std::string>());
        };
        const auto start = read("start_date");
        const auto end = read("end_date");
        if (!start || !end) continue;
        if (!focus_ui::poolTakesSessionAt(*start, *end, now)) continue;
        auto id = pool.find("id");
        if (id == pool.end() || !id->is_string()) continue;
        // Each matching pool receives the full amount, not a share. The requests are not waited
        // for, so a slow or failing one does not hold up the rest.
        fireAndForget(
            BackendService::instance().addSessionToPool(credited, id->get<std::string>(), now, session->id),
            "[Focus] pool credit");
    }
}

}  // namespace tavix
