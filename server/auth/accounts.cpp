// Accounts: sign-up, sign-in, e-mail codes (verification and password reset), password change,
// sign-out and the session check. Sessions are bearer tokens of 256 random bits, stored only as
// their SHA-256; e-mail codes are 8 digits, stored hashed, expiring, with a limit on attempts.
#include <algorithm>

#include "server/auth/crypto.h"
#include "server/auth/mail.h"
#include "server/core/context.h"
#include "server/core/log.h"

namespace tavix::server {
namespace {

ApiError authError(int status, const std::string& code, const std::string& message) {
    return ApiError(status, code, message);
}

Json parseBody(const HttpRequest& req) {
    Json body = Json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        throw ApiError(400, "INVALID_REQUEST_BODY", "The request body must be a JSON object.");
    return body;
}

std::string textMember(const Json& body, const char* key, bool required = true) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) {
        if (required) throw ApiError(400, "VALIDATION_ERROR", std::string("\"") + key + "\" is required.");
        return {};
    }
    if (!it->is_string())
        throw ApiError(400, "VALIDATION_ERROR", std::string("\"") + key + "\" must be text.");
    return it->get<std::string>();
}

// local@domain: no blanks, quotes, angle brackets, commas or semicolons, one "@", and a dot inside the
// domain with text on both sides.
bool plausibleAddress(const std::string& e) {
    const auto at = e.find('@');
    if (at == std::string::npos || at == 0 || e.find('@', at + 1) != std::string::npos) return false;
    for (unsigned char ch : e)
        if (std::isspace(ch) || ch == '"' || ch == '<' || ch == '>' || ch == ',' || ch == ';') return false;
    const std::string domain = e.substr(at + 1);
    const auto dot = domain.find('.', 1);
    return dot != std::string::npos && dot + 1 < domain.size();
}

std::string normalEmail(const Json& body) {
    std::string e = textMember(body, "email");
    auto b = e.find_first_not_of(" \t\r\n");
    auto en = e.find_last_not_of(" \t\r\n");
    e = b == std::string::npos ? "" : e.substr(b, en - b + 1);
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
    if (e.size() > 254 || !plausibleAddress(e)) throw authError(400, "INVALID_EMAIL", "Invalid email");
    return e;
}

void checkPassword(const std::string& p) {
    if (p.size() < 8) throw authError(400, "PASSWORD_TOO_SHORT", "Password too short");
    if (p.size() > 128) throw authError(400, "PASSWORD_TOO_LONG", "Password too long");
}

struct User {
    std::string id, email, name, passwordHash;
    bool verified = false;
    std::string createdAt, updatedAt;
};

const char* kUserColumns = "id, email, name, password_hash, email_verified, created_at, updated_at";

User readUser(const Row& r) {
    User u;
    u.id = r[0].asText();
    u.email = r[1].asText();
    u.name = r[2].asText();
    u.passwordHash = r[3].asText();
    u.verified = r[4].kind == Cell::Kind::Text ? (r[4].s == "t" || r[4].s == "1" || r[4].s == "true")
                                               : r[4].asInt() != 0;
    u.createdAt = r[5].asText();
    u.updatedAt = r[6].asText();
    return u;
}

std::optional<User> findUser(Connection& c, const std::string& email) {
    auto r = c.exec(std::string("SELECT ") + kUserColumns + " FROM users WHERE email = ?", {Cell::of(email)});
    if (r.rows.empty()) return std::nullopt;
    return readUser(r.rows[0]);
}

std::optional<User> userById(Connection& c, const std::string& id) {
    auto r = c.exec(std::string("SELECT ") + kUserColumns + " FROM users WHERE id = ?", {Cell::of(id)});
    if (r.rows.empty()) return std::nullopt;
    return readUser(r.rows[0]);
}

