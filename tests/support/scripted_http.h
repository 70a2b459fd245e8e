/*
 * Accepts connections, cuts the incoming bytes into requests, records them and writes back what
 * the handler returns. Bytes gather in one buffer per connection; serve() takes a request out once
 * its head and body are complete, and answer() replies at once or through timers. A connection
 * stays open after a written reply, so one socket can carry several requests. All of this happens
 * in Qt callbacks, so the event loop must keep turning while a test waits for a reply.
 */
#pragma once
// A plain HTTP/1.1 server on 127.0.0.1 (a free port) that answers each request with what the test's
// handler returns, optionally after delays before the head and before the body. Runs on the event
// loop of the test program. Also a small blocking-free "browser" that follows redirects.
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/task_wait.h"

namespace tavix::testsupport {

struct HttpRequestSeen {
    std::string method;
    // The second word of the request line as sent, query included and nothing decoded.
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

struct HttpAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
    std::string body;
    int delayBeforeHeadMs = 0;
    int delayBeforeBodyMs = 0;
    bool drop = false;  // close the connection without a reply
};

class ScriptedHttpServer {
  public:
    using Handler = std::function<HttpAnswer(const HttpRequestSeen&)>;

    // The comma expression makes sure an application object exists before the body starts
    // listening and connects the signal.
    explicit ScriptedHttpServer(Handler handler) : m_handler((ensureCoreApp(), std::move(handler))) {
        m_server.listen(QHostAddress(QHostAddress::LocalHost), 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket* s = m_server.nextPendingConnection()) serve(s);
        });
    }
    std::uint16_t port() const { return m_server.serverPort(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
    const std::vector<HttpRequestSeen>& requests() const { return m_requests; }
    void setHandler(Handler h) { m_handler = std::move(h); }

  private:
    void serve(QTcpSocket* socket) {
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            // One read may bring part of a request or several. The loop returns with the buffer
            // untouched while a request is incomplete, and the next read parses it again from the
            // start.
            for (;;) {
                const int headEnd = buffer->indexOf("\r\n\r\n");
                if (headEnd < 0) return;
                HttpRequestSeen req;
                const QList<QByteArray> lines = buffer->left(headEnd).split('\n');
                const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
                req.method = first.value(0).toStdString();
                req.target = first.value(1).toStdString();
                std::size_t length = 0;
                for (int i = 1; i < lines.size(); ++i) {
                    const int colon = lines[i].indexOf(':');
                    if (colon < 0) continue;
                    const std::string name = lines[i].left(colon).trimmed().toLower().toStdString();
                    const std::string value = lines[i].mid(colon + 1).trimmed().toStdString();
                    // A repeated header keeps only its last value.
                    req.headers[name] = value;
                    if (name == "content-length") length = std::stoul(value);
                }
                // The 4 is the blank-line separator: a 50-byte head with Content-Length 10 needs
                // 64 bytes in the buffer.
                if (buffer->size() < headEnd + 4 + static_cast<int>(length)) return;
                req.body = buffer->mid(headEnd + 4, static_cast<int>(length)).toStdString();
                buffer->remove(0, headEnd + 4 + static_cast<int>(length));
                // Recorded before the handler runs, so a handler that looks at requests() finds
                // the current one last.
                m_requests.push_back(req);
                answer(socket, m_handler(req));
            }
        });
    }

    static void answer(QTcpSocket* socket, HttpAnswer a) {
        // The client may disconnect during a delay and the socket is then deleted; the guarded
        // pointer turns null and the delayed steps do nothing.
        QPointer<QTcpSocket> s(socket);
        if (a.drop) {
            socket->abort();
            return;
        }
        std::string head = "HTTP/1.1 " + std::to_string(a.status) + " X\r\n";
        for (const auto& [k, v] : a.headers) head += k + ": " + v + "\r\n";
        head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n";
        auto sendBody = [s, body = a.body] {
            if (s) s->write(QByteArray::fromStdString(body));
        };
        auto sendHead = [s, head, sendBody, delay = a.delayBeforeBodyMs] {
            if (!s) return;
            s->write(QByteArray::fromStdString(head));
            // Pushes the head out now, so that the client can see it before the body's delay. That
            // delay starts here: 100 ms before the head and 50 before the body put the body at
            // about 150 ms.
            s->flush();
            if (delay > 0) {
                QTimer::singleShot(delay, s, sendBody);
            } else {
                sendBody();
            }
        };
        if (a.delayBeforeHeadMs > 0) {
            QTimer::singleShot(a.delayBeforeHeadMs, socket, sendHead);
        } else {
            sendHead();
        }
    }

    QTcpServer m_server;
    Handler m_handler;
    std::vector<HttpRequestSeen> m_requests;
};

}  // namespace tavix::testsupport
