#pragma once
// Small text helpers shared by the desktop program and the guard. Texts are UTF-8.
#include <string>
#include <string_view>
#include <vector>

namespace tavix::text {

// ASCII lower-casing; other bytes stay as they are.
std::string toLowerAscii(std::string_view s);
std::string toUpperAscii(std::string_view s);
// Removes blanks (space, tab, CR, LF) at both ends.
std::string trimBlanks(std::string_view s);
// Splits on any of the delimiter characters, dropping empty pieces (pieces are trimmed first).
std::vector<std::string> splitNonEmpty(std::string_view s, std::string_view delimiters);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
// True when the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view s);
// A short printable form of outside text for a log line: at most 64 characters (then "..."),
// bytes outside printable ASCII and the backslash shown as \xNN.
std::string escapeForLog(std::string_view bytes);

}  // namespace tavix::text