Json userJson(const User& u) {
    Json j = Json::object();
    j["id"] = u.id;
    j["email"] = u.email;
    j["name"] = u.name;
    j["emailVerified"] = u.verified;
    j["createdAt"] = u.createdAt;
    j["updatedAt"] = u.updatedAt;
    return j;
}

Cell boolCell(bool b) {
    return Cell::of(static_cast<std::int64_t>(b ? 1 : 0));
}

const char* kTooManySignIns = "Too many failed sign-in attempts. Try again later.";

// Takes one use of a budget inside the caller's transaction; a spent budget throws its 429, which
// rolls the transaction (and every other use it took) back.
void spend(Context& ctx, Connection& c, const Budget& budget, const std::string& key, const char* message) {
    if (auto wait = ctx.limits.spend(c, budget, key, ctx.now())) throw tooManyRequests(message, *wait);
}

// The 429 of a budget known spent, from memory alone (for the route gates, see Context::routeGates).
std::optional<ApiError> knownSpent(Context& ctx, const std::string& key, const char* message) {
    if (auto wait = ctx.limits.knownSpent(key, ctx.now())) return tooManyRequests(message, *wait);
    return std::nullopt;
}

const char* kTooManyMails = "Too many e-mails were requested. Try again later.";

// A code mail to the address, asked from the client address.
void spendMail(Context& ctx, Connection& c, const std::string& email, const std::string& remote) {
    spend(ctx, c, ctx.settings.budgets.mailAccount, "mail:account:" + email, kTooManyMails);
    spend(ctx, c, ctx.settings.budgets.mailAddress, "mail:address:" + remote, kTooManyMails);
}

// The routes that send code mails refuse a client address whose mail budget is known spent before
// the write lane.
std::optional<ApiError> spentMailAddress(Context& ctx, const HttpRequest& req) {
    return knownSpent(ctx, "mail:address:" + req.remote, kTooManyMails);
}

// Whether the account had a session from this client address within a session's lifetime.
bool knownAddress(Context& ctx, Connection& c, const std::string& userId, const std::string& remote) {
    return !c.exec("SELECT 1 FROM known_addresses WHERE user_id = ? AND address = ? AND seen_at > ?",
                   {Cell::of(userId), Cell::of(remote), Cell::of(ctx.now() - ctx.settings.sessionSeconds)})
                .rows.empty();
}

// A new session: the reply carries the token in "set-auth-token" and the expiry in "session".
HttpReply sessionReply(Context& ctx, Connection& c, const User& u, const std::string& remote,
                       Json extra = Json::object()) {
    std::string token = crypto::base64Url(crypto::randomBytes(32));
    std::int64_t expires = ctx.now() + ctx.settings.sessionSeconds;
    c.exec("INSERT INTO sessions (token_hash, user_id, expires_at, created_at) VALUES (?, ?, ?, ?)",
           {Cell::of(crypto::sha256Hex(token)), Cell::of(u.id), Cell::of(expires), Cell::of(ctx.now())});
    rememberSignInAddress(ctx, c, u.id, remote);
    Json body = std::move(extra);
    body["token"] = token;
    body["user"] = userJson(u);
    body["session"] = Json{{"expiresAt", isoUtc(expires)}, {"userId", u.id}};
    HttpReply reply = HttpReply::json(200, body);
    reply.headers.emplace_back("set-auth-token", token);
    reply.headers.emplace_back("Access-Control-Expose-Headers", "set-auth-token");
    return reply;
}

std::string codeHash(const std::string& purpose, const std::string& email, const std::string& code) {
    return crypto::sha256Hex(purpose + "\n" + email + "\n" + code);
}

