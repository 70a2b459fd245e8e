#pragma once
// The desktop program's command line: the blocked-notice switch and the arguments for the app.
#include <string>
#include <string_view>
#include <vector>

namespace tavix::runner {

inline constexpr std::string_view kBlockedSwitch = "--blocked=";

// The switch in one raw command line: the first "--blocked=" anywhere; a value that begins with a
// double quote runs to the next double quote (or the end), otherwise to the first blank (or the end).
// Empty when the switch is absent.
std::string ParseBlockedArgument(std::string_view commandLine);

// The same over an argument vector (without the program name). Each argument is one unit, as the
// shell or the guard's launcher split it: an unquoted value is the rest of its argument; a value
// that opens a double quote runs to the next one, across later arguments joined by blanks.
std::string ParseBlockedArgument(const std::vector<std::string>& args);

// The program's arguments after its name, as UTF-8; an argument that is not valid UTF-8 becomes empty.
std::vector<std::string> CommandLineArguments(int argc, const char* const* argv);

}  // namespace tavix::runner
