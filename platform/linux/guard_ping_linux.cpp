/*
 * Asks the guard over a Unix stream socket whether it is there and sorts the outcome into one of
 * four answers. PingGuard connects, sends one message, closes its sending side and reads one line
 * back, with a single deadline for all steps. Absent means that no connection could be started;
 * Silent means that the guard stayed busy, the sending failed or no text came back. The line "ok"
 * gives Ok, and other text gives Refused.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/guard_ping.h"

namespace tavix::platform {

namespace {

using Steady = std::chrono::steady_clock;

// A passed deadline gives 0, which makes poll look once without waiting. A negative number would
// make it wait without end.
int remainingMs(Steady::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for the descriptor to be ready for `events`; false at the deadline or on an error.
bool waitFor(int fd, short events, Steady::time_point deadline) {
    // An interrupted poll starts again with the time that is left, so signals do not stretch the
    // wait. Errors and hang-ups also count as ready; the send or recv that follows reports them.
    for (;;) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, remainingMs(deadline));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Closes the socket on every return path of PingGuard.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

PingAnswer PingGuard(const std::filesystem::path& socketPath, std::chrono::milliseconds timeout) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& path = socketPath.native();
    // The path must fit together with its terminating zero: sun_path holds 108 bytes on Linux, so
    // 107 is the longest.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return PingAnswer::Absent;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    const auto deadline = Steady::now() + timeout;

    // Non-blocking, so that waiting happens in waitFor and the retry loop, where the deadline is
    // checked.
    Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (s.fd < 0) return PingAnswer::Absent;
    int e = ::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 ? 0 : errno;
    // A full backlog answers EAGAIN: the guard is there but busy.
    while (e == EAGAIN && remainingMs(deadline) > 0) {
        ::usleep(2000);
        e = ::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 ? 0 : errno;
    }
    if (e == EAGAIN) return PingAnswer::Silent;
    if (e != 0 && e != EINPROGRESS) return PingAnswer::Absent;

    const std::string_view message = kGuardPingMessage;
    std::size_t sent = 0;
    while (sent < message.size()) {
        // MSG_NOSIGNAL turns writing to a closed peer into an error; otherwise SIGPIPE could end
        // the process.
        ssize_t n = ::send(s.fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(s.fd, POLLOUT, deadline)) return PingAnswer::Silent;
        } else {
            return PingAnswer::Silent;
        }
    }
    // The end of the message is the end of our side of the stream.
    ::shutdown(s.fd, SHUT_WR);

    std::string line;
    char buf[128];
    // The limit is tested before each read, so line can grow to 511 + 128 = 639 bytes.
    while (line.find('\n') == std::string::npos && line.size() < 512) {
        if (!waitFor(s.fd, POLLIN, deadline)) break;
        ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
        if (n > 0) {
            line.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        break;  // the peer closed, or an error
    }
    if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return PingAnswer::Silent;
    return line == "ok" ? PingAnswer::Ok : PingAnswer::Refused;
}

}  // namespace tavix::platform
