// Accounts: sign-up, sign-in, e-mail codes (verification and password reset), password change,
// sign-out and the session check. Sessions are bearer tokens of 256 random bits, stored only as
// their SHA-256; e-mail codes are 8 digits, stored hashed, expiring. A client's proof scopes the
// budgets to itself and never lifts one that bounds a stranger: the handle that every answer mailing
// a code carries scopes that request's checks and resends, and the device proof that a sign-in gives
// scopes that device's sign-ins.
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

const char* kVerification = "email-verification";
const char* kReset = "password-reset";

// Takes uses of a budget inside the caller's transaction; a spent budget throws its 429, which
// rolls the transaction (and every other use it took) back.
void spend(Context& ctx, Connection& c, const Budget& budget, const std::string& key, const char* message,
           std::int64_t uses = 1) {
    if (auto wait = ctx.limits.spend(c, budget, key, ctx.now(), uses)) throw tooManyRequests(message, *wait);
}

// The 429 of a budget known spent, from memory alone (for the route gates, see Context::routeGates).
std::optional<ApiError> knownSpent(Context& ctx, const std::string& key, const char* message) {
    if (auto wait = ctx.limits.knownSpent(key, ctx.now())) return tooManyRequests(message, *wait);
    return std::nullopt;
}

// A code handle: every answer that mails a code (sign-up, resend, reset request) carries one, for
// that request. While it is active its checks spend its own few misses and nothing else, and it asks
// for a few new codes of its own; spent or past its time, its requests pay as those without one. The
// handle of a sign-up also says whose sign-up a right code verifies (see verifyEmail).
constexpr std::int64_t kHandleActiveSeconds = 3600;  // and at least until its newest code expires
constexpr int kHandleMisses = 3;
constexpr int kHandleResends = 3;
// The newest codes of an address that a check without a live handle compares.
constexpr int kPlainCodesCompared = 3;
// A device proof: given at each sign-in and verification, kept hashed, good for this long; an account
// keeps its newest few.
constexpr std::int64_t kDeviceProofSeconds = 180LL * 24 * 3600;
constexpr int kProofsPerAccount = 10;

const char* kHandleKind = "code-handle";
const char* kProofKind = "device-proof";

// Handles and device proofs: 22 random characters and 21 of an HMAC, under the database's key, of
// what they are and the e-mail address they were given for. A route gate so tells one that this
// server gave for the address without the database, which alone says whether it is still live.
std::string signedToken(const Context& ctx, const std::string& kind, const std::string& email) {
    const std::string random = crypto::base64Url(crypto::randomBytes(16));
    return random + crypto::hmacSha256Hex(ctx.authKey, kind + "\n" + email + "\n" + random).substr(0, 21);
}
bool signedFor(const Context& ctx, const std::string& kind, const std::string& email,
               const std::string& token) {
    if (token.size() != 43 || ctx.authKey.empty()) return false;
    const std::string random = token.substr(0, 22);
    return crypto::equalConstantTime(
        token.substr(22),
        crypto::hmacSha256Hex(ctx.authKey, kind + "\n" + email + "\n" + random).substr(0, 21));
}

// A handle as it is kept.
std::string handleHash(const std::string& handle) {
    return crypto::sha256Hex("sign-up-handle\n" + handle);
}
// A device proof as it is kept.
std::string proofHash(const std::string& proof) {
    return crypto::sha256Hex("device-proof\n" + proof);
}

// The e-mail address, the handles and the device proof a request's body names, for the route gates.
struct Named {
    std::optional<std::string> email;
    std::string signUpHandle, resetHandle, deviceProof;
};
Named namedIn(const HttpRequest& req) {
    try {
        const Json body = parseBody(req);
        Named n;
        n.email = normalEmail(body);
        n.signUpHandle = textMember(body, "signUpHandle", false);
        n.resetHandle = textMember(body, "resetHandle", false);
        n.deviceProof = textMember(body, "deviceProof", false);
        return n;
    } catch (const std::exception&) {
        return {};
    }
}

std::int64_t nowMicros(Context& ctx) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return us.count() + ctx.clockOffset.load() * 1000000;
}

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

// The kept hash of the device proof when it is a live one of the account; "" otherwise.
std::string validProof(Context& ctx, Connection& c, const std::string& userId, const std::string& proof) {
    if (proof.empty()) return {};
    const std::string hash = proofHash(proof);
    const bool live =
        !c.exec("SELECT 1 FROM device_proofs WHERE proof_hash = ? AND user_id = ? AND expires_at > ?",
                {Cell::of(hash), Cell::of(userId), Cell::of(ctx.now())})
             .rows.empty();
    return live ? hash : std::string();
}

// A new device proof for the account; the account keeps its newest kProofsPerAccount.
std::string newDeviceProof(Context& ctx, Connection& c, const User& u) {
    const std::string proof = signedToken(ctx, kProofKind, u.email);
    c.exec("INSERT INTO device_proofs (proof_hash, user_id, created_at, expires_at) VALUES (?, ?, ?, ?)",
           {Cell::of(proofHash(proof)), Cell::of(u.id), Cell::of(nowMicros(ctx)),
            Cell::of(ctx.now() + kDeviceProofSeconds)});
    c.exec(
        "DELETE FROM device_proofs WHERE user_id = ? AND proof_hash NOT IN (SELECT proof_hash FROM "
        "device_proofs "
        "WHERE user_id = ? ORDER BY created_at DESC LIMIT ?)",
        {Cell::of(u.id), Cell::of(u.id), Cell::of(static_cast<std::int64_t>(kProofsPerAccount))});
    return proof;
}

