// Accounts: sign-up, sign-in, e-mail codes (verification and password reset), password change,
// sign-out and the session check. Sessions are bearer tokens of 256 random bits, stored only as
// their SHA-256; e-mail codes are 8 digits, stored hashed, expiring, with a limit on attempts.
#include <algorithm>
#include <chrono>

#include "server/auth/crypto.h"
#include "server/auth/mail.h"
#include "server/core/client_address.h"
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
const char* kTooManyMails = "Too many e-mails were requested. Try again later.";
const char* kTooManyCodeChecks = "Too many code attempts. Try again later.";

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

// The sign-up handle a body names ("signUpHandle"), "" when none. Every sign-up answers one; the
// client that signed up sends it with the code and with a resend, so that the code verifies its
// sign-up, whichever sign-up's mail the code came in.
std::string handleOf(const Json& body) {
    return textMember(body, "signUpHandle", false);
}

// A sign-up handle as it is kept.
std::string handleHash(const std::string& handle) {
    return crypto::sha256Hex("sign-up-handle\n" + handle);
}

// The e-mail address and the sign-up handle a request's body names, for the route gates.
struct Named {
    std::optional<std::string> email;
    std::string handle;
};
Named namedIn(const HttpRequest& req) {
    try {
        const Json body = parseBody(req);
        Named n;
        n.email = normalEmail(body);
        n.handle = handleOf(body);
        return n;
    } catch (const std::exception&) {
        return {};
    }
}
std::optional<std::string> emailOf(const HttpRequest& req) {
    return namedIn(req).email;
}

std::int64_t nowMicros(Context& ctx) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return us.count() + ctx.clockOffset.load() * 1000000;
}

// How long requests about an e-mail address from a client address its owner signed in from pass the
// route gates without the database's word (see Limits::noteOwnerPair).
constexpr std::int64_t kOwnerNoteSeconds = 24 * 3600;
// How long a sign-up can still be verified: its code expires sooner, and a new one can be asked for.
constexpr std::int64_t kSignUpSeconds = 24 * 3600;
// A sign-in checks the password of at most this many of the newest sign-ups of an address.
constexpr int kSignUpsChecked = 3;

// Whether the account had a session from this client within a session's lifetime.
bool knownAddress(Context& ctx, Connection& c, const std::string& userId, const std::string& address) {
    return !c.exec("SELECT 1 FROM known_addresses WHERE user_id = ? AND address = ? AND seen_at > ?",
                   {Cell::of(userId), Cell::of(address), Cell::of(ctx.now() - ctx.settings.sessionSeconds)})
                .rows.empty();
}

// Whether requests about the e-mail address from the client come from an address its owner has used:
// for a verified account, one it signed in from; for an address not verified yet, one that a live
// sign-up for it came from (whoever verifies is the owner, and may be any of them).
bool ownerAddress(Context& ctx, Connection& c, const std::string& email, const std::optional<User>& user,
                  const std::string& address) {
    if (user && user->verified) return knownAddress(ctx, c, user->id, address);
    return !c.exec(
                 "SELECT 1 FROM sign_up_attempts WHERE email = ? AND origin = ? AND mailed = 1 AND "
                 "expires_at > ?",
                 {Cell::of(email), Cell::of(address), Cell::of(ctx.now())})
                .rows.empty();
}

// One use of a kind of budget ("mail:", "code:") for a request about the e-mail address from the
// client. From an address its owner has used (see ownerAddress) only that pair's budget counts, so
// that no stranger elsewhere can spend it; from anywhere else the e-mail address's, the client's and
// its network's. A spent one refuses the request before its work (a mail, a look at the code).
void spendFor(Context& ctx, Connection& c, const std::string& kind, const std::string& email,
              const ClientKeys& client, bool owner, const Budget& perEmail, const Budget& perClient,
              const char* message) {
    if (owner) {
        spend(ctx, c, perEmail, kind + "pair:" + email + "\n" + client.address, message);
        return;
    }
    spend(ctx, c, perEmail, kind + "account:" + email, message);
    spend(ctx, c, perClient, kind + "address:" + client.address, message);
    spend(ctx, c, perClient.network(), kind + "network:" + client.network, message);
}

void spendMail(Context& ctx, Connection& c, const std::string& email, const ClientKeys& client, bool owner) {
    const Budgets& b = ctx.settings.budgets;
    spendFor(ctx, c, "mail:", email, client, owner, b.mailAccount, b.mailAddress, kTooManyMails);
}

// Code checks: the code is looked at before any budget is spent, and only a wrong code spends. From
// the owner's side (see ownerAddress) a right code is never refused, and a wrong one spends the pair's
// budget; it still counts against the codes it could have matched, which end after a few (see judge),
// so that a spent budget does not let guessing go on. From anywhere else a spent budget (of the
// e-mail address, the client, its network) refuses every check before the code is looked at, and a
// wrong code spends one of each.
std::optional<ApiError> spentBeforeCheck(Context& ctx, Connection& c, const std::string& email,
                                         const ClientKeys& client, bool owner) {
    if (owner) return std::nullopt;
    const Budgets& b = ctx.settings.budgets;
    const Budget network = b.codeAddress.network();
    const std::pair<const Budget*, std::string> budgets[] = {
        {&b.codeGuesses, "code:account:" + email},
        {&b.codeAddress, "code:address:" + client.address},
        {&network, "code:network:" + client.network}};
    for (const auto& [budget, key] : budgets)
        if (auto wait = ctx.limits.spentNow(c, *budget, key, ctx.now()))
            return tooManyRequests(kTooManyCodeChecks, *wait);
    return std::nullopt;
}

