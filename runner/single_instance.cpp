/*
 * Lets one copy of the program hold a file lock while others reach it through a local socket. The
 * copy that acquires the lock may then replace the socket file and listen; a start that finds the
 * lock held connects to that socket instead. Each connection carries one newline-ended request of
 * at most 512 bytes, and the server closes it after handling. A raise request gets no reply, while
 * a blocked request gets one line back. The client functions use plain blocking sockets and need
 * no Qt event loop.
 */
#include "runner/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalSocket>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/paths.h"

namespace tavix::runner {

namespace {
constexpr std::string_view kRaiseMessage = "raise\n";
constexpr std::string_view kBlockedPrefix = "blocked ";
constexpr qint64 kMaxMessage = 512;
}  // namespace

std::filesystem::path InstanceLockPath(std::string_view name) {
    return paths::userRuntimeDir() / (std::string(name) + ".lock");
}

std::filesystem::path InstanceSocketPath(std::string_view name) {
    return paths::userRuntimeDir() / (std::string(name) + ".sock");
}

InstanceLock::InstanceLock(std::filesystem::path path) : path_(std::move(path)) {}

InstanceLock::~InstanceLock() {
    Release();
}

InstanceLock::State InstanceLock::Acquire() {
    // A second open would create a separate flock owner that conflicts with the lock this object
    // already holds.
    if (fd_ >= 0) return State::Acquired;
    // O_CLOEXEC keeps an exec'd child from inheriting the descriptor and so holding the lock after
    // this process ends. O_NOFOLLOW makes the open fail when the last path component is a symbolic
    // link.
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return State::Unavailable;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        // Saved first because close may overwrite errno.
        int e = errno;
        ::close(fd);
        return e == EWOULDBLOCK ? State::HeldElsewhere : State::Unavailable;
    }
    fd_ = fd;
    return State::Acquired;
}

// Leaves the lock file on disk: unlinking it could let one process lock a new file while another
// still holds the old one.
void InstanceLock::Release() {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

InstanceServer::InstanceServer(std::filesystem::path socketPath, QObject* parent)
    : QObject(parent), path_(std::move(socketPath)) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &InstanceServer::OnConnection);
}

bool InstanceServer::Listen() {
    QString name = QString::fromStdString(path_.string());
    // A socket file left by a crashed process would make listen fail. Without the lock held, this
    // would cut off a live server.
    QLocalServer::removeServer(name);
    return server_.listen(name);
}

void InstanceServer::OnConnection() {
    // One signal may stand for several waiting connections, so the queue is drained.
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // Peeking leaves a partial line buffered, so the next readyRead sees it from its
            // start.
            QByteArray data = socket->peek(kMaxMessage);
            qsizetype end = data.indexOf('\n');
            if (end < 0 && data.size() < kMaxMessage) return;  // more to come
            socket->read(kMaxMessage);
            const QByteArray line = end < 0 ? data : data.left(end);
            if (line == QByteArray(kRaiseMessage.data(), kRaiseMessage.size() - 1)) {
                emit raiseRequested();
            } else if (end >= 0 && line.startsWith(QByteArray(kBlockedPrefix.data(), kBlockedPrefix.size()))) {
                std::string answer;
                if (blocked_) answer = blocked_(line.mid(kBlockedPrefix.size()).toStdString());
                // The client stops at the first newline, so one inside the answer would cut it
                // short.
                std::replace(answer.begin(), answer.end(), '\n', ' ');
                answer.push_back('\n');
                socket->write(answer.data(), static_cast<qint64>(answer.size()));
                socket->flush();
            }
            // Qt writes pending data before closing. An unrecognised line is closed without an
            // answer.
            socket->disconnectFromServer();
        });
    }
}

// Tries at least once, even with zero patience, then every 50 ms until the deadline. True means
// the kernel took the whole message, not that a window was raised.
bool AskRunningCopyToRaise(const std::filesystem::path& socketPath, std::chrono::milliseconds patience) {
    std::string path = socketPath.string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            timeval timeout{2, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
            ssize_t n = ::send(fd, kRaiseMessage.data(), kRaiseMessage.size(), MSG_NOSIGNAL);
            ::close(fd);
            return n == static_cast<ssize_t>(kRaiseMessage.size());
        }
        int e = errno;
        ::close(fd);
        // The running copy may not be listening yet.
        bool retry = e == ENOENT || e == ECONNREFUSED || e == EAGAIN || e == EINTR;
        if (!retry || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace tavix::runner

namespace tavix::runner {

std::optional<std::string> TellRunningCopyBlocked(const std::filesystem::path& socketPath,
                                                  std::string_view exeName, std::chrono::milliseconds timeout) {
    std::string path = socketPath.string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The name must fit the server's limit: 8 bytes of prefix, 503 of name and the newline make
    // exactly 512. A line break inside it would end the request early.
    if (path.size() >= sizeof(addr.sun_path) || exeName.empty() ||
        exeName.size() + kBlockedPrefix.size() + 1 > static_cast<size_t>(kMaxMessage) ||
        exeName.find_first_of("\r\n") != std::string_view::npos)
        return std::nullopt;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    // No copy running: nothing to wait for.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    // Set before the send, so a slow send shortens the wait for the answer.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string message = std::string(kBlockedPrefix) + std::string(exeName) + "\n";
    timeval sendTimeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof(sendTimeout));
    if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
        ::close(fd);
        return std::nullopt;
    }
    std::string answer;
    char buf[256];
    while (answer.find('\n') == std::string::npos && answer.size() < 4096) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        answer.append(buf, static_cast<size_t>(got));
    }
    ::close(fd);
    auto nl = answer.find('\n');
    // Without a newline the answer is incomplete and dropped; a lone newline gives an empty
    // string, which differs from no answer.
    if (nl == std::string::npos) return std::nullopt;
    answer.resize(nl);
    return answer;
}

}  // namespace tavix::runner
