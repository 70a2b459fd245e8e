#pragma once
// The sign-in state of the sign-in, sign-up and e-mail code screens: a thin observable wrapper
// around the account service that adds a loading flag and the last error text.
//
// changed() is emitted when an operation starts and when it ends. instance() makes it on first
// use, on the process-wide account service; tests give their own service.
#include <qcoro/qcorotask.h>
#include <QObject>

#include <optional>
#include <string>

#include "app/services/auth/auth_service.h"

namespace tavix {

class AuthProvider : public QObject {
    Q_OBJECT
  public:
    explicit AuthProvider(AuthService& service, QObject* parent = nullptr);

    static AuthProvider& instance();

    bool isLoading() const { return m_isLoading; }
    const std::optional<std::string>& error() const { return m_error; }
    void clearError();

    // True on success; otherwise the text is in error().
    QCoro::Task<bool> signIn(std::string email, std::string password);
    QCoro::Task<bool> signUp(std::string email, std::string password, std::string name);
    // Each gives the error text, or none on success.
    QCoro::Task<std::optional<std::string>> signInWithGoogle();
    QCoro::Task<std::optional<std::string>> requestPasswordReset(std::string email);
    QCoro::Task<std::optional<std::string>> resendEmailVerification(std::string email);
    QCoro::Task<std::optional<std::string>> resetPasswordWithOtp(std::string email, std::string code,
                                                                 std::string newPassword);
    QCoro::Task<std::optional<std::string>> verifyEmail(std::string email, std::string code);

    std::optional<BackendUser> currentUser() const { return m_service.currentUser(); }
    AuthStateStream& authStateChanges() { return m_service.authStateChanges(); }

  signals:
    void changed();

  private:
    void begin();
    void finish(std::optional<std::string> error);

    AuthService& m_service;
    bool m_isLoading = false;
    std::optional<std::string> m_error;
};

}  // namespace tavix
