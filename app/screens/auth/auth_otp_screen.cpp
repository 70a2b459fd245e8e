/*
 * Takes an 8-digit e-mailed code and either verifies an account or sets a new password with it,
 * depending on mode_. Text typed in the code field is filtered to digits; a full code in verify
 * mode submits itself, while reset mode waits for the button or Enter. submit() and resend() are
 * coroutines that call AuthProvider, put the outcome in status_ and, at most of their ends, emit
 * settled(). refresh() redraws the widgets from the members, so state is changed first and
 * refresh() called after. A verified address raises a sync overlay, which followSync() keeps in
 * step with the user state while onVerified_ runs.
 */
#include "app/screens/auth/auth_otp_screen.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "app/providers/app_state.h"
#include "app/providers/auth_provider.h"
#include "app/providers/timer_source.h"
#include "app/screens/auth/auth_kit.h"
#include "app/widgets/buttons.h"
#include "app/widgets/icons.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/sync_overlay.h"
#include "app/widgets/text_field.h"
#include "common/log.h"
#include "engine/async.h"
#include "engine/ui/focus_return.h"
#include "engine/ui/icon.h"
#include "engine/ui/navigator.h"

namespace tavix {

// Steps count from 0, so 2 is the last of the three entries the sync overlays list. needsAttention
// shares it with synced: the trouble is told by the overlay's status text, not by holding the step
// back. A value that matches no case falls through to 0.
int syncStepFor(int status) {
    switch (static_cast<AccountSyncStatus>(status)) {
        case AccountSyncStatus::idle:
            return 0;
        case AccountSyncStatus::syncing:
            return 1;
        case AccountSyncStatus::synced:
        case AccountSyncStatus::needsAttention:
            return 2;
    }
    return 0;
}

namespace {

constexpr ui::IconGlyph kVerifiedUser{0xe8e8};

// Digits only, at most 8: anything else typed or pasted is dropped.
QString digitsOf(const QString& text) {
    // Pasting "12 34-5678 9" gives "12345678": the space and the dash are skipped and the 9 comes
    // after the limit is reached. The range test takes ASCII digits alone, so digits of other
    // scripts are dropped too.
    QString out;
    for (QChar c : text)
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9') && out.size() < 8) out += c;
    return out;
}

}  // namespace

AuthOtpScreen::AuthOtpScreen(AuthOtpMode mode, const QString& email,
                             std::function<QCoro::Task<bool>()> onVerified,
                             std::optional<QString> initialMessage, QWidget* parent)
    : KitWidget(parent), mode_(mode), email_(email), onVerified_(std::move(onVerified)) {
    setObjectName(QStringLiteral("AuthOtpScreen"));
    const bool verifying = mode_ == AuthOtpMode::verifyEmail;
    // refresh() puts the page colour in the palette's Window role, and Qt paints that role on a
    // child widget when this flag is on.
    setAutoFillBackground(true);

    // The form.
    auto* form = new QWidget();
    auto* col = new QVBoxLayout(form);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->addWidget(authEyebrow(verifying ? QStringLiteral("VERIFY IDENTITY") : QStringLiteral("RESET ACCESS"),
                               authAccent()));
    col->addSpacing(10);
    col->addWidget(
        authTitle(verifying ? QStringLiteral("Check your inbox.") : QStringLiteral("Set a new password.")));
    col->addSpacing(10);
    auto* instructions = authBody(QStringLiteral("Enter the 8-digit code sent to %1.").arg(email_));
    instructions->setObjectName(QStringLiteral("OtpInstructions"));
    col->addWidget(instructions);
    col->addSpacing(22);
    codeField_ = new TavixTextField();
    codeField_->setObjectName(QStringLiteral("OtpCode"));
    codeField_->setHint(QStringLiteral("00000000"));
    codeField_->setFieldName(QStringLiteral("Verification code"));
    // The input hint merely asks an on-screen keyboard for digits. It does not stop other
    // characters from a hardware keyboard or a paste, which is why the textChanged handler below
    // filters as well.
    codeField_->edit()->setAlignment(Qt::AlignCenter);
    QFont f = codeField_->edit()->font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, 6);
    codeField_->edit()->setFont(f);
    codeField_->edit()->setInputMethodHints(Qt::ImhDigitsOnly);
    // The page opens in the code field: the code is what the user came to type.
    ui::setFirstControl(codeField_);
    col->addWidget(codeField_);
    // In verify mode passwordField_ stays null, so code that reads it has to test it first, as
    // submit() does.
    if (!verifying) {
        col->addSpacing(12);
        passwordField_ = new TavixTextField();
        passwordField_->setObjectName(QStringLiteral("OtpNewPassword"));
        passwordField_->setHint(QStringLiteral("New password"));
        passwordField_->setObscure(true);
        col->addWidget(passwordField_);
        connect(passwordField_, &TavixTextField::submitted, this,
                [this] { fireAndForget(submit(), "[Otp] submit"); });
    }
    col->addSpacing(14);
    statusBox_ = new AuthBanner(AuthBanner::Kind::info);
    statusBox_->setObjectName(QStringLiteral("OtpStatus"));
    col->addWidget(statusBox_);
    col->addSpacing(14);
    primary_ = new BusyButton(verifying ? QStringLiteral("VERIFY EMAIL") : QStringLiteral("UPDATE PASSWORD"));
    primary_->setObjectName(QStringLiteral("OtpSubmit"));
    col->addWidget(primary_);
    col->addSpacing(8);
    // Made without a label: refresh() writes it from resendLabel(), since it changes with each
    // tick of the countdown.
    resendButton_ = new TavixButton(TavixButton::Kind::Text, QString());
    resendButton_->setObjectName(QStringLiteral("OtpResend"));
    col->addWidget(resendButton_, 0, Qt::AlignHCenter);

