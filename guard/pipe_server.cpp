/*
 * Answers each socket message with a status line. The server passes the message and the sender's
 * credentials to Dispatch, which answers pings itself, gives update commands to the installed
 * handler and pushes everything else to the policy store. The handler can be changed while the
 * server runs, so handlerMutex_ guards it.
 */
#include "guard/pipe_server.h"

#include "common/log.h"
#include "common/policy_text.h"
#include "common/text.h"
#include "platform/paths.h"

namespace tavix::guard {

PipeServer::PipeServer(PolicyStore& store, std::filesystem::path socketPath,
                       platform::MessageSocketOptions options)
    : store_(store),
      server_(
          socketPath.empty() ? paths::guardSocketPath() : std::move(socketPath),
          [this](std::string message, const platform::PeerCredentials& peer) {
              return Dispatch(std::move(message), peer);
          },
          options) {}

// The server is stopped before the handler is released, as Dispatch reads the handler.
PipeServer::~PipeServer() {
    server_.Stop();
    std::lock_guard<std::mutex> lock(handlerMutex_);
    handler_ = nullptr;
}

void PipeServer::SetCommandHandler(CommandHandler handler) {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    handler_ = nullptr;  // the previous one is released first
    handler_ = std::move(handler);
}

void PipeServer::Start() {
    server_.Start();
}
void PipeServer::Stop() {
    server_.Stop();
}

std::string PipeServer::Dispatch(std::string message, const platform::PeerCredentials& peer) {
    namespace pt = policy_text;
    const std::string ok(pt::kReplyOk);
    const std::string refused(pt::kReplyRefusedPrefix);
    if (message.empty()) return refused + "empty message";
    // Only an exact match is a ping; a longer text starting the same way goes on to the checks
    // below.
    if (message == pt::kPingMessage) return ok;
    if (text::startsWith(message, pt::kUpdateCommandPrefix)) {
        // Copied under the lock and called outside it, so a slow handler does not block
        // SetCommandHandler. A replaced handler may therefore still be finishing a call.
        CommandHandler handler;
        {
            std::lock_guard<std::mutex> lock(handlerMutex_);
            handler = handler_;
        }
        if (!handler) {
            log::debug("[Guard] update command dropped: no updater");
            return refused + "no updater runs here";
        }
        // The limit covers the prefix too: "#update:" takes 8 of the 63 bytes, leaving 55 for the
        // payload.
        if (message.size() > kMaxCommandBytes) {
            log::debug("[Guard] update command dropped: too long");
            return refused + "command too long";
        }
        return handler(std::string_view(message).substr(pt::kUpdateCommandPrefix.size()), peer);
    }
    // The policy belongs to the uid of the connection, not to one named in the text.
    const PushOutcome outcome = store_.Push(message, peer.uid);
    const std::string reply = outcome.Reply();
    if (outcome.applied && reply != ok)
        log::debug("[Guard] policy of uid " + std::to_string(peer.uid) + " applied, " + reply);
    return reply;
}

}  // namespace tavix::guard
