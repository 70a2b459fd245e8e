#pragma once
// The chimes of focus sessions, breaks and rule windows (one player: a new chime cuts off the
// previous one), and short feedback sounds (one player each, so they may overlap). Nothing here
// fails towards its caller: chime failures are logged, feedback-sound failures are swallowed.
#include <optional>
#include <string>

namespace tavix {

class AlarmService {
  public:
    static AlarmService& instance();

    void playSessionEnd();   // "sounds/session_end.wav" at 1.0
    void playBreakEnd();     // "sounds/break_end.wav" at 0.85
    void playRuleStarted();  // "sounds/session_end.wav" at 0.9
    void playRuleEnded();    // "sounds/break_end.wav" at 0.85

  private:
    AlarmService() = default;
    void play(const char* operation, const char* asset, double volume);
};

enum class SoundEvent { taskComplete, taskCompleteHigh, levelUp, badgeUnlock, streakMilestone, intervention };

class SoundService {
  public:
    static SoundService& instance();
    // Plays the event's sound on the single instance.
    static void playEvent(SoundEvent event) { instance().play(event); }
    void play(SoundEvent event);
    // The event's asset path as listed ("assets/sounds/alert.mp3"); none for an unknown event.
    static std::optional<std::string> assetOf(SoundEvent event);
    static constexpr double kVolume = 0.25;

  private:
    SoundService() = default;
};

}  // namespace tavix
