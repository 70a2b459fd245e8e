#include "runner/guard_watch.h"

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>

#include "platform/guard_ping.h"

namespace tavix::runner {

namespace {

// Which socket the path names now (a new socket may reuse a freed inode number, never its change
// time as well); none when there is none.
std::optional<GuardWatch::SocketId> SocketIdentity(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    return std::make_tuple(st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
}

}  // namespace

GuardWatch::GuardWatch(std::filesystem::path socketPath, std::function<void()> onReturn,
                       std::chrono::milliseconds interval, std::function<bool()> answers)
    : path_(std::move(socketPath)),
      onReturn_(std::move(onReturn)),
      interval_(interval),
      answers_(answers ? std::move(answers) : std::function<bool()>([path = path_] {
          return platform::GuardAnswers(path);
      })) {}

GuardWatch::~GuardWatch() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void GuardWatch::Start() {
    if (thread_.joinable()) return;
    // Taken here, not on the thread: a guard that comes a moment later is a guard that came back.
    thread_ = std::thread([this, known = SocketIdentity(path_)]() mutable { Run(std::move(known)); });
}

void GuardWatch::Run(std::optional<SocketId> known) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (wake_.wait_for(lock, interval_, [this] { return stop_; })) return;
        lock.unlock();
        auto now = SocketIdentity(path_);
        bool back = false;
        if (!now) {
            known.reset();
        } else if (now != known && answers_()) {
            // A socket that does not answer yet (still starting) is looked at again next time.
            known = now;
            back = true;
        }
        lock.lock();
        if (stop_) return;
        // Queued to the owner's thread; the destructor joins this thread before the object goes,
        // and Qt drops what is still queued for it then.
        if (back) QMetaObject::invokeMethod(this, onReturn_, Qt::QueuedConnection);
    }
}

}  // namespace tavix::runner