// A handle's row: live while the sign-up it belongs to can be verified (a reset's: while active).
struct Handle {
    std::string hash, attemptId;
    std::int64_t misses = 0, resends = 0, activeUntil = 0, expires = 0;
};

std::optional<Handle> handleRow(Context& ctx, Connection& c, const std::string& email, const char* purpose,
                                const std::string& handle) {
    if (handle.empty()) return std::nullopt;
    auto r = c.exec(
        "SELECT handle_hash, attempt_id, misses, resends, active_until, expires_at FROM code_handles WHERE "
        "handle_hash = ? AND email = ? AND purpose = ? AND expires_at > ?",
        {Cell::of(handleHash(handle)), Cell::of(email), Cell::of(purpose), Cell::of(ctx.now())});
    if (r.rows.empty()) return std::nullopt;
    const auto& row = r.rows[0];
    return Handle{row[0].asText(), row[1].asText(), row[2].asInt(),
                  row[3].asInt(),  row[4].asInt(),  row[5].asInt()};
}

// Whether the handle's checks spend its own misses (else they pay as those without a handle).
bool checksOwn(Context& ctx, const Handle& h) {
    return h.activeUntil > ctx.now() && h.misses < kHandleMisses;
}

// The memory notes that tell the route gates a handle pays no more for itself.
std::string spentMailNote(const std::string& hash) {
    return "handle:mail:" + hash;
}
std::string spentCodeNote(const std::string& hash) {
    return "handle:code:" + hash;
}

// Notes a handle that a request named but that pays for itself no more on the route (none live for
// the address and purpose, or its own uses spent), until the time given: the route gate would let it
// past a spent client only for the handler to refuse it. A renewal forgets the notes (see
// renewHandle). Only handles this server gave for the address are noted.
void noteUnpaid(Context& ctx, const std::string& email, const std::string& handle,
                std::string (*note)(const std::string&), std::int64_t until) {
    if (signedFor(ctx, kHandleKind, email, handle))
        ctx.limits.noteSpent(note(handleHash(handle)), until, ctx.now());
}

// A new handle for a request that mails a code (of the sign-up given, "" for a reset), kept until
// the time given at least.
std::string newHandle(Context& ctx, Connection& c, const std::string& email, const char* purpose,
                      const std::string& attemptId, std::int64_t expires) {
    const std::string handle = signedToken(ctx, kHandleKind, email);
    const std::int64_t active = ctx.now() + kHandleActiveSeconds;
    c.exec(
        "INSERT INTO code_handles (handle_hash, email, purpose, attempt_id, misses, resends, active_until, "
        "expires_at) VALUES (?, ?, ?, ?, 0, 0, ?, ?)",
        {Cell::of(handleHash(handle)), Cell::of(email), Cell::of(purpose), Cell::of(attemptId),
         Cell::of(active), Cell::of(std::max(expires, active + ctx.settings.codeSeconds))});
    return handle;
}

// A handle that its holder asks with again once it is spent or past its time: active anew, as a new
// one would be (and paid as one).
void renewHandle(Context& ctx, Connection& c, const Handle& h) {
    const std::int64_t active = ctx.now() + kHandleActiveSeconds;
    c.exec(
        "UPDATE code_handles SET misses = 0, resends = 0, active_until = ?, expires_at = ? WHERE handle_hash "
        "= ?",
        {Cell::of(active), Cell::of(std::max(h.expires, active + ctx.settings.codeSeconds)),
         Cell::of(h.hash)});
    ctx.limits.forgetSpent(spentMailNote(h.hash));
    ctx.limits.forgetSpent(spentCodeNote(h.hash));
}

// One of the handle's own new codes, when it is active and has one left; false when the request must
// pay as a new handle.
bool resendOwn(Context& ctx, Connection& c, const Handle& h) {
    if (h.activeUntil > ctx.now() && h.misses < kHandleMisses && h.resends < kHandleResends) {
        c.exec("UPDATE code_handles SET resends = resends + 1 WHERE handle_hash = ?", {Cell::of(h.hash)});
        return true;
    }
    ctx.limits.noteSpent(spentMailNote(h.hash), h.expires, ctx.now());
    return false;
}

// A new handle (or one renewed) is paid from the budgets of the e-mail address and of the client and
// its network; a reset asked with a device proof of the account, from that proof's alone. A spent one
// refuses the request before its work (a mail).
void payNewHandle(Context& ctx, Connection& c, const std::string& email, const ClientKeys& client,
                  const std::string& proof = "") {
    const Budgets& b = ctx.settings.budgets;
    if (!proof.empty()) return spend(ctx, c, b.mailAccount, "mail:proof:" + proof, kTooManyMails);
    spend(ctx, c, b.mailAccount, "mail:account:" + email, kTooManyMails);
    spend(ctx, c, b.mailAddress, "mail:address:" + client.address, kTooManyMails);
    spend(ctx, c, b.mailAddress.network(), "mail:network:" + client.network, kTooManyMails);
}

// The handle a request that mails a code goes through: the one it names while that has resends of
// its own (paid from them); else, paid as a new handle (`pay`), the one it names made new again, or
// the new one `make` gives.
template <class Pay, class Make>
std::string handleThrough(Context& ctx, Connection& c, const std::string& email,
                          const std::optional<Handle>& own, const std::string& named, Pay pay, Make make) {
    if (own && resendOwn(ctx, c, *own)) return named;
    if (!own && !named.empty()) noteUnpaid(ctx, email, named, spentMailNote, ctx.now() + kSignUpSeconds);
    pay();
    if (!own) return make();
    renewHandle(ctx, c, *own);
    return named;
}

