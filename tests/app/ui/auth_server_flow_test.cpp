// The way in against the real tavix_server on loopback, driven by clicks on the real route table
// with the app's own backend client: sign-up, a wrong and an expired code, a new code from the
// server's outbox, the sync overlay, profile completion and the dashboard; then sign-in again with
// "Remember me" on, and once more with it off (nothing remembered afterwards). The profile's password
// change against the same server. And a newcomer's whole road, on to a guard kill in insights.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QTest>
#include <QThread>

#include "app/providers/auth_provider.h"
#include "app/providers/user_provider.h"
#include "app/screens/auth/auth_otp_screen.h"
#include "app/screens/auth/auth_screen.h"
#include "app/screens/auth/complete_profile_screen.h"
#include "app/screens/common/program_picker.h"
#include "app/screens/insights/insights_screen.h"
#include "app/screens/onboarding/onboarding_screen.h"
#include "app/screens/profile/profile_screen.h"
#include "app/screens/settings/shield_kit.h"
#include "app/services/backend/backend_auth.h"
#include "app/services/backend/backend_client.h"
#include "app/services/backend/client_auth_service.h"
#include "app/services/backend/cloud_backend_service.h"
#include "app/services/database/database_service.h"
#include "app/services/storage/preferences_store.h"
#include "app/widgets/buttons.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/sync_overlay.h"
#include "app/widgets/text_field.h"
#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "engine/plugin_registrar.h"
#include "platform/message_socket.h"
#include "runner/blocked_notice.h"
#include "runner/device_control_plugin.h"
#include "runner/guard_policy.h"
#include "runner/single_instance.h"
#include "shell_world.h"
#include "tests/platform/guard_test_util.h"
#include "tests/runner/plugin_options.h"
#include "tests/runner/x_session.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace tavix {
namespace {

using namespace shelltest;
using namespace std::chrono_literals;

// The signed-in user is the backend client's session.
class SessionBackend final : public OfflineBackendService {
  public:
    explicit SessionBackend(BackendClient& client) : client_(client) {}
    std::optional<std::string> userId() const override {
        const auto& s = client_.auth().currentSession();
        if (!s) return std::nullopt;
        return s->user.id;
    }

  private:
    BackendClient& client_;
};

class CountingUser : public TestUser {
  public:
    QCoro::Task<> onSignedIn(DatabaseService&) override {
        ++signIns;
        co_return;
    }
    AccountSyncStatus accountSyncStatus() const override { return AccountSyncStatus::synced; }
    int signIns = 0;
};

struct ServerAuthWorld {
    // clientWait: how long the app's client waits for an answer (its own default when none).
    explicit ServerAuthWorld(std::optional<std::chrono::milliseconds> clientWait = std::nullopt)
        : world(QSize(1280, 720), true) {
        BackendClientOptions options;
        options.caFile = server.caFile();
        if (clientWait) options.timeout = *clientWait;
        client = std::make_unique<BackendClient>(server.url() + "/", options);
        client->auth().setStore([] { return StorageService::preferences(); });
        client->auth().setKeyFile(keyDir.path() / "key");
        auth = std::make_unique<ClientAuthService>(client.get());
        backend = std::make_unique<SessionBackend>(*client);
        provider = std::make_unique<AuthProvider>(*auth);
        AuthService::setInstance(auth.get());
        BackendService::setInstance(backend.get());
        AppStateScope::instance().resetForTests();
        AppStateScope::instance().install(&user, world.focus.get(), world.rules.get(), world.behavior.get());
        AppStateScope::instance().installAuth(provider.get());
    }
    ~ServerAuthWorld() {
        settle([] { return AppStateScope::pendingWork() == 0; });
        if (realSync) {
            settle([] {
                return UserProvider::instance().backgroundWork() == 0 && !DatabaseService::cloudWorkPending();
            });
            cloud.reset();
        }
        resetAppRouterForTests();
        AppStateScope::instance().resetForTests();
        AuthService::setInstance(nullptr);
        BackendService::setInstance(nullptr);
    }

