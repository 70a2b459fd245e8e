#pragma once
// The account service on the backend client: each operation calls BackendAuth (or the desktop
// Google sign-in) and turns any failure into a sentence for the user.
#include <memory>

#include "app/services/auth/auth_service.h"
#include "app/services/backend/desktop_oauth_service.h"

namespace tavix {

class BackendClient;

class ClientAuthService final : public AuthService {
  public:
    explicit ClientAuthService(BackendClient* client,
                               DesktopOAuthService::Options google = DesktopOAuthService::Options{});

    QCoro::Task<std::optional<std::string>> signUp(std::string email, std::string name,
                                                   std::string password) override;
    QCoro::Task<std::optional<std::string>> signIn(std::string email, std::string password) override;
    QCoro::Task<std::optional<std::string>> signInWithGoogle() override;
    QCoro::Task<std::optional<std::string>> requestPasswordReset(std::string email) override;
    QCoro::Task<std::optional<std::string>> resendEmailVerification(std::string email) override;
    QCoro::Task<std::optional<std::string>> resetPasswordWithOtp(std::string email, std::string code,
                                                                 std::string newPassword) override;
    QCoro::Task<std::optional<std::string>> verifyEmail(std::string email, std::string code) override;
    QCoro::Task<std::optional<std::string>> checkCurrentPassword(std::string currentPassword) override;
    QCoro::Task<std::optional<std::string>> updatePassword(std::string currentPassword,
                                                           std::string newPassword) override;
    std::optional<BackendUser> currentUser() const override;
    AuthStateStream& authStateChanges() override;

  private:
    BackendClient* m_client;
    DesktopOAuthService m_google;
};

}  // namespace tavix
