// Desktop Google sign-in. The app sends the browser to the start page with its loopback return
// address, its state and the S256 challenge of a verifier it keeps. The start page sends the browser
// on to Google (an OpenID Connect provider configured by issuer, client id and secret); Google's
// answer comes back to the callback, which finds or makes the account and sends the browser to the
// app with a one-time code. The app trades the code and the verifier for a session at the exchange.
//
// Without a configured provider the start page sends the browser back with error=not_configured.
// The return address must be http on the loopback host (the page never redirects anywhere else);
// flows and codes are stored only as hashes, expire after 10 and 5 minutes and work once.
#include <curl/curl.h>
#include <openssl/sha.h>

#include <algorithm>
#include <map>
#include <memory>

#include "server/auth/crypto.h"
#include "server/core/context.h"
#include "server/core/log.h"

namespace tavix::server {
namespace {

// Both lifetimes are added to ctx.now() when a row is stored, and a row counts as live while
// expires_at is greater than now. A flow stored at 1000 expires at 1600: the callback still finds
// it at 1599 and no longer at 1600.
constexpr std::int64_t kFlowSeconds = 600;
constexpr std::int64_t kCodeSeconds = 300;
const char* kCallbackPath = "/api/v1/desktop-auth/google/callback";

using Params = std::map<std::string, std::string>;

// Returns -1 for a character that is no hexadecimal digit; percentDecode tests for this before it
// combines two digits.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes a query component, including '+' as a space. A '%' without two hexadecimal digits after
// it is kept as it stands instead of failing: "a%20b" gives "a b", while "50%" and "%zz" come out
// unchanged.
std::string percentDecode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Keeps letters, digits and "-_.~" and writes other bytes as %XX, so a space becomes %20 and not
// '+'. The loop variable is an unsigned char because a negative char would make c >> 4 index
// outside the digit table; byte 0xC3 gives "%C3".
std::string percentEncode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The first value of each parameter of a query string.
Params parseQuery(const std::string& query) {
    Params out;
    std::size_t start = 0;
    // The last part ends at query.size(), which sets start to size + 1 and ends the loop. An empty
    // query takes one pass and adds nothing.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string part = query.substr(start, end - start);
        if (!part.empty()) {
            const auto eq = part.find('=');
            // Splitting on '&' and '=' comes before decoding, so an encoded %26 or %3D stays part
            // of its key or value. A part without '=' becomes a key with an empty value, since
            // substr(0, npos) takes the whole part.
            const std::string key = percentDecode(part.substr(0, eq));
            const std::string value = eq == std::string::npos ? "" : percentDecode(part.substr(eq + 1));
            // emplace leaves an existing key alone, so "state=a&state=b" yields "a".
            out.emplace(key, value);
        }
        start = end + 1;
    }
    return out;
}

std::string withQuery(const std::string& url,
                      const std::vector<std::pair<std::string, std::string>>& params) {
    std::string out = url + (url.find('?') == std::string::npos ? "?" : "&");
    bool first = true;
    for (const auto& [k, v] : params) {
        if (!first) out += '&';
        first = false;
        out += percentEncode(k) + "=" + percentEncode(v);
    }
    return out;
}

HttpReply redirect(const std::string& location) {
    HttpReply r;
    r.status = 302;
    r.contentType = "text/plain; charset=utf-8";
    r.body = "Redirecting";
    r.headers.emplace_back("Location", location);
    // The Location can carry a one-time code or a flow value, so the reply must not be kept by a
    // cache.
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

// An http address on the loopback host with a port, as the app's listener has.
bool loopbackReturn(const std::string& uri) {
    // Each prefix ends with the colon before the port, so a longer host name such as
    // "localhost.example" does not match.
    static const std::vector<std::string> hosts = {"http://localhost:", "http://127.0.0.1:", "http://[::1]:"};
    for (const auto& h : hosts) {
        if (uri.rfind(h, 0) != 0) continue;
        std::string rest = uri.substr(h.size());
        const auto slash = rest.find('/');
        const std::string port = rest.substr(0, slash);
        const std::string path = slash == std::string::npos ? "" : rest.substr(slash);
        if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit))
            return false;
        if (std::stoi(port) < 1 || std::stoi(port) > 65535) return false;
        // Without '?' or '#' in the path, the answer parameters added by withQuery start a query
        // of their own and cannot end up inside a fragment.
        return path.find_first_of("?#") == std::string::npos;
    }
    return false;
}

