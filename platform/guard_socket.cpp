/*
 * Sends one message to the guard's socket and turns the reply into a GuardAnswer. A ping takes the
 * same path and only asks whether the answer was an acceptance.
 */
#include "platform/guard_socket.h"

#include "common/policy_text.h"
#include "common/text.h"
#include "platform/paths.h"

namespace tavix::platform {

namespace pt = tavix::policy_text;

GuardAnswer ReadGuardReply(const SocketReply& reply) {
    GuardAnswer answer;
    // The kind keeps its default, Unreachable, and the error value tells why.
    if (reply.error != 0) {
        answer.error = reply.error;
        return answer;
    }
    // From here the message counts as delivered. NoAnswer stands unless a known status line is
    // found below.
    answer.kind = GuardAnswer::Kind::NoAnswer;
    if (!reply.line) return answer;
    const std::string line = text::trimBlanks(*reply.line);
    const std::string refused = text::trimBlanks(pt::kReplyRefusedPrefix);  // "refused:"
    if (line == pt::kReplyOk) {
        answer.kind = GuardAnswer::Kind::Accepted;
    } else if (line == refused.substr(0, refused.size() - 1) || text::startsWith(line, refused)) {
        answer.kind = GuardAnswer::Kind::Refused;
        answer.reason = line.size() > refused.size() ? text::trimBlanks(line.substr(refused.size())) : "";
    } else if (text::startsWith(line, pt::kReplyNotKeptPrefix)) {
        const std::string parts = text::trimBlanks(line.substr(pt::kReplyNotKeptPrefix.size()));
        // Parts that cannot be parsed leave the answer at NoAnswer, so notKept is filled whenever
        // the kind is NotKept.
        if (std::optional<pt::NotKept> notKept = pt::ParseNotKept(parts)) {
            answer.kind = GuardAnswer::Kind::NotKept;
            answer.reason = parts;
            answer.notKept = std::move(*notKept);
        }
    }
    return answer;
}

GuardAnswer SendGuardMessage(std::string_view message, std::chrono::milliseconds sendTimeout,
                             std::chrono::milliseconds replyTimeout, const std::filesystem::path& socket) {
    const std::filesystem::path path = socket.empty() ? paths::guardSocketPath() : socket;
    return ReadGuardReply(SendSocketRequest(path, message, sendTimeout, replyTimeout));
}

// The timeout is applied to sending and to the reply separately, so the two waits together can
// take up to about twice as long.
bool GuardAnswersPing(std::chrono::milliseconds timeout, const std::filesystem::path& socket) {
    return SendGuardMessage(pt::kPingMessage, timeout, timeout, socket).accepted();
}

}  // namespace tavix::platform
