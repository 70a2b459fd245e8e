/*
 * Builds the settings overview and its single-topic pages on a shared base that decides when a
 * body must be made anew. Provider signals go to scheduleRefresh, which merges bursts and waits
 * while the page is hidden; refresh then compares a text key of the shown values with that of the
 * last build and either rebuilds or only updates the app pucks. SettingsScreen offers a column
 * layout and a tile list, and ShieldPage picks one body by kind. Launcher changes run as
 * coroutines that hand over through a stored flag, which is settled when the status is next asked.
 */
#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "app/models/focus_rule.h"
#include "app/providers/app_state.h"
#include "app/providers/focus_provider.h"
#include "app/providers/focus_rules_provider.h"
#include "app/providers/user_provider.h"
#include "app/screens/common/desktop_update_panel.h"
#include "app/screens/common/status_panels.h"
#include "app/screens/common/unsaved_line.h"
#include "app/screens/settings/blocked_apps_overview.h"
#include "app/screens/settings/settings_screens.h"
#include "app/screens/settings/shield_kit.h"
#include "app/services/device_control/tavix_device_control_service.h"
#include "app/services/storage/preferences_store.h"
#include "app/services/storage/storage_service.h"
#include "app/utils/app_constants.h"
#include "app/widgets/buttons.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/icons.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/responsive_columns.h"
#include "engine/ui/focus_order.h"
#include "engine/ui/frame_scheduler.h"
#include "engine/ui/lifecycle.h"