bool base64UrlText(const std::string& s) {
    return std::all_of(s.begin(), s.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

// Outbound requests to the provider: TLS verified; plain http only to the loopback host.
struct Fetched {
    long status = 0;
    std::string body;
};

// The loopback prefixes include the colon, so a plain http provider address needs an explicit
// port, and a host that merely begins with "localhost" is refused.
bool allowedProviderUrl(const std::string& url) {
    if (url.rfind("https://", 0) == 0) return true;
    return url.rfind("http://127.0.0.1:", 0) == 0 || url.rfind("http://localhost:", 0) == 0 ||
           url.rfind("http://[::1]:", 0) == 0;
}

// The libcurl write callback; out is the std::string given as CURLOPT_WRITEDATA. Returning fewer
// bytes than were offered makes libcurl abort the transfer, so an answer above 1 MiB ends in
// fetch's exception rather than in a truncated body.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    auto* s = static_cast<std::string*>(out);
    if (s->size() + size * n > 1024 * 1024) return 0;
    s->append(data, size * n);
    return size * n;
}

// Performs one blocking request: a GET when form is null, else a POST of the form body. It throws
// when the transfer fails, but an HTTP error status is returned in Fetched for fetchJson to judge.
Fetched fetch(const std::string& url, const std::string* form, const std::string& caFile) {
    if (!allowedProviderUrl(url)) throw std::runtime_error("provider address refused");
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw std::runtime_error("no HTTP client");
    Fetched f;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    // The address check above covers just the URL passed in. Following a redirect would reach an
    // address that has not been through it, and readIdToken relies on the token coming from the
    // endpoint that was asked.
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
    // Keeps libcurl from using signals for timeouts, which matters in a process with several
    // threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &f.body);
    struct curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
    // libcurl keeps a pointer to the header list and does not copy it, so the list has to outlive
    // curl_easy_perform.
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(headers, curl_slist_free_all);
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    if (form) {
        // CURLOPT_POSTFIELDS turns the request into a POST and does not copy the data, so the
        // caller's string must stay unchanged until the transfer is over.
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, form->c_str());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(form->size()));
    }
    const CURLcode rc = curl_easy_perform(curl.get());
    if (rc != CURLE_OK)
        throw std::runtime_error(std::string("provider unreachable: ") + curl_easy_strerror(rc));
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &f.status);
    return f;
}

// Fetches a JSON object or throws. Parsing runs without exceptions, so a body that is not JSON
// yields a discarded value and ends in the same error as a status of 400 or more. The message
// carries the status and not the body, so the answer's content stays out of the log.
Json fetchJson(const Context& ctx, const std::string& url, const std::string* form = nullptr) {
    const Fetched f = fetch(url, form, ctx.settings.outboundCaFile);
    Json j = Json::parse(f.body, nullptr, false);
    if (f.status >= 400 || j.is_discarded() || !j.is_object())
        throw std::runtime_error("provider answered " + std::to_string(f.status));
    return j;
}

// Maps the URL alphabet to the standard one, restores the padding and decodes; a character outside
// the alphabet throws.
std::string decodeBase64Url(std::string s) {
    std::replace(s.begin(), s.end(), '-', '+');
    std::replace(s.begin(), s.end(), '_', '/');
    while (s.size() % 4) s += '=';
    static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string result;
    // bits is the count of unread bits minus 8, so a byte is ready once it reaches 0. For "TWE": T
    // (19) leaves -2; W (22) gives 4 and 1238 >> 4 = 77, 'M'; E (4) gives 2 and 79236 >> 2, masked
    // to 8 bits, is 97, 'a'. The two bits left over are dropped and the result is "Ma".
    int val = 0, bits = -8;
    for (char c : s) {
        if (c == '=') break;
        const auto pos = chars.find(c);
        if (pos == std::string::npos) throw std::runtime_error("bad base64");
        val = (val << 6) + static_cast<int>(pos);
        bits += 6;
        if (bits >= 0) {
            result += static_cast<char>((val >> bits) & 0xFF);
            bits -= 8;
        }
    }
    return result;
}