    // The side panel of the wide layout.
    panel_ = new QWidget();
    auto* pc = new QVBoxLayout(panel_);
    pc->setContentsMargins(0, 0, 0, 0);
    pc->setSpacing(18);
    pc->addStretch(1);
    // The tile's colour comes from its own palette, with the icon in black on the accent.
    auto* tileIcon = new ui::IconView(kVerifiedUser, 30);
    tileIcon->setColor(Qt::black);
    auto* tile = new QWidget();
    tile->setFixedSize(60, 60);
    tile->setAutoFillBackground(true);
    QPalette tp = tile->palette();
    tp.setColor(QPalette::Window, authAccent());
    tile->setPalette(tp);
    auto* tl = new QVBoxLayout(tile);
    tl->setContentsMargins(0, 0, 0, 0);
    tl->addWidget(tileIcon, 0, Qt::AlignCenter);
    pc->addWidget(tile);
    pc->addWidget(authTitle(verifying ? QStringLiteral("One final step to secure your workspace.")
                                      : QStringLiteral("Recover access without losing your focus history."),
                            32));
    pc->addWidget(
        authBody(QStringLiteral("The verification code confirms that this device and account belong "
                                "together. Your sessions, rules, pools, and insights stay intact."),
                 15));
    pc->addStretch(1);
    panel_->setMinimumHeight(520);

    // card_ is held as a plain QWidget, and the cast back is valid because an ObsidianSurface is
    // what is stored here. The panel and, in the wide layout, the card share a minimum height of
    // 520, so they stand level side by side.
    card_ = new ObsidianSurface(form);
    static_cast<ObsidianSurface*>(card_)->setPaddingDp(QMarginsF(32, 32, 32, 32));

    row_ = new QWidget();
    auto* rl = new QHBoxLayout(row_);
    rl->setContentsMargins(0, 0, 0, 0);
    rl->setSpacing(28);
    rl->addWidget(panel_, 1);
    rl->addWidget(card_, 1, Qt::AlignVCenter);

    auto* inner = new QWidget();
    auto* il = new QVBoxLayout(inner);
    il->setContentsMargins(20, 12, 20, 24);
    // Equal stretches above and below keep the row in the middle of a tall window. On a short one
    // they give way and the scroll area takes over.
    il->addStretch(1);
    il->addWidget(row_, 0, Qt::AlignHCenter);
    il->addStretch(1);
    auto* scroll = new QScrollArea();
    scroll->setWidget(inner);
    scroll->setWidgetResizable(true);
    styleScrollArea(scroll, this);

    back_ = new ObsidianIconButton(icons::arrowBack);
    back_->setObjectName(QStringLiteral("OtpBack"));
    connect(back_, &QAbstractButton::clicked, this, [this] { ui::Navigator::popPage(this); });
    auto* bar = new QHBoxLayout();
    bar->setContentsMargins(12, 10, 12, 0);
    bar->addWidget(back_);
    bar->addStretch(1);