namespace tavix {

namespace {

// Set by toggleLauncherTask when the user asks to disable the launcher, and cleared by
// launcherRefresh once the system's answer is known, or when the launcher is enabled again.
constexpr const char* kLauncherDisablePending = "tavix_launcher_disable_pending";
const QString kRemindersText = QStringLiteral(
    "Check-ins at 8 AM and 8 PM, the Sunday review and streak notices, shown by your desktop while TAVIX "
    "runs. Rule and session alerts always show.");

// The box has no parent yet, so the scale is taken from context, usually the page. The final
// stretch takes spare height, which keeps the items at the top at their own size.
QWidget* column(const QList<QWidget*>& items, double spacingDp, const QWidget* context) {
    auto* box = new QWidget;
    box->setAttribute(Qt::WA_TranslucentBackground);
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(int(R::of(context).dp(spacingDp)));
    for (QWidget* w : items) v->addWidget(w);
    v->addStretch(1);
    return box;
}

ObsidianSurface* surfaceOf(QWidget* child) {
    auto* s = new ObsidianSurface(child);
    s->setPaddingDp(QMarginsF(16, 16, 16, 16));
    return s;
}

QString capitalised(const std::string& key) {
    QString s = QString::fromStdString(key);
    // The check matters because an empty string has no first character to change.
    if (!s.isEmpty()) s[0] = s[0].toUpper();
    return s;
}

// A pass row: round badge, bold title over the subtitle, chevron.
std::vector<ShieldTileSpec> passSpecs(QWidget* context, bool withSubtitlesLong) {
    // The flag picks the wide layout's form: brand-coloured badges and full sentences. The tiles
    // keep the plain context pointer for opening routes, so it has to outlive them; both callers
    // pass the page that holds the tiles.
    const QColor brand(0xFFFF6A3Du);
    return {
        {icons::bolt, withSubtitlesLong ? std::optional<QColor>(brand) : std::nullopt, QStringLiteral("Emergency pass"),
         withSubtitlesLong ? QStringLiteral("Pause every rule for 15 minutes. Available once per week.")
                           : QStringLiteral("Pause every rule for 15 minutes"),
         std::nullopt, [context] { pushRoute(context, QStringLiteral("/settings/emergency-pass")); }},
        {icons::calendar, withSubtitlesLong ? std::optional<QColor>(brand) : std::nullopt, QStringLiteral("Vacation"),
         withSubtitlesLong ? QStringLiteral("Schedule one, three, or seven rule-free days.")
                           : QStringLiteral("Schedule one, three, or seven rule-free days"),
         std::nullopt, [context] { pushRoute(context, QStringLiteral("/settings/vacation-pass")); }},
    };
}

// Makes one card per mode and marks the current one when built. A card does not change its own
// mark here: a mode change alters stateKey, and the rebuild that follows makes new cards.
QWidget* modeCards(QWidget* context, double selectedBorder, std::function<void(const std::string&)> onTap) {
    const std::string current = AppStateScope::instance().user().user().disciplineMode;
    QList<QWidget*> cards;
    for (const char* m : kDisciplineModes) {
        auto* card = new ShieldModeCard(m, current == m, selectedBorder);
        // Copied to a string of its own, so each click handler keeps the mode of its card after
        // the loop has moved on.
        const std::string mode = m;
        QObject::connect(card, &QAbstractButton::clicked, context, [onTap, mode] { onTap(mode); });
        cards.append(card);
    }
    // The border width also chooses the spacing: the overview passes 1.0 and gets 10 dp, the mode
    // page passes 1.5 and gets 12.
    QWidget* group = column(cards, selectedBorder > 1 ? 12 : 10, context);
    ui::setAccessibleGroup(group, QStringLiteral("Discipline modes"));
    ui::ArrowKeyGroup::installChoice(cards);
    return group;
}

// Asks the system whether TAVIX is the default launcher, settles a pending disable, reports to the
// page and finally brings the stored user setting in line. The page can close during each wait, so
// it is checked again before it is used.
QCoro::Task<> launcherRefresh(QPointer<QWidget> page, std::function<void(bool)> onAnswer) {
    const bool active = co_await TavixDeviceControlService::isDefaultLauncher();
    if (!page) co_return;
    // Awaited for its effect: preferences() is read only after the storage has been set up, and a
    // null result just skips the pending step.
    co_await StorageService::getInstance();
    if (PreferencesStore* prefs = StorageService::preferences();
        prefs && prefs->getBool(kLauncherDisablePending).value_or(false)) {
        // The flag goes first, so one request is handled once. The launcher is switched off only
        // if it is no longer the default; a user who opened the system settings but kept TAVIX
        // keeps a working launcher.
        co_await prefs->remove(kLauncherDisablePending);
        if (!active) co_await TavixDeviceControlService::setLauncherEnabled(false, false, false);
    }
    if (!page) co_return;
    // The overview passes no callback, as it shows no launcher state.
    if (onAnswer) onAnswer(active);
    auto& user = AppStateScope::instance().user();
    // Writes only on a difference, so asking on each return to the foreground does not save the
    // user again for nothing.
    if (active != user.user().launcherModeEnabled) {
        StorageService* storage = co_await StorageService::getInstance();
        if (!page) co_return;
        co_await user.updateMinimalistPhoneSettings(active, *storage);
    }
}

}  // namespace

// ---- ShieldPageBase ----

ShieldPageBase::ShieldPageBase(const QString& eyebrow, const QString& title, const QString& subtitle,
                               const QString& backFallback, bool watchRules, QWidget* parent)
    : ObsidianScaffold(eyebrow, title, nullptr, parent), backFallback_(backFallback) {
    setSubtitle(subtitle);
    setBottomPadding(40);
    setStatusLine(new UnsavedLine(ChangePlace::settings));
    auto& scope = AppStateScope::instance();
    // Any change of the user may alter the body, so each one leads to a comparison of keys, not
    // straight to a rebuild.
    connect(&scope.user(), &ShellUserState::changed, this, &ShieldPageBase::scheduleRefresh);
    // The focus state shows nowhere on these pages: the mode guard is asked when a mode is picked.
    if (watchRules)
        connect(&scope.rules(), &FocusRulesProvider::changed, this, &ShieldPageBase::scheduleRefresh);
}

// Merges a burst of signals into one refresh on the next turn of the event loop: three changes in
// a row set pending_ once and start one timer.
void ShieldPageBase::scheduleRefresh() {
    // A page kept while hidden builds nothing until it shows again.
    if (built_ && !isVisible()) {
        stale_ = true;
        return;
    }
    if (pending_) return;
    pending_ = true;
    QTimer::singleShot(0, this, [this] {
        pending_ = false;
        // The page may have been hidden between the signal and this turn, so visibility is tested
        // again and the work is left to showEvent.
        if (built_ && !isVisible()) {
            stale_ = true;
            return;
        }
        refresh();
    });
}

// A body is rebuilt on data changes only if this text differs. A user value newly shown in a body
// therefore has to enter shownState() too, or the page keeps the old one.
std::string ShieldPageBase::stateKey() const {
    // The back button wears the mode's accent on every page.
    return AppStateScope::instance().user().user().disciplineMode + '\n' + shownState();
}

void ShieldPageBase::refresh() {
    stale_ = false;
    // Three things call for a new body: none built yet, other shown values, or a crossing of the
    // desktop width on a page with two layouts.
    if (!built_ || stateKey() != builtState_ || (layoutSwitch_ && R::of(this).isDesktop() != wide_)) {
        rebuild();
        return;
    }
    // With the body kept, the pucks are updated in place, so a changed app list does not disturb
    // the rest of the page.
    if (pucks_) refreshBlockedAppsPucks(pucks_, this, currentModeAccent());
}

// Replaces back button and body and puts the scroll positions back. Callers whose state is not
// part of stateKey, such as the launcher page, call it directly, as refresh() would see no
// difference.
void ShieldPageBase::rebuild() {
    stale_ = false;
    // The scroll positions of the page and of its columns, in order, for the body that follows.
    std::vector<int> positions;
    // The page's own bar comes first, then those inside the body. Old and new bars are matched by
    // this order alone, so the same layout gets its positions back, and when the number differs
    // the surplus is ignored.
    auto areas = [this] {
        std::vector<QScrollBar*> bars{scrollArea()->verticalScrollBar()};
        if (body())
            for (auto* a : body()->findChildren<QAbstractScrollArea*>())
                bars.push_back(a->verticalScrollBar());
        return bars;
    };
    if (built_)
        for (QScrollBar* b : areas()) positions.push_back(b->value());
    wide_ = R::of(this).isDesktop();
    built_ = true;
    ++builds_;
    // Cleared because the pucks belong to the body about to be replaced; buildBody sets the
    // pointer again if the new body has any.
    pucks_ = nullptr;
    setLeading(shieldBack(this, currentModeAccent(), backFallback_));
    setBody(buildBody());
    // Taken after the new body stands, as the key the next refresh compares with.
    builtState_ = stateKey();
    if (positions.empty()) return;
    // Laid out first, so that the ranges allow the positions again.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // Collected again, since the earlier bars belonged to the old body. setValue limits a position
    // to the bar's range, so a shorter body ends up at its end.
    const auto bars = areas();
    for (std::size_t i = 0; i < bars.size() && i < positions.size(); ++i) bars[i]->setValue(positions[i]);
}

void ShieldPageBase::showEvent(QShowEvent* e) {
    ObsidianScaffold::showEvent(e);
    if (!built_) {
        rebuild();
    } else if (stale_) {
        // Changes heard while hidden: the page as it was shows first (the next frame does not
        // wait for a whole new body), the new body right after that frame.
        QPointer<ShieldPageBase> self(this);
        // stale_ is tested again in the callback, since a refresh or rebuild may have run before
        // the frame was done and cleared it.
        ui::FrameScheduler::instance().addPostFrameCallback(this, [self] {
            if (self && self->stale_) self->scheduleRefresh();
        });
    }
}

void ShieldPageBase::resizeEvent(QResizeEvent* e) {
    ObsidianScaffold::resizeEvent(e);
    // Pages with a single layout skip this and simply stretch. The refresh is scheduled, so a long
    // drag over the limit does not rebuild inside the resize event.
    if (built_ && layoutSwitch_ && R::of(this).isDesktop() != wide_) scheduleRefresh();
}

// ---- SettingsScreen ----

SettingsScreen::SettingsScreen(QWidget* parent)
    : ShieldPageBase(QStringLiteral("YOUR DEFENCES"), QStringLiteral("Shield"),
                     QStringLiteral("Modes, blocked apps, and passes."), QStringLiteral("/dashboard"), true, parent) {
    setObjectName(QStringLiteral("SettingsScreen"));
    // This screen has a wide and a narrow body, so crossing the desktop width has to rebuild it.
    layoutSwitch_ = true;
    setScrollOnDesktop(false);
    QPointer<SettingsScreen> self(this);
    // Waits one turn, as the page cannot be visible yet while it is being constructed; a page that
    // is still hidden by then does not ask.
    QTimer::singleShot(0, this, [self] {
        if (self && self->isVisible()) self->refreshLauncherStatus();
    });
    // Back in the foreground (perhaps from the system's settings): ask again.
    connect(&ui::AppLifecycle::instance(), &ui::AppLifecycle::resumed, this, [this] { refreshLauncherStatus(); });
}

void SettingsScreen::refreshLauncherStatus() {
    QPointer<QWidget> page(this);
    AppStateScope::startWork(launcherRefresh(page, {}), "[Settings] launcher status");
}

QWidget* SettingsScreen::buildBody() {
    return wideLayout() ? wide() : narrow();
}

// Lists the values that the body prints, apart from the mode, which stateKey() adds. A narrow page
// with a goal of 60, the dark theme, reminders on and 4 blocked apps gives "60 dark 1 4"; the wide
// one gives "60 dark 1".
std::string SettingsScreen::shownState() const {
    const UserModel& u = AppStateScope::instance().user().user();
    std::string s =
        std::to_string(u.dailyFocusGoalMinutes) + ' ' + u.themeMode + ' ' + (u.nudgesEnabled ? '1' : '0');
    // The wide layout's pucks follow the lists in place; the narrow one counts the user's list.
    if (!wideLayout()) s += ' ' + std::to_string(RulePlatform::appsForHere(u.blockedApps).size());
    return s;
}

// Puts each topic in its own section, so all settings can be changed here without opening a page.
// Each control is made with the current value, and changes come back through shownState() as a new
// body.
QWidget* SettingsScreen::wide() {
    QPointer<SettingsScreen> self(this);
    auto onMode = [self](const std::string& m) {
        if (self) applyModeChange(self, m);
    };
    const UserModel& u = AppStateScope::instance().user().user();
    const QColor accent = currentModeAccent();
    // The title sits at the foot of the column's header box, just above its card, inset from the
    // card's edges.
    auto header = [this](const QString& title) {
        // Gives back a function and not a widget, so the section can make the header box itself;
        // each call returns a new one.
        return [this, title]() -> QWidget* {
            auto* box = new QWidget;
            box->setAttribute(Qt::WA_TranslucentBackground);
            auto* v = new QVBoxLayout(box);
            const int side = qRound(R::of(this).dp(14));
            v->setContentsMargins(side, 0, side, 0);
            v->setSpacing(0);
            v->addStretch(1);
            v->addWidget(shieldTitle(title, 20, 800));
            return box;
        };
    };
    QList<QWidget*> sections;
    sections << new ResponsiveColumnSection(header(QStringLiteral("Discipline modes")),
                                            surfaceOf(modeCards(this, 1.0, onMode)));
    // Kept in the member so that refresh() can update the pucks without a new body.
    pucks_ = blockedAppsPucks(this, accent, false);
    sections << new ResponsiveColumnSection(header(QStringLiteral("Blocked apps")), surfaceOf(pucks_));
    sections << new ResponsiveColumnSection(
        header(QStringLiteral("Daily focus goal")),
        surfaceOf(
            column({shieldText(QStringLiteral("The Focus ring on your Overview fills toward this each day.")),
                    goalSegments(u.dailyFocusGoalMinutes, this)},
                   12, this)));
    sections << new ResponsiveColumnSection(
        header(QStringLiteral("Appearance")),
        surfaceOf(column({shieldText(QStringLiteral("How TAVIX follows your screen.")), themeChipsRow(u.themeMode, this)},
                         12, this)));
    // The segments carry numbers, so on and off are mapped to 1 and 0 here and back to a bool in
    // the handler.
    sections << new ResponsiveColumnSection(
        header(QStringLiteral("Reminders")),
        surfaceOf(column({shieldText(kRemindersText),
                          new GoalSegments(QStringLiteral("Reminders"), {{"On", 1}, {"Off", 0}}, u.nudgesEnabled ? 1 : 0,
                                           [this](int on) { storeRemindersOn(this, on != 0); })},
                         12, this)));
    sections << new ResponsiveColumnSection(header(QStringLiteral("App updates")),
                                            surfaceOf(new DesktopUpdatePanel(QColor(0xFFFF6A3Du))));
    sections << new ResponsiveColumnSection(header(QStringLiteral("Rule passes")),
                                            new ShieldTileGroup(QString(), passSpecs(this, true)));
    auto* cols = new ResponsiveColumns(sections, 20, true);
    cols->setObjectName(QStringLiteral("SettingsWide"));
    return cols;
}

// Shows the same settings as tiles with their current value, most of which open a page of their
// own. The values are fixed when built, so each one shown has to be covered by the state key.
QWidget* SettingsScreen::narrow() {
    QPointer<SettingsScreen> self(this);
    const UserModel& u = AppStateScope::instance().user().user();
    // The same filtered list that shownState() counts, so the number on the tile and the key
    // change together.
    const auto apps = RulePlatform::appsForHere(u.blockedApps);
    // Makes a tap handler for a route. Only the pointer is captured, so the route has to be a
    // string literal or something else that lives as long as the tile.
    auto go = [self](const char* route) {
        return [self, route] {
            if (self) pushRoute(self, QString::fromLatin1(route));
        };
    };
    // Any stored value other than "dark" or "light" is shown as following the system.
    const QString theme = u.themeMode == "dark"    ? QStringLiteral("Dark")
                          : u.themeMode == "light" ? QStringLiteral("Light")
                                                   : QStringLiteral("System");
    QList<QWidget*> groups;
    groups << new ShieldTileGroup(
        QStringLiteral("Focus"),
        {{shieldModeIcon(u.disciplineMode), currentModeAccent(), QStringLiteral("Discipline mode"),
          QString::fromStdString(AppConstants::disciplineModeDescription(u.disciplineMode)),
          capitalised(u.disciplineMode), go("/shield/mode")},
         {icons::block, std::nullopt, QStringLiteral("Blocked apps"), QStringLiteral("Apps focus sessions and rules shut off"),
          apps.empty() ? QStringLiteral("None") : QString::number(apps.size()), go("/shield/blocked-apps")},
         {icons::bullseye, std::nullopt, QStringLiteral("Daily focus goal"),
          QStringLiteral("Target for the Overview focus ring"),
          QString::number(u.dailyFocusGoalMinutes) + QStringLiteral("m"), go("/shield/focus-goal")}});
    groups << new ShieldTileGroup(QStringLiteral("Passes"), passSpecs(this, false));
    groups << new ShieldTileGroup(QStringLiteral("Appearance"),
                                  {{icons::visibility, std::nullopt, QStringLiteral("Theme"),
                                    QStringLiteral("Light, dark, or follow the system"), theme, go("/shield/appearance")}});
    groups << new ShieldTileGroup(QStringLiteral("Reminders"),
                                  {{icons::notifications, std::nullopt, QStringLiteral("Check-ins and reminders"),
                                    QStringLiteral("Daily check-ins, weekly review, streaks"),
                                    u.nudgesEnabled ? QStringLiteral("On") : QStringLiteral("Off"),
                                    [self, on = u.nudgesEnabled] {
                                        // The tile acts as a switch: it stores the opposite of the
                                        // value it was built with. That value is part of the state
                                        // key, so the change rebuilds the tile and the next tap
                                        // goes the other way.
                                        if (self) storeRemindersOn(self, !on);
                                    }}});
    groups << new ShieldTileGroup(QStringLiteral("Advanced"),
                                  {{icons::building, std::nullopt, QStringLiteral("Managed mode"),
                                    QStringLiteral("Use TAVIX with an org, school, or team policy"), std::nullopt,
                                    go("/managed-mode")}});
    auto* box = column(groups, 18, this);
    box->setObjectName(QStringLiteral("SettingsNarrow"));
    return box;
}

// ---- Shield pages ----

namespace {
// Plain literals, which the constructor converts as Latin-1, so the texts should stay within that
// character set.
struct PageText {
    const char* title;
    const char* subtitle;
};
// Called from the constructor's initialiser list, before kind_ is set, and therefore takes the
// kind as an argument.
PageText pageText(ShieldPageKind k) {
    switch (k) {
        case ShieldPageKind::mode:
            return {"Discipline mode", "How hard TAVIX holds the line."};
        case ShieldPageKind::blockedApps:
            return {"Blocked apps", "What focus sessions and active rules shut off."};
        case ShieldPageKind::focusGoal:
            return {"Daily focus goal", "The Focus ring on your Overview fills toward this each day."};
        case ShieldPageKind::appearance:
            return {"Appearance", "How TAVIX follows your screen."};
        case ShieldPageKind::widget:
            return {"Home screen widget", "Live focus and rules status at a glance."};
        case ShieldPageKind::permissions:
            return {"Permissions", "What TAVIX needs to enforce your rules."};
        case ShieldPageKind::launcher:
            return {"Minimal launcher", "A quiet, stripped-back home screen."};
    }
    // Reached only by a value without a case above, which then gets an empty heading.
    return {"", ""};
}
}  // namespace

ShieldPage::ShieldPage(ShieldPageKind kind, QWidget* parent)
    : ShieldPageBase(QStringLiteral("SHIELD"), QString::fromLatin1(pageText(kind).title),
                     QString::fromLatin1(pageText(kind).subtitle), QStringLiteral("/settings"),
                     kind == ShieldPageKind::blockedApps, parent),
      kind_(kind) {
    setObjectName(QStringLiteral("ShieldPage"));
    setScrollOnDesktop(true);
    // Only the launcher page shows a state that can change outside the app, so it alone asks once
    // after opening and again whenever the app returns to the foreground.
    if (kind_ == ShieldPageKind::launcher) {
        QPointer<ShieldPage> self(this);
        QTimer::singleShot(0, this, [self] {
            if (self && self->isVisible()) self->refreshLauncherStatus();
        });
        connect(&ui::AppLifecycle::instance(), &ui::AppLifecycle::resumed, this, [this] { refreshLauncherStatus(); });
    }
}

// The answer lands in launcherActive_, which is no part of the state key, so the callback rebuilds
// directly. It also ends a busy state, because the system has now given its current answer.
void ShieldPage::refreshLauncherStatus() {
    QPointer<ShieldPage> self(this);
    AppStateScope::startWork(launcherRefresh(QPointer<QWidget>(this),
                                             [self](bool active) {
                                                 if (!self) return;
                                                 self->launcherActive_ = active;
                                                 self->busy_ = false;
                                                 self->rebuild();
                                             }),
                             "[Settings] launcher status");
}

namespace {
// Opens the system's home settings in either direction, since the choice of the default launcher
// is made there. It does not learn the outcome: launcherRefresh asks for that when the app is
// resumed.
QCoro::Task<> toggleLauncherTask(QPointer<ShieldPage> page, bool active, std::function<void()> done) {
    // Runs done from its destructor, so the page leaves its busy state however the coroutine ends,
    // including by an exception.
    struct Finally {
        std::function<void()> fn;
        ~Finally() {
            if (fn) fn();
        }
    } finally{done};
    const UserModel u = AppStateScope::instance().user().user();
    // Started on its own and not awaited, so the settings do not wait for the app lists to be
    // handed over.
    AppStateScope::startWork(TavixDeviceControlService::syncDistractingApps(u.distractingApps, u.appLockSchedules),
                             "[Settings] distracting apps");
    co_await StorageService::getInstance();
    PreferencesStore* prefs = StorageService::preferences();
    bool ok = false;
    if (active) {
        // Stored before the settings open, so the flag is already there when the user comes back
        // and launcherRefresh looks for it. The launcher is not switched off here, as it may still
        // be the default.
        if (prefs) co_await prefs->setBool(kLauncherDisablePending, true);
        ok = co_await TavixDeviceControlService::openDefaultHomeSettings();
    } else {
        // A flag left from an earlier disable has to go first. Otherwise the next status check,
        // finding TAVIX not yet the default, would switch off the launcher just enabled.
        if (prefs) co_await prefs->remove(kLauncherDisablePending);
        ok = co_await TavixDeviceControlService::setLauncherEnabled(true, false, true);
        // The settings open only if enabling worked, and ok then tells whether they opened, so one
        // message below covers both failures.
        if (ok) ok = co_await TavixDeviceControlService::openDefaultHomeSettings();
    }
    if (!ok && page) {
        SnackOptions o;
        o.durationMs = 4000;
        showTavixSnack(page, QStringLiteral("This desktop has no launcher settings to open."), o);
    }
}
}  // namespace

// busy_ stops a second tap, and the rebuild shows the button disabled with its waiting text. The
// launcher state is passed by value, so the task goes on with the direction the user saw when
// tapping.
void ShieldPage::toggleLauncher() {
    if (busy_) return;
    busy_ = true;
    rebuild();
    QPointer<ShieldPage> self(this);
    AppStateScope::startWork(toggleLauncherTask(self, launcherActive_,
                                                [self] {
                                                    if (!self) return;
                                                    self->busy_ = false;
                                                    self->rebuild();
                                                }),
                             "[Settings] launcher toggle");
}

// Makes the one body that belongs to kind_. Handlers hold a guarded pointer to the page and do
// nothing once it is gone.
QWidget* ShieldPage::buildBody() {
    const UserModel& u = AppStateScope::instance().user().user();
    const QColor accent = currentModeAccent();
    QPointer<ShieldPage> self(this);
    switch (kind_) {
        case ShieldPageKind::mode:
            return modeCards(this, 1.5, [self](const std::string& m) {
                if (self) applyModeChange(self, m);
            });
        case ShieldPageKind::blockedApps:
            // Here the pucks are the whole body, and the member still lets refresh() update them
            // in place when the app list or the rules change.
            pucks_ = blockedAppsPucks(this, accent);
            return pucks_;
        case ShieldPageKind::focusGoal:
            return column({shieldText(QStringLiteral("Pick a target for how much focused time you want to log each day.")),
                           goalSegments(u.dailyFocusGoalMinutes, this)},
                          14, this);
        case ShieldPageKind::appearance:
            // The card keeps the height of its chips; the page's rest stays empty.
            return column({surfaceOf(themeChipsRow(u.themeMode, this))}, 0, this);
        case ShieldPageKind::widget: {
            auto* add = new TavixButton(TavixButton::Kind::Filled, QStringLiteral("Add home widget"));
            add->setFullWidth(true);
            // This desktop has no home-screen widgets: the widget service answers unsupported.
            connect(add, &QAbstractButton::clicked, this, [self] {
                if (self) showTavixSnack(self, QStringLiteral("This desktop has no home screen widgets."));
            });
            return column({shieldText(QStringLiteral("Add the TAVIX widget to your home screen for a live focus and rules "
                                                     "status at a glance.")),
                           add},
                          16, this);
        }
        case ShieldPageKind::permissions: {
            auto* panel = new PermissionStatusPanel();
            // Starts the check without waiting, so the page shows at once and the panel is filled
            // in when the answers arrive.
            AppStateScope::startWork(panel->refresh(), "[Settings] permissions");
            return column({panel}, 0, this);  // the panel keeps its height; the page's rest stays empty
        }
        case ShieldPageKind::launcher: {
            // Status line and button are built by lambdas called on the spot, which lets their
            // settings depend on launcherActive_ and busy_ inside the item list. Neither updates
            // itself: a change of either flag needs a rebuild.
            auto* card = new ObsidianSurface(column(
                {shieldTitle(QStringLiteral("TAVIX as launcher"), 17, 800),
                 [&] {
                     auto* s = shieldText(launcherActive_ ? QStringLiteral("Active — TAVIX is your launcher.")
                                                          : QStringLiteral("Not active."),
                                          13.5);
                     if (launcherActive_)
                         s->setStyleFn([accent](const QWidget* w) {
                             return TextStyle{TextStyle::Family::Manrope, R::of(w).sp(13.5), 700, 0, 1.35, accent};
                         });
                     return s;
                 }(),
                 [&] {
                     auto* b = new TavixButton(TavixButton::Kind::Filled,
                                               busy_             ? QStringLiteral("PLEASE WAIT")
                                               : launcherActive_ ? QStringLiteral("DISABLE LAUNCHER")
                                                                 : QStringLiteral("ENABLE LAUNCHER"));
                     b->setFullWidth(true);
                     b->setFillColor(launcherActive_ ? QColor(0xFFE74C3Cu) : accent);
                     b->setTextColor(QColor(0xFF0B0F14u));
                     // Disabled while a toggle runs, matching the early return in
                     // toggleLauncher().
                     b->setEnabled(!busy_);
                     connect(b, &QAbstractButton::clicked, this, [self] {
                         if (self) self->toggleLauncher();
                     });
                     return static_cast<QWidget*>(b);
                 }()},
                12, this));
            card->setPaddingDp(QMarginsF(16, 16, 16, 16));
            card->setColor(TavixPalette::tavixSurfaceLow(this));
            card->setBorderColor(launcherActive_ ? accent : TavixPalette::tavixOutline(this));
            return column({shieldText(QStringLiteral("Replace your home screen with a quiet, stripped-back launcher that "
                                                     "keeps only the essentials visible.")),
                           card},
                          16, this);
        }
    }
    // Keeps the result from being null for a kind without a case.
    return new QWidget;
}

// Adds only what this kind of page shows from the user model. For a focus goal of 45 the result is
// "45", and a theme change then leaves that page's body alone.
std::string ShieldPage::shownState() const {
    const UserModel& u = AppStateScope::instance().user().user();
    switch (kind_) {
        case ShieldPageKind::focusGoal:
            return std::to_string(u.dailyFocusGoalMinutes);
        case ShieldPageKind::appearance:
            return u.themeMode;
        default:  // the mode (in every page's state), the pucks, or nothing of the user
            return {};
    }
}

}  // namespace tavix
