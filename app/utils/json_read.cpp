/*
 * Turns values of a parsed JSON tree into plain C++ types, and lists and texts back into JSON. A
 * record reader typically takes a value through field, which stands in null for what is absent,
 * and hands it to a strict or lenient reader. Strict readers report a wrong type through fail,
 * which throws; lenient ones fall back to a default. Both families share the integer helpers
 * exactInt, truncateReal and parseDecimalInt, so the int64 limits are decided there or by the same
 * comparison with kMax. parse and dump are the two ends where JSON text enters and leaves.
 */
#include "app/utils/json_read.h"

#include <cmath>
#include <limits>

namespace tavix::json {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// One shared null that lives until the program ends, so that field can return a reference even
// when there is nothing to refer to.
const Json& nullJson() {
    static const Json kNull;
    return kNull;
}

// Being noreturn, it lets callers go on as if the check had passed, and lets truncatedOr and
// realOr end in it without a return. A call fail("age", "an integer") throws the text "age" must
// be an integer, with the key in quotes.
[[noreturn]] void fail(std::string_view key, std::string_view expected) {
    std::string msg = "\"";
    msg += key;
    msg += "\" must be ";
    msg += expected;
    throw ReadError(msg);
}

bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Deepest nesting of lists and maps outside strings.
size_t nestingDepth(std::string_view text) {
    size_t depth = 0, maxDepth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth) maxDepth = depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return maxDepth;
}

}  // namespace

// The result refers into map (or to the shared null), so map must outlive it; don't pass a
// temporary and keep the reference.
const Json& field(const Json& map, std::string_view key) {
    if (!map.is_object()) return nullJson();
    auto it = map.find(key);
    return it == map.end() ? nullJson() : *it;
}

void requireObject(const Json& value, std::string_view record) {
    if (!value.is_object()) {
        std::string msg(record);
        msg += ": the value is not a map";
        throw ReadError(msg);
    }
}

std::optional<std::int64_t> truncateReal(double value) {
    if (std::isnan(value)) return std::nullopt;
    // 2^63 as a double; everything at or above it saturates.
    constexpr double kTwo63 = 9223372036854775808.0;
    if (value >= kTwo63) return kMax;
    // Strictly below, because -2^63 itself is representable and goes through the cast. Both limits
    // must be tested before the cast, which is undefined for a real outside int64.
    if (value < -kTwo63) return kMin;
    return static_cast<std::int64_t>(value);  // truncates toward zero; -0.0 gives 0
}

std::optional<std::int64_t> exactInt(const Json& value) {
    // The library counts an unsigned value as an integer too, so this test has to come first;
    // otherwise a value above INT64_MAX would be read as a wrapped, negative number.
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(kMax)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::int64_t> parseDecimalInt(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && isAsciiSpace(text[b])) ++b;
    while (e > b && isAsciiSpace(text[e - 1])) --e;
    if (b == e) return std::nullopt;
    bool negative = false;
    if (text[b] == '+' || text[b] == '-') {
        negative = text[b] == '-';
        ++b;
    }
    // A sign with nothing after it is no number. Blanks between sign and digits fail in the loop
    // below.
    if (b == e) return std::nullopt;
    // Accumulate as a negative number so INT64_MIN fits.
    std::int64_t acc = 0;
    for (size_t i = b; i < e; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        // Tests before multiplying, so the accumulator cannot overflow. With acc at
        // -922337203685477580, digit 8 gives exactly that limit and passes, ending at INT64_MIN;
        // digit 9 gives the limit -922337203685477579 and is refused.
        if (acc < (kMin + digit) / 10) return std::nullopt;
        acc = acc * 10 - digit;
    }
    if (!negative) {
        // INT64_MIN has no positive counterpart: "9223372036854775808" without a minus ends here,
        // and negating it would overflow.
        if (acc == kMin) return std::nullopt;
        return -acc;
    }
    return acc;
}

std::int64_t lenientInt(const Json& value, std::int64_t fallback) {
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) return truncateReal(value.get<double>()).value_or(fallback);
    if (value.is_string()) return parseDecimalInt(value.get_ref<const std::string&>()).value_or(fallback);
    return fallback;
}

bool lenientBool(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
    if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
    // Written as a negated equality so that NaN, which equals nothing, comes out true.
    if (value.is_number_float()) return !(value.get<double>() == 0.0);
    if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        if (s == "1") return true;
        // The length check keeps the loop inside the text. Blanks are not trimmed, so " true" is
        // false, as is "10".
        if (s.size() != 4) return false;
        static constexpr char kTrue[] = "true";
        for (size_t i = 0; i < 4; ++i) {
            char c = s[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != kTrue[i]) return false;
        }
        return true;
    }
    return false;
}

