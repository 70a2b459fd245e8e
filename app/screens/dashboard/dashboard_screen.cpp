/*
 * Builds the dashboard page and keeps it in step with the focus, user and rules providers. The
 * constructor lays out the header and an empty scroll area; restyle has buildBody fill that area,
 * and refreshView pushes current figures into whatever widgets exist. Provider signals that reach
 * a built but hidden page only set stale flags, which showEvent works off. After a first frame,
 * coroutines show streak notices, store rule sessions, retry a pending sync and read distracting
 * minutes, the last again every 30 seconds. Since the page can be destroyed during an await, they
 * check that it still exists before using its members again.
 */
#include "app/screens/dashboard/dashboard_screen.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include <set>

#include "app/providers/focus_provider.h"
#include "app/providers/focus_rules_provider.h"
#include "app/providers/timer_source.h"
#include "app/providers/today_figures.h"
#include "app/providers/user_provider.h"
#include "app/screens/dashboard/dashboard_cards.h"
#include "app/screens/dashboard/dashboard_figures.h"
#include "app/screens/common/status_panels.h"
#include "app/providers/home_widget_service.h"
#include "app/services/ai/ai_service.h"
#include "app/services/database/database_service.h"
#include "app/services/device_control/tavix_device_control_service.h"
#include "app/services/storage/preferences_store.h"
#include "app/services/storage/storage_service.h"
#include "app/utils/date_time.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/fade_slide_in.h"
#include "common/log.h"
#include "engine/async.h"
#include "engine/ui/frame_scheduler.h"
#include "engine/ui/notice_host.h"
#include "engine/ui/router.h"