    auto* page = new QWidget();
    auto* pl = new QVBoxLayout(page);
    pl->setContentsMargins(0, 0, 0, 0);
    pl->setSpacing(0);
    pl->addLayout(bar);
    pl->addWidget(scroll, 1);

    stack_ = new QStackedLayout(this);
    // StackAll keeps the page visible under the overlay, where the default mode would show one
    // child at a time. The page is added first and stays the current widget, so the overlay has to
    // be raised explicitly in refresh().
    stack_->setStackingMode(QStackedLayout::StackAll);
    stack_->addWidget(page);

    // Typing a ninth digit shows why lastCode_ is needed: "123456789" is cut to "12345678", the
    // handler runs again, finds the text equal to lastCode_ and stops. Without that test the same
    // code would be submitted a second time. For the same reason a rejected code is not sent again
    // by itself until its digits change.
    connect(codeField_, &TavixTextField::textChanged, this, [this](const QString& text) {
        const QString digits = digitsOf(text);
        if (digits != text) {
            codeField_->setText(digits);  // runs this again with the clean text
            return;
        }
        if (digits == lastCode_) return;  // the same text again (after the clean-up above)
        lastCode_ = digits;
        onTokenChanged(digits);
    });
    connect(codeField_, &TavixTextField::submitted, this,
            [this] { fireAndForget(submit(), "[Otp] submit"); });
    connect(primary_, &QAbstractButton::clicked, this, [this] { fireAndForget(submit(), "[Otp] submit"); });
    connect(resendButton_, &QAbstractButton::clicked, this,
            [this] { fireAndForget(resend(), "[Otp] resend"); });
    // The provider's signal brings changes of its loading state to the buttons. The user state's
    // signal matters once verified_ is set; followSync() returns at once before that.
    connect(&AppStateScope::instance().auth(), &AuthProvider::changed, this, [this] { refresh(); });
    connect(&AppStateScope::instance().user(), &ShellUserState::changed, this, [this] { followSync(); });

    if (initialMessage) {
        status_ = *initialMessage;
        statusIsSuccess_ = true;
    }
    // Opening the screen starts the wait too, so a resend is closed for the first 30 seconds. Both
    // calls reach refresh(), which uses the back button, the banner and the other controls without
    // null checks, so they must come after all of those have been created.
    startResendCooldown();
    refresh();
}

AuthOtpScreen::~AuthOtpScreen() = default;

QString AuthOtpScreen::code() const {
    return codeField_->text();
}

QString AuthOtpScreen::resendLabel() const {
    if (resendSeconds_ < 1) return QStringLiteral("RESEND CODE");
    // Pads the seconds to two digits: 7 gives "RESEND IN 0:07" and 30 gives "RESEND IN 0:30". The
    // fixed "0:" holds as long as the countdown stays below 60.
    return QStringLiteral("RESEND IN 0:%1").arg(resendSeconds_, 2, 10, QLatin1Char('0'));
}

// Can be called at any time after construction, and repeatedly: it derives what is shown from the
// members and the provider and changes neither. The overlay is created once and afterwards just
// shown or hidden.
void AuthOtpScreen::refresh() {
    QPalette pal = palette();
    pal.setColor(QPalette::Window, TavixPalette::tavixPageBackground(this));
    setPalette(pal);
    const bool loading = AppStateScope::instance().auth().isLoading();
    primary_->setBusy(loading);
    resendButton_->setLabel(resendLabel());
    // While it counts down, the label is the only place the wait is told: it reads as text does.
    resendButton_->setDisabledColors(std::nullopt, TavixPalette::tavixOnSurfaceVariant(this));
    // Needs both conditions: a request in progress blocks the button even after the countdown has
    // ended.
    resendButton_->setEnabled(!loading && resendSeconds_ <= 0);
    statusBox_->setKind(statusIsSuccess_ ? AuthBanner::Kind::info : AuthBanner::Kind::error);
    statusBox_->setMessage(status_);
    // Once verified, the back button goes away so that the user does not leave in the middle of
    // the hand-over. It returns when a failed hand-over sets verified_ to false again.
    back_->setVisible(!verified_);
    if (verified_ && !overlay_) {
        // Made when first needed: the overlay lays its parts out once it is shown.
        overlay_ = new TavixSyncOverlay(
            QStringLiteral("EMAIL VERIFIED"), QStringLiteral("Welcome to TAVIX."),
            QStringLiteral("Your email is confirmed. We are linking this device to your account."),
            {{QStringLiteral("Email verified")},
             {QStringLiteral("Syncing your account data")},
             {QStringLiteral("Preparing your dashboard")}},
            0);
        overlay_->setObjectName(QStringLiteral("OtpSyncOverlay"));
        stack_->addWidget(overlay_);
    }
    if (overlay_) overlay_->setVisible(verified_);
    if (verified_) {
        overlay_->raise();
        followSync();
    }
}

