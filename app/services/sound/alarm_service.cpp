/*
 * Plays the app's chimes and feedback sounds through AudioOutput. AlarmService names a file and a
 * volume per occasion and logs failures; SoundService maps an event to an asset and drops them.
 * The output is looked up for each sound, so a newly installed one serves the next sound.
 */
#include "app/services/sound/alarm_service.h"

#include <exception>
#include <string_view>

#include "app/services/sound/audio_output.h"
#include "common/log.h"

namespace tavix {

AlarmService& AlarmService::instance() {
    // Never deleted, so calls made while the program's static objects are being destroyed still
    // find it.
    static AlarmService* s = new AlarmService();
    return *s;
}

void AlarmService::play(const char* operation, const char* asset, double volume) {
    // The callback takes its own copy, since an error may arrive after this method has returned. A
    // missing file logs "AlarmService.playBreakEnd: asset not found: sounds/break_end.wav".
    const std::string prefix = std::string("AlarmService.") + operation + ": ";
    try {
        AudioOutput::instance().playChime(asset, volume,
                                          [prefix](const std::string& error) { log::debug(prefix + error); });
    } catch (const std::exception& e) {
        log::debug(prefix + e.what());
    } catch (...) {
        log::debug(prefix + "unknown error");
    }
}

void AlarmService::playSessionEnd() {
    play("playSessionEnd", "sounds/session_end.wav", 1.0);
}
void AlarmService::playBreakEnd() {
    play("playBreakEnd", "sounds/break_end.wav", 0.85);
}
void AlarmService::playRuleStarted() {
    play("playRuleStarted", "sounds/session_end.wav", 0.9);
}
void AlarmService::playRuleEnded() {
    play("playRuleEnded", "sounds/break_end.wav", 0.85);
}

SoundService& SoundService::instance() {
    static SoundService* s = new SoundService();
    return *s;
}

std::optional<std::string> SoundService::assetOf(SoundEvent event) {
    // There is no default case, so a compiler can warn about a new event without an asset; a value
    // outside the list falls through to none.
    switch (event) {
        case SoundEvent::taskComplete:
            return "assets/sounds/complete.mp3";
        case SoundEvent::taskCompleteHigh:
            return "assets/sounds/complete_hc.mp3";
        case SoundEvent::levelUp:
            return "assets/sounds/levelup.mp3";
        case SoundEvent::badgeUnlock:
            return "assets/sounds/badge.mp3";
        case SoundEvent::streakMilestone:
            return "assets/sounds/streak.mp3";
        case SoundEvent::intervention:
            return "assets/sounds/alert.mp3";
    }
    return std::nullopt;
}

void SoundService::play(SoundEvent event) {
    const auto asset = assetOf(event);
    if (!asset) return;
    // The player reads from the asset folder, so the leading "assets/" goes.
    std::string path = *asset;
    constexpr std::string_view kPrefix = "assets/";
    // rfind from position 0 matches at the start only: "assets/sounds/alert.mp3" becomes
    // "sounds/alert.mp3".
    if (path.rfind(kPrefix, 0) == 0) path.erase(0, kPrefix.size());
    try {
        AudioOutput::instance().playOneShot(path, kVolume, [](const std::string&) {});
    } catch (...) {
        // Feedback sounds fail silently.
    }
}

}  // namespace tavix
