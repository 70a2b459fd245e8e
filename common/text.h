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
// The length of the well-formed UTF-8 sequence at s[i] (1 for ASCII), 0 when there is none there.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);
// text as the inside of a JSON string, escaped as nlohmann's dump() escapes it, appended to out.
// Ill-formed UTF-8 becomes U+FFFD (Replace), or ends it with false, out partly written (Refuse).
enum class BadUtf8 { Replace, Refuse };
bool appendJsonEscaped(std::string& out, std::string_view text, BadUtf8 bad);
// A short printable form of outside text for a log line: at most 64 characters (then "..."),
// bytes outside printable ASCII and the backslash shown as \xNN.
std::string escapeForLog(std::string_view bytes);

}  // namespace tavix::text
