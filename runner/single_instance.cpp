#include "runner/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalSocket>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/paths.h"

namespace tavix::runner {

namespace {
constexpr std::string_view kRaiseMessage = "raise\n";
constexpr qint64 kMaxMessage = 64;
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
    if (fd_ >= 0) return State::Acquired;
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return State::Unavailable;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return e == EWOULDBLOCK ? State::HeldElsewhere : State::Unavailable;
    }
    fd_ = fd;
    return State::Acquired;
}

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
    QLocalServer::removeServer(name);
    return server_.listen(name);
}

void InstanceServer::OnConnection() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            QByteArray data = socket->peek(kMaxMessage);
            if (data.contains('\n') || data.size() >= kMaxMessage) {
                socket->read(kMaxMessage);
                if (data.startsWith(QByteArray(kRaiseMessage.data(), kRaiseMessage.size() - 1)))
                    emit raiseRequested();
                socket->disconnectFromServer();
            }
        });
    }
}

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
