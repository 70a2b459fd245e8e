// The way in, driven by clicks on the real route table with a scripted account service: sign-up,
// the e-mail code (pasted, submitted on the eighth digit), the sync overlay, profile completion and
// the dashboard; sign-in again with "Remember me" on and off; wrong and expired codes; a session of
// an unverified address that must not run the sign-in completion; the password reset; the legal
// pages.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QTest>
#include <QThread>

#include "app/providers/auth_provider.h"
#include "app/screens/auth/auth_kit.h"
#include "app/screens/auth/auth_otp_screen.h"
#include "app/screens/auth/auth_screen.h"
#include "app/screens/auth/complete_profile_screen.h"
#include "app/screens/legal/legal_screen.h"
#include "app/screens/onboarding/onboarding_screen.h"
#include "app/services/storage/preferences_store.h"
#include "app/widgets/sync_overlay.h"
#include "app/widgets/text_field.h"
#include "engine/ui/announce.h"
#include "shell_world.h"
#include "tests/app/ui/a11y_support.h"
#include "tests/support/fake_auth.h"

namespace tavix {
namespace {

using namespace shelltest;
using namespace std::chrono_literals;

const char* kWrongCode = "That code is wrong. Double-check it, or request a new one.";
const char* kExpiredCode = "That code has expired. Request a new one and enter it within a few minutes.";
const char* kNotVerified = "Your email isn't verified yet. Enter the code we emailed you, or request a new one.";

// Per-operation answers; a verification or sign-in that succeeds opens a session and announces it.
class FlowAuth : public test::FakeAuthService {
  public:
    std::map<std::string, std::string> answers;
    bool verified = false;
    // A password sign-in of an unverified address: a short session is announced, then refused.
    bool signInUnverified = false;
    std::string accountEmail;

    QCoro::Task<std::optional<std::string>> signUp(std::string email, std::string name, std::string password) override {
        calls.push_back({"signUp", {email, name, password}});
        accountEmail = email;
        co_return pick("signUp");
    }
    QCoro::Task<std::optional<std::string>> verifyEmail(std::string email, std::string code) override {
        calls.push_back({"verifyEmail", {email, code}});
        if (auto a = pick("verifyEmail")) co_return a;
        verified = true;
        open(email, true);
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<std::string>> signIn(std::string email, std::string password) override {
        calls.push_back({"signIn", {email, password}});
        if (signInUnverified) {
            open(email, false);
            user.reset();
            co_return std::string(kNotVerified);
        }
        if (auto a = pick("signIn")) co_return a;
        open(email, true);
        co_return std::nullopt;
    }
    void signOut() { user.reset(); }
    int count(const std::string& op) const {
        return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.operation == op; }));
    }

  private:
    std::optional<std::string> pick(const std::string& op) {
        auto it = answers.find(op);
        if (it == answers.end()) return std::nullopt;
        return it->second;
    }
    void open(const std::string& email, bool emailVerified) {
        BackendUser u{"user-7", email, "", emailVerified};
        user = u;
        authStateChanges().add(AuthState{AuthChangeEvent::signedIn, BackendSession{"token", u, 0}});
    }
};

// Counts the after-sign-in account syncs.
class CountingUser : public TestUser {
  public:
    QCoro::Task<> onSignedIn(DatabaseService&) override {
        ++signIns;
        if (signInGate) {
            AsyncResult<void> gate = *signInGate;
            co_await gate;
        }
    }
    std::optional<AsyncResult<void>> signInGate;
    AccountSyncStatus accountSyncStatus() const override { return status; }
    int signIns = 0;
    AccountSyncStatus status = AccountSyncStatus::syncing;
};

struct AuthWorld {
    AuthWorld() : world(QSize(1280, 720), true) {
        AppStateScope::instance().resetForTests();
        AppStateScope::instance().install(&user, world.focus.get(), world.rules.get(), world.behavior.get());
        AppStateScope::instance().installAuth(&provider);
    }

