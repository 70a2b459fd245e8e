#pragma once
// A raw TLS connection to the test server, for requests no ordinary client would send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>

namespace tavix::testsupport {

class RawTls {
  public:
    // source: the loopback address to connect from (none: the system's choice); beforeHandshake runs
    // between the TCP connection and the TLS handshake (a client slow to begin it).
    RawTls(int port, const std::string& ca, const char* source = nullptr,
           const std::function<void()>& beforeHandshake = {}) {
        // A connection the server closes must fail the write, not end the test process.
        ::signal(SIGPIPE, SIG_IGN);
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // A server that never answers fails the test instead of holding it.
        const timeval patience{90, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
        if (source) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &from.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        if (connected_ && beforeHandshake) beforeHandshake();
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        SSL_set1_host(ssl_, "127.0.0.1");
        connected_ = connected_ && SSL_connect(ssl_) == 1;
    }
    ~RawTls() {
        SSL_free(ssl_);
        ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    bool ok() const { return connected_; }
    void send(const std::string& s) { SSL_write(ssl_, s.data(), static_cast<int>(s.size())); }
    // Everything until the server closes the connection.
    std::string readAll() {
        std::string out;
        char buf[4096];
        for (;;) {
            int n = SSL_read(ssl_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, n);
        }
        return out;
    }

    // One reply (its head, and a body of its Content-Length) of a connection kept alive; what came
    // until the server closed the connection when it ends before that.
    std::string readReply() {
        std::string out;
        char buf[4096];
        for (;;) {
            if (const auto end = out.find("\r\n\r\n"); end != std::string::npos) {
                std::size_t length = 0;
                if (const auto at = out.find("\r\nContent-Length: "); at != std::string::npos && at < end)
                    length = std::stoul(out.substr(at + 18));
                if (out.size() >= end + 4 + length) return out.substr(0, end + 4 + length);
            }
            const int n = SSL_read(ssl_, buf, sizeof buf);
            if (n <= 0) return out;
            out.append(buf, n);
        }
    }
    // The status of a reply, or 0 when none came.
    static long status(const std::string& reply) {
        return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::stol(reply.substr(9, 3)) : 0;
    }

  private:
    SSL_CTX* ctx_;
    SSL* ssl_;
    int fd_;
    bool connected_ = false;
};

}  // namespace tavix::testsupport
