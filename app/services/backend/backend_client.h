#pragma once
// The app's HTTPS client of the backend: queries on tables (a query document posted to
// /api/v1/db/query), remote procedures, server functions and the sign-in endpoints, all through one
// request operation (send) on one QNetworkAccessManager so that connections are reused.
//
// TLS is always verified: the system's CAs plus the CA file named by BACKEND_CA_FILE in .env.
// Redirects are never followed (a redirect would carry the bearer token elsewhere).
#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/async.h"

class QNetworkAccessManager;

namespace tavix {

using Json = nlohmann::ordered_json;

class BackendAuth;
class BackendClient;

// "PostgrestException(message: <message>, code: <code>, details: <details>)"
class PostgrestException : public std::runtime_error {
  public:
    PostgrestException(std::string message, std::string code, Json details);
    std::string message;
    std::string code;
    Json details;  // a JSON value or a text
};

// "FunctionException(status: <status>, details: <details>)"
class FunctionException : public std::runtime_error {
  public:
    FunctionException(int status, std::optional<Json> details);
    int status;
    std::optional<Json> details;
};

// "BackendNetworkException(<message>)": a time-out or a transport failure.
class BackendNetworkException : public std::runtime_error {
  public:
    explicit BackendNetworkException(std::string message);
    std::string message;
};

// Text of a JSON value as the error texts show it: a string as it stands, none as "null", anything
// else as its JSON text.
std::string jsonText(const std::optional<Json>& value);

struct BackendReply {
    // The decoded reply: a JSON value, the raw text (as a JSON string) when it is not JSON, or none
    // when the reply has no text.
    std::optional<Json> body;
    std::map<std::string, std::string> headers;  // lower-case names
    int status = 0;
};

struct FunctionResponse {
    std::optional<Json> data;
};

struct SendOptions {
    bool authenticated = true;
    std::optional<std::string> bearer;
    std::optional<Json> body;
    std::optional<std::chrono::milliseconds> timeout;  // the client's default when none
    // Sent as the "Idempotency-Key" header: the backend answers a repeat of the request with this key
    // (a resend after a lost connection, or a retry of the same user action) with the first answer.
    std::optional<std::string> idempotencyKey;
};

// Options of BackendClient::rpc.
struct RpcOptions {
    // One key per user action (BackendClient::newIdempotencyKey), the same for every try of it.
    std::optional<std::string> idempotencyKey;
};

// The result of a query: rows (an array), another JSON value, or none.
using QueryResult = std::optional<Json>;

class BackendQuery {
  public:
    BackendQuery(BackendClient* client, std::string table);

    BackendQuery& select(std::string columns = "*");
    BackendQuery& insert(Json row);
    BackendQuery& update(Json row);
    BackendQuery& upsert(Json rows, std::optional<std::string> onConflict = std::nullopt);
    BackendQuery& remove();  // the "delete" action
    BackendQuery& eq(std::string column, Json value);
    BackendQuery& gte(std::string column, Json value);
    BackendQuery& inFilter(std::string column, Json list);
    BackendQuery& contains(std::string column, Json list);
    BackendQuery& order(std::string column, bool ascending = true);
    BackendQuery& limit(std::int64_t count);
    // A write sent with this Idempotency-Key (see SendOptions::idempotencyKey).
    BackendQuery& idempotencyKey(std::string key);

    // The document this query posts (key order as the backend expects it).
    Json document() const;

    // Runs the query once (later calls yield the same outcome and send nothing).
    QCoro::Task<QueryResult> run();
    // Exactly one row, else PostgrestException "PGRST116".
    QCoro::Task<Json> single();
    // None for no row, the row for one, PostgrestException "PGRST116" for more.
    QCoro::Task<std::optional<Json>> maybeSingle();

  private:
    struct Filter {
        std::string column, op;
        Json value;
    };
    struct Sort {
        std::string column;
        bool ascending;
    };
    QCoro::Task<QueryResult> execute(Json document, bool write, bool returning);
    QCoro::Task<std::vector<Json>> rowsForSingle();

    BackendClient* m_client;
    std::string m_table;
    std::string m_action = "select";
    std::string m_columns = "*";
    bool m_returning = false;
    std::optional<Json> m_values;
    std::optional<std::string> m_onConflict;
    std::vector<Filter> m_filters;
    std::vector<Sort> m_order;
    std::optional<std::int64_t> m_limit;
    std::optional<std::string> m_idempotencyKey;
    SharedTask<QueryResult> m_result;
};

class BackendFunctions {
  public:
    explicit BackendFunctions(BackendClient* client) : m_client(client) {}
    QCoro::Task<FunctionResponse> invoke(std::string name, std::optional<Json> body = std::nullopt);

  private:
    BackendClient* m_client;
};

struct BackendClientOptions {
    // Default per-wait time-out of send (the head and the body are each given this long).
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
    // Time-out of server functions.
    std::chrono::milliseconds functionTimeout = std::chrono::seconds(75);
    // Extra CA file to trust beside the system's; none: BACKEND_CA_FILE of .env.
    std::optional<std::string> caFile;
};

class BackendClient {
  public:
    explicit BackendClient(std::string baseUrl, BackendClientOptions options = {});
    ~BackendClient();
    BackendClient(const BackendClient&) = delete;
    BackendClient& operator=(const BackendClient&) = delete;

    const std::string& baseUrl() const { return m_baseUrl; }
    // The base URL followed by the path, with the URL-encoded query parameters when given.
    std::string uri(const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& query = {}) const;

    // One request. Throws BackendNetworkException on a time-out ("The server took too long.") or a
    // transport failure; treats no status as an error.
    QCoro::Task<BackendReply> send(std::string method, std::string path, SendOptions options = {});

    BackendQuery from(std::string table) { return BackendQuery(this, std::move(table)); }
    // A remote procedure; a procedure that creates rows takes options.idempotencyKey, so that a resent
    // or repeated call of one user action creates them once.
    QCoro::Task<QueryResult> rpc(std::string name, std::optional<Json> params = std::nullopt, RpcOptions options = {});

    // A new Idempotency-Key (a random UUID) for one user action. Make it once when the user acts and
    // pass it to every request of that action (with a suffix per request when the action sends several).
    static std::string newIdempotencyKey();

    BackendAuth& auth() { return *m_auth; }
    BackendFunctions& functions() { return m_functions; }
    const BackendClientOptions& options() const { return m_options; }

    // The data-or-error step shared by queries and procedures.
    static QueryResult dataOrError(const BackendReply& reply);

    // Told, on the event loop, when a request is answered again after one could not reach the
    // backend (no connection, a time-out, or a gateway answering 502, 503 or 504).
    void setReachableAgainHandler(std::function<void()> handler) { m_onReachableAgain = std::move(handler); }
    // The last request could not reach the backend.
    bool unreachable() const { return m_unreachable; }

  private:
    void noteReached(bool reached);

    bool m_unreachable = false;
    std::function<void()> m_onReachableAgain;
    std::string m_baseUrl;
    BackendClientOptions m_options;
    std::unique_ptr<QNetworkAccessManager> m_http;
    std::unique_ptr<BackendAuth> m_auth;
    BackendFunctions m_functions;
};

}  // namespace tavix
