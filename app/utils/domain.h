#pragma once
// Web sites as the block lists store them: the bare ASCII host name.
#include <string>
#include <string_view>

namespace tavix {

// What a user typed as a web site -> host name, or the empty text when it is not accepted.
// Trim and lower-case; reject a blank inside; keep what follows the last "://"; cut at the first
// "/", "?" and ":"; drop one leading "www."; require a "."; then convert an internationalised name
// to ASCII (IDNA) and accept only a valid host name (labels of a-z, 0-9 and "-", at most 253
// characters).
std::string normalizeDomain(std::string_view typed);

}  // namespace tavix
