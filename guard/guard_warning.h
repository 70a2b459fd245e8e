#pragma once
// Warnings the guard's operator must see (site blocking off, a policy file ignored): one line each
// on the console, or at warning priority in the service log, not only as a debug line.
#include <string_view>

namespace tavix::guard {

enum class WarningOutput {
    DebugLog,    // as a debug line (tools and tests)
    Console,     // "Warning: ..." on standard output
    ServiceLog,  // standard error with the journal's warning-priority prefix
};

void SetWarningOutput(WarningOutput output);
// Tests capture warnings instead; nullptr restores the chosen output.
using WarningSink = void (*)(std::string_view text, void* context);
void SetWarningSink(WarningSink sink, void* context);

// One warning line (text without the "Warning: " prefix and without a line break).
void Warn(std::string_view text);

}  // namespace tavix::guard
