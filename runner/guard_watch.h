#pragma once
// Notices a guard that comes back: its socket appearing anew (a guard started after this program,
// or restarted). Such a guard enforces the policy it stored, which may be older than what this
// program pushed last, so the owner pushes again. A thread of its own looks at the socket file
// (one stat per interval, no message to the guard); when the file is a new one and the guard
// answers on it, onReturn runs on the thread that owns this object.
#include <sys/types.h>

#include <QObject>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

namespace tavix::runner {

inline constexpr std::chrono::milliseconds kGuardWatchInterval{2000};

class GuardWatch : public QObject {
  public:
    // answers: blocking, asked on the watch thread; by default the guard's "#ping".
    GuardWatch(std::filesystem::path socketPath, std::function<void()> onReturn,
               std::chrono::milliseconds interval = kGuardWatchInterval, std::function<bool()> answers = {});
    // Stops the thread; no onReturn runs afterwards.
    ~GuardWatch() override;

    // The socket file found now counts as known: only a later one is a guard that came back.
    void Start();

    using SocketId = std::tuple<dev_t, ino_t, std::int64_t, long>;

  private:
    void Run(std::optional<SocketId> known);

    const std::filesystem::path path_;
    const std::function<void()> onReturn_;
    const std::chrono::milliseconds interval_;
    const std::function<bool()> answers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace tavix::runner