    TavixTextField* field(const char* name) const {
        return world.window->findChild<TavixTextField*>(QLatin1String(name));
    }
    void type(const char* name, const QString& text) {
        auto* f = field(name);
        f->edit()->clear();
        QTest::keyClicks(f->edit(), text);
    }
    void click(const char* name) { world.clickButton(name); }
    // Runs the screens' short waits (550 ms, 400 ms, 900 ms) on the manual timers.
    void pass(std::chrono::milliseconds d) { world.env.timers.advance(d); }
    // Moves the manual timers on in small steps until the condition holds (the screens start
    // their waits after store writes that finish on the event loop).
    template <typename F>
    void passUntil(F done) {
        // Bounded by real time too: on a loaded machine the store write that starts a wait may end
        // only after many quick steps.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            pass(std::chrono::milliseconds(50));
            if (!done()) QThread::msleep(2);
        }
    }

    FlowAuth fake;
    AuthProvider provider{fake};
    CountingUser user;
    ShellWorld world;
};

// Somebody who has signed in on this device before (its local data has an owner, or an address is
// remembered) and is signed out now opens the page on the sign-in form; a new device on sign-up.
TEST(AuthFlow, AReturningUserOpensOnTheSignInForm) {
    struct Case {
        const char* owner;
        const char* remembered;
        bool signUp;
    } cases[] = {{"", "", true},
                 {"user-7", "", false},
                 {"", "ana@example.com", false},
                 {"user-7", "ana@example.com", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("owner '") + c.owner + "', remembered '" + c.remembered + "'");
        AuthWorld w;
        runSync(w.world.env.storage->setLocalDataOwnerId(c.owner));
        runSync(w.world.env.storage->setRememberedAuthEmail(c.remembered));
        w.world.go("/auth");
        AuthScreen* auth = w.world.waitShown<AuthScreen>();
        ASSERT_NE(auth, nullptr);
        settle([&] { return auth->isSignUp() == c.signUp; });
        EXPECT_EQ(auth->isSignUp(), c.signUp);
        EXPECT_EQ(auth->headingText(), c.signUp ? "Create your account." : "Welcome back.");
        EXPECT_EQ(w.field("AuthEmail")->text(), QLatin1String(c.remembered));
        // The user's own choice stays.
        w.click("AuthSignUpTab");
        EXPECT_TRUE(auth->isSignUp());
    }
}

