/*
 * Puts the routed pages inside the lock gate, with the notice strip above them, and keeps the
 * app-wide theme and text scale in step with the user, the focus state, the window and the
 * platform. Changes from these sources meet in build(), which does its work only when the outcome
 * differs from the one last applied. The first frame and each return to the foreground start the
 * catch-up coroutines, which lead a queued request through the UnblockSteps to a break or a grant.
 * The widget can go away while they wait, so they hold a QPointer and check it before using the
 * widget again.
 */
#include "app/screens/shell/tavix_app.h"

#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "app/providers/app_state.h"
#include "app/providers/behavior_ui_provider.h"
#include "app/providers/focus_provider.h"
#include "app/providers/focus_rules_provider.h"
#include "app/screens/common/challenge_sheet.h"
#include "app/screens/common/friction_countdown_page.h"
#include "app/screens/lock/app_lock.h"
#include "app/screens/shell/home_widget.h"
#include "app/services/block_messages/block_message_service.h"
#include "app/services/database/database_service.h"
#include "app/services/device_control/tavix_device_control_service.h"
#include "app/services/storage/data_notices.h"
#include "app/services/storage/storage_service.h"
#include "app/theme/colors.h"
#include "app/utils/app_constants.h"
#include "app/widgets/buttons.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/icons.h"
#include "app/widgets/kit_base.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/obsidian_scaffold.h"
#include "engine/async.h"
#include "engine/ui/back.h"
#include "engine/ui/frame_scheduler.h"
#include "engine/ui/lifecycle.h"
#include "engine/ui/media.h"
#include "engine/ui/navigator.h"
#include "engine/ui/router.h"

