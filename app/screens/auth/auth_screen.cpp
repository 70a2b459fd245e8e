/*
 * Lets a user create an account, sign in by password or Google, or ask for a password reset, and
 * then runs the work that follows a sign-in. The buttons start coroutines that call AuthProvider,
 * and those for signing in end in completeAuth(), which a sign-in event from the provider's stream
 * can reach as well. completing_, running_ and handedOver_ make such calls share one run of
 * onAuthenticated_. An unverified address is sent to AuthOtpScreen, which calls completeAuth()
 * back after the code is accepted. refresh() draws from the members, and arrange() moves one form
 * and one button between the wide and narrow layouts.
 */
#include "app/screens/auth/auth_screen.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "app/providers/app_state.h"
#include "app/providers/auth_provider.h"
#include "app/screens/auth/auth_kit.h"
#include "app/screens/auth/auth_otp_screen.h"
#include "app/services/content_safety/content_safety_service.h"
#include "app/services/storage/storage_service.h"
#include "app/widgets/brand.h"
#include "app/widgets/buttons.h"
#include "app/widgets/check_box.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/icons.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/sync_overlay.h"
#include "app/widgets/text_field.h"
#include "common/log.h"
#include "engine/async.h"
#include "engine/ui/accessibility.h"
#include "engine/ui/focus_return.h"
#include "engine/ui/icon.h"
#include "engine/ui/navigator.h"
#include "engine/ui/router.h"

namespace tavix {

namespace {

// "SIGN UP" and "SIGN IN" choose the form shown: a reader hears them as tabs, the shown one
// selected.
class AuthModeTab : public TavixButton, public ui::AccessibleSelectedTab {
  public:
    explicit AuthModeTab(const QString& label) : TavixButton(TavixButton::Kind::Outlined, label) {}
    // Sets what a screen reader is told and nothing of the look: refresh() sets the colours
    // separately, so the two have to be changed together.
    void setSelected(bool on) { setTabSelected(this, on); }
};

// Looks the provider up at each use, so the page keeps no reference of its own to it.
AuthProvider& auth() {
    return AppStateScope::instance().auth();
}

// The icon is aligned to the top so that it stays beside the title when the text wraps to several
// lines. The text column takes all the remaining width.
QWidget* featureRow(ui::IconGlyph glyph, const QString& title, const QString& text) {
    auto* w = new QWidget();
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    auto* icon = new ui::IconView(glyph, 22);
    icon->setColor(authAccent());
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* col = new QVBoxLayout();
    col->setSpacing(4);
    auto* t = new KitText(title, [](const QWidget* w) {
        return Theme::of(w)
            .textTheme.titleMedium.withSize(R::of(w).sp(16))
            .withWeight(700)
            .withColor(TavixPalette::tavixOnSurface(w));
    });
    col->addWidget(t);
    col->addWidget(authBody(text, 14));
    row->addLayout(col, 1);
    return w;
}

// Draws a thin horizontal line or, given a label, a line broken in the middle by that text. The
// label is fixed at construction and decides the height as well. Colours are read while painting,
// so a repaint after a theme change picks up the new ones.
class DividerLine : public QWidget {
  public:
    explicit DividerLine(QString label = {}) : label_(std::move(label)) {
        setFixedHeight(label_.isEmpty() ? 1 : 20);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QColor c = TavixPalette::tavixDivider(this);
        // Gives 0 for the plain line, whose height is 1, and 10 for the labelled one, whose height
        // is 20, so the line runs level with the middle of the text.
        const int y = height() / 2;
        if (label_.isEmpty()) {
            p.fillRect(0, y, width(), 1, c);
            return;
        }
        QFont f = font();
        f.setPixelSize(12);
        f.setWeight(QFont::Bold);
        p.setFont(f);
        // The added 24 leaves 12 pixels free on each side of the text. With a width of 401 and a
        // text of 20, tw is 44: the left line covers 0 to 178 and the right one starts at 222.
        const int tw = QFontMetrics(f).horizontalAdvance(label_) + 24;
        p.fillRect(0, y, (width() - tw) / 2, 1, c);
        // The width is what remains up to the edge, not a repeat of the left half. In the example
        // above that is 401 - 222 = 179, so the pixel lost in halving an odd number does not leave
        // a gap at the right.
        p.fillRect((width() + tw) / 2, y, width() - (width() + tw) / 2, 1, c);
        p.setPen(TavixPalette::tavixOnSurfaceVariant(this));
        p.drawText(rect(), Qt::AlignCenter, label_);
    }