    TavixTextField* field(const char* name) const {
        for (auto* f : world.window->findChildren<TavixTextField*>(QLatin1String(name)))
            if (f->isVisible()) return f;
        return nullptr;
    }
    void type(const char* name, const QString& text) {
        auto* f = field(name);
        ASSERT_NE(f, nullptr) << name;
        f->edit()->clear();
        QTest::keyClicks(f->edit(), text);
    }
    void click(const char* name) { world.clickButton(name); }
    // What a failed wait shows: where the app is and what the server sent.
    std::string state() const {
        std::string out = "at " + appRouter().location().toStdString();
        if (auto* otp = world.shown<AuthOtpScreen>())
            out += "; code page: \"" + otp->statusMessage().value_or(QString()).toStdString() +
                   "\", resend \"" + otp->resendLabel().toStdString() + "\"";
        if (auto* a = world.shown<AuthScreen>())
            out += std::string("; ") + (a->isSignUp() ? "sign-up" : "sign-in") + " form, banner \"" +
                   a->errorBannerText().toStdString() + "\"";
        out += "; signed in " + std::to_string(user.signIns) + " times";
        return out;
    }
    // Moves the screens' manual timers on in small steps until the condition holds; bounded by
    // real time, since the server's answers arrive on the event loop.
    template <typename F>
    bool passUntil(F done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            world.env.timers.advance(50ms);
            settle();
            if (!done()) QThread::msleep(2);
        }
        return done();
    }
    // Waits for an answer of the server (real time, generous).
    template <typename F>
    bool waitUntil(F done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            settle();
            if (!done()) QThread::msleep(5);
        }
        return done();
    }
    void signOut() {
        runSync(client->auth().signOut());
        ASSERT_FALSE(auth->currentUser());
    }
    // Signs in on the sign-in form with "Remember me" as given; ends on the dashboard.
    void signInByClicks(const std::string& email, const std::string& password, bool remember) {
        world.go("/auth");
        AuthScreen* screen = world.waitShown<AuthScreen>();
        ASSERT_NE(screen, nullptr);
        if (screen->isSignUp()) click("AuthSignInTab");
        ASSERT_FALSE(screen->isSignUp());
        auto* box = world.shown<QCheckBox>();
        ASSERT_NE(box, nullptr);
        if (box->isChecked() != remember) QTest::mouseClick(box, Qt::LeftButton);
        ASSERT_EQ(screen->rememberEmail(), remember);
        type("AuthEmail", QString::fromStdString(email));
        type("AuthPassword", QString::fromStdString(password));
        const int before = user.signIns;
        click("AuthPrimary");
        ASSERT_TRUE(waitUntil([&] { return user.signIns == before + 1; }))
            << screen->errorBannerText().toStdString();
        ASSERT_TRUE(passUntil([] { return appRouter().location() == "/dashboard"; }))
            << appRouter().location().toStdString();
    }

    // Signs up on the sign-up form; ends on the code page, with the code in the server's outbox.
    void signUpToTheCodePage(const std::string& email, const QString& password) {
        world.go("/auth");
        ASSERT_NE(world.waitShown<AuthScreen>(), nullptr);
        type("AuthEmail", QString::fromStdString(email));
        type("AuthPassword", password);
        click("AuthPrimary");
        ASSERT_TRUE(waitUntil([&] { return !server.lastCode(email).empty(); })) << state();
        ASSERT_TRUE(passUntil([&] { return world.shown<AuthOtpScreen>() != nullptr; })) << state();
    }

    // The account sync of the run: the app's own user state on the app's backend service.
    void useRealSync() {
        realSync = true;
        cloud = std::make_unique<CloudBackendService>(client.get());
        BackendService::setInstance(cloud.get());
        AppStateScope::instance().resetForTests();
        AppStateScope::instance().install(nullptr, world.focus.get(), world.rules.get(),
                                          world.behavior.get());
        AppStateScope::instance().installAuth(provider.get());
    }

    testsupport::TestServer server{(testsupport::ensureCoreApp(), testsupport::Storage::Sqlite)};
    testsupport::TempDir keyDir{"tavix-auth-key"};
    CountingUser user;
    ShellWorld world;
    std::unique_ptr<BackendClient> client;
    std::unique_ptr<ClientAuthService> auth;
    std::unique_ptr<SessionBackend> backend;
    std::unique_ptr<AuthProvider> provider;
    std::unique_ptr<CloudBackendService> cloud;
    bool realSync = false;
};

