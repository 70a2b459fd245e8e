/*
 * Turns calls for table queries, remote procedures and functions into HTTP requests to the
 * backend, and the replies into JSON results or exceptions. All of them go through
 * BackendClient::send, which adds the bearer token of the session held by BackendAuth, limits the
 * waiting time and reads the body. A BackendQuery collects its parts through chained calls, writes
 * them into one JSON document and posts that when it is run. A 401 can end the session from here,
 * and each answer or failure updates the reachability state, whose handler is called when the
 * backend answers again.
 */
#include "app/services/backend/backend_client.h"

#include <QCoro/QCoroNetworkReply>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include "app/services/backend/backend_auth.h"
#include "app/utils/env_config.h"
#include "common/log.h"

namespace tavix {

namespace {

constexpr const char* kTooLong = "The server took too long.";

std::string errorText(const std::string& kind, const std::string& inner) {
    return kind + "(" + inner + ")";
}

std::string lower(std::string s) {
    // The cast is needed because std::tolower is undefined for the negative values a plain char
    // can hold.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A member as text: a string as it stands, a number or other value as its JSON text.
std::string memberText(const Json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// The charset parameter of a Content-Type value, lower-cased; "" when absent.
std::string charsetOf(const std::string& contentType) {
    const std::string ct = lower(contentType);
    const auto pos = ct.find("charset=");
    if (pos == std::string::npos) return "";
    // The 8 is the length of "charset=". The value Text/HTML; Charset="UTF-8"; x=1 is cut to
    // "utf-8" in its quotes here, and the loops below then take the quotes and spaces off both
    // ends.
    std::string cs = ct.substr(pos + 8);
    const auto end = cs.find(';');
    if (end != std::string::npos) cs = cs.substr(0, end);
    while (!cs.empty() && (cs.back() == ' ' || cs.back() == '"')) cs.pop_back();
    while (!cs.empty() && (cs.front() == ' ' || cs.front() == '"')) cs.erase(cs.begin());
    return cs;
}

// Picks the encoding in three steps: the named charset, then UTF-8 for JSON that names none, then
// Latin-1. Latin-1 also serves a charset the decoder doesn't know, and since it maps every byte to
// a character, this step can't fail.
std::string decodeText(const QByteArray& bytes, const std::string& contentType) {
    std::string charset = charsetOf(contentType);
    if (charset.empty() && lower(contentType).find("application/json") != std::string::npos)
        charset = "utf-8";
    if (!charset.empty()) {
        QStringDecoder decoder(charset.c_str());
        if (decoder.isValid()) {
            const QString text = decoder.decode(bytes);
            return text.toStdString();
        }
    }
    return QString::fromLatin1(bytes).toStdString();
}

QSslConfiguration tlsConfiguration(const std::optional<std::string>& caFileOption) {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // An option that is present wins over the environment setting, even when it is empty.
    const std::string caFile = caFileOption ? *caFileOption : EnvConfig::value("BACKEND_CA_FILE");
    if (!caFile.empty()) {
        const auto certs = QSslCertificate::fromPath(QString::fromStdString(caFile), QSsl::Pem);
        if (certs.isEmpty()) {
            // An unreadable file is only logged. The request goes on with the default authorities,
            // so a server that needs the extra one then fails in the TLS handshake.
            log::debug("[Backend] CA file not readable: " + caFile);
        } else {
            auto cas = config.caCertificates();
            // Added to the default authorities, not put in their place, so publicly signed servers
            // still verify.
            cas.append(certs);
            config.setCaCertificates(cas);
        }
    }
    return config;
}

}  // namespace

// An absent value and a JSON null give the same text, "null".
std::string jsonText(const std::optional<Json>& value) {
    if (!value || value->is_null()) return "null";
    return memberText(*value);
}

// The base class is initialised first, so the text is built from m, c and d before they are moved
// into the members. Moving them any earlier would leave the text empty.
PostgrestException::PostgrestException(std::string m, std::string c, Json d)
    : std::runtime_error(
          errorText("PostgrestException", "message: " + m + ", code: " + c + ", details: " + jsonText(d))),
      message(std::move(m)),
      code(std::move(c)),
      details(std::move(d)) {}

FunctionException::FunctionException(int s, std::optional<Json> d)
    : std::runtime_error(
          errorText("FunctionException", "status: " + std::to_string(s) + ", details: " + jsonText(d))),
      status(s),
      details(std::move(d)) {}

BackendNetworkException::BackendNetworkException(std::string m)
    : std::runtime_error(errorText("BackendNetworkException", m)), message(std::move(m)) {}

// ---------------------------------------------------------------------------------------------
// BackendClient

BackendClient::BackendClient(std::string baseUrl, BackendClientOptions options)
    : m_options(std::move(options)), m_http(std::make_unique<QNetworkAccessManager>()), m_functions(this) {
    while (!baseUrl.empty() && baseUrl.back() == '/') baseUrl.pop_back();
    m_baseUrl = std::move(baseUrl);
    // A redirect comes back to the caller as a reply with its 3xx status, and the bearer token
    // isn't carried on to another address.
    m_http->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    m_auth = std::make_unique<BackendAuth>(this);
}

// Defined here, where QNetworkAccessManager and BackendAuth are complete types, which deleting the
// owned objects needs.
BackendClient::~BackendClient() = default;

// Encodes the keys and values, so that "a&b" under "q" becomes "?q=a%26b" and doesn't split into
// two parameters. The path is taken as it is: callers encode the variable parts themselves, as rpc
// and invoke do.
std::string BackendClient::uri(const std::string& path,
                               const std::vector<std::pair<std::string, std::string>>& query) const {
    std::string url = m_baseUrl + path;
    if (!query.empty()) {
        url += '?';
        bool first = true;
        for (const auto& [key, value] : query) {
            if (!first) url += '&';
            first = false;
            url += QUrl::toPercentEncoding(QString::fromStdString(key)).toStdString();
            url += '=';
            url += QUrl::toPercentEncoding(QString::fromStdString(value)).toStdString();
        }
    }
    return url;
}

// Returns the reply for an error status too; the callers decide what a 4xx or 5xx means. No HTTP
// answer at all, or a time-out, throws BackendNetworkException. The arguments are taken by value
// because the coroutine still needs them after it has suspended.
QCoro::Task<BackendReply> BackendClient::send(std::string method, std::string path, SendOptions options) {
    // A bearer given by the caller goes before the session's token. It is a copy, so it can be
    // compared below with whatever session exists once the reply is in.
    std::optional<std::string> token = options.bearer;
    if (!token) {
        if (const auto& session = m_auth->currentSession()) token = session->token;
    }
    const auto timeout = options.timeout.value_or(m_options.timeout);

    const QUrl url(QString::fromStdString(uri(path)), QUrl::StrictMode);
    // Thrown before anything is sent, so it leaves the reachability state as it was.
    if (!url.isValid()) throw std::invalid_argument("invalid URL: " + uri(path));
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setSslConfiguration(tlsConfiguration(m_options.caFile));
    request.setRawHeader("Accept", "application/json");
    QByteArray payload;
    if (options.body) {
        request.setRawHeader("Content-Type", "application/json");
        payload = QByteArray::fromStdString(options.body->dump());
    }
    // Set on the request itself, so that the network layer's own resends carry it too.
    if (options.idempotencyKey) request.setRawHeader("Idempotency-Key", QByteArray::fromStdString(*options.idempotencyKey));
    // False for a request sent without the header even when a session exists; a 401 to such a
    // request says nothing about the session and must not end it.
    const bool sentWithToken = options.authenticated && token.has_value();
    if (sentWithToken) request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + *token));

