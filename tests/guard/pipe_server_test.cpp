/*
 * Exercises the server that takes messages for the guard, both by calling Dispatch directly and
 * over a real socket in a temporary directory. A message is a ping, an update command passed to
 * the registered handler, or else a policy text stored under the sender's uid; the answer is a
 * short text. Direct calls show their effect at once. Over the socket the tests wait until the
 * store or the handler's records change, and the sender is the test process itself, so its own uid
 * selects the policy to look at.
 */
#include "guard/pipe_server.h"

#include <gtest/gtest.h>

#include <random>

#include "common/app_identity.h"
#include "platform/fake/fake_hosts_file.h"
#include "platform/guard_socket.h"
#include "tests/platform/guard_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tavix::guard {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class PipeServerTest : public ::testing::Test {
  protected:
    // Stops the server before any member goes. The mutex and the records used by the handler are
    // declared after pipe and so destroyed before it; a message still being served could otherwise
    // touch them.
    ~PipeServerTest() override { pipe.Stop(); }

    void StartListening() {
        pipe.Start();
        ASSERT_TRUE(testing_util::WaitUntil([&] { return pipe.Listening(); }, 10s));
    }
    void UseHandler() {
        // The payload comes without the "#update:" prefix, and the returned text becomes the
        // answer. The lock is there for messages over the socket, which may be handled while the
        // test reads the records.
        pipe.SetCommandHandler([this](std::string_view payload, const platform::PeerCredentials& peer) {
            std::lock_guard<std::mutex> lock(mutex);
            commands.emplace_back(payload);
            peers.push_back(peer);
            return std::string(payload == "check" ? "ok" : "refused: unknown command");
        });
    }
    std::vector<std::string> Commands() {
        std::lock_guard<std::mutex> lock(mutex);
        return commands;
    }
    void SendPolicy(const std::string& text) { ASSERT_EQ(platform::SendSocketMessage(socketPath, text), 0); }

    testsupport::LogCapture quiet;
    testsupport::TempDir dir;
    fs::path socketPath = dir / "run" / "TavixGuard.sock";
    fs::path policyFile = dir / "state" / "policy.txt";
    platform::FakeHostsFile hostsFile{"127.0.0.1 localhost\n"};
    platform::FakeDnsCache dns;
    HostsSection hosts{hostsFile, dns};
    PolicyStore store{hosts, policyFile, nullptr, std::set<std::string>{}};
    PipeServer pipe{store, socketPath};
    std::mutex mutex;
    std::vector<std::string> commands;
    std::vector<platform::PeerCredentials> peers;
};

TEST_F(PipeServerTest, MessagesAreSortedIntoCommandsAndPolicies) {
    const platform::PeerCredentials peer{42, 1500, 1500};
    store.ApplyText("enabled=1\nblocked=a.exe\n", 1500);
    const Policy before = store.Current(1500);

    pipe.Dispatch("#update:check", peer);  // no handler: dropped
    EXPECT_EQ(store.Current(1500), before);

    UseHandler();
    // The prefix has 8 characters, so these are 63 and 64 long. The first is the longest command
    // that reaches the handler, with its blanks untrimmed; the second is refused and not taken for
    // a policy either.
    const std::string command63 = "#update:" + std::string(55, ' ');
    const std::string command64 = "#update:" + std::string(56, ' ');
    pipe.Dispatch("#update:check", peer);
    pipe.Dispatch(" install", peer);  // not a command: a policy text
    EXPECT_FALSE(store.IsActive());
    // The text " install" has no policy lines and so reset this account's policy, which is put
    // back here for the next comparison.
    store.ApplyText("enabled=1\nblocked=a.exe\n", 1500);
    pipe.Dispatch(command63, peer);
    pipe.Dispatch(command64, peer);
    pipe.Dispatch("", peer);
    EXPECT_EQ(store.Current(1500), before);
    EXPECT_EQ(Commands(), (std::vector<std::string>{"check", std::string(55, ' ')}));
    EXPECT_EQ(peers.at(0).uid, 1500u);
    EXPECT_EQ(peers.at(0).pid, 42);

    pipe.Dispatch("#update", peer);  // shorter than the prefix: a policy text, which resets
    EXPECT_FALSE(store.IsActive());
    EXPECT_EQ(Commands().size(), 2u);
}

