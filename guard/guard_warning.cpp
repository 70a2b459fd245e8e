/*
 * Sends each warning to one process-wide destination: a sink when one is set, else the chosen
 * output. A single mutex guards both settings and is held while the warning is delivered, so lines
 * from several threads do not mix.
 */
#include "guard/guard_warning.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "common/log.h"

namespace tavix::guard {

namespace {

struct State {
    std::mutex mutex;
    WarningOutput output = WarningOutput::DebugLog;
    WarningSink sink = nullptr;
    void* context = nullptr;
};

State& state() {
    // Built on first use, which the language makes thread-safe, so no start-up order is needed.
    static State s;
    return s;
}

}  // namespace

void SetWarningOutput(WarningOutput output) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().output = output;
}

void SetWarningSink(WarningSink sink, void* context) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().sink = sink;
    state().context = context;
}

void Warn(std::string_view text) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.sink) {
        // Runs with the mutex held: a sink that calls Warn or a setter here would deadlock.
        s.sink(text, s.context);
        return;
    }
    const std::string line = "Warning: " + std::string(text) + "\n";
    switch (s.output) {
        case WarningOutput::Console:
            std::fputs(line.c_str(), stdout);
            std::fflush(stdout);
            break;
        case WarningOutput::ServiceLog:
            // "<4>" is the warning priority of the journal's stream protocol.
            std::fputs(("<4>" + line).c_str(), stderr);
            std::fflush(stderr);
            break;
        case WarningOutput::DebugLog:
            // The line break added above is cut off again for the debug log.
            log::debug("[Guard] " + line.substr(0, line.size() - 1));
            break;
    }
}

}  // namespace tavix::guard