    QNetworkReply* raw = options.body
                             ? m_http->sendCustomRequest(request, QByteArray::fromStdString(method), payload)
                             : m_http->sendCustomRequest(request, QByteArray::fromStdString(method));
    // Frees the reply on every way out, exceptions included. deleteLater is used because the
    // coroutine may resume from inside one of the reply's own signals, where a direct delete would
    // destroy the object while it is still emitting.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
        raw, [](QNetworkReply* r) { r->deleteLater(); });

    // Two waits: the head, then the whole body, each for at most the time-out.
    auto timedOut = std::make_shared<bool>(false);
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, raw, [raw, timedOut] {
        *timedOut = true;
        // Aborting makes the reply finish, which wakes the wait below. The flag is set first, so
        // that the resumed code can tell this from other failures.
        raw->abort();
    });
    // The arrival of the head starts the time anew. With a limit of 10 s and a head after 8 s, the
    // body may take until 18 s.
    QObject::connect(raw, &QNetworkReply::metaDataChanged, &timer,
                     [&timer, timeout] { timer.start(timeout); });
    timer.start(timeout);
    // The wait has no limit of its own (-1); the timer ends it through the abort.
    if (!raw->isFinished()) co_await qCoro(raw).waitForFinished(std::chrono::milliseconds(-1));
    timer.stop();
    // Keeps a later metaDataChanged from starting the timer again while the rest of this coroutine
    // runs.
    QObject::disconnect(raw, nullptr, &timer, nullptr);

    // Checked before the status, because a time-out during the body leaves a valid status with
    // only part of the body.
    if (*timedOut) {
        noteReached(false);
        throw BackendNetworkException(kTooLong);
    }
    const QVariant statusAttr = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No status means that no HTTP answer came, as with a refused connection or a failed TLS
    // handshake. A 404 has one and goes on as a reply.
    if (!statusAttr.isValid()) {
        noteReached(false);
        throw BackendNetworkException(raw->errorString().toStdString());
    }

    BackendReply out;
    out.status = statusAttr.toInt();
    // These three gateway statuses count as not reached, though the reply is still returned. A 500
    // counts as reached.
    noteReached(out.status != 502 && out.status != 503 && out.status != 504);
    for (const auto& [name, value] : raw->rawHeaderPairs()) {
        // Names are lower-cased so that the lookup below works however the server writes them.
        out.headers[lower(name.toStdString())] = value.toStdString();
    }
    const std::string contentType = out.headers.count("content-type") ? out.headers["content-type"] : "";
    const std::string text = decodeText(raw->readAll(), contentType);
    if (!text.empty()) {
        // Parsing without exceptions: a body that isn't JSON is kept as a JSON string, and an
        // empty one leaves out.body unset.
        Json parsed = Json::parse(text, nullptr, false);
        out.body = parsed.is_discarded() ? Json(text) : std::move(parsed);
    }

    if (out.status == 401 && sentWithToken) {
        const auto& session = m_auth->currentSession();
        // The session may have been replaced while the request was under way. If A was sent and
        // the session now holds B, the 401 concerns A, and B must stay.
        if (session && session->token == *token) co_await m_auth->clear();
    }
    co_return out;
}