TEST(AuthFlow, SignUpCodeSyncProfileDashboardThenSignInAgainWithRememberMe) {
    AuthWorld w;
    w.world.go("/auth");
    AuthScreen* auth = w.world.waitShown<AuthScreen>();
    ASSERT_NE(auth, nullptr);
    EXPECT_TRUE(auth->isSignUp());
    EXPECT_EQ(auth->headingText(), "Create your account.");
    EXPECT_FALSE(w.world.shown<QCheckBox>());  // "Remember me" is only on the sign-in form

    // Checked on the page before anything is sent.
    struct Case {
        const char* email;
        const char* password;
        const char* error;
    } refused[] = {
        {"ana@example", "longenough", "Enter a valid email address."},
        {"ana @example.com", "longenough", "Enter a valid email address."},
        {"ana@example.com", "seven77", "Use at least 8 characters for your password."},
    };
    for (const auto& c : refused) {
        w.type("AuthEmail", c.email);
        w.type("AuthPassword", c.password);
        w.click("AuthPrimary");
        settle();
        EXPECT_EQ(auth->errorBannerText(), c.error) << c.email << " " << c.password;
    }
    EXPECT_EQ(w.fake.count("signUp"), 0);

    // Eight blanks count as eight characters; the address is sent trimmed.
    w.type("AuthEmail", "  ana@example.com ");
    w.type("AuthPassword", "        ");
    QTest::keyClick(w.field("AuthPassword")->edit(), Qt::Key_Return);
    settle([&] { return w.fake.count("signUp") == 1; });
    ASSERT_EQ(w.fake.count("signUp"), 1);
    EXPECT_EQ(w.fake.calls.back().args, (std::vector<std::string>{"ana@example.com", "", "        "}));
    EXPECT_EQ(auth->localSuccess(), "Account created. Check your email for the verification code.");
    w.passUntil([&] { return w.world.shown<AuthOtpScreen>() != nullptr; });

    // The e-mail code screen.
    QPointer<AuthOtpScreen> otp = w.world.waitShown<AuthOtpScreen>();
    ASSERT_NE(otp, nullptr);
    EXPECT_EQ(otp->statusMessage(), "We sent an 8-digit verification code to your email.");
    EXPECT_EQ(otp->resendLabel(), "RESEND IN 0:30");
    w.pass(25s);
    EXPECT_EQ(otp->resendLabel(), "RESEND IN 0:05");
    w.pass(5s);
    EXPECT_EQ(otp->resendLabel(), "RESEND CODE");

    // A wrong code, then an expired one: the account service's texts; the field keeps its content.
    w.fake.answers["verifyEmail"] = kWrongCode;
    QTest::keyClicks(w.field("OtpCode")->edit(), "1234567");
    EXPECT_EQ(w.fake.count("verifyEmail"), 0);
    QTest::keyClicks(w.field("OtpCode")->edit(), "89");  // the ninth digit is not taken
    settle([&] { return w.fake.count("verifyEmail") == 1; });
    EXPECT_EQ(otp->code(), "12345678");
    EXPECT_EQ(otp->statusMessage(), kWrongCode);
    EXPECT_FALSE(otp->statusIsSuccess());
    w.fake.answers["verifyEmail"] = kExpiredCode;
    w.click("OtpSubmit");
    settle([&] { return w.fake.count("verifyEmail") == 2; });
    EXPECT_EQ(otp->statusMessage(), kExpiredCode);

    // A fresh code, pasted with a blank in the middle: submitted on the eighth digit. The account
    // sync is held so the overlays can be looked at.
    w.user.signInGate.emplace();
    w.fake.answers.erase("verifyEmail");
    w.field("OtpCode")->edit()->clear();
    w.field("OtpCode")->edit()->insert("4821 7730");
    settle([&] { return w.user.signIns == 1; });
    ASSERT_TRUE(otp);
    EXPECT_EQ(w.fake.count("verifyEmail"), 3);
    EXPECT_EQ(w.fake.calls.back().args, (std::vector<std::string>{"ana@example.com", "48217730"}));
    EXPECT_TRUE(otp->verified());
    auto* overlay = otp->findChild<TavixSyncOverlay*>(QStringLiteral("OtpSyncOverlay"));
    ASSERT_NE(overlay, nullptr);
    EXPECT_TRUE(overlay->isVisible());
    EXPECT_EQ(overlay->currentStep(), 1);  // syncing
    EXPECT_FALSE(otp->findChild<QWidget*>(QStringLiteral("OtpBack"))->isVisible());
    EXPECT_TRUE(auth->showSyncOverlay());
    w.pass(500ms);
    EXPECT_EQ(w.user.signIns, 1);  // the explicit hand-over waits for the running completion
    w.user.signInGate->setValue();
    settle([&] { return appRouter().location() == "/complete-profile"; });

    // The after-sign-in work ran once and led to profile completion.
    EXPECT_EQ(appRouter().location(), "/complete-profile");
    EXPECT_EQ(w.user.signIns, 1);
    CompleteProfileScreen* profile = w.world.waitShown<CompleteProfileScreen>();
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->selectedMode(), "balanced");
    w.type("ProfileName", " A ");
    EXPECT_FALSE(profile->canSubmit());
    w.type("ProfileName", "  Ana   Lima  ");
    w.click("ModeCard_strict");
    EXPECT_EQ(profile->selectedMode(), "strict");
    w.click("EnterTavix");
    // A new account goes on into the onboarding conversation, which starts with the name and mode.
    settle([&] { return appRouter().location() == "/onboarding"; });
    EXPECT_EQ(appRouter().location(), "/onboarding");
    EXPECT_EQ(w.world.env.storage->userName(), "Ana Lima");
    EXPECT_EQ(w.world.env.storage->disciplineMode(), "strict");
    EXPECT_FALSE(w.world.env.storage->onboardingComplete());
    OnboardingScreen* onboarding = w.world.waitShown<OnboardingScreen>();
    ASSERT_NE(onboarding, nullptr);
    EXPECT_EQ(onboarding->displayName(), "Ana Lima");
    EXPECT_EQ(onboarding->mode(), "strict");
    EXPECT_TRUE(onboarding->modeChosen());
    EXPECT_EQ(w.world.env.storage->rememberedAuthEmail(), "ana@example.com");

    // Signed out, a returning user: the page opens on the sign-in form with the remembered address.
    w.fake.signOut();
    w.world.go("/auth");
    auth = w.world.waitShown<AuthScreen>();
    ASSERT_NE(auth, nullptr);
    settle([&] { return w.field("AuthEmail")->text() == "ana@example.com"; });
    EXPECT_EQ(w.field("AuthEmail")->text(), "ana@example.com");
    EXPECT_FALSE(auth->isSignUp());
    w.click("AuthSignInTab");
    EXPECT_FALSE(auth->isSignUp());
    EXPECT_EQ(auth->headingText(), "Welcome back.");
    EXPECT_EQ(w.field("AuthEmail")->text(), "ana@example.com");
    auto* remember = w.world.shown<QCheckBox>();
    ASSERT_NE(remember, nullptr);
    EXPECT_TRUE(remember->isChecked());
    w.fake.answers["signIn"] =
        "That email and password don't match. Check for typos, or click \"Forgot password?\" to reset it.";
    w.type("AuthPassword", "wrong-password");
    w.click("AuthPrimary");
    settle([&] { return w.fake.count("signIn") == 1; });
    EXPECT_EQ(auth->errorBannerText(), QString::fromStdString(w.fake.answers["signIn"]));
    // Switching forms keeps the service's text.
    w.click("AuthSignUpTab");
    EXPECT_EQ(auth->errorBannerText(), QString::fromStdString(w.fake.answers["signIn"]));
    w.click("AuthSignInTab");
    settle([&] { return w.field("AuthEmail")->text() == "ana@example.com"; });

    // "Remember me" off: the choice is stored with the next successful sign-in.
    QTest::mouseClick(remember, Qt::LeftButton);
    EXPECT_FALSE(auth->rememberEmail());
}