  private:
    QString label_;
};

}  // namespace

bool AuthScreen::isValidEmail(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"));
    return pattern.match(text.trimmed()).hasMatch();
}

AuthScreen::AuthScreen(std::function<QCoro::Task<>()> onAuthenticated, QWidget* parent)
    : KitWidget(parent), onAuthenticated_(std::move(onAuthenticated)) {
    // The widgets are built first, then connected, and only then are the stored address and the
    // sign-in events asked for, because those can lead to refresh(), which expects the widgets to
    // exist.
    setObjectName(QStringLiteral("AuthScreen"));
    setAutoFillBackground(true);

    // The form: items from the word mark to the legal notice.
    // A gap of the form: its full height on tall windows, less on short ones (fitHeight).
    auto gap = [this](QVBoxLayout* layout, int height) {
        // The layout owns the spacer; gaps_ keeps a borrowed pointer that is good while form_
        // lives. The full height is stored with it so that fitHeight() can compute from the
        // original value each time and repeated resizing does not wear the gaps down.
        auto* item = new QSpacerItem(0, height, QSizePolicy::Minimum, QSizePolicy::Fixed);
        layout->addSpacerItem(item);
        gaps_.push_back({item, height});
    };
    // Has no parent yet, and neither does primary_ further down: arrange() places both in the
    // layout that suits the width.
    form_ = new QWidget();
    auto* col = new QVBoxLayout(form_);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->addWidget(new TavixBrandLockup(30));
    gap(col, 22);
    auto* toggle = new QHBoxLayout();
    toggle->setSpacing(0);
    signUpTab_ = new AuthModeTab(QStringLiteral("SIGN UP"));
    signUpTab_->setObjectName(QStringLiteral("AuthSignUpTab"));
    signInTab_ = new AuthModeTab(QStringLiteral("SIGN IN"));
    signInTab_->setObjectName(QStringLiteral("AuthSignInTab"));
    // Equal stretch factors split the row in two halves, whatever the length of the labels.
    for (auto* t : {signUpTab_, signInTab_}) {
        t->setFullWidth(true);
        t->setHeightFn([](const QWidget* w) { return R::of(w).dp(44); });
        toggle->addWidget(t, 1);
    }
    col->addLayout(toggle);
    gap(col, 22);
    // Empty for now: refresh() writes the heading and the line below it, as they differ between
    // signing up and signing in.
    heading_ = authTitle(QString(), 26);
    heading_->setObjectName(QStringLiteral("AuthHeading"));
    col->addWidget(heading_);
    gap(col, 6);
    subheading_ = authBody(QString());
    col->addWidget(subheading_);
    gap(col, 20);
    google_ = new TavixButton(TavixButton::Kind::Filled, QStringLiteral("G    CONTINUE WITH GOOGLE"));
    google_->setObjectName(QStringLiteral("AuthGoogle"));
    // The "G" stands in for the logo; a reader hears the label alone.
    google_->setAccessibleName(QStringLiteral("CONTINUE WITH GOOGLE"));
    google_->setFullWidth(true);
    google_->setFillColor(Qt::white);
    google_->setTextColor(Qt::black);
    google_->setBorderColor(QColor::fromRgba(0xFFDADCE0));
    google_->setHeightFn([](const QWidget* w) { return R::of(w).dp(50); });
    col->addWidget(google_);
    gap(col, 14);
    col->addWidget(new DividerLine(QStringLiteral("OR")));
    gap(col, 14);
    // The two banners sit one above the other in the form. setLocalError() and setLocalSuccess()
    // clear each other's text, so the page's own messages do not show in both at once.
    success_ = new AuthBanner(AuthBanner::Kind::info);
    success_->setObjectName(QStringLiteral("AuthSuccess"));
    col->addWidget(success_);
    error_ = new AuthBanner(AuthBanner::Kind::error);
    error_->setObjectName(QStringLiteral("AuthError"));
    col->addWidget(error_);
    gap(col, 8);
    col->addWidget(authLabel(QStringLiteral("EMAIL")));
    gap(col, 6);
    email_ = new TavixTextField();
    email_->setObjectName(QStringLiteral("AuthEmail"));
    email_->setHint(QStringLiteral("you@example.com"));
    email_->setFieldName(QStringLiteral("Email"));
    email_->edit()->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    col->addWidget(email_);
    gap(col, 14);
    col->addWidget(authLabel(QStringLiteral("PASSWORD")));
    gap(col, 6);
    password_ = new TavixTextField();
    password_->setObjectName(QStringLiteral("AuthPassword"));
    password_->setObscure(true);
    password_->setFieldName(QStringLiteral("Password"));
    col->addWidget(password_);
    gap(col, 8);
    // A widget of its own, not just a layout, so that refresh() can hide the check box and the
    // reset button together when signing up.
    rememberRow_ = new QWidget();
    auto* rr = new QHBoxLayout(rememberRow_);
    rr->setContentsMargins(0, 0, 0, 0);
    remember_ = new TavixCheckBox(QStringLiteral("Remember me"));
    remember_->setObjectName(QStringLiteral("AuthRemember"));
    remember_->setAccent(authAccent());
    // The toggled signal is not connected yet, so this sets the box alone. loadRememberedEmail()
    // later sets both the box and rememberEmail_ from storage.
    remember_->setChecked(true);
    rr->addWidget(remember_);
    rr->addStretch(1);
    forgot_ = new TavixButton(TavixButton::Kind::Text, QStringLiteral("FORGOT PASSWORD?"));
    forgot_->setObjectName(QStringLiteral("AuthForgot"));
    rr->addWidget(forgot_);
    col->addWidget(rememberRow_);
    gap(col, 12);
    auto* legal = new QWidget();
    // Lets the notice break between its pieces when the window is narrow. The horizontal spacing
    // is 0 because the texts bring their own spaces, such as the ones around "and".
    auto* wrap = new WrapLayout(legal);
    wrap->setSpacings(0, 2);
    auto legalText = [](const QString& t) {
        return new KitText(t, [](const QWidget* w) {
            return Theme::of(w)
                .textTheme.bodySmall.withSize(R::of(w).sp(12))
                .withColor(TavixPalette::tavixOnSurfaceVariant(w));
        });
    };
    auto legalLink = [this](const QString& t, const QString& route, const char* name) {
        auto* b = new TavixButton(TavixButton::Kind::Text, t);
        b->setObjectName(QLatin1String(name));
        b->setPadding(5, 0);  // the room a text button keeps beside its label, so it is never elided
        b->setLabelStyle([](const QWidget* w) {
            return Theme::of(w)
                .textTheme.bodySmall.withSize(R::of(w).sp(12))
                .withWeight(700)
                .withColor(authAccent());
        });
        // The route is captured by value since the handler runs long after this helper has
        // returned. Without a router above the page a click does nothing.
        connect(b, &QAbstractButton::clicked, this, [this, route] {
            if (ui::Router* r = ui::Router::of(this)) r->push(route);
        });
        return b;
    };
    wrap->addWidget(legalText(QStringLiteral("By continuing you agree to TAVIX ")));
    wrap->addWidget(legalLink(QStringLiteral("Terms"), QStringLiteral("/terms"), "AuthTerms"));
    wrap->addWidget(legalText(QStringLiteral(" and ")));
    wrap->addWidget(legalLink(QStringLiteral("Privacy Policy"), QStringLiteral("/privacy"), "AuthPrivacy"));
    wrap->addWidget(legalText(QStringLiteral(".")));
    col->addWidget(legal);

    primary_ = new BusyButton(QStringLiteral("CREATE ACCOUNT"));
    primary_->setObjectName(QStringLiteral("AuthPrimary"));
    primary_->setTextColor(Qt::black);

    // Wide: the brand panel and a card with the form, a divider and the button.
    brandPanel_ = new QWidget();
    auto* bp = new QVBoxLayout(brandPanel_);
    bp->setContentsMargins(0, 0, 0, 0);
    bp->setSpacing(22);
    bp->addStretch(1);
    bp->addWidget(new TavixBrandLockup(40));
    bp->addWidget(authTitle(QStringLiteral("Stop negotiating with yourself."), 34));
    bp->addSpacing(8);
    bp->addWidget(featureRow(icons::shield, QStringLiteral("Blocking that holds"),
                             QStringLiteral("Apps and sites stay shut for the window you set.")));
    bp->addWidget(featureRow(icons::insights, QStringLiteral("Every slip on record"),
                             QStringLiteral("Rules and focus sessions feed one honest set of numbers.")));
    bp->addWidget(featureRow(icons::groups, QStringLiteral("Accountability, optional"),
                             QStringLiteral("Join a pool when willpower alone is not carrying it.")));
    bp->addStretch(1);

    // Holds just the divider until arrange() puts the form above it and the button below it.
    cardBody_ = new QWidget();
    auto* cb = new QVBoxLayout(cardBody_);
    cb->setContentsMargins(0, 0, 0, 0);
    cb->setSpacing(16);
    card_ = new ObsidianSurface(cardBody_);
    static_cast<ObsidianSurface*>(card_)->setPaddingDp(QMarginsF(32, 28, 32, 28));
    cardDivider_ = new DividerLine();
    cb->addWidget(cardDivider_);

    row_ = new QWidget();
    auto* rl = new QHBoxLayout(row_);
    rl->setContentsMargins(0, 0, 0, 0);
    rl->setSpacing(56);
    // The stretch factors share the width 5 to 6: of a row of 1160, 1104 is left after the
    // spacing, about 502 for the panel and 602 for the card if their minimum sizes allow it.
    rl->addWidget(brandPanel_, 5);
    rl->addWidget(card_, 6, Qt::AlignVCenter);

    // Narrow: the form in a column and the button in a strip at the bottom.
    narrowColumn_ = new QWidget();
    auto* nc = new QVBoxLayout(narrowColumn_);
    nc->setContentsMargins(0, 0, 0, 0);

    auto* inner = new QWidget();
    auto* il = new QVBoxLayout(inner);
    il->setContentsMargins(20, 24, 20, 24);
    // Kept because fitHeight() changes these margins later.
    inner_ = il;
    il->addStretch(1);
    // Both arrangements stand in the same column, and arrange() hides one of them. The stretches
    // around them centre whichever is shown.
    il->addWidget(row_, 0, Qt::AlignHCenter);
    il->addWidget(narrowColumn_, 0, Qt::AlignHCenter);
    il->addStretch(1);
    scroll_ = new QScrollArea();
    scroll_->setWidget(inner);
    scroll_->setWidgetResizable(true);
    styleScrollArea(scroll_, this);

    // Outside the scroll area, so in the narrow layout the button stays in view while the form
    // scrolls.
    strip_ = new QWidget();
    auto* sl = new QHBoxLayout(strip_);
    sl->setContentsMargins(20, 10, 20, 16);

    auto* page = new QWidget();
    auto* pl = new QVBoxLayout(page);
    pl->setContentsMargins(0, 0, 0, 0);
    pl->setSpacing(0);
    pl->addWidget(scroll_, 1);
    pl->addWidget(strip_);

    stack_ = new QStackedLayout(this);
    // As on the code screen, the page and the overlay are visible together, one above the other.
    // refresh() raises the overlay when it shows it.
    stack_->setStackingMode(QStackedLayout::StackAll);
    stack_->addWidget(page);

    connect(signUpTab_, &QAbstractButton::clicked, this, [this] { switchMode(true); });
    connect(signInTab_, &QAbstractButton::clicked, this, [this] { switchMode(false); });
    auto submit = [this] {
        // isSignUp_ is read at the click, not when the connection is made, so one button and one
        // Enter key serve both forms. The conditional evaluates one branch, so one coroutine is
        // started.
        fireAndForget(isSignUp_ ? submitSignUp() : signInWithPassword(), "[Auth] submit");
    };
    connect(primary_, &QAbstractButton::clicked, this, submit);
    connect(password_, &TavixTextField::submitted, this, submit);
    connect(email_, &TavixTextField::submitted, this, [this] { password_->edit()->setFocus(); });
    connect(google_, &QAbstractButton::clicked, this,
            [this] { fireAndForget(signInWithGoogle(), "[Auth] google"); });
    connect(forgot_, &QAbstractButton::clicked, this,
            [this] { fireAndForget(openPasswordReset(), "[Auth] reset"); });
    connect(remember_, &QCheckBox::toggled, this, [this](bool on) { rememberEmail_ = on; });
    connect(&auth(), &AuthProvider::changed, this, [this] { refresh(); });
    connect(&AppStateScope::instance().user(), &ShellUserState::changed, this, [this] { refresh(); });

    restoreOnboardingName();
    // A QCoro task starts running as soon as it is called, so the widgets and connections it
    // relies on must be in place by this line. It then decides whether a returning user is shown
    // the sign-in form.
    fireAndForget(loadRememberedEmail(true), "[Auth] remembered email");
    QPointer<AuthScreen> self(this);
    // The stream is not a QObject connection to this page, so the callback checks a guarded
    // pointer before it calls in.
    subscription_ = auth().authStateChanges().listen([self](const AuthState& state) {
        if (self) self->onAuthEvent(state);
    });
    // arrange() gives the form and the button their first parent, which the page needs before it
    // can show them.
    arrange();
    refresh();
}

AuthScreen::~AuthScreen() = default;

void AuthScreen::onAuthEvent(const AuthState& state) {
    // Other events, and a sign-in event that carries no session, change nothing here.
    if (state.event != AuthChangeEvent::signedIn || !state.session) return;
    // A session of an address that is not verified yet is not a sign-in for this page: the
    // account service signs it out again, and the local data must stay as it is.
    if (!state.session->user.emailVerified) {
        // Left for signInWithPassword(), which looks at it once the sign-in has failed and then
        // opens the code screen for this address.
        unverifiedEmail_ = state.session->user.email.value_or(std::string());
        return;
    }
    // This can start while signInWithPassword() or signInWithGoogle() is still in its pause and
    // about to call completeAuth() too. The later caller joins the run or gets its stored result,
    // so the work is not done twice.
    fireAndForget(completeAuth(), "[Auth] complete");
}

void AuthScreen::restoreOnboardingName() {
    const std::string name = ContentSafetyService::clean(AppStateScope::instance().user().user().name, 40);
    // An empty name leaves onboardingName_ untouched, and refresh() then uses the heading without
    // a name.
    if (!name.empty()) onboardingName_ = QString::fromStdString(name);
}

// Serves two cases: at start it may also change the page to the sign-in form, later it just
// restores the check box and the address. The page can close while storage is being opened, hence
// the test of self before any member is used.
QCoro::Task<> AuthScreen::loadRememberedEmail(bool atStart) {
    QPointer<AuthScreen> self(this);
    StorageService* storage = co_await StorageService::getInstance();
    if (!self) co_return;
    // Somebody has signed in on this device before (the local data has an owner, or an address is
    // remembered): a returning user, who is asked to sign in rather than to make an account.
    const std::optional<std::string> owner = storage->localDataOwnerId();
    if (atStart && isSignUp_ && !touched_ &&
        ((owner && !owner->empty()) || !storage->rememberedAuthEmail().empty())) {
        // Reached if the user has not clicked a tab yet: touched_ protects a choice made while
        // storage was loading. The name is cleared as well, since it belongs to the sign-up
        // heading.
        isSignUp_ = false;
        onboardingName_.clear();
        refresh();
        // The page took the focus on the tab first in line before it knew the user: it goes to
        // the tab now selected, which a reader says.
        if (signUpTab_->hasFocus()) signInTab_->setFocus(Qt::OtherFocusReason);
    }
    rememberEmail_ = storage->rememberAuthEmail();
    remember_->setChecked(rememberEmail_);
    // Fills an empty field only, so an address typed while storage was loading is kept.
    if (email_->text().trimmed().isEmpty() && rememberEmail_)
        email_->setText(QString::fromStdString(storage->rememberedAuthEmail()));
    emit settled();
}

QCoro::Task<> AuthScreen::saveRememberedEmail() {
    StorageService* storage = co_await StorageService::getInstance();
    auto a = storage->setRememberAuthEmail(rememberEmail_);
    co_await a;
    // With the box unticked an empty address is written over the old one, so it neither fills the
    // field nor marks the user as returning at the next start.
    const std::string address = rememberEmail_ ? email_->text().trimmed().toStdString() : std::string();
    auto b = storage->setRememberedAuthEmail(address);
    co_await b;
}

// Drops the success text, so a "Creating your TAVIX account..." shown a moment earlier gives way
// to the error.
void AuthScreen::setLocalError(const QString& text) {
    localError_ = text;
    localSuccess_.reset();
    refresh();
}

void AuthScreen::setLocalSuccess(const QString& text) {
    localSuccess_ = text;
    localError_.reset();
    refresh();
}

// A passing message, not a banner in the form. The password reset uses it because its steps do not
// concern what is typed in the form below.
void AuthScreen::showAuthMessage(const QString& text, bool success) {
    SnackOptions o;
    o.background = success ? authAccent() : authErrorRed();
    o.textColor = success ? QColor(Qt::black) : QColor(Qt::white);
    showTavixSnack(this, text, o);
}

QString AuthScreen::errorBannerText() const {
    // The page's own error goes before the provider's, so a failed check of the input is not
    // hidden by an older answer from the service. An empty string means that there is nothing to
    // show.
    if (localError_) return *localError_;
    if (auth().error()) return QString::fromStdString(*auth().error());
    return QString();
}

QString AuthScreen::headingText() const {
    return heading_->text();
}

// Draws the page anew from its members, the provider and the user state. It can be repeated
// freely, and both changed signals lead here, so whoever changes a member calls it afterwards.
void AuthScreen::refresh() {
    QPalette pal = palette();
    pal.setColor(QPalette::Window, TavixPalette::tavixPageBackground(this));
    setPalette(pal);
    const bool loading = auth().isLoading();
    // Each tab is paired with whether its form is the one shown. An empty colour takes back the
    // override, so the unselected tab returns to its outlined look.
    for (auto [tab, on] : {std::pair{signUpTab_, isSignUp_}, std::pair{signInTab_, !isSignUp_}}) {
        tab->setFillColor(on ? std::optional<QColor>(authAccent()) : std::nullopt);
        tab->setTextColor(on ? std::optional<QColor>(QColor(Qt::black)) : std::nullopt);
        tab->setBorderColor(on ? std::optional<QColor>(authAccent()) : std::nullopt);
        // Both tabs are created as AuthModeTab in the constructor, which makes this cast valid.
        // Storing another kind of button in them would break it.
        static_cast<AuthModeTab*>(tab)->setSelected(on);
        ui::setFirstControl(tab, on);  // the page opens on the tab it shows
    }
    if (isSignUp_) {
        // With the name "Sam" the heading reads "Sam, create your account."
        heading_->setText(onboardingName_.isEmpty()
                              ? QStringLiteral("Create your account.")
                              : onboardingName_ + QStringLiteral(", create your account."));
        subheading_->setText(QStringLiteral("Sync your streak, XP and focus history across devices."));
        password_->setHint(QStringLiteral("Min 8 characters"));
        primary_->setText(QStringLiteral("CREATE ACCOUNT"));
    } else {
        heading_->setText(QStringLiteral("Welcome back."));
        subheading_->setText(QStringLiteral("Sign in to sync your focus data."));
        password_->setHint(QStringLiteral("Password"));
        primary_->setText(QStringLiteral("SIGN IN"));
    }
    rememberRow_->setVisible(!isSignUp_);
    google_->setEnabled(!loading);
    remember_->setEnabled(!loading);
    forgot_->setEnabled(!loading);
    primary_->setBusy(loading);
    success_->setMessage(localSuccess_);
    const QString err = errorBannerText();
    // An empty text is turned into no value before it reaches the banner, to tell "no error" from
    // a message.
    error_->setMessage(err.isEmpty() ? std::nullopt : std::optional<QString>(err));
    if (showSyncOverlay_ && !overlay_) {
        // Made when first needed: the overlay lays its parts out once it is shown.
        overlay_ = new TavixSyncOverlay(
            QStringLiteral("ACCOUNT SYNC"), QStringLiteral("Setting up your space."),
            QStringLiteral("Hold on a moment \u2014 we are linking this device to your TAVIX account."),
            {{QStringLiteral("Session secured")},
             {QStringLiteral("Syncing your account data")},
             {QStringLiteral("Preparing your dashboard")}},
            0);
        overlay_->setObjectName(QStringLiteral("AuthSyncOverlay"));
        stack_->addWidget(overlay_);
    }
    if (overlay_) overlay_->setVisible(showSyncOverlay_);
    // The overlay exists whenever showSyncOverlay_ is true, as the block above has just made it if
    // it was missing. It follows the account's sync by the same rule as the code screen, and
    // needsAttention adds a note without ending the wait.
    if (showSyncOverlay_) {
        overlay_->raise();
        ShellUserState& user = AppStateScope::instance().user();
        const AccountSyncStatus status = user.accountSyncStatus();
        overlay_->setCurrentStep(syncStepFor(static_cast<int>(status)));
        if (status == AccountSyncStatus::needsAttention) {
            const auto m = user.accountSyncMessage();
            overlay_->setStatus(m ? QString::fromStdString(*m)
                                  : QStringLiteral("Some data will retry syncing when connection returns."),
                                true);
        } else {
            overlay_->setStatus(std::nullopt, false);
        }
    }
}

// Adding a widget to another layout takes it out of the old one and gives it a new parent, so the
// fields keep their text and connections across a change. wide_ records the result for
// resizeEvent() to compare with.
void AuthScreen::arrange() {
    const bool wide = R::of(this).useNavRail();
    wide_ = wide;
    if (wide) {
        auto* cb = static_cast<QVBoxLayout*>(cardBody_->layout());
        // Index 0 puts the form before the divider, and the button is appended after it, which
        // gives form, divider, button whenever the page turns wide.
        cb->insertWidget(0, form_);
        cb->addWidget(primary_);
        cardDivider_->show();
        row_->show();
        narrowColumn_->hide();
        strip_->hide();
    } else {
        narrowColumn_->layout()->addWidget(form_);
        strip_->layout()->addWidget(primary_);
        row_->hide();
        narrowColumn_->show();
        strip_->show();
    }
    // Qt hides a widget when its parent changes, so both have to be shown again after the move.
    form_->show();
    primary_->show();
}

void AuthScreen::fitHeight() {
    // Below 820 pixels of height the gaps, the card's padding and the page's margins shrink, so
    // that the whole card with its button (and a message over the form) fits without scrolling.
    const bool shortWindow = window()->height() < 820;
    // Resizes that stay on the same side of the limit end here, so the layout is not recalculated
    // for nothing.
    if (short_ == shortWindow) return;
    short_ = shortWindow;
    // Short windows get three fifths of a gap but at least 4: 22 becomes 13, 14 becomes 8, and 6,
    // which would be 3, becomes 4.
    for (auto [item, height] : gaps_)
        item->changeSize(0, shortWindow ? std::max(4, height * 3 / 5) : height, QSizePolicy::Minimum,
                         QSizePolicy::Fixed);
    static_cast<ObsidianSurface*>(card_)->setPaddingDp(shortWindow ? QMarginsF(32, 18, 32, 18)
                                                                   : QMarginsF(32, 28, 32, 28));
    static_cast<QVBoxLayout*>(cardBody_->layout())->setSpacing(shortWindow ? 10 : 16);
    inner_->setContentsMargins(20, shortWindow ? 12 : 24, 20, shortWindow ? 12 : 24);
    // A layout does not notice that a spacer in it changed size. Without this the form would keep
    // the old gaps until something else made it recalculate.
    form_->layout()->invalidate();
}

void AuthScreen::resizeEvent(QResizeEvent* e) {
    KitWidget::resizeEvent(e);
    fitHeight();
    const bool wide = R::of(this).useNavRail();
    // Moves the widgets when the width crosses the boundary between the layouts, not at each
    // resize event.
    if (wide != wide_) arrange();
    if (wide) {
        // Wide rows stop at 1160 and narrow columns at 520. Below that they follow the window: a
        // width of 390 gives a column of 350, with the page's margin of 20 on each side.
        row_->setFixedWidth(std::min(1160, width() - 48));
    } else {
        narrowColumn_->setFixedWidth(std::min(520, width() - 40));
        primary_->setMaximumWidth(520);
    }
}

void AuthScreen::switchMode(bool toSignUp) {
    // Set even if the tab clicked is the one already shown: a user who confirms "SIGN UP" must not
    // be moved to the other form when storage answers late.
    touched_ = true;
    if (toSignUp == isSignUp_) return;
    // True when the sign-in form would open with no address although one may be remembered.
    const bool reload = !toSignUp && email_->text().trimmed().isEmpty() && rememberEmail_;
    const std::string name = ContentSafetyService::clean(AppStateScope::instance().user().user().name, 40);
    isSignUp_ = toSignUp;
    onboardingName_ = toSignUp ? QString::fromStdString(name) : QString();
    // Going to sign-up starts with an empty address, since the one there may be the remembered
    // address of an existing account. Going to sign-in keeps what was typed. The password is
    // cleared both ways.
    if (toSignUp) email_->setText(QString());
    password_->setText(QString());
    localError_.reset();
    localSuccess_.reset();
    refresh();
    // touched_ is true by now, so this call cannot switch forms; it brings back the check box and
    // the address.
    if (reload) fireAndForget(loadRememberedEmail(), "[Auth] remembered email");
}

QCoro::Task<> AuthScreen::submitSignUp() {
    QPointer<AuthScreen> self(this);
    auth().clearError();
    // Replaced straight away if a check below fails, as setLocalError() clears it.
    setLocalSuccess(QStringLiteral("Creating your TAVIX account..."));
    const QString email = email_->text().trimmed();
    if (!isValidEmail(email)) {
        setLocalError(QStringLiteral("Enter a valid email address."));
        emit settled();
        co_return;
    }
    const QString password = password_->text();
    // Checked here so that a short password is turned down without a request. It is counted as
    // typed, without trimming.
    if (password.size() < 8) {
        setLocalError(QStringLiteral("Use at least 8 characters for your password."));
        emit settled();
        co_return;
    }
    auto signingUp =
        auth().signUp(email.toStdString(), password.toStdString(), onboardingName_.toStdString());
    const bool ok = co_await signingUp;
    if (!self) co_return;
    if (!ok) {
        // No local error is set: with the success text gone, errorBannerText() falls back to the
        // error the provider holds.
        localSuccess_.reset();
        refresh();
        emit settled();
        co_return;
    }
    setLocalSuccess(QStringLiteral("Account created. Check your email for the verification code."));
    co_await saveRememberedEmail();
    co_await screenDelay(std::chrono::milliseconds(550));
    if (!self) co_return;
    // Emitted before the code screen opens, because the wait below lasts until that screen is
    // closed.
    emit settled();
    auto opening =
        openEmailCode(email, QStringLiteral("We sent an 8-digit verification code to your email."));
    co_await opening;
}

// Takes its strings by value, so the coroutine has its own copies for as long as it is suspended.
// With no navigator above the page it ends quietly. Otherwise it returns when the code screen has
// closed, whatever the outcome there.
QCoro::Task<> AuthScreen::openEmailCode(QString email, QString message) {
    auto* nav = ui::Navigator::of(this);
    if (!nav) co_return;
    QPointer<AuthScreen> self(this);
    auto* otp = new AuthOtpScreen(
        AuthOtpMode::verifyEmail, email,
        [self]() -> QCoro::Task<bool> {
            // The result tells the code screen whether to stay: true lets it go, false makes it
            // drop its overlay and show that syncing could not finish.
            if (!self) co_return false;
            auto completing = self->completeAuth();
            co_return co_await completing;
        },
        message);
    ui::Future<QVariant> closed = nav->push(otp);
    co_await closed;
}

QCoro::Task<> AuthScreen::signInWithPassword() {
    QPointer<AuthScreen> self(this);
    auth().clearError();
    setLocalSuccess(QStringLiteral("Checking your email and password..."));
    const QString email = email_->text().trimmed();
    if (!isValidEmail(email)) {
        setLocalError(QStringLiteral("Enter a valid email address."));
        emit settled();
        co_return;
    }
    // Cleared before the request because onAuthEvent() may fill it while the request runs. An
    // address left from an earlier try could otherwise open the code screen for a plain wrong
    // password.
    unverifiedEmail_.reset();
    auto signingIn = auth().signIn(email.toStdString(), password_->text().toStdString());
    const bool ok = co_await signingIn;
    if (!self) co_return;
    if (!ok) {
        localSuccess_.reset();
        refresh();
        emit settled();
        // An address that is not verified yet goes to the e-mail code screen.
        if (unverifiedEmail_ &&
            QString::fromStdString(*unverifiedEmail_).compare(email, Qt::CaseInsensitive) == 0) {
            // Whatever error the page is showing is carried over to the code screen, with a
            // general request to verify as the fallback.
            const QString text = errorBannerText();
            auto opening = openEmailCode(
                email, text.isEmpty() ? QStringLiteral("Verify your email to continue.") : text);
            co_await opening;
        }
        co_return;
    }
    setLocalSuccess(QStringLiteral("Welcome back. Loading your TAVIX dashboard..."));
    // Reached after a successful sign-in, so a mistyped address that was refused is not
    // remembered.
    co_await saveRememberedEmail();
    co_await screenDelay(std::chrono::milliseconds(550));
    if (!self) co_return;
    co_await completeAuth();
}

QCoro::Task<> AuthScreen::signInWithGoogle() {
    QPointer<AuthScreen> self(this);
    auth().clearError();
    setLocalSuccess(QStringLiteral("Opening Google sign-in..."));
    const std::optional<std::string> error = co_await auth().signInWithGoogle();
    if (!self) co_return;
    // The result is an optional error text, so a value here means failure, the reverse of the bool
    // that signIn() gives.
    if (error) {
        localSuccess_.reset();
        refresh();
        emit settled();
        co_return;
    }
    // No error does not yet mean signed in: without a current user the attempt counts as
    // unfinished, and the after-sign-in work is not started.
    if (!auth().currentUser()) {
        setLocalError(QStringLiteral("Google sign-in did not complete. Please try again."));
        emit settled();
        co_return;
    }
    setLocalSuccess(QStringLiteral("Google sign-in complete. Loading your dashboard..."));
    co_await screenDelay(std::chrono::milliseconds(550));
    if (!self) co_return;
    co_await completeAuth();
}

// Returns true when the after-sign-in work went through. Callers may overlap: the first does the
// work and later ones wait for its result. After a success completing_ stays set, so further calls
// return the stored answer without running the work again.
QCoro::Task<bool> AuthScreen::completeAuth() {
    QPointer<AuthScreen> self(this);
    if (completing_) {
        if (running_) {
            // A copy, because the first caller resets running_ when it is done, possibly before
            // this one has resumed.
            AsyncResult<bool> wait = *running_;
            co_return co_await wait;
        }
        co_return handedOver_;
    }
    // A session whose address is not verified never runs the after-sign-in work.
    if (const auto user = auth().currentUser(); user && !user->emailVerified) {
        // Handled before completing_ is set. The code screen opened here calls completeAuth()
        // itself once the address is verified, and with the flag set that call would return
        // handedOver_ without doing the work.
        unverifiedEmail_ = user->email.value_or(std::string());
        auto opening = openEmailCode(
            QString::fromStdString(user->email.value_or(email_->text().trimmed().toStdString())),
            QStringLiteral("Verify your email to continue."));
        co_await opening;
        co_return false;
    }
    // Set with no co_await between the test above and this line, so no other caller can slip in
    // and start a second run.
    completing_ = true;
    AsyncResult<bool> done;
    // running_ and done have to refer to the same result: the value set on done below is what
    // releases those waiting on a copy of running_.
    running_ = done;
    showSyncOverlay_ = true;
    localError_.reset();
    localSuccess_.reset();
    refresh();
    bool failed = false;
    try {
        // With no callback there is nothing that can fail, and the sign-in counts as complete.
        if (onAuthenticated_) {
            auto work = onAuthenticated_();
            co_await work;
        }
    } catch (const std::exception& e) {
        log::debug(std::string("[Auth] after sign-in failed: ") + e.what());
        failed = true;
    }
    // Comes before the test of self so that waiting callers are released even if the work has led
    // to this page being destroyed. done and failed are locals, so both are still valid then.
    done.setValue(!failed);
    if (!self) co_return !failed;
    running_.reset();
    handedOver_ = !failed;
    // A failure opens the way for another try by clearing completing_. After a success the overlay
    // stays up until the page is left, so the form does not flash into view in between.
    if (failed) {
        completing_ = false;
        showSyncOverlay_ = false;
        setLocalError(QStringLiteral(
            "Signed in, but we could not finish syncing. Check your connection and try again."));
    }
    emit settled();
    co_return !failed;
}

// Three stages: a dialog asks for the address, the provider sends a code, and the code screen
// takes that code with the new password. Cancelling the dialog or a failed request ends it early.
QCoro::Task<> AuthScreen::openPasswordReset() {
    QPointer<AuthScreen> self(this);
    const QString start = email_->text().trimmed();
    // Captures the starting address by value and not the page, so the dialog's content does not
    // depend on this page's widgets.
    const WidgetBuilder builder = [start]() -> QWidget* {
        auto* body = new QWidget();
        body->setObjectName(QStringLiteral("RecoverAccess"));
        auto* col = new QVBoxLayout(body);
        col->setContentsMargins(24, 22, 24, 18);
        col->setSpacing(12);
        col->addWidget(authTitle(QStringLiteral("Recover access"), 22));
        auto* field = new TavixTextField();
        field->setObjectName(QStringLiteral("RecoverEmail"));
        field->setHint(QStringLiteral("you@example.com"));
        field->setFieldName(QStringLiteral("Email"));
        field->setText(start);
        col->addWidget(field);
        auto* error = new KitText(QString(), [](const QWidget* w) {
            return Theme::of(w)
                .textTheme.bodySmall.withSize(R::of(w).sp(13))
                .withWeight(600)
                .withColor(authErrorRed());
        });
        error->setObjectName(QStringLiteral("RecoverError"));
        error->hide();
        col->addWidget(error);
        auto* actions = new QHBoxLayout();
        actions->addStretch(1);
        auto* cancel = new TavixButton(TavixButton::Kind::Text, QStringLiteral("CANCEL"));
        cancel->setObjectName(QStringLiteral("RecoverCancel"));
        auto* send = new TavixButton(TavixButton::Kind::Filled, QStringLiteral("SEND CODE"));
        send->setObjectName(QStringLiteral("RecoverSend"));
        actions->addWidget(cancel);
        actions->addWidget(send);
        col->addLayout(actions);
        // Typing takes the error away, so it does not stand beside an address that is being
        // corrected.
        QObject::connect(field, &TavixTextField::textChanged, error, [error] { error->hide(); });
        QObject::connect(cancel, &QAbstractButton::clicked, body, [body] { closeTavixOverlay(body); });
        // Closes the dialog with the address as its result if the address is valid; otherwise the
        // dialog stays open with the text as typed. The button and Enter share it, so they cannot
        // differ.
        auto trySend = [body, field, error] {
            const QString address = field->text().trimmed();
            if (AuthScreen::isValidEmail(address)) {
                closeTavixOverlay(body, QVariant(address));
            } else {
                error->setText(QStringLiteral("Enter a valid email address."));
                error->show();
            }
        };
        QObject::connect(send, &QAbstractButton::clicked, body, trySend);
        QObject::connect(field, &TavixTextField::submitted, body, trySend);
        return body;
    };
    ui::Future<QVariant> dialog = showTavixDialog(this, builder);
    std::optional<QVariant> result = co_await dialog;
    // CANCEL closes the dialog without a value, which arrives here as an invalid or missing result
    // and ends the flow with no message.
    if (!self || !result || !result->isValid()) {
        if (self) emit settled();
        co_return;
    }
    const QString address = result->toString();
    showAuthMessage(QStringLiteral("Sending your reset code..."), true);
    auto requesting = auth().requestPasswordReset(address.toStdString());
    const std::optional<std::string> error = co_await requesting;
    if (!self) co_return;
    if (error) {
        showAuthMessage(QString::fromStdString(*error));
        emit settled();
        co_return;
    }
    auto* nav = ui::Navigator::of(this);
    if (!nav) co_return;
    // Emitted before the push, as the wait for the code screen lasts as long as the user stays on
    // it.
    emit settled();
    const QString message = QStringLiteral("We sent an 8-digit reset code to your email.");
    // The hand-over is left empty because the code screen uses it for verifying an address, not
    // for a reset: a new password does not sign the user in.
    ui::Future<QVariant> closed =
        nav->push(new AuthOtpScreen(AuthOtpMode::resetPassword, address, {}, message));
    std::optional<QVariant> done = co_await closed;
    if (!self) co_return;
    // True is passed back after the password was updated; leaving by the back button gives no such
    // value, so no confirmation appears.
    if (done && done->toBool())
        showAuthMessage(QStringLiteral("Password updated. Sign in with your new password."), true);
    emit settled();
}

}  // namespace tavix