// What a route gate lets past a client whose budget is known spent: a request that names, in one of
// the route's fields, a handle that this server gave for the e-mail address and that is not known to
// pay for itself no more, or (a reset request) a device proof given for the address.
struct GatePass {
    std::vector<std::string Named::*> handles;
    std::string (*spentNote)(const std::string&);
    bool proof = false;
};

// A route gate for a client whose budget (under the prefix) is known spent: refused before the write
// lane, unless the request has its own budget (see GatePass), which the handler then pays.
RouteGate spentClientGate(const std::string& prefix, const char* message, GatePass pass) {
    return [=](Context& ctx, const HttpRequest& req) -> GateVerdict {
        const ClientKeys client = clientKeys(req.remote);
        auto refusal = knownSpent(ctx, prefix + "network:" + client.network, message);
        if (!refusal) refusal = knownSpent(ctx, prefix + "address:" + client.address, message);
        if (!refusal) return {};
        const Named named = namedIn(req);
        if (!named.email) return refusal;
        for (auto field : pass.handles) {
            const std::string& handle = named.*field;
            if (signedFor(ctx, kHandleKind, *named.email, handle) &&
                !ctx.limits.knownSpent(pass.spentNote(handleHash(handle)), ctx.now()))
                return {};
        }
        if (pass.proof && signedFor(ctx, kProofKind, *named.email, named.deviceProof)) return {};
        return refusal;
    };
}

// A new session: the reply carries the token in "set-auth-token", the expiry in "session" and a new
// device proof of the account in "deviceProof".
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
    body["deviceProof"] = newDeviceProof(ctx, c, u);
    HttpReply reply = HttpReply::json(200, body);
    reply.headers.emplace_back("set-auth-token", token);
    reply.headers.emplace_back("Access-Control-Expose-Headers", "set-auth-token");
    return reply;
}

std::string codeHash(const std::string& purpose, const std::string& email, const std::string& code) {
    return crypto::sha256Hex(purpose + "\n" + email + "\n" + code);
}

void mailCode(Context& ctx, const std::string& email, const std::string& purpose, const std::string& code) {
    const bool reset = purpose == kReset;
    std::string minutes = std::to_string(ctx.settings.codeSeconds / 60);
    ctx.mailer->send(email, reset ? "Your Tavix password reset code" : "Your Tavix verification code",
                     std::string(reset ? "Your code to reset your Tavix password is "
                                       : "Your Tavix verification code is ") +
                         code + ".\n\nIt expires in " + minutes +
                         " minutes. If you did not ask for it, you can ignore this message: nothing changes "
                         "without the code.\n");
    serverLog("mail_sent", {{"purpose", purpose}});
}

// A new code of the handle (and of the sign-up it belongs to), kept hashed beside the others until it
// expires or is used: no code ends another. When nothing is mailed (an address without an account or
// without a sign-up waiting) a stand-in that no guess matches is kept in its place, so that every
// address shows checks the same number of codes. Gives the code, "" for a stand-in.
std::string keepCode(Context& ctx, Connection& c, const std::string& email, const char* purpose,
                     const std::string& handle, const std::string& attemptId, bool mailed) {
    const std::string code = mailed ? crypto::digits(8) : "";
    const std::int64_t expires = ctx.now() + ctx.settings.codeSeconds;
    c.exec(
        "INSERT INTO mailed_codes (id, email, purpose, handle_hash, attempt_id, code_hash, expires_at, "
        "mailed_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {Cell::of(crypto::uuid4()), Cell::of(email), Cell::of(purpose), Cell::of(handleHash(handle)),
         Cell::of(attemptId), Cell::of(mailed ? codeHash(purpose, email, code) : ""), Cell::of(expires),
         Cell::of(nowMicros(ctx))});
    c.exec("UPDATE code_handles SET active_until = ? WHERE handle_hash = ? AND active_until < ?",
           {Cell::of(expires), Cell::of(handleHash(handle)), Cell::of(expires)});
    return code;
}

struct MailedCode {
    std::string id, hash, attemptId;
    std::int64_t expires = 0;
};

// The newest codes of the address for the purpose (of one handle only, when a kept handle is given).
std::vector<MailedCode> newestCodes(Connection& c, const std::string& email, const char* purpose, int most,
                                    const std::string& ofHandle = "") {
    std::string sql =
        "SELECT id, code_hash, attempt_id, expires_at FROM mailed_codes WHERE email = ? AND purpose = ?";
    std::vector<Cell> args{Cell::of(email), Cell::of(purpose)};
    if (!ofHandle.empty()) {
        sql += " AND handle_hash = ?";
        args.push_back(Cell::of(ofHandle));
    }
    sql += " ORDER BY mailed_at DESC, id LIMIT ?";
    args.push_back(Cell::of(static_cast<std::int64_t>(most)));
    std::vector<MailedCode> out;
    for (const auto& row : c.exec(sql, args).rows)
        out.push_back(MailedCode{row[0].asText(), row[1].asText(), row[2].asText(), row[3].asInt()});
    return out;
}

enum class CodeCheck { Ok, Missing, Expired, Wrong };

struct Checked {
    CodeCheck result = CodeCheck::Missing;
    std::optional<MailedCode> match;  // the code that was right
};