void sendCode(Context& ctx, Connection& c, const std::string& email, const std::string& purpose) {
    std::string code = crypto::digits(8);
    c.exec("DELETE FROM email_codes WHERE email = ? AND purpose = ?", {Cell::of(email), Cell::of(purpose)});
    c.exec("INSERT INTO email_codes (email, purpose, code_hash, expires_at, attempts) VALUES (?, ?, ?, ?, 0)",
           {Cell::of(email), Cell::of(purpose), Cell::of(codeHash(purpose, email, code)),
            Cell::of(ctx.now() + ctx.settings.codeSeconds)});
    const bool reset = purpose == "password-reset";
    std::string minutes = std::to_string(ctx.settings.codeSeconds / 60);
    ctx.mailer->send(email, reset ? "Your Tavix password reset code" : "Your Tavix verification code",
                     std::string(reset ? "Your code to reset your Tavix password is "
                                       : "Your Tavix verification code is ") +
                         code + ".\n\nIt expires in " + minutes +
                         " minutes. If you did not ask for it, you can ignore this message.\n");
    serverLog("mail_sent", {{"purpose", purpose}});
}

enum class CodeCheck { Ok, Missing, Expired, Wrong, TooMany };

const char* kTooManyCodeChecks = "Too many code attempts. Try again later.";

// Every check of a code for the address counts, whichever code it is for; so does every check from
// the client address, which holds one client that tries codes for ever new addresses.
void spendCodeGuess(Context& ctx, Connection& c, const std::string& email, const std::string& remote) {
    spend(ctx, c, ctx.settings.budgets.codeGuesses, "code:" + email, kTooManyCodeChecks);
    spend(ctx, c, ctx.settings.budgets.codeAddress, "code:address:" + remote, kTooManyCodeChecks);
}

// The routes that check codes refuse a client address whose code budget is known spent before the
// write lane.
std::optional<ApiError> spentCodeAddress(Context& ctx, const HttpRequest& req) {
    return knownSpent(ctx, "code:address:" + req.remote, kTooManyCodeChecks);
}

// Checks and uses up a code; a wrong guess counts, and the last allowed one removes the code.
CodeCheck checkCode(Context& ctx, Connection& c, const std::string& email, const std::string& purpose,
                    const std::string& code) {
    auto r = c.exec("SELECT code_hash, expires_at, attempts FROM email_codes WHERE email = ? AND purpose = ?",
                    {Cell::of(email), Cell::of(purpose)});
    if (r.rows.empty()) return CodeCheck::Missing;
    std::string hash = r.rows[0][0].asText();
    std::int64_t expires = r.rows[0][1].asInt();
    std::int64_t attempts = r.rows[0][2].asInt();
    auto drop = [&] {
        c.exec("DELETE FROM email_codes WHERE email = ? AND purpose = ?",
               {Cell::of(email), Cell::of(purpose)});
    };
    if (attempts >= ctx.settings.codeAttempts) {
        drop();
        return CodeCheck::TooMany;
    }
    if (ctx.now() >= expires) {
        drop();
        return CodeCheck::Expired;
    }
    if (crypto::equalConstantTime(hash, codeHash(purpose, email, code))) {
        drop();
        return CodeCheck::Ok;
    }
    if (attempts + 1 >= ctx.settings.codeAttempts) {
        drop();
        return CodeCheck::TooMany;
    }
    c.exec("UPDATE email_codes SET attempts = attempts + 1 WHERE email = ? AND purpose = ?",
           {Cell::of(email), Cell::of(purpose)});
    return CodeCheck::Wrong;
}

void throwForCode(CodeCheck r) {
    switch (r) {
        case CodeCheck::Ok:
            return;
        case CodeCheck::Expired:
            throw authError(400, "OTP_EXPIRED", "OTP expired");
        case CodeCheck::TooMany:
            throw authError(403, "TOO_MANY_ATTEMPTS", "Too many attempts");
        default:
            throw authError(400, "INVALID_OTP", "Invalid OTP");
    }
}

std::string stamp(Context& ctx) {
    return isoUtc(ctx.now());
}