// Calls the handler only on the change from unreachable to reachable: after a 503, the first 200
// calls it and the next 200 doesn't. The change has to be worked out before m_unreachable is
// overwritten.
void BackendClient::noteReached(bool reached) {
    const bool again = reached && m_unreachable;
    m_unreachable = !reached;
    if (!again || !m_onReachableAgain) return;
    // After the answer has gone to its caller.
    QMetaObject::invokeMethod(
        m_http.get(), [handler = m_onReachableAgain] { handler(); }, Qt::QueuedConnection);
}

// Below 400, an object gives its "data" member, or nothing when it has none, and any other body is
// passed on whole. From 400 up it throws PostgrestException.
QueryResult BackendClient::dataOrError(const BackendReply& reply) {
    if (reply.status < 400) {
        if (reply.body && reply.body->is_object()) {
            auto it = reply.body->find("data");
            if (it == reply.body->end()) return std::nullopt;
            return *it;
        }
        return reply.body;
    }
    // A body that isn't an object is treated as an empty one, and a null member as absent. A 404
    // with {"error": "gone"} gives the message "gone" with "404" as both code and details; a plain
    // text body gives "Request failed".
    const Json object = reply.body && reply.body->is_object() ? *reply.body : Json::object();
    const std::string status = std::to_string(reply.status);
    std::string message = "Request failed";
    if (object.contains("message") && !object["message"].is_null()) {
        message = memberText(object["message"]);
    } else if (object.contains("error") && !object["error"].is_null()) {
        message = memberText(object["error"]);
    }
    const std::string code =
        object.contains("code") && !object["code"].is_null() ? memberText(object["code"]) : status;
    const Json details =
        object.contains("details") && !object["details"].is_null() ? object["details"] : Json(status);
    throw PostgrestException(message, code, details);
}

