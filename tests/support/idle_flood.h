#pragma once
// Idle connections to a loopback port from several loopback addresses, each opened again as soon
// as the server closes it: plain TCP that sends nothing, TLS connections whose handshake is done and
// that then send nothing, TLS handshakes left half done (the client's hello sent, nothing after it),
// or TLS connections kept alive after one request (a get-session without a token). The addresses are
// 127.0.1.1 and on, all in one /24, or each in a /24 of its own (127.1.0.1, 127.1.1.1, ...). With
// closeAfterMs the client closes each connection itself that long after it opened it, and opens it
// again: a stream of new clients. One thread drives them all, non-blocking. The peer's certificate
// is not checked: the flood only holds connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace tavix::testsupport {

class IdleFlood {
  public:
    enum class Mode { Tcp, Tls, HalfTls, KeptTls };
    struct Options {
        int port = 0;
        int connections = 1200;
        int addresses = 12;  // the connections are spread over them in turn
        Mode mode = Mode::Tcp;
        bool ownNetworks = false;  // each address in a /24 of its own
        int firstNetwork = 1;      // with ownNetworks, the second number of the first (127.N.0.1)
        int closeAfterMs = 0;      // 0: each connection is held until the server closes it
    };

    explicit IdleFlood(Options o) : options_(o), slots_(static_cast<std::size_t>(o.connections)) {
        // A handshake the server cuts must fail its write, not end the process.
        ::signal(SIGPIPE, SIG_IGN);
        if (o.mode != Mode::Tcp) {
            ctx_ = SSL_CTX_new(TLS_client_method());
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        }
        for (std::size_t k = 0; k < slots_.size(); ++k) open(k, false);
        thread_ = std::thread([this] { run(); });
    }
    ~IdleFlood() {
        reopen_ = false;
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (std::size_t k = 0; k < slots_.size(); ++k) close(k);
        if (ctx_) SSL_CTX_free(ctx_);
    }
    IdleFlood(const IdleFlood&) = delete;
    IdleFlood& operator=(const IdleFlood&) = delete;

    // Connections opened again since the start.
    long reopened() const { return reopened_.load(); }
    // Of those, the ones the server closed after they had been open for over a second (not refused
    // as they came).
    long lost() const { return lost_.load(); }
    // Connections held now (TCP connected; with TLS, handshake done).
    int held() const { return held_.load(); }
    // Connections not closed by the server yet, reopened or not (-1 until the thread has counted).
    int open() const { return open_.load(); }
    // From now on a connection the server closes stays closed.
    void stopReopening() { reopen_ = false; }

  private:
    enum class State { Closed, Connecting, Handshaking, Held };
    struct Slot {
        int fd = -1;
        SSL* ssl = nullptr;
        State state = State::Closed;
        std::chrono::steady_clock::time_point opened{};
    };

    std::string source(std::size_t k) const {
        const std::size_t a = k % static_cast<std::size_t>(options_.addresses);
        if (!options_.ownNetworks) return "127.0.1." + std::to_string(a + 1);
        return "127." + std::to_string(options_.firstNetwork + static_cast<int>(a / 256)) + "." +
               std::to_string(a % 256) + ".1";
    }

    void open(std::size_t k, bool again) {
        Slot& s = slots_[k];
        s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s.fd < 0) return;
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source(k).c_str(), &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(options_.port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(s.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
            ::close(s.fd);
            s.fd = -1;
            return;
        }
        s.state = State::Connecting;
        s.opened = std::chrono::steady_clock::now();
        if (again) ++reopened_;
    }

    void close(std::size_t k) {
        Slot& s = slots_[k];
        if (s.state == State::Held) --held_;
        if (s.ssl) SSL_free(s.ssl);
        if (s.fd >= 0) ::close(s.fd);
        s = Slot{};
    }

    // Moves the slot on after its socket woke; false when the connection ended.
    bool advance(Slot& s, short revents) {
        if (s.state == State::Connecting) {
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
            if (!ctx_) {
                s.state = State::Held;
                ++held_;
                return true;
            }
            s.ssl = SSL_new(ctx_);
            SSL_set_fd(s.ssl, s.fd);
            SSL_set_connect_state(s.ssl);
            s.state = State::Handshaking;
        }
        if (s.state == State::Handshaking) {
            const int rc = SSL_do_handshake(s.ssl);
            const int e = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(s.ssl, rc);
            ERR_clear_error();
            // Half a handshake: held once the hello is out, whatever the server answers.
            if (rc == 1 || (options_.mode == Mode::HalfTls && e == SSL_ERROR_WANT_READ)) {
                static const std::string request =
                    "GET /api/auth/get-session HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
                if (options_.mode == Mode::KeptTls &&
                    SSL_write(s.ssl, request.data(), static_cast<int>(request.size())) <= 0) {
                    ERR_clear_error();
                    return false;
                }
                s.state = State::Held;
                ++held_;
                return true;
            }
            return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
        }
        // Held: what the server writes (its TLS 1.3 tickets, its part of half a handshake, the reply
        // to the one request) is read and dropped; anything else is the end.
        if (revents & (POLLERR | POLLHUP)) return false;
        char buf[4096];
        if (!s.ssl || options_.mode == Mode::HalfTls)
            for (;;) {
                const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
                if (n > 0) continue;
                return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            }
        for (;;) {
            const int n = SSL_read(s.ssl, buf, sizeof buf);
            if (n > 0) continue;
            const int e = SSL_get_error(s.ssl, n);
            ERR_clear_error();
            return e == SSL_ERROR_WANT_READ;
        }
    }

    void run() {
        std::vector<pollfd> fds(slots_.size());
        while (!stop_) {
            int alive = 0;
            for (std::size_t k = 0; k < slots_.size(); ++k) {
                const Slot& s = slots_[k];
                short events = POLLIN;
                if (s.state == State::Connecting ||
                    (s.state == State::Handshaking && s.ssl && SSL_want_write(s.ssl)))
                    events = POLLOUT;
                fds[k] = {s.fd, events, 0};
                alive += s.fd >= 0;
            }
            open_ = alive;
            ::poll(fds.data(), fds.size(), options_.closeAfterMs > 0 ? 1 : 20);
            const auto now = std::chrono::steady_clock::now();
            for (std::size_t k = 0; k < slots_.size() && !stop_; ++k) {
                Slot& s = slots_[k];
                const bool due = options_.closeAfterMs > 0 && s.fd >= 0 &&
                                 now - s.opened >= std::chrono::milliseconds(options_.closeAfterMs);
                if (!due && s.fd >= 0 && fds[k].revents == 0) continue;
                if (!due && s.fd >= 0 && advance(s, fds[k].revents)) continue;
                if (s.fd < 0 && !reopen_) continue;
                if (!due && s.fd >= 0 && now - s.opened >= std::chrono::seconds(1)) ++lost_;
                close(k);
                if (reopen_) open(k, true);
            }
        }
    }

    Options options_;
    std::vector<Slot> slots_;
    SSL_CTX* ctx_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false}, reopen_{true};
    std::atomic<long> reopened_{0}, lost_{0};
    std::atomic<int> held_{0}, open_{-1};
};

}  // namespace tavix::testsupport
