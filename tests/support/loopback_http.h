#pragma once
// A small HTTP server on 127.0.0.1 (a free port) for tests that stand in for an outside service the
// backend calls (a language model, a push provider, a sign-in provider): it records each request and
// answers with what the test set, after an optional delay. Plain HTTP, or HTTPS with a given
// certificate. One request per connection; stopped and joined in the destructor.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavix::testsupport {

class LoopbackHttp {
  public:
    struct Request {
        std::string method, target;
        std::map<std::string, std::string> headers;  // lower-case names
        std::string body;
    };
    struct Reply {
        int status = 200;
        std::string body;
        std::string contentType = "application/json";
        std::chrono::milliseconds delay{0};  // before the reply is sent
        std::string location = "";           // a Location header, when not empty
    };
    using Handler = std::function<Reply(const Request&)>;
    // The certificate chain and key (PEM files) of an HTTPS server.
    struct Tls {
        std::string certFile, keyFile;
    };

    explicit LoopbackHttp(Handler handler);
    LoopbackHttp(Handler handler, Tls tls);
    ~LoopbackHttp();
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    std::uint16_t port() const { return port_; }
    // http://127.0.0.1:<port> (https:// with TLS) followed by the path.
    std::string url(const std::string& path = "/") const;
    // Connections whose TLS handshake failed (a client that refused the certificate).
    int failedHandshakes() const { return failedHandshakes_; }
    std::vector<Request> requests() const;
    // Waits (bounded) until at least n requests arrived.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  private:
    void listen();
    void serve();
    void handle(int fd);
    void handle(int fd, void* ssl);

    Handler handler_;
    void* tls_ = nullptr;  // SSL_CTX
    std::atomic<int> failedHandshakes_{0};
    int listenFd_ = -1;
    int wakeFd_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<Request> requests_;
    std::vector<std::thread> workers_;
    std::thread thread_;
};

}  // namespace tavix::testsupport
