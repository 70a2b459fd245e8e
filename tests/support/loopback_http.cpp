/*
 * Accepts connections on one thread and hands each to a worker thread of its own, which reads one
 * request, asks the handler for the reply, records the request and sends the reply. Plain and TLS
 * connections share the same parsing; a TLS connection first passes a handshake. The worker
 * threads and the test share the recorded requests under one mutex, and a condition variable tells
 * waiting tests of new ones. A pipe wakes the accepting thread when the server is destroyed.
 */
#include "tests/support/loopback_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>

namespace tavix::testsupport {
namespace {

// Reads more bytes into buf; false on end, error or 5 s without data.
bool readMore(int fd, std::string& buf) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char chunk[8192];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
}

// Header names are stored in lower case, so "Content-Length" and "content-length" meet under one
// key. The unsigned char parameter matters: std::tolower is undefined for negative values.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// A status not listed still gets a valid status line: 302 goes out as "302 Status".
const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        default:
            return "Status";
    }
}

}  // namespace

LoopbackHttp::LoopbackHttp(Handler handler) : handler_(std::move(handler)) {
    listen();
}

LoopbackHttp::LoopbackHttp(Handler handler, Tls tls) : handler_(std::move(handler)) {
    // A client that hangs up after the handshake (one that refused the host name) makes the next
    // write fail; that must not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, tls.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        // The destructor does not run for an object whose constructor threw, so the context is
        // freed here. tls_ is set only once both files are loaded.
        SSL_CTX_free(ctx);
        throw std::runtime_error("cannot load " + tls.certFile);
    }
    // Set before listen(), which starts the thread whose workers read tls_ to choose between plain
    // and TLS.
    tls_ = ctx;
    listen();
}

// Binds port 0, so the system picks a free port, and reads the chosen one back with getsockname.
// The thread starts last, when the socket, port_ and the pipe are all in place.
void LoopbackHttp::listen() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 64) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("bind");
    }
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wakeFd_, O_CLOEXEC) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("pipe");
    }
    thread_ = std::thread([this] { serve(); });
}

// The accepting thread is joined before the workers because serve() appends to workers_; after
// that the vector no longer changes and can be walked without a lock. The descriptors are closed
// only when no thread uses them.
LoopbackHttp::~LoopbackHttp() {
    stop_ = true;
    cv_.notify_all();
    char b = 1;
    [[maybe_unused]] auto w = ::write(wakeFd_[1], &b, 1);
    thread_.join();
    for (auto& t : workers_) t.join();
    ::close(listenFd_);
    ::close(wakeFd_[0]);
    ::close(wakeFd_[1]);
    SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

std::string LoopbackHttp::url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

// Gives a copy made under the lock, so a test can walk it while workers go on adding requests.
std::vector<LoopbackHttp::Request> LoopbackHttp::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Counts from the server's start, not from this call: with 2 requests recorded, waiting for 2
// returns at once and waiting for a new one takes n = 3. False when the limit passes first.
bool LoopbackHttp::waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void LoopbackHttp::serve() {
    while (!stop_) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (stop_ || (p[1].revents & POLLIN)) break;
        if (!(p[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // The worker owns fd and closes it however handle() returns. Its thread object stays in
        // workers_ until the destructor joins it.
        workers_.emplace_back([this, fd] {
            handle(fd);
            ::close(fd);
        });
    }
}

void LoopbackHttp::handle(int fd) {
    if (!tls_) return handle(fd, nullptr);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
    SSL_set_fd(ssl, fd);
    // The handshake, bounded like every read here.
    timeval t{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    if (SSL_accept(ssl) == 1)
        handle(fd, ssl);
    else
        ++failedHandshakes_;
    SSL_shutdown(ssl);
    SSL_free(ssl);
}

// Reads the head, then the body, then replies. A connection that ends or times out before its
// request is complete gets no reply and is not recorded.
void LoopbackHttp::handle(int fd, void* tlsSession) {
    SSL* ssl = static_cast<SSL*>(tlsSession);
    auto readMoreOf = [&](std::string& buf) {
        // TLS bytes must come through SSL_read, without polling the socket first: OpenSSL may
        // already hold decrypted data while the socket has nothing more to read.
        if (!ssl) return readMore(fd, buf);
        char chunk[8192];
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) return false;
        buf.append(chunk, static_cast<size_t>(n));
        return true;
    };
    std::string buf;
    size_t headEnd;
    // Searches the whole buffer after each read, so an end of head split over two reads is still
    // found.
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos)
        if (!readMoreOf(buf)) return;
    Request req;
    std::string head = buf.substr(0, headEnd);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    // The target lies between the first and the last space: in "POST /v1/x HTTP/1.1" they are at 4
    // and 10, which gives "POST" and the 5 characters "/v1/x". With a single space sp2 equals sp1
    // and the connection is dropped.
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    if (sp1 == std::string::npos || sp2 <= sp1) return;
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            // Drops leading spaces; a value of spaces alone becomes empty, as npos erases it all.
            // When a name comes twice, the last value stays.
            value.erase(0, value.find_first_not_of(' '));
            req.headers[lower(line.substr(0, colon))] = value;
        }
        pos = e + 2;
    }
    size_t length = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end())
        length = std::stoul(it->second);
    req.body = buf.substr(headEnd + 4);
    while (req.body.size() < length)
        if (!readMoreOf(req.body)) return;
    // Cuts what arrived past the declared length: of 8 bytes with a Content-Length of 5, 5 stay.
    // Without that header the body is empty.
    req.body.resize(length);

    // Runs on the worker thread without the lock, so handlers of several connections can run at
    // once and must guard what they share. The request is recorded after the handler returns but
    // before the delay, so a test can see it while its reply is still held back.
    Reply reply = handler_(req);
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
    }
    cv_.notify_all();
    // The delay ends early when the server stops, so no test waits on it at exit.
    {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, reply.delay, [&] { return stop_.load(); });
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                      "\r\nContent-Type: " + reply.contentType +
                      (reply.location.empty() ? "" : "\r\nLocation: " + reply.location) +
                      "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                      "\r\nConnection: close\r\n\r\n" + reply.body;
    size_t sent = 0;
    while (sent < out.size()) {
        // A write may take only part of the reply, hence the loop. MSG_NOSIGNAL turns a closed
        // peer into an error on plain sockets; for TLS the ignored SIGPIPE does this.
        ssize_t n = ssl ? SSL_write(ssl, out.data() + sent, static_cast<int>(out.size() - sent))
                        : ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
}

}  // namespace tavix::testsupport