TEST_F(PipeServerTest, EveryMessageGetsAnHonestAnswer) {
    const platform::PeerCredentials human{42, 1500, 1500};
    const platform::PeerCredentials system{43, 999, 999};
    struct Case {
        std::string message;
        platform::PeerCredentials peer;
        std::string answer;
    };
    // The cases share one store, so their order matters. The third keeps a.exe and drops the name
    // holding U+202E; the fifth tries b.exe from uid 999, which is refused as a system account
    // although its ping was answered. That leaves a.exe for the summary to show.
    const Case withoutUpdater[] = {
        {"#ping", human, "ok"},
        {"#ping", system, "ok"},
        {"enabled=1\nblocked=a.exe|b\u202E.exe\n", human, "not kept: 1 names dropped"},
        {"enabled=1\nblocked=a.exe\n", human, "ok"},
        {"enabled=1\nblocked=b.exe\n", system, "refused: system accounts may not set a policy"},
        {"#update:check", human, "refused: no updater runs here"},
        {"", human, "refused: empty message"},
    };
    for (const Case& c : withoutUpdater) EXPECT_EQ(pipe.Dispatch(c.message, c.peer), c.answer) << c.message;
    // The ping and the refusals changed nothing.
    EXPECT_EQ(store.Summary(), "enabled=1 blocked={a.exe}");

    UseHandler();
    const Case withUpdater[] = {
        {"#update:check", human, "ok"},
        {"#update:reboot", human, "refused: unknown command"},
        {"#update:" + std::string(56, ' '), human, "refused: command too long"},
    };
    for (const Case& c : withUpdater) EXPECT_EQ(pipe.Dispatch(c.message, c.peer), c.answer) << c.message;
    // The handler itself refused "reboot" and so recorded it; the overlong command was refused
    // before reaching the handler.
    EXPECT_EQ(Commands(), (std::vector<std::string>{"check", "reboot"}));

    // Over the socket: the sender reads the same line.
    StartListening();
    EXPECT_TRUE(platform::GuardAnswersPing(10s, socketPath));
    platform::GuardAnswer a = platform::SendGuardMessage("#update:check", 2s, 10s, socketPath);
    EXPECT_TRUE(a.accepted());
    a = platform::SendGuardMessage("#update:" + std::string(60, 'x'), 2s, 10s, socketPath);
    EXPECT_TRUE(a.refused());
    EXPECT_EQ(a.reason, "command too long");
    a = platform::SendGuardMessage("enabled=1\nblocked=a.exe|\x01.exe|c.exe\nsites=a.com|a_b\n", 2s, 10s,
                                   socketPath);
    EXPECT_TRUE(a.notKeptWhole()) << a.reason;
    EXPECT_EQ(a.notKept.namesDropped, 1u);
    EXPECT_EQ(a.notKept.sitesDropped, 1u);
}

TEST_F(PipeServerTest, ALongPolicyKeepsItsSitesAndAdultFlagAndThePusherBecomesItsOwner) {
    StartListening();
    std::string text = "enabled=1\nblocked=game.exe\n";
    for (int i = 0; i < 120; ++i)
        text += "rule=days:1,2,3,4,5;start:540;end:1020;allowOnly:0;apps:app" + std::to_string(i) + ".exe\n";
    text += "rules_suspended_until=0\nsites=example.com|news.org\nblock_adult=1\n";
    // A rule line has at least 65 bytes, so 120 of them take 7800 or more. The sites and the adult
    // flag come after them: waiting for the flag shows that the text was read well past 4096
    // bytes. The text names no owner, which comes from the uid of the connecting process.
    ASSERT_GT(text.size(), 4096u);
    SendPolicy(text);
    ASSERT_TRUE(testing_util::WaitUntil([&] { return store.Current(::getuid()).blockAdult; }, 10s));
    Policy p = store.Current(::getuid());
    EXPECT_EQ(p.rules.size(), 120u);
    EXPECT_EQ(p.sites, (std::set<std::string>{"example.com", "news.org"}));
    EXPECT_EQ(p.owner, std::optional<uid_t>(::getuid()));
    // The hosts section follows the policy.
    EXPECT_TRUE(testing_util::WaitUntil(
        [&] { return hostsFile.Content().find("0.0.0.0 www.news.org\n") != std::string::npos; }, 10s));
}

