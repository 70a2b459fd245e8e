#pragma once
// Where the app's sounds go. Assets are named relative to the app's asset folder
// ("sounds/session_end.wav"). The process-wide output plays through Qt Multimedia unless a test
// installs another.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QMediaPlayer;

namespace tavix {

class AudioOutput {
  public:
    using ErrorHandler = std::function<void(const std::string& error)>;
    virtual ~AudioOutput() = default;

    // The one chime player: stops what it plays, sets the volume (0..1) and plays the asset. A
    // failure is reported through onError, now or once playback fails.
    virtual void playChime(const std::string& asset, double volume, ErrorHandler onError) = 0;
    // A new player for one sound, released once it has played; several may sound at once.
    virtual void playOneShot(const std::string& asset, double volume, ErrorHandler onError) = 0;

    static AudioOutput& instance();
    // Installs an output (not owned); nullptr restores the Qt one.
    static void setInstance(AudioOutput* output);
};

// The file of an asset: the first of <program dir>/data/assets, <program dir>/assets and
// $TAVIX_BIN_DIR/data/assets that holds it; none when no folder does.
std::optional<std::filesystem::path> resolveAssetPath(const std::string& asset);

class QtAudioOutput final : public AudioOutput {
  public:
    QtAudioOutput();
    ~QtAudioOutput() override;
    void playChime(const std::string& asset, double volume, ErrorHandler onError) override;
    void playOneShot(const std::string& asset, double volume, ErrorHandler onError) override;
    // The one chime player (tests watch it).
    QMediaPlayer* chimePlayer();
    // Feedback-sound players still alive.
    static int oneShotsAlive();

  private:
    struct Chime;
    std::unique_ptr<Chime> chime_;
};

}  // namespace tavix
