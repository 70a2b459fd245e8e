// Chimes and feedback sounds through Qt Multimedia: the one chime player cuts a chime off when the
// next starts, and a bundled chime really plays to the end on a machine with an audio output.
#include <gtest/gtest.h>

#include <QAudioDevice>
#include <QAudioOutput>
#include <QMediaDevices>
#include <QMediaPlayer>

#include <filesystem>

#include "app/services/sound/alarm_service.h"
#include "app/services/sound/audio_output.h"
#include "tests/support/scoped_env.h"
#include "tests/support/task_wait.h"
#include "tests/support/temp_dir.h"

namespace tavix {
namespace {

using testsupport::runUntil;

// The app's assets beside a program folder, as the build places them.
struct BundledAssets {
    BundledAssets() {
        const char* source = std::getenv("TAVIX_SOURCE_DIR");
        if (!source) return;
        std::filesystem::create_directories(bin.path() / "data");
        std::filesystem::copy(std::filesystem::path(source) / "assets", bin.path() / "data" / "assets",
                              std::filesystem::copy_options::recursive);
        env.emplace("TAVIX_BIN_DIR", bin.path().string());
    }
    bool ok() const { return env.has_value(); }
    testsupport::TempDir bin{"tavix-sounds"};
    std::optional<testsupport::ScopedEnv> env;
};

TEST(ChimePlayerTest, AChimeInQuickSuccessionStopsTheFirstOnTheOnePlayer) {
    testsupport::ensureCoreApp();
    BundledAssets assets;
    if (!assets.ok()) GTEST_SKIP() << "TAVIX_SOURCE_DIR is not set";
    QtAudioOutput qt;
    AudioOutput::setInstance(&qt);
    std::vector<QMediaPlayer::PlaybackState> states;
    QObject::connect(qt.chimePlayer(), &QMediaPlayer::playbackStateChanged,
                     [&](QMediaPlayer::PlaybackState s) { states.push_back(s); });
    AlarmService::instance().playSessionEnd();
    const QUrl first = qt.chimePlayer()->source();
    AlarmService::instance().playRuleEnded();
    const QUrl second = qt.chimePlayer()->source();
    AudioOutput::setInstance(nullptr);
    EXPECT_TRUE(first.toLocalFile().endsWith("sounds/session_end.wav")) << first.toString().toStdString();
    EXPECT_TRUE(second.toLocalFile().endsWith("sounds/break_end.wav")) << second.toString().toStdString();
    // Playing, stopped for the next chime, playing again (when the platform plays at all).
    if (!states.empty()) {
        ASSERT_GE(states.size(), 3u);
        EXPECT_EQ(states[0], QMediaPlayer::PlayingState);
        EXPECT_EQ(states[1], QMediaPlayer::StoppedState);
        EXPECT_EQ(states[2], QMediaPlayer::PlayingState);
    }
    qt.chimePlayer()->stop();
}

TEST(ChimePlayerTest, ABundledChimePlaysToItsEnd) {
    testsupport::ensureCoreApp();
    if (QMediaDevices::audioOutputs().isEmpty()) GTEST_SKIP() << "this machine has no audio output device";
    BundledAssets assets;
    if (!assets.ok()) GTEST_SKIP() << "TAVIX_SOURCE_DIR is not set";
    QtAudioOutput qt;
    std::vector<std::string> errors;
    bool ended = false;
    QObject::connect(qt.chimePlayer(), &QMediaPlayer::mediaStatusChanged, [&](QMediaPlayer::MediaStatus s) {
        if (s == QMediaPlayer::EndOfMedia) ended = true;
    });
    qt.playChime("sounds/break_end.wav", 0.85, [&](const std::string& e) { errors.push_back(e); });
    ASSERT_TRUE(runUntil([&] { return ended || !errors.empty(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_TRUE(ended);
    EXPECT_NEAR(qt.chimePlayer()->audioOutput()->volume(), 0.85, 0.001);

    // A feedback sound plays on its own player, released once it has played.
    const int before = QtAudioOutput::oneShotsAlive();
    qt.playOneShot("sounds/alert.mp3", 0.25, [&](const std::string& e) { errors.push_back(e); });
    EXPECT_EQ(QtAudioOutput::oneShotsAlive(), before + 1);
    ASSERT_TRUE(runUntil([&] { return QtAudioOutput::oneShotsAlive() == before; }, std::chrono::seconds(60)));
    EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace tavix
