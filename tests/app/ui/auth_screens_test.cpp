// The way-in screens in both themes at a desktop and a phone size, written to
// $TAVIX_TEST_OUT/auth/ for a person to look at: sign-up, sign-in with an error, the e-mail code in
// both modes, the sync overlay, profile completion and the two legal pages.
#include <gtest/gtest.h>

#include <QDir>
#include <QTest>

#include "app/providers/auth_provider.h"
#include "app/screens/auth/auth_kit.h"
#include "app/screens/auth/auth_otp_screen.h"
#include "app/screens/auth/auth_screen.h"
#include "app/screens/auth/complete_profile_screen.h"
#include "app/screens/legal/legal_screen.h"
#include "app/theme/app_theme.h"
#include "app/theme/colors.h"
#include "app/widgets/text_field.h"
#include "engine/ui/fonts.h"
#include "engine/ui/navigator.h"
#include "shell_world.h"
#include "tests/support/fake_auth.h"
#include "tests/support/screen_window.h"

namespace tavix {
namespace {

using namespace shelltest;

class AuthScreens : public testsupport::ShotTest {
  protected:
    void SetUp() override { ui::FontSet::ensureLoaded(); }
    bool save(QWidget* w, const char* what) { return saveSettled(QStringLiteral("auth"), w, what); }
};

TEST_P(AuthScreens, EveryScreen) {
    test::FakeAuthService fake;
    AuthProvider provider(fake);
    ShellWorld world(GetParam().size, true);
    AppStateScope::instance().installAuth(&provider);
    Theme::setAppTheme(theme());
    Theme::apply(world.window.get(), theme());
    ui::MediaInfo::instance().watchWindow(world.window.get());
    world.user.edit([](UserModel& u) { u.name = "Ana"; });
    QWidget* win = world.window.get();

    world.go("/auth");
    settle();
    EXPECT_TRUE(save(win, "auth_sign_up"));
    auto* auth = win->findChild<AuthScreen*>();
    ASSERT_NE(auth, nullptr);
    auth->switchMode(false);
    fake.answer =
        "That email and password don't match. Check for typos, or click \"Forgot password?\" to reset it.";
    win->findChild<TavixTextField*>(QStringLiteral("AuthEmail"))->setText("ana@example.com");
    runSync(auth->signInWithPassword());
    EXPECT_TRUE(save(win, "auth_sign_in_error"));
    fake.answer.reset();

    auto* nav = ui::Navigator::of(auth);
    ASSERT_NE(nav, nullptr);
    auto* otp = new AuthOtpScreen(AuthOtpMode::verifyEmail, "ana@example.com", {},
                                  QStringLiteral("We sent an 8-digit verification code to your email."));
    nav->push(otp);
    settle();
    EXPECT_TRUE(save(win, "otp_verify"));
    // "We sent a code" is information: in the page's text colour behind an info mark, never in the
    // red of an error.
    auto* banner = otp->findChild<AuthBanner*>();
    ASSERT_NE(banner, nullptr);
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->message(), QStringLiteral("We sent an 8-digit verification code to your email."));
    EXPECT_EQ(banner->kind(), AuthBanner::Kind::info);
    EXPECT_EQ(banner->textColour(), TavixPalette::tavixOnSurface(banner));
    // Its fill has no red cast, unlike the error's.
    const QColor page = TavixPalette::tavixPageBackground(banner);
    const QColor infoFill = colors::composite(banner->fillColour(), page);
    EXPECT_LE(infoFill.red() - infoFill.green(), 6) << infoFill.name().toStdString();
    // The longest refusal of a code: another sign-up waits for the address.
    fake.answer = "More than one sign-up waits for this address. Enter the code in the app on the device you "
                  "signed up on.";
    otp->findChild<TavixTextField*>(QStringLiteral("OtpCode"))->setText("12345678");
    runSync(otp->submit());
    EXPECT_TRUE(save(win, "otp_verify_error"));
    EXPECT_EQ(banner->kind(), AuthBanner::Kind::error);
    fake.answer.reset();
    nav->pop();
    settle();
    auto* reset = new AuthOtpScreen(AuthOtpMode::resetPassword, "ana@example.com", {},
                                    QStringLiteral("We sent an 8-digit reset code to your email."));
    nav->push(reset);
    settle();
    fake.answer = "That code has expired. Request a new one and enter it within a few minutes.";
    reset->findChild<TavixTextField*>(QStringLiteral("OtpCode"))->setText("12345678");
    reset->findChild<TavixTextField*>(QStringLiteral("OtpNewPassword"))->setText("longer88");
    runSync(reset->submit());
    EXPECT_TRUE(save(win, "otp_reset_error"));
    EXPECT_EQ(reset->findChild<AuthBanner*>()->kind(), AuthBanner::Kind::error);
    EXPECT_NE(reset->findChild<AuthBanner*>()->textColour(), TavixPalette::tavixOnSurface(reset));
    const QColor errorFill = colors::composite(reset->findChild<AuthBanner*>()->fillColour(), page);
    EXPECT_GT(errorFill.red() - errorFill.green(), 6) << errorFill.name().toStdString();
    nav->pop();
    settle();
    fake.answer.reset();

    // The sync overlay over the sign-in page, held while the after-sign-in work runs.
    AsyncResult<void> hold;
    auto* held = new AuthScreen([hold]() -> QCoro::Task<> { co_await hold; });
    nav->push(held);
    settle();
    fireAndForget(held->completeAuth(), "test");
    EXPECT_TRUE(save(win, "auth_sync_overlay"));
    hold.setValue();
    settle();
    nav->pop();
    settle();

    world.go("/complete-profile");
    EXPECT_TRUE(save(win, "complete_profile"));
    world.go("/terms");
    EXPECT_TRUE(save(win, "legal_terms"));
    world.go("/privacy");
    EXPECT_TRUE(save(win, "legal_privacy"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, AuthScreens, testsupport::bothThemesAtThreeSizes(),
                         testsupport::shotCaseName);

}  // namespace
}  // namespace tavix
