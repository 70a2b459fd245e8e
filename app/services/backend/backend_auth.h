#pragma once
// The signed-in session of the backend client: restored from the preferences store at start,
// checked with the backend, changed by the sign-in endpoints, stored after every change (the token
// protected, see token_protection.h) and announced on the AuthStateStream.
#include <qcoro/qcorotask.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/services/auth/auth_service.h"
#include "app/services/auth/auth_types.h"
#include "app/services/backend/backend_client.h"

namespace tavix {

class PreferencesStore;

// "AuthException(message: <message>, statusCode: <statusCode>, code: <code>)"
class AuthException : public std::runtime_error {
  public:
    AuthException(std::string message, std::string statusCode, std::string code);
    std::string message;
    std::string statusCode;
    std::string code;
};

// A request that failed in transport: statusCode "0", code "network".
class AuthRetryableFetchException : public AuthException {
  public:
    explicit AuthRetryableFetchException(std::string message)
        : AuthException(std::move(message), "0", "network") {}
};

class BackendAuth {
  public:
    static constexpr const char* kSessionKey = "tavix_backend_session_v1";
    // Each followed by the lower-case address, and kept protected as the session token is. The handle
    // of the address's sign-up from this device, kept until the address is verified and sent with the
    // code and with a request for a new one; the handle of its password reset, kept until the reset
    // is done, sent likewise; the device proof its sign-ins and verification were answered, sent with
    // its sign-ins and reset requests. The proof and the reset handle go at a sign-out of the account
    // and when it is deleted.
    static constexpr const char* kSignUpHandleKey = "tavix_sign_up_handle_v1:";
    static constexpr const char* kResetHandleKey = "tavix_reset_handle_v1:";
    static constexpr const char* kDeviceProofKey = "tavix_device_proof_v1:";

    explicit BackendAuth(BackendClient* client);

    // Where the session entry is kept; the app's preferences store by default.
    void setStore(std::function<PreferencesStore*()> store) { m_store = std::move(store); }
    // The file of the local protection key (used where no keyring is available).
    void setKeyFile(std::filesystem::path file) { m_keyFile = std::move(file); }
    // The clock in whole seconds since the epoch (tests move it).
    void setNow(std::function<std::int64_t()> now) { m_now = std::move(now); }

    const std::optional<BackendSession>& currentSession() const { return m_session; }
    // True while the quiet session check that restore starts has not ended.
    bool sessionCheckPending() const { return m_checksPending > 0; }
    AuthStateStream& onAuthStateChange() { return m_events; }

    QCoro::Task<> restore();
    QCoro::Task<std::optional<BackendSession>> refreshSession();
    QCoro::Task<> clear();

    QCoro::Task<std::optional<BackendUser>> signUp(std::string email, std::string name, std::string password);
    QCoro::Task<BackendSession> signInWithPassword(std::string email, std::string password);
    QCoro::Task<> verifyEmail(std::string email, std::string code);
    QCoro::Task<> resendVerification(std::string email);
    QCoro::Task<> requestPasswordReset(std::string email);
    QCoro::Task<> resetPassword(std::string email, std::string code, std::string password);
    // The backend asks for the current password with a new one.
    QCoro::Task<> updatePassword(std::string currentPassword, std::string password);
    // Checks the current password without changing it (fails as updatePassword does for a wrong one).
    QCoro::Task<> checkCurrentPassword(std::string currentPassword);
    QCoro::Task<> signOut();
    QCoro::Task<> exchangeDesktopCode(std::string code, std::string verifier);
    // Drops the device proof and the reset handle kept for the address (an account deleted).
    QCoro::Task<> forgetAddress(std::string email);

    // The AuthException made of a failed reply.
    static AuthException authError(int status, const std::optional<Json>& body);
    // Accepts a sign-in reply: true when it carried a token and a user and became the session.
    QCoro::Task<bool> accept(const BackendReply& reply,
                             std::optional<std::string> fallbackToken = std::nullopt, bool quiet = false);

  private:
    QCoro::Task<BackendReply> authRequest(std::string path, Json body, bool authenticated = false);
    QCoro::Task<> store();
    // The value kept for the address under the key's prefix ("" for none); keeping "" drops it. A
    // value is written only protected: without a key it lives for this run only.
    std::string kept(const char* prefix, const std::string& email) const;
    QCoro::Task<> keep(const char* prefix, const std::string& email, std::string value);
    // Puts the value kept under the prefix, if any, into the request body as the member.
    void sendKept(Json& body, const char* member, const char* prefix, const std::string& email) const;
    // Keeps the text member of a reply under the prefix, when the reply has one.
    QCoro::Task<> keepFrom(const BackendReply& reply, const char* member, const char* prefix,
                           const std::string& email);
    void announce(AuthChangeEvent event);
    std::int64_t now() const;
    PreferencesStore* prefs() const;

    BackendClient* m_client;
    std::optional<BackendSession> m_session;
    std::map<std::string, std::string> m_kept;  // prefix + lower-case address -> value ("" once dropped)
    AuthStateStream m_events;
    std::function<PreferencesStore*()> m_store;
    std::filesystem::path m_keyFile;
    std::function<std::int64_t()> m_now;
    int m_checksPending = 0;
};

}  // namespace tavix
