/*
 * Answers HTTP or HTTPS requests on a loopback port from one background thread, one connection at
 * a time. The constructor prepares the certificate and the listening socket and starts the thread
 * last; the thread accepts a connection, reads one request, sends one reply and closes. The test's
 * thread may change the replies and the folder while the server runs, so these and the request log
 * are touched only under mutex_. A setup step that fails leaves the port at 0 and starts no
 * thread, so check Running() before using an address.
 */
#include "tests/guard/update_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "tests/support/self_signed_certificate.h"

namespace tavix::testsupport {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBase = "/downloads/windows/";

std::string StatusText(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

}  // namespace

TestHttpsServer::TestHttpsServer(const fs::path& dir, bool tls, const std::string& certName)
    : caFile_(dir / "server-ca.pem"), keyFile_(dir / "server-key.pem"), tls_(tls) {
    // A client that gives up makes the next write fail; that must not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(dir);
    if (tls_) {
        if (!MakeSelfSignedCertificate(caFile_, keyFile_, certName)) return;
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate_file(ctx, caFile_.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, keyFile_.c_str(), SSL_FILETYPE_PEM) != 1) {
            // SSL_CTX_free accepts null, so this also covers a failed SSL_CTX_new. ctx_ is still
            // null here, so the destructor does not free the context a second time.
            SSL_CTX_free(ctx);
            return;
        }
        ctx_ = ctx;
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then reads back into addr.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return;
    port_ = ntohs(addr.sin_port);
    // Started last, because Loop uses the socket and the TLS context without a lock.
    thread_ = std::thread([this] { Loop(); });
}

TestHttpsServer::~TestHttpsServer() {
    // The join must come before the socket is closed and the context freed, since the thread uses
    // both. An idle thread notices stop_ within about 50 ms; one busy with a client finishes with
    // it first.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TestHttpsServer::Origin() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string TestHttpsServer::BaseUrl() const {
    return Origin() + kBase;
}

void TestHttpsServer::Publish(const fs::path& dir) {
    std::lock_guard lock(mutex_);
    published_ = dir;
}

void TestHttpsServer::Answer(const std::string& rel, int status, std::string body) {
    std::lock_guard lock(mutex_);
    // The key is compared with the whole path after the base: "files/a.bin" also answers a request
    // for "files/a.bin?x=1". A second call for the same rel replaces the first.
    answers_[rel] = Reply{status, std::move(body), {}, {}};
}

void TestHttpsServer::Trickle(const std::string& rel, std::string body, std::chrono::milliseconds interval) {
    std::lock_guard lock(mutex_);
    answers_[rel] = Reply{200, std::move(body), {}, interval};
}

void TestHttpsServer::Redirect(const std::string& rel, const std::string& location) {
    std::lock_guard lock(mutex_);
    answers_[rel] = Reply{302, {}, location, {}};
}

void TestHttpsServer::ClearAnswers() {
    std::lock_guard lock(mutex_);
    answers_.clear();
}

std::vector<std::string> TestHttpsServer::Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

void TestHttpsServer::Loop() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The timeout bounds how long a stop goes unnoticed. Timeouts and poll errors alike lead
        // back to the check of stop_.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        Handle(fd);
        ::close(fd);
    }
}

void TestHttpsServer::Handle(int fd) {
    // Ten seconds for each blocking read or write, not for the whole exchange. Without it a silent
    // client would hold the only thread, and with it the destructor's join.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = nullptr;
    if (tls_) {
        ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
        SSL_set_fd(ssl, fd);
        // A failed handshake ends before any request is read, so it leaves no entry in requests_.
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            return;
        }
    }
    auto readSome = [&](char* buf, int n) {
        return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::read(fd, buf, n));
    };
    auto writeSome = [&](const char* buf, int n) {
        return ssl ? SSL_write(ssl, buf, n) : static_cast<int>(::write(fd, buf, static_cast<std::size_t>(n)));
    };
    std::string request;
    char buf[4096];
    // Reads up to the blank line that ends the headers. If the client stops early, whatever
    // arrived is still parsed; an empty request is logged as an empty target and gets the 404.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        int n = readSome(buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
    }
    std::string target;
    if (std::size_t sp = request.find(' '); sp != std::string::npos) {
        std::size_t sp2 = request.find(' ', sp + 1);
        // "GET /a?b HTTP/1.1" gives "/a?b"; without a second space the rest of the text is taken.
        target = request.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1);
    }
    Reply reply{404, "not found", {}, {}};
    {
        // The reply is copied out under the lock and sent after its release, so a slow client does
        // not block a test that calls Answer or Requests.
        std::lock_guard lock(mutex_);
        requests_.push_back(target);
        std::string path = target.substr(0, target.find('?'));
        if (path.rfind(kBase, 0) == 0) {
            const std::string rel = path.substr(std::string(kBase).size());
            if (auto it = answers_.find(rel); it != answers_.end()) {
                reply = it->second;
            } else if (!published_.empty() && rel.find("..") == std::string::npos && !rel.empty()) {
                // Opened anew for each request, so a changed file shows at once. A file that
                // cannot be opened leaves the 404 in place.
                std::ifstream in(published_ / rel, std::ios::binary);
                if (in) reply = Reply{200, std::string(std::istreambuf_iterator<char>(in), {}), {}, {}};
            }
        }
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + StatusText(reply.status) + "\r\n";
    if (!reply.location.empty()) head += "Location: " + reply.location + "\r\n";
    // The length covers the whole body even when it trickles, so a client can tell a cut-off body
    // from a complete one.
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    std::string all = head + reply.body;
    std::size_t done = 0;
    if (reply.interval.count() > 0) {
        // The head at once, then the body a byte at a time.
        bool ok = writeSome(head.data(), static_cast<int>(head.size())) == static_cast<int>(head.size());
        for (std::size_t i = 0; ok && i < reply.body.size() && !stop_; ++i) {
            std::this_thread::sleep_for(reply.interval);
            ok = writeSome(reply.body.data() + i, 1) == 1;
        }
        // Skips the loop below, which would otherwise send the head and body again.
        done = all.size();
    }
    // A write may take only part of the data, so done advances by what was accepted.
    while (done < all.size()) {
        int n =
            writeSome(all.data() + done, static_cast<int>(std::min<std::size_t>(all.size() - done, 65536)));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (ssl) {
        // Sends the closing alert without waiting for the client's. SSL_free leaves the descriptor
        // open, as SSL_set_fd does not hand over ownership; Loop closes it.
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
}

}  // namespace tavix::testsupport
