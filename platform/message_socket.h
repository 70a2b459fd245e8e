#pragma once
// A local stream socket that receives one message per connection and answers it with one short
// status line before it closes the connection.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace tavix::platform {

// Who is on the other end, as the kernel saw it when the client connected (SO_PEERCRED).
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

struct MessageSocketOptions {
    std::size_t maxMessageBytes = 1u << 20;       // a longer message is dropped whole
    std::chrono::milliseconds readTimeout{2000};  // for the whole message, from accept to end of stream
    std::chrono::milliseconds retryDelay{500};    // between attempts to set the socket up
    std::size_t maxConnectionsPerUser = 8;        // open connections of one user; more are closed at once
    std::size_t maxConnections = 64;              // open connections of all users together
};

// Serves every client on a thread of its own, each with its own time limit, so a slow or idle
// client of one user never holds up another user; a user may keep only a few connections open at
// once (a connection beyond that, or beyond the overall cap, is closed at once and counted as
// dropped). A message is everything the client writes until it closes (or shuts down) its end; it
// is handed on only when it ended within the time limit and the size cap. The handler is called for
// one message at a time, and one user's messages reach it in the order they connected. Its answer
// goes back to the client as one line (a message that was dropped is answered "refused: <why>");
// a client that does not read it, or is gone, loses nothing. The socket's folder is made a folder
// of ours (mode 0755, not writable by others); the socket itself is 0666: any local user may
// write, and the handler decides what a peer may do.
class MessageSocketServer {
  public:
    // Returns the status line for the client (without its line break); empty: no answer.
    using Handler = std::function<std::string(std::string message, const PeerCredentials& peer)>;

    MessageSocketServer(std::filesystem::path socketPath, Handler handler, MessageSocketOptions options = {});
    ~MessageSocketServer();
    MessageSocketServer(const MessageSocketServer&) = delete;
    MessageSocketServer& operator=(const MessageSocketServer&) = delete;

    // Sets the socket up and starts the thread; does nothing when it runs. When the socket cannot be
    // set up at once (Listening() is false on return), the thread retries.
    void Start();
    // Wakes and joins the threads (also while they wait for a client or read one) and removes the
    // socket. Must not be called from the handler.
    void Stop();
    // True once the socket accepts connections (for callers that must not race the first client).
    bool Listening() const { return listening_.load(); }
    // Messages dropped for size, time or a read error since the start.
    std::size_t DroppedCount() const { return dropped_.load(); }

    // Connections being read or waiting for the handler.
    std::size_t OpenConnections() const;

  private:
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void Run(int listenFd);
    int SetUp();
    void Accept(int listenFd);
    // The status line for the client, or empty when there is none to send.
    std::string Serve(int client, const PeerCredentials& peer, std::uint64_t sequence);
    void Answer(int client, const std::string& reply);
    void ReapWorkers(bool all);

    const std::filesystem::path path_;
    const Handler handler_;
    const MessageSocketOptions options_;
    std::mutex controlMutex_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> listening_{false};
    std::atomic<std::size_t> dropped_{0};
    int wakeFd_ = -1;
    std::list<Worker> workers_;  // the accepting thread only
    mutable std::mutex countMutex_;
    std::condition_variable turn_;
    std::map<uid_t, std::set<std::uint64_t>> openByUser_;  // sequence numbers of each user's connections
    std::uint64_t nextSequence_ = 0;
    std::size_t open_ = 0;
    std::set<uid_t> refusedUsers_;  // users at their cap whose refusal was logged
    std::mutex handlerMutex_;
};

// The client side: connects, writes the whole message, closes without reading an answer. 0 or an
// errno value. Never waits longer than timeout for the server to take the bytes.
int SendSocketMessage(const std::filesystem::path& socketPath, std::string_view message,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

struct SocketReply {
    int error = 0;  // 0, or the errno value of a failed connect or write (then no line)
    // The server's status line without its line break; none when it closed without one (a server
    // that does not answer) or did not answer within the time allowed.
    std::optional<std::string> line;
};

// Like SendSocketMessage, then waits up to replyTimeout for the server's status line (at most
// 1 KiB; more is cut off).
SocketReply SendSocketRequest(const std::filesystem::path& socketPath, std::string_view message,
                              std::chrono::milliseconds sendTimeout, std::chrono::milliseconds replyTimeout);

}  // namespace tavix::platform