TEST(AuthOnTheServer, SignUpCodesProfileDashboardThenSignInWithAndWithoutRememberMe) {
    ServerAuthWorld w;
    const std::string email = "ana@example.com";
    const std::string password = "correct horse 1";
    w.world.go("/auth");
    AuthScreen* auth = w.world.waitShown<AuthScreen>();
    ASSERT_NE(auth, nullptr);
    ASSERT_TRUE(auth->isSignUp());

    // Sign-up: the server sends a code to the outbox.
    w.type("AuthEmail", QString::fromStdString(email));
    w.type("AuthPassword", QString::fromStdString(password));
    w.click("AuthPrimary");
    ASSERT_TRUE(w.waitUntil([&] { return !w.server.lastCode(email).empty(); })) << w.state();
    const std::string first = w.server.lastCode(email);
    ASSERT_EQ(first.size(), 8u);
    ASSERT_TRUE(w.passUntil([&] { return w.world.shown<AuthOtpScreen>() != nullptr; })) << w.state();
    QPointer<AuthOtpScreen> otp = w.world.shown<AuthOtpScreen>();
    EXPECT_EQ(otp->statusMessage(), "We sent an 8-digit verification code to your email.");

    // A wrong code: submitted on the eighth digit and refused by the server.
    const std::string wrong = first == "00000000" ? "11111111" : "00000000";
    QTest::keyClicks(w.field("OtpCode")->edit(), QString::fromStdString(wrong));
    ASSERT_TRUE(w.waitUntil([&] {
        return otp->statusMessage() == "That code is wrong. Double-check it, or request a new one.";
    })) << otp->statusMessage().value_or(QString()).toStdString();
    EXPECT_FALSE(w.auth->currentUser());

    // The right code after its ten minutes: expired.
    w.server.advanceClock(11 * 60);
    w.field("OtpCode")->edit()->clear();
    w.field("OtpCode")->edit()->insert(QString::fromStdString(first));
    ASSERT_TRUE(w.waitUntil([&] {
        return otp->statusMessage() ==
               "That code has expired. Request a new one and enter it within a few minutes.";
    })) << otp->statusMessage().value_or(QString()).toStdString();
    EXPECT_FALSE(w.auth->currentUser());

    // A new code once the resend wait has run out.
    w.world.env.timers.advance(31s);
    ASSERT_TRUE(w.passUntil([&] { return otp->resendLabel() == "RESEND CODE"; })) << w.state();
    w.click("OtpResend");
    ASSERT_TRUE(w.waitUntil([&] {
        return !w.server.lastCode(email).empty() && w.server.lastCode(email) != first;
    })) << w.state();
    const std::string second = w.server.lastCode(email);
    w.field("OtpCode")->edit()->clear();
    w.field("OtpCode")->edit()->insert(QString::fromStdString(second));
    ASSERT_TRUE(w.waitUntil([&] { return w.user.signIns == 1; }))
        << otp->statusMessage().value_or(QString()).toStdString();
    ASSERT_TRUE(w.auth->currentUser());
    EXPECT_TRUE(w.auth->currentUser()->emailVerified);
    EXPECT_EQ(w.auth->currentUser()->email, email);
    ASSERT_TRUE(otp);
    EXPECT_TRUE(otp->verified());
    auto* overlay = otp->findChild<TavixSyncOverlay*>(QStringLiteral("OtpSyncOverlay"));
    ASSERT_NE(overlay, nullptr);
    EXPECT_TRUE(overlay->isVisible());

    // Profile completion, then the dashboard.
    ASSERT_TRUE(w.passUntil([] { return appRouter().location() == "/complete-profile"; }))
        << appRouter().location().toStdString();
    CompleteProfileScreen* profile = w.world.waitShown<CompleteProfileScreen>();
    ASSERT_NE(profile, nullptr);
    w.type("ProfileName", "Ana Lima");
    w.click("ModeCard_strict");
    w.click("EnterTavix");
    // The onboarding conversation follows; SKIP finishes it at once with the name and mode given.
    ASSERT_TRUE(w.passUntil([] { return appRouter().location() == "/onboarding"; })) << w.state();
    w.click("OnboardingNext_0");
    settle();
    w.click("OnboardingSkip");
    ASSERT_TRUE(w.passUntil([] { return appRouter().location() == "/dashboard"; })) << w.state();
    EXPECT_EQ(w.world.env.storage->userName(), "Ana Lima");
    EXPECT_EQ(w.world.env.storage->disciplineMode(), "strict");
    EXPECT_EQ(w.world.env.storage->rememberedAuthEmail(), email);
    const std::string userId = w.auth->currentUser()->id;

    // Signed out; on the sign-in form the address is filled in, the password signs in.
    w.signOut();
    w.world.go("/auth");
    auth = w.world.waitShown<AuthScreen>();
    ASSERT_NE(auth, nullptr);
    w.click("AuthSignInTab");
    ASSERT_TRUE(w.waitUntil([&] { return w.field("AuthEmail")->text() == QString::fromStdString(email); }))
        << w.state();
    // A wrong password first: the server's refusal in the banner.
    w.type("AuthPassword", "wrong horse 9");
    w.click("AuthPrimary");
    ASSERT_TRUE(w.waitUntil([&] { return !auth->errorBannerText().isEmpty(); })) << w.state();
    EXPECT_EQ(
        auth->errorBannerText(),
        "That email and password don't match. Check for typos, or click \"Forgot password?\" to reset it.");
    EXPECT_FALSE(w.auth->currentUser());
    w.signInByClicks(email, password, true);
    ASSERT_TRUE(w.auth->currentUser());
    EXPECT_EQ(w.auth->currentUser()->id, userId);
    EXPECT_EQ(w.world.env.storage->rememberedAuthEmail(), email);
    EXPECT_TRUE(w.world.env.storage->rememberAuthEmail());

    // Once more with "Remember me" off: nothing is remembered, the next form starts empty.
    w.signOut();
    w.signInByClicks(email, password, false);
    ASSERT_TRUE(w.auth->currentUser());
    EXPECT_EQ(w.world.env.storage->rememberedAuthEmail(), "");
    EXPECT_FALSE(w.world.env.storage->rememberAuthEmail());
    EXPECT_FALSE(StorageService::preferences()->containsKey("remembered_auth_email"));
    w.signOut();
    w.world.go("/auth");
    auth = w.world.waitShown<AuthScreen>();
    ASSERT_NE(auth, nullptr);
    w.click("AuthSignInTab");
    settle();
    EXPECT_EQ(w.field("AuthEmail")->text(), "");
    auto* box = w.world.shown<QCheckBox>();
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(box->isChecked());
    EXPECT_EQ(w.user.signIns, 3);
}

