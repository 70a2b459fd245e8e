#pragma once
// Whether the guard answers on its socket: "#ping" is sent, the guard answers one status line.
#include <chrono>
#include <filesystem>

namespace tavix::platform {

inline constexpr char kGuardPingMessage[] = "#ping";
inline constexpr std::chrono::milliseconds kGuardPingTimeout{1500};

enum class PingAnswer {
    Ok,        // "ok"
    Refused,   // another status line ("refused: ...")
    Silent,    // connected, but no line came before the peer closed or the time ran out
    Absent,    // nobody listens there (no socket, connection refused)
};

// Blocking; at most about `timeout`. A guard that takes the message but closes without a line is
// Silent: it does not count as answering.
PingAnswer PingGuard(const std::filesystem::path& socketPath,
                      std::chrono::milliseconds timeout = kGuardPingTimeout);

// The guard answered "ok".
inline bool GuardAnswers(const std::filesystem::path& socketPath,
                         std::chrono::milliseconds timeout = kGuardPingTimeout) {
    return PingGuard(socketPath, timeout) == PingAnswer::Ok;
}

}  // namespace tavix::platform