HttpReply signUp(Context& ctx, const HttpRequest& req) {
    Json body = parseBody(req);
    std::string email = normalEmail(body);
    std::string password = textMember(body, "password");
    std::string name = textMember(body, "name", false);
    if (name.size() > 200) throw authError(400, "VALIDATION_ERROR", "The name is too long.");
    checkPassword(password);
    inTransaction(*ctx.store, [&](Connection& c) { spendMail(ctx, c, email, req.remote); });
    std::string hash = crypto::hashPassword(password);
    User u{crypto::uuid4(), email, name, hash, false, stamp(ctx), stamp(ctx)};
    // A taken address is answered as a new one, so that sign-up tells nobody which addresses have an
    // account: every path hashes, writes and sends one mail.
    auto signUpTaken = [&](const User& owner) {
        // A stable stand-in for the id, so that two tries see the same answer.
        const std::string h = crypto::sha256Hex("sign-up\n" + owner.id + "\n" + owner.passwordHash);
        u.id = h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-a" + h.substr(17, 3) + "-" + h.substr(20, 12);
        ctx.mailer->send(email, "Someone tried to create a Tavix account with your address",
                         "Someone (perhaps you) tried to create a Tavix account with this e-mail address, which "
                         "already has one.\n\nIf it was you, sign in instead, or reset your password if you forgot "
                         "it. If it was not you, you can ignore this message: nothing was changed.\n");
        serverLog("mail_sent", {{"purpose", "sign-up-taken"}});
    };
    bool raced = false;
    try {
        inTransaction(*ctx.store, [&](Connection& c) {
            auto existing = findUser(c, email);
            if (existing && existing->verified) return signUpTaken(*existing);
            if (existing) {
                // Never verified, so never signed in: the new sign-up takes its place. The answer is
                // dated now, as for a new or a taken address, so that it tells no earlier try.
                u.id = existing->id;
                c.exec("UPDATE users SET name = ?, password_hash = ?, updated_at = ? WHERE id = ?",
                       {Cell::of(u.name), Cell::of(hash), Cell::of(u.updatedAt), Cell::of(u.id)});
            } else {
                c.exec(
                    "INSERT INTO users (id, email, name, password_hash, email_verified, created_at, updated_at) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?)",
                    {Cell::of(u.id), Cell::of(u.email), Cell::of(u.name), Cell::of(hash), boolCell(false),
                     Cell::of(u.createdAt), Cell::of(u.updatedAt)});
            }
            sendCode(ctx, c, email, "email-verification");
        });
    } catch (const StoreError& e) {
        if (e.sqlState() != "23505") throw;
        raced = true;  // another sign-up of the address came first
    }
    if (raced)
        inTransaction(*ctx.store, [&](Connection& c) {
            if (auto existing = findUser(c, email)) signUpTaken(*existing);
        });
    serverLog("sign_up", {});
    return HttpReply::json(200, Json{{"token", nullptr}, {"user", userJson(u)}});
}

std::string signInAddressKey(const HttpRequest& req) {
    return "sign-in:address:" + req.remote;
}

// A client address whose sign-in budget is known spent is refused before the request reaches the
// write lane: a flood of sign-ins from it costs the server little more than its replies.
std::optional<ApiError> spentSignInAddress(Context& ctx, const HttpRequest& req) {
    return knownSpent(ctx, signInAddressKey(req), kTooManySignIns);
}