// Signing in by keyboard alone: Tab to the sign-in tab and Space, Tab to each field and type,
// Enter signs in; the ring shows at every stop and the sign-in work runs.
TEST(AuthFlow, SignInByKeyboardAlone) {
    AuthWorld w;
    w.world.go("/auth");
    AuthScreen* auth = w.world.waitShown<AuthScreen>();
    ASSERT_NE(auth, nullptr);
    QWidget* window = w.world.window.get();
    auto named = [&](const char* objectName) {
        return [objectName](QWidget* f) {
            for (QWidget* p = f; p; p = p->parentWidget())
                if (p->objectName() == QLatin1String(objectName)) return true;
            return false;
        };
    };
    ASSERT_NE(a11ytest::tabUntil(window, named("AuthSignInTab")), nullptr);
    a11ytest::keyOnFocus(Qt::Key_Space);
    settle();
    ASSERT_FALSE(auth->isSignUp()) << "Space on the sign-in tab left the sign-up form";
    ASSERT_NE(a11ytest::tabUntil(window, named("AuthEmail")), nullptr);
    EXPECT_EQ(a11ytest::readerName(QApplication::focusWidget()), QStringLiteral("Email"));
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("ana@example.com"));
    ASSERT_NE(a11ytest::tabUntil(window, named("AuthPassword")), nullptr);
    EXPECT_EQ(a11ytest::readerName(QApplication::focusWidget()), QStringLiteral("Password"));
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("correct-horse"));
    a11ytest::keyOnFocus(Qt::Key_Return);
    settle([&] { return w.fake.count("signIn") == 1 && w.user.signIns == 1; });
    ASSERT_EQ(w.fake.count("signIn"), 1);
    EXPECT_EQ(w.fake.calls.back().args, (std::vector<std::string>{"ana@example.com", "correct-horse"}));
    EXPECT_EQ(w.user.signIns, 1) << "the sign-in work did not run";
    settle([&] { return appRouter().location() != "/auth"; });
    EXPECT_NE(appRouter().location(), "/auth");
}

