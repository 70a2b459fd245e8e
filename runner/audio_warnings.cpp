/*
 * Filters Qt's message stream: audio messages are recognised by category or text and share one
 * logged-once flag, while fatal and other messages go to the saved handler.
 */
#include "runner/audio_warnings.h"

#include <atomic>
#include <cstring>

#include "common/log.h"

namespace tavix::runner {

namespace {

std::atomic<bool> g_told{false};
QtMessageHandler g_previous = nullptr;

void Handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtFatalMsg && IsAudioBackendMessage(context.category, text)) {
        // The atomic exchange lets one thread log even when several report at once.
        if (!g_told.exchange(true)) log::debug("[Sound] audio output unavailable: " + text.toStdString());
        return;
    }
    if (g_previous) g_previous(type, context, text);
}

}  // namespace

bool IsAudioBackendMessage(const char* category, const QString& text) {
    if (category && std::strncmp(category, "qt.multimedia", 13) == 0) return true;
    return text.startsWith(QLatin1String("PulseAudioService:"));
}

void QuietAudioBackendWarnings() {
    // Runs once: a second installation would save Handle as its own predecessor and recurse
    // without end.
    static const bool installed = [] {
        g_previous = qInstallMessageHandler(Handle);
        return true;
    }();
    (void)installed;
}

void ResetAudioWarningsForTests() {
    g_told = false;
}

}  // namespace tavix::runner
