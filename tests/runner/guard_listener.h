#pragma once
// A stand-in for the guard's socket, and temporary guard folders (ProgramData, TAVIX_RUN_DIR).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "runner/guard_policy.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tavix::runner::testing {

// A stand-in for the guard: accepts connections on a Unix socket and collects each message whole.
class GuardListener {
  public:
    explicit GuardListener(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
    }
    ~GuardListener() { ::close(fd_); }

    // The next message: everything one client writes until it closes its end ("<none>" when no
    // client comes within the wait).
    std::string Next(int waitMillis = 30000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, waitMillis) <= 0) return "<none>";
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return "<accept failed>";
        timeval timeout{30, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        std::string out;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        ::close(c);
        return out;
    }

  private:
    int fd_ = -1;
};

struct GuardRoots {
    testsupport::TempDir dir;
    testsupport::ScopedEnv programData{"ProgramData", (dir.path() / "programdata").string()};
    testsupport::ScopedEnv runDir{"TAVIX_RUN_DIR", dir.path().string()};
    GuardRoots() { GuardPolicyState::instance().Reset(); }
    ~GuardRoots() { GuardPolicyState::instance().Reset(); }
};

}  // namespace tavix::runner::testing
