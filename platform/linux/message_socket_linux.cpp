/*
 * Carries one message per connection over a Unix stream socket: the client writes its text, ends
 * its side of the stream and may read back one status line. On the server, Start launches a thread
 * in Run, which polls the listening socket and a wake descriptor. Accept checks the caps and gives
 * the client its own thread, where Serve reads the message and calls the handler and Answer writes
 * the result. Stop makes the wake descriptor readable, which ends the loop and reads still waiting
 * for data. countMutex_ guards the connection counts and per-user order, handlerMutex_ the handler
 * calls.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/log.h"
#include "platform/message_socket.h"
#include "platform/secure_file.h"

namespace tavix::platform {

namespace fs = std::filesystem;

namespace {

// Fails for an empty path and for one that leaves no room for the closing NUL. len covers the used
// part of the structure: with sun_path at offset 2, "/run/a" gives 2 + 6 + 1 = 9.
bool makeAddress(const fs::path& path, sockaddr_un& addr, socklen_t& len) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string& s = path.native();
    if (s.empty() || s.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + s.size() + 1);
    return true;
}

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as "wait for ever". Part milliseconds are
// cut off, so 0.6 ms left already gives 0, which the callers treat as time up.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

MessageSocketServer::MessageSocketServer(fs::path socketPath, Handler handler, MessageSocketOptions options)
    : path_(std::move(socketPath)), handler_(std::move(handler)), options_(options) {}

MessageSocketServer::~MessageSocketServer() {
    Stop();
}

void MessageSocketServer::Start() {
    std::lock_guard<std::mutex> lock(controlMutex_);
    // A second Start without a Stop between changes nothing.
    if (running_.exchange(true)) return;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The first set-up runs here, so a caller that reports itself ready after Start (the service's
    // notice to systemd) is reachable by then; a failure is retried on the thread.
    const int listenFd = SetUp();
    if (listenFd >= 0) listening_.store(true);
    thread_ = std::thread([this, listenFd] { Run(listenFd); });
}

// Returns once the server thread and its readers have ended. A handler must not call it: the join
// would wait for the very thread the handler runs on.
void MessageSocketServer::Stop() {
    std::lock_guard<std::mutex> lock(controlMutex_);
    if (!running_.exchange(false)) return;
    // Nothing reads this counter back, so one write stays visible to each poll on it, in Run and
    // in all the readers.
    if (wakeFd_ >= 0) {
        std::uint64_t one = 1;
        ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
        (void)ignored;
    }
    if (thread_.joinable()) thread_.join();
    // Closed after the join, since Run and the readers poll this descriptor until they end.
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
}

// Prepares the folder and a listening socket; -1 on failure (logged).
int MessageSocketServer::SetUp() {
    if (int e = EnsureOwnedDirectory(path_.parent_path(), 0755); e != 0) {
        log::debug("[Guard] socket folder error: " + std::string(std::strerror(e)));
        return -1;
    }
    sockaddr_un addr;
    socklen_t len = 0;
    if (!makeAddress(path_, addr, len)) {
        log::debug("[Guard] socket path error: too long");
        return -1;
    }
    // lstat looks at the name itself, so a symbolic link here is removed and its target left
    // alone. A directory is refused.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) {
        // A socket left by an earlier run (or anything else at our name) goes; the folder is ours.
        if (S_ISDIR(st.st_mode) || ::unlink(path_.c_str()) != 0) {
            log::debug("[Guard] socket path error: cannot remove what is there");
            return -1;
        }
    }
    // Bound and listening under a temporary name, then renamed into place: a client that sees the
    // socket can connect to it.
    fs::path staging = path_;
    staging += ".new";
    sockaddr_un stagingAddr;
    socklen_t stagingLen = 0;
    // The suffix can make a path that fits too long. With a 108-byte sun_path, names of 104 to 107
    // characters fit alone but not with ".new"; those are bound directly at the final path.
    if (!makeAddress(staging, stagingAddr, stagingLen)) {
        staging = path_;
        stagingAddr = addr;
        stagingLen = len;
    }
    ::unlink(staging.c_str());
    // Non-blocking, so Accept returns at once when the client that woke poll is no longer waiting.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // The order matters: the mode is set and listen has succeeded before rename shows the socket
    // under its real name. Connecting needs write permission on the socket file, and chmod grants
    // it to every user whatever the umask took away at bind.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&stagingAddr), stagingLen) != 0 ||
        ::chmod(staging.c_str(), 0666) != 0 || ::listen(fd, 64) != 0 ||
        (staging != path_ && ::rename(staging.c_str(), path_.c_str()) != 0)) {
        log::debug("[Guard] socket error: " + std::string(std::strerror(errno)));
        ::close(fd);
        ::unlink(staging.c_str());
        return -1;
    }
    return fd;
}

// Owns listenFd from here on; -1 means that the set-up in Start failed and is tried again in the
// loop.
void MessageSocketServer::Run(int listenFd) {
    while (running_.load()) {
        if (listenFd < 0) {
            listenFd = SetUp();
            if (listenFd < 0) {
                // Waits out the retry delay on the wake descriptor instead of sleeping, so Stop
                // does not have to sit through it.
                pollfd wake{wakeFd_, POLLIN, 0};
                ::poll(&wake, 1, static_cast<int>(options_.retryDelay.count()));
                continue;
            }
            listening_.store(true);
        }
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Checked before accepting, so no new client is taken once a stop has been asked for.
        if (!running_.load() || (fds[1].revents & POLLIN)) break;
        // Runs when a client arrives, so a finished reader stays in workers_ until the next
        // connection or the stop.
        ReapWorkers(false);
        if (fds[0].revents & POLLIN) Accept(listenFd);
    }
    listening_.store(false);
    if (listenFd >= 0) {
        struct stat sockSt {
        }, pathSt{};
        bool ours = ::fstat(listenFd, &sockSt) == 0;
        ::close(listenFd);
        // Remove the socket unless another server has put its own at the path meanwhile.
        if (ours && ::lstat(path_.c_str(), &pathSt) == 0 && S_ISSOCK(pathSt.st_mode)) ::unlink(path_.c_str());
    }
    ReapWorkers(true);  // the wake descriptor stays readable, so every reader returns
}

// A connection leaves this count when its message has been dealt with, so one still being sent its
// status line is no longer included.
std::size_t MessageSocketServer::OpenConnections() const {
    std::lock_guard<std::mutex> lock(countMutex_);
    return open_;
}

// Takes no lock because workers_ is changed on Run's thread alone. Without all, it joins just the
// readers that have set done, which is their last step, so the accept loop is hardly held up; with
// all, it waits for each reader.
void MessageSocketServer::ReapWorkers(bool all) {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (all || it->done.load()) {
            if (it->thread.joinable()) it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

// Takes one waiting client and starts its reader, unless its user or everyone is at the cap.
void MessageSocketServer::Accept(int listenFd) {
    int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) return;
    // The kernel recorded these credentials when the client connected; they do not come from the
    // message.
    ucred cred{};
    socklen_t credLen = sizeof cred;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0 || credLen != sizeof cred) {
        ++dropped_;
        log::debug("[Guard] message dropped: peer unknown");
        ::close(client);
        return;
    }
    const PeerCredentials peer{cred.pid, cred.uid, cred.gid};
    std::uint64_t sequence = 0;
    {
        // The caps are checked and the place reserved under one hold of the lock. The sequence
        // number, handed out in the order of accepting, later decides whose turn it is in Serve.
        std::lock_guard<std::mutex> lock(countMutex_);
        auto& mine = openByUser_[peer.uid];
        if (mine.size() >= options_.maxConnectionsPerUser || open_ >= options_.maxConnections) {
            ++dropped_;
            // One line while a user stays at the cap, not one per connection.
            if (refusedUsers_.insert(peer.uid).second)
                log::debug("[Guard] connections refused: too many open from uid " + std::to_string(peer.uid));
            // The lookup above created an entry for a user with no connection, as happens when the
            // total cap refuses them; it is taken out again.
            if (mine.empty()) openByUser_.erase(peer.uid);
            ::close(client);
            return;
        }
        sequence = nextSequence_++;
        mine.insert(sequence);
        ++open_;
    }
    // Gives the place back and must run exactly once per reserved sequence. It holds copies, as it
    // runs after Accept has returned. Users share one condition variable, so all waiters are woken
    // and each checks its own turn.
    auto finish = [this, peer, sequence] {
        std::lock_guard<std::mutex> lock(countMutex_);
        auto it = openByUser_.find(peer.uid);
        if (it != openByUser_.end()) {
            it->second.erase(sequence);
            if (it->second.empty()) openByUser_.erase(it);
        }
        --open_;
        // The next refusal after one of the user's connections ends is logged again.
        refusedUsers_.erase(peer.uid);
        turn_.notify_all();
    };
    Worker& w = workers_.emplace_back();
    try {
        // The thread keeps a reference to w, so the element must stay where it is until the thread
        // has been joined.
        w.thread = std::thread([this, client, peer, sequence, finish, &w] {
            const std::string reply = Serve(client, peer, sequence);
            // Comes before Answer, so a client slow to read its status line does not hold up the
            // same user's next message.
            finish();
            if (!reply.empty()) Answer(client, reply);
            ::close(client);
            w.done.store(true);
        });
    } catch (const std::system_error&) {
        workers_.pop_back();
        ::close(client);
        ++dropped_;
        // Without this the sequence would remain the user's smallest, and their later messages
        // would wait for a turn that never comes.
        finish();
    }
}

// Returns the status line for the client, or an empty string when nothing is to be sent. The
// descriptor stays the caller's to close.
std::string MessageSocketServer::Serve(int client, const PeerCredentials& peer, std::uint64_t sequence) {
    // One limit for the whole message, looked at when no data is waiting; a client that keeps
    // sending is stopped by the size limit instead.
    const auto deadline = Clock::now() + options_.readTimeout;
    std::string message;
    char buf[16384];
    while (true) {
        ssize_t n = ::read(client, buf, sizeof buf);
        if (n > 0) {
            // Checked before appending. With a limit of 100 and 90 bytes held, 10 more are
            // accepted and 11 are refused.
            if (message.size() + static_cast<std::size_t>(n) > options_.maxMessageBytes) {
                ++dropped_;
                log::debug("[Guard] message dropped: longer than " +
                           std::to_string(options_.maxMessageBytes) + " bytes");
                return "refused: message too large";
            }
            message.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) break;  // end of the message
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ++dropped_;
            log::debug("[Guard] message dropped: read error: " + std::string(std::strerror(errno)));
            return {};
        }
        int left = remainingMs(deadline);
        if (left == 0) {
            ++dropped_;
            log::debug("[Guard] message dropped: not ended within the time limit");
            return "refused: message not ended in time";
        }
        pollfd fds[2] = {{client, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int r = ::poll(fds, 2, left);
        if (r < 0 && errno != EINTR) return {};
        // Tested during reading alone: a message that has arrived whole still goes to the handler
        // while the server stops.
        if (fds[1].revents & POLLIN) return "refused: stopping";
    }
    if (!handler_) return {};
    {
        // The user's earlier connections go first; each ends within its own time limit.
        std::unique_lock<std::mutex> lock(countMutex_);
        // The set is sorted, so its first element is the user's oldest connection. With 5 and 9
        // open, 9 waits here until finish has removed 5, even if its message was complete first.
        turn_.wait(lock, [&] {
            auto it = openByUser_.find(peer.uid);
            return it == openByUser_.end() || it->second.empty() || *it->second.begin() == sequence;
        });
    }
    // Handler calls run one at a time across all users. countMutex_ is already released, so a long
    // call does not block Accept or finish.
    std::lock_guard<std::mutex> lock(handlerMutex_);
    return handler_(std::move(message), peer);
}

// Writes the status line without waiting for a client that does not read (the line fits the
// socket's buffer) and ignores a client that is gone.
void MessageSocketServer::Answer(int client, const std::string& reply) {
    std::string line = reply;
    // The client stops at the first line break, so breaks inside the reply become blanks: "a\nb"
    // is sent as "a b" and one break.
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    line += '\n';
    const auto deadline = Clock::now() + std::chrono::milliseconds(500);
    std::size_t done = 0;
    while (done < line.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
        // process.
        ssize_t n = ::send(client, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{client, POLLOUT, 0};
            int left = remainingMs(deadline);
            if (left == 0 || ::poll(&p, 1, left) <= 0) return;
            continue;
        }
        return;
    }
}

namespace {

// Connects and writes the whole message, then ends the client's side of the stream. The socket
// (still open for the answer), or -1 with the errno value in error.
int connectAndSend(const fs::path& socketPath, std::string_view message, std::chrono::milliseconds timeout,
                   int& error) {
    sockaddr_un addr;
    socklen_t len = 0;
    // An empty path is reported with this same error.
    if (!makeAddress(socketPath, addr, len)) {
        error = ENAMETOOLONG;
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    // Connecting and sending share this one time limit.
    const auto deadline = Clock::now() + timeout;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        // A Unix socket whose backlog is full answers EAGAIN; the server may be busy with another
        // client, so wait for room until the deadline.
        int e = errno;
        while (e == EAGAIN && remainingMs(deadline) > 0) {
            ::usleep(2000);
            e = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 ? 0 : errno;
        }
        if (e != 0 && e != EINPROGRESS) {
            ::close(fd);
            error = e;
            return -1;
        }
    }
    std::size_t done = 0;
    while (done < message.size()) {
        ssize_t n = ::send(fd, message.data() + done, message.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int left = remainingMs(deadline);
            pollfd p{fd, POLLOUT, 0};
            if (left == 0 || ::poll(&p, 1, left) <= 0) {
                ::close(fd);
                error = ETIMEDOUT;
                return -1;
            }
            continue;
        }
        int e = errno;
        ::close(fd);
        // Callers read 0 as success, so a failure that left no errno value still gets a non-zero
        // one.
        error = e ? e : EIO;
        return -1;
    }
    ::shutdown(fd, SHUT_WR);
    // Ending the write side is what tells Serve that the message is complete; without it the
    // server would wait until its read limit.
    error = 0;
    return fd;
}

}  // namespace

// Returns 0 or an errno value. 0 means the message was handed to the socket, not that the handler
// accepted it, as the status line is not read.
int SendSocketMessage(const fs::path& socketPath, std::string_view message,
                      std::chrono::milliseconds timeout) {
    int error = 0;
    int fd = connectAndSend(socketPath, message, timeout, error);
    if (fd >= 0) ::close(fd);
    return error;
}

// error speaks of the sending alone. When no answer comes in time, error is 0 and line keeps its
// default.
SocketReply SendSocketRequest(const fs::path& socketPath, std::string_view message,
                              std::chrono::milliseconds sendTimeout, std::chrono::milliseconds replyTimeout) {
    SocketReply reply;
    int fd = connectAndSend(socketPath, message, sendTimeout, reply.error);
    if (fd < 0) return reply;
    constexpr std::size_t kLineCap = 1024;
    const auto deadline = Clock::now() + replyTimeout;
    std::string line;
    bool ended = false;
    char buf[256];
    while (!ended) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            const std::string_view piece(buf, static_cast<std::size_t>(n));
            const std::size_t nl = piece.find('\n');
            // Without a break, nl is npos and the whole piece is taken; text after a break is
            // dropped.
            line.append(piece.substr(0, nl));
            if (nl != std::string_view::npos) ended = true;
            // Bounds what a server can make the client hold: 1000 characters plus a piece of 256
            // are cut to 1024, and reading ends.
            if (line.size() >= kLineCap) {
                line.resize(kLineCap);
                ended = true;
            }
            continue;
        }
        if (n == 0) break;  // closed: a line without its break still counts when it has text
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        pollfd p{fd, POLLIN, 0};
        int left = remainingMs(deadline);
        // Running out of time keeps the text received so far, which is then returned as the line.
        if (left == 0 || ::poll(&p, 1, left) <= 0) break;
    }
    ::close(fd);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (ended || !line.empty()) reply.line = std::move(line);
    return reply;
}

}  // namespace tavix::platform