// Each call makes a new random key, so a caller that repeats a write has to pass the key of its
// first try again.
std::string BackendClient::newIdempotencyKey() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

// The name is encoded as one path segment, "a/b" becoming "a%2Fb", and absent parameters are sent
// as {}. An idempotency key is sent only if the caller gives one.
QCoro::Task<QueryResult> BackendClient::rpc(std::string name, std::optional<Json> params, RpcOptions options) {
    SendOptions opts;
    opts.body = params.value_or(Json::object());
    opts.idempotencyKey = std::move(options.idempotencyKey);
    const std::string path =
        "/api/v1/db/rpc/" + QUrl::toPercentEncoding(QString::fromStdString(name)).toStdString();
    const BackendReply reply = co_await send("POST", path, std::move(opts));
    co_return dataOrError(reply);
}

// Differs from rpc in three ways: it uses the function time-out, returns the whole body without
// unwrapping "data", and reports a failure as FunctionException with the body unchanged.
QCoro::Task<FunctionResponse> BackendFunctions::invoke(std::string name, std::optional<Json> body) {
    SendOptions opts;
    opts.body = body.value_or(Json::object());
    opts.timeout = m_client->options().functionTimeout;
    const std::string path =
        "/api/v1/functions/" + QUrl::toPercentEncoding(QString::fromStdString(name)).toStdString();
    const BackendReply reply = co_await m_client->send("POST", path, std::move(opts));
    if (reply.status >= 400) throw FunctionException(reply.status, reply.body);
    co_return FunctionResponse{reply.body};
}

// ---------------------------------------------------------------------------------------------
// BackendQuery

BackendQuery::BackendQuery(BackendClient* client, std::string table)
    : m_client(client), m_table(std::move(table)) {}

BackendQuery& BackendQuery::select(std::string columns) {
    m_columns = std::move(columns);
    // After a write this asks for the written rows back, so the order of calls counts:
    // insert(...).select(...) returns rows, while a select placed before the insert only sets the
    // columns.
    if (m_action != "select") m_returning = true;
    return *this;
}
BackendQuery& BackendQuery::insert(Json row) {
    m_action = "insert";
    m_values = std::move(row);
    return *this;
}
BackendQuery& BackendQuery::update(Json row) {
    m_action = "update";
    m_values = std::move(row);
    return *this;
}
BackendQuery& BackendQuery::upsert(Json rows, std::optional<std::string> onConflict) {
    m_action = "upsert";
    m_values = std::move(rows);
    m_onConflict = std::move(onConflict);
    return *this;
}
BackendQuery& BackendQuery::remove() {
    m_action = "delete";
    return *this;
}
// Filters add up in call order, and a second one on the same column doesn't replace the first.
BackendQuery& BackendQuery::eq(std::string column, Json value) {
    m_filters.push_back({std::move(column), "eq", std::move(value)});
    return *this;
}
BackendQuery& BackendQuery::gte(std::string column, Json value) {
    m_filters.push_back({std::move(column), "gte", std::move(value)});
    return *this;
}
BackendQuery& BackendQuery::inFilter(std::string column, Json list) {
    m_filters.push_back({std::move(column), "in", std::move(list)});
    return *this;
}
BackendQuery& BackendQuery::contains(std::string column, Json list) {
    m_filters.push_back({std::move(column), "cs", std::move(list)});
    return *this;
}
// Sort keys add up too, in call order, whereas a repeated limit replaces the earlier one.
BackendQuery& BackendQuery::order(std::string column, bool ascending) {
    m_order.push_back({std::move(column), ascending});
    return *this;
}
BackendQuery& BackendQuery::limit(std::int64_t count) {
    m_limit = count;
    return *this;
}

