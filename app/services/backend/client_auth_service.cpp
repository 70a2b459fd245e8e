#include "app/services/backend/client_auth_service.h"

#include <algorithm>
#include <map>

#include "app/services/backend/backend_auth.h"
#include "app/services/backend/backend_client.h"
#include "app/utils/env_config.h"
#include "app/utils/error_text.h"
#include "common/log.h"

namespace tavix {

namespace {

const char* kOffline = "You're offline. Check your internet connection, then try again.";
const char* kRateLimit = "Too many attempts. Wait a minute, then try again.";

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trim(const std::string& s) {
    const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    auto b = std::find_if_not(s.begin(), s.end(), isSpace);
    auto e = std::find_if_not(s.rbegin(), s.rend(), isSpace).base();
    return b < e ? std::string(b, e) : std::string();
}

// Runs an operation and gives none, or the text of its failure.
template <typename F>
QCoro::Task<std::optional<std::string>> guarded(F operation, std::string fallback) {
    std::exception_ptr failure;
    try {
        co_await operation();
        co_return std::nullopt;
    } catch (...) {
        failure = std::current_exception();
    }
    co_return AuthService::friendlyAuthError(failure, fallback);
}

}  // namespace

std::string AuthService::friendlyAuthError(std::exception_ptr failure, const std::string& fallback) {
    std::optional<AuthException> auth;
    bool retryable = false;
    try {
        std::rethrow_exception(failure);
    } catch (const AuthRetryableFetchException&) {
        retryable = true;
    } catch (const AuthException& e) {
        auth = e;
    } catch (...) {
    }
    if (retryable) return kOffline;
    const std::string text = errorText(failure);
    const std::string lowered = lower(text);
    if (lowered.find("socketexception") != std::string::npos ||
        lowered.find("failed host lookup") != std::string::npos ||
        lowered.find("network") != std::string::npos) {
        return kOffline;
    }
    if (!auth) {
        log::debug("[Auth] unmapped error: " + text);
        return fallback;
    }
    static const std::map<std::string, std::string> kTexts = {
        {"invalid_credentials",
         "That email and password don't match. Check for typos, or click \"Forgot password?\" to reset it."},
        {"email_not_confirmed",
         "Your email isn't verified yet. Enter the code we emailed you, or request a new one."},
        {"user_already_exists",
         "An account with this email already exists. Sign in instead, or reset your password if you forgot "
         "it."},
        {"email_exists",
         "An account with this email already exists. Sign in instead, or reset your password if you forgot "
         "it."},
        {"weak_password",
         "That password is too short. Use at least 8 characters with a mix of letters and numbers."},
        {"same_password", "That's your current password. Choose a different one."},
        {"invalid_otp", "That code is wrong. Double-check it, or request a new one."},
        {"otp_expired", "That code has expired. Request a new one and enter it within a few minutes."},
        {"over_request_rate_limit", kRateLimit},
        {"over_email_send_rate_limit", kRateLimit},
        {"over_sms_send_rate_limit", kRateLimit},
        {"signup_disabled", "New sign-ups are paused right now. Try again later."},
        {"user_banned", "This account is suspended. Contact support to restore access."},
        {"user_not_found", "No account uses this email. Check the spelling, or create an account."},
        {"validation_failed", "Check that your email address is typed correctly."},
        {"INVALID_PASSWORD", "That isn't your current password. Check it and try again."},
        {"CURRENT_PASSWORD_REQUIRED", "Enter your current password to change it."},
        {"USE_SIGN_UP_DEVICE",
         "More than one sign-up waits for this address. Enter the code in the app on the device you signed up "
         "on."},
        {"SIGN_UP_ENDED", "This sign-up has ended. Sign up again for a new code."},
    };
    if (auto it = kTexts.find(auth->code); it != kTexts.end()) return it->second;
    const std::string message = lower(auth->message);
    if (message.find("invalid login credentials") != std::string::npos)
        return kTexts.at("invalid_credentials");
    if (message.find("token has expired") != std::string::npos ||
        (message.find("invalid") != std::string::npos && message.find("otp") != std::string::npos)) {
        return "That code is wrong or has expired. Double-check it, or request a new one.";
    }
    if (auth->statusCode == "429") return kRateLimit;
    log::debug("[Auth] unmapped AuthException code=" + auth->code + " status=" + auth->statusCode +
               " message=" + auth->message);
    return fallback;
}

ClientAuthService::ClientAuthService(BackendClient* client, DesktopOAuthService::Options google)
    : m_client(client), m_google(client, std::move(google)) {}

std::optional<BackendUser> ClientAuthService::currentUser() const {
    const auto& session = m_client->auth().currentSession();
    if (!session) return std::nullopt;
    return session->user;
}

AuthStateStream& ClientAuthService::authStateChanges() {
    return m_client->auth().onAuthStateChange();
}

QCoro::Task<std::optional<std::string>> ClientAuthService::signUp(std::string email, std::string name,
                                                                  std::string password) {
    co_return co_await guarded(
        [&]() -> QCoro::Task<> { co_await m_client->auth().signUp(trim(email), trim(name), password); },
        "We couldn't create your account just now. Try again in a moment.");
}

QCoro::Task<std::optional<std::string>> ClientAuthService::signIn(std::string email, std::string password) {
    const std::string address = trim(email);
    // The password and its length never go into the log.
    log::debug("[Auth] signIn -> url=" + EnvConfig::backendUrl() +
               " emailLen=" + std::to_string(address.size()));
    std::exception_ptr failure;
    try {
        const BackendSession session = co_await m_client->auth().signInWithPassword(address, password);
        log::debug("[Auth] signIn OK userId=" + session.user.id +
                   " confirmedAt=" + (session.user.emailVerified ? "verified" : "null"));
        if (session.user.emailVerified) co_return std::nullopt;  // push registration: none on the desktop
        co_await m_client->auth().signOut();
        co_return "Your email isn't verified yet. Check your inbox for the code we sent, or sign up again to get a new "
                  "one.";
    } catch (const AuthException& e) {
        log::debug("[Auth] AuthException status=" + e.statusCode + " code=" + e.code +
                   " message=" + e.message);
        failure = std::current_exception();
    } catch (const std::exception& e) {
        log::debug(std::string("[Auth] unexpected error: ") + e.what());
        failure = std::current_exception();
    }
    co_return friendlyAuthError(failure, "We couldn't sign you in just now. Try again in a moment.");
}

QCoro::Task<std::optional<std::string>> ClientAuthService::signInWithGoogle() {
    co_return co_await m_google.signInWithGoogle();
}

QCoro::Task<std::optional<std::string>> ClientAuthService::requestPasswordReset(std::string email) {
    co_return co_await guarded(
        [&]() -> QCoro::Task<> { co_await m_client->auth().requestPasswordReset(trim(email)); },
        "We couldn't send the reset code. Check the email address, then try again.");
}

QCoro::Task<std::optional<std::string>> ClientAuthService::resendEmailVerification(std::string email) {
    co_return co_await guarded(
        [&]() -> QCoro::Task<> { co_await m_client->auth().resendVerification(trim(email)); },
        "We couldn't send a new code. Wait a minute, then click Resend.");
}

QCoro::Task<std::optional<std::string>> ClientAuthService::resetPasswordWithOtp(std::string email,
                                                                                std::string code,
                                                                                std::string newPassword) {
    co_return co_await guarded(
        [&]() -> QCoro::Task<> {
            co_await m_client->auth().resetPassword(trim(email), trim(code), newPassword);
        },
        "That reset didn't go through. Request a new code and try again.");
}

QCoro::Task<std::optional<std::string>> ClientAuthService::verifyEmail(std::string email, std::string code) {
    co_return co_await guarded(
        [&]() -> QCoro::Task<> { co_await m_client->auth().verifyEmail(trim(email), trim(code)); },
        "That code didn't work. Check it, or click Resend for a new one.");
}

QCoro::Task<std::optional<std::string>> ClientAuthService::checkCurrentPassword(std::string currentPassword) {
    if (!currentUser()) co_return "Sign in to change your password.";
    co_return co_await guarded(
        [&]() -> QCoro::Task<> { co_await m_client->auth().checkCurrentPassword(currentPassword); },
        "Your password couldn't be checked. Try again in a moment.");
}

QCoro::Task<std::optional<std::string>> ClientAuthService::updatePassword(std::string currentPassword,
                                                                          std::string newPassword) {
    if (!currentUser()) co_return "Sign in to change your password.";
    co_return co_await guarded(
        [&]() -> QCoro::Task<> { co_await m_client->auth().updatePassword(currentPassword, newPassword); },
        "Your password wasn't changed. Try again in a moment.");
}

}  // namespace tavix