TEST_F(PipeServerTest, MessagesAroundTheOldBufferSizeApplyWhole) {
    StartListening();
    for (std::size_t size : {1023u, 1024u, 1025u, 4096u}) {
        std::string text = "enabled=1\nblocked=x.exe\nsites=";
        std::string site = "s" + std::to_string(size) + ".com";
        text += site + "\nblock_adult=0\n";
        // Fills up with a line of '#', which sets nothing in the policy. For size 1023 the text so
        // far has 54 bytes, so 968 signs and the break complete it. The site differs per size, so
        // an earlier round's policy cannot end the wait.
        text += std::string(size - text.size() - 1, '#') + "\n";
        ASSERT_EQ(text.size(), size);
        SendPolicy(text);
        ASSERT_TRUE(testing_util::WaitUntil([&] { return store.Current(::getuid()).sites.count(site) == 1; }, 10s))
            << size;
    }
}

TEST_F(PipeServerTest, AnOversizedMessageChangesNothing) {
    StartListening();
    SendPolicy("enabled=1\nblocked=keep.exe\n");
    ASSERT_TRUE(testing_util::WaitUntil([&] { return store.IsActive(); }, 10s));
    std::string huge = "enabled=0\n" + std::string((1u << 20), '#');
    platform::SendSocketMessage(socketPath, huge);
    SendPolicy("enabled=1\nblocked=keep.exe|after.exe\n");
    ASSERT_TRUE(
        testing_util::WaitUntil([&] { return store.Current(::getuid()).blocked.count("after.exe") == 1; }, 10s));
}

TEST_F(PipeServerTest, UpdateCommandsArriveOverTheSocketWithThePeer) {
    UseHandler();
    StartListening();
    ASSERT_EQ(platform::SendSocketMessage(socketPath, "#update:confirm"), 0);
    ASSERT_TRUE(testing_util::WaitUntil([&] { return Commands().size() == 1; }, 10s));
    EXPECT_EQ(Commands()[0], "confirm");
    // Taken only now because Commands() locks the same mutex, which is not recursive: calling it
    // below this line would deadlock.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(peers[0].uid, ::getuid());
    EXPECT_EQ(peers[0].pid, ::getpid());
}

