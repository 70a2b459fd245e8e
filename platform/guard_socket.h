#pragma once
// Talking to the guard over its socket: one message per connection, answered with one status line
// ("ok", "refused: <reason>", or for a policy applied but not kept whole "not kept: <what>"). A
// guard too old to answer closes without a line.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/push_reply.h"
#include "platform/message_socket.h"

namespace tavix::platform {

struct GuardAnswer {
    enum class Kind {
        Accepted,     // "ok"
        Refused,      // "refused: <reason>"; reason holds it
        NotKept,      // "not kept: <what>"; reason holds the parts, notKept what they say
        NoAnswer,     // the message was delivered, but no status line came back
        Unreachable,  // no guard took the message; error holds the errno value
    };
    Kind kind = Kind::Unreachable;
    std::string reason;
    policy_text::NotKept notKept;
    int error = 0;

    bool accepted() const { return kind == Kind::Accepted; }
    bool refused() const { return kind == Kind::Refused; }
    bool notKeptWhole() const { return kind == Kind::NotKept; }
    bool delivered() const { return kind != Kind::Unreachable; }
};

// How a reply reads: "ok", "refused: <reason>" (a bare "refused" too), "not kept: <parts>" with a
// part this build knows; anything else is no answer.
GuardAnswer ReadGuardReply(const SocketReply& reply);

// Sends the message and waits for the guard's status line. socket empty: paths::guardSocketPath().
GuardAnswer SendGuardMessage(std::string_view message, std::chrono::milliseconds sendTimeout,
                             std::chrono::milliseconds replyTimeout,
                             const std::filesystem::path& socket = {});

// True when a guard runs and answers "#ping" with "ok" within the timeout.
bool GuardAnswersPing(std::chrono::milliseconds timeout, const std::filesystem::path& socket = {});

}  // namespace tavix::platform