// A sign-in takes one use of the client address's budget and, unless the address is one the account
// signed in from before, one of the account's, both before the password is checked; a right password
// gives them back. A stranger so cannot lock the owner out of its own machines, and a reset or the
// owner's sign-in lifts the lock.
HttpReply signIn(Context& ctx, const HttpRequest& req) {
    Json body = parseBody(req);
    std::string email = normalEmail(body);
    std::string password = textMember(body, "password");
    const Budgets& budgets = ctx.settings.budgets;
    const std::string addressKey = signInAddressKey(req), accountKey = "sign-in:account:" + email;
    if (auto refusal = spentSignInAddress(ctx, req)) throw *refusal;
    std::optional<User> user;
    inTransaction(*ctx.store, [&](Connection& c) {
        spend(ctx, c, budgets.signInAddress, addressKey, kTooManySignIns);
        user = findUser(c, email);
        if (!user || !knownAddress(ctx, c, user->id, req.remote))
            spend(ctx, c, budgets.signInAccount, accountKey, kTooManySignIns);
    });
    // An unknown address, or an account without a password (made by Google sign-in), costs the same
    // hash as a wrong password.
    static const std::string decoy = crypto::hashPassword(crypto::base64Url(crypto::randomBytes(16)));
    const bool hasPassword = user && user->passwordHash.rfind("$argon2", 0) == 0;
    bool ok = crypto::verifyPassword(hasPassword ? user->passwordHash : decoy, password) && hasPassword;
    if (!ok) {
        serverLog("sign_in_failed", {});
        throw authError(401, "INVALID_EMAIL_OR_PASSWORD", "Invalid email or password");
    }
    auto reply = inTransaction(*ctx.store, [&](Connection& c) -> std::optional<HttpReply> {
        ctx.limits.refund(c, addressKey);
        ctx.limits.reset(c, accountKey);
        if (!user->verified) return std::nullopt;
        return sessionReply(ctx, c, *user, req.remote, Json{{"redirect", false}});
    });
    if (!reply) throw authError(403, "EMAIL_NOT_VERIFIED", "Email not verified");
    serverLog("sign_in", {{"user", user->id}});
    return *reply;
}

HttpReply verifyEmail(Context& ctx, const HttpRequest& req) {
    Json body = parseBody(req);
    std::string email = normalEmail(body);
    std::string otp = textMember(body, "otp");
    CodeCheck result = CodeCheck::Missing;
    std::optional<HttpReply> reply;
    inTransaction(*ctx.store, [&](Connection& c) {
        spendCodeGuess(ctx, c, email, req.remote);
        auto user = findUser(c, email);
        if (!user) return;
        result = checkCode(ctx, c, email, "email-verification", otp);
        if (result != CodeCheck::Ok) return;
        user->verified = true;
        user->updatedAt = stamp(ctx);
        c.exec("UPDATE users SET email_verified = ?, updated_at = ? WHERE id = ?",
               {boolCell(true), Cell::of(user->updatedAt), Cell::of(user->id)});
        reply = sessionReply(ctx, c, *user, req.remote, Json{{"status", true}});
    });
    throwForCode(result);
    serverLog("email_verified", {});
    return *reply;
}

// A reset code to an address with an account; to one without, a notice that no account uses it. Both
// take the same path (a mail written and handed on), so the time of the answer tells nothing.
void sendResetCode(Context& ctx, const std::string& email, const std::string& remote) {
    inTransaction(*ctx.store, [&](Connection& c) {
        spendMail(ctx, c, email, remote);
        if (findUser(c, email)) {
            sendCode(ctx, c, email, "password-reset");
            return;
        }
        ctx.mailer->send(email, "Your Tavix password reset",
                         "Someone asked to reset the password of a Tavix account for this e-mail address, but no "
                         "account uses it.\n\nIf it was you, perhaps your account uses another address. If it was "
                         "not you, you can ignore this message.\n");
        serverLog("mail_sent", {{"purpose", "password-reset-no-account"}});
    });
}

HttpReply sendVerification(Context& ctx, const HttpRequest& req) {
    Json body = parseBody(req);
    std::string email = normalEmail(body);
    std::string type = textMember(body, "type", false);
    if (!type.empty() && type != "email-verification" && type != "forget-password" && type != "sign-in")
        throw ApiError(400, "VALIDATION_ERROR", "Unknown code type.");
    if (type == "forget-password") {
        sendResetCode(ctx, email, req.remote);
        return HttpReply::json(200, Json{{"success", true}});
    }
    inTransaction(*ctx.store, [&](Connection& c) {
        spendMail(ctx, c, email, req.remote);
        auto user = findUser(c, email);
        // The answer is the same whether or not the address has an account.
        if (user && !user->verified) sendCode(ctx, c, email, "email-verification");
    });
    return HttpReply::json(200, Json{{"success", true}});
}

