/*
 * Checks what the runner does at start: reading the blocked-program switch, moving an older data
 * folder, letting one copy run at a time, and turning a flood of audio messages into one log line.
 * The file, lock and socket checks work on real files in a temporary folder, and environment
 * variables are pointed there while a test runs. Within a test the steps build on each other, so
 * their order matters.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QSignalSpy>

#include <future>

#include "runner/audio_warnings.h"
#include "runner/command_line.h"
#include "runner/legacy_data.h"
#include "runner/single_instance.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tavix::runner {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(CommandLine, BlockedSwitchInARawLine) {
    struct Case {
        const char* line;
        const char* value;
    };
    // An unquoted value ends at the first space and a quoted one at the closing quote, or at the
    // end of the line if that is missing. The first switch wins, and it is found even in the
    // middle of a word.
    const Case cases[] = {
        {"", ""},
        {"--other", ""},
        {"--blocked=notepad.exe more text", "notepad.exe"},
        {"--blocked=\"My Game.exe\" --x", "My Game.exe"},
        {"--blocked=\"unterminated rest of line", "unterminated rest of line"},
        {"--blocked=\"\"", ""},
        {"--blocked=\"", ""},
        {"--blocked=", ""},
        {"x --y=1 --blocked=a.exe --blocked=b.exe", "a.exe"},
        {"prefix--blocked=c.exe", "c.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(ParseBlockedArgument(std::string_view(c.line)), c.value);
    }
}

TEST(CommandLine, BlockedSwitchInAnArgumentVector) {
    using Args = std::vector<std::string>;
    EXPECT_EQ(ParseBlockedArgument(Args{}), "");
    EXPECT_EQ(ParseBlockedArgument(Args{"--blocked=notepad.exe", "more"}), "notepad.exe");
    EXPECT_EQ(ParseBlockedArgument(Args{"--blocked=My Game.exe"}), "My Game.exe");  // one argument, one value
    EXPECT_EQ(ParseBlockedArgument(Args{"--blocked=\"My Game.exe\""}), "My Game.exe");
    // A quoted value split over two arguments is joined again with a space; what follows the
    // closing quote, here "x", is left out.
    EXPECT_EQ(ParseBlockedArgument(Args{"--blocked=\"My", "Game.exe\"", "x"}), "My Game.exe");
    EXPECT_EQ(ParseBlockedArgument(Args{"--blocked=\"\""}), "");
    EXPECT_EQ(ParseBlockedArgument(Args{"--blocked=\""}), "");
    EXPECT_EQ(ParseBlockedArgument(Args{"--x", "--blocked=a.exe", "--blocked=b.exe"}), "a.exe");

    // The first entry is the program name and is dropped, so five entries give four. Bytes that
    // are not valid UTF-8 turn into an empty string that keeps its place, so later arguments do
    // not shift.
    const char* argv[] = {"tavix", "ok", "bad\xFF", "", "caf\xC3\xA9"};
    EXPECT_EQ(CommandLineArguments(5, argv), (Args{"ok", "", "", "caf\xC3\xA9"}));
}

TEST(LegacyData, MovedOnceOnlyWhenTheNewFolderIsAbsent) {
    TempDir dir;
    auto oldDir = dir / "com.example/tavix";
    auto newDir = dir / "Tavix/Tavix";
    WriteFile(oldDir / "prefs.json", "{\"a\":1}");
    WriteFile(oldDir / "boxes/focus_sessions.db", "db");
    MigrateLegacyDataFolder(oldDir, newDir);
    EXPECT_FALSE(std::filesystem::exists(oldDir));
    EXPECT_EQ(ReadFile(newDir / "prefs.json"), "{\"a\":1}");
    EXPECT_EQ(ReadFile(newDir / "boxes/focus_sessions.db"), "db");

    // Both exist: nothing moves, nothing is overwritten.
    WriteFile(oldDir / "prefs.json", "old");
    MigrateLegacyDataFolder(oldDir, newDir);
    EXPECT_EQ(ReadFile(oldDir / "prefs.json"), "old");
    EXPECT_EQ(ReadFile(newDir / "prefs.json"), "{\"a\":1}");

    // Only the new one: nothing happens.
    std::filesystem::remove_all(oldDir);
    MigrateLegacyDataFolder(oldDir, newDir);
    EXPECT_TRUE(std::filesystem::exists(newDir / "prefs.json"));

    // The environment decides where both live.
    testsupport::ScopedEnv appData("APPDATA", dir.path().string());
    WriteFile(dir / "com.example/tavix/x.txt", "x");
    // The new folder left by the steps above has to go first, or its presence would stop the move.
    std::filesystem::remove_all(dir / "Tavix");
    MigrateLegacyDataFolder();
    EXPECT_EQ(ReadFile(dir / "Tavix/Tavix/x.txt"), "x");
}

TEST(SingleInstance, OneLockHolderAndARaiseRequestOverTheSocket) {
    TempDir dir;
    testsupport::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
    InstanceLock first(InstanceLockPath(kInstanceName));
    InstanceLock second(InstanceLockPath(kInstanceName));
    ASSERT_EQ(first.Acquire(), InstanceLock::State::Acquired);
    // Both objects live in one process, so the lock has to tell holders apart by object, not by
    // process.
    EXPECT_EQ(second.Acquire(), InstanceLock::State::HeldElsewhere);
    // The blocked notice has its own lock, free while the normal copy runs.
    InstanceLock notice(InstanceLockPath(kBlockedNoticeName));
    EXPECT_EQ(notice.Acquire(), InstanceLock::State::Acquired);

    // Nobody listens yet: the request gives up after its patience.
    EXPECT_FALSE(AskRunningCopyToRaise(InstanceSocketPath(kInstanceName), std::chrono::milliseconds(100)));

    // A stale socket file from a crashed copy does not stop the next one from listening.
    WriteFile(InstanceSocketPath(kInstanceName), "stale");
    InstanceServer server(InstanceSocketPath(kInstanceName));
    ASSERT_TRUE(server.Listen());
    // Attached before the request is sent, so the signal cannot be missed.
    QSignalSpy raised(&server, &InstanceServer::raiseRequested);
    // The request blocks until it is answered, so it runs on its own thread while this one
    // processes the server's events.
    auto asked = std::async(std::launch::async, [] {
        return AskRunningCopyToRaise(InstanceSocketPath(kInstanceName), std::chrono::seconds(30));
    });
    QElapsedTimer waited;
    waited.start();
    while (raised.count() == 0 && waited.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(asked.get());
    EXPECT_EQ(raised.count(), 1);

    first.Release();
    EXPECT_EQ(second.Acquire(), InstanceLock::State::Acquired);

    // No usable runtime folder: the start goes on as the first copy.
    InstanceLock nowhere("/proc/self/no-such-dir/x.lock");
    // Directories cannot be created under /proc, even by root, so this fails whatever rights the
    // test runs with.
    EXPECT_EQ(nowhere.Acquire(), InstanceLock::State::Unavailable);
}

Q_LOGGING_CATEGORY(lcAudioPlayer, "qt.multimedia.player")

// Qt's audio back end complains at every sound it cannot play: the first complaint becomes one log
// line, the rest are dropped, every other message goes on as before.
TEST(AudioWarnings, TheFirstAudioBackendMessageIsOneLogLineAndTheRestAreDropped) {
    // Static because a lambda with captures cannot become a plain message handler; cleared because
    // it outlives a repeated run.
    static QStringList passed;
    passed.clear();
    // Installed before the filter, which hands on the messages it does not take to the handler it
    // finds.
    QtMessageHandler before = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { passed << text; });
    testsupport::LogCapture log;
    ResetAudioWarningsForTests();
    QuietAudioBackendWarnings();
    // Two rounds give four complaints: the first is logged and three are dropped. The second text
    // names no audio service; its logging category gives it away.
    for (int start = 0; start < 2; ++start) {
        qWarning("PulseAudioService: pa_context_connect() failed");
        qCWarning(lcAudioPlayer, "Warning: \"Failed to connect: Connection refused\"");
    }
    qWarning("QPainter::begin: Painter not active");
    EXPECT_EQ(log.lines,
              std::vector<std::string>{"[Sound] audio output unavailable: PulseAudioService: pa_context_connect() failed"});
    EXPECT_EQ(passed, QStringList{"QPainter::begin: Painter not active"});
    // Failed EXPECT checks do not leave the test, so the earlier handler is put back even then.
    qInstallMessageHandler(before);
}

}  // namespace
}  // namespace tavix::runner
