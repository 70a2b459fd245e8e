// The data API: query documents, remote procedures and server functions, each for the account of
// the bearer token.
//
// A write, procedure or function call may carry an "Idempotency-Key" header (one key per user action,
// kept by the client across its resends): a repeat by the same account with the same key and the same
// request gets the first answer without running again. Keys are kept for a day.
#include "server/auth/crypto.h"
#include "server/core/context.h"
#include "server/core/log.h"
#include "server/query/query.h"

namespace tavix::server {
namespace {

constexpr std::int64_t kKeySeconds = 24 * 3600;
// A first request that holds its key this long without an answer is taken as lost (its server stopped).
constexpr std::int64_t kAbandonedSeconds = 120;

// Runs the request once per (account, key): the first runs and its answer is kept; a repeat gets that
// answer; one that arrives while the first still runs is told to retry; a key used with another
// request is refused. Failures of the server (5xx) and spent budgets (429) are not kept, so that a
// repeat runs again once the server or the budget allows it.
template <class Run>
HttpReply onceForKey(Context& ctx, const HttpRequest& req, const std::string& user, Run run) {
    const std::string key = req.header("idempotency-key");
    if (key.empty()) return run();
    if (key.size() > 200) throw badRequest("The Idempotency-Key header is longer than 200 characters.");
    const std::string fingerprint = crypto::sha256Hex(req.method + " " + req.path + "\n" + req.body);
    const Cell u = Cell::of(user), k = Cell::of(key);
    std::optional<HttpReply> earlier;
    try {
        inTransaction(*ctx.store, [&](Connection& c) {
            auto r = c.exec("SELECT request_hash, status, body, created_at FROM idempotency_keys WHERE user_id = ? AND "
                            "idempotency_key = ?",
                            {u, k});
            if (r.rows.empty()) {
                c.exec("INSERT INTO idempotency_keys (user_id, idempotency_key, request_hash, status, body, created_at) "
                       "VALUES (?, ?, ?, 0, NULL, ?)",
                       {u, k, Cell::of(fingerprint), Cell::of(ctx.now())});
                return;
            }
            if (r.rows[0][0].asText() != fingerprint)
                throw ApiError(422, "IDEMPOTENCY_KEY_REUSED", "This Idempotency-Key was already used for another request.");
            if (r.rows[0][1].asInt() != 0) {
                earlier = HttpReply{static_cast<int>(r.rows[0][1].asInt()), r.rows[0][2].asText(), "application/json", {}};
                return;
            }
            if (r.rows[0][3].asInt() > ctx.now() - kAbandonedSeconds)
                throw ApiError(409, "REQUEST_IN_PROGRESS", "The first request with this Idempotency-Key is still running.")
                    .retryAfter(1);
            c.exec("UPDATE idempotency_keys SET created_at = ? WHERE user_id = ? AND idempotency_key = ?",
                   {Cell::of(ctx.now()), u, k});
        });
    } catch (const StoreError& e) {
        if (e.sqlState() != "23505") throw;
        // Another instance or thread claimed the key a moment ago.
        throw ApiError(409, "REQUEST_IN_PROGRESS", "The first request with this Idempotency-Key is still running.")
            .retryAfter(1);
    }
    if (earlier) {
        earlier->headers.emplace_back("Idempotent-Replayed", "true");
        return *earlier;
    }
    auto keep = [&](const HttpReply& reply) {
        inTransaction(*ctx.store, [&](Connection& c) {
            if (reply.status >= 500 || reply.status == 429)
                c.exec("DELETE FROM idempotency_keys WHERE user_id = ? AND idempotency_key = ?", {u, k});
            else
                c.exec("UPDATE idempotency_keys SET status = ?, body = ? WHERE user_id = ? AND idempotency_key = ?",
                       {Cell::of(static_cast<std::int64_t>(reply.status)), Cell::of(reply.body), u, k});
        });
    };
    try {
        HttpReply reply = run();
        keep(reply);
        return reply;
    } catch (const ApiError& e) {
        keep(HttpReply::json(e.status(), e.body()));
        throw;
    } catch (...) {
        try {
            keep(HttpReply{500, "", "application/json", {}});
        } catch (const std::exception& e) {
            serverLog("idempotency_error", {{"error", e.what()}});
        }
        throw;
    }
}

Json parseJson(const HttpRequest& req) {
    if (req.body.empty()) return Json::object();
    Json j = Json::parse(req.body, nullptr, false);
    if (j.is_discarded()) throw ApiError(400, "PGRST102", "The request body is not valid JSON.");
    return j;
}

// "%2D" and the like in a name taken from the path.
std::string decodeComponent(const std::string& s) {
    std::string out;
    for (size_t k = 0; k < s.size(); ++k) {
        if (s[k] == '%' && k + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[k + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[k + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(k + 1, 2), nullptr, 16));
            k += 2;
        } else {
            out += s[k];
        }
    }
    return out;
}

HttpReply query(Context& ctx, const HttpRequest& req) {
    if (bearerToken(req).empty()) throw ApiError(401, "PGRST301", "Authentication required");
    auto run = [&] {
        HttpReply reply{200, {}, "application/json", {}};
        // Room for a few rows at once; under 1 KiB, which malloc still hands out from its per-thread cache.
        reply.body.reserve(960);
        reply.body = "{\"data\":";
        if (req.document)
            runQueryText(ctx, req, *req.document, reply.body);
        else
            runQueryText(ctx, req, parseJson(req), reply.body);
        reply.body += '}';
        return reply;
    };
    bool select = false;
    if (req.document && req.document->is_object())
        if (auto a = req.document->find("action"); a != req.document->end()) select = isText(*a, "select");
    if (select || req.header("idempotency-key").empty()) return run();
    return onceForKey(ctx, req, ctx.authenticate(req), run);
}

HttpReply rpc(Context& ctx, const HttpRequest& req) {
    std::string user = ctx.authenticate(req);
    std::string name = decodeComponent(req.path.substr(std::string("/api/v1/db/rpc/").size()));
    auto it = ctx.procedures.find(name);
    if (it == ctx.procedures.end())
        throw ApiError(404, "PGRST202", "Could not find the function public." + name + " in the schema cache",
                       "Searched for the function public." + name + " with the given parameters.");
    Json params = parseJson(req);
    if (!params.is_object()) throw ApiError(400, "PGRST102", "The parameters must be a JSON object.");
    return onceForKey(ctx, req, user, [&] { return HttpReply::json(200, Json{{"data", it->second(ctx, user, params)}}); });
}

HttpReply function(Context& ctx, const HttpRequest& req) {
    std::string user = ctx.authenticate(req);
    std::string name = decodeComponent(req.path.substr(std::string("/api/v1/functions/").size()));
    auto it = ctx.functions.find(name);
    if (it == ctx.functions.end()) throw ApiError(404, "NOT_FOUND", "Function not found");
    Json body = parseJson(req);
    if (!body.is_object()) throw ApiError(400, "BAD_REQUEST", "The body must be a JSON object.");
    return onceForKey(ctx, req, user, [&] { return it->second(ctx, user, body); });
}

class DataApiModule : public Module {
  public:
    std::string name() const override { return "data-api"; }
    std::vector<Migration> migrations() const override {
        return {{"data-api",
                 1,
                 {"CREATE TABLE idempotency_keys (user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE, "
                  "idempotency_key TEXT NOT NULL, request_hash TEXT NOT NULL, status BIGINT NOT NULL, body TEXT, "
                  "created_at BIGINT NOT NULL, PRIMARY KEY (user_id, idempotency_key))",
                  "CREATE INDEX idempotency_keys_age ON idempotency_keys (created_at)"}}};
    }
    void install(Context& ctx) override {
        ctx.housekeeping.push_back([](Context& ctx, Connection& c) {
            c.exec("DELETE FROM idempotency_keys WHERE created_at <= ?", {Cell::of(ctx.now() - kKeySeconds)});
        });
        ctx.routes[{"POST", "/api/v1/db/query"}] = query;
        ctx.prefixRoutes.emplace_back("POST", "/api/v1/db/rpc/", rpc);
        ctx.prefixRoutes.emplace_back("POST", "/api/v1/functions/", function);
    }
};

}  // namespace

std::unique_ptr<Module> makeDataApiModule() {
    return std::make_unique<DataApiModule>();
}

}  // namespace tavix::server