HttpReply requestReset(Context& ctx, const HttpRequest& req) {
    Json body = parseBody(req);
    std::string email = normalEmail(body);
    sendResetCode(ctx, email, req.remote);
    return HttpReply::json(200, Json{{"success", true}});
}

HttpReply resetPassword(Context& ctx, const HttpRequest& req) {
    Json body = parseBody(req);
    std::string email = normalEmail(body);
    std::string otp = textMember(body, "otp");
    std::string password = textMember(body, "password");
    checkPassword(password);
    inTransaction(*ctx.store, [&](Connection& c) { spendCodeGuess(ctx, c, email, req.remote); });
    std::string hash = crypto::hashPassword(password);
    CodeCheck result = CodeCheck::Missing;
    inTransaction(*ctx.store, [&](Connection& c) {
        auto user = findUser(c, email);
        if (!user) return;
        result = checkCode(ctx, c, email, "password-reset", otp);
        if (result != CodeCheck::Ok) return;
        // The code proves the inbox, so the address counts as verified; old sessions end.
        c.exec("UPDATE users SET password_hash = ?, email_verified = ?, updated_at = ? WHERE id = ?",
               {Cell::of(hash), boolCell(true), Cell::of(stamp(ctx)), Cell::of(user->id)});
        c.exec("DELETE FROM sessions WHERE user_id = ?", {Cell::of(user->id)});
        // The owner proved the inbox: a stranger's lock on the account ends.
        ctx.limits.reset(c, "sign-in:account:" + email);
    });
    throwForCode(result);
    serverLog("password_reset", {});
    return HttpReply::json(200, Json{{"success", true}});
}

std::string bearerOf(const HttpRequest& req);

// A new password for the signed-in account: the current one must come with it (an account made by
// Google sign-in has none yet), and every other session of the account ends with the change.
HttpReply changePassword(Context& ctx, const HttpRequest& req) {
    std::string userId = ctx.authenticate(req);
    Json body = parseBody(req);
    std::string password = textMember(body, "password");
    std::string current = textMember(body, "currentPassword", false);
    checkPassword(password);
    std::optional<User> user;
    {
        auto lease = ctx.store->acquire();
        user = userById(*lease, userId);
    }
    if (!user) throw ApiError(401, "PGRST301", "The session is invalid or has expired");
    const bool hasPassword = user->passwordHash.rfind("$argon2", 0) == 0;
    const std::string guessesKey = "password-change:" + userId;
    if (hasPassword) {
        if (current.empty())
            throw ApiError(400, "CURRENT_PASSWORD_REQUIRED", "Enter your current password to change it.");
        spendBudget(ctx, ctx.settings.budgets.signInAccount, guessesKey, "Too many wrong passwords. Try again later.");
        if (!crypto::verifyPassword(user->passwordHash, current))
            throw ApiError(400, "INVALID_PASSWORD", "The current password is not right.");
    }
    std::string hash = crypto::hashPassword(password);
    const std::string keep = crypto::sha256Hex(bearerOf(req));
    bool changed = false;
    inTransaction(*ctx.store, [&](Connection& c) {
        // Only over the password that was checked: a change made meanwhile wins.
        changed = c.exec("UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ? AND password_hash = ?",
                         {Cell::of(hash), Cell::of(stamp(ctx)), Cell::of(userId), Cell::of(user->passwordHash)})
                      .affected > 0;
        if (!changed) return;
        c.exec("DELETE FROM sessions WHERE user_id = ? AND token_hash <> ?", {Cell::of(userId), Cell::of(keep)});
        ctx.limits.reset(c, guessesKey);
    });
    if (!changed) throw ApiError(409, "PASSWORD_CHANGED_MEANWHILE", "The password was just changed. Try again.");
    serverLog("password_changed", {{"user", userId}});
    return HttpReply::json(200, Json{{"success", true}});
}

