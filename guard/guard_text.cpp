/*
 * Splits, trims and parses the guard's policy text without throwing on bad input: a number that is
 * missing or out of range comes back as none. The 32-bit parser narrows the result of the 64-bit
 * one.
 */
#include "guard/guard_text.h"

#include <limits>

#include "common/text.h"

namespace tavix::guard {

// The pieces are views into bytes, so that storage must outlive them. "a,,b" gives "a" and "b".
std::vector<std::string_view> SplitNonEmpty(std::string_view bytes, char delimiter) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= bytes.size()) {
        std::size_t end = bytes.find(delimiter, start);
        if (end == std::string_view::npos) end = bytes.size();
        if (end > start) out.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string TrimBlanks(std::string_view bytes) {
    return text::trimBlanks(bytes);
}

std::optional<std::int64_t> ParseLeadingInt64(std::string_view text) {
    std::size_t i = 0;
    auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    while (i < text.size() && isSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    // Accumulate as a negative number so the most negative value fits.
    std::int64_t value = 0;
    // The limit check runs before the multiplication, so nothing overflows. With value at
    // -922337203685477580, the digit 8 still fits and gives kMin, while 9 is refused.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        int digit = text[i] - '0';
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // kMin has no positive counterpart, so 9223372036854775808 without a minus sign does not
        // fit.
        if (value == kMin) return std::nullopt;
        value = -value;
    }
    return value;
}

std::optional<std::int32_t> ParseLeadingInt32(std::string_view text) {
    auto v = ParseLeadingInt64(text);
    if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

}  // namespace tavix::guard