// Called from refresh() and on user state changes, so the overlay is right from the moment it
// appears. For needsAttention it shows the account's own message, or a general one if there is
// none; the other statuses clear any earlier message.
void AuthOtpScreen::followSync() {
    if (!verified_ || !overlay_) return;
    ShellUserState& user = AppStateScope::instance().user();
    const AccountSyncStatus status = user.accountSyncStatus();
    overlay_->setCurrentStep(syncStepFor(static_cast<int>(status)));
    if (status == AccountSyncStatus::needsAttention) {
        const auto message = user.accountSyncMessage();
        overlay_->setStatus(message ? QString::fromStdString(*message)
                                    : QStringLiteral("Some data will retry syncing when connection returns."),
                            true);
    } else {
        overlay_->setStatus(std::nullopt, false);
    }
}

void AuthOtpScreen::resizeEvent(QResizeEvent* e) {
    KitWidget::resizeEvent(e);
    // The side panel is for wide windows; narrow ones show the card alone. The 40 subtracted from
    // the width is the 20 pixel margin on both sides: a wide window of 900 gets a row of 860, one
    // of 1200 stops at the cap of 1040. Dropping the card's minimum height in the narrow case lets
    // it shrink to the form.
    const bool wide = R::of(this).useNavRail();
    panel_->setVisible(wide);
    if (wide) {
        row_->setFixedWidth(std::min(1040, width() - 40));
        card_->setMinimumHeight(520);
    } else {
        row_->setFixedWidth(std::min(460, width() - 40));
        card_->setMinimumHeight(0);
    }
}

void AuthOtpScreen::setMessage(const QString& text, bool success) {
    status_ = text;
    statusIsSuccess_ = success;
    refresh();
}

void AuthOtpScreen::startResendCooldown() {
    // Assigning to the unique_ptr destroys the timer of an earlier countdown, so two never run
    // down the same counter.
    resendTimer_ = TimerSource::instance().createTimer();
    resendSeconds_ = 30;
    QPointer<AuthOtpScreen> self(this);
    resendTimer_->start(std::chrono::seconds(1), [self] {
        if (!self) return;
        // The tick that finds 1 ends the countdown: from 30, 29 ticks lead down to 1 and the 30th
        // stops the timer and sets 0. The refresh after either branch updates the label and, at 0,
        // opens the button.
        if (self->resendSeconds_ > 1) {
            --self->resendSeconds_;
        } else {
            self->resendTimer_->stop();
            self->resendSeconds_ = 0;
        }
        self->refresh();
    });
    refresh();
}

QCoro::Task<> AuthOtpScreen::resend() {
    // Guards the coroutine itself, not just the button, since it is public and can be called
    // directly during the countdown.
    if (resendSeconds_ >= 1) co_return;
    QPointer<AuthOtpScreen> self(this);
    AuthProvider& auth = AppStateScope::instance().auth();
    std::optional<std::string> error;
    if (mode_ == AuthOtpMode::verifyEmail) {
        auto sending = auth.resendEmailVerification(email_.toStdString());
        error = co_await sending;
    } else {
        auto sending = auth.requestPasswordReset(email_.toStdString());
        error = co_await sending;
    }
    if (!self) co_return;
    // A failure leaves the countdown at 0, so the user can try again at once. A code that was sent
    // starts a new wait.
    if (error) {
        setMessage(QString::fromStdString(*error));
    } else {
        setMessage(mode_ == AuthOtpMode::verifyEmail
                       ? QStringLiteral("A fresh verification code was sent to your email.")
                       : QStringLiteral("A fresh reset code was sent to your email."),
                   true);
        startResendCooldown();
    }
    emit settled();
}

