#pragma once
// Qt's audio back end complains on its own at every sound it cannot play (no sound server, no
// device): "PulseAudioService: pa_context_connect() failed", "qt.multimedia.player: Warning: ...".
// The desktop program lets the first such message through as one log line and drops the rest;
// every other message keeps going to the handler that was there before.
#include <QString>
#include <QtGlobal>

namespace tavix::runner {

// Whether a Qt message comes from the audio back end.
bool IsAudioBackendMessage(const char* category, const QString& text);

// Installs the filter for this process (once).
void QuietAudioBackendWarnings();

// Lets the next audio message through again (tests only).
void ResetAudioWarningsForTests();

}  // namespace tavix::runner
