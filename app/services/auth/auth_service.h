#pragma once
// The account operations of the sign-in, sign-up and e-mail code screens. Each one hands back none
// for success or a sentence ready to show to the user; none of them throws to its caller. When no
// backend is configured every operation reports success without doing anything, nobody is ever
// signed in and the event stream never emits.
//
// The process-wide service is reached through instance(); until the backend client installs its
// own, the offline one answers.
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/auth/auth_types.h"

namespace tavix {

// The stream of the backend session's sign-in events. An event reaches the listeners registered
// when it is emitted; nothing is replayed to later ones.
class AuthStateStream {
    struct State {
        std::map<std::uint64_t, std::function<void(const AuthState&)>> listeners;
        std::uint64_t next = 1;
    };

  public:
    using Listener = std::function<void(const AuthState&)>;

    // Keeps its listener registered until it is destroyed or cancelled.
    class Subscription {
      public:
        Subscription() = default;
        Subscription(std::weak_ptr<State> state, std::uint64_t id) : m_state(std::move(state)), m_id(id) {}
        Subscription(Subscription&& o) noexcept : m_state(std::move(o.m_state)), m_id(o.m_id) { o.m_id = 0; }
        Subscription& operator=(Subscription&& o) noexcept {
            if (this != &o) {
                cancel();
                m_state = std::move(o.m_state);
                m_id = o.m_id;
                o.m_id = 0;
            }
            return *this;
        }
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription() { cancel(); }
        void cancel() {
            if (auto s = m_state.lock()) s->listeners.erase(m_id);
            m_state.reset();
            m_id = 0;
        }

      private:
        std::weak_ptr<State> m_state;
        std::uint64_t m_id = 0;
    };

    [[nodiscard]] Subscription listen(Listener listener) {
        const std::uint64_t id = m_state->next++;
        m_state->listeners.emplace(id, std::move(listener));
        return Subscription(m_state, id);
    }
    // Announces one event (the session keeper calls this after the change is complete).
    void add(const AuthState& state) {
        auto keep = m_state;
        std::vector<std::uint64_t> ids;
        for (const auto& entry : keep->listeners) ids.push_back(entry.first);
        for (std::uint64_t id : ids) {
            auto it = keep->listeners.find(id);  // a listener may cancel another one
            if (it == keep->listeners.end()) continue;
            Listener l = it->second;
            l(state);
        }
    }

  private:
    std::shared_ptr<State> m_state = std::make_shared<State>();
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
    virtual QCoro::Task<std::optional<std::string>> updatePassword(std::string currentPassword,
                                                                   std::string newPassword) = 0;
    // Whether the password typed is the account's current one, before a new one is asked for: none
    // when it is (or when this service cannot tell: the change itself checks it again), else the text
    // to show. The check spends the same budget as a change.
    virtual QCoro::Task<std::optional<std::string>> checkCurrentPassword(std::string currentPassword);

    // The user of the current session, or none.
    virtual std::optional<BackendUser> currentUser() const = 0;
    // The session's sign-in events.
    virtual AuthStateStream& authStateChanges() = 0;

    // The text for the user of a failed account operation: a fixed sentence for the failures it
    // knows (offline, wrong password, expired code, ...), else the fallback.
    static std::string friendlyAuthError(std::exception_ptr failure, const std::string& fallback);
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
    QCoro::Task<std::optional<std::string>> updatePassword(std::string, std::string) override;
    std::optional<BackendUser> currentUser() const override { return std::nullopt; }
    AuthStateStream& authStateChanges() override { return m_events; }

  private:
    AuthStateStream m_events;
};

}  // namespace tavix
