#pragma once
// Debug lines: "[Tag] operation error: detail". No file, no levels; never pass secrets here.
#include <string_view>

namespace tavix::log {

// Writes one line to standard error (thread-safe).
void debug(std::string_view line);

// Tests capture lines instead of printing them; nullptr restores printing.
using Sink = void (*)(std::string_view line, void* context);
void setSink(Sink sink, void* context);

}  // namespace tavix::log