struct GoogleUser {
    std::string email, name;
};

// The ID token comes straight from the token endpoint over a verified TLS connection (no redirects),
// so the connection vouches for it, as OpenID Connect allows for a token received directly from the
// token endpoint: its issuer, audience and expiry are checked and its signature is not.
GoogleUser readIdToken(Context& ctx, const GoogleSettings& g, const std::string& idToken) {
    const auto first = idToken.find('.');
    const auto second = idToken.find('.', first == std::string::npos ? 0 : first + 1);
    if (first == std::string::npos || second == std::string::npos)
        throw std::runtime_error("malformed ID token");
    const Json claims =
        Json::parse(decodeBase64Url(idToken.substr(first + 1, second - first - 1)), nullptr, false);
    if (!claims.is_object()) throw std::runtime_error("malformed ID token");
    if (claims.value("iss", std::string()) != g.issuer)
        throw std::runtime_error("ID token of another issuer");
    // The audience may be a single string or an array of strings; in an array it is enough that
    // our client id is among them.
    const Json aud = claims.value("aud", Json());
    const bool forUs = (aud.is_string() && aud == g.clientId) ||
                       (aud.is_array() && std::find(aud.begin(), aud.end(), Json(g.clientId)) != aud.end());
    if (!forUs) throw std::runtime_error("ID token for another client");
    // claims is const, and operator[] on a const object requires the key to exist, so contains()
    // has to come first. An expiry equal to the current time already counts as expired.
    if (!claims.contains("exp") || !claims["exp"].is_number() || claims["exp"].get<double>() <= ctx.now())
        throw std::runtime_error("ID token expired");
    // Both the boolean true and the string "true" are accepted. A missing claim counts as false,
    // because findOrMakeUser gives access to an existing account on the strength of this address.
    const Json verified = claims.value("email_verified", Json(false));
    if (!claims.contains("email") || !claims["email"].is_string() ||
        !(verified == Json(true) || verified == Json("true")))
        throw std::runtime_error("no verified e-mail address");
    GoogleUser u;
    u.email = claims["email"].get<std::string>();
    std::transform(u.email.begin(), u.email.end(), u.email.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    u.name = claims.value("name", std::string());
    return u;
}

// Used for the authorization request and again for the token request. OAuth requires both to name
// the same redirect address, so the two calls must produce identical text. A configured public URL
// takes precedence over the request's Host header.
std::string callbackUrl(Context& ctx, const HttpRequest& req) {
    if (!ctx.settings.publicUrl.empty()) return ctx.settings.publicUrl + kCallbackPath;
    return "https://" + req.header("host") + kCallbackPath;
}

// Checks the app's request, stores it as a flow and sends the browser to the provider. Until the
// return address has passed its check an error is answered directly; after that, errors travel
// back to the app through the browser.
HttpReply start(Context& ctx, const HttpRequest& req) {
    const Params q = parseQuery(req.query);
    const std::string returnTo = q.count("redirect_uri") ? q.at("redirect_uri") : "";
    if (!loopbackReturn(returnTo))
        throw ApiError(400, "INVALID_REDIRECT_URI", "The return address must be http on the loopback host.");
    const std::string state = q.count("state") ? q.at("state") : "";
    const std::string challenge = q.count("code_challenge") ? q.at("code_challenge") : "";
    const auto back = [&](const std::string& error) {
        return redirect(withQuery(returnTo, {{"error", error}, {"state", state}}));
    };
    // An S256 challenge is a 32-byte digest in base64url: 256 bits at 6 per character make 43
    // characters without padding. A different length could never match in exchange.
    if (state.empty() || state.size() > 256 || challenge.size() != 43 || !base64UrlText(challenge))
        return back("invalid_request");
    const auto& g = ctx.settings.google;
    if (!g) return back("not_configured");
    Json discovery;
    try {
        discovery = fetchJson(ctx, g->issuer + "/.well-known/openid-configuration");
        // OpenID Connect discovery requires the document to name the issuer it was fetched for;
        // the comparison is exact, so even a trailing slash makes a difference.
        if (discovery.value("issuer", std::string()) != g->issuer)
            throw std::runtime_error("issuer mismatch");
    } catch (const std::exception& e) {
        serverLog("desktop_auth_error", {{"step", "discovery"}, {"error", e.what()}});
        return back("server_error");
    }
    // The provider gets this random value as its state, while the app's own state waits in the
    // flow row. The row holds the hash, so the value needed to continue the sign-in cannot be read
    // from the database.
    const std::string flow = crypto::base64Url(crypto::randomBytes(32));
    {
        auto lease = ctx.store->acquire();
        // Abandoned sign-ins leave rows behind; each new start clears those that have expired. The
        // connection is acquired after the discovery request, so it is not held during a slow
        // network call.
        lease->exec("DELETE FROM desktop_auth_flows WHERE expires_at <= ?", {Cell::of(ctx.now())});
        lease->exec(
            "INSERT INTO desktop_auth_flows (flow_hash, return_to, app_state, challenge, expires_at) "
            "VALUES (?, ?, ?, ?, ?)",
            {Cell::of(crypto::sha256Hex(flow)), Cell::of(returnTo), Cell::of(state), Cell::of(challenge),
             Cell::of(ctx.now() + kFlowSeconds)});
    }
    return redirect(withQuery(discovery.value("authorization_endpoint", std::string()),
                              {{"response_type", "code"},
                               {"client_id", g->clientId},
                               {"redirect_uri", callbackUrl(ctx, req)},
                               {"scope", "openid email profile"},
                               {"state", flow},
                               {"prompt", "select_account"}}));
}

// Returns the id of the account with this address, creating one if there is none. Lookup and write
// share a transaction. The address must already be verified and in lower case, as readIdToken
// delivers it.
std::string findOrMakeUser(Context& ctx, const GoogleUser& gu) {
    return inTransaction(*ctx.store, [&](Connection& c) {
        auto r = c.exec("SELECT id, email_verified FROM users WHERE email = ?", {Cell::of(gu.email)});
        const std::string stamp = isoUtc(ctx.now());
        if (!r.rows.empty()) {
            // Google has verified the address. An account that waited for its code takes no password
            // from any of its sign-ups (anyone may have made them) and its name from Google; those
            // sign-ups end.
            c.exec(
                "UPDATE users SET name = CASE WHEN email_verified THEN name ELSE ? END, password_hash = CASE "
                "WHEN email_verified THEN password_hash ELSE '!' END, email_verified = ?, updated_at = ? "
                "WHERE id = ?",
                {Cell::of(gu.name), Cell::of(static_cast<std::int64_t>(1)), Cell::of(stamp),
                 Cell::of(r.rows[0][0].asText())});
            c.exec("DELETE FROM sign_up_attempts WHERE email = ?", {Cell::of(gu.email)});
            return r.rows[0][0].asText();
        }
        const std::string id = crypto::uuid4();
        // No password: "!" is no Argon2id hash, so no password ever matches it.
        c.exec(
            "INSERT INTO users (id, email, name, password_hash, email_verified, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            {Cell::of(id), Cell::of(gu.email), Cell::of(gu.name), Cell::of(std::string("!")),
             Cell::of(static_cast<std::int64_t>(1)), Cell::of(stamp), Cell::of(stamp)});
        return id;
    });
}

