/*
 * Listens on a Unix socket and takes clients one at a time: it reads a client until that side
 * stops sending, answers with one line, closes, and then stores the message. The constructor binds
 * and listens before it starts the thread, so a client can connect as soon as the object exists.
 * The thread waits on the socket and on an eventfd, which the destructor uses to end it. Messages
 * pass to the test's thread under a mutex, with a condition variable to announce them.
 */
#pragma once
// A stand-in for the guard's socket that answers every message with one status line ("ok" unless
// told otherwise), as the guard does, and keeps what it received. Serves on a thread of its own.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavix::testsupport {

class AnsweringGuard {
  public:
    // answer empty: the connection is closed without a line (an old guard).
    explicit AnsweringGuard(std::filesystem::path path, std::string answer = "ok")
        : path_(std::move(path)), answer_(std::move(answer)) {
        std::filesystem::create_directories(path_.parent_path());
        // bind fails when the path already exists, so a socket left by an earlier run has to go
        // first.
        std::filesystem::remove(path_);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd_, 16) == 0;
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        // The thread starts in the body, when all members exist; thread_ is declared before the
        // mutex and the message list that Run uses.
        thread_ = std::thread([this] { Run(); });
    }
    ~AnsweringGuard() {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
        // The join comes before the closes, so the thread never polls a closed descriptor.
        thread_.join();
        ::close(fd_);
        ::close(stop_);
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    AnsweringGuard(const AnsweringGuard&) = delete;
    AnsweringGuard& operator=(const AnsweringGuard&) = delete;

    bool Listening() const { return listening_; }
    std::vector<std::string> Messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    // Waits until `count` messages have come (a deadline, not a speed check).
    bool WaitForMessages(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition is tested before the first wait, so messages that came earlier count. The
        // result is false when the deadline passes.
        return arrived_.wait_for(lock, deadline, [&] { return messages_.size() >= count; });
    }

  private:
    void Run() {
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            timeval timeout{10, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
            std::string message;
            char buf[4096];
            for (;;) {
                // A message ends when the client shuts down its sending side, not at a newline. A
                // client that stays silent without doing so is cut off after 10 seconds.
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                message.append(buf, static_cast<size_t>(n));
            }
            if (!answer_.empty()) {
                std::string line = answer_ + "\n";
                [[maybe_unused]] ssize_t n = ::send(c, line.data(), line.size(), MSG_NOSIGNAL);
            }
            ::close(c);
            {
                // The message is stored after the answer was sent, so a client may have its answer
                // before Messages() shows it; WaitForMessages closes that gap.
                std::lock_guard<std::mutex> lock(mutex_);
                messages_.push_back(std::move(message));
            }
            arrived_.notify_all();
        }
    }

    std::filesystem::path path_;
    std::string answer_;
    int fd_ = -1;
    int stop_ = -1;
    bool listening_ = false;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> messages_;
};

}  // namespace tavix::testsupport