namespace tavix {

namespace {

const QColor kAccent(0xFF, 0x6A, 0x3D);

// One tracker shared by all dashboard pages and created on first use. It outlives a page, so work
// started here has to guard its own access to the page that started it.
BackgroundWork& work() {
    static BackgroundWork w;
    return w;
}

// 1040 on desktop widths, else the page's content width.
double bodyMaxWidth(const QWidget* w) {
    const R r = R::of(w);
    return r.isDesktop() ? 1040.0 : r.contentMaxWidth();
}

// The cast drops the fraction, so 22.6 becomes 22 pixels. buildBody renames the gap below the
// recommendation card, because refreshView finds that one by name.
QWidget* gap(double height) {
    auto* w = new QWidget();
    w->setFixedHeight(static_cast<int>(height));
    w->setObjectName(QStringLiteral("gap"));
    return w;
}

}  // namespace

int DashboardScreen::outstandingWork() {
    return work().pending();
}

// The providers are kept by reference and have to outlive the page.
DashboardScreen::DashboardScreen(FocusProvider& focus, UserProvider& user, FocusRulesProvider& rules,
                                 QWidget* parent)
    : KitWidget(parent), focus_(focus), user_(user), rules_(rules) {
    setObjectName(QStringLiteral("DashboardScreen"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    host_ = new ui::NoticeHost();
    outer->addWidget(host_);
    auto* page = new QWidget();
    host_->setContent(page);
    auto* col = new QVBoxLayout(page);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    // The header lines up with the body: both are limited to the same width and centred.
    header_ = new QWidget();
    headerOuter_ = new QVBoxLayout(header_);
    headerOuter_->setSpacing(0);
    auto* headerInner = new QWidget();
    headerLayout_ = new QVBoxLayout(headerInner);
    headerLayout_->setContentsMargins(0, 0, 0, 0);
    headerLayout_->setSpacing(12);
    headerOuter_->addWidget(new MaxWidthBox(headerInner, [](const QWidget* w) { return bodyMaxWidth(w); }));
    rail_ = new TopRail();
    strip_ = new StreakSummaryStrip();
    status_ = new ActiveStatusBar();
    // "click to turn it on": the bar opens the page that turns blocking on while it is off.
    connect(status_, &QAbstractButton::clicked, this, [this] {
        if (!rules_.blockingBlockedByPermission()) return;
        if (auto* router = ui::Router::of(this)) (void)router->push(QStringLiteral("/shield/permissions"));
    });
    sync_ = new AccountSyncStatusCard(true);
    sync_->follow(user_);
    headerLayout_->addWidget(rail_);
    headerLayout_->addWidget(strip_);
    headerLayout_->addWidget(status_);
    headerLayout_->addWidget(sync_);
    col->addWidget(header_);

    scroll_ = new QScrollArea();
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* inner = new QWidget();
    scrollLayout_ = new QVBoxLayout(inner);
    scrollLayout_->setSpacing(0);
    scroll_->setWidget(inner);
    styleScrollArea(scroll_, this);
    col->addWidget(scroll_, 1);

    // A page kept while another shows refreshes when it shows again.
    connect(&focus_, &FocusProvider::changed, this, [this] {
        // However many changes arrive while the page rests, the flag leaves a single refresh for
        // showEvent.
        if (resting()) {
            stale_ = true;
            return;
        }
        onFocusChanged();
    });
    connect(&user_, &UserProvider::changed, this, [this] {
        if (resting()) {
            // The XP card needs a flag of its own: it takes the user when it is constructed, so
            // refreshView can't update it and rebuildXp has to replace it.
            stale_ = staleXp_ = true;
            return;
        }
        rebuildXp();
        refreshView();
    });
    connect(&rules_, &FocusRulesProvider::changed, this, [this] {
        if (resting()) {
            stale_ = true;
            return;
        }
        refreshView();
    });

    // The body is built when the page is first shown, in the layout of its window.
    refreshView();
    startUp();
}

DashboardScreen::~DashboardScreen() {
    // The timer is created late in the start-up coroutine, so it is still null if the page goes
    // before that point.
    if (timer_) timer_->stop();
}

// Runs its body once per page. Streak notices are awaited first; the refresh, the installed apps
// and the distracting minutes are then started without waiting for one another, and the repeating
// timer comes last.
void DashboardScreen::startUp() {
    if (started_) return;
    started_ = true;
    QPointer<DashboardScreen> self(this);
    ui::FrameScheduler::instance().addPostFrameCallback(this, [self] {
        if (!self) return;
        // The page pointer is a parameter, not a capture: a coroutine copies its parameters into
        // its own frame, while captures live in the lambda object, which is gone once the first
        // suspension returns to the caller.
        work().start(
            [](QPointer<DashboardScreen> s) -> QCoro::Task<> {
                if (!s) co_return;
                co_await s->checkStreakCelebration();
                // The await above may have outlasted the page, and QPointer then reads null.
                if (!s) co_return;
                work().start(s->refreshExecutionIntel(), "[Dashboard] refresh");
                work().start(
                    []() -> QCoro::Task<> { (void)co_await TavixDeviceControlService::getInstalledApps(false); }(),
                    "[Dashboard] installed apps");
                work().start(s->loadDistractingMinutes(), "[Dashboard] distracting minutes");
                s->timer_ = TimerSource::instance().createTimer();
                s->timer_->start(std::chrono::seconds(30), [s] {
                    if (!s) return;
                    // Hidden, the page reads the usage when it shows again.
                    if (s->resting()) {
                        s->staleMinutes_ = true;
                        return;
                    }
                    work().start(s->loadDistractingMinutes(), "[Dashboard] distracting minutes");
                });
            }(self),
            "[Dashboard] start");
    });
}

// ---- Start-up work ----

QCoro::Task<> DashboardScreen::checkStreakCelebration() {
    // The guard is made before the first await, while the page certainly exists; afterwards it is
    // the only thing to ask before touching a member.
    AliveGuard<DashboardScreen> alive(this);
    (void)co_await StorageService::getInstance();
    PreferencesStore* prefs = StorageService::preferences();
    if (!alive || !prefs) co_return;
    // The test is for a stored value, not for a non-zero one, so a stored 0 still brings up the
    // notice with "0 left". The key is removed before the notice appears, which keeps the same
    // notice from returning on the next start.
    if (auto freezes = prefs->getInt("pending_streak_freeze_used"); freezes && alive) {
        co_await prefs->remove("pending_streak_freeze_used");
        if (alive)
            showNotice(QStringLiteral("Streak freeze used. Your chain stays active. ") +
                           QString::number(*freezes) + QStringLiteral(" left."),
                       false);
    }
    if (!alive) co_return;
    // With both keys stored, the freeze notice comes first and showNotice holds this one back
    // until that has gone.
    if (auto days = prefs->getInt("pending_streak_celebration"); days && alive) {
        co_await prefs->remove("pending_streak_celebration");
        if (alive)
            showNotice(QStringLiteral("🔥 ") + QString::number(*days) +
                           QStringLiteral("-day streak! Keep the chain alive."),
                       true);
    }
}

void DashboardScreen::showNotice(const QString& text, bool celebration) {
    // Recorded at once, even when the notice still has to wait its turn.
    notices_ << text;
    SnackOptions options;
    if (celebration) {
        options.background = kAccent;
        options.textColor = QColor(Qt::white);
    } else {
        options.background = TavixPalette::tavixSurface(this);
        options.textColor = TavixPalette::tavixOnSurface(this);
    }
    // A second notice waits for the first to go.
    if (host_->current()) {
        QPointer<DashboardScreen> self(this);
        // The slot has to disconnect itself, but its connection handle exists only after connect
        // returns; the shared pointer lets the lambda read it later. Without the disconnect, every
        // notice hidden afterwards would bring this text back.
        auto conn = std::make_shared<QMetaObject::Connection>();
        *conn = connect(host_, &ui::NoticeHost::noticeHidden, this, [self, conn, text, options] {
            QObject::disconnect(*conn);
            if (self) showTavixSnack(self->host_->content(), text, options);
        });
        return;
    }
    showTavixSnack(host_->content(), text, options);
}

// The order of steps matters. Rule windows are stored first, so the progress count and the rule
// days read next include them; the home widget is synced last, with the streak and sessions as the
// earlier steps left them. The page is checked again between awaits because user_, rules_ and
// focus_ are reached through it.
QCoro::Task<> DashboardScreen::refreshExecutionIntel() {
    AliveGuard<DashboardScreen> alive(this);
    DatabaseService* database = co_await DatabaseService::getInstance();
    StorageService* storage = co_await StorageService::getInstance();
    if (!alive) co_return;
    // On vacation or during an emergency pass no rule windows are stored, but the remaining steps
    // still run.
    if (!rules_.isOnVacation() && !rules_.isEmergencyPassActive()) {
        // One reading of the clock serves both ends, so the span is exactly 60 days: 60 * 86,400 =
        // 5,184,000 seconds.
        const DateTime now = DateTime::now();
        // A copy of the rules is handed over, so a change in the provider during the await can't
        // alter the list being processed.
        std::vector<FocusRule> rules = rules_.rules();
        // A failure here is logged and the method carries on, so progress, activity and sync don't
        // depend on this step succeeding.
        try {
            (void)co_await database->materializeRuleFocusWindows(now.plusSeconds(-5'184'000), std::move(rules),
                                                                 now);
        } catch (const std::exception& e) {
            log::debug(std::string("[Dashboard] rule windows error: ") + e.what());
        }
    }
    // The rule sessions just logged earn their points now, as the next start would count them.
    if (!alive) co_return;
    co_await user_.reconcileEarnedProgress(*database, *storage);
    if (!alive) co_return;
    const std::set<DateTime> ruleDays = co_await database->ruleActiveDays();
    if (!alive) co_return;
    co_await user_.recordActivity(*storage, ruleDays);
    if (!alive) co_return;
    co_await user_.refreshAdaptiveDisciplineRecommendation(AiService::instance(), *database);
    if (!alive) co_return;
    if (user_.pendingAccountSync()) {
        co_await user_.retryPendingSync(*database);
        if (!alive) co_return;
        // Reloaded after the retry so that focus_ holds today's sessions as the database now has
        // them, before the home widget reads them.
        co_await focus_.loadTodaySessions(*database);
    }
    if (!alive) co_return;
    co_await TavixHomeWidgetService::syncFromProviders(focus_, user_.user().currentStreak, &rules_);
}

// Collects the keys from the user's settings, reads usage and installed apps, and leaves the
// matching to distractingMinutesFrom. The result stays in distractingMinutes_, where score() picks
// it up.
QCoro::Task<> DashboardScreen::loadDistractingMinutes() {
    AliveGuard<DashboardScreen> alive(this);
    if (!alive) co_return;
    const UserModel user = user_.user();
    std::vector<NamedApp> distracting;
    for (const DistractingApp& app : user.distractingAppsHere()) distracting.push_back({app.packageName, app.name});
    const std::set<std::string> keys = distractingKeys(distracting, user.blockedAppsHere());
    // With nothing counted as distracting, usage isn't read at all. An earlier figure still has to
    // go back to 0, or its penalty would stay in the score.
    if (keys.empty()) {
        if (distractingMinutes_ != 0) {
            distractingMinutes_ = 0;
            refreshView();
        }
        co_return;
    }
    const auto usage = co_await TavixDeviceControlService::getUsageToday();
    const auto apps = co_await TavixDeviceControlService::getInstalledApps(false);
    // One check is enough for both awaits, since everything used between them lives in the
    // coroutine's own frame.
    if (!alive) co_return;
    std::map<std::string, std::int64_t> seconds;
    for (const auto& [exe, use] : usage) seconds[exe] = use.seconds;
    const std::int64_t minutes = distractingMinutesFrom(keys, seconds, apps);
    // The timer usually asks more often than the whole minute changes; comparing first spares a
    // refresh for an equal figure.
    if (minutes != distractingMinutes_) {
        distractingMinutes_ = minutes;
        refreshView();
    }
}

QCoro::Task<> DashboardScreen::applyAdaptive() {
    AliveGuard<DashboardScreen> alive(this);
    StorageService* storage = co_await StorageService::getInstance();
    // Storage is awaited first, so the page has to be checked before user_ is reached through it.
    if (!alive) co_return;
    co_await user_.applyAdaptiveRecommendation(*storage);
}

// ---- Figures ----

std::int64_t DashboardScreen::focusToday() const {
    return todayFigures(focus_, rules_).focusMinutes;
}

// Uses the distracting minutes from the last finished read, so the score can trail real usage
// until the next one ends.
std::int64_t DashboardScreen::score() const {
    DayScoreInputs in;
    in.protectedPeriods = rules_.todayProtectedPeriods();
    in.loggedRulePeriods = focus_.todayRuleFocusPeriods();
    in.todaySessions = focus_.todaySessions();
    in.distractingMinutes = distractingMinutes_;
    return dashboardDayScore(in);
}

StatusBarInputs DashboardScreen::statusInputs() const {
    StatusBarInputs in;
    const auto state = focus_.state();
    // Both conditions are needed: a session object in any other state doesn't count as live, and
    // neither does a running state without a session.
    in.sessionLive = focus_.session().has_value() && (state == FocusState::running || state == FocusState::paused);
    in.onBreak = in.sessionLive && focus_.phase() != FocusPhase::focus;
    // Set without regard to sessionLive, which does no harm because statusBarView reads it only
    // for a live session.
    in.paused = state == FocusState::paused;
    in.timeDisplay = focus_.timeDisplay();
    const auto active = rules_.activeRules();
    in.activeRules = static_cast<std::int64_t>(active.size());
    in.blockingUnavailable = rules_.blockingBlockedByPermission();
    in.remainingLabel = rules_.activeRuleRemainingLabel();
    // Sets count an app once even when several rules name it: rules with {a, b} and {b, c} give 3
    // apps. Blocked takes the active rules, covered takes the enabled ones whether active or not.
    // Allow-only rules are left out of both but still count in activeRules, so one such rule alone
    // gives "0 apps blocked".
    std::set<std::string> blocked, covered;
    for (const FocusRule& r : active)
        if (!r.isAllowOnly) blocked.insert(r.apps.begin(), r.apps.end());
    for (const FocusRule& r : rules_.rules())
        if (r.enabled && !r.isAllowOnly) covered.insert(r.apps.begin(), r.apps.end());
    in.blockedCount = static_cast<std::int64_t>(blocked.size());
    in.coveredCount = static_cast<std::int64_t>(covered.size());
    in.protectedMinutes = rules_.todayProtectedMinutes();
    in.suspended = rules_.isOnVacation() || rules_.isEmergencyPassActive();
    return in;
}

// ---- View ----

bool DashboardScreen::resting() const {
    // Before the body is built the page never rests, so signals arriving ahead of the first show
    // refresh the header directly. Visibility includes the parents: a page inside a hidden parent
    // rests too.
    return built_ && !isVisible();
}

// Each flag is cleared before its work is done. The minutes are read asynchronously, so the page
// first shows the previous figure and is refreshed once more only if the new one differs.
void DashboardScreen::showEvent(QShowEvent* e) {
    KitWidget::showEvent(e);
    if (staleXp_) {
        staleXp_ = false;
        rebuildXp();
    }
    if (stale_) {
        stale_ = false;
        refreshView();
    }
    if (staleMinutes_) {
        staleMinutes_ = false;
        work().start(loadDistractingMinutes(), "[Dashboard] distracting minutes");
    }
}

// Compared with shownFocusKey_ to tell a real change from a mere tick. The spaces keep fields
// apart: 1 round and 12 minutes would otherwise look like 11 rounds and 2 minutes. A further focus
// figure shown on the page has to be added here, or it can lag behind until something else changes
// the key.
std::string DashboardScreen::focusKey() const {
    // Everything of the focus state the cards show but the session's clock; the minute stands
    // for the figures that grow with time (the live session's and the rules' protected minutes).
    const auto& session = focus_.session();
    return std::to_string(static_cast<int>(focus_.state())) + ' ' + std::to_string(static_cast<int>(focus_.phase())) +
           ' ' + (session ? session->id : std::string("-")) + ' ' + std::to_string(focus_.completedRounds()) + ' ' +
           std::to_string(focus_.liveFocusMinutes()) + ' ' + std::to_string(focus_.todaySessions().size()) + ' ' +
           std::to_string(DateTime::nowUtc().millisecondsSinceEpoch() / 60000);
}

void DashboardScreen::onFocusChanged() {
    if (focusKey() != shownFocusKey_) {
        refreshView();
        return;
    }
    // Only the session's clock moved: the status bar's title, nothing else.
    if (!status_->isVisibleTo(this)) return;
    // Starts from the inputs of the last refresh and replaces the time alone, so a tick doesn't go
    // through the rules and their app sets again.
    StatusBarInputs in = shownInputs_;
    in.timeDisplay = focus_.timeDisplay();
    status_->setView(statusBarView(in));
}

void DashboardScreen::refreshView() {
    // Stored along with the drawing, so onFocusChanged compares against what is on screen. Each
    // path that redraws the figures has to come through here.
    shownFocusKey_ = focusKey();
    const UserModel& user = user_.user();
    strip_->setValues(user.currentStreak, user.longestStreak, user.streakFreezesRemaining);

    const StatusBarInputs in = statusInputs();
    shownInputs_ = in;
    bool anyEnabled = false;
    for (const FocusRule& r : rules_.rules()) anyEnabled = anyEnabled || r.enabled;
    // The bar is hidden only when no rule is enabled, none is active and no session is live. A
    // hidden bar isn't given a new view.
    const bool showStatus = anyEnabled || in.activeRules > 0 || in.sessionLive;
    if (showStatus) status_->setView(statusBarView(in));
    status_->setVisible(showStatus);

    const auto sync = user_.accountSyncStatus();
    // A pending sync shows the card whatever the status says.
    sync_->setVisible(sync == AccountSyncStatus::syncing || sync == AccountSyncStatus::synced ||
                      sync == AccountSyncStatus::needsAttention || user_.pendingAccountSync());

    // The body's widgets don't exist when the constructor calls this method, so they are tested
    // here and further down; buildBody calls again once they do.
    if (adaptive_) {
        const bool loading = user_.adaptiveLoading();
        const auto& message = user_.adaptiveRecommendation();
        const auto& mode = user_.recommendedMode();
        const bool show = loading || message.has_value();
        adaptive_->setState(message ? std::optional<QString>(QString::fromStdString(*message)) : std::nullopt,
                            mode ? std::optional<QString>(QString::fromStdString(*mode)) : std::nullopt, loading);
        if (adaptiveBox_) adaptiveBox_->setVisible(show);
        // The gap goes with the card, or an empty strip would remain above the focus row.
        // Searching inside body_ finds the current gap and not that of a replaced body still
        // awaiting deletion.
        if (auto* g = body_->findChild<QWidget*>(QStringLiteral("adaptiveGap"))) g->setVisible(show);
    }
    if (focusRow_) focusRow_->setValues(focusToday(), score(), user.dailyFocusGoalMinutes);
}

// Does nothing until buildBody has made xpBox_. The old card is hidden at once because deleteLater
// waits for the event loop, and until then both cards would be visible.
void DashboardScreen::rebuildXp() {
    if (!xpBox_) return;
    if (xp_) {
        xp_->hide();
        xp_->deleteLater();
    }
    QPointer<DashboardScreen> self(this);
    auto* card = new XpLevelCard(user_.user(), [self] {
        if (!self) return;
        if (auto* router = ui::Router::of(self)) router->go(QStringLiteral("/profile"));
    });
    card->setObjectName(QStringLiteral("xpCard"));
    xp_ = card;
    xpBox_->layout()->addWidget(card);
}

// Replaces the whole body, for the first layout and for each switch between wide and narrow. State
// worth keeping must therefore live in the page or the providers, not in the cards.
void DashboardScreen::buildBody(bool wide) {
    if (body_) {
        body_->hide();
        body_->deleteLater();
    }
    wide_ = wide;
    auto* content = new QWidget();
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    auto* adaptive = new AdaptiveRecommendationCard();
    adaptive->setObjectName(QStringLiteral("adaptiveCard"));
    QPointer<DashboardScreen> self(this);
    adaptive->setActions(
        [self] {
            if (self) work().start(self->applyAdaptive(), "[Dashboard] apply mode");
        },
        [self] {
            if (self) self->user_.clearAdaptiveRecommendation();
        });
    adaptive_ = adaptive;
    // In the wide layout the card is its own box; the narrow one puts the entrance wrapper here
    // instead.
    adaptiveBox_ = adaptive;
    auto* row = new FocusAndScoreRow();
    focusRow_ = row;
    auto* xpBox = new QWidget();
    auto* xpLayout = new QVBoxLayout(xpBox);
    xpLayout->setContentsMargins(0, 0, 0, 0);
    xpBox_ = xpBox;
    // The previous card belongs to the old body and goes with it. Clearing the pointer makes
    // rebuildXp simply add a new card to the new box.
    xp_ = nullptr;
    rebuildXp();
    const R r = R::of(this);
    if (wide) {
        // The wide layout has no top apps card, so the pointer must not go on naming the one in
        // the discarded body.
        topApps_ = nullptr;
        col->addWidget(adaptive);
        auto* g = gap(r.dp(20));
        g->setObjectName(QStringLiteral("adaptiveGap"));
        col->addWidget(g);
        auto* line = new QHBoxLayout();
        line->setSpacing(24);
        // Stretch factors 5 and 4 divide what the 24 pixel spacing leaves: of 1040, about 564 go
        // to the focus row and 452 to the XP box.
        line->addWidget(row, 5, Qt::AlignTop);
        line->addWidget(xpBox, 4, Qt::AlignTop);
        col->addLayout(line);
    } else {
        auto* apps = new TopAppsToday(user_);
        apps->setObjectName(QStringLiteral("topApps"));
        topApps_ = apps;
        auto* g = gap(r.dp(22));
        g->setObjectName(QStringLiteral("adaptiveGap"));
        // The cards enter one after the other; the gaps between them stay as they are (an entrance
        // wrapper takes its child's size hint, which a bare gap has none of).
        const QList<QWidget*> staggered = tavixStaggered({adaptive, row, xpBox, apps});
        // The card's entrance wrapper hides with it.
        adaptiveBox_ = staggered[0];
        // The indices follow the order of the list given to tavixStaggered. With the
        // recommendation and its gap hidden, only the small gap of 4 stays above the focus row.
        for (QWidget* w : {staggered[0], g, gap(r.dp(4)), staggered[1], gap(r.dp(16)), staggered[2],
                           gap(r.dp(16)), staggered[3]})
            col->addWidget(w);
    }
    // Takes up spare height, so the cards stay together at the top.
    col->addStretch(1);
    body_ = new MaxWidthBox(content, [](const QWidget* w) { return bodyMaxWidth(w); });
    // Inserted at the front, since a replaced body may still sit in this layout until it is
    // deleted.
    scrollLayout_->insertWidget(0, body_);
    built_ = true;
    // The new cards have no figures yet, so they are filled even if the page is hidden.
    refreshView();
}

void DashboardScreen::restyle() {
    const R r = R::of(this);
    const int pad = qRound(r.hPad());
    // 16 above the rail and 12 below the last header item.
    headerOuter_->setContentsMargins(pad, qRound(r.dp(16)), pad, qRound(r.dp(12)));
    headerLayout_->setSpacing(qRound(r.dp(12)));
    scrollLayout_->setContentsMargins(pad, qRound(r.dp(10)), pad, qRound(r.pageBottomPadding() + r.dp(128)));
    styleScrollArea(scroll_, this);
    // Builds the first body, and later a new one only when the desktop test gives another answer
    // than the layout in place.
    if (!built_ || r.isDesktop() != wide_) buildBody(r.isDesktop());
    update();
}

void DashboardScreen::resizeEvent(QResizeEvent* e) {
    KitWidget::resizeEvent(e);
    // Leaves the first build to restyle. buildBody updates wide_, so further resizing on the same
    // side of the desktop limit rebuilds nothing.
    if (built_ && R::of(this).isDesktop() != wide_) buildBody(R::of(this).isDesktop());
}

void DashboardScreen::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The gradient is made for the current height, so it spans the page at any window size.
    if (R::of(this).isDesktop())
        p.fillRect(rect(), TavixPalette::tavixPageBackground(this));
    else
        p.fillRect(rect(), TavixPalette::tavixPageGradient(this).forHeight(height()));
}

}  // namespace tavix
