#pragma once
// One normal copy of the desktop program per session: an flock on a file in the user's runtime
// folder, and a local socket on which a second start asks the running copy to raise its window.
#include <QLocalServer>
#include <QObject>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tavix::runner {

inline constexpr std::string_view kInstanceName = "com.tavixfocus.app.instance";
inline constexpr std::string_view kBlockedNoticeName = "com.tavixfocus.app.blocked";

std::filesystem::path InstanceLockPath(std::string_view name);    // <runtime>/<name>.lock
std::filesystem::path InstanceSocketPath(std::string_view name);  // <runtime>/<name>.sock

// An exclusive, non-blocking flock held for the object's life (released by the kernel when the
// process ends, however it ends).
class InstanceLock {
  public:
    enum class State { Acquired, HeldElsewhere, Unavailable };

    explicit InstanceLock(std::filesystem::path path);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Unavailable: the lock file could not be opened (the start goes on as the first copy).
    State Acquire();
    void Release();

  private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// The running copy's end (and the blocked notice's, to which a later start hands its program). One
// line per connection:
//   "raise"             emits raiseRequested;
//   "blocked <exe>"     the guard ended that program (told by a blocked-notice start): the handler
//                       gives the one-line answer, which is written back before the connection ends.
class InstanceServer : public QObject {
    Q_OBJECT
  public:
    using BlockedHandler = std::function<std::string(const std::string& exeName)>;

    explicit InstanceServer(std::filesystem::path socketPath, QObject* parent = nullptr);
    // Replaces a stale socket file (the caller holds the lock) and listens; false on failure.
    bool Listen();
    // Without a handler a "blocked" line is answered with an empty line.
    void SetBlockedHandler(BlockedHandler handler) { blocked_ = std::move(handler); }

  signals:
    void raiseRequested();

  private:
    void OnConnection();
    std::filesystem::path path_;
    QLocalServer server_;
    BlockedHandler blocked_;
};

// The second start's end: sends "raise" to the running copy, retrying while that copy may still be
// setting up its socket. True when the message was delivered.
bool AskRunningCopyToRaise(const std::filesystem::path& socketPath, std::chrono::milliseconds patience);

// The blocked notice's end: tells the running copy that the guard ended `exeName` and gives its
// answer line (without the line end). None when no copy runs or it did not answer in time.
std::optional<std::string> TellRunningCopyBlocked(const std::filesystem::path& socketPath,
                                                  std::string_view exeName,
                                                  std::chrono::milliseconds timeout);

}  // namespace tavix::runner
