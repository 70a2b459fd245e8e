// The readiness question to the guard's socket: "#ping", one status line back.
#include "platform/guard_ping.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/answering_guard.h"
#include "tests/support/temp_dir.h"

namespace tavix::platform {
namespace {

using testsupport::AnsweringGuard;

// Pins down how a ping's outcome is sorted by how far the exchange gets. No connection at all
// reads as Absent, a connection that yields no line as Silent, and a received line as Ok or
// Refused by its text. Scripted guards supply the answers in the first test, while the later ones
// build raw sockets to reach states that an answering guard cannot show.
TEST(GuardPing, OnlyAnOkLineCountsAsAnswering) {
    testsupport::TempDir dir("tavix-ping");
    const auto socket = dir / "TavixGuard.sock";
    struct Case {
        const char* name;
        const char* answer;
        PingAnswer expected;
    } cases[] = {
        {"ok", "ok", PingAnswer::Ok},
        {"ok with a carriage return", "ok\r", PingAnswer::Ok},
        {"refused", "refused: not allowed", PingAnswer::Refused},
        {"closed without a line (an older guard)", "", PingAnswer::Silent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnsweringGuard guard(socket, c.answer);
        ASSERT_TRUE(guard.Listening());
        EXPECT_EQ(PingGuard(socket, std::chrono::seconds(20)), c.expected);
        EXPECT_EQ(GuardAnswers(socket, std::chrono::seconds(20)), c.expected == PingAnswer::Ok);
        // PingGuard and GuardAnswers each send a message, hence two; waiting for them also keeps
        // the index below from reading an empty list.
        ASSERT_TRUE(guard.WaitForMessages(2));
        EXPECT_EQ(guard.Messages()[0], "#ping");  // the whole message, ended by our side's shutdown
    }
}

TEST(GuardPing, NobodyListeningIsAbsent) {
    testsupport::TempDir dir("tavix-ping");
    EXPECT_EQ(PingGuard(dir / "TavixGuard.sock"), PingAnswer::Absent);
    EXPECT_EQ(PingGuard(dir / std::string(200, 'x')), PingAnswer::Absent);  // too long for an address

    // A socket file left by a guard that is gone: the connection is refused.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string stale = (dir / "stale.sock").string();
    // Copying at most size - 1 bytes into the zeroed address keeps the path NUL-terminated.
    std::strncpy(addr.sun_path, stale.c_str(), sizeof(addr.sun_path) - 1);
    // bind creates the socket file and close does not unlink it, so the path outlives its socket.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    EXPECT_EQ(PingGuard(stale), PingAnswer::Absent);
}

TEST(GuardPing, AGuardThatNeverAnswersEndsInSilenceAtTheTimeout) {
    testsupport::TempDir dir("tavix-ping");
    const std::string path = (dir / "TavixGuard.sock").string();
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Connecting succeeds from the backlog without an accept, so only the wait for the answer can
    // run out, giving Silent instead of Absent.
    ASSERT_EQ(::listen(fd, 4), 0);  // accepted by the kernel, never read
    EXPECT_EQ(PingGuard(path, std::chrono::milliseconds(200)), PingAnswer::Silent);
    ::close(fd);
}

}  // namespace
}  // namespace tavix::platform