void AuthOtpScreen::onTokenChanged(const QString& text) {
    if (text.trimmed().size() == 8 && !autoSubmitting_) submitIfReady();
}

void AuthOtpScreen::submitIfReady() {
    // Reset mode is excluded because it needs a password as well as the code. The flag bars a
    // second automatic submission while one is under way, and is cleared when submit() ends,
    // whether normally or by an exception.
    if (mode_ != AuthOtpMode::verifyEmail || autoSubmitting_ || codeField_->text().trimmed().size() != 8)
        return;
    autoSubmitting_ = true;
    codeField_->edit()->clearFocus();
    QPointer<AuthOtpScreen> self(this);
    // The screen is handed over as a parameter, not a capture: parameters are copied into the
    // coroutine's frame, while captures would belong to the temporary lambda, which is gone after
    // this statement. The pointer is tested again after the wait because the screen can be
    // destroyed meanwhile.
    fireAndForget(
        [](QPointer<AuthOtpScreen> s) -> QCoro::Task<> {
            try {
                co_await s->submit();
            } catch (...) {
                if (s) s->autoSubmitting_ = false;
                throw;
            }
            if (s) s->autoSubmitting_ = false;
        }(self),
        "[Otp] auto submit");
}

// Checks the input before anything is sent, the code first and then the password, so one message
// shows at a time. Each co_await is a point where the screen may vanish, hence the test of self
// before members are used again.
QCoro::Task<> AuthOtpScreen::submit() {
    QPointer<AuthOtpScreen> self(this);
    const QString code = codeField_->text().trimmed();
    if (code.size() != 8) {
        setMessage(QStringLiteral("Enter the 8-digit code from your email."));
        emit settled();
        co_return;
    }
    // The password is taken as typed, spaces included, unlike the code and the address.
    const QString password = passwordField_ ? passwordField_->text() : QString();
    if (mode_ == AuthOtpMode::resetPassword && password.size() < 8) {
        setMessage(QStringLiteral("Use at least 8 characters for your new password."));
        emit settled();
        co_return;
    }
    AuthProvider& auth = AppStateScope::instance().auth();
    std::optional<std::string> error;
    if (mode_ == AuthOtpMode::verifyEmail) {
        auto verifying = auth.verifyEmail(email_.toStdString(), code.toStdString());
        error = co_await verifying;
    } else {
        auto resetting =
            auth.resetPasswordWithOtp(email_.toStdString(), code.toStdString(), password.toStdString());
        error = co_await resetting;
    }
    if (!self) co_return;
    if (error) {
        setMessage(QString::fromStdString(*error));
        emit settled();
        co_return;
    }
    if (mode_ == AuthOtpMode::verifyEmail) {
        setMessage(QStringLiteral("Email verified. Setting up your TAVIX account..."), true);
        codeField_->edit()->clearFocus();
        // Set before refresh(), which creates or shows the overlay from this flag. The pause then
        // leaves it on screen before the hand-over starts.
        verified_ = true;
        refresh();
        co_await screenDelay(std::chrono::milliseconds(400));
        if (!self) co_return;
        // Stays false when there is no onVerified_ or when it throws, so both end in the same
        // message as a hand-over that reports failure.
        bool handedOver = false;
        if (onVerified_) {
            try {
                auto handOver = onVerified_();
                handedOver = co_await handOver;
            } catch (const std::exception& e) {
                log::debug(std::string("[Otp] hand-over failed: ") + e.what());
            }
        }
        // Gone, or about to go: the router has left this screen behind (it is torn down from the
        // event loop, so it may still be here now) and the next page tells the sync's state.
        if (!self || handedOver) co_return;
        // Cleared before setMessage(), whose refresh() then hides the overlay and brings the back
        // button and the form's message into view.
        verified_ = false;
        setMessage(QStringLiteral(
            "Email verified, but syncing could not finish. Check your connection and go back to try again."));
        emit settled();
        co_return;
    }
    setMessage(QStringLiteral("Password updated. You can sign in with the new password."), true);
    emit settled();
    co_await screenDelay(std::chrono::milliseconds(900));
    if (!self) co_return;
    // The true is the page's result: AuthScreen::openPasswordReset() waits for it and confirms the
    // new password. Leaving by the back button passes no value, so nothing is confirmed there.
    ui::Navigator::popPage(this, QVariant(true));
}

}  // namespace tavix
