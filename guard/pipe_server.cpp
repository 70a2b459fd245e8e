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
              Dispatch(std::move(message), peer);
          },
          options) {}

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

void PipeServer::Dispatch(std::string message, const platform::PeerCredentials& peer) {
    if (message.empty()) return;
    const std::string_view prefix = policy_text::kUpdateCommandPrefix;
    if (text::startsWith(message, prefix)) {
        CommandHandler handler;
        {
            std::lock_guard<std::mutex> lock(handlerMutex_);
            handler = handler_;
        }
        if (!handler || message.size() > kMaxCommandBytes) {
            log::debug("[Guard] update command dropped");
            return;
        }
        handler(std::string_view(message).substr(prefix.size()), peer);
        return;
    }
    store_.ApplyText(message, peer.uid);
}

}  // namespace tavix::guard