// A returning user by keys: the page opens on the tab it shows; a refused sign-in leaves the
// focus on the button that was pressed (disabled while the service answers, it handed it on) and
// the refusal is read out once, since the focus never reaches the banner.
TEST(AuthFlow, ARefusedSignInByKeysKeepsTheFocusAndIsReadOut) {
    AuthWorld w;
    runSync(w.world.env.storage->setRememberedAuthEmail("ana@example.com"));
    w.world.go("/auth");
    AuthScreen* auth = w.world.waitShown<AuthScreen>();
    ASSERT_NE(auth, nullptr);
    settle([&] { return !auth->isSignUp(); });
    settle();
    auto in = [](QWidget* f, const char* objectName) {
        for (QWidget* p = f; p; p = p->parentWidget())
            if (p->objectName() == QLatin1String(objectName)) return true;
        return false;
    };
    auto named = [&](const char* objectName) { return [&in, objectName](QWidget* f) { return in(f, objectName); }; };
    auto focus = [] { return QApplication::focusWidget(); };
    EXPECT_TRUE(in(focus(), "AuthSignInTab")) << "the sign-in form opened with the focus on "
                                              << a11ytest::readerName(focus()).toStdString();

    QStringList heard;
    const auto listening = QObject::connect(&ui::Announcements::instance(), &ui::Announcements::announced,
                                            [&](QWidget*, const QString& text) { heard << text; });
    const QString refusal =
        QStringLiteral("That email and password don't match. Check for typos, or click \"Forgot password?\" to reset it.");
    w.fake.answers["signIn"] = refusal.toStdString();
    QWidget* window = w.world.window.get();
    ASSERT_NE(a11ytest::tabUntil(window, named("AuthPassword")), nullptr);
    QTest::keyClicks(focus(), QStringLiteral("wrong-password"));
    ASSERT_NE(a11ytest::tabUntil(window, named("AuthPrimary")), nullptr);
    a11ytest::keyOnFocus(Qt::Key_Space);
    settle([&] { return w.fake.count("signIn") == 1 && !auth->errorBannerText().isEmpty(); });
    settle();
    QObject::disconnect(listening);
    ASSERT_EQ(auth->errorBannerText(), refusal);
    EXPECT_TRUE(in(focus(), "AuthPrimary")) << "after the refusal the focus is on "
                                            << a11ytest::readerName(focus()).toStdString();
    // Read with what was said in the same turn, if anything.
    EXPECT_EQ(heard.filter(refusal).size(), 1) << heard.join(QStringLiteral(" | ")).toStdString();
}

TEST(AuthFlow, AnUnverifiedSessionNeverRunsTheSignInWorkAndOpensTheCodeScreen) {
    AuthWorld w;
    w.world.go("/auth");
    AuthScreen* auth = w.world.waitShown<AuthScreen>();
    ASSERT_NE(auth, nullptr);
    w.click("AuthSignInTab");
    w.fake.signInUnverified = true;
    w.type("AuthEmail", "new@example.com");
    w.type("AuthPassword", "password1");
    w.click("AuthPrimary");
    AuthOtpScreen* otp = w.world.waitShown<AuthOtpScreen>();
    ASSERT_NE(otp, nullptr);
    EXPECT_EQ(otp->mode(), AuthOtpMode::verifyEmail);
    EXPECT_EQ(otp->statusMessage(), kNotVerified);
    EXPECT_EQ(w.user.signIns, 0);
    EXPECT_FALSE(auth->completing());

    // Back on the sign-in page nothing ran.
    w.click("OtpBack");
    settle([&] { return w.world.shown<AuthOtpScreen>() == nullptr; });
    EXPECT_EQ(w.user.signIns, 0);
}

