/*
 * Gives out the process-wide account service and holds the answers used without a backend.
 * instance() looks at the installed pointer on every call, so a change made by setInstance shows
 * at the next call, while a reference taken earlier still leads to the former service.
 */
#include "app/services/auth/auth_service.h"

namespace tavix {

namespace {
// Returns a reference to the pointer, so setInstance can assign through it. It starts as null,
// which instance() reads as offline.
AuthService*& installed() {
    static AuthService* service = nullptr;
    return service;
}
}  // namespace

AuthService& AuthService::instance() {
    if (AuthService* s = installed()) return *s;
    static OfflineAuthService* offline = new OfflineAuthService();  // lives for the rest of the run
    return *offline;
}

void AuthService::setInstance(AuthService* service) {
    installed() = service;
}

QCoro::Task<std::optional<std::string>> OfflineAuthService::signUp(std::string, std::string, std::string) {
    co_return std::nullopt;
}
QCoro::Task<std::optional<std::string>> OfflineAuthService::signIn(std::string, std::string) {
    co_return std::nullopt;
}
QCoro::Task<std::optional<std::string>> OfflineAuthService::signInWithGoogle() {
    co_return std::nullopt;
}
QCoro::Task<std::optional<std::string>> OfflineAuthService::requestPasswordReset(std::string) {
    co_return std::nullopt;
}
QCoro::Task<std::optional<std::string>> OfflineAuthService::resendEmailVerification(std::string) {
    co_return std::nullopt;
}
QCoro::Task<std::optional<std::string>> OfflineAuthService::resetPasswordWithOtp(std::string, std::string,
                                                                                 std::string) {
    co_return std::nullopt;
}
QCoro::Task<std::optional<std::string>> OfflineAuthService::verifyEmail(std::string, std::string) {
    co_return std::nullopt;
}
// Not pure, so a service that cannot check a password inherits this answer; OfflineAuthService
// does.
QCoro::Task<std::optional<std::string>> AuthService::checkCurrentPassword(std::string) {
    co_return std::nullopt;
}

QCoro::Task<std::optional<std::string>> OfflineAuthService::updatePassword(std::string, std::string) {
    co_return std::nullopt;
}

}  // namespace tavix