// Takes the provider's answer: uses up the flow, trades the provider's code for an ID token,
// resolves the account and issues our own one-time code. The app's return address and state come
// from the stored flow, not from this request.
HttpReply callback(Context& ctx, const HttpRequest& req) {
    const Params q = parseQuery(req.query);
    const std::string flow = q.count("state") ? q.at("state") : "";
    std::string returnTo, appState, challenge;
    {
        auto lease = ctx.store->acquire();
        auto r = lease->exec(
            "SELECT return_to, app_state, challenge FROM desktop_auth_flows WHERE flow_hash = ? AND "
            "expires_at > ?",
            {Cell::of(crypto::sha256Hex(flow)), Cell::of(ctx.now())});
        // The flow is removed before anything else is decided, so reloading the callback page
        // finds no row, even if the first attempt failed later on.
        lease->exec("DELETE FROM desktop_auth_flows WHERE flow_hash = ?",
                    {Cell::of(crypto::sha256Hex(flow))});
        if (flow.empty() || r.rows.empty())
            throw ApiError(400, "INVALID_STATE", "This sign-in has expired. Start again in the app.");
        returnTo = r.rows[0][0].asText();
        appState = r.rows[0][1].asText();
        challenge = r.rows[0][2].asText();
    }
    const auto back = [&](const std::string& error) {
        return redirect(withQuery(returnTo, {{"error", error}, {"state", appState}}));
    };
    // The provider's error reaches the app only if it looks like a plain code: "access_denied"
    // passes, while text with capitals, spaces or more than 64 characters is replaced by
    // "server_error".
    if (q.count("error")) {
        std::string error = q.at("error");
        if (error.size() > 64 || !std::all_of(error.begin(), error.end(),
                                              [](unsigned char c) { return std::islower(c) || c == '_'; }))
            error = "server_error";
        return back(error);
    }
    if (!q.count("code") || !ctx.settings.google) return back("server_error");
    const auto& g = *ctx.settings.google;
    std::string userId;
    try {
        const Json discovery = fetchJson(ctx, g.issuer + "/.well-known/openid-configuration");
        // The values are encoded one by one because a '&', '=' or '+' inside the code or secret
        // would otherwise change the form. The string must outlive the request below, which
        // receives a pointer to it.
        const std::string form = "grant_type=authorization_code&code=" + percentEncode(q.at("code")) +
                                 "&redirect_uri=" + percentEncode(callbackUrl(ctx, req)) +
                                 "&client_id=" + percentEncode(g.clientId) +
                                 "&client_secret=" + percentEncode(g.clientSecret);
        const Json tokens = fetchJson(ctx, discovery.value("token_endpoint", std::string()), &form);
        if (!tokens.contains("id_token") || !tokens["id_token"].is_string())
            throw std::runtime_error("no ID token");
        // readIdToken runs first and throws on a bad token, so findOrMakeUser writes nothing for
        // it.
        userId = findOrMakeUser(ctx, readIdToken(ctx, g, tokens["id_token"].get<std::string>()));
    } catch (const std::exception& e) {
        serverLog("desktop_auth_error", {{"step", "token"}, {"error", e.what()}});
        return back("server_error");
    }
    // This code is separate from the provider's. It is stored with the challenge from the flow, so
    // exchange can require the verifier belonging to the app that started this sign-in.
    const std::string code = crypto::base64Url(crypto::randomBytes(32));
    {
        auto lease = ctx.store->acquire();
        lease->exec("DELETE FROM desktop_auth_codes WHERE expires_at <= ?", {Cell::of(ctx.now())});
        lease->exec(
            "INSERT INTO desktop_auth_codes (code_hash, user_id, challenge, expires_at) VALUES (?, ?, ?, ?)",
            {Cell::of(crypto::sha256Hex(code)), Cell::of(userId), Cell::of(challenge),
             Cell::of(ctx.now() + kCodeSeconds)});
    }
    return redirect(withQuery(returnTo, {{"code", code}, {"state", appState}}));
}