// Builds the request from the state at this moment. Optional parts appear only when set: a select
// with eq("id", 5) has the filters entry {"column": "id", "op": "eq", "value": 5} but no order,
// limit or values.
Json BackendQuery::document() const {
    Json doc = Json::object();
    doc["table"] = m_table;
    doc["action"] = m_action;
    doc["columns"] = m_columns;
    if (!m_filters.empty()) {
        Json filters = Json::array();
        for (const auto& f : m_filters) {
            Json entry = Json::object();
            entry["column"] = f.column;
            entry["op"] = f.op;
            entry["value"] = f.value;
            filters.push_back(std::move(entry));
        }
        doc["filters"] = std::move(filters);
    }
    if (!m_order.empty()) {
        Json order = Json::array();
        for (const auto& s : m_order) {
            Json entry = Json::object();
            entry["column"] = s.column;
            entry["ascending"] = s.ascending;
            entry["nullsFirst"] = false;
            order.push_back(std::move(entry));
        }
        doc["order"] = std::move(order);
    }
    if (m_limit) doc["limit"] = *m_limit;
    if (m_values) doc["values"] = *m_values;
    if (m_onConflict) doc["onConflict"] = *m_onConflict;
    if (m_returning) doc["returning"] = true;
    return doc;
}

BackendQuery& BackendQuery::idempotencyKey(std::string key) {
    m_idempotencyKey = std::move(key);
    return *this;
}

QCoro::Task<QueryResult> BackendQuery::execute(Json document, bool write, bool returning) {
    SendOptions opts;
    opts.body = std::move(document);
    // A key set on a select is not sent.
    if (write) opts.idempotencyKey = m_idempotencyKey;
    const BackendReply reply = co_await m_client->send("POST", "/api/v1/db/query", std::move(opts));
    // Comes before the early return below, so a failed write throws even when its caller wants no
    // rows.
    QueryResult result = BackendClient::dataOrError(reply);
    if (write && !returning) co_return std::nullopt;
    if (result && result->is_array() && result->empty()) co_return Json::array();
    co_return result;
}

// The first call builds the document and starts the request; later calls await the same task.
// Running a query twice therefore posts it once, and changes made to the builder after the first
// run have no effect on it.
QCoro::Task<QueryResult> BackendQuery::run() {
    if (!m_result.isValid()) {
        m_result = SharedTask<QueryResult>(execute(document(), m_action != "select", m_returning));
    }
    co_return co_await m_result;
}

QCoro::Task<std::vector<Json>> BackendQuery::rowsForSingle() {
    // Without this, execute would drop the answer of a write and the row count would be zero. It
    // must be set before run, which builds the document.
    if (m_action != "select") m_returning = true;
    const QueryResult result = co_await run();
    std::vector<Json> rows;
    // An absent result, or one that isn't an array, counts as zero rows.
    if (result && result->is_array()) {
        for (const auto& row : *result) rows.push_back(row);
    }
    co_return rows;
}

// Needs exactly one row: none and two both throw, with the count in the details.
QCoro::Task<Json> BackendQuery::single() {
    const auto rows = co_await rowsForSingle();
    if (rows.size() == 1) co_return rows.front();
    throw PostgrestException("JSON object requested, multiple (or no) rows returned", "PGRST116",
                             Json("The result contains " + std::to_string(rows.size()) + " rows"));
}

// Unlike single, takes zero rows as an ordinary outcome and returns nothing for it; two or more
// still throw.
QCoro::Task<std::optional<Json>> BackendQuery::maybeSingle() {
    const auto rows = co_await rowsForSingle();
    if (rows.size() > 1) {
        throw PostgrestException("JSON object requested, multiple rows returned", "PGRST116",
                                 Json("The result contains " + std::to_string(rows.size()) + " rows"));
    }
    if (rows.empty()) co_return std::nullopt;
    co_return rows.front();
}

}  // namespace tavix