std::string bearerOf(const HttpRequest& req) {
    std::string h = req.header("authorization");
    if (h.size() < 8) return {};
    std::string scheme = h.substr(0, 7);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    if (scheme != "bearer ") return {};
    std::string t = h.substr(7);
    auto b = t.find_first_not_of(' ');
    return b == std::string::npos ? std::string() : t.substr(b);
}

HttpReply signOut(Context& ctx, const HttpRequest& req) {
    std::string token = bearerOf(req);
    if (!token.empty()) {
        const std::string hash = crypto::sha256Hex(token);
        try {
            auto lease = ctx.store->acquire();
            lease->exec("DELETE FROM sessions WHERE token_hash = ?", {Cell::of(hash)});
            ctx.revokedSessions.stored(hash);
        } catch (const StoreError& e) {
            // Signed out all the same: the token is refused from memory until the deletion is stored.
            ctx.revokedSessions.add(hash);
            serverLog("sign_out_held", {{"state", e.sqlState()}, {"error", e.what()}});
        }
    }
    return HttpReply::json(200, Json{{"success", true}});
}

HttpReply getSession(Context& ctx, const HttpRequest& req) {
    std::string token = bearerOf(req);
    if (token.empty()) throw ApiError(401, "UNAUTHORIZED", "Unauthorized");
    auto lease = ctx.store->acquire();
    auto r = lease->exec("SELECT user_id, expires_at FROM sessions WHERE token_hash = ? AND expires_at > ?",
                         {Cell::of(crypto::sha256Hex(token)), Cell::of(ctx.now())});
    if (r.rows.empty()) throw ApiError(401, "UNAUTHORIZED", "Unauthorized");
    auto user = userById(*lease, r.rows[0][0].asText());
    if (!user) throw ApiError(401, "UNAUTHORIZED", "Unauthorized");
    Json body = Json::object();
    body["session"] = Json{{"expiresAt", isoUtc(r.rows[0][1].asInt())}, {"userId", user->id}};
    body["user"] = userJson(*user);
    return HttpReply::json(200, body);
}