// A wrong code's use of the budgets; the seconds to wait when it spent one.
std::optional<std::int64_t> spendMiss(Context& ctx, Connection& c, const std::string& email,
                                      const ClientKeys& client, bool owner) {
    const Budgets& b = ctx.settings.budgets;
    if (owner)
        return ctx.limits.spend(c, b.codeGuesses, "code:pair:" + email + "\n" + client.address, ctx.now());
    std::optional<std::int64_t> wait;
    for (auto w : {ctx.limits.spend(c, b.codeGuesses, "code:account:" + email, ctx.now()),
                   ctx.limits.spend(c, b.codeAddress, "code:address:" + client.address, ctx.now()),
                   ctx.limits.spend(c, b.codeAddress.network(), "code:network:" + client.network, ctx.now())})
        if (w) wait = std::max(wait.value_or(0), *w);
    return wait;
}

// A route gate for a client whose budget (under the prefix) is known spent: refused before the write
// lane, unless the request is about an e-mail address whose owner has used this client address, or
// names a sign-up handle given out here.
GateVerdict spentClientGate(Context& ctx, const HttpRequest& req, const std::string& prefix,
                            const char* message) {
    const ClientKeys client = clientKeys(req.remote);
    auto refusal = knownSpent(ctx, prefix + "network:" + client.network, message);
    if (!refusal) refusal = knownSpent(ctx, prefix + "address:" + client.address, message);
    if (!refusal) return {};
    const Named named = namedIn(req);
    if (named.email &&
        (ctx.limits.ownerPair(*named.email, client.address, ctx.now()) ||
         (!named.handle.empty() &&
          ctx.limits.ownerPair(*named.email, "handle:" + handleHash(named.handle), ctx.now()))))
        return {};
    return refusal;
}

GateVerdict spentMailAddress(Context& ctx, const HttpRequest& req) {
    return spentClientGate(ctx, req, "mail:", kTooManyMails);
}

