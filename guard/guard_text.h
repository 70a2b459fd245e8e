#pragma once
// Small pure text helpers of the guard. Texts are UTF-8 bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::guard {

// The pieces between occurrences of one delimiter, in order; empty pieces are dropped and nothing
// is trimmed.
std::vector<std::string_view> SplitNonEmpty(std::string_view bytes, char delimiter);

// Removes blanks, tabs, CR and LF from both ends.
std::string TrimBlanks(std::string_view bytes);

// A signed decimal number at the start of the text: leading white space allowed, an optional sign,
// at least one digit; whatever follows the digits is ignored. None when there is no number or it
// does not fit.
std::optional<std::int64_t> ParseLeadingInt64(std::string_view text);
std::optional<std::int32_t> ParseLeadingInt32(std::string_view text);

}  // namespace tavix::guard
