#pragma once
// Talking to the guard over its socket: one message per connection, answered with one status line
// ("ok" or "refused: <reason>"). A guard too old to answer closes without a line.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/message_socket.h"

namespace tavix::platform {

struct GuardAnswer {
    enum class Kind {
        Accepted,     // "ok"
        Refused,      // "refused: <reason>"; reason holds it
        NoAnswer,     // the message was delivered, but no status line came back
        Unreachable,  // no guard took the message; error holds the errno value
    };
    Kind kind = Kind::Unreachable;
    std::string reason;
    int error = 0;

    bool accepted() const { return kind == Kind::Accepted; }
    bool refused() const { return kind == Kind::Refused; }
    bool delivered() const { return kind != Kind::Unreachable; }
};

// How a reply reads: "ok", "refused: <reason>" (a bare "refused" too), anything else is no answer.
GuardAnswer ReadGuardReply(const SocketReply& reply);

// Sends the message and waits for the guard's status line. socket empty: paths::guardSocketPath().
GuardAnswer SendGuardMessage(std::string_view message, std::chrono::milliseconds sendTimeout,
                             std::chrono::milliseconds replyTimeout,
                             const std::filesystem::path& socket = {});

// True when a guard runs and answers "#ping" with "ok" within the timeout.
bool GuardAnswersPing(std::chrono::milliseconds timeout, const std::filesystem::path& socket = {});

}  // namespace tavix::platform
