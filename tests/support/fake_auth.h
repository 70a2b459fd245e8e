#pragma once
// A scripted account service: the answer of each operation, the signed-in user, and a log of every
// call with its arguments. Install it with FakeAuthService::Installed for the length of a test.
#include <optional>
#include <string>
#include <vector>

#include "app/services/auth/auth_service.h"

namespace tavix::test {

class FakeAuthService : public AuthService {
  public:
    class Installed {
      public:
        explicit Installed(FakeAuthService& fake) { AuthService::setInstance(&fake); }
        ~Installed() { AuthService::setInstance(nullptr); }
        Installed(const Installed&) = delete;
        Installed& operator=(const Installed&) = delete;
    };

    struct Call {
        std::string operation;
        std::vector<std::string> args;  // in the service's own order
    };

    // The user of the current session.
    std::optional<BackendUser> user;
    // The answer every operation gives (none: success).
    std::optional<std::string> answer;
    std::vector<Call> calls;

    QCoro::Task<std::optional<std::string>> signUp(std::string email, std::string name,
                                                   std::string password) override {
        calls.push_back({"signUp", {email, name, password}});
        co_return reply();
    }
    QCoro::Task<std::optional<std::string>> signIn(std::string email, std::string password) override {
        calls.push_back({"signIn", {email, password}});
        co_return reply();
    }
    QCoro::Task<std::optional<std::string>> signInWithGoogle() override {
        calls.push_back({"signInWithGoogle", {}});
        co_return reply();
    }
    QCoro::Task<std::optional<std::string>> requestPasswordReset(std::string email) override {
        calls.push_back({"requestPasswordReset", {email}});
        co_return reply();
    }
    QCoro::Task<std::optional<std::string>> resendEmailVerification(std::string email) override {
        calls.push_back({"resendEmailVerification", {email}});
        co_return reply();
    }
    QCoro::Task<std::optional<std::string>> resetPasswordWithOtp(std::string email, std::string code,
                                                                 std::string newPassword) override {
        calls.push_back({"resetPasswordWithOtp", {email, code, newPassword}});
        co_return reply();
    }
    QCoro::Task<std::optional<std::string>> verifyEmail(std::string email, std::string code) override {
        calls.push_back({"verifyEmail", {email, code}});
        co_return reply();
    }
    QCoro::Task<std::optional<std::string>> updatePassword(std::string currentPassword,
                                                           std::string newPassword) override {
        calls.push_back({"updatePassword", {currentPassword, newPassword}});
        co_return reply();
    }
    std::optional<BackendUser> currentUser() const override { return user; }
    AuthStateStream& authStateChanges() override { return m_events; }

  private:
    // A copy: co_return moves from an lvalue it is given.
    std::optional<std::string> reply() const { return answer; }
    AuthStateStream m_events;
};

}  // namespace tavix::test