std::string toText(const Json& value, std::string_view fallback) {
    if (value.is_null()) return std::string(fallback);
    // Texts leave here because dump would put quotes around them and escape their content.
    if (value.is_string()) return value.get<std::string>();
    return dump(value);
}

std::string requireText(const Json& value, std::string_view key) {
    if (!value.is_string()) fail(key, "a text");
    return value.get<std::string>();
}

std::optional<std::string> optionalText(const Json& value, std::string_view key) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) fail(key, "a text or null");
    return value.get<std::string>();
}

std::string textOr(const Json& value, std::string_view fallback, std::string_view key) {
    if (value.is_null()) return std::string(fallback);
    if (!value.is_string()) fail(key, "a text or null");
    return value.get<std::string>();
}

std::int64_t intOr(const Json& value, std::int64_t fallback, std::string_view key) {
    if (value.is_null()) return fallback;
    // A real is refused even when it is whole: 2.0 fails here, while truncatedOr takes it as 2.
    auto v = exactInt(value);
    if (!v) fail(key, "an integer");
    return *v;
}

std::int64_t truncatedOr(const Json& value, std::int64_t fallback, std::string_view key) {
    if (value.is_null()) return fallback;
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        // Infinities saturate in truncateReal, so NaN is the one real that fails.
        auto v = truncateReal(value.get<double>());
        if (!v) fail(key, "a number");
        return *v;
    }
    fail(key, "a number");
}

// Integers beyond 2^53 are rounded to a neighbouring double: 9007199254740993 becomes
// 9007199254740992.
double realOr(const Json& value, double fallback, std::string_view key) {
    if (value.is_null()) return fallback;
    if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
    if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
    if (value.is_number_float()) return value.get<double>();
    fail(key, "a number");
}

bool boolOr(const Json& value, bool fallback, std::string_view key) {
    if (value.is_null()) return fallback;
    // Numbers and texts fail here, even 0, 1 and "true", which lenientBool would accept.
    if (!value.is_boolean()) fail(key, "a boolean");
    return value.get<bool>();
}

std::vector<std::string> textListOr(const Json& value, std::string_view key) {
    std::vector<std::string> out;
    if (value.is_null()) return out;
    if (!value.is_array()) fail(key, "a list");
    out.reserve(value.size());
    for (const auto& e : value) {
        // One bad element fails the whole list; a null element counts as bad.
        if (!e.is_string()) fail(key, "a list of texts");
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::vector<std::string> textListConverted(const Json& value, std::string_view key) {
    std::vector<std::string> out;
    if (value.is_null()) return out;
    if (!value.is_array()) fail(key, "a list");
    out.reserve(value.size());
    // Only the list itself can fail, not its elements: [1, null, "a"] gives "1", "null" and "a".
    for (const auto& e : value) out.push_back(toText(e, "null"));
    return out;
}

std::vector<std::int64_t> intListOr(const Json& value, std::string_view key) {
    std::vector<std::int64_t> out;
    if (value.is_null()) return out;
    if (!value.is_array()) fail(key, "a list");
    out.reserve(value.size());
    for (const auto& e : value) {
        auto v = exactInt(e);
        if (!v) fail(key, "a list of integers");
        out.push_back(*v);
    }
    return out;
}

std::vector<std::int64_t> truncatedListOr(const Json& value, std::string_view key) {
    std::vector<std::int64_t> out;
    if (value.is_null()) return out;
    if (!value.is_array()) fail(key, "a list");
    out.reserve(value.size());
    for (const auto& e : value) {
        // Needed before truncatedOr, which would quietly read a null element as the fallback 0.
        if (!e.is_number()) fail(key, "a list of numbers");
        out.push_back(truncatedOr(e, 0, key));
    }
    return out;
}

DateTime requireDateTime(const Json& value, std::string_view key) {
    // Null fails as well, so a key that field did not find is reported as a wrong value under its
    // name.
    if (!value.is_string()) fail(key, "a date-time text");
    auto t = DateTime::tryParseRecordTime(value.get_ref<const std::string&>());
    if (!t) fail(key, "an ISO-8601 date-time");
    return *t;
}

Json textList(const std::vector<std::string>& items) {
    // Starts as an explicit array so that an empty list is written as [] and not as null.
    Json out = Json::array();
    for (const auto& s : items) out.push_back(s);
    return out;
}

Json intList(const std::vector<std::int64_t>& items) {
    Json out = Json::array();
    for (auto v : items) out.push_back(v);
    return out;
}

Json optionalTextJson(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

std::optional<Json> parse(std::string_view text) {
    // Checked before parsing, so that deeply nested text does not become a value that dump would
    // have to walk recursively to the same depth. Exactly 256 levels still pass.
    if (nestingDepth(text) > 256) return std::nullopt;
    // Without exceptions, malformed text comes back as a discarded value, which the next line
    // turns into none.
    Json out = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (out.is_discarded()) return std::nullopt;
    return out;
}

std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tavix::json
