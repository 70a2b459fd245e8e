#pragma once
// A bound on how deeply a JSON body nests, checked on the raw text before anything parses it, so
// that no recursive reader or writer ever meets a deeper value.
#include <string_view>

namespace tavix::server {

// Bodies nesting arrays and objects deeper than this are refused before any handler runs.
constexpr int kMaxJsonDepth = 64;

// True when the text opens more than `limit` arrays or objects inside one another (brackets inside
// strings do not count). Stops at the first level past the limit; malformed text is left to the parser.
bool nestsDeeperThan(std::string_view text, int limit);

}  // namespace tavix::server
