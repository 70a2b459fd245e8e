/*
 * Runs AuthProvider on top of a fake service that logs each call with its arguments and hands back
 * the text in its answer field as the failure. The service is built before the provider in each
 * test, so it outlives the provider that calls into it. Operations are coroutines, and runSync
 * drives each one to its end, so the checks after it see the settled state. The last tests leave
 * the fake behind and cover the default service and the JSON form of a user.
 */
#include "app/providers/auth_provider.h"

#include <gtest/gtest.h>

#include "tests/support/fake_auth.h"
#include "tests/support/task_wait.h"

namespace tavix {
namespace {

using testsupport::runSync;

TEST(AuthProvider, SignUpPassesEachValueByItsMeaning) {
    test::FakeAuthService service;
    AuthProvider auth(service);
    // The provider takes e-mail, password, name. All three are strings, so a swapped pair would
    // still compile; only the recorded values can show it.
    EXPECT_TRUE(runSync(auth.signUp("ada@example.com", "correct horse", "Ada")));
    ASSERT_EQ(service.calls.size(), 1u);
    EXPECT_EQ(service.calls[0].operation, "signUp");
    // The service takes e-mail, name, password.
    EXPECT_EQ(service.calls[0].args, (std::vector<std::string>{"ada@example.com", "Ada", "correct horse"}));
}

TEST(AuthProvider, EveryOperationReachesTheServiceUnchanged) {
    test::FakeAuthService service;
    AuthProvider auth(service);
    runSync(auth.signIn("a@x.io", "pw"));
    runSync(auth.signInWithGoogle());
    runSync(auth.requestPasswordReset("a@x.io"));
    runSync(auth.resendEmailVerification("a@x.io"));
    runSync(auth.resetPasswordWithOtp("a@x.io", "123456", "new pw"));
    runSync(auth.verifyEmail("a@x.io", "654321"));
    // Listed in the order of the calls above. Google sign-in has no values to pass on, so its
    // argument list is empty.
    const std::vector<test::FakeAuthService::Call> want{
        {"signIn", {"a@x.io", "pw"}},
        {"signInWithGoogle", {}},
        {"requestPasswordReset", {"a@x.io"}},
        {"resendEmailVerification", {"a@x.io"}},
        {"resetPasswordWithOtp", {"a@x.io", "123456", "new pw"}},
        {"verifyEmail", {"a@x.io", "654321"}},
    };
    // Asserted, not just expected: the loop indexes the recorded calls by the length of the wanted
    // list.
    ASSERT_EQ(service.calls.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(service.calls[i].operation, want[i].operation);
        EXPECT_EQ(service.calls[i].args, want[i].args);
    }
}

TEST(AuthProvider, LoadingFlagAndErrorText) {
    test::FakeAuthService service;
    AuthProvider auth(service);
    std::vector<std::pair<bool, std::optional<std::string>>> seen;
    // Copies the flag and the text at the moment of each signal, since after runSync only the
    // final state is left to look at.
    QObject::connect(&auth, &AuthProvider::changed,
                     [&] { seen.emplace_back(auth.isLoading(), auth.error()); });

    service.answer = "That email and password don't match.";
    EXPECT_FALSE(runSync(auth.signIn("a@x.io", "wrong")));
    EXPECT_EQ(auth.error(), "That email and password don't match.");
    EXPECT_FALSE(auth.isLoading());
    // One signal when the operation starts (loading, old error gone) and one when it ends.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(true, std::optional<std::string>()));
    EXPECT_EQ(seen[1].first, false);

    // Unlike signIn, verifyEmail returns the error text itself, and nullopt stands for success.
    EXPECT_EQ(runSync(auth.verifyEmail("a@x.io", "1")), "That email and password don't match.");
    service.answer.reset();
    EXPECT_EQ(runSync(auth.verifyEmail("a@x.io", "2")), std::nullopt);
    // The successful call has also removed the error left by the failed one.
    EXPECT_FALSE(auth.error());

    service.answer = "x";
    runSync(auth.requestPasswordReset("a@x.io"));
    auth.clearError();
    EXPECT_FALSE(auth.error());
}

TEST(AuthProvider, EventsReachTheListenersRegisteredWhenTheyAreEmitted) {
    test::FakeAuthService service;
    AuthProvider auth(service);
    std::vector<AuthChangeEvent> first, second;
    // The returned handle keeps the listener registered; it has to stay in a variable for as long
    // as events are wanted.
    auto a = auth.authStateChanges().listen([&](const AuthState& s) { first.push_back(s.event); });
    service.authStateChanges().add({AuthChangeEvent::signedIn, std::nullopt});
    {
        // Registered after signedIn and gone at the end of this block, so it gets signedOut alone:
        // earlier events are not replayed.
        auto b = auth.authStateChanges().listen([&](const AuthState& s) { second.push_back(s.event); });
        service.authStateChanges().add({AuthChangeEvent::signedOut, std::nullopt});
    }
    service.authStateChanges().add({AuthChangeEvent::userUpdated, std::nullopt});
    EXPECT_EQ(first, (std::vector<AuthChangeEvent>{AuthChangeEvent::signedIn, AuthChangeEvent::signedOut,
                                                   AuthChangeEvent::userUpdated}));
    EXPECT_EQ(second, std::vector<AuthChangeEvent>{AuthChangeEvent::signedOut});
    EXPECT_EQ(authChangeEventText(AuthChangeEvent::signedOut), "AuthChangeEvent.signedOut");
}

TEST(AuthProvider, WithoutABackendEveryOperationSucceedsAndNobodyIsSignedIn) {
    AuthProvider auth(AuthService::instance());
    EXPECT_TRUE(runSync(auth.signIn("a@x.io", "pw")));
    EXPECT_FALSE(auth.currentUser());
}

TEST(BackendUserJson, ReadsWhatItWrites) {
    const BackendUser user{.id = "42", .email = "a@x.io", .name = "Ada", .emailVerified = true};
    EXPECT_EQ(BackendUser::fromJson(user.toJson()), user);
    // A numeric id becomes text, but the text "true" is not taken as a boolean and reads as false;
    // a missing name becomes empty.
    const auto numeric = BackendUser::fromJson(nlohmann::ordered_json{{"id", 7}, {"emailVerified", "true"}});
    ASSERT_TRUE(numeric);
    EXPECT_EQ(numeric->id, "7");
    EXPECT_FALSE(numeric->emailVerified);
    EXPECT_EQ(numeric->name, "");
    // An e-mail of the wrong type rejects the whole user, where a wrong emailVerified merely falls
    // back to false.
    EXPECT_FALSE(BackendUser::fromJson(nlohmann::ordered_json{{"id", "1"}, {"email", 5}}));
}

}  // namespace
}  // namespace tavix
