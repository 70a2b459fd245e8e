#pragma once
// What every handler reaches: the store, the table catalog, the mailer, the clock and the settings;
// and the registry where modules put their routes, tables, procedures and functions.
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "server/core/api_error.h"
#include "server/core/catalog.h"
#include "server/core/limits.h"
#include "server/core/revocations.h"
#include "server/core/shape_cache.h"

namespace tavix::server {

class Mailer;

// The header fields of a request by name, names compared in lower case; a name sent twice keeps
// its last value. Names and values share one text, so that the fields cost two allocations.
class HttpHeaders {
  public:
    void reserve(std::size_t fields, std::size_t chars) {
        fields_.reserve(fields);
        text_.reserve(chars);
    }
    void set(std::string_view name, std::string_view value) {
        const auto at = static_cast<std::uint32_t>(text_.size());
        for (char ch : name) text_ += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const Field field{at, static_cast<std::uint32_t>(name.size()),
                          static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(value.size())};
        text_.append(value);
        for (Field& f : fields_)
            if (nameOf(f) == nameOf(field)) {
                f = field;
                return;
            }
        fields_.push_back(field);
    }
    // The value, or none when the field is missing.
    std::optional<std::string_view> find(std::string_view lowerName) const {
        for (const Field& f : fields_)
            if (nameOf(f) == lowerName) return valueOf(f);
        return std::nullopt;
    }
    std::map<std::string, std::string> toMap() const {
        std::map<std::string, std::string> out;
        for (const Field& f : fields_) out.emplace(nameOf(f), valueOf(f));
        return out;
    }

  private:
    struct Field {
        std::uint32_t name, nameSize, value, valueSize;  // places in text_
    };
    std::string_view nameOf(const Field& f) const {
        return std::string_view(text_).substr(f.name, f.nameSize);
    }
    std::string_view valueOf(const Field& f) const {
        return std::string_view(text_).substr(f.value, f.valueSize);
    }
    std::string text_;
    std::vector<Field> fields_;
};

struct HttpRequest {
    std::string method;
    std::string path;     // without the query string
    std::string query;    // the text after "?", as sent
    HttpHeaders headers;  // found by lower-case names
    std::string body;
    std::string remote;  // the client's address (behind a trusted proxy, the one it names)
    // A query document's body, parsed once on arrival (none when it is not valid JSON).
    std::optional<Json> document;
    std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now();

    std::string header(std::string_view lowerName) const {
        return std::string(headers.find(lowerName).value_or(""));
    }
};

struct HttpReply {
    int status = 200;
    std::string body;  // JSON text unless contentType says otherwise
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;

