#pragma once
// The guard's socket: whole policy texts, "#update:" commands and "#ping", one message per
// connection, each answered "ok" or "refused: <reason>" (a policy that was applied but not kept
// whole: "not kept: <what>", common/push_reply.h).
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "guard/policy_store.h"
#include "platform/message_socket.h"

namespace tavix::guard {

class PipeServer {
  public:
    // Receives the bytes after "#update:" (not trimmed) and who sent them; returns the status line.
    using CommandHandler =
        std::function<std::string(std::string_view payload, const platform::PeerCredentials& peer)>;
    static constexpr std::size_t kMaxCommandBytes = 63;  // a whole command message is shorter than 64 bytes

    // socketPath empty: paths::guardSocketPath().
    explicit PipeServer(PolicyStore& store, std::filesystem::path socketPath = {},
                        platform::MessageSocketOptions options = {});
    ~PipeServer();

    void SetCommandHandler(CommandHandler handler);
    void Start();
    void Stop();
    bool Listening() const { return server_.Listening(); }
    // Connections being read or waiting to be handled.
    std::size_t OpenConnections() const { return server_.OpenConnections(); }

    // What one received message does: nothing when empty, "#ping" nothing either, an update
    // command goes to the handler (refused without one or when too long), anything else is a
    // policy text from this peer. Returns the status line for the sender.
    std::string Dispatch(std::string message, const platform::PeerCredentials& peer);

  private:
    PolicyStore& store_;
    std::mutex handlerMutex_;
    CommandHandler handler_;
    platform::MessageSocketServer server_;
};

}  // namespace tavix::guard
