/*
 * Runs a browser sign-in that ends in a local HTTP listener. signInWithGoogle opens the listener
 * first, then sends the browser to a backend URL carrying the redirect address, a random state and
 * the hash of a random verifier. The newConnection and readyRead handlers parse what comes back,
 * and the first request with the matching state fills a shared result; a timer can fill it
 * instead. The coroutine waits on that result, then trades the code and the plain verifier through
 * the client. Expected failures and std::exception errors become texts for the user, with details
 * of some going to the debug log.
 */
#include "app/services/backend/desktop_oauth_service.h"

#include <openssl/rand.h>

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <map>
#include <memory>
#include <vector>

#include "app/services/backend/backend_auth.h"
#include "app/services/backend/backend_client.h"
#include "common/log.h"
#include "engine/async.h"

namespace tavix {

namespace {

using Params = std::map<std::string, std::string>;

// Bytes one connection may gather without a complete header before it is answered as a request
// with no parameters.
constexpr int kMaxRequestBytes = 64 * 1024;

// Uses the URL alphabet without "=" so the text can stand in a query as it is. 32 bytes give 43
// characters, 48 bytes give 64.
std::string base64Url(const QByteArray& bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

// Reads the query parameters of a request line "GET /path?x=1 HTTP/1.1".
Params paramsOf(const QByteArray& request) {
    Params out;
    // Without a line end the whole input counts as the request line.
    const int lineEnd = request.indexOf("\r\n");
    const QList<QByteArray> parts = request.left(lineEnd < 0 ? request.size() : lineEnd).split(' ');
    // Fewer than two words means there is no target, and the empty map leads to the waiting page.
    if (parts.size() < 2) return out;
    const QUrl url(QString::fromLatin1(parts[1]));
    const QUrlQuery query(url);
    for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
        // The first value of a repeated key wins: "/?code=a&code=b" yields code = a.
        if (!out.count(key.toStdString())) out[key.toStdString()] = value.toStdString();
    }
    return out;
}

// Joins the shared frame with the given pieces. They go in unescaped, so callers must pass
// finished HTML; the three pages pass fixed literals.
std::string page(const std::string& title, const std::string& icon, const std::string& heading,
                 const std::string& text, const std::string& below, const std::string& script) {
    std::string html;
    html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    html += "<title>" + title + "</title>\n";
    html += R"(<style>
body{margin:0;min-height:100vh;display:flex;flex-direction:column;align-items:center;justify-content:center;
background:#0b0f14;color:#e8edf2;font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
.card{background:#151b23;border:1px solid #232c37;border-radius:20px;padding:36px 32px;max-width:380px;width:calc(100% - 48px);
text-align:center;box-shadow:0 20px 60px rgba(0,0,0,.45)}
.brand{display:flex;align-items:center;justify-content:center;gap:10px;font-weight:800;letter-spacing:.2em;font-size:14px;color:#cfd8e3}
.mark{width:28px;height:28px;border-radius:8px;background:linear-gradient(135deg,#4f8cff,#7b5cff);display:flex;align-items:center;justify-content:center;color:#fff;font-size:15px;letter-spacing:0}
.icon{width:64px;height:64px;border-radius:50%;margin:28px auto 18px;display:flex;align-items:center;justify-content:center;font-size:30px}
.ok{background:rgba(52,199,89,.15);color:#34c759}.bad{background:rgba(255,69,58,.15);color:#ff6b60}
.spin{border:4px solid #2a3542;border-top-color:#4f8cff;animation:s 1s linear infinite;width:48px;height:48px}
@keyframes s{to{transform:rotate(360deg)}}
h1{font-size:22px;margin:0 0 8px}p{margin:0;color:#9fb0c2;line-height:1.5}
.btn{display:inline-block;margin-top:24px;padding:12px 22px;border-radius:12px;background:#4f8cff;color:#fff;text-decoration:none;font-weight:600}
.hint{margin-top:12px;font-size:13px;color:#738396}
.site{margin-top:20px;font-size:12px;color:#738396}.site a{color:#8fb3ff}
</style>
</head>
<body>
<main class="card">
<div class="brand"><span class="mark">T</span><span>TAVIX</span></div>
)";
    html += icon + "\n<h1>" + heading + "</h1>\n<p>" + text + "</p>\n" + below;
    html +=
        "</main>\n<div class=\"site\"><a href=\"https://tavix.app\" target=\"_blank\" "
        "rel=\"noopener\">tavix.app</a></div>\n";
    html += script;
    html += "</body>\n</html>\n";
    return html;
}

const char* kOpenButton =
    "<a class=\"btn\" href=\"tavix://auth/done\">Open TAVIX</a>\n<div class=\"hint\">You can close this "
    "tab.</div>\n";

// Sends one complete response and closes. Content-Length is the byte count of the UTF-8 body, not
// its character count, which matters because the titles hold non-ASCII characters.
// disconnectFromHost lets pending writes go out before the socket closes.
void answer(QTcpSocket* socket, const std::string& body) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                       std::to_string(body.size()) +
                       "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    socket->write(QByteArray::fromStdString(head + body));
    socket->disconnectFromHost();
}

}  // namespace

std::string DesktopOAuthService::waitingPage() {
    return page("TAVIX — Finishing sign-in", "<div class=\"icon spin\"></div>", "Finishing sign-in",
                "Confirming your Google account with TAVIX.", "", "");
}

// The script tries the app link 600 ms after loading. The button carries the same link for a
// browser that does not follow the scripted one.
std::string DesktopOAuthService::successPage() {
    return page("TAVIX — You’re signed in", "<div class=\"icon ok\">&#10003;</div>", "You’re signed in",
                "Return to the TAVIX app to continue.", kOpenButton,
                "<script>window.addEventListener('load',function(){setTimeout(function(){"
                "window.location.href='tavix://auth/done';},600);});</script>\n");
}

std::string DesktopOAuthService::failurePage() {
    return page("TAVIX — Sign-in not completed", "<div class=\"icon bad\">&#10005;</div>",
                "Sign-in not completed", "Nothing was changed. Go back to TAVIX and try again.", kOpenButton,
                "");
}

std::string DesktopOAuthService::random(int bytes) {
    QByteArray buffer(bytes, '\0');
    // RAND_bytes reports success only with 1. Throwing here keeps the zero-filled buffer from
    // being used as a state or verifier; signInWithGoogle catches it and returns its general
    // failure text.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(buffer.data()), bytes) != 1) {
        throw std::runtime_error("no secure random source");
    }
    return base64Url(buffer);
}

// Hashes the verifier's base64url text, not the bytes behind it, as S256 demands. The 32-byte
// digest becomes 43 characters.
std::string DesktopOAuthService::challengeOf(const std::string& verifier) {
    return base64Url(
        QCryptographicHash::hash(QByteArray::fromStdString(verifier), QCryptographicHash::Sha256));
}

DesktopOAuthService::DesktopOAuthService(BackendClient* client) : DesktopOAuthService(client, Options{}) {}

DesktopOAuthService::DesktopOAuthService(BackendClient* client, Options options)
    : m_client(client), m_options(std::move(options)) {
    // Filled in once here, so signInWithGoogle can call openBrowser without testing it.
    if (!m_options.openBrowser) {
        m_options.openBrowser = [](const std::string& url) {
            return QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
        };
    }
}

QCoro::Task<std::optional<std::string>> DesktopOAuthService::signInWithGoogle() {
    if (!m_client) co_return "The server is not configured.";

    // Listening starts before the browser opens, so the redirect finds an open port. The listener
    // is bound to the loopback address only.
    auto server = std::make_unique<QTcpServer>();
    if (!server->listen(QHostAddress(QHostAddress::LocalHost), m_options.port)) {
        if (server->serverError() == QAbstractSocket::AddressInUseError ||
            server->serverError() == QAbstractSocket::SocketAccessError) {
            co_return "Port 8123 is busy. Close the other app using it and retry.";
        }
        log::debug("[DesktopOAuth] error: " + server->errorString().toStdString());
        co_return "Google sign-in failed. Please try again.";
    }
    try {
        // The state ties the browser's answer to this attempt. The 48-byte verifier becomes 64
        // characters, within the 43 to 128 that PKCE allows; only its challenge goes into the URL.
        const std::string state = random(32);
        const std::string verifier = random(48);
        const std::string challenge = challengeOf(verifier);
        // Asks the server for its port because an option of 0 lets the system choose one.
        const std::string redirect = "http://localhost:" + std::to_string(server->serverPort());
        const std::string url =
            m_client->uri("/api/v1/desktop-auth/google/start",
                          {{"redirect_uri", redirect}, {"state", state}, {"code_challenge", challenge}});

        // The handlers and the timer keep copies of this result while the coroutine awaits the
        // original, so the flow relies on copies sharing one state. Each writer tests isDone
        // first, because either a request or the timer may come first.
        AsyncResult<Params> result;
        QTcpServer* listener = server.get();
        QObject::connect(listener, &QTcpServer::newConnection, listener, [listener, result, state]() mutable {
            // One signal may stand for several waiting connections, so the queue is emptied.
            while (QTcpSocket* socket = listener->nextPendingConnection()) {
                // Each connection has its own buffer, since a request may arrive in several
                // pieces.
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                QObject::connect(
                    socket, &QTcpSocket::readyRead, socket, [socket, buffer, result, state]() mutable {
                        if (buffer->size() < 0) return;
                        buffer->append(socket->readAll());
                        // A blank line ends the HTTP header; the parameters are read only once it
                        // has arrived.
                        const bool complete = buffer->contains("\r\n\r\n");
                        if (!complete && buffer->size() <= kMaxRequestBytes) return;
                        const Params params = complete ? paramsOf(*buffer) : Params{};
                        buffer->clear();
                        const bool hasCode = params.count("code") > 0;
                        const bool hasError = params.count("error") > 0;
                        // One answer for each connection: later bytes on this socket no longer
                        // reach the handler.
                        QObject::disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
                        // Only a request that carries this attempt's state may settle the result,
                        // by code or by error.
                        if ((hasCode || hasError) && params.count("state") && params.at("state") == state) {
                            // The attempt goes on once the page is out and the connection closed.
                            auto complete = [result, params]() mutable {
                                if (!result.isDone()) result.setValue(params);
                            };
                            // Connected before answer is called, so a close that happens at once
                            // is not missed. Waiting for the close matters because the coroutine
                            // later destroys the server, and its sockets, as children, go with it.
                            QObject::connect(socket, &QTcpSocket::disconnected, socket, complete);
                            answer(socket, hasCode ? successPage() : failurePage());
                            // Covers a socket that is already closed by now. If the signal also
                            // ran complete, isDone makes the second call do nothing.
                            if (socket->state() == QAbstractSocket::UnconnectedState) complete();
                        } else {
                            // These requests, such as a browser's request for an icon, get a page
                            // but leave the result pending, so listening goes on.
                            answer(socket, hasCode    ? successPage()
                                           : hasError ? failurePage()
                                                      : waitingPage());
                        }
                    });
            }
        });
        QTimer limit;
        limit.setSingleShot(true);
        // A timeout is delivered as an error parameter, so it takes the same path below as an
        // error from the provider.
        QObject::connect(&limit, &QTimer::timeout, [result]() mutable {
            if (!result.isDone()) result.setValue(Params{{"error", "timeout"}});
        });
        limit.start(m_options.limit);

        if (!m_options.openBrowser(url)) {
            server.reset();
            co_return "Could not open your browser to continue sign-in.";
        }

        const Params params = co_await result;
        limit.stop();
        // The result is settled, so no further connection is handled while the code is exchanged.
        listener->pauseAccepting();
        QObject::disconnect(listener, &QTcpServer::newConnection, nullptr, nullptr);

        // An error is looked for before a code and ends the attempt without an exchange.
        auto errorIt = params.find("error");
        if (errorIt != params.end()) {
            const std::string error = errorIt->second;
            server.reset();
            if (error == "timeout") co_return "Google sign-in timed out. Please try again.";
            // access_denied is OAuth's code for a refusal by the user, which needs no error text.
            if (error == "access_denied") co_return std::nullopt;
            log::debug("[DesktopOAuth] provider error: " + error);
            co_return "Google sign-in didn't finish. Try again, or use your email instead.";
        }
        auto codeIt = params.find("code");
        if (codeIt == params.end()) throw std::runtime_error("no code in the result");
        // The verifier leaves the process here for the first time, next to the code it belongs to.
        co_await m_client->auth().exchangeDesktopCode(codeIt->second, verifier);
        server.reset();
        co_return std::nullopt;
    } catch (const std::exception& e) {
        log::debug(std::string("[DesktopOAuth] error: ") + e.what());
    }
    server.reset();
    co_return "Google sign-in failed. Please try again.";
}

}  // namespace tavix
