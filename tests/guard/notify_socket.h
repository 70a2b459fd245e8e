#pragma once
// A datagram socket standing in for systemd's notify socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/platform/guard_test_util.h"

namespace tavix::testing_util {

class NotifySocket {
  public:
    explicit NotifySocket(std::filesystem::path path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    ~NotifySocket() { ::close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // Waits until the datagrams so far, each followed by a line break, hold the text.
    bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
        return WaitUntil(
            [&] {
                char buf[4096];
                for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
                    received_ += std::string(buf, static_cast<std::size_t>(n)) + "\n";
                return received_.find(text) != std::string::npos;
            },
            timeout, std::chrono::milliseconds(5));
    }

    // Forgets the datagrams so far: WaitFor then looks at later ones alone.
    void Forget() {
        WaitFor("", std::chrono::milliseconds(0));
        received_.clear();
    }

  private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::string received_;
};

}  // namespace tavix::testing_util
