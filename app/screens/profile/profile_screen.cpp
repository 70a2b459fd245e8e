/*
 * Builds the profile page and runs its account work. A rebuild makes the whole body anew from the
 * user state, the sign-in state and today's focus minutes, and state notices, showing the page, a
 * change of width class and edit toggles all lead to it. Taps start coroutines that ask through a
 * sheet or dialog, call the services and then rebuild or leave the page. Since the page may be
 * destroyed during a wait, those coroutines hold a guarded pointer to it and test it before
 * touching members again. The flags for editing, busy and signing out live in the page, so they
 * outlast the widgets that a rebuild replaces.
 */
#include "app/screens/profile/profile_screen.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "app/providers/app_state.h"
#include "app/providers/focus_provider.h"
#include "app/providers/focus_rules_provider.h"
#include "app/providers/managed_mode_provider.h"
#include "app/providers/today_figures.h"
#include "app/providers/user_provider.h"
#include "app/screens/common/current_mode.h"
#include "app/services/auth/auth_service.h"
#include "app/services/backend/backend_service.h"
#include "app/services/content_safety/content_safety_service.h"
#include "app/services/database/database_service.h"
#include "app/services/push/push_notification_service.h"
#include "app/services/storage/storage_service.h"
#include "app/widgets/buttons.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/icons.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/page_nav.h"
#include "app/widgets/page_text.h"
#include "app/widgets/responsive_columns.h"
#include "app/widgets/sync_overlay.h"
#include "app/widgets/text_area.h"
#include "app/widgets/text_field.h"
#include "app/widgets/tile_list.h"
#include "engine/async.h"
#include "engine/ui/back.h"
#include "engine/ui/focus_return.h"
#include "engine/ui/router.h"