GateVerdict spentCodeAddress(Context& ctx, const HttpRequest& req) {
    return spentClientGate(ctx, req, "code:", kTooManyCodeChecks);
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

void mailCode(Context& ctx, const std::string& email, const std::string& purpose, const std::string& code) {
    const bool reset = purpose == "password-reset";
    std::string minutes = std::to_string(ctx.settings.codeSeconds / 60);
    ctx.mailer->send(email, reset ? "Your Tavix password reset code" : "Your Tavix verification code",
                     std::string(reset ? "Your code to reset your Tavix password is "
                                       : "Your Tavix verification code is ") +
                         code + ".\n\nIt expires in " + minutes +
                         " minutes. If you did not ask for it, you can ignore this message: nothing changes "
                         "without the code.\n");
    serverLog("mail_sent", {{"purpose", purpose}});
}

// A reset code for the address; it replaces the one before.
void sendResetCode(Context& ctx, Connection& c, const std::string& email) {
    std::string code = crypto::digits(8);
    c.exec("DELETE FROM email_codes WHERE email = ? AND purpose = ?",
           {Cell::of(email), Cell::of("password-reset")});
    c.exec(
        "INSERT INTO email_codes (email, purpose, code_hash, expires_at, attempts, other_attempts) "
        "VALUES (?, ?, ?, ?, 0, 0)",
        {Cell::of(email), Cell::of("password-reset"), Cell::of(codeHash("password-reset", email, code)),
         Cell::of(ctx.now() + ctx.settings.codeSeconds)});
    mailCode(ctx, email, "password-reset", code);
}

// A live code as a check sees it. "own": the check comes from the code's owner side: for a sign-up's,
// the address that sign-up came from; for a reset code, an address its owner has used (see
// ownerAddress), never merely the one it was asked from, or a stranger who asks for one would make
// its own address the owner's. Wrong guesses are counted per side: the owner's use the code up,
// everyone else's only end it for everyone else, so that no stranger can spend the code in the
// owner's inbox.
struct Code {
    std::string hash;
    std::int64_t expires = 0, ownMisses = 0, otherMisses = 0;
    bool own = false;
};

enum class CodeCheck { Ok, Missing, Expired, Wrong, TooMany };

// What to do with the codes after a check.
struct Judged {
    CodeCheck result = CodeCheck::Missing;
    bool matched = false;              // the guess was one of the codes (a miss spends no budget)
    std::size_t match = 0;             // the code that was right (Ok), expired (Expired)
    std::vector<std::size_t> missed;   // the codes a wrong guess counts against
    std::vector<std::size_t> dropped;  // the codes to remove: expired, or used up by their owner
};

Judged judge(Context& ctx, const std::vector<Code>& codes, const std::string& hash) {
    Judged j;
    const int limit = ctx.settings.codeAttempts;
    auto misses = [](const Code& k) { return k.own ? k.ownMisses : k.otherMisses; };
    for (std::size_t k = 0; k < codes.size(); ++k) {
        if (!crypto::equalConstantTime(codes[k].hash, hash)) continue;
        j.matched = true;
        j.match = k;
        if (ctx.now() >= codes[k].expires) {
            j.dropped.push_back(k);
            j.result = CodeCheck::Expired;
        } else {
            j.result = misses(codes[k]) < limit ? CodeCheck::Ok : CodeCheck::TooMany;
        }
        return j;
    }
    if (codes.empty()) return j;
    bool live = false, usable = false, usableAfter = false;
    for (std::size_t k = 0; k < codes.size(); ++k) {
        if (ctx.now() >= codes[k].expires) {
            j.dropped.push_back(k);
            continue;
        }
        live = true;
        if (misses(codes[k]) >= limit) continue;
        usable = true;
        j.missed.push_back(k);
        if (misses(codes[k]) + 1 < limit)
            usableAfter = true;
        else if (codes[k].own)
            j.dropped.push_back(k);
    }
    j.result = !live ? CodeCheck::Expired : usable && usableAfter ? CodeCheck::Wrong : CodeCheck::TooMany;
    return j;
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

// A sign-up of an address not verified yet: the password and name it came with, its code and its
// handle. A code proves the inbox; it does not choose whose password the account gets: with a handle,
// the address takes that handle's sign-up; without one, the sign-up that mailed the code, and only
// where that sign-up came from or while no other waits (see verifyEmail).
struct SignUpAttempt {
    std::string id, passwordHash, name, origin, handleHash;
    Code code;
};

const char* kAttemptColumns =
    "id, password_hash, name, origin, code_hash, code_expires_at, own_misses, other_misses, handle_hash";

SignUpAttempt readAttempt(const Row& row, const std::string& client) {
    SignUpAttempt a{row[0].asText(), row[1].asText(), row[2].asText(), row[3].asText(), row[8].asText(), {}};
    a.code = Code{row[4].asText(), row[5].asInt(), row[6].asInt(), row[7].asInt(), a.origin == client};
    return a;
}

// The live sign-ups of the address that were mailed a code (or all: with those of a verified
// address), newest first.
std::vector<SignUpAttempt> signUpAttempts(Context& ctx, Connection& c, const std::string& email,
                                          const std::string& client, int most = 100, bool mailedOnly = true) {
    auto r = c.exec(std::string("SELECT ") + kAttemptColumns +
                        " FROM sign_up_attempts WHERE email = ? AND mailed >= ? AND expires_at > ? "
                        "ORDER BY created_at DESC, id LIMIT ?",
                    {Cell::of(email), Cell::of(static_cast<std::int64_t>(mailedOnly ? 1 : 0)),
                     Cell::of(ctx.now()), Cell::of(static_cast<std::int64_t>(most))});
    std::vector<SignUpAttempt> out;
    for (const auto& row : r.rows) out.push_back(readAttempt(row, client));
    return out;
}

// The live sign-up of the address that gave out the handle; none for an empty or unknown handle.
std::optional<SignUpAttempt> attemptByHandle(Context& ctx, Connection& c, const std::string& email,
                                             const std::string& handle, const std::string& client) {
    if (handle.empty()) return std::nullopt;
    auto r = c.exec(std::string("SELECT ") + kAttemptColumns +
                        " FROM sign_up_attempts WHERE handle_hash = ? AND email = ? AND expires_at > ?",
                    {Cell::of(handleHash(handle)), Cell::of(email), Cell::of(ctx.now())});
    if (r.rows.empty()) return std::nullopt;
    return readAttempt(r.rows[0], client);
}

// A new code for the sign-up, mailed to the address.
void mailSignUpCode(Context& ctx, Connection& c, const std::string& email, const std::string& attemptId,
                    const std::string& origin) {
    const std::string code = crypto::digits(8);
    c.exec(
        "UPDATE sign_up_attempts SET code_hash = ?, code_expires_at = ?, own_misses = 0, other_misses = 0, "
        "mailed = 1 WHERE id = ?",
        {Cell::of(codeHash("email-verification", email, code)),
         Cell::of(ctx.now() + ctx.settings.codeSeconds), Cell::of(attemptId)});
    ctx.limits.noteOwnerPair(email, origin, ctx.now() + kSignUpSeconds, ctx.now());
    mailCode(ctx, email, "email-verification", code);
}

// The id a sign-up answers: the same for every try of an address, and never the account's own,
// which only the owner learns, by verifying. A keyed hash of the account's id, under a key made once
// per database and kept there, so that nobody who sees account ids (pool members) can compute it.
std::string standInId(Connection& c, const std::string& accountId) {
    auto r = c.exec("SELECT value FROM server_keys WHERE name = 'stand-in-id'");
    if (r.rows.empty()) throw std::runtime_error("the key of the stand-in ids is missing");
    const std::string h = crypto::hmacSha256Hex(r.rows[0][0].asText(), "sign-up\n" + accountId);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-a" + h.substr(17, 3) + "-" +
           h.substr(20, 12);
}

// Every sign-up answers alike, whether the address is new, waits for its code or belongs to a verified
// account: the same shape, the id of the address's stand-in, no token, a handle of this try, one
// password hash, one stored try and one mail. Nothing of an existing account changes. A verified
// owner is told that someone tried; an address not verified yet gets a code for this try.
HttpReply signUp(Context& ctx, const HttpRequest& req) {
    Json body = parseBody(req);
    std::string email = normalEmail(body);
    std::string password = textMember(body, "password");
    std::string name = textMember(body, "name", false);
    if (name.size() > 200) throw authError(400, "VALIDATION_ERROR", "The name is too long.");
    checkPassword(password);
    const ClientKeys client = clientKeys(req.remote);
    inTransaction(*ctx.store, [&](Connection& c) {
        spendMail(ctx, c, email, client, ownerAddress(ctx, c, email, findUser(c, email), client.address));
    });
    const std::string hash = crypto::hashPassword(password);
    const std::string handle = crypto::base64Url(crypto::randomBytes(32));
    std::string accountId, standIn;
    auto attempt = [&](Connection& c) {
        auto existing = findUser(c, email);
        if (!existing) {
            accountId = crypto::uuid4();
            // Sign-ups left from an account deleted since are no one's.
            c.exec("DELETE FROM sign_up_attempts WHERE email = ?", {Cell::of(email)});
            c.exec(
                "INSERT INTO users (id, email, name, password_hash, email_verified, created_at, updated_at) "
                "VALUES (?, ?, '', '!', ?, ?, ?)",
                {Cell::of(accountId), Cell::of(email), boolCell(false), Cell::of(stamp(ctx)),
                 Cell::of(stamp(ctx))});
        } else {
            accountId = existing->id;
        }
        const bool verified = existing && existing->verified;
        const std::string id = crypto::uuid4();
        // A verified address's try is kept too, never mailed and never able to verify, so that a
        // sign-in with its password answers as for an address still waiting.
        c.exec(
            "INSERT INTO sign_up_attempts (id, email, password_hash, name, origin, code_hash, "
            "code_expires_at, own_misses, other_misses, mailed, created_at, expires_at, handle_hash) "
            "VALUES (?, ?, ?, ?, ?, '', 0, 0, 0, ?, ?, ?, ?)",
            {Cell::of(id), Cell::of(email), Cell::of(hash), Cell::of(name), Cell::of(client.address),
             Cell::of(static_cast<std::int64_t>(verified ? 0 : 1)), Cell::of(nowMicros(ctx)),
             Cell::of(ctx.now() + kSignUpSeconds), Cell::of(handleHash(handle))});
        standIn = standInId(c, accountId);
        ctx.limits.noteOwnerPair(email, "handle:" + handleHash(handle), ctx.now() + kSignUpSeconds,
                                 ctx.now());
        if (!verified) return mailSignUpCode(ctx, c, email, id, client.address);
        ctx.mailer->send(
            email, "Someone tried to create a Tavix account with your address",
            "Someone (perhaps you) tried to create a Tavix account with this e-mail address, which "
            "already has one.\n\nIf it was you, sign in instead, or reset your password if you forgot "
            "it. If it was not you, you can ignore this message: nothing was changed.\n");
        serverLog("mail_sent", {{"purpose", "sign-up-taken"}});
    };
    try {
        inTransaction(*ctx.store, attempt);
    } catch (const StoreError& e) {
        if (e.sqlState() != "23505") throw;
        inTransaction(*ctx.store, attempt);  // another sign-up of the address made its account first
    }
    serverLog("sign_up", {});
    User u{standIn, email, name, "", false, stamp(ctx), stamp(ctx)};
    return HttpReply::json(200, Json{{"token", nullptr}, {"user", userJson(u)}, {"signUpHandle", handle}});
}

// A client whose failed sign-ins spent its budget (or its network's) is paced, not refused: its
// sign-ins go one a second, in turn, and only those that would wait longer than the pace allows are
// refused. So guessing from it slows to a crawl, and a flood takes no lane time. An account that
// signed in from the client before (and has not failed there since, but for a typo or two) waits in a
// queue of its own there, which no flood of other accounts' sign-ins fills: a right password from
// behind a flooded shared address is slowed by a second at most, never refused.
GateVerdict signInGate(Context& ctx, const HttpRequest& req) {
    const ClientKeys client = clientKeys(req.remote);
    for (const std::string& key :
         {"sign-in:network:" + client.network, "sign-in:address:" + client.address}) {
        if (!ctx.limits.knownSpent(key, ctx.now())) continue;
        std::string queue = key;
        if (auto email = emailOf(req); email && ctx.limits.knownSignIn(*email, client.address, ctx.now()))
            queue = "sign-in:known:" + *email + "\n" + client.address;
        GateVerdict verdict;
        if (auto wait = ctx.limits.pace(queue, std::chrono::steady_clock::now()))
            verdict.wait = *wait;
        else
            verdict.refusal = tooManyRequests(kTooManySignIns, Limits::kPaceMaxWait.count() / 1000);
        return verdict;
    }
    return {};
}

// A sign-in takes, before the password is checked, one use of the account's budget from this client
// and, unless the account signed in from this client before, one of the account's own; both refuse
// once spent, but only that account. The client's budget and its network's only count: once spent,
// the gate paces the client (see signInGate). A right password gives them back. A stranger so
// cannot lock the owner out of its own machines, failures of other accounts never refuse a right
// password, and a reset or the owner's sign-in lifts a lock.
HttpReply signIn(Context& ctx, const HttpRequest& req) {
    Json body = parseBody(req);
    std::string email = normalEmail(body);
    std::string password = textMember(body, "password");
    const Budgets& budgets = ctx.settings.budgets;
    const ClientKeys client = clientKeys(req.remote);
    const std::string accountKey = "sign-in:account:" + email,
                      pairKey = "sign-in:pair:" + email + "\n" + client.address,
                      addressKey = "sign-in:address:" + client.address,
                      networkKey = "sign-in:network:" + client.network;
    std::optional<User> user;
    std::vector<SignUpAttempt> waiting;
    inTransaction(*ctx.store, [&](Connection& c) {
        spend(ctx, c, budgets.signInAccountAddress, pairKey, kTooManySignIns);
        user = findUser(c, email);
        if (!user || !knownAddress(ctx, c, user->id, client.address))
            spend(ctx, c, budgets.signInAccount, accountKey, kTooManySignIns);
        ctx.limits.spend(c, budgets.signInAddress, addressKey, ctx.now());
        ctx.limits.spend(c, budgets.signInAddress.network(), networkKey, ctx.now());
        if (user) waiting = signUpAttempts(ctx, c, email, client.address, kSignUpsChecked, false);
    });
    // An unknown address, or an account without a password (made by Google sign-in, or waiting for
    // its code), costs the same hash as a wrong password.
    static const std::string decoy = crypto::hashPassword(crypto::base64Url(crypto::randomBytes(16)));
    const bool hasPassword = user && user->passwordHash.rfind("$argon2", 0) == 0;
    bool ok = crypto::verifyPassword(hasPassword ? user->passwordHash : decoy, password) && hasPassword;
    if (!ok) {
        // The password of a sign-up still waiting for its code: the address must be verified first.
        for (const auto& a : waiting)
            if (crypto::verifyPassword(a.passwordHash, password))
                throw authError(403, "EMAIL_NOT_VERIFIED", "Email not verified");
        ctx.limits.noteSignInFailure(email, client.address, ctx.now() + budgets.signInAccountAddress.seconds,
                                     ctx.now());
        serverLog("sign_in_failed", {});
        throw authError(401, "INVALID_EMAIL_OR_PASSWORD", "Invalid email or password");
    }
    auto reply = inTransaction(*ctx.store, [&](Connection& c) -> std::optional<HttpReply> {
        ctx.limits.refund(c, addressKey);
        ctx.limits.refund(c, networkKey);
        ctx.limits.reset(c, accountKey);
        ctx.limits.reset(c, pairKey);
        ctx.limits.forgetSignInFailures(email, client.address);
        if (!user->verified) return std::nullopt;
        return sessionReply(ctx, c, *user, req.remote, Json{{"redirect", false}});
    });
    if (!reply) throw authError(403, "EMAIL_NOT_VERIFIED", "Email not verified");
    serverLog("sign_in", {{"user", user->id}});
    return *reply;
}

// A right code verifies the address with a sign-up's password and name, and the other sign-ups end:
// with a handle, the handle's sign-up, whichever sign-up's mail the code came in; without one, the
// sign-up that mailed the code, from where that sign-up came from or while no other waits (else it is
// refused: the sign-up to verify is the one on the device that signed up). The code is looked at
// before any budget is spent (see spentBeforeCheck): the owner's side is where a sign-up came from,
// or the holder of its handle.
HttpReply verifyEmail(Context& ctx, const HttpRequest& req) {
    Json body = parseBody(req);
    std::string email = normalEmail(body);
    std::string otp = textMember(body, "otp");
    const std::string handle = handleOf(body);
    const ClientKeys client = clientKeys(req.remote);
    CodeCheck result = CodeCheck::Missing;
    std::optional<std::int64_t> wait;
    std::optional<ApiError> refusal;
    std::optional<HttpReply> reply;
    inTransaction(*ctx.store, [&](Connection& c) {
        auto user = findUser(c, email);
        std::vector<SignUpAttempt> attempts;
        std::optional<std::size_t> mine;  // the handle's sign-up
        if (user && !user->verified) {
            attempts = signUpAttempts(ctx, c, email, client.address);
            if (!handle.empty()) {
                const std::string kept = handleHash(handle);
                auto it = std::find_if(attempts.begin(), attempts.end(),
                                       [&](const auto& a) { return a.handleHash == kept; });
                if (it == attempts.end())
                    if (auto a = attemptByHandle(ctx, c, email, handle, client.address))
                        it = attempts.insert(attempts.end(), std::move(*a));
                if (it != attempts.end()) {
                    it->code.own = true;
                    mine = static_cast<std::size_t>(it - attempts.begin());
                }
            }
        }
        const bool owner =
            std::any_of(attempts.begin(), attempts.end(), [](const auto& a) { return a.code.own; });
        if (auto spent = spentBeforeCheck(ctx, c, email, client, owner)) throw *spent;
        // A sign-up whose code is gone still waits, with its password and name, for a new code.
        std::vector<std::size_t> coded;
        std::vector<Code> codes;
        for (std::size_t k = 0; k < attempts.size(); ++k)
            if (!attempts[k].code.hash.empty()) {
                coded.push_back(k);
                codes.push_back(attempts[k].code);
            }
        const Judged j = judge(ctx, codes, codeHash("email-verification", email, otp));
        result = j.result;
        for (std::size_t k : j.missed)
            c.exec(codes[k].own ? "UPDATE sign_up_attempts SET own_misses = own_misses + 1 WHERE id = ?"
                                : "UPDATE sign_up_attempts SET other_misses = other_misses + 1 WHERE id = ?",
                   {Cell::of(attempts[coded[k]].id)});
        for (std::size_t k : j.dropped)
            c.exec("UPDATE sign_up_attempts SET code_hash = '' WHERE id = ?",
                   {Cell::of(attempts[coded[k]].id)});
        if (!j.matched) wait = spendMiss(ctx, c, email, client, owner);
        if (result != CodeCheck::Ok) return;
        const SignUpAttempt& mailed = attempts[coded[j.match]];
        if (!handle.empty() && !mine) {
            refusal =
                authError(400, "SIGN_UP_ENDED", "This sign-up has ended. Sign up again for a new code.");
            return;
        }
        if (!mine && mailed.origin != client.address && attempts.size() > 1) {
            refusal =
                authError(403, "USE_SIGN_UP_DEVICE",
                          "More than one sign-up waits for this address. Enter the code in the app on the "
                          "device you signed up on.");
            return;
        }
        const SignUpAttempt& a = mine ? attempts[*mine] : mailed;
        user->verified = true;
        user->name = a.name;
        user->passwordHash = a.passwordHash;
        user->updatedAt = stamp(ctx);
        c.exec(
            "UPDATE users SET email_verified = ?, name = ?, password_hash = ?, updated_at = ? WHERE id = ?",
            {boolCell(true), Cell::of(a.name), Cell::of(a.passwordHash), Cell::of(user->updatedAt),
             Cell::of(user->id)});
        c.exec("DELETE FROM sign_up_attempts WHERE email = ?", {Cell::of(email)});
        c.exec("DELETE FROM email_codes WHERE email = ?", {Cell::of(email)});
        reply = sessionReply(ctx, c, *user, req.remote, Json{{"status", true}});
    });
    if (refusal) throw *refusal;
    if (wait) throw tooManyRequests(kTooManyCodeChecks, *wait);
    throwForCode(result);
    serverLog("email_verified", {});
    return *reply;
}

// A reset code to an address with an account; to one without, a notice that no account uses it. Both
// take the same path (a mail written and handed on), so the time of the answer tells nothing.
void requestResetCode(Context& ctx, const std::string& email, const std::string& remote) {
    const ClientKeys client = clientKeys(remote);
    inTransaction(*ctx.store, [&](Connection& c) {
        auto user = findUser(c, email);
        spendMail(ctx, c, email, client, ownerAddress(ctx, c, email, user, client.address));
        if (user) return sendResetCode(ctx, c, email);
        ctx.mailer->send(
            email, "Your Tavix password reset",
            "Someone asked to reset the password of a Tavix account for this e-mail address, but no "
            "account uses it.\n\nIf it was you, perhaps your account uses another address. If it was "
            "not you, you can ignore this message.\n");
        serverLog("mail_sent", {{"purpose", "password-reset-no-account"}});
    });
}

// A new code for the handle's sign-up; without a (live) handle, for the newest sign-up from this
// client, else for the address's newest sign-up. The answer is the same whether or not the address
// has an account.
HttpReply sendVerification(Context& ctx, const HttpRequest& req) {
    Json body = parseBody(req);
    std::string email = normalEmail(body);
    std::string type = textMember(body, "type", false);
    if (!type.empty() && type != "email-verification" && type != "forget-password" && type != "sign-in")
        throw ApiError(400, "VALIDATION_ERROR", "Unknown code type.");
    if (type == "forget-password") {
        requestResetCode(ctx, email, req.remote);
        return HttpReply::json(200, Json{{"success", true}});
    }
    const std::string handle = handleOf(body);
    const ClientKeys client = clientKeys(req.remote);
    inTransaction(*ctx.store, [&](Connection& c) {
        auto user = findUser(c, email);
        std::optional<SignUpAttempt> mine;
        if (user && !user->verified) mine = attemptByHandle(ctx, c, email, handle, client.address);
        spendMail(ctx, c, email, client, mine || ownerAddress(ctx, c, email, user, client.address));
        if (!user || user->verified) return;
        if (mine) return mailSignUpCode(ctx, c, email, mine->id, mine->origin);
        const auto attempts = signUpAttempts(ctx, c, email, client.address);
        if (attempts.empty()) return;
        auto own = std::find_if(attempts.begin(), attempts.end(), [](const auto& a) { return a.code.own; });
        const SignUpAttempt& a = own != attempts.end() ? *own : attempts.front();
        mailSignUpCode(ctx, c, email, a.id, a.origin);
    });
    return HttpReply::json(200, Json{{"success", true}});
}

HttpReply requestReset(Context& ctx, const HttpRequest& req) {
    Json body = parseBody(req);
    std::string email = normalEmail(body);
    requestResetCode(ctx, email, req.remote);
    return HttpReply::json(200, Json{{"success", true}});
}

// The reset code of the address as a check from the client sees it: the owner's side from an address
// its owner has used (see ownerAddress).
std::optional<Code> resetCode(Context& ctx, Connection& c, const std::string& email,
                              const std::optional<User>& user, const std::string& client) {
    auto r = c.exec(
        "SELECT code_hash, expires_at, attempts, other_attempts FROM email_codes "
        "WHERE email = ? AND purpose = 'password-reset'",
        {Cell::of(email)});
    if (r.rows.empty()) return std::nullopt;
    const auto& row = r.rows[0];
    const bool own = ownerAddress(ctx, c, email, user, client);
    return Code{row[0].asText(), row[1].asInt(), row[2].asInt(), row[3].asInt(), own};
}

HttpReply resetPassword(Context& ctx, const HttpRequest& req) {
    Json body = parseBody(req);
    std::string email = normalEmail(body);
    std::string otp = textMember(body, "otp");
    std::string password = textMember(body, "password");
    checkPassword(password);
    const ClientKeys client = clientKeys(req.remote);
    // The code is looked at before any budget is spent (see spentBeforeCheck); the new password is
    // hashed, outside the transaction, only once the code was right, and the code checked again then.
    std::optional<std::string> hash;
    for (;;) {
        CodeCheck result = CodeCheck::Missing;
        std::optional<std::int64_t> wait;
        bool changed = false;
        inTransaction(*ctx.store, [&](Connection& c) {
            auto user = findUser(c, email);
            const bool owner = ownerAddress(ctx, c, email, user, client.address);
            if (auto spent = spentBeforeCheck(ctx, c, email, client, owner)) throw *spent;
            std::vector<Code> codes;
            if (user)
                if (auto code = resetCode(ctx, c, email, user, client.address)) codes.push_back(*code);
            const Judged j = judge(ctx, codes, codeHash("password-reset", email, otp));
            result = j.result;
            if (result == CodeCheck::Ok && !hash) return;
            if (!j.dropped.empty() || result == CodeCheck::Ok) {
                c.exec("DELETE FROM email_codes WHERE email = ? AND purpose = 'password-reset'",
                       {Cell::of(email)});
            } else if (!j.missed.empty()) {
                c.exec(codes[0].own
                           ? "UPDATE email_codes SET attempts = attempts + 1 WHERE email = ? AND purpose = "
                             "'password-reset'"
                           : "UPDATE email_codes SET other_attempts = other_attempts + 1 WHERE email = ? AND "
                             "purpose = 'password-reset'",
                       {Cell::of(email)});
            }
            if (!j.matched) wait = spendMiss(ctx, c, email, client, owner);
            if (result != CodeCheck::Ok) return;
            // The code proves the inbox, so the address counts as verified; old sessions and the sign-ups
            // still waiting end.
            c.exec("UPDATE users SET password_hash = ?, email_verified = ?, updated_at = ? WHERE id = ?",
                   {Cell::of(*hash), boolCell(true), Cell::of(stamp(ctx)), Cell::of(user->id)});
            c.exec("DELETE FROM sessions WHERE user_id = ?", {Cell::of(user->id)});
            c.exec("DELETE FROM sign_up_attempts WHERE email = ?", {Cell::of(email)});
            // The owner proved the inbox: a stranger's lock on the account ends.
            ctx.limits.reset(c, "sign-in:account:" + email);
            ctx.limits.resetPrefix(c, "sign-in:pair:" + email + "\n");
            changed = true;
        });
        if (result == CodeCheck::Ok && !changed) {
            hash = crypto::hashPassword(password);
            continue;
        }
        if (wait) throw tooManyRequests(kTooManyCodeChecks, *wait);
        throwForCode(result);
        break;
    }
    serverLog("password_reset", {});
    return HttpReply::json(200, Json{{"success", true}});
}

std::string bearerOf(const HttpRequest& req);

// A new password for the signed-in account: the current one must come with it (an account made by
// Google sign-in has none yet), and every other session of the account ends with the change.
HttpReply changePassword(Context& ctx, const HttpRequest& req) {
    std::string userId = ctx.authenticate(req);
    Json body = parseBody(req);
    // "checkOnly": the current password is checked (spending the same budget) and nothing changes, so
    // that a client asks for a new password only after the current one is known to be right.
    const auto only = body.find("checkOnly");
    const bool checkOnly = only != body.end() && only->is_boolean() && only->get<bool>();
    std::string password = checkOnly ? std::string() : textMember(body, "password");
    std::string current = textMember(body, "currentPassword", false);
    if (!checkOnly) checkPassword(password);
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
        spendBudget(ctx, ctx.settings.budgets.signInAccount, guessesKey,
                    "Too many wrong passwords. Try again later.");
        if (!crypto::verifyPassword(user->passwordHash, current))
            throw ApiError(400, "INVALID_PASSWORD", "The current password is not right.");
    }
    if (checkOnly) {
        // A right password gives the guesses back, as a change does.
        if (hasPassword) inTransaction(*ctx.store, [&](Connection& c) { ctx.limits.reset(c, guessesKey); });
        return HttpReply::json(200, Json{{"success", true}});
    }
    std::string hash = crypto::hashPassword(password);
    const std::string keep = crypto::sha256Hex(bearerOf(req));
    bool changed = false;
    inTransaction(*ctx.store, [&](Connection& c) {
        // Only over the password that was checked: a change made meanwhile wins.
        changed =
            c.exec("UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ? AND password_hash = ?",
                   {Cell::of(hash), Cell::of(stamp(ctx)), Cell::of(userId), Cell::of(user->passwordHash)})
                .affected > 0;
        if (!changed) return;
        c.exec("DELETE FROM sessions WHERE user_id = ? AND token_hash <> ?",
               {Cell::of(userId), Cell::of(keep)});
        ctx.limits.reset(c, guessesKey);
    });
    if (!changed)
        throw ApiError(409, "PASSWORD_CHANGED_MEANWHILE", "The password was just changed. Try again.");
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

// Notes in memory the accounts that signed in from each client address (see Limits::knownSignIn): at
// start those within a session's lifetime, then each round those since the round before, which
// other instances on the database may have taken.
void loadSignIns(Context& ctx, Connection& c) {
    const std::int64_t now = ctx.now();
    const std::int64_t last = ctx.limits.signInsLoadedUntil.load();
    const std::int64_t since = last > 0 ? last - 120 : now - ctx.settings.sessionSeconds;
    auto r = c.exec(
        "SELECT u.email, k.address, k.seen_at FROM known_addresses k JOIN users u ON u.id = k.user_id "
        "WHERE k.seen_at >= ? ORDER BY k.seen_at DESC LIMIT 500000",
        {Cell::of(since)});
    for (const auto& row : r.rows)
        ctx.limits.noteSignIn(row[0].asText(), row[1].asText(), row[2].asInt() + ctx.settings.sessionSeconds,
                              now);
    ctx.limits.signInsLoadedUntil = now;
}

class AccountsModule : public Module {
  public:
    std::string name() const override { return "accounts"; }
    std::vector<Migration> migrations() const override {
        return {
            {"accounts",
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
              "CREATE TABLE rate_limits (bucket TEXT PRIMARY KEY, uses BIGINT NOT NULL, window_end BIGINT "
              "NOT NULL)",
              "CREATE INDEX rate_limits_end ON rate_limits (window_end)",
              "CREATE TABLE known_addresses (user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE, "
              "address TEXT NOT NULL, seen_at BIGINT NOT NULL, PRIMARY KEY (user_id, address))",
              "CREATE INDEX sessions_expiry ON sessions (expires_at)"}},
            {"accounts",
             3,
             // The sign-ups of an address not verified yet, each with its own password, name and code;
             // a code counts wrong guesses per side (its owner's, everyone else's).
             // An account waiting for its code has no password until one of them verifies it.
             {"CREATE TABLE sign_up_attempts (id TEXT PRIMARY KEY, email TEXT NOT NULL, password_hash TEXT "
              "NOT "
              "NULL, name TEXT NOT NULL, origin TEXT NOT NULL, code_hash TEXT NOT NULL, code_expires_at "
              "BIGINT "
              "NOT NULL, own_misses BIGINT NOT NULL, other_misses BIGINT NOT NULL, mailed BIGINT NOT NULL, "
              "created_at BIGINT NOT NULL, expires_at BIGINT NOT NULL)",
              "CREATE INDEX sign_up_attempts_email ON sign_up_attempts (email, created_at)",
              "CREATE INDEX sign_up_attempts_expiry ON sign_up_attempts (expires_at)",
              "INSERT INTO sign_up_attempts (id, email, password_hash, name, origin, code_hash, "
              "code_expires_at, "
              "own_misses, other_misses, mailed, created_at, expires_at) SELECT 'before-' || u.id, u.email, "
              "u.password_hash, u.name, '', COALESCE(c.code_hash, ''), COALESCE(c.expires_at, 0), "
              "COALESCE(c.attempts, 0), 0, 1, COALESCE(c.expires_at, 0) * 1000000, COALESCE(c.expires_at, 0) "
              "+ "
              "86400 FROM users u LEFT JOIN email_codes c ON c.email = u.email AND c.purpose = "
              "'email-verification' WHERE NOT u.email_verified AND u.password_hash LIKE '$argon2%'",
              "UPDATE users SET password_hash = '!' WHERE NOT email_verified",
              "DELETE FROM email_codes WHERE purpose = 'email-verification'",
              "ALTER TABLE email_codes ADD COLUMN other_attempts BIGINT NOT NULL DEFAULT 0"}},
            {"accounts",
             4,
             // Each sign-up's handle (kept hashed); the key of the stand-in ids, made once for every
             // instance on the database; and the sign-ins of an address by time, for the notes the
             // sign-in gate reads.
             {"ALTER TABLE sign_up_attempts ADD COLUMN handle_hash TEXT NOT NULL DEFAULT ''",
              "CREATE INDEX sign_up_attempts_handle ON sign_up_attempts (handle_hash)",
              "CREATE TABLE server_keys (name TEXT PRIMARY KEY, value TEXT NOT NULL)",
              "INSERT INTO server_keys (name, value) VALUES ('stand-in-id', {NEW_KEY})",
              "CREATE INDEX known_addresses_seen ON known_addresses (seen_at)"}}};
    }
    void install(Context& ctx) override {
        ctx.routes[{"POST", "/api/auth/sign-up/email"}] = signUp;
        ctx.routes[{"POST", "/api/auth/sign-in/email"}] = signIn;
        ctx.routeGates[{"POST", "/api/auth/sign-in/email"}] = signInGate;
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
            c.exec("DELETE FROM sign_up_attempts WHERE expires_at <= ?", {Cell::of(now)});
            c.exec("DELETE FROM known_addresses WHERE seen_at <= ?",
                   {Cell::of(now - ctx.settings.sessionSeconds)});
        });
        // The sign-ins of other instances on the database since the last round.
        ctx.housekeeping.push_back(loadSignIns);
        ctx.startup.push_back(loadSignIns);
        ctx.onAccountDeleted.push_back([](Connection& c, const std::string& userId) {
            c.exec("DELETE FROM sign_up_attempts WHERE email IN (SELECT email FROM users WHERE id = ?)",
                   {Cell::of(userId)});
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

void rememberSignInAddress(Context& ctx, Connection& c, const std::string& userId,
                           const std::string& remote) {
    if (remote.empty()) return;
    const std::string address = clientKeys(remote).address;
    c.exec(
        "INSERT INTO known_addresses (user_id, address, seen_at) VALUES (?, ?, ?) ON CONFLICT (user_id, "
        "address) "
        "DO UPDATE SET seen_at = excluded.seen_at",
        {Cell::of(userId), Cell::of(address), Cell::of(ctx.now())});
    auto r = c.exec("SELECT email FROM users WHERE id = ?", {Cell::of(userId)});
    if (r.rows.empty()) return;
    const std::string email = r.rows[0][0].asText();
    ctx.limits.noteOwnerPair(email, address, ctx.now() + kOwnerNoteSeconds, ctx.now());
    ctx.limits.noteSignIn(email, address, ctx.now() + ctx.settings.sessionSeconds, ctx.now());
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