// Compares the guess with the codes a check may look at, after paying for it. With a live handle:
// that handle's newest code and the address's newest, paid from the handle's own misses alone, so a
// right code is never refused. Without one: the address's newest few, paid before the comparison
// from the budgets of the e-mail address (one use per live code compared, at least one), the client
// and its network. A miss ends no code.
Checked checkCode(Context& ctx, Connection& c, const std::string& email, const char* purpose,
                  const std::string& named, const std::optional<Handle>& handle, const ClientKeys& client,
                  const std::string& otp) {
    const std::int64_t now = ctx.now();
    std::vector<MailedCode> codes;
    const bool own = handle && checksOwn(ctx, *handle);
    if (!own && !named.empty())
        noteUnpaid(ctx, email, named, spentCodeNote, handle ? handle->expires : now + kSignUpSeconds);
    if (own) {
        codes = newestCodes(c, email, purpose, 1, handle->hash);
        for (auto& newest : newestCodes(c, email, purpose, 1))
            if (codes.empty() || newest.id != codes[0].id) codes.push_back(std::move(newest));
    } else {
        codes = newestCodes(c, email, purpose, kPlainCodesCompared);
    }
    const auto live =
        std::count_if(codes.begin(), codes.end(), [&](const auto& k) { return k.expires > now; });
    if (!own) {
        const Budgets& b = ctx.settings.budgets;
        spend(ctx, c, b.codeGuesses, "code:account:" + email, kTooManyCodeChecks,
              std::max<std::int64_t>(1, live));
        spend(ctx, c, b.codeAddress, "code:address:" + client.address, kTooManyCodeChecks);
        spend(ctx, c, b.codeAddress.network(), "code:network:" + client.network, kTooManyCodeChecks);
    }
    const std::string hash = codeHash(purpose, email, otp);
    Checked out;
    for (const auto& k : codes)
        if (!k.hash.empty() && crypto::equalConstantTime(k.hash, hash)) {
            out.result = now >= k.expires ? CodeCheck::Expired : CodeCheck::Ok;
            out.match = k;
            return out;
        }
    out.result = codes.empty() ? CodeCheck::Missing : live == 0 ? CodeCheck::Expired : CodeCheck::Wrong;
    if (own && live > 0) {
        c.exec("UPDATE code_handles SET misses = misses + 1 WHERE handle_hash = ?", {Cell::of(handle->hash)});
        if (handle->misses + 1 >= kHandleMisses)
            ctx.limits.noteSpent(spentCodeNote(handle->hash), handle->expires, now);
    }
    return out;
}

void throwForCode(CodeCheck r) {
    switch (r) {
        case CodeCheck::Ok:
            return;
        case CodeCheck::Expired:
            throw authError(400, "OTP_EXPIRED", "OTP expired");
        default:
            throw authError(400, "INVALID_OTP", "Invalid OTP");
    }
}

std::string stamp(Context& ctx) {
    return isoUtc(ctx.now());
}

// A sign-up of an address not verified yet: the password and name it came with, where it came from.
// A code proves the inbox; it does not choose whose password the account gets: with a handle, the
// address takes that handle's sign-up; without one, the sign-up that mailed the code, and only where
// that sign-up came from or while no other waits (see verifyEmail).
struct SignUpAttempt {
    std::string id, passwordHash, name, origin;
    std::int64_t expires = 0;
};

const char* kAttemptColumns = "id, password_hash, name, origin, expires_at";

SignUpAttempt readAttempt(const Row& row) {
    return SignUpAttempt{row[0].asText(), row[1].asText(), row[2].asText(), row[3].asText(), row[4].asInt()};
}

// The live sign-ups of the address that were mailed a code (or all: with those of a verified
// address), newest first.
std::vector<SignUpAttempt> signUpAttempts(Context& ctx, Connection& c, const std::string& email,
                                          int most = 100, bool mailedOnly = true) {
    auto r = c.exec(std::string("SELECT ") + kAttemptColumns +
                        " FROM sign_up_attempts WHERE email = ? AND mailed >= ? AND expires_at > ? "
                        "ORDER BY created_at DESC, id LIMIT ?",
                    {Cell::of(email), Cell::of(static_cast<std::int64_t>(mailedOnly ? 1 : 0)),
                     Cell::of(ctx.now()), Cell::of(static_cast<std::int64_t>(most))});
    std::vector<SignUpAttempt> out;
    for (const auto& row : r.rows) out.push_back(readAttempt(row));
    return out;
}

// The live sign-up of the address that was mailed a code, by its id; none for "".
std::optional<SignUpAttempt> attemptById(Context& ctx, Connection& c, const std::string& email,
                                         const std::string& id) {
    if (id.empty()) return std::nullopt;
    auto r = c.exec(std::string("SELECT ") + kAttemptColumns +
                        " FROM sign_up_attempts WHERE id = ? AND email = ? AND mailed = 1 AND expires_at > ?",
                    {Cell::of(id), Cell::of(email), Cell::of(ctx.now())});
    if (r.rows.empty()) return std::nullopt;
    return readAttempt(r.rows[0]);
}

