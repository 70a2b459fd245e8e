#pragma once
// The account operations of the sign-in, sign-up and e-mail code screens. Each one hands back none
// for success or a sentence ready to show to the user; none of them throws to its caller. When no
// backend is configured every operation reports success without doing anything, nobody is ever
// signed in and the event stream never emits.
//
// The process-wide service is reached through instance(); until the backend client installs its
// own, the offline one answers.
#include <qcoro/qcorotask.h>
#include <QObject>

#include <optional>
#include <string>

#include "app/services/auth/auth_types.h"

namespace tavix {

// The stream of the backend session's sign-in events. An event reaches the listeners connected when
// it is emitted; nothing is replayed to later ones.
class AuthStateStream : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    // Announces one event (the session keeper calls this after the change is complete).
    void add(const AuthState& state) { emit authStateChanged(state); }

  signals:
    void authStateChanged(const tavix::AuthState& state);
};

class AuthService {
  public:
    virtual ~AuthService() = default;

    static AuthService& instance();
    // Installs a service (not owned; it must outlive its use); nullptr restores the offline one.
    static void setInstance(AuthService* service);

    // Each gives none on success, else the text for the user.
    virtual QCoro::Task<std::optional<std::string>> signUp(std::string email, std::string name,
                                                           std::string password) = 0;
    virtual QCoro::Task<std::optional<std::string>> signIn(std::string email, std::string password) = 0;
    virtual QCoro::Task<std::optional<std::string>> signInWithGoogle() = 0;
    virtual QCoro::Task<std::optional<std::string>> requestPasswordReset(std::string email) = 0;
    virtual QCoro::Task<std::optional<std::string>> resendEmailVerification(std::string email) = 0;
    virtual QCoro::Task<std::optional<std::string>> resetPasswordWithOtp(std::string email, std::string code,
                                                                         std::string newPassword) = 0;
    virtual QCoro::Task<std::optional<std::string>> verifyEmail(std::string email, std::string code) = 0;
    virtual QCoro::Task<std::optional<std::string>> updatePassword(std::string newPassword) = 0;

    // The user of the current session, or none.
    virtual std::optional<BackendUser> currentUser() const = 0;
    // The session's sign-in events.
    virtual AuthStateStream& authStateChanges() = 0;
};

// The service of a build without a backend: every operation succeeds at once and sends nothing.
class OfflineAuthService final : public AuthService {
  public:
    QCoro::Task<std::optional<std::string>> signUp(std::string, std::string, std::string) override;
    QCoro::Task<std::optional<std::string>> signIn(std::string, std::string) override;
    QCoro::Task<std::optional<std::string>> signInWithGoogle() override;
    QCoro::Task<std::optional<std::string>> requestPasswordReset(std::string) override;
    QCoro::Task<std::optional<std::string>> resendEmailVerification(std::string) override;
    QCoro::Task<std::optional<std::string>> resetPasswordWithOtp(std::string, std::string,
                                                                 std::string) override;
    QCoro::Task<std::optional<std::string>> verifyEmail(std::string, std::string) override;
    QCoro::Task<std::optional<std::string>> updatePassword(std::string) override;
    std::optional<BackendUser> currentUser() const override { return std::nullopt; }
    AuthStateStream& authStateChanges() override { return m_events; }

  private:
    AuthStateStream m_events;
};

}  // namespace tavix
