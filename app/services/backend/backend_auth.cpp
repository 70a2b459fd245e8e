/*
 * Holds the backend session and runs the account requests that start, renew and end it. A reply
 * that carries a session goes through accept, which sets m_session, stores it with the token
 * protected and then announces the change; clear undoes this in the same order. Beside the
 * session, keep and kept hold small values per e-mail address, which sendKept adds to later
 * requests. Other code can run at each suspension, so several methods copy what they need from
 * m_session beforehand or look at it again afterwards.
 */
#include "app/services/backend/backend_auth.h"

#include <QDateTime>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>

#include "app/services/backend/token_protection.h"
#include "app/services/storage/preferences_store.h"
#include "app/services/storage/storage_service.h"
#include "common/log.h"
#include "platform/paths.h"

namespace tavix {

namespace {

constexpr std::int64_t kDefaultLifetime = 2'592'000;  // 30 days

// Text is taken as it stands because dump would put quotes around it; other values give their JSON
// form, such as 42.
std::string memberText(const Json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string headerOf(const BackendReply& reply, const std::string& name) {
    auto it = reply.headers.find(name);
    return it == reply.headers.end() ? std::string() : it->second;
}

// Seconds since the epoch of an ISO-8601 date-time, rounded down; none when it does not parse.
std::optional<std::int64_t> parseIso(const std::string& text) {
    // The form with milliseconds is tried first, then the one without.
    QDateTime t = QDateTime::fromString(QString::fromStdString(text), Qt::ISODateWithMs);
    if (!t.isValid()) t = QDateTime::fromString(QString::fromStdString(text), Qt::ISODate);
    if (!t.isValid()) return std::nullopt;
    const std::int64_t ms = t.toMSecsSinceEpoch();
    // Integer division cuts towards zero, so times before the epoch need the other branch: -1500
    // ms gives -((1500 + 999) / 1000) = -2, where plain division would give -1.
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

}  // namespace

// The base class is initialised before the members, so the full text is built from the three
// strings before they are moved away.
AuthException::AuthException(std::string m, std::string s, std::string c)
    : std::runtime_error("AuthException(message: " + m + ", statusCode: " + s + ", code: " + c + ")"),
      message(std::move(m)),
      statusCode(std::move(s)),
      code(std::move(c)) {}

// The store is looked up at each use, not once here, so this object can be built before the
// preferences are open.
BackendAuth::BackendAuth(BackendClient* client)
    : m_client(client),
      m_store([] { return StorageService::preferences(); }),
      m_keyFile(paths::appDataDir() / "session.key") {}

// A set m_now replaces the system clock. Both count whole seconds, the unit of expiresAt.
std::int64_t BackendAuth::now() const {
    if (m_now) return m_now();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Null means no store for now: callers then work on the values in memory alone.
PreferencesStore* BackendAuth::prefs() const {
    return m_store ? m_store() : nullptr;
}

// Sends the session as it is at this moment, so m_session must be changed before the call.
void BackendAuth::announce(AuthChangeEvent event) {
    m_events.add(AuthState{event, m_session});
}

// Turns an error reply into the exception callers see. A server code found in the table gets the
// client's name for it; an unlisted one passes unchanged, which verifyEmail relies on for
// SIGN_UP_ENDED.
AuthException BackendAuth::authError(int status, const std::optional<Json>& body) {
    static const std::map<std::string, std::string> kCodes = {
        {"INVALID_EMAIL_OR_PASSWORD", "invalid_credentials"},
        {"EMAIL_NOT_VERIFIED", "email_not_confirmed"},
        {"USER_ALREADY_EXISTS", "user_already_exists"},
        {"USER_ALREADY_EXISTS_USE_ANOTHER_EMAIL", "user_already_exists"},
        {"PASSWORD_TOO_SHORT", "weak_password"},
        {"PASSWORD_TOO_LONG", "validation_failed"},
        {"INVALID_EMAIL", "validation_failed"},
        {"OTP_EXPIRED", "otp_expired"},
        {"INVALID_OTP", "invalid_otp"},
        {"TOO_MANY_ATTEMPTS", "over_request_rate_limit"},
        {"USER_NOT_FOUND", "user_not_found"},
        {"FAILED_TO_CREATE_SESSION", "user_banned"},
    };
    // A missing body, or one that is not an object, is read as an empty object: the message stays
    // "Request failed" and the code is empty unless the status is 429.
    const Json object = body && body->is_object() ? *body : Json::object();
    const std::string raw =
        object.contains("code") && !object["code"].is_null() ? memberText(object["code"]) : "";
    std::string message = "Request failed";
    if (object.contains("message") && !object["message"].is_null()) {
        message = memberText(object["message"]);
    } else if (object.contains("error") && !object["error"].is_null()) {
        message = memberText(object["error"]);
    }
    if (raw == "INVALID_OTP") message = "Invalid OTP code";
    std::string code;
    // The status decides here whatever the body says, so a rate limit is recognised even without a
    // code.
    if (status == 429) {
        code = "over_request_rate_limit";
    } else {
        auto it = kCodes.find(raw);
        code = it == kCodes.end() ? raw : it->second;
    }
    return AuthException(message, std::to_string(status), code);
}

namespace {
// Makes spellings that differ only in letter case share one entry. The lambda takes unsigned char
// because tolower is undefined for negative values.
std::string addressKey(std::string email) {
    std::transform(email.begin(), email.end(), email.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return email;
}
}  // namespace

std::string BackendAuth::kept(const char* prefix, const std::string& email) const {
    const std::string key = prefix + addressKey(email);
    // An empty text found here is an answer too: keep leaves it behind for a forgotten value, and
    // the store is then not asked. Callers see "" both for that and for a value never kept.
    if (auto it = m_kept.find(key); it != m_kept.end()) return it->second;
    PreferencesStore* p = prefs();
    const auto text = p ? p->getString(key) : std::nullopt;
    if (!text) return "";
    if (auto value = token_protection::unprotect(*text, m_keyFile)) return *value;
    // An entry of an older build is a sign-up handle as it stands (43 characters).
    return text->size() == 43 ? *text : "";
}

// Remembers a value for an address, or forgets it when the value is empty. The caller's email is
// read only here at the start, before any suspension.
QCoro::Task<> BackendAuth::keep(const char* prefix, const std::string& email, std::string value) {
    const std::string key = prefix + addressKey(email);
    // Memory is set before the store is written, so a request built during the write already sends
    // the new value.
    m_kept[key] = value;
    PreferencesStore* p = prefs();
    if (!p) co_return;
    const auto protectedValue = value.empty() ? std::nullopt : token_protection::protect(value, m_keyFile);
    if (!protectedValue) {
        if (!value.empty()) log::debug("[Backend] sign-in data not stored: no protection key");
        // The old entry also goes when the new value could not be protected; otherwise the
        // outdated one would be read again after a restart.
        if (p->containsKey(key)) co_await p->remove(key);
        co_return;
    }
    co_await p->setString(key, *protectedValue);
}

void BackendAuth::sendKept(Json& body, const char* member, const char* prefix,
                           const std::string& email) const {
    // With nothing kept the member is left out of the body, not sent as empty text.
    if (std::string value = kept(prefix, email); !value.empty()) body[member] = std::move(value);
}

// A reply without the member, or with an empty one, leaves the kept value as it was; only keep
// with an empty value forgets it.
QCoro::Task<> BackendAuth::keepFrom(const BackendReply& reply, const char* member, const char* prefix,
                                    const std::string& email) {
    if (!reply.body || !reply.body->is_object()) co_return;
    auto it = reply.body->find(member);
    if (it != reply.body->end() && it->is_string() && !it->get<std::string>().empty())
        co_await keep(prefix, email, it->get<std::string>());
}

// The address is taken by value because signOut passes the text inside m_session, which may be
// replaced or cleared while this waits.
QCoro::Task<> BackendAuth::forgetAddress(std::string email) {
    co_await keep(kDeviceProofKey, email, "");
    co_await keep(kResetHandleKey, email, "");
}

// Makes the stored entry match m_session; with no session the entry is removed. The whole entry is
// built before the first suspension, so it describes one and the same session.
QCoro::Task<> BackendAuth::store() {
    PreferencesStore* p = prefs();
    if (!p) co_return;
    if (!m_session) {
        co_await p->remove(kSessionKey);
        co_return;
    }
    const auto protectedToken = token_protection::protect(m_session->token, m_keyFile);
    if (!protectedToken) {
        // Never write the token in the clear: without a key the session lives for this run only.
        log::debug("[Backend] session not stored: no protection key");
        co_await p->remove(kSessionKey);
        co_return;
    }
    Json entry = Json::object();
    entry["token"] = *protectedToken;
    entry["user"] = m_session->user.toJson();
    entry["expiresAt"] = m_session->expiresAt;
    co_await p->setString(kSessionKey, entry.dump());
}

// Makes a reply the current session. Token and user are checked before anything changes, so a
// false result leaves the former session untouched. A token in the reply's header wins over the
// fallback.
QCoro::Task<bool> BackendAuth::accept(const BackendReply& reply, std::optional<std::string> fallbackToken,
                                      bool quiet) {
    std::string token = headerOf(reply, "set-auth-token");
    if (token.empty() && fallbackToken) token = *fallbackToken;
    if (token.empty()) co_return false;
    if (!reply.body || !reply.body->is_object()) co_return false;
    const Json& body = *reply.body;
    auto userIt = body.find("user");
    if (userIt == body.end() || !userIt->is_object()) co_return false;
    const auto user = BackendUser::fromJson(*userIt);
    if (!user) co_return false;

    // The 30 days (30 × 86,400 s = 2,592,000) stand when the reply names no expiry or one that
    // does not parse.
    std::int64_t expiresAt = now() + kDefaultLifetime;
    auto sessionIt = body.find("session");
    if (sessionIt != body.end() && sessionIt->is_object()) {
        auto expIt = sessionIt->find("expiresAt");
        if (expIt != sessionIt->end() && !expIt->is_null()) {
            if (auto parsed = parseIso(memberText(*expIt))) expiresAt = *parsed;
        }
    }
    // The former session is copied before it is overwritten, since the choice of event below
    // compares the two user ids.
    const std::optional<BackendSession> previous = m_session;
    m_session = BackendSession{token, *user, expiresAt};
    co_await store();
    // A first session or a different user is announced as signedIn even when quiet. For the same
    // user the event is userUpdated, and quiet drops it.
    if (!previous || previous->user.id != user->id) {
        announce(AuthChangeEvent::signedIn);
    } else if (!quiet) {
        announce(AuthChangeEvent::userUpdated);
    }
    co_return true;
}

// Loads the stored session at start. An entry that is malformed or expired is removed. The
// initialSession event follows in either case, with or without a session, and does not wait for
// the backend.
QCoro::Task<> BackendAuth::restore() {
    PreferencesStore* p = prefs();
    const std::optional<std::string> text = p ? p->getString(kSessionKey) : std::nullopt;
    if (text) {
        std::optional<BackendSession> stored;
        bool wasPlain = false;
        // With exceptions switched off, text that is not JSON gives a discarded value. That is no
        // object, so stored stays empty and the entry is removed below.
        const Json entry = Json::parse(*text, nullptr, false);
        if (entry.is_object() && entry.contains("token") && entry["token"].is_string() &&
            entry.contains("user") && entry["user"].is_object() && entry.contains("expiresAt") &&
            entry["expiresAt"].is_number_integer()) {
            if (auto user = BackendUser::fromJson(entry["user"])) {
                const std::string raw = entry["token"].get<std::string>();
                auto token = token_protection::unprotect(raw, m_keyFile);
                if (!token) {
                    wasPlain = true;  // an entry of an older build: the token as it stands
                    token = raw;
                }
                stored = BackendSession{*token, *user, entry["expiresAt"].get<std::int64_t>()};
            }
        }
        // The expiry second itself counts as expired. The store pointer needs no check here,
        // because text can only have come from an open store.
        if (!stored || now() >= stored->expiresAt) {
            co_await p->remove(kSessionKey);
        } else {
            m_session = std::move(stored);
            if (wasPlain) co_await store();  // keep it protected from now on
        }
    }
    announce(AuthChangeEvent::initialSession);
    if (m_session) {
        // Counts the check that goes on after restore has returned; the lambda lowers it again
        // after success or a logged failure. This object must live until then.
        ++m_checksPending;
        // The object is a parameter and not a capture: parameters are copied into the coroutine's
        // frame, while captures would vanish with the temporary lambda at the end of this
        // statement.
        [](BackendAuth* self) -> QCoro::Task<> {
            try {
                co_await self->refreshSession();
            } catch (const std::exception& e) {
                log::debug(std::string("[Backend] session refresh deferred: ") + e.what());
            }
            --self->m_checksPending;
        }(this);
    }
}

// Asks the backend whether the session still holds and gives back the session left afterwards. A
// network failure passes to the caller; restore logs it and keeps the session.
QCoro::Task<std::optional<BackendSession>> BackendAuth::refreshSession() {
    if (!m_session) co_return std::nullopt;
    // Remembered before the request, so the answer is applied only if this token is still the
    // current one. A sign-in or sign-out made meanwhile wins.
    const std::string token = m_session->token;
    const BackendReply reply = co_await m_client->send("GET", "/api/auth/get-session");
    const bool noBody = !reply.body || reply.body->is_null();
    if (reply.status == 401) {
        // send already cleared a session that still had this token; a newer one stays.
        co_return std::optional<BackendSession>(m_session);  // a copy: QCoro moves from an lvalue
    }
    if (reply.status < 400) {
        if (noBody) {
            // The backend's explicit "no session" answer.
            if (m_session && m_session->token == token) co_await clear();
        } else if (m_session && m_session->token == token) {
            // The token in use is the fallback when the reply brings no new one. Quiet, because a
            // routine check of the same user is no news to the listeners.
            co_await accept(reply, token, true);
        }
    }
    // A server error (5xx with or without a body) leaves the session as it is.
    co_return std::optional<BackendSession>(m_session);  // a copy: QCoro moves from an lvalue
}

QCoro::Task<> BackendAuth::clear() {
    // Noted before the reset, so clearing when there is no session announces nothing. Memory goes
    // first, then the stored entry, then the event.
    const bool had = m_session.has_value();
    m_session.reset();
    if (PreferencesStore* p = prefs()) co_await p->remove(kSessionKey);
    if (had) announce(AuthChangeEvent::signedOut);
}

// Sends an account request and returns only for a status below 400. A network failure becomes
// AuthRetryableFetchException and an error status the result of authError, so code after a call
// can assume success.
QCoro::Task<BackendReply> BackendAuth::authRequest(std::string path, Json body, bool authenticated) {
    SendOptions opts;
    opts.authenticated = authenticated;
    opts.body = std::move(body);
    BackendReply reply;
    try {
        reply = co_await m_client->send("POST", path, std::move(opts));
    } catch (const BackendNetworkException& e) {
        throw AuthRetryableFetchException(e.message);
    }
    if (reply.status >= 400) throw authError(reply.status, reply.body);
    co_return reply;
}

// Creates the account but starts no session: the reply never goes through accept. The handle kept
// here is sent along by verifyEmail and resendVerification. None is returned when the reply has no
// readable user.
QCoro::Task<std::optional<BackendUser>> BackendAuth::signUp(std::string email, std::string name,
                                                            std::string password) {
    Json body = Json::object();
    body["email"] = email;
    body["password"] = password;
    body["name"] = name;
    const BackendReply reply = co_await authRequest("/api/auth/sign-up/email", std::move(body));
    co_await keepFrom(reply, "signUpHandle", kSignUpHandleKey, email);
    if (reply.body && reply.body->is_object()) {
        auto it = reply.body->find("user");
        if (it != reply.body->end() && it->is_object()) co_return BackendUser::fromJson(*it);
    }
    co_return std::nullopt;
}

QCoro::Task<BackendSession> BackendAuth::signInWithPassword(std::string email, std::string password) {
    Json body = Json::object();
    body["email"] = email;
    body["password"] = password;
    sendKept(body, "deviceProof", kDeviceProofKey, email);
    const BackendReply reply = co_await authRequest("/api/auth/sign-in/email", std::move(body));
    // The proof is renewed at each sign-in, and kept before the sign-in is announced.
    co_await keepFrom(reply, "deviceProof", kDeviceProofKey, email);
    // Only a reply that became the session is a sign-in; a previous user's session is not.
    const bool accepted = co_await accept(reply);
    // m_session is tested as well because accept suspends while storing, and the session may have
    // been cleared by then.
    if (!accepted || !m_session) throw AuthException("No session was returned.", "", "unknown");
    // An address that signs in is verified: a sign-up handle kept for it is of no more use.
    if (!kept(kSignUpHandleKey, email).empty()) co_await keep(kSignUpHandleKey, email, "");
    co_return BackendSession(*m_session);  // a copy: QCoro moves from an lvalue
}

QCoro::Task<> BackendAuth::verifyEmail(std::string email, std::string code) {
    Json body = Json::object();
    body["email"] = email;
    body["otp"] = code;
    sendKept(body, "signUpHandle", kSignUpHandleKey, email);
    BackendReply reply;
    // Holds the failure until the handle is removed, since co_await is not allowed inside a catch
    // block.
    std::exception_ptr ended;
    try {
        reply = co_await authRequest("/api/auth/email-otp/verify-email", std::move(body));
    } catch (const AuthException& e) {
        // Other failures, such as a mistyped code, leave at once and keep the handle for the next
        // try.
        if (e.code != "SIGN_UP_ENDED") throw;
        ended = std::current_exception();
    }
    // A verified address, or a sign-up that has ended, needs the handle no more.
    co_await keep(kSignUpHandleKey, email, "");
    if (ended) std::rethrow_exception(ended);
    co_await keepFrom(reply, "deviceProof", kDeviceProofKey, email);
    // The result is not needed: the address is verified even when the reply carries no session.
    co_await accept(reply);
}

QCoro::Task<> BackendAuth::resendVerification(std::string email) {
    Json body = Json::object();
    body["email"] = email;
    body["type"] = "email-verification";
    sendKept(body, "signUpHandle", kSignUpHandleKey, email);
    const BackendReply reply =
        co_await authRequest("/api/auth/email-otp/send-verification-otp", std::move(body));
    // A new handle replaces the kept one; without one in the reply the old handle stays in use.
    co_await keepFrom(reply, "signUpHandle", kSignUpHandleKey, email);
}

QCoro::Task<> BackendAuth::requestPasswordReset(std::string email) {
    Json body = Json::object();
    body["email"] = email;
    sendKept(body, "resetHandle", kResetHandleKey, email);
    sendKept(body, "deviceProof", kDeviceProofKey, email);
    const BackendReply reply =
        co_await authRequest("/api/auth/email-otp/request-password-reset", std::move(body));
    // The handle kept here goes out with resetPassword, and with a repeated request for the same
    // address.
    co_await keepFrom(reply, "resetHandle", kResetHandleKey, email);
}

QCoro::Task<> BackendAuth::resetPassword(std::string email, std::string code, std::string password) {
    Json body = Json::object();
    body["email"] = email;
    body["otp"] = code;
    body["password"] = password;
    sendKept(body, "resetHandle", kResetHandleKey, email);
    co_await authRequest("/api/auth/email-otp/reset-password", std::move(body));
    // Reached only after success, because authRequest throws otherwise; a wrong code therefore
    // keeps the handle for another try.
    co_await keep(kResetHandleKey, email, "");
}

QCoro::Task<> BackendAuth::updatePassword(std::string currentPassword, std::string password) {
    Json body = Json::object();
    body["password"] = password;
    body["currentPassword"] = currentPassword;
    co_await authRequest("/api/v1/account/password", std::move(body), true);
}

// Uses the same path as updatePassword; checkOnly and the absent new password set it apart.
// Returning without an exception means the request was accepted.
QCoro::Task<> BackendAuth::checkCurrentPassword(std::string currentPassword) {
    Json body = Json::object();
    body["currentPassword"] = currentPassword;
    body["checkOnly"] = true;
    co_await authRequest("/api/v1/account/password", std::move(body), true);
}

QCoro::Task<> BackendAuth::signOut() {
    // The device forgets what it kept for the account.
    if (m_session && m_session->user.email) co_await forgetAddress(*m_session->user.email);
    // Tested again because the session may have ended during the wait above.
    if (m_session) {
        try {
            SendOptions opts;
            opts.body = Json::object();
            co_await m_client->send("POST", "/api/auth/sign-out", std::move(opts));
        } catch (...) {
            // The session ends locally whatever the backend says.
        }
    }
    // If the session is already gone by now, clear still removes the stored entry but does not
    // announce signedOut again.
    co_await clear();
}

// Signs in with a code in two steps: code and verifier are exchanged for a token, then the session
// is fetched with that token. An existing session stays until accept replaces it. These requests
// do not use authRequest, so a network failure arrives as BackendNetworkException.
QCoro::Task<> BackendAuth::exchangeDesktopCode(std::string code, std::string verifier) {
    SendOptions first;
    first.authenticated = false;
    Json body = Json::object();
    body["code"] = code;
    body["code_verifier"] = verifier;
    first.body = std::move(body);
    const BackendReply exchange =
        co_await m_client->send("POST", "/api/v1/desktop-auth/exchange", std::move(first));
    if (exchange.status < 400 && exchange.body && exchange.body->is_object() &&
        exchange.body->contains("token") && (*exchange.body)["token"].is_string()) {
        const std::string token = (*exchange.body)["token"].get<std::string>();
        SendOptions second;
        // The new token is given explicitly because m_session does not hold it yet.
        second.bearer = token;
        const BackendReply session =
            co_await m_client->send("GET", "/api/auth/get-session", std::move(second));
        if (session.status < 400 && session.body && session.body->is_object()) {
            const bool accepted = co_await accept(session, token, false);
            if (accepted) co_return;
            throw AuthException("No session was returned.", std::to_string(session.status), "unknown");
        }
        // Also reached when the status is fine but the body is no object; the exception then
        // carries, for example, status 200 and "Request failed".
        throw authError(session.status, session.body);
    }
    // The same holds for an exchange that succeeds without a token text in its body.
    throw authError(exchange.status, exchange.body);
}

}  // namespace tavix