class AccountsModule : public Module {
  public:
    std::string name() const override { return "accounts"; }
    std::vector<Migration> migrations() const override {
        return {{"accounts",
                 1,
                 {"CREATE TABLE users (id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, name TEXT NOT NULL, "
                  "password_hash TEXT NOT NULL, email_verified BOOLEAN NOT NULL, created_at TEXT NOT NULL, "
                  "updated_at TEXT NOT NULL)",
                  "CREATE TABLE sessions (token_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES "
                  "users(id) "
                  "ON DELETE CASCADE, expires_at BIGINT NOT NULL, created_at BIGINT NOT NULL)",
                  "CREATE INDEX sessions_user ON sessions (user_id)",
                  "CREATE TABLE email_codes (email TEXT NOT NULL, purpose TEXT NOT NULL, code_hash TEXT NOT "
                  "NULL, "
                  "expires_at BIGINT NOT NULL, attempts BIGINT NOT NULL, PRIMARY KEY (email, purpose))",
                  "CREATE TABLE sign_in_failures (email TEXT PRIMARY KEY, failures BIGINT NOT NULL, "
                  "window_start BIGINT NOT NULL)"}},
                {"accounts",
                 2,
                 // Budgets in place of the failure counts; the client addresses each account signed in from.
                 {"DROP TABLE sign_in_failures",
                  "CREATE TABLE rate_limits (bucket TEXT PRIMARY KEY, uses BIGINT NOT NULL, window_end BIGINT NOT NULL)",
                  "CREATE INDEX rate_limits_end ON rate_limits (window_end)",
                  "CREATE TABLE known_addresses (user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE, "
                  "address TEXT NOT NULL, seen_at BIGINT NOT NULL, PRIMARY KEY (user_id, address))",
                  "CREATE INDEX sessions_expiry ON sessions (expires_at)"}}};
    }
    void install(Context& ctx) override {
        ctx.routes[{"POST", "/api/auth/sign-up/email"}] = signUp;
        ctx.routes[{"POST", "/api/auth/sign-in/email"}] = signIn;
        ctx.routeGates[{"POST", "/api/auth/sign-in/email"}] = spentSignInAddress;
        for (const char* path : {"/api/auth/sign-up/email", "/api/auth/email-otp/send-verification-otp",
                                 "/api/auth/email-otp/request-password-reset"})
            ctx.routeGates[{"POST", path}] = spentMailAddress;
        for (const char* path : {"/api/auth/email-otp/verify-email", "/api/auth/email-otp/reset-password"})
            ctx.routeGates[{"POST", path}] = spentCodeAddress;
        ctx.routes[{"POST", "/api/auth/email-otp/verify-email"}] = verifyEmail;
        ctx.routes[{"POST", "/api/auth/email-otp/send-verification-otp"}] = sendVerification;
        ctx.routes[{"POST", "/api/auth/email-otp/request-password-reset"}] = requestReset;
        ctx.routes[{"POST", "/api/auth/email-otp/reset-password"}] = resetPassword;
        ctx.routes[{"POST", "/api/v1/account/password"}] = changePassword;
        ctx.routes[{"POST", "/api/auth/sign-out"}] = signOut;
        ctx.routes[{"GET", "/api/auth/get-session"}] = getSession;
        ctx.routeLanes[{"GET", "/api/auth/get-session"}] = Lane::Read;
        // What expired goes: spent budgets, sessions, codes and sign-in addresses past their time.
        ctx.housekeeping.push_back([](Context& ctx, Connection& c) {
            const std::int64_t now = ctx.now();
            ctx.limits.expire(c, now);
            c.exec("DELETE FROM sessions WHERE expires_at <= ?", {Cell::of(now)});
            c.exec("DELETE FROM email_codes WHERE expires_at <= ?", {Cell::of(now)});
            c.exec("DELETE FROM known_addresses WHERE seen_at <= ?", {Cell::of(now - ctx.settings.sessionSeconds)});
        });
        // These send mail.
        for (const char* path : {"/api/auth/sign-up/email", "/api/auth/email-otp/send-verification-otp",
                                 "/api/auth/email-otp/request-password-reset"})
            ctx.routeLanes[{"POST", path}] = Lane::Outbound;
    }
};

}  // namespace

std::string Context::authenticate(const HttpRequest& req) {
    std::string token = bearerOf(req);
    if (token.empty()) throw ApiError(401, "PGRST301", "Authentication required");
    auto lease = store->acquire();
    auto r = lease->exec("SELECT user_id FROM sessions WHERE token_hash = ? AND expires_at > ?",
                         {Cell::of(crypto::sha256Hex(token)), Cell::of(now())});
    if (r.rows.empty()) throw ApiError(401, "PGRST301", "The session is invalid or has expired");
    return r.rows[0][0].asText();
}

void rememberSignInAddress(Context& ctx, Connection& c, const std::string& userId, const std::string& address) {
    if (address.empty()) return;
    c.exec("INSERT INTO known_addresses (user_id, address, seen_at) VALUES (?, ?, ?) ON CONFLICT (user_id, address) "
           "DO UPDATE SET seen_at = excluded.seen_at",
           {Cell::of(userId), Cell::of(address), Cell::of(ctx.now())});
}

std::string bearerToken(const HttpRequest& req) {
    return bearerOf(req);
}
std::string sessionTokenHash(const std::string& token) {
    return crypto::sha256Hex(token);
}

std::unique_ptr<Module> makeAccountsModule() {
    return std::make_unique<AccountsModule>();
}

}  // namespace tavix::server