// ---- The first sync of a new account ----

struct FirstSync {
    const char* name;
    int everyAnswerLateMs;  // every answer of the server this late
    int profileLateMs;      // the answer to the first query after the code (the profile) this late
    int clientWaitMs;       // how long the client waits for an answer; 0: its default
    int lostQuery = 0;      // the n-th query after the code is answered by a failing proxy (502)
};

class FirstSyncOnTheServer : public ::testing::TestWithParam<FirstSync> {};

// A new account's sign-up with the app's real account sync against the real server: once the code
// is taken, the code screen tells no failure and the sync ends in synced, also when the server is
// slow and when its first answer to the profile comes later than the client waits.
TEST_P(FirstSyncOnTheServer, TheCodeScreenTellsNoFailureAndTheFirstSyncEndsSynced) {
    const FirstSync& c = GetParam();
    ServerAuthWorld w(c.clientWaitMs > 0 ? std::optional(std::chrono::milliseconds(c.clientWaitMs))
                                         : std::nullopt);
    w.useRealSync();
    const std::string email = "first@example.com";
    ASSERT_NO_FATAL_FAILURE(w.signUpToTheCodePage(email, "first horse 1"));
    QPointer<AuthOtpScreen> otp = w.world.shown<AuthOtpScreen>();
    if (c.profileLateMs > 0)
        w.server.test().set(
            {.pathPrefix = "/api/v1/db/query", .times = 1, .delayBeforeHeadMs = c.profileLateMs});
    if (c.lostQuery > 0) {
        if (c.lostQuery > 1)
            w.server.test().set({.pathPrefix = "/api/v1/db/query", .times = c.lostQuery - 1});
        w.server.test().set({.pathPrefix = "/api/v1/db/query", .times = 1, .html502 = true});
    }
    if (c.everyAnswerLateMs > 0) w.server.test().set({.pathPrefix = {}, .delayBeforeHeadMs = c.everyAnswerLateMs});

    // Everything the code screen says and every state of the sync, from the code on.
    UserProvider& user = UserProvider::instance();
    std::vector<QString> said;
    std::vector<AccountSyncStatus> states;
    const auto watch = [&] {
        if (otp && otp->statusMessage() && (said.empty() || said.back() != *otp->statusMessage()))
            said.push_back(*otp->statusMessage());
        if (states.empty() || states.back() != user.accountSyncStatus())
            states.push_back(user.accountSyncStatus());
    };
    // Also what it says just before it goes (it tells each answer with this signal).
    QObject::connect(otp, &AuthOtpScreen::settled, otp, [&] { watch(); });
    w.field("OtpCode")->edit()->insert(QString::fromStdString(w.server.lastCode(email)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    while (std::chrono::steady_clock::now() < deadline) {
        watch();
        if (appRouter().location() == "/complete-profile" && user.backgroundWork() == 0 &&
            (user.accountSyncStatus() == AccountSyncStatus::synced ||
             user.accountSyncStatus() == AccountSyncStatus::needsAttention))
            break;
        w.world.env.timers.advance(50ms);
        settle();
        QThread::msleep(2);
    }
    watch();
    std::string seen;
    for (const QString& t : said) seen += "\n  \"" + t.toStdString() + "\"";
    EXPECT_EQ(appRouter().location(), "/complete-profile") << w.state();
    for (const QString& t : said) EXPECT_FALSE(t.contains(QLatin1String("could not finish"))) << seen;
    EXPECT_EQ(user.accountSyncStatus(), AccountSyncStatus::synced)
        << user.accountSyncMessage().value_or("") << "; the code screen said:" << seen;
    EXPECT_EQ(std::count(states.begin(), states.end(), AccountSyncStatus::needsAttention), 0);
    EXPECT_TRUE(w.auth->currentUser() && w.auth->currentUser()->emailVerified);
    w.server.test().clear();
}

INSTANTIATE_TEST_SUITE_P(Server, FirstSyncOnTheServer,
                         ::testing::Values(FirstSync{"idle", 0, 0, 0}, FirstSync{"slow", 400, 0, 0},
                                           FirstSync{"profileLate", 0, 5000, 3000},
                                           FirstSync{"recordsAnswerLost", 0, 0, 0, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

ShieldTile* tileTitled(QWidget* root, const QString& title) {
    for (auto* t : root->findChildren<ShieldTile*>())
        if (t->spec().title == title && t->isVisible()) return t;
    return nullptr;
}

bool snackShown(QWidget* root, const QString& text) {
    for (auto* s : root->findChildren<TavixSnackBar*>())
        if (s->message() == text) return true;
    return false;
}

TEST(AccountOnTheServer, PasswordChangeFromTheProfileTakesTheNewPasswordAndRefusesTheOld) {
    ServerAuthWorld w;
    testsupport::HttpsClient raw(w.server.url(), w.server.caFile());
    const auto account = testsupport::createAccount(w.server, raw, "bea@example.com", "first horse 1");
    ASSERT_EQ(runSync(w.auth->signIn(account.email, account.password)), std::nullopt);
    w.world.go("/profile");
    auto* profile = w.world.waitShown<ProfileScreen>();
    ASSERT_NE(profile, nullptr);
    ASSERT_TRUE(w.waitUntil([&] { return tileTitled(w.world.window.get(), "Change password") != nullptr; }))
        << w.state();
    QTest::mouseClick(tileTitled(w.world.window.get(), "Change password"), Qt::LeftButton);
    // The current password first, then the new one, each in its own sheet.
    const auto typeInto = [&](const char* hint, const char* text) {
        ConfirmSheet* sheet = nullptr;
        ASSERT_TRUE(w.waitUntil([&] {
            for (auto* s : w.world.window->findChildren<ConfirmSheet*>())
                if (s->isVisible() && s->field() && s->field()->edit()->placeholderText() == hint) sheet = s;
            return sheet != nullptr;
        })) << hint;
        QTest::keyClicks(sheet->field()->edit(), text);
        ASSERT_TRUE(sheet->confirmButton()->isEnabled());
        QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
    };
    typeInto("Current password", "first horse 1");
    typeInto("New password (min 8 characters)", "second horse 2");
    ASSERT_TRUE(w.waitUntil([&] { return snackShown(w.world.window.get(), "Password updated."); }))
        << w.state();

    // The server takes the new password and refuses the old one.
    w.signOut();
    EXPECT_EQ(
        runSync(w.auth->signIn(account.email, "first horse 1")),
        "That email and password don't match. Check for typos, or click \"Forgot password?\" to reset it.");
    EXPECT_FALSE(w.auth->currentUser());
    EXPECT_EQ(runSync(w.auth->signIn(account.email, "second horse 2")), std::nullopt);
    ASSERT_TRUE(w.auth->currentUser());
    EXPECT_EQ(w.auth->currentUser()->id, account.id);
}

TEST(AccountOnTheServer, DeletionFromTheProfileRemovesTheAccountAndClearsThisDevice) {
    ServerAuthWorld w;
    CloudBackendService cloud(w.client.get());
    BackendService::setInstance(&cloud);
    testsupport::HttpsClient raw(w.server.url(), w.server.caFile());
    const auto account = testsupport::createAccount(w.server, raw, "cy@example.com", "third horse 3");
    const auto other = testsupport::createAccount(w.server, raw, "dee@example.com", "fourth horse 4");
    ASSERT_EQ(runSync(w.auth->signIn(account.email, account.password)), std::nullopt);
    runSync(w.world.env.storage->setUserName("Cy"));
    w.world.go("/profile");
    auto* profile = w.world.waitShown<ProfileScreen>();
    ASSERT_NE(profile, nullptr);
    ASSERT_TRUE(w.waitUntil([&] { return profile->dangerButton() && profile->signedIn(); })) << w.state();
    QTest::mouseClick(profile->dangerButton(), Qt::LeftButton);
    ConfirmSheet* sheet = nullptr;
    ASSERT_TRUE(w.waitUntil([&] {
        for (auto* s : w.world.window->findChildren<ConfirmSheet*>())
            if (s->isVisible() && s->confirmButton()->label() == "DELETE ACCOUNT") sheet = s;
        return sheet != nullptr;
    }));
    QTest::keyClicks(sheet->field()->edit(), "someone@example.com");
    EXPECT_FALSE(sheet->confirmButton()->isEnabled());
    sheet->field()->edit()->clear();
    QTest::keyClicks(sheet->field()->edit(), QString::fromStdString(account.email));
    ASSERT_TRUE(sheet->confirmButton()->isEnabled());
    QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(w.passUntil([] { return appRouter().location() == "/onboarding"; }))
        << appRouter().location().toStdString();
    settle([] { return AppStateScope::pendingWork() == 0; });

    // Gone on the server: the password no longer signs in and the old token is refused; the other
    // account is untouched. Signed out here, the local data cleared.
    EXPECT_FALSE(w.auth->currentUser());
    EXPECT_NE(raw.post("/api/auth/sign-in/email", {{"email", account.email}, {"password", account.password}})
                  .status,
              200);
    EXPECT_EQ(raw.request("GET", "/api/auth/get-session", std::nullopt, account.token).status, 401);
    EXPECT_EQ(raw.request("GET", "/api/auth/get-session", std::nullopt, other.token).status, 200);
    EXPECT_EQ(w.world.env.storage->userName(), "");
    EXPECT_FALSE(StorageService::preferences()->containsKey(BackendAuth::kSessionKey));
    BackendService::setInstance(w.backend.get());
}

// ---- The newcomer's road ----

// The processes of one account (the notice the guard started for it), ended before the account goes.
void EndProcessesOf(uid_t uid) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) == 0 && st.st_uid == uid) ::kill(std::stoi(name), SIGKILL);
    }
}

// A new user's whole road, with the real server and a real guard process on temporary roots:
// sign-up, the e-mail code, the profile, the onboarding with the app ticked for the starter rule,
// the rule's window starting, the app's request handed to the real desktop program's plugin, the
// guard (console, answering on the app's guard socket, so blocking counts as ready) ending the
// blocked program a throw-away user starts, the blocked notice telling the running copy, and one
// violation in insights attributed to the rule, named as the user knows the program.
TEST(NewcomerOnTheServer, SignUpProfileOnboardingStarterRuleThenAGuardKillInInsights) {
    namespace fs = std::filesystem;
    using testing_util::ChildProcess;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the guard ends another user's processes";
    if (!runner::testing::XSession::Available()) GTEST_SKIP() << "Xvfb, openbox, xdotool or xprop missing";
    const fs::path binDir(qgetenv("TAVIX_BIN_DIR").toStdString());
    ASSERT_TRUE(fs::exists(binDir / "tavix_guard") && fs::exists(binDir / "tavix"));

    ServerAuthWorld w;
    w.world.env.channel.installedApps = engine::EncodableValue(
        engine::EncodableList{engine::EncodableMap{{"name", "Calculator"}, {"packageName", "calc.exe"}},
                              engine::EncodableMap{{"name", "Mail"}, {"packageName", "mail.exe"}}});
    const std::string email = "newcomer@example.com";

    // Sign-up and the code from the outbox.
    ASSERT_NO_FATAL_FAILURE(w.signUpToTheCodePage(email, "first horse 1"));
    w.field("OtpCode")->edit()->insert(QString::fromStdString(w.server.lastCode(email)));
    ASSERT_TRUE(w.waitUntil([&] { return w.user.signIns == 1; })) << w.state();

    // The profile, then the onboarding, which starts with the name and mode given there.
    ASSERT_TRUE(w.passUntil([] { return appRouter().location() == "/complete-profile"; })) << w.state();
    ASSERT_NE(w.world.waitShown<CompleteProfileScreen>(), nullptr);
    w.type("ProfileName", "Nia");
    w.click("ModeCard_strict");
    w.click("EnterTavix");
    ASSERT_TRUE(w.passUntil([] { return appRouter().location() == "/onboarding"; })) << w.state();
    OnboardingScreen* onboarding = w.world.waitShown<OnboardingScreen>();
    ASSERT_NE(onboarding, nullptr);
    EXPECT_EQ(onboarding->displayName(), "Nia");
    // The pages between are the onboarding walk's; here the last page and its ticks.
    onboarding->goTo(12);
    ASSERT_TRUE(w.passUntil([&] {
        return onboarding->appPicker() && !onboarding->appPicker()->loading() &&
               onboarding->appPicker()->rowFor("calc.exe");
    }));
    QTest::mouseClick(onboarding->appPicker()->rowFor("calc.exe"), Qt::LeftButton);
    w.click("OnboardingSeeRule");
    ASSERT_TRUE(w.passUntil([] {
        return appRouter().location() == "/rules" && AppStateScope::pendingWork() == 0;
    })) << w.state();
    ASSERT_EQ(w.world.rules->rules().size(), 1u);
    const FocusRule starter = w.world.rules->rules().front();
    EXPECT_EQ(starter.apps, std::vector<std::string>{"calc.exe"});
    EXPECT_TRUE(w.world.env.storage->onboardingComplete());

    // The desktop side: a throw-away user's session on a private display, the desktop program's
    // plugin and instance socket in this process, the guard of this build on temporary roots.
    runner::testing::XSession x;
    ASSERT_TRUE(x.Ok());
    testing_util::TestUser account;
    ASSERT_TRUE(account.valid());
    testsupport::TempDir root("tavix-newcomer");
    const fs::path bin = root / "bin", apps = root / "apps", runtime = root / "runtime";
    const fs::path runDir(qgetenv("TAVIX_RUN_DIR").toStdString());  // the app's guard socket folder
    for (const fs::path& d : {bin, apps, runtime, root / "pd", runDir}) fs::create_directories(d);
    for (const char* program : {"tavix_guard", "tavix"}) {
        fs::copy_file(binDir / program, bin / program);
        ::chmod((bin / program).c_str(), 0755);
    }
    for (const char* program : {"calc", "session"}) {
        fs::copy_file(testing_util::SleepProgram(), apps / program);
        ::chmod((apps / program).c_str(), 0755);
    }
    ::chown(runtime.c_str(), account.uid(), account.gid());
    ::chmod(runtime.c_str(), 0700);
    testsupport::WriteFile(root / "hosts", "127.0.0.1\tlocalhost\n", 0644);
    testsupport::ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", runtime.string());
    testsupport::ScopedEnv programData("ProgramData", (root / "pd").string());
    runner::GuardPolicyState::instance().Reset();
    engine::InProcessMessenger messenger;
    engine::PluginRegistry registry(&messenger);
    auto plugin =
        std::make_unique<runner::DeviceControlPlugin>(registry, runner::testing::QuietPluginOptions());
    engine::MethodChannel desk(&messenger, "tavix/device_control");
    auto call = [&](const std::string& method, engine::EncodableValue args = engine::EncodableValue()) {
        return runSync(desk.call(method, std::move(args))).value();
    };
    runner::InstanceServer instance(runner::InstanceSocketPath(runner::kInstanceName));
    instance.SetBlockedHandler(
        [&](const std::string& exe) { return runner::AnswerGuardKill(plugin->Enforcer(), exe); });
    ASSERT_TRUE(instance.Listen());
    ::chown(runner::InstanceSocketPath(runner::kInstanceName).c_str(), account.uid(), account.gid());
    pid_t session = testing_util::SpawnAs(
        account.uid(), account.gid(), (apps / "session").string(), {"300"},
        {"DISPLAY=" + x.Display(), "XDG_RUNTIME_DIR=" + runtime.string(), "HOME=" + (root / "pd").string()});
    ASSERT_GT(session, 0);
    auto guard = std::make_unique<ChildProcess>(
        (bin / "tavix_guard").string(), std::vector<std::string>{"console"},
        testing_util::EnvironmentWith({{"ProgramData", (root / "pd").string()},
                                       {"TAVIX_RUN_DIR", runDir.string()},
                                       {"TAVIX_HOSTS_FILE", (root / "hosts").string()},
                                       {"INVOCATION_ID", ""},
                                       {"NOTIFY_SOCKET", ""}}));
    ASSERT_TRUE(testing_util::WaitUntil(
        [&] { return guard->Output().find("Press Enter") != std::string::npos; }, std::chrono::seconds(60)))
        << guard->Output();

    // The guard answers on its socket: blocking is ready without systemd. The rule's window opens
    // five minutes after it was made, and the app asks the desktop program to block the program.
    runSync(w.world.rules->refreshEnforcementReadiness());
    w.world.env.channel.clear();
    for (int i = 0; i < 14; ++i) {
        w.world.env.timers.advance(std::chrono::seconds(30));
        settle();
    }
    ASSERT_TRUE(w.waitUntil([&] {
        const auto sent = w.world.env.channel.callsOf("syncEnforcement");
        return !sent.empty() && providertest::boolArg(sent.back().arguments, "enabled") == true;
    }));
    const engine::EncodableValue request = w.world.env.channel.callsOf("syncEnforcement").back().arguments;
    EXPECT_EQ(providertest::textListArg(request, "blockedApps"), std::vector<std::string>{"calc.exe"});
    call("syncEnforcement", request);
    const std::string policy = runner::ComposeGuardPolicyText(runner::GuardPolicyState::instance());
    ASSERT_NE(policy.find("blocked=calc.exe\n"), std::string::npos) << policy;
    ASSERT_EQ(
        testing_util::RunAs(account.uid(), account.gid(),
                            [&] { return platform::SendSocketMessage(runDir / "TavixGuard.sock", policy); }),
        0);

    // The user starts the blocked program (again until the guard has the policy and ends it).
    std::vector<pid_t> started;
    std::string queued = "[]";
    const bool recorded = w.waitUntil([&] {
        if (started.empty() || testing_util::TryReap(started.back()))
            started.push_back(
                testing_util::SpawnAs(account.uid(), account.gid(), (apps / "calc").string(), {"60"}, {}));
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        const engine::EncodableValue v = call("consumePendingFocusViolations");
        if (const std::string* text = v.getIf<std::string>(); text && *text != "[]") queued = *text;
        return queued != "[]";
    });
    EXPECT_TRUE(recorded) << guard->Output();

    // Insights drains the desktop program's queue: one violation, by the rule, as "Calculator".
    if (recorded) {
        w.world.env.channel.violationBatches.push_back(queued);
        w.world.go("/insights");
        InsightsScreen* insights = w.world.waitShown<InsightsScreen>();
        ASSERT_NE(insights, nullptr);
        ASSERT_TRUE(w.waitUntil([&] { return !w.world.focus->focusViolations().empty(); })) << w.state();
        const auto& violations = w.world.focus->focusViolations();
        ASSERT_EQ(violations.size(), 1u) << queued;
        EXPECT_EQ(violations[0].packageName, "calc.exe");
        EXPECT_EQ(violations[0].appName, "Calculator");
        EXPECT_EQ(violations[0].source, "rule");
        EXPECT_TRUE(w.waitUntil([&] { return insights->figures().blockedHits == 1; }))
            << insights->figures().blockedHits;
    }

    guard->WriteStdin("\n");
    EXPECT_TRUE(guard->WaitExit(std::chrono::seconds(30)));
    guard.reset();
    EXPECT_EQ(testsupport::ReadFile(root / "hosts"), "127.0.0.1\tlocalhost\n");  // the section is gone
    for (pid_t pid : started) testing_util::KillAndReap(pid);
    testing_util::KillAndReap(session);
    EndProcessesOf(account.uid());
    plugin->Cache()->WaitIdle(std::chrono::seconds(30));
    plugin.reset();
    runner::WaitForGuardPolicyPushes(std::chrono::seconds(30));
    runner::GuardPolicyState::instance().Reset();
}

}  // namespace
}  // namespace tavix