namespace tavix {

namespace {

// The hex value is alpha, red, green, blue; this QColor constructor ignores the alpha byte and
// makes the colour opaque.
const QColor kRed(0xFFE74C3Cu);
const QColor kGreen(0xFF2ECC71u);

// Suspends the awaiting coroutine without blocking the event loop. The timer has no context object
// and shares ownership of the result, so it fires even after the page is gone and the waiting work
// still runs to its end.
QCoro::Task<> waitMs(int ms) {
    auto done = std::make_shared<AsyncResult<void>>();
    QTimer::singleShot(ms, [done] { done->setValue(); });
    co_await *done;
}

// Without a background the option stays unset, which leaves the colour to the snack itself.
void snack(const QWidget* w, const QString& text, std::optional<QColor> bg = std::nullopt, int ms = 4000) {
    SnackOptions o;
    o.background = bg;
    o.durationMs = ms;
    showTavixSnack(w, text, o);
}

// The layout takes the items as children of the box, so whoever owns the box owns them too. The
// box paints no background of its own, which lets the card behind it show through.
QWidget* vbox(const QList<QWidget*>& items, int spacing) {
    auto* box = new QWidget;
    box->setAttribute(Qt::WA_TranslucentBackground);
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(spacing);
    for (QWidget* w : items) v->addWidget(w);
    return box;
}

// The padding is given in design units, not scaled by the caller.
ObsidianSurface* card(QWidget* child) {
    auto* s = new ObsidianSurface(child);
    s->setPaddingDp(QMarginsF(16, 16, 16, 16));
    return s;
}

// A step of the password change: the password typed is accepted from `minLength` characters.
ConfirmSheetOptions passwordSheet(const QString& message, const QString& hint, const QString& confirmLabel,
                                  qsizetype minLength) {
    ConfirmSheetOptions o;
    o.title = QStringLiteral("Change password");
    o.message = message;
    o.hint = hint;
    o.confirmLabel = confirmLabel;
    o.obscure = true;
    // Length is counted in UTF-16 units and nothing is trimmed, so spaces count. With a minimum of
    // 1, only the empty text is refused.
    o.isValid = [minLength](const QString& t) { return t.size() >= minLength; };
    return o;
}

}  // namespace

// Connects the page to the three states it shows but builds nothing itself; the body is first made
// when the page is shown or by a queued rebuild.
ProfileScreen::ProfileScreen(QWidget* parent)
    : ObsidianScaffold(QStringLiteral("YOUR PROFILE"), QString(), nullptr, parent) {
    setObjectName(QStringLiteral("ProfileScreen"));
    const UserModel& u = AppStateScope::instance().user().user();
    nameText_ = QString::fromStdString(u.name);
    goalText_ = QString::fromStdString(u.goal);
    setScrollOnDesktop(false);
    auto& scope = AppStateScope::instance();
    // The rebuild is put off to the next turn of the event loop, so the widgets are not replaced
    // in the middle of a notice. With the page as context, a queued rebuild is dropped if the page
    // is destroyed first.
    auto later = [this] { QTimer::singleShot(0, this, [this] { rebuild(); }); };
    // A page kept while hidden builds nothing until it shows again.
    connect(&scope.user(), &ShellUserState::changed, this, [this, later] {
        // Only a page already built can be stale; the flag is read and cleared by the next show
        // event.
        if (built_ && !isVisible()) {
            userStale_ = true;
            return;
        }
        later();
    });
    // A running session notifies every second; of the focus state the page shows only today's figure.
    connect(&scope.focus(), &FocusProvider::changed, this, [this, later] {
        if (built_ && !isVisible()) {
            focusStale_ = true;
            return;
        }
        // The notices come far more often than the figure changes: with 42 minutes shown, those
        // that still yield 42 rebuild nothing.
        if (todayFigure() != shownToday_) later();
    });
    // Focus today counts the running rule windows too: they grow without the focus state changing.
    connect(&scope.rules(), &FocusRulesProvider::changed, this, [this, later] {
        if (built_ && !isVisible()) {
            focusStale_ = true;
            return;
        }
        // Same comparison as for the focus state, because both sources feed the one figure.
        if (todayFigure() != shownToday_) later();
    });
}

// Derived from the focus state and the rule windows together, so it has to be asked for again
// after a notice from either.
std::int64_t ProfileScreen::todayFigure() const {
    return todayFigures(AppStateScope::instance().focus(), AppStateScope::instance().rules()).focusMinutes;
}

bool ProfileScreen::signedIn() const {
    return BackendService::instance().hasUser();
}

// Makes up for the notices that came while hidden. A user change rebuilds outright, a focus change
// only if the figure differs from the one on screen. Both flags are cleared either way, since the
// page is now current.
void ProfileScreen::showEvent(QShowEvent* e) {
    ObsidianScaffold::showEvent(e);
    if (!built_ || userStale_ || (focusStale_ && todayFigure() != shownToday_)) rebuild();
    userStale_ = focusStale_ = false;
}

void ProfileScreen::resizeEvent(QResizeEvent* e) {
    ObsidianScaffold::resizeEvent(e);
    // Rebuilds only when the width crosses the desktop limit, as that alters which tiles and texts
    // are used. The rebuild is queued so that widgets are not replaced inside the resize event; it
    // also brings wide_ up to date.
    if (built_ && R::of(this).isDesktop() != wide_) QTimer::singleShot(0, this, [this] { rebuild(); });
}

// The flag must be set before the rebuild, which reads it to decide whether the form and the
// "Save" action exist. Saving is not done here: turning editing off only closes the form.
void ProfileScreen::setEditing(bool on) {
    editing_ = on;
    rebuild();
    // The form takes the focus at its name once it is laid out.
    if (!on || !nameEdit_) return;
    // Another rebuild may replace the field before this runs, hence the guarded pointer to it.
    QTimer::singleShot(0, this, [edit = QPointer<QWidget>(nameEdit_->edit())] {
        if (ui::takesTabFocus(edit)) edit->setFocus(Qt::OtherFocusReason);
    });
}

// Can run at any time, also in the middle of editing, so whatever must survive has to be kept in
// members first. The raw pointers to the fields and the danger button refer to the latest build
// only.
void ProfileScreen::rebuild() {
    built_ = true;
    wide_ = R::of(this).isDesktop();
    const UserModel& u = AppStateScope::instance().user().user();
    const QString name = QString::fromStdString(u.name).trimmed();
    const QString goal = QString::fromStdString(u.goal).trimmed();
    // The title and subtitle come from the stored user, trimmed, not from the text being typed. A
    // name of blanks alone counts as empty and shows "Operator".
    header()->setTitle(name.isEmpty() ? QStringLiteral("Operator") : name);
    setSubtitle(goal.isEmpty() ? QStringLiteral("No focus goal set.") : goal);
    QPointer<ProfileScreen> self(this);
    auto* action = new ObsidianIconButton(editing_ ? icons::check : icons::edit);
    action->setIconColor(editing_ ? kGreen : TavixPalette::tavixOnSurfaceVariant(this));
    action->setToolTip(editing_ ? QStringLiteral("Save") : QStringLiteral("Edit profile"));
    // The mode is read at the moment of the click, through the guarded pointer, rather than fixed
    // when the button was made.
    connect(action, &QAbstractButton::clicked, this, [self] {
        if (!self) return;
        if (self->editing_)
            AppStateScope::startWork(self->saveProfile(), "[Profile] save");
        else
            self->setEditing(true);
    });
    setActions({action});
    // Kept so that leaving the form can put the focus on the button of the current build.
    editAction_ = action;
    const int gap = int(R::of(this).dp(14));
    const bool in = signedIn();
    QList<QWidget*> sections;

    // The typed texts are saved before the old fields are given up; otherwise a notice arriving
    // during editing would wipe what the user had entered. The pointers are then cleared, because
    // a build without the form makes no fields to replace them.
    if (nameEdit_) nameText_ = nameEdit_->text();
    if (goalEdit_) goalText_ = goalEdit_->text();
    nameEdit_ = nullptr;
    goalEdit_ = nullptr;
    if (editing_) {
        nameEdit_ = new TavixTextField();
        nameEdit_->setObjectName(QStringLiteral("NameEdit"));
        nameEdit_->setText(nameText_);
        nameEdit_->setFocusColor(currentModeAccent());
        goalEdit_ = new TavixTextArea(2);
        goalEdit_->setObjectName(QStringLiteral("GoalEdit"));
        goalEdit_->setText(goalText_);
        goalEdit_->setFocusColor(currentModeAccent());
        // Named by the labels above them.
        nameEdit_->edit()->setAccessibleName(QStringLiteral("Name"));
        goalEdit_->edit()->setAccessibleName(QStringLiteral("Focus goal"));
        QWidget* form = card(vbox({shieldText(QStringLiteral("NAME"), 11.5), nameEdit_,
                                   shieldText(QStringLiteral("FOCUS GOAL"), 11.5), goalEdit_},
                                  8));
        sections << form;
        // Esc leaves the form and nothing more: the page stays, its typed texts kept for the next
        // edit, and the focus goes back to "Edit profile".
        ui::BackInterceptor::install(form, [self] {
            // Returning false leaves the back action unhandled; true marks it as used up by the
            // form.
            if (!self || !self->editing_) return false;
            self->setEditing(false);
            // Closing the form has just made a new action button, so the member is read here, a
            // turn later, instead of capturing the button from before.
            QTimer::singleShot(0, self.data(), [self] {
                if (self && ui::takesTabFocus(self->editAction_))
                    self->editAction_->setFocus(Qt::OtherFocusReason);
            });
            return true;
        });
    }

    // Today's figures.
    const std::int64_t today = todayFigure();
    // The reference for the change handlers and the show event: it must be the same value that the
    // tile below displays.
    shownToday_ = today;
    auto* stats = new QWidget;
    stats->setAttribute(Qt::WA_TranslucentBackground);
    auto* row = new QHBoxLayout(stats);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(int(R::of(this).dp(10)));
    row->addWidget(new ObsidianMetricTile(QString::number(u.currentStreak), QStringLiteral("Day streak"),
                                          QColor(0xFF3A7BFFu)),
                   1);
    row->addWidget(new ObsidianMetricTile(QString::number(today) + QStringLiteral("m"),
                                          QStringLiteral("Focus today"), kGreen),
                   1);
    row->addWidget(new ObsidianMetricTile(QStringLiteral("Lv ") + QString::number(u.level()),
                                          QString::fromStdString(u.levelTitle()), currentModeAccent()),
                   1);
    sections << stats;

    // Makes a tap handler for one route. Only the pointer to the route text is captured, so it
    // must be passed a string literal or other text that lives as long as the tile.
    auto pushTo = [self](const char* route) {
        return [self, route] {
            if (self) pushRoute(self, QString::fromLatin1(route));
        };
    };
    auto toAuth = [self] {
        if (auto* r = self ? ui::Router::of(self) : nullptr) r->go(QStringLiteral("/auth"));
    };
    // The tiles depend on two things: the settings entry is added on narrow layouts only, and the
    // sign-in state chooses between the password and sign-out pair and the single sign-in tile.
    std::vector<ShieldTileSpec> account;
    if (!wide_)
        account.push_back({icons::settings, std::nullopt, QStringLiteral("Shield & settings"),
                           QStringLiteral("Modes, blocked apps, passes, appearance"), std::nullopt,
                           pushTo("/settings")});
    if (in) {
        account.push_back({icons::lock, currentModeAccent(), QStringLiteral("Change password"),
                           QStringLiteral("Update the password for your account"), std::nullopt, [self] {
                               if (self)
                                   AppStateScope::startWork(self->changePassword(), "[Profile] password");
                           }});
        account.push_back({icons::logout, std::nullopt, QStringLiteral("Sign out"),
                           QStringLiteral("Your data stays on this device"), std::nullopt, [self] {
                               if (self) AppStateScope::startWork(self->signOut(), "[Profile] sign out");
                           }});
    } else {
        account.push_back({icons::userCircle, currentModeAccent(),
                           QStringLiteral("Sign in or create account"),
                           wide_ ? QStringLiteral("Sync your data and save progress to the cloud")
                                 : QStringLiteral("Sync your data and save progress"),
                           std::nullopt, toAuth});
    }
    sections << new ShieldTileGroup(QStringLiteral("Account"), std::move(account));

    // A snack appears only if the system could not open the address, and it names just the host,
    // without the scheme.
    auto openSite = [self] {
        if (!QDesktopServices::openUrl(QUrl(QString::fromLatin1(kWebsite))) && self)
            showTavixSnack(self, QStringLiteral("Couldn't open a browser. Visit ") +
                                     QUrl(QString::fromLatin1(kWebsite)).host() +
                                     QStringLiteral(" directly instead."));
    };
    auto* legal = new ShieldTileGroup(
        QStringLiteral("Legal"),
        {{icons::info, std::nullopt, QStringLiteral("Terms of Service"),
          QStringLiteral("Rules for using TAVIX and your account"), std::nullopt, pushTo("/terms")},
         {icons::lock, std::nullopt, QStringLiteral("Privacy Policy"),
          wide_ ? QStringLiteral("How TAVIX stores focus data, sync, and permissions")
                : QStringLiteral("How TAVIX stores focus data, sync, permissions"),
          std::nullopt, pushTo("/privacy")},
         {icons::openInNew, std::nullopt, QStringLiteral("TAVIX website"), QString::fromLatin1(kWebsite),
          std::nullopt, openSite}});
    sections << vbox(
        {legal, shieldText(QStringLiteral("Support: %1 or %2")
                               .arg(QString::fromLatin1(kSupport1), QString::fromLatin1(kSupport2)),
                           12.5)},
        gap / 2);

    auto* dangerTitle = new KitText(QStringLiteral("Danger zone"), [](const QWidget* w) {
        return TextStyle{TextStyle::Family::SpaceGrotesk, R::of(w).sp(17), 800, 0, 1.2, kRed};
    });
    danger_ = new TavixButton(TavixButton::Kind::Outlined,
                              in ? QStringLiteral("DELETE ACCOUNT") : QStringLiteral("RESET LOCAL DATA"));
    danger_->setObjectName(QStringLiteral("DangerButton"));
    danger_->setFullWidth(true);
    danger_->setTextColor(kRed);
    danger_->setBorderColor(kRed);
    // While a deletion or reset runs the button is disabled, so a second one cannot be started
    // from it. This takes effect only through a rebuild, which is why those methods rebuild after
    // each change of the flag.
    danger_->setEnabled(!busy_);
    // The sign-in state is captured from this build, so the action started matches the label on
    // the button even if the state has changed since.
    connect(danger_, &QAbstractButton::clicked, this, [self, in] {
        if (!self) return;
        AppStateScope::startWork(in ? self->deleteAccount() : self->resetLocalData(), "[Profile] danger");
    });
    sections << card(
        vbox({dangerTitle,
              shieldText(
                  in ? QStringLiteral("Permanently delete your cloud account, then clear this device.")
                     : QStringLiteral("Clear local tasks, focus history, streaks, schedules, and settings.")),
              danger_},
             gap));

    setBody(new ResponsiveColumns(sections, 20, true));
}

// Stores the two typed texts and closes the form on success. If the texts are rejected the form
// stays open with what was typed.
QCoro::Task<> ProfileScreen::saveProfile() {
    QPointer<ProfileScreen> self(this);
    StorageService* storage = co_await StorageService::getInstance();
    if (!self) co_return;
    // Read after the wait, so letters typed meanwhile are included. If the form has been closed in
    // between, the texts kept by the last rebuild are used instead.
    const QString nameTyped = nameEdit_ ? nameEdit_->text() : nameText_;
    const QString goalTyped = goalEdit_ ? goalEdit_->text() : goalText_;
    UserSettingsUpdate u;
    u.name = ContentSafetyService::clean(nameTyped.toStdString(), 40);
    u.goal = ContentSafetyService::clean(goalTyped.toStdString(), 180);
    try {
        co_await UserProvider::instance().updateSettings(*storage, std::move(u));
    } catch (const FormatError& e) {
        // Only a format error is handled here and shown to the user; other exceptions leave the
        // coroutine for whoever started it.
        if (self) snack(self, QString::fromUtf8(e.what()), kRed);
        co_return;
    }
    if (!self) co_return;
    self->nameEdit_ = nullptr;
    self->goalEdit_ = nullptr;
    self->editing_ = false;
    self->rebuild();
    snack(self, QStringLiteral("Profile saved"), kGreen);
}

// Runs two sheets in turn, current password and then new one. Dismissing either ends the change
// with nothing sent to update the password.
QCoro::Task<> ProfileScreen::changePassword() {
    QPointer<ProfileScreen> self(this);
    ConfirmSheetOptions current =
        passwordSheet(QStringLiteral("First enter your current password."),
                      QStringLiteral("Current password"), QStringLiteral("NEXT"), 1);
    // A wrong current password is told on this step, before a new one is typed.
    current.check = [](QString typed) -> QCoro::Task<std::optional<QString>> {
        // An empty result means the password was right; otherwise the text is the error for the
        // sheet. The parameter is taken by value because the coroutine's frame must own it across
        // the wait.
        auto check = AuthService::instance().checkCurrentPassword(typed.toStdString());
        const std::optional<std::string> error = co_await check;
        if (!error) co_return std::nullopt;
        co_return QString::fromStdString(*error);
    };
    auto currentTyped = co_await showTavixConfirmSheet(this, current);
    if (!currentTyped || !self) co_return;
    ConfirmSheetOptions next = passwordSheet(
        QStringLiteral("Enter a new password for your account. You can sign in with it next time."),
        QStringLiteral("New password (min 8 characters)"), QStringLiteral("UPDATE"), 8);
    // The server takes at most 128 bytes.
    next.isValid = [](const QString& t) { return t.size() >= 8 && t.toUtf8().size() <= 128; };
    // Called for a text that isValid refused. At 8 or more the length is fine, so only the upper
    // limit can be the cause. Below that the missing count is given: 5 typed gives "(3 more)".
    next.invalidNote = [](const QString& typed) {
        if (typed.size() >= 8) return QStringLiteral("Use at most 128 characters.");
        return QStringLiteral("Use at least 8 characters (%1 more).").arg(8 - typed.size());
    };
    auto typed = co_await showTavixConfirmSheet(this, next);
    if (!typed || !self) co_return;
    // The password from the first sheet is sent along with the new one.
    auto error =
        co_await AuthService::instance().updatePassword(currentTyped->toStdString(), typed->toStdString());
    if (!self) co_return;
    if (!error)
        snack(self, QStringLiteral("Password updated."), currentModeAccent());
    else
        snack(self, QString::fromStdString(*error), kRed);
}

// Asks, then signs out behind a progress overlay whose steps follow the real work. Local data is
// not cleared here.
QCoro::Task<> ProfileScreen::signOut() {
    if (signingOut_) co_return;
    QPointer<ProfileScreen> self(this);
    // Asked first: a tap on the tile alone never signs the user out.
    ui::Future<QVariant> asked = showTavixDialog(this, [] {
        auto* body =
            new DialogBody(QStringLiteral("Sign out?"),
                           QStringLiteral("Your focus history, streaks, and settings stay on this device."),
                           QStringLiteral("SIGN OUT"));
        body->setObjectName(QStringLiteral("signOutConfirm"));
        body->setAlert(true);
        // Only this button closes the dialog with true; an answer that is missing or false counts
        // as a refusal below.
        QObject::connect(body->primaryButton(), &QAbstractButton::clicked, body,
                         [body] { closeTavixOverlay(body, QVariant(true)); });
        return body;
    });
    const std::optional<QVariant> answer = co_await asked;
    // The flag is tested again because it is set only after the answer: two dialogs could have
    // been opened before either was confirmed.
    if (!self || !answer || !answer->toBool() || signingOut_) co_return;
    signingOut_ = true;
    // Lives in the coroutine's frame, so the overlay can still be closed after the page is gone,
    // and it turns null if the overlay is destroyed early.
    QPointer<TavixSyncOverlay> overlay;
    showTavixDialog(
        this,
        [&overlay] {
            auto* o = new TavixSyncOverlay(
                QStringLiteral("SIGN OUT"), QStringLiteral("Signing you out."),
                QStringLiteral("Your focus history, streaks, and settings stay safely on this device."),
                {{QStringLiteral("Closing this device's notifications")},
                 {QStringLiteral("Signing out of your TAVIX account")},
                 {QStringLiteral("Locking in your local data")}},
                0);
            overlay = o;
            return o;
        },
        QColor(0, 0, 0, 160), false);
    auto step = [&overlay](int i) {
        if (overlay) overlay->setCurrentStep(i);
    };
    // Notifications are shut off first, while the backend session still exists; the backend
    // sign-out follows as the next step.
    OneSignalService::instance().logout();
    co_await PushNotificationService::revokeCurrentDevice();
    co_await waitMs(350);
    step(1);
    // A failed sign-out call is swallowed so that the remaining steps run and the overlay is
    // closed.
    try {
        co_await BackendService::instance().signOut();
    } catch (...) {
    }
    // The pauses keep each step on screen long enough to be read; together they add 350 + 350 +
    // 450 + 400 = 1550 ms to the real work.
    co_await waitMs(350);
    step(2);
    StorageService* storage = co_await StorageService::getInstance();
    co_await AppStateScope::instance().user().loadUser(*storage);
    co_await waitMs(450);
    // The overlay has steps 0 to 2, so 3 lies past the last one and leaves none of them current.
    step(3);
    co_await waitMs(400);
    // Closed before the page is tested, so the overlay does not stay up when the page has been
    // destroyed.
    if (overlay) closeTavixOverlay(overlay);
    if (!self) co_return;
    self->signingOut_ = false;
    snack(self, QStringLiteral("Signed out. Your data stays on this device."), kGreen);
    self->rebuild();
}

// Strings are taken by value since the coroutine outlives the call expression that starts it. The
// result is true only if the sheet was confirmed; dismissing it gives false.
QCoro::Task<bool> ProfileScreen::showTypedConfirmation(QString confirmLabel, QString required, QString hint,
                                                       QString message, QString title) {
    ConfirmSheetOptions o;
    o.title = title;
    o.message = message;
    o.hint = hint;
    o.confirmLabel = confirmLabel;
    o.destructive = true;
    const QString want = required.toLower();
    // Case and outer blanks of the typed text are ignored: " reset " matches "RESET". The required
    // text is lowered but not trimmed, so callers must pass it without outer blanks.
    o.isValid = [want](const QString& t) { return t.trimmed().toLower() == want; };
    auto typed = co_await showTavixConfirmSheet(this, o);
    co_return typed.has_value();
}

// The order matters: confirm, report and revoke while the account still exists, delete it, and
// only then sign out and clear this device. A refusal by the server stops before any local data is
// touched.
QCoro::Task<> ProfileScreen::deleteAccount() {
    QPointer<ProfileScreen> self(this);
    const QString email =
        QString::fromStdString(BackendService::instance().userEmail().value_or("")).trimmed();
    // The email is the text the user has to type, so without one there is nothing to confirm
    // against.
    if (email.isEmpty()) {
        snack(this, QStringLiteral("Sign in again before deleting your account."));
        co_return;
    }
    const bool ok = co_await showTypedConfirmation(
        QStringLiteral("DELETE ACCOUNT"), email, QStringLiteral("Type your email to delete"),
        QStringLiteral(
            "This permanently deletes your signed-in account and cloud data. Local data on this device will "
            "also be cleared. This cannot be undone."),
        QStringLiteral("Delete TAVIX account?"));
    if (!ok || !self) co_return;
    busy_ = true;
    rebuild();
    std::optional<std::string> error;
    // Taken before the deletion and sign-out, because the enrolments are ended by this id
    // afterwards, when the session may no longer provide it.
    const std::optional<std::string> userId = BackendService::instance().userId();
    AppStateScope& scope = AppStateScope::instance();
    try {
        // What a managed session recorded goes to the organisation first: it keeps that record.
        if (scope.hasManaged()) co_await scope.managed().reportPendingViolations();
        co_await PushNotificationService::revokeCurrentDevice();
        error = co_await BackendService::instance().deleteCurrentAccount(email.toStdString());
    } catch (...) {
        // Unlocks the danger button before passing the exception on; without this the page would
        // stay busy.
        if (self) {
            self->busy_ = false;
            self->rebuild();
        }
        throw;
    }
    if (!self) co_return;
    if (error) {
        // Only a confirmed deletion clears this device.
        snack(self, QString::fromStdString(*error), kRed);
        self->busy_ = false;
        self->rebuild();
        co_return;
    }
    // The account is already deleted at this point, so a failing sign-out must not keep the local
    // data from being cleared.
    try {
        co_await BackendService::instance().signOut();
    } catch (...) {
    }
    // Its device enrolments went with the account.
    if (userId && scope.hasManaged()) {
        auto end = scope.managed().endEnrollmentOfDeletedAccount(*userId);
        co_await end;
    }
    // Shown before the clearing, which ends by sending the user to onboarding.
    if (self) snack(self, QStringLiteral("Your TAVIX account has been deleted."));
    if (self) co_await self->clearLocalData();
    // Tested anew, since that navigation may have destroyed the page.
    if (self) {
        self->busy_ = false;
        self->rebuild();
    }
}

// The way out for a device without an account: it clears local data only and makes no backend
// call.
QCoro::Task<> ProfileScreen::resetLocalData() {
    QPointer<ProfileScreen> self(this);
    const bool ok = co_await showTypedConfirmation(
        QStringLiteral("RESET DATA"), QStringLiteral("RESET"), QStringLiteral("Type RESET to continue"),
        QStringLiteral("This removes tasks, focus history, schedules, streaks, and profile settings from "
                       "this device. It "
                       "does not delete a signed-in cloud account."),
        QStringLiteral("Reset local data?"));
    if (!ok || !self) co_return;
    busy_ = true;
    rebuild();
    snack(this, QStringLiteral("Local TAVIX data reset. Starting fresh."));
    co_await clearLocalData();
    if (self) {
        self->busy_ = false;
        self->rebuild();
    }
}

// Shared last step of account deletion and local reset. It asks nothing, so callers must have the
// user's confirmation first.
QCoro::Task<> ProfileScreen::clearLocalData() {
    QPointer<ProfileScreen> self(this);
    // Looked up before the first wait, while the page is certain to exist, and guarded because the
    // router may go away as well.
    QPointer<ui::Router> router(ui::Router::of(this));
    StorageService* storage = co_await StorageService::getInstance();
    DatabaseService* db = co_await DatabaseService::getInstance();
    // Both stores are emptied before the user is loaded again, so that the user in memory is read
    // from the cleared storage and not from the old values.
    co_await db->clearAll();
    co_await storage->clearAll();
    // The clearing above has finished even if the page is gone; only the reload and the move to
    // onboarding are then left out.
    if (!self) co_return;
    co_await AppStateScope::instance().user().loadUser(*storage);
    if (router) router->go(QStringLiteral("/onboarding"));
}

}  // namespace tavix