TEST(AuthFlow, PasswordResetThroughTheRecoverDialogAndTheCodeScreen) {
    AuthWorld w;
    w.world.go("/auth");
    AuthScreen* auth = w.world.waitShown<AuthScreen>();
    ASSERT_NE(auth, nullptr);
    w.click("AuthSignInTab");
    w.type("AuthEmail", "ana@example.com");
    w.click("AuthForgot");
    settle([&] { return w.field("RecoverEmail") != nullptr; });
    ASSERT_NE(w.field("RecoverEmail"), nullptr);
    EXPECT_EQ(w.field("RecoverEmail")->text(), "ana@example.com");
    w.type("RecoverEmail", "ana@example");
    w.click("RecoverSend");
    auto* err = w.world.window->findChild<KitText*>(QStringLiteral("RecoverError"));
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->text(), "Enter a valid email address.");
    w.type("RecoverEmail", "ana@example.com");
    w.click("RecoverSend");
    settle([&] { return w.fake.count("requestPasswordReset") == 1; });
    AuthOtpScreen* otp = w.world.waitShown<AuthOtpScreen>();
    ASSERT_NE(otp, nullptr);
    EXPECT_EQ(otp->mode(), AuthOtpMode::resetPassword);
    EXPECT_EQ(otp->statusMessage(), "We sent an 8-digit reset code to your email.");
    // Eight digits alone do not submit in this mode.
    QTest::keyClicks(w.field("OtpCode")->edit(), "11112222");
    settle();
    EXPECT_EQ(w.fake.count("resetPasswordWithOtp"), 0);
    w.type("OtpNewPassword", "short77");
    w.click("OtpSubmit");
    settle();
    EXPECT_EQ(otp->statusMessage(), "Use at least 8 characters for your new password.");
    EXPECT_EQ(w.fake.count("resetPasswordWithOtp"), 0);
    w.type("OtpNewPassword", "longer88");
    w.click("OtpSubmit");
    settle([&] { return w.fake.count("resetPasswordWithOtp") == 1; });
    EXPECT_EQ(otp->statusMessage(), "Password updated. You can sign in with the new password.");
    w.passUntil([&] { return w.world.shown<AuthOtpScreen>() == nullptr; });
    EXPECT_EQ(w.world.shown<AuthOtpScreen>(), nullptr);
}

TEST(LegalPages, OpenFromTheSignInPageAndGoBackOrToSettings) {
    AuthWorld w;
    for (auto doc : {LegalDocument::terms, LegalDocument::privacy}) {
        const auto& sections = legalSections(doc);
        EXPECT_EQ(sections.size(), doc == LegalDocument::terms ? 7u : 8u);
        for (std::size_t i = 0; i < sections.size(); ++i)
            EXPECT_EQ(sections[i].bullets.empty(), !(doc == LegalDocument::privacy && i == 0)) << i;
    }
    w.world.go("/auth");
    ASSERT_NE(w.world.waitShown<AuthScreen>(), nullptr);
    w.click("AuthTerms");
    LegalScreen* legal = w.world.waitShown<LegalScreen>();
    ASSERT_NE(legal, nullptr);
    EXPECT_EQ(legal->document(), LegalDocument::terms);
    w.click("LegalBack");
    settle([&] { return w.world.shown<LegalScreen>() == nullptr; });
    EXPECT_EQ(appRouter().location(), "/auth");

    // Opened directly, back leads to the settings.
    w.world.go("/privacy");
    legal = w.world.waitShown<LegalScreen>();
    ASSERT_NE(legal, nullptr);
    EXPECT_EQ(legal->findChildren<QWidget*>(QStringLiteral("LegalBullet")).size(), 5);
    w.click("LegalBack");
    settle([&] { return appRouter().location() == "/settings"; });
    EXPECT_EQ(appRouter().location(), "/settings");
}

}  // namespace
}  // namespace tavix
