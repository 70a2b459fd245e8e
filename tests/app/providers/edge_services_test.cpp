// The small services the state objects call at the edge: sounds, the status-tile keys, the inert
// notices and the offline rule sync.
#include <gtest/gtest.h>

#include "app/services/notifications/notification_service.h"
#include "app/services/sound/alarm_service.h"
#include "app/services/widget/tavix_widget_service.h"
#include "provider_env.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tavix {
namespace {

using namespace providertest;

// Each call must reach the one installed output, in call order. The two rule chimes reuse the
// files of the session and break chimes, and the intervention sound goes through the output as an
// ordinary sound, not as a chime.
TEST(AlarmServiceTest, ChimesUseTheOnePlayerWithTheirAssetAndVolume) {
    ensureCoreApp();
    RecordingAudio audio;
    AudioOutput::setInstance(&audio);
    AlarmService& alarm = AlarmService::instance();
    alarm.playSessionEnd();
    alarm.playBreakEnd();
    alarm.playRuleStarted();
    alarm.playRuleEnded();
    SoundService::playEvent(SoundEvent::intervention);
    // The global output points at a local object, so it is taken back before that object goes
    // away. The plays already recorded stay readable.
    AudioOutput::setInstance(nullptr);
    const struct {
        bool chime;
        const char* asset;
        double volume;
    } expected[] = {{true, "sounds/session_end.wav", 1.0},
                    {true, "sounds/break_end.wav", 0.85},
                    {true, "sounds/session_end.wav", 0.9},
                    {true, "sounds/break_end.wav", 0.85},
                    {false, "sounds/alert.mp3", 0.25}};
    // The loop indexes the table by the number of recorded plays, so a surplus play has to stop
    // the test here.
    ASSERT_EQ(audio.plays.size(), std::size(expected));
    for (std::size_t i = 0; i < audio.plays.size(); ++i) {
        EXPECT_EQ(audio.plays[i].chime, expected[i].chime) << i;
        EXPECT_EQ(audio.plays[i].asset, expected[i].asset) << i;
        EXPECT_DOUBLE_EQ(audio.plays[i].volume, expected[i].volume) << i;
    }
    // The full asset name carries the "assets/" prefix, while the output above received its paths
    // without it.
    EXPECT_EQ(SoundService::assetOf(SoundEvent::levelUp),
              std::optional<std::string>("assets/sounds/levelup.mp3"));
}

TEST(AlarmServiceTest, AMissingSoundIsLoggedNotThrown) {
    ensureCoreApp();
    testsupport::TempDir empty;
    // Points the asset lookup at an empty directory, so that nothing can be found there.
    testsupport::ScopedEnv binDir("TAVIX_BIN_DIR", empty.path().string());
    LogCapture logs;
    {
        QtAudioOutput qt;
        AudioOutput::setInstance(&qt);
        // The lookup may still find the file somewhere else. The checks apply only when it finds
        // nothing, otherwise the sound would really be played.
        if (!resolveAssetPath("sounds/session_end.wav")) {  // not beside the test program either
            AlarmService::instance().playSessionEnd();
            EXPECT_TRUE(
                logs.contains("AlarmService.playSessionEnd: asset not found: sounds/session_end.wav"));
            SoundService::playEvent(SoundEvent::badgeUnlock);  // silently nothing
        }
        // Must come before the closing brace, which destroys the output this global points to.
        AudioOutput::setInstance(nullptr);
    }
}

TEST(AlarmServiceTest, TheShippedSoundsAreFoundBesideTheProgram) {
    ensureCoreApp();
    const char* source = std::getenv("TAVIX_SOURCE_DIR");
    // GTEST_SKIP leaves the test at once, so the path below is never built from a null pointer.
    if (!source) GTEST_SKIP() << "TAVIX_SOURCE_DIR is not set";
    testsupport::TempDir bin;
    const std::filesystem::path data = bin.path() / "data";
    std::filesystem::create_directories(data);
    // Rebuilds the installed layout, with the assets in data/assets below the program's directory,
    // and the variable set next makes that directory count as the program's.
    std::filesystem::copy(std::filesystem::path(source) / "assets", data / "assets",
                          std::filesystem::copy_options::recursive);
    testsupport::ScopedEnv binDir("TAVIX_BIN_DIR", bin.path().string());
    for (const char* asset :
         {"sounds/session_end.wav", "sounds/break_end.wav", "sounds/alert.mp3", "sounds/complete.mp3",
          "sounds/complete_hc.mp3", "sounds/levelup.mp3", "sounds/badge.mp3", "sounds/streak.mp3"}) {
        const auto path = resolveAssetPath(asset);
        ASSERT_TRUE(path) << asset;
        // A file that exists but is empty or nearly so would pass the lookup; the size check
        // catches it.
        EXPECT_GT(std::filesystem::file_size(*path), 1000u) << asset;
    }
}

TEST(WidgetServiceTest, WritesAndClearsTheTileKeys) {
    ProviderEnv env;
    PreferencesStore* prefs = StorageService::preferences();
    ASSERT_NE(prefs, nullptr);
    // 90,000 seconds is more than a day and is stored as 86,400 (24 x 3600). Title and elapsed
    // minutes were not given, yet their keys are written, as empty and 0.
    runSync(TavixWidgetService::setFocusActive(90'000));
    EXPECT_EQ(prefs->getBool("focus_active_widget"), true);
    EXPECT_EQ(prefs->getString("focus_task_title_widget"), "");
    EXPECT_EQ(prefs->getInt("focus_elapsed_minutes_widget"), 0);
    EXPECT_EQ(prefs->getInt("focus_remaining_seconds_widget"), 86'400);
    // A negative remaining time is stored as 0, so the tile has no count below zero to show.
    runSync(TavixWidgetService::setFocusActive(-5));
    EXPECT_EQ(prefs->getInt("focus_remaining_seconds_widget"), 0);
    runSync(TavixWidgetService::clearFocusActive());
    // Clearing keeps the active flag as an explicit false and removes the other three keys
    // altogether.
    EXPECT_EQ(prefs->getBool("focus_active_widget"), false);
    EXPECT_FALSE(prefs->containsKey("focus_task_title_widget"));
    EXPECT_FALSE(prefs->containsKey("focus_elapsed_minutes_widget"));
    EXPECT_FALSE(prefs->containsKey("focus_remaining_seconds_widget"));
}

TEST(NotificationServiceTest, IsInertButRecordsThatPermissionWasAsked) {
    ProviderEnv env;
    // The answer is false because no permission is granted, but the fact that it was asked is
    // still stored.
    EXPECT_FALSE(runSync(NotificationService::requestPermission()));
    EXPECT_EQ(StorageService::preferences()->getBool("notification_permission_requested"), true);
    // Neither call has a result to check; the test passes if both run to their end without
    // throwing.
    runSync(RuleNotifications::scheduleRuleWindowAlerts({RuleWindowAlert{}}, true, "balanced"));
    runSync(NotificationService::scheduleSessionEndReminder(DateTime::now().plusMinutes(25)));
}

TEST(RulesSyncServiceTest, TheOfflineServiceIsNeverReady) {
    ensureCoreApp();
    // With no instance set, instance() falls back to the offline service.
    FocusRulesSyncService::setInstance(nullptr);
    FocusRulesSyncService& offline = FocusRulesSyncService::instance();
    EXPECT_FALSE(offline.ready());
    // nullopt, not an empty list: a caller can tell "no answer" from "there are no rules".
    EXPECT_EQ(runSync(offline.fetchAll()), std::nullopt);
    EXPECT_TRUE(runSync(offline.fetchDeletedIds()).empty());
    EXPECT_FALSE(runSync(offline.deleteRule("r1")));
}

}  // namespace
}  // namespace tavix