// Trades code and verifier for a session token. Malformed, unknown, expired and mismatched input
// get the same error, so the reply does not tell which check failed. An empty body is read as {}
// and fails for its missing fields.
HttpReply exchange(Context& ctx, const HttpRequest& req) {
    const Json body = Json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
    const auto invalid = [] {
        return ApiError(400, "INVALID_CODE", "The sign-in code is invalid or has expired.");
    };
    if (!body.is_object() || !body.contains("code") || !body["code"].is_string() ||
        !body.contains("code_verifier") || !body["code_verifier"].is_string())
        throw invalid();
    const std::string code = body["code"].get<std::string>();
    const std::string verifier = body["code_verifier"].get<std::string>();
    // One try: the code is gone whether the verifier matches or not.
    const Cell hash = Cell::of(crypto::sha256Hex(code));
    // The transaction just reads and deletes the row. Expiry and verifier are checked after it has
    // finished, so the exception for a failed check cannot undo the delete.
    const auto row = inTransaction(*ctx.store, [&](Connection& c) -> std::optional<Row> {
        auto r = c.exec("SELECT user_id, challenge, expires_at FROM desktop_auth_codes WHERE code_hash = ?",
                        {hash});
        if (r.rows.empty()) return std::nullopt;
        c.exec("DELETE FROM desktop_auth_codes WHERE code_hash = ?", {hash});
        return r.rows[0];
    });
    if (!row) throw invalid();
    // The challenge encodes the 32 raw digest bytes, so the hexadecimal text from sha256Hex would
    // not match; the digest is computed here and encoded without padding.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    const std::string expected =
        crypto::base64Url(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
    if ((*row)[2].asInt() <= ctx.now() || !crypto::equalConstantTime(expected, (*row)[1].asText()))
        throw invalid();
    // The token itself appears just in this reply; the sessions table gets its hash, and the
    // address note is made on the same connection and transaction as the session row.
    const std::string token = crypto::base64Url(crypto::randomBytes(32));
    inTransaction(*ctx.store, [&](Connection& c) {
        c.exec("INSERT INTO sessions (token_hash, user_id, expires_at, created_at) VALUES (?, ?, ?, ?)",
               {Cell::of(crypto::sha256Hex(token)), Cell::of((*row)[0].asText()),
                Cell::of(ctx.now() + ctx.settings.sessionSeconds), Cell::of(ctx.now())});
        rememberSignInAddress(ctx, c, (*row)[0].asText(), req.remote);
    });
    HttpReply reply = HttpReply::json(200, Json{{"token", token}});
    reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
}

class DesktopAuthModule : public Module {
  public:
    std::string name() const override { return "desktop_auth"; }
    // Flows name no user because the account is unknown until the callback; codes do, and they go
    // when their user is deleted. The hashes are primary keys because rows are looked up by them.
    std::vector<Migration> migrations() const override {
        return {
            {"desktop_auth",
             1,
             {"CREATE TABLE desktop_auth_flows (flow_hash TEXT PRIMARY KEY, return_to TEXT NOT NULL, "
              "app_state TEXT NOT NULL, challenge TEXT NOT NULL, expires_at BIGINT NOT NULL)",
              "CREATE TABLE desktop_auth_codes (code_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES "
              "users(id) ON DELETE CASCADE, challenge TEXT NOT NULL, expires_at BIGINT NOT NULL)"}}};
    }
    void install(Context& ctx) override {
        ctx.routes[{"GET", "/api/v1/desktop-auth/google/start"}] = start;
        ctx.routes[{"GET", kCallbackPath}] = callback;
        ctx.routes[{"POST", "/api/v1/desktop-auth/exchange"}] = exchange;
        // These ask the provider.
        ctx.routeLanes[{"GET", "/api/v1/desktop-auth/google/start"}] = Lane::Outbound;
        // The callback can wait for two provider requests of up to 20 seconds each and start for
        // one. The exchange works with the store alone and gets no lane entry.
        ctx.routeLanes[{"GET", kCallbackPath}] = Lane::Outbound;
    }
};

}  // namespace

std::unique_ptr<Module> makeDesktopAuthModule() {
    return std::make_unique<DesktopAuthModule>();
}

}  // namespace tavix::server