    static HttpReply json(int status, const Json& j) { return {status, j.dump(), "application/json", {}}; }
};

// Google as an OpenID Connect provider (desktop sign-in).
struct GoogleSettings {
    std::string issuer;  // e.g. https://accounts.google.com
    std::string clientId;
    std::string clientSecret;
};

// An OpenAI-compatible chat completions endpoint that the "ai" function asks.
struct AiSettings {
    std::string url;     // the endpoint itself, e.g. https://api.openai.com/v1/chat/completions
    std::string apiKey;  // sent as a bearer token; never logged
    std::string model;
    int timeoutMs = 8000;
};

// The push provider that "send-push-notification" hands notices to.
struct PushSettings {
    std::string url;
    std::string apiKey;  // sent as a bearer token; never logged
    int timeoutMs = 10000;
};

struct Settings {
    std::int64_t sessionSeconds = 30 * 24 * 3600;
    std::int64_t codeSeconds = 10 * 60;
    Budgets budgets;
    std::optional<GoogleSettings> google;  // none: desktop Google sign-in answers error=not_configured
    std::string publicUrl;  // the server's address as browsers reach it; empty: https:// and the Host header
    std::optional<AiSettings> ai;      // none: "ai" answers from its own rules
    std::optional<PushSettings> push;  // none: "send-push-notification" answers that nothing was sent
    // The CA certificates that outbound TLS (the sign-in provider, the model, the push provider)
    // trusts instead of the system's; empty: the system's. Tests set it; the program has no option.
    std::string outboundCaFile;
};

// Where a request's handler runs, never on the I/O threads: reads of the database; writes (and
// everything else); calls that wait on outside services (mail, the language model, the push
// provider, the sign-in provider). Each lane has its own bounded threads, and reads their own
// database connections, so that no kind of work holds up the others.
enum class Lane { Read, Write, Outbound };

class Context;
using RouteHandler = std::function<HttpReply(Context&, const HttpRequest&)>;
// A remote procedure: the caller's id and the parameter object give the "data" of the reply.
using Procedure = std::function<Json(Context&, const std::string& userId, const Json& params)>;
// A server function: the caller's id and the body give the whole reply (status and body).
using Function = std::function<HttpReply(Context&, const std::string& userId, const Json& body)>;
// What a route decides from memory alone, before its lane (see Context::routeGates): a refusal, or
// a wait before the request goes on (a client paced after its budget was spent); neither: it goes.
struct GateVerdict {
    GateVerdict() = default;
    GateVerdict(std::optional<ApiError> r) : refusal(std::move(r)) {}
    std::optional<ApiError> refusal;
    std::chrono::milliseconds wait{0};
};
using RouteGate = std::function<GateVerdict(Context&, const HttpRequest&)>;

class Context {
  public:
    Store* store = nullptr;
    Mailer* mailer = nullptr;
    Catalog catalog;
    Settings settings;
    std::filesystem::path dataDir;
    std::map<std::pair<std::string, std::string>, RouteHandler> routes;  // (method, path)
    // Routes that take every path under a prefix (method, prefix, handler), tried in order after routes.
    std::vector<std::tuple<std::string, std::string, RouteHandler>> prefixRoutes;
    std::map<std::string, Procedure> procedures;
    std::map<std::string, Function> functions;
    // Checked on the I/O thread before a route's lane, so that a flood its budget already refuses
    // takes no lane time; a gate never blocks (no store, no outside call), though it may have the
    // request wait its turn on a timer. None: the route runs.
    std::map<std::pair<std::string, std::string>, RouteGate> routeGates;
    // The lanes of routes, procedures and functions that do not run on the write lane.
    std::map<std::pair<std::string, std::string>, Lane> routeLanes;
    std::map<std::string, Lane> procedureLanes;
    std::map<std::string, Lane> functionLanes;
    // The counters of the budgets.
    Limits limits;
    // The key that signs code handles and device proofs, the same for every instance on the database
    // (loaded from it at start).
    std::string authKey;
    // Sign-outs not stored yet (see Revocations).
    Revocations revokedSessions;
    // The statement texts of the query documents, per shape.
    ShapeCache sqlShapes;
    // Run now and then, each in a transaction of its own, to delete what has expired.
    std::vector<std::function<void(Context&, Connection&)>> housekeeping;
    // Run once at start, after the migrations, each in a transaction of its own: what memory takes
    // from the store.
    std::vector<std::function<void(Context&, Connection&)>> startup;
    // Run inside the account deletion's transaction, after the rows of the catalog's tables went.
    std::vector<std::function<void(Connection&, const std::string& userId)>> onAccountDeleted;

    // Seconds since the epoch; tests move it forward.
    std::int64_t now() const;
    std::atomic<std::int64_t> clockOffset{0};

    // The account id behind "Authorization: Bearer <token>", or a 401 without details.
    std::string authenticate(const HttpRequest& req);
};

// A part of the server: its schema changes and what it adds to the registry.
class Module {
  public:
    virtual ~Module() = default;
    virtual std::string name() const = 0;
    virtual std::vector<Migration> migrations() const { return {}; }
    virtual void install(Context& ctx) = 0;
};

// The token of "Authorization: Bearer <token>", or "".
std::string bearerToken(const HttpRequest& req);
// Takes one use of the budget for the key in a transaction of its own; a spent budget is a 429.
void spendBudget(Context& ctx, const Budget& budget, const std::string& key, const std::string& message);
// Notes that the account signed in from the client address (its owner's known addresses).
void rememberSignInAddress(Context& ctx, Connection& c, const std::string& userId,
                           const std::string& address);
// How a session token is kept: its SHA-256 in hexadecimal.
std::string sessionTokenHash(const std::string& token);

// "2026-01-31T12:00:00.000Z" for seconds since the epoch.
std::string isoUtc(std::int64_t seconds);

// The modules of this build, in the order their migrations run.
std::vector<std::unique_ptr<Module>> builtinModules();

}  // namespace tavix::server
