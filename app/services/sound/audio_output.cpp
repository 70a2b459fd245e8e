/*
 * Plays assets through Qt Multimedia, with one lasting player for chimes and a new player for each
 * one-shot. Both paths first look the asset up in the asset folders and report a missing file at
 * once; later playback errors arrive by signal. One-shot players free themselves with deleteLater,
 * which needs a running event loop.
 */
#include "app/services/sound/audio_output.h"

#include <QAudioOutput>
#include <QCoreApplication>
#include <QMediaPlayer>
#include <QUrl>

#include <cstdlib>
#include <system_error>

namespace tavix {

namespace {

AudioOutput* g_installed = nullptr;
// Falls on the player's destroyed signal, so a player still waiting for deleteLater counts as
// alive.
int g_oneShots = 0;

QUrl fileUrl(const std::filesystem::path& p) {
    return QUrl::fromLocalFile(QString::fromStdString(p.string()));
}

}  // namespace

std::optional<std::filesystem::path> resolveAssetPath(const std::string& asset) {
    namespace fs = std::filesystem;
    std::vector<fs::path> roots;
    // The program folder is known only once the application object exists; before that, only the
    // environment variable can supply a folder.
    if (QCoreApplication::instance()) {
        const fs::path app = QCoreApplication::applicationDirPath().toStdString();
        roots.push_back(app / "data" / "assets");
        roots.push_back(app / "assets");
    }
    // An empty variable counts as unset; otherwise it would give the relative path "data/assets".
    if (const char* bin = std::getenv("TAVIX_BIN_DIR"); bin && *bin)
        roots.push_back(fs::path(bin) / "data" / "assets");
    for (const fs::path& root : roots) {
        std::error_code ec;
        const fs::path candidate = root / asset;
        // With the error code, a folder that cannot be read counts as a miss and the search goes
        // on instead of throwing.
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

// The signal is connected once and reads onError when an error comes, so a new chime only swaps
// the handler. The callback holds this object's address, so it must not move.
struct QtAudioOutput::Chime {
    QMediaPlayer player;
    QAudioOutput output;
    AudioOutput::ErrorHandler onError;
    Chime() {
        player.setAudioOutput(&output);
        QObject::connect(&player, &QMediaPlayer::errorOccurred, &player,
                         [this](QMediaPlayer::Error, const QString& text) {
                             if (onError) onError(text.toStdString());
                         });
    }
};

QtAudioOutput::QtAudioOutput() : chime_(std::make_unique<Chime>()) {}
// Defined here because deleting the Chime needs its full type, which the header only declares.
QtAudioOutput::~QtAudioOutput() = default;

void QtAudioOutput::playChime(const std::string& asset, double volume, ErrorHandler onError) {
    Chime& c = *chime_;
    // Stops before the lookup, so the previous chime ends even when the new asset is missing.
    c.player.stop();
    c.output.setVolume(static_cast<float>(volume));
    const auto path = resolveAssetPath(asset);
    if (!path) {
        if (onError) onError("asset not found: " + asset);
        return;
    }
    // Set before the source, since loading can already raise an error.
    c.onError = std::move(onError);
    c.player.setSource(fileUrl(*path));
    c.player.play();
}

void QtAudioOutput::playOneShot(const std::string& asset, double volume, ErrorHandler onError) {
    const auto path = resolveAssetPath(asset);
    if (!path) {
        if (onError) onError("asset not found: " + asset);
        return;
    }
    // Has no parent: it lives until one of the two handlers below calls deleteLater.
    auto* player = new QMediaPlayer();
    ++g_oneShots;
    QObject::connect(player, &QObject::destroyed, [] { --g_oneShots; });
    // A child of the player, so it is destroyed along with it.
    auto* output = new QAudioOutput(player);
    output->setVolume(static_cast<float>(volume));
    player->setAudioOutput(output);
    QObject::connect(player, &QMediaPlayer::mediaStatusChanged, player,
                     [player](QMediaPlayer::MediaStatus s) {
                         if (s == QMediaPlayer::EndOfMedia || s == QMediaPlayer::InvalidMedia)
                             player->deleteLater();
                     });
    // Bad media may trigger this handler and the one above; a repeated deleteLater still deletes
    // once.
    QObject::connect(player, &QMediaPlayer::errorOccurred, player,
                     [player, onError](QMediaPlayer::Error, const QString& text) {
                         if (onError) onError(text.toStdString());
                         player->deleteLater();
                     });
    player->setSource(fileUrl(*path));
    player->play();
}

QMediaPlayer* QtAudioOutput::chimePlayer() {
    return &chime_->player;
}

int QtAudioOutput::oneShotsAlive() {
    return g_oneShots;
}

AudioOutput& AudioOutput::instance() {
    if (g_installed) return *g_installed;
    static QtAudioOutput* qt = new QtAudioOutput();  // lives for the process, like its player
    return *qt;
}

void AudioOutput::setInstance(AudioOutput* output) {
    g_installed = output;
}

}  // namespace tavix