namespace tavix {

namespace {

// A paused session still counts as live; a completed one does not, nor does a state left without a
// session object.
bool liveSession(const FocusProvider& f) {
    return f.session() && (f.state() == FocusState::running || f.state() == FocusState::paused);
}

}  // namespace

// One shared, changeable table: the catch-up steps read it at the moment they need a step, so a
// function replaced here is used from the next request on.
UnblockSteps& UnblockSteps::instance() {
    static UnblockSteps steps{
        [](QWidget* context, QString label, QString mode) { return BreakFrictionDelayPage::show(context, label, mode); },
        [](QWidget* context, std::string key, ChallengeDifficulty difficulty, OnboardingProfile profile) {
            return BlockChallengeSheet::show(context, std::move(key), difficulty, std::move(profile));
        }};
    return steps;
}

int UnblockSteps::frictionSeconds(const QString& mode) { return BreakFrictionDelayPage::delaySecondsForMode(mode); }

ThemeData rootDarkTheme(bool focusRunning) {
    ThemeData t = AppTheme::darkTheme();
    t.colorScheme.primary = colors::accent();
    t.scaffoldBackground = focusRunning ? QColor::fromRgba(0xFF05070A) : QColor::fromRgba(0xFF0B0F14);
    return t;
}

double TavixApp::textScaleFor(double platformScale, double width, double fontScale) {
    // The clamp comes after the user's font scale is multiplied in, so it limits the product: 1.2
    // × 1.4 = 1.68 is held to 1.5, and 0.9 × 0.9 = 0.81 is raised to 0.82.
    return std::clamp(appTextScale(platformScale, width) * fontScale, 0.82, 1.5);
}

// The order matters: the notice strip must exist before showDataNotices() and build() run, as both
// use it without a null check.
TavixApp::TavixApp(ui::Router& router, QWidget* parent) : QWidget(parent), router_(&router) {
    setObjectName(QStringLiteral("TavixApp"));
    gate_ = new QWidget();
    gate_->setObjectName(QStringLiteral("AppLockGate"));
    auto* gateLayout = new QVBoxLayout(gate_);
    gateLayout->setContentsMargins(0, 0, 0, 0);
    gateLayout->addWidget(new AppLockGate(router.view()));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The stored data's notices show in a strip above the pages, one at a time: it covers nothing.
    dataNoticeBar_ = new QWidget();
    dataNoticeBar_->setObjectName(QStringLiteral("dataNoticeBar"));
    dataNoticeBar_->setAutoFillBackground(true);
    auto* barLayout = new QVBoxLayout(dataNoticeBar_);
    barLayout->setContentsMargins(12, 12, 12, 0);
    dataNoticeBar_->hide();
    layout->addWidget(dataNoticeBar_);
    // The stretch of 1 gives the pages all the height the strip does not need; while the strip is
    // hidden they have the whole window.
    layout->addWidget(new TavixHomeWidgetSyncBridge(gate_), 1);
    connect(&DataNotices::instance(), &DataNotices::added, this, [this] { showDataNotices(); });
    // Called once directly as well, for notices that were added before this widget was there to
    // hear the signal.
    showDataNotices();

    // The first build reads the behaviour state (and through it the focus state), then the user state.
    AppStateScope& scope = AppStateScope::instance();
    connect(&scope.behavior(), &BehaviorUiProvider::changed, this, [this] { build(); });
    connect(&scope.user(), &ShellUserState::changed, this, [this] { build(); });
    connect(&ui::MediaInfo::instance(), &ui::MediaInfo::changed, this, [this] { build(); });
    connect(&ui::AppLifecycle::instance(), &ui::AppLifecycle::resumed, this, [this] { onResumed(); });
    build();
    QPointer<TavixApp> self(this);
    // The catch-up waits for the first frame because its countdown and challenge need pages on
    // screen to appear over.
    ui::FrameScheduler::instance().whenFirstFrame(this, [self] {
        if (self) self->onFirstFrame();
    });
}

TavixApp::~TavixApp() = default;

Brightness TavixApp::effectiveBrightness() const {
    const std::string& mode = AppStateScope::instance().user().user().themeMode;
    return AppTheme::brightnessFor(QString::fromStdString(mode),
                                   ui::MediaInfo::instance().platformBrightness());
}

// Called freely, on every resize and provider change. The key holds the three inputs of the
// result, for example "1/1/1.25" for focus running, dark and a scale of 1.25; an equal key ends
// the call before any restyling.
void TavixApp::build() {
    AppStateScope& scope = AppStateScope::instance();
    const bool focusRunning = scope.behavior().state() == BehavioralState::focus;
    const UserModel& user = scope.user().user();
    const Brightness b = effectiveBrightness();
    const double scale = textScaleFor(ui::MediaInfo::instance().platformTextScale(),
                                      width() > 0 ? width() : 1280, user.fontScale);
    const QString key = QStringLiteral("%1/%2/%3").arg(focusRunning).arg(b == Brightness::Dark).arg(scale);
    if (key == appliedKey_) return;
    // Stored before anything is applied: if applying the theme or text scale leads to another
    // build(), that call finds its own key and returns instead of recursing.
    appliedKey_ = key;
    const ThemeData theme = b == Brightness::Dark ? rootDarkTheme(focusRunning) : AppTheme::lightTheme();
    Theme::setAppTheme(theme);
    Theme::apply(this, theme);
    // The strip fills its own background, so it is given the scaffold colour to blend with the
    // pages below.
    QPalette barPalette = dataNoticeBar_->palette();
    barPalette.setColor(QPalette::Window, theme.scaffoldBackground);
    dataNoticeBar_->setPalette(barPalette);
    ui::MediaInfo::instance().setTextScale(scale);
}

void TavixApp::resizeEvent(QResizeEvent*) {
    // The window width is part of the text scale, so a resize can change it.
    build();
}

// One notice at a time, until the user takes it in; the next follows when it goes.
void TavixApp::showDataNotices() {
    // While a notice is on screen, newly added ones stay in DataNotices; they are fetched by
    // take() once the pending list is used up. With three pending, each OK shows the next, and the
    // OK on the last asks take() again and hides the strip if nothing came.
    if (dataNotice_) return;
    if (pendingDataNotices_.isEmpty()) pendingDataNotices_ = DataNotices::instance().take();
    if (pendingDataNotices_.isEmpty()) {
        dataNoticeBar_->hide();
        return;
    }
    SnackOptions options;
    options.actionLabel = QStringLiteral("OK");
    // Does nothing on purpose: closing the notice is handled by the actionTriggered connection
    // below.
    options.onRetry = [] {};
    dataNotice_ = new TavixSnackBar(pendingDataNotices_.takeFirst(), options, dataNoticeBar_);
    dataNotice_->setObjectName(QStringLiteral("dataNotice"));
    dataNoticeBar_->layout()->addWidget(dataNotice_);
    dataNoticeBar_->show();
    connect(dataNotice_, &TavixSnackBar::actionTriggered, this, [this] {
        if (!dataNotice_) return;
        dataNotice_->hide();
        // The snack bar is the sender of the signal being handled, so it is deleted later, not in
        // the middle of its own emission. The pointer is cleared before showDataNotices() is
        // called, which would otherwise return at once.
        dataNotice_->deleteLater();
        dataNotice_ = nullptr;
        showDataNotices();
    });
}

// The coroutines are started without waiting for one another, so a countdown left open does not
// hold up the launcher repair or the uploads. Binding the discipline mode and publishing the block
// texts happen here and are not repeated in onResumed().
void TavixApp::onFirstFrame() {
    AppStateScope::startWork(consumePendingNativeBreak(), "[App] pending break");
    AppStateScope::startWork(consumePendingChallenge(), "[App] pending challenge");
    bindRuleDisciplineMode();
    AppStateScope::startWork(repairActiveMinimalistLauncher(), "[App] launcher");
    AppStateScope::startWork(publishBlockCopy(), "[App] block copy");
    flushOfflineFocusUploads();
    // The store's in-app update check has nothing to do on the desktop.
}

// Asks again for what can have been queued in the meantime, and also retries a profile sync that
// is still pending.
void TavixApp::onResumed() {
    AppStateScope::startWork(consumePendingNativeBreak(), "[App] pending break");
    AppStateScope::startWork(consumePendingChallenge(), "[App] pending challenge");
    AppStateScope::startWork(repairActiveMinimalistLauncher(), "[App] launcher");
    AppStateScope::startWork(AppStateScope::instance().user().retryProfileSyncIfPending(),
                             "[App] profile sync");
    flushOfflineFocusUploads();
}

// The widget that the countdown and the challenge are shown from: the router's view, or this
// widget once the router is gone.
QWidget* TavixApp::context() {
    if (router_) return router_->view();
    return this;
}

// (GCC 12: every co_await below takes a named task, never a call with temporaries in it.)
QCoro::Task<> TavixApp::consumePendingNativeBreak() {
    QPointer<TavixApp> self(this);
    std::optional<std::int64_t> minutes;
    try {
        auto asked = TavixDeviceControlService::consumePendingBreakRequest();
        minutes = co_await asked;
    } catch (...) {
        // A request that cannot be read is treated as no request.
        co_return;
    }
    // Zero or negative minutes end here, before the user is shown a countdown for them.
    if (!self || !minutes || *minutes <= 0) co_return;
    const QString mode = QString::fromStdString(AppStateScope::instance().user().user().disciplineMode);
    auto frictionDelay = UnblockSteps::instance().frictionDelay;
    auto countdown = frictionDelay(context(), QStringLiteral("focus break"), mode);
    const bool done = co_await countdown;
    // False means that the countdown was cancelled; the request has been consumed by then, so it
    // is dropped and not asked again.
    if (!self || !done) co_return;
    DatabaseService* database = co_await DatabaseService::getInstance();
    if (!self) co_return;
    auto started = AppStateScope::instance().focus().startRequestedBreak(*database, *minutes);
    co_await started;
}

// Takes the program the user tried to open through the countdown, then through a challenge if the
// discipline mode demands one, and at the end grants a break for that program. Leaving at either
// step grants nothing.
QCoro::Task<> TavixApp::consumePendingChallenge() {
    QPointer<TavixApp> self(this);
    auto asked = TavixDeviceControlService::consumePendingChallenge();
    const std::optional<std::string> exe = co_await asked;
    if (!exe || exe->empty() || !self) co_return;
    const std::string name = *exe;
    const std::string mode = AppStateScope::instance().user().user().disciplineMode;
    auto frictionDelay = UnblockSteps::instance().frictionDelay;
    const QString label = QString::fromStdString(TavixDeviceControlService::displayName(name));
    auto countdown = frictionDelay(context(), label, QString::fromStdString(mode));
    const bool done = co_await countdown;
    if (!self || !done) co_return;
    // The length for modes without a challenge; where one is required, its reward replaces this
    // value, so a reward of 5 minutes grants 5 and not 15.
    std::int64_t minutes = 15;
    if (challengeRequiredForMode(mode)) {
        StorageService* storage = co_await StorageService::getInstance();
        if (!self) co_return;
        const OnboardingProfile profile = onboardingProfileFrom(storage, mode);
        auto blockChallenge = UnblockSteps::instance().blockChallenge;
        auto challenge = blockChallenge(context(), name, difficultyForMode(mode), profile);
        const std::optional<std::chrono::minutes> reward = co_await challenge;
        if (!reward) co_return;  // given up, timed out or failed: nothing is granted
        minutes = reward->count();
    }
    // No check of self is needed here: the grant uses local values alone, so a reward that was
    // earned is granted even if the widget went away meanwhile.
    auto grant = TavixDeviceControlService::grantChallengeBreak(minutes, name);
    co_await grant;
}

void TavixApp::bindRuleDisciplineMode() {
    // A second call must not connect again, or each user change would set the mode several times.
    if (ruleBindingDone_) return;
    ruleBindingDone_ = true;
    ShellUserState& user = AppStateScope::instance().user();
    auto listener = [this] {
        FocusRulesProvider& rules = AppStateScope::instance().rules();
        AppStateScope::startWork(
            rules.setDisciplineMode(AppStateScope::instance().user().user().disciplineMode),
            "[App] rule discipline mode");
    };
    connect(&user, &ShellUserState::changed, this, listener);
    // Run once now, since the signal tells only of later changes and the rules need the present
    // mode too.
    listener();
}

// Keeps the launcher setting in line with the system during a live session in a launcher mode, and
// asks the user at most once to choose the default home app. launcherPromptScheduled_ stays set
// across returns to the foreground and is cleared when a call finds no such session or finds the
// launcher to be the default.
QCoro::Task<> TavixApp::repairActiveMinimalistLauncher() {
    QPointer<TavixApp> self(this);
    FocusProvider& focus = AppStateScope::instance().focus();
    const bool launcherMode =
        focus.sessionMode() == SessionMode::minimalist || focus.sessionMode() == SessionMode::both;
    if (!liveSession(focus) || !launcherMode) {
        launcherPromptScheduled_ = false;
        co_return;
    }
    co_await TavixDeviceControlService::setLauncherEnabled(true);
    const bool isDefault = co_await TavixDeviceControlService::isDefaultLauncher();
    if (!self) co_return;
    ShellUserState& user = AppStateScope::instance().user();
    // The stored setting follows what the system reports; it is written only when the two differ.
    if (isDefault != user.user().launcherModeEnabled) {
        StorageService* storage = co_await StorageService::getInstance();
        if (!self) co_return;
        co_await user.updateMinimalistPhoneSettings(isDefault, *storage);
        if (!self) co_return;
    }
    if (!isDefault && !launcherPromptScheduled_) {
        launcherPromptScheduled_ = true;
        ui::FrameScheduler::instance().addPostFrameCallback(this, [self] {
            // The session can end between scheduling and the frame, so it is checked again before
            // the settings open.
            if (!self || !liveSession(AppStateScope::instance().focus())) return;
            AppStateScope::startWork(TavixDeviceControlService::openDefaultHomeSettings(),
                                     "[App] home settings");
        });
        // Asks for a frame, so the callback does not have to wait until something else causes a
        // repaint.
        ui::FrameScheduler::instance().scheduleFrame();
    } else if (isDefault) {
        launcherPromptScheduled_ = false;
    }
}

QCoro::Task<> TavixApp::publishBlockCopy() {
    QPointer<TavixApp> self(this);
    StorageService* storage = co_await StorageService::getInstance();
    if (!self) co_return;
    co_await BlockMessageService::publishToNative(
        onboardingProfileFrom(storage, AppStateScope::instance().user().user().disciplineMode));
}

void TavixApp::flushOfflineFocusUploads() {
    AppStateScope::startWork(
        []() -> QCoro::Task<> {
            DatabaseService* database = co_await DatabaseService::getInstance();
            if (database)
                AppStateScope::startWork(database->flushPendingFocusUploads(), "[App] focus uploads");
        }(),
        "[App] focus uploads");
}

}  // namespace tavix
