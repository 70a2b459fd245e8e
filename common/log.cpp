/*
 * Passes each debug line to an installed sink or else to standard error, with one mutex guarding
 * both the choice and the output.
 */
#include "common/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace tavix::log {

namespace {
std::mutex g_mutex;
Sink g_sink = nullptr;
void* g_context = nullptr;
}  // namespace

void debug(std::string_view line) {
    std::lock_guard lock(g_mutex);
    if (g_sink) {
        // Runs under the lock, so a sink must not call debug or setSink.
        g_sink(line, g_context);
        return;
    }
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void setSink(Sink sink, void* context) {
    std::lock_guard lock(g_mutex);
    g_sink = sink;
    g_context = context;
}

}  // namespace tavix::log
