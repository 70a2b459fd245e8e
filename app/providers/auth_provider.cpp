/*
 * Wraps each account service call between begin() and finish(), so screens can follow one loading
 * flag and one error text. begin() publishes the loading state before the service is called, and
 * finish() publishes the outcome. An AliveGuard spans each await, since the provider may be
 * destroyed while the service works; the caller still gets its result then, but no member is
 * touched.
 */
#include "app/providers/auth_provider.h"

#include "engine/async.h"

namespace tavix {

AuthProvider::AuthProvider(AuthService& service, QObject* parent) : QObject(parent), m_service(service) {}

AuthProvider& AuthProvider::instance() {
    static AuthProvider* p = new AuthProvider(AuthService::instance());  // lives for the rest of the run
    return *p;
}

// Leaves the loading flag alone, so dismissing an error does not make a running operation look
// finished.
void AuthProvider::clearError() {
    m_error.reset();
    emit changed();
}

// Drops the previous error together with raising the flag, so listeners do not see an old failure
// beside a new attempt.
void AuthProvider::begin() {
    m_isLoading = true;
    m_error.reset();
    emit changed();
}

// No error means success. Both fields are set before the signal, so a listener reading them sees a
// matching pair.
void AuthProvider::finish(std::optional<std::string> error) {
    m_isLoading = false;
    m_error = std::move(error);
    emit changed();
}

QCoro::Task<bool> AuthProvider::signIn(std::string email, std::string password) {
    AliveGuard<AuthProvider> alive(this);
    begin();
    std::optional<std::string> error = co_await m_service.signIn(std::move(email), std::move(password));
    // Taken before error is moved into finish(), so the result does not depend on a moved-from
    // value.
    const bool ok = !error.has_value();
    if (alive) finish(std::move(error));
    co_return ok;
}

QCoro::Task<bool> AuthProvider::signUp(std::string email, std::string password, std::string name) {
    AliveGuard<AuthProvider> alive(this);
    begin();
    // The service takes the name before the password.
    std::optional<std::string> error =
        co_await m_service.signUp(std::move(email), std::move(name), std::move(password));
    const bool ok = !error.has_value();
    if (alive) finish(std::move(error));
    co_return ok;
}

QCoro::Task<std::optional<std::string>> AuthProvider::signInWithGoogle() {
    AliveGuard<AuthProvider> alive(this);
    begin();
    std::optional<std::string> error = co_await m_service.signInWithGoogle();
    // Passed as a copy, unlike in signIn, because the same text is also returned to the caller.
    if (alive) finish(error);
    co_return error;
}

QCoro::Task<std::optional<std::string>> AuthProvider::requestPasswordReset(std::string email) {
    AliveGuard<AuthProvider> alive(this);
    begin();
    std::optional<std::string> error = co_await m_service.requestPasswordReset(std::move(email));
    if (alive) finish(error);
    co_return error;
}

QCoro::Task<std::optional<std::string>> AuthProvider::resendEmailVerification(std::string email) {
    AliveGuard<AuthProvider> alive(this);
    begin();
    std::optional<std::string> error = co_await m_service.resendEmailVerification(std::move(email));
    if (alive) finish(error);
    co_return error;
}

QCoro::Task<std::optional<std::string>> AuthProvider::resetPasswordWithOtp(std::string email,
                                                                           std::string code,
                                                                           std::string newPassword) {
    AliveGuard<AuthProvider> alive(this);
    begin();
    std::optional<std::string> error =
        co_await m_service.resetPasswordWithOtp(std::move(email), std::move(code), std::move(newPassword));
    // An error reaches the screen two ways, through error() and as the return value; with the
    // provider gone, only the return value remains.
    if (alive) finish(error);
    co_return error;
}

QCoro::Task<std::optional<std::string>> AuthProvider::verifyEmail(std::string email, std::string code) {
    AliveGuard<AuthProvider> alive(this);
    begin();
    std::optional<std::string> error = co_await m_service.verifyEmail(std::move(email), std::move(code));
    if (alive) finish(error);
    co_return error;
}

}  // namespace tavix