// Ends what waits for a code of the purpose: its handles and its codes (a verification: its sign-ups too).
void endCodes(Connection& c, const std::string& email, const char* purpose) {
    c.exec("DELETE FROM code_handles WHERE email = ? AND purpose = ?", {Cell::of(email), Cell::of(purpose)});
    c.exec("DELETE FROM mailed_codes WHERE email = ? AND purpose = ?", {Cell::of(email), Cell::of(purpose)});
    if (std::string(purpose) == kVerification)
        c.exec("DELETE FROM sign_up_attempts WHERE email = ?", {Cell::of(email)});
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
    inTransaction(*ctx.store, [&](Connection& c) { payNewHandle(ctx, c, email, client); });
    const std::string hash = crypto::hashPassword(password);
    std::string accountId, standIn, handle;
    auto attempt = [&](Connection& c) {
        auto existing = findUser(c, email);
        if (!existing) {
            accountId = crypto::uuid4();
            // Sign-ups left from an account deleted since are no one's.
            endCodes(c, email, kVerification);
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
            "VALUES (?, ?, ?, ?, ?, '', 0, 0, 0, ?, ?, ?, '')",
            {Cell::of(id), Cell::of(email), Cell::of(hash), Cell::of(name), Cell::of(client.address),
             Cell::of(static_cast<std::int64_t>(verified ? 0 : 1)), Cell::of(nowMicros(ctx)),
             Cell::of(ctx.now() + kSignUpSeconds)});
        standIn = standInId(c, accountId);
        handle = newHandle(ctx, c, email, kVerification, id, ctx.now() + kSignUpSeconds);
        const std::string code = keepCode(ctx, c, email, kVerification, handle, id, !verified);
        if (!verified) return mailCode(ctx, email, kVerification, code);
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

// Notes a device proof that a sign-in named but that is no live one of its account (ended, or
// replaced by a newer one), so that the gate no longer gives it a queue of its own: it would let a
// holder of ended proofs past the client's pace once per proof. Only proofs this server gave for the
// address are noted, for a budget's span; a sign-in naming one after that is noted again.
std::string endedProofNote(const std::string& proof) {
    return "sign-in:ended-proof:" + proofHash(proof);
}
void noteEndedProof(Context& ctx, const std::string& email, const std::string& proof) {
    if (signedFor(ctx, kProofKind, email, proof))
        ctx.limits.noteSpent(endedProofNote(proof), ctx.now() + ctx.settings.budgets.signInAddress.seconds,
                             ctx.now());
}

// A client whose failed sign-ins spent its budget (or its network's) is paced, not refused: its
// sign-ins go one a second, in turn, and only those that would wait longer than the pace allows are
// refused. So guessing from it slows to a crawl, and a flood takes no lane time. A sign-in with a
// device proof of the account waits in the proof's own queue, which nothing but that proof fills, and
// is refused only for the proof's own failures. Without one, an account that signed in from the
// client before (and has not failed there since, but for a typo or two: Limits::kKnownFailures)
// waits in a queue of its own there.
GateVerdict signInGate(Context& ctx, const HttpRequest& req) {
    const ClientKeys client = clientKeys(req.remote);
    for (const std::string& key :
         {"sign-in:network:" + client.network, "sign-in:address:" + client.address}) {
        if (!ctx.limits.knownSpent(key, ctx.now())) continue;
        std::string queue = key;
        const Named named = namedIn(req);
        if (named.email && signedFor(ctx, kProofKind, *named.email, named.deviceProof) &&
            !ctx.limits.knownSpent(endedProofNote(named.deviceProof), ctx.now())) {
            queue = "sign-in:proof:" + proofHash(named.deviceProof);
            if (auto refusal = knownSpent(ctx, queue, kTooManySignIns)) return refusal;
        } else if (named.email && ctx.limits.knownSignIn(*named.email, client.address, ctx.now())) {
            queue = "sign-in:known:" + *named.email + "\n" + client.address;
        }
        GateVerdict verdict;
        if (auto wait = ctx.limits.pace(queue, std::chrono::steady_clock::now()))
            verdict.wait = *wait;
        else
            verdict.refusal = tooManyRequests(kTooManySignIns, Limits::kPaceMaxWait.count() / 1000);
        return verdict;
    }
    return {};
}

// A sign-in with a live device proof of the account counts its failure against that proof alone,
// before the password is checked, and no budget that other clients spend refuses it. Without one it
// is untrusted: it takes one use of the account's budget from this client and, unless the account
// signed in from this client before, one of the account's own; both refuse once spent, but only that
// account. The client's budget and its network's only count: once spent, the gate paces the client
// (see signInGate). A right password gives them back and lifts the account's locks; it answers a new
// device proof, and the one it came with ends.
HttpReply signIn(Context& ctx, const HttpRequest& req) {
    Json body = parseBody(req);
    std::string email = normalEmail(body);
    std::string password = textMember(body, "password");
    const std::string proof = textMember(body, "deviceProof", false);
    const Budgets& budgets = ctx.settings.budgets;
    const ClientKeys client = clientKeys(req.remote);
    const std::string accountKey = "sign-in:account:" + email,
                      pairKey = "sign-in:pair:" + email + "\n" + client.address,
                      addressKey = "sign-in:address:" + client.address,
                      networkKey = "sign-in:network:" + client.network;
    std::optional<User> user;
    std::string trusted;  // the kept hash of the sign-in's live device proof
    std::vector<SignUpAttempt> waiting;
    inTransaction(*ctx.store, [&](Connection& c) {
        user = findUser(c, email);
        if (user) trusted = validProof(ctx, c, user->id, proof);
        if (!trusted.empty()) {
            spend(ctx, c, budgets.signInProof, "sign-in:proof:" + trusted, kTooManySignIns);
        } else {
            spend(ctx, c, budgets.signInAccountAddress, pairKey, kTooManySignIns);
            if (!user || !knownAddress(ctx, c, user->id, client.address))
                spend(ctx, c, budgets.signInAccount, accountKey, kTooManySignIns);
            ctx.limits.spend(c, budgets.signInAddress, addressKey, ctx.now());
            ctx.limits.spend(c, budgets.signInAddress.network(), networkKey, ctx.now());
        }
        if (user) waiting = signUpAttempts(ctx, c, email, kSignUpsChecked, false);
    });
    if (trusted.empty() && !proof.empty()) noteEndedProof(ctx, email, proof);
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
        if (trusted.empty())
            ctx.limits.noteSignInFailure(email, client.address,
                                         ctx.now() + budgets.signInAccountAddress.seconds, ctx.now());
        serverLog("sign_in_failed", {});
        throw authError(401, "INVALID_EMAIL_OR_PASSWORD", "Invalid email or password");
    }
    auto reply = inTransaction(*ctx.store, [&](Connection& c) -> std::optional<HttpReply> {
        if (trusted.empty()) {
            ctx.limits.refund(c, addressKey);
            ctx.limits.refund(c, networkKey);
        } else {
            ctx.limits.reset(c, "sign-in:proof:" + trusted);
        }
        ctx.limits.reset(c, accountKey);
        ctx.limits.reset(c, pairKey);
        ctx.limits.forgetSignInFailures(email, client.address);
        if (!user->verified) return std::nullopt;
        if (!trusted.empty()) c.exec("DELETE FROM device_proofs WHERE proof_hash = ?", {Cell::of(trusted)});
        return sessionReply(ctx, c, *user, req.remote, Json{{"redirect", false}});
    });
    if (!reply) throw authError(403, "EMAIL_NOT_VERIFIED", "Email not verified");
    serverLog("sign_in", {{"user", user->id}});
    return *reply;
}

// A right code verifies the address with a sign-up's password and name, and the other sign-ups end:
// with a handle, the handle's sign-up, whichever sign-up's mail the code came in; without one, the
// sign-up that mailed the code, from where that sign-up came from or while no other waits (else it is
// refused: the sign-up to verify is the one on the device that signed up). See checkCode for what a
// check compares and pays.
HttpReply verifyEmail(Context& ctx, const HttpRequest& req) {
    Json body = parseBody(req);
    std::string email = normalEmail(body);
    std::string otp = textMember(body, "otp");
    const std::string handle = textMember(body, "signUpHandle", false);
    const ClientKeys client = clientKeys(req.remote);
    CodeCheck result = CodeCheck::Missing;
    std::optional<ApiError> refusal;
    std::optional<HttpReply> reply;
    inTransaction(*ctx.store, [&](Connection& c) {
        auto user = findUser(c, email);
        const auto own = handleRow(ctx, c, email, kVerification, handle);
        const Checked checked = checkCode(ctx, c, email, kVerification, handle, own, client, otp);
        result = checked.result;
        if (result != CodeCheck::Ok) return;
        std::optional<SignUpAttempt> mine, mailed;
        if (user && !user->verified) {
            if (own) mine = attemptById(ctx, c, email, own->attemptId);
            mailed = attemptById(ctx, c, email, checked.match->attemptId);
        }
        if (!mine && (!handle.empty() || !mailed)) {
            refusal =
                authError(400, "SIGN_UP_ENDED", "This sign-up has ended. Sign up again for a new code.");
            return;
        }
        if (!mine && mailed->origin != client.address && signUpAttempts(ctx, c, email, 2).size() > 1) {
            refusal =
                authError(403, "USE_SIGN_UP_DEVICE",
                          "More than one sign-up waits for this address. Enter the code in the app on the "
                          "device you signed up on.");
            return;
        }
        const SignUpAttempt& a = mine ? *mine : *mailed;
        user->verified = true;
        user->name = a.name;
        user->passwordHash = a.passwordHash;
        user->updatedAt = stamp(ctx);
        c.exec(
            "UPDATE users SET email_verified = ?, name = ?, password_hash = ?, updated_at = ? WHERE id = ?",
            {boolCell(true), Cell::of(a.name), Cell::of(a.passwordHash), Cell::of(user->updatedAt),
             Cell::of(user->id)});
        endCodes(c, email, kVerification);
        reply = sessionReply(ctx, c, *user, req.remote, Json{{"status", true}});
    });
    if (refusal) throw *refusal;
    throwForCode(result);
    serverLog("email_verified", {});
    return *reply;
}

// A reset code to an address with an account; to one without, a notice that no account uses it. Both
// take the same path (a handle, a kept code or its stand-in, a mail written and handed on), so neither
// the answer nor its time tells anything. Through the handle named while it has resends of its own;
// else paid as a new handle (with a device proof of the account: from the proof's budget). Gives the
// answer, with the handle.
HttpReply requestResetCode(Context& ctx, const Json& body, const std::string& email,
                           const std::string& remote) {
    const std::string named = textMember(body, "resetHandle", false),
                      proof = textMember(body, "deviceProof", false);
    const ClientKeys client = clientKeys(remote);
    std::string handle;
    inTransaction(*ctx.store, [&](Connection& c) {
        auto user = findUser(c, email);
        const auto own = handleRow(ctx, c, email, kReset, named);
        handle = handleThrough(
            ctx, c, email, own, named,
            [&] { payNewHandle(ctx, c, email, client, user ? validProof(ctx, c, user->id, proof) : ""); },
            [&] { return newHandle(ctx, c, email, kReset, "", 0); });
        const std::string code = keepCode(ctx, c, email, kReset, handle, "", user.has_value());
        if (user) return mailCode(ctx, email, kReset, code);
        ctx.mailer->send(
            email, "Your Tavix password reset",
            "Someone asked to reset the password of a Tavix account for this e-mail address, but no "
            "account uses it.\n\nIf it was you, perhaps your account uses another address. If it was "
            "not you, you can ignore this message.\n");
        serverLog("mail_sent", {{"purpose", "password-reset-no-account"}});
    });
    return HttpReply::json(200, Json{{"success", true}, {"resetHandle", handle}});
}

// A new code: through the handle named while it has resends of its own, for its sign-up; else paid as
// a new handle (or the one named, renewed), for the handle's sign-up, the newest sign-up from this
// client or else the address's newest. The answer is the same whether or not the address has an
// account or a sign-up waiting: a handle, and a code kept or its stand-in.
HttpReply sendVerification(Context& ctx, const HttpRequest& req) {
    Json body = parseBody(req);
    std::string email = normalEmail(body);
    std::string type = textMember(body, "type", false);
    if (!type.empty() && type != kVerification && type != "forget-password" && type != "sign-in")
        throw ApiError(400, "VALIDATION_ERROR", "Unknown code type.");
    if (type == "forget-password") return requestResetCode(ctx, body, email, req.remote);
    const std::string named = textMember(body, "signUpHandle", false);
    const ClientKeys client = clientKeys(req.remote);
    std::string handle;
    inTransaction(*ctx.store, [&](Connection& c) {
        auto user = findUser(c, email);
        const bool waits = user && !user->verified;
        const auto own = handleRow(ctx, c, email, kVerification, named);
        std::optional<SignUpAttempt> attempt;
        handle = handleThrough(
            ctx, c, email, own, named, [&] { payNewHandle(ctx, c, email, client); },
            [&] {
                if (waits) {
                    const auto attempts = signUpAttempts(ctx, c, email);
                    auto from = std::find_if(attempts.begin(), attempts.end(),
                                             [&](const auto& a) { return a.origin == client.address; });
                    if (from != attempts.end())
                        attempt = *from;
                    else if (!attempts.empty())
                        attempt = attempts.front();
                }
                return newHandle(ctx, c, email, kVerification, attempt ? attempt->id : "",
                                 attempt ? attempt->expires : 0);
            });
        if (own && waits) attempt = attemptById(ctx, c, email, own->attemptId);
        const std::string code =
            keepCode(ctx, c, email, kVerification, handle, attempt ? attempt->id : "", waits && attempt);
        if (waits && attempt) mailCode(ctx, email, kVerification, code);
    });
    return HttpReply::json(200, Json{{"success", true}, {"signUpHandle", handle}});
}

HttpReply requestReset(Context& ctx, const HttpRequest& req) {
    Json body = parseBody(req);
    return requestResetCode(ctx, body, normalEmail(body), req.remote);
}

// A right code sets the new password (see checkCode for what a check compares and pays). The code is
// checked before the new password is hashed, outside the transaction, and checked again then.
HttpReply resetPassword(Context& ctx, const HttpRequest& req) {
    Json body = parseBody(req);
    std::string email = normalEmail(body);
    std::string otp = textMember(body, "otp");
    std::string password = textMember(body, "password");
    const std::string handle = textMember(body, "resetHandle", false);
    checkPassword(password);
    const ClientKeys client = clientKeys(req.remote);
    struct NotHashedYet {};
    std::optional<std::string> hash;
    for (;;) {
        CodeCheck result = CodeCheck::Missing;
        bool changed = false;
        try {
            inTransaction(*ctx.store, [&](Connection& c) {
                auto user = findUser(c, email);
                const auto own = handleRow(ctx, c, email, kReset, handle);
                result = checkCode(ctx, c, email, kReset, handle, own, client, otp).result;
                if (result != CodeCheck::Ok || !user) return;
                // Undoes what the check took: it is taken again with the hash.
                if (!hash) throw NotHashedYet{};
                // The code proves the inbox, so the address counts as verified; old sessions, codes and
                // the sign-ups still waiting end.
                c.exec("UPDATE users SET password_hash = ?, email_verified = ?, updated_at = ? WHERE id = ?",
                       {Cell::of(*hash), boolCell(true), Cell::of(stamp(ctx)), Cell::of(user->id)});
                c.exec("DELETE FROM sessions WHERE user_id = ?", {Cell::of(user->id)});
                endCodes(c, email, kReset);
                endCodes(c, email, kVerification);
                // The owner proved the inbox: a stranger's lock on the account ends.
                ctx.limits.reset(c, "sign-in:account:" + email);
                ctx.limits.resetPrefix(c, "sign-in:pair:" + email + "\n");
                changed = true;
            });
        } catch (const NotHashedYet&) {
            hash = crypto::hashPassword(password);
            continue;
        }
        throwForCode(changed ? CodeCheck::Ok : result == CodeCheck::Ok ? CodeCheck::Missing : result);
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
              "CREATE INDEX known_addresses_seen ON known_addresses (seen_at)"}},
            {"accounts",
             5,
             // The handle of every request that mailed a code, with its own misses and resends; every
             // code mailed (or its stand-in), kept until it expires or is used, none replacing
             // another; the device proofs of the accounts; and the key that signs handles and proofs.
             // The codes waiting from before move over, a sign-up's under its handle.
             {"CREATE TABLE code_handles (handle_hash TEXT PRIMARY KEY, email TEXT NOT NULL, purpose TEXT "
              "NOT "
              "NULL, attempt_id TEXT NOT NULL, misses BIGINT NOT NULL, resends BIGINT NOT NULL, active_until "
              "BIGINT NOT NULL, expires_at BIGINT NOT NULL)",
              "CREATE INDEX code_handles_email ON code_handles (email, purpose)",
              "CREATE INDEX code_handles_expiry ON code_handles (expires_at)",
              "CREATE TABLE mailed_codes (id TEXT PRIMARY KEY, email TEXT NOT NULL, purpose TEXT NOT NULL, "
              "handle_hash TEXT NOT NULL, attempt_id TEXT NOT NULL, code_hash TEXT NOT NULL, expires_at "
              "BIGINT "
              "NOT NULL, mailed_at BIGINT NOT NULL)",
              "CREATE INDEX mailed_codes_email ON mailed_codes (email, purpose, mailed_at)",
              "CREATE INDEX mailed_codes_handle ON mailed_codes (handle_hash, mailed_at)",
              "CREATE INDEX mailed_codes_expiry ON mailed_codes (expires_at)",
              "CREATE TABLE device_proofs (proof_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES "
              "users(id) ON DELETE CASCADE, created_at BIGINT NOT NULL, expires_at BIGINT NOT NULL)",
              "CREATE INDEX device_proofs_user ON device_proofs (user_id, created_at)",
              "CREATE INDEX device_proofs_expiry ON device_proofs (expires_at)",
              "INSERT INTO server_keys (name, value) VALUES ('code-handles', {NEW_KEY})",
              "INSERT INTO code_handles (handle_hash, email, purpose, attempt_id, misses, resends, "
              "active_until, "
              "expires_at) SELECT handle_hash, email, 'email-verification', id, 0, 0, code_expires_at, "
              "expires_at FROM sign_up_attempts WHERE handle_hash <> ''",
              "INSERT INTO mailed_codes (id, email, purpose, handle_hash, attempt_id, code_hash, expires_at, "
              "mailed_at) SELECT 'sign-up-' || id, email, 'email-verification', handle_hash, id, code_hash, "
              "code_expires_at, created_at FROM sign_up_attempts WHERE code_hash <> ''",
              "INSERT INTO mailed_codes (id, email, purpose, handle_hash, attempt_id, code_hash, expires_at, "
              "mailed_at) SELECT 'reset-' || email, email, 'password-reset', '', '', code_hash, expires_at, "
              "expires_at * 1000000 FROM email_codes WHERE purpose = 'password-reset'",
              "DELETE FROM email_codes"}}};
    }
    void install(Context& ctx) override {
        ctx.routes[{"POST", "/api/auth/sign-up/email"}] = signUp;
        ctx.routes[{"POST", "/api/auth/sign-in/email"}] = signIn;
        ctx.routeGates[{"POST", "/api/auth/sign-in/email"}] = signInGate;
        auto mails = [](GatePass pass) { return spentClientGate("mail:", kTooManyMails, std::move(pass)); };
        auto checks = [](GatePass pass) {
            return spentClientGate("code:", kTooManyCodeChecks, std::move(pass));
        };
        ctx.routeGates[{"POST", "/api/auth/sign-up/email"}] = mails({{}, spentMailNote});
        ctx.routeGates[{"POST", "/api/auth/email-otp/send-verification-otp"}] =
            mails({{&Named::signUpHandle, &Named::resetHandle}, spentMailNote, true});
        ctx.routeGates[{"POST", "/api/auth/email-otp/request-password-reset"}] =
            mails({{&Named::resetHandle}, spentMailNote, true});
        ctx.routeGates[{"POST", "/api/auth/email-otp/verify-email"}] =
            checks({{&Named::signUpHandle}, spentCodeNote});
        ctx.routeGates[{"POST", "/api/auth/email-otp/reset-password"}] =
            checks({{&Named::resetHandle}, spentCodeNote});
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
            c.exec("DELETE FROM sign_up_attempts WHERE expires_at <= ?", {Cell::of(now)});
            c.exec("DELETE FROM code_handles WHERE expires_at <= ?", {Cell::of(now)});
            // A code is kept a day past its time, so that typing it late is told it expired.
            c.exec("DELETE FROM mailed_codes WHERE expires_at <= ?", {Cell::of(now - 24 * 3600)});
            c.exec("DELETE FROM device_proofs WHERE expires_at <= ?", {Cell::of(now)});
            c.exec("DELETE FROM known_addresses WHERE seen_at <= ?",
                   {Cell::of(now - ctx.settings.sessionSeconds)});
        });
        // The sign-ins of other instances on the database since the last round.
        ctx.housekeeping.push_back(loadSignIns);
        ctx.startup.push_back(loadSignIns);
        ctx.startup.push_back([](Context& ctx, Connection& c) {
            auto r = c.exec("SELECT value FROM server_keys WHERE name = 'code-handles'");
            if (r.rows.empty()) throw std::runtime_error("the key of the code handles is missing");
            ctx.authKey = r.rows[0][0].asText();
        });
        ctx.onAccountDeleted.push_back([](Connection& c, const std::string& userId) {
            auto r = c.exec("SELECT email FROM users WHERE id = ?", {Cell::of(userId)});
            for (const auto& row : r.rows)
                for (const char* purpose : {kVerification, kReset}) endCodes(c, row[0].asText(), purpose);
            c.exec("DELETE FROM device_proofs WHERE user_id = ?", {Cell::of(userId)});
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
    ctx.limits.noteSignIn(r.rows[0][0].asText(), address, ctx.now() + ctx.settings.sessionSeconds, ctx.now());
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