// Random bytes, shuffled policy tokens and truncated real policies: the server keeps serving and the
// policy in force is always one its own writer and reader agree on.
TEST_F(PipeServerTest, RandomAndTruncatedMessagesNeverLeaveAnInvalidPolicy) {
    UseHandler();
    StartListening();
    std::mt19937 rng(20240611);
    // Among the numbers, -2147483649 is one below the smallest 32-bit int and 9999999999999999999
    // is above the largest signed 64-bit value, so the reader also meets numbers that do not fit.
    const std::vector<std::string> tokens = {
        "enabled=",
        "blocked=",
        "rule=",
        "rules_suspended_until=",
        "sites=",
        "block_adult=",
        "owner_uid=",
        "days:",
        "start:",
        "end:",
        "allowOnly:",
        "apps:",
        "#update:",
        "\n",
        "\r\n",
        "|",
        ",",
        ";",
        ":",
        "=",
        "1",
        "true",
        "-",
        "0",
        "9999999999999999999",
        "game.exe",
        "C:\\X\\Y.EXE",
        "a b.exe",
        "example.com",
        "https://www.Example.com:80/p",
        "www.",
        "..",
        "\xff",
        "\xc3\xa9",
        "\x01",
        " ",
        "x",
        "1320",
        "360",
        "-2147483649",
        "notes.exe",
        "bad_site",
        "xn--a.b",
    };
    const std::string valid =
        "enabled=1\nblocked=game.exe|chat.exe\n"
        "rule=days:1,2,3,4,5;start:540;end:1020;allowOnly:0;apps:browser.exe,mail.exe\n"
        "rule=days:0,6;start:1320;end:360;allowOnly:1;apps:code.exe\n"
        "rules_suspended_until=1700000000000\nsites=example.com|news.org\nblock_adult=1\n";

    // What must hold for a policy in force, whatever was sent: names and sites are valid, no rule
    // is without apps, and writing the policy out and reading it back gives an equal one. A field
    // that writer and reader treat differently fails the last line.
    auto check = [&](const Policy& p) {
        for (const auto& n : p.blocked) ASSERT_TRUE(IsValidExeIdentity(n)) << n;
        for (const auto& s : p.sites) ASSERT_TRUE(IsValidHostName(s)) << s;
        for (const auto& r : p.rules) {
            ASSERT_FALSE(r.apps.empty());
            for (const auto& a : r.apps) ASSERT_TRUE(IsValidExeIdentity(a)) << a;
        }
        ASSERT_EQ(ParsePolicyText(FormatPolicyText(p, true), PolicySource::File), p);
    };

    constexpr int kMessages = 10000;
    for (int i = 0; i < kMessages; ++i) {
        std::string m;
        switch (rng() % 4) {
            case 0: {  // random bytes
                std::size_t n = rng() % 300;
                for (std::size_t k = 0; k < n; ++k) m += static_cast<char>(rng() % 256);
                break;
            }
            case 1: {  // tokens in random order
                std::size_t n = rng() % 60;
                for (std::size_t k = 0; k < n; ++k) m += tokens[rng() % tokens.size()];
                break;
            }
            case 2:  // a real policy cut anywhere
                // The + 1 lets the cut fall at the very end too, so lengths run from 0, the empty
                // message, to the whole text.
                m = valid.substr(0, rng() % (valid.size() + 1));
                break;
            default: {  // a real policy with bytes flipped
                m = valid;
                for (int k = 0; k < 4; ++k) m[rng() % m.size()] = static_cast<char>(rng() % 256);
                break;
            }
        }
        // About one message in 50 becomes a command with up to 79 characters after the prefix, on
        // both sides of the limit of 55.
        if (rng() % 50 == 0) m = "#update:" + m.substr(0, rng() % 80);
        if (rng() % 500 == 0) m += std::string(20000 + rng() % 20000, 'x');
        platform::SendSocketMessage(socketPath, m);
        // The server works at its own pace, so this looks at whatever policy is in force now, not
        // necessarily the one just sent.
        check(store.Current(::getuid()));
    }
    // Still serving: once the burst is through (one user's connections beyond the cap were closed
    // unread), a last real policy is applied.
    ASSERT_TRUE(testing_util::WaitUntil([&] { return pipe.OpenConnections() == 0; }, 30s));
    ASSERT_EQ(platform::SendSocketMessage(socketPath, valid), 0);
    ASSERT_TRUE(testing_util::WaitUntil(
        [&] {
            // The expected policy is the same text read as a pushed one. Its owner is filled in by
            // hand, as the text names none and the server takes it from the peer.
            return store.Current(::getuid()) == [&] {
                Policy p = ParsePolicyText(valid, PolicySource::Pushed);
                p.owner = ::getuid();
                return p;
            }();
        },
        30s));
    check(store.Current(::getuid()));
    // The copy saved in the account's own file must keep the same rules as the policy in memory.
    check(ParsePolicyText(testsupport::ReadFile(store.PolicyFileOf(::getuid())), PolicySource::File));
}

}  // namespace
}  // namespace tavix::guard
