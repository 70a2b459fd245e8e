#pragma once
// Checks of a JSON body on its raw text before anything parses it: a bound on how deeply it nests,
// so that no recursive reader or writer ever meets a deeper value, and no U+0000 in a string, which
// PostgreSQL cannot store in text (it would cut the value there) and SQLite would keep whole.
#include <string_view>

namespace tavix::server {

// Bodies nesting arrays and objects deeper than this are refused before any handler runs.
constexpr int kMaxJsonDepth = 64;

enum class JsonTextFault { None, TooDeep, NulCharacter };

// The first fault of the text: more than `limit` arrays or objects open inside one another (brackets
// inside strings do not count), or a string holding "\u0000". Malformed text is left to the parser.
JsonTextFault jsonTextFault(std::string_view text, int limit);

// True when the text opens more than `limit` arrays or objects inside one another.
inline bool nestsDeeperThan(std::string_view text, int limit) {
    return jsonTextFault(text, limit) == JsonTextFault::TooDeep;
}

}  // namespace tavix::server
