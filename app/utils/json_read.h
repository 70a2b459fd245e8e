#pragma once
// Readers and writers for the records' JSON (nlohmann::ordered_json keeps key order and the
// integer/real distinction). Every reader is total: it gives a value or throws json::ReadError,
// never anything undefined, whatever the input holds (huge numbers, NaN, infinities, -0.0, wrong
// types). The rules per reader:
//
//   integer kinds: a JSON integer, signed or unsigned. An unsigned value above INT64_MAX is not an
//     integer for the strict readers (a real would be needed to hold it) and saturates to INT64_MAX
//     in the lenient ones.
//   truncateReal: NaN gives none; any other real is truncated toward zero and saturated to the int64
//     range (1e30 -> INT64_MAX, -inf -> INT64_MIN, -0.0 -> 0).
//   parseDecimalInt: optional blanks around, an optional + or - sign, decimal digits only; a value
//     that does not fit int64 gives none ("40" -> 40, " -7 " -> -7, "40.5", "0x10", "" -> none).
#include "app/utils/date_time.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::json {

using Json = nlohmann::ordered_json;

// A value of the wrong type, a missing required key or an unreadable required date-time.
class ReadError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// ---- Lookup ----
// The value under key; a missing key, or a value that is not an object, reads as null.
const Json& field(const Json& map, std::string_view key);
// Throws ReadError unless the value is a JSON object.
void requireObject(const Json& value, std::string_view record);

// ---- Numbers ----
std::optional<std::int64_t> truncateReal(double value);
// A JSON integer that fits int64; none for every other value.
std::optional<std::int64_t> exactInt(const Json& value);
std::optional<std::int64_t> parseDecimalInt(std::string_view text);

// ---- Lenient readers (never throw) ----
// Integer as is (an unsigned above INT64_MAX saturates); real truncated (NaN gives the default);
// text through parseDecimalInt (the default when it does not parse); anything else the default.
std::int64_t lenientInt(const Json& value, std::int64_t fallback);
// Boolean as is; a number is true unless it equals zero (NaN is true, -0.0 false); a text is true
// when it is "1" or "true" in any case; anything else (null, lists, maps) is false.
bool lenientBool(const Json& value);
// "The value turned into text": a text as it is, an integer or real as its JSON number text
// (40.0 gives "40.0"), a boolean "true"/"false", a list or map its compact JSON text; null gives the
// fallback.
std::string toText(const Json& value, std::string_view fallback = "");

// ---- Strict readers (throw ReadError naming the key) ----
std::string requireText(const Json& value, std::string_view key);
// A text, or none for null.
std::optional<std::string> optionalText(const Json& value, std::string_view key);
// A text, or the fallback for null.
std::string textOr(const Json& value, std::string_view fallback, std::string_view key);
// null gives the fallback; otherwise a JSON integer that fits int64.
std::int64_t intOr(const Json& value, std::int64_t fallback, std::string_view key);
// null gives the fallback; otherwise any number, truncated (a NaN real fails).
std::int64_t truncatedOr(const Json& value, std::int64_t fallback, std::string_view key);
// null gives the fallback; otherwise any number as a real (a saturated unsigned stays exact-ish).
double realOr(const Json& value, double fallback, std::string_view key);
// null gives the fallback; otherwise a JSON boolean.
bool boolOr(const Json& value, bool fallback, std::string_view key);
// null gives an empty list; otherwise a list whose elements are all texts.
std::vector<std::string> textListOr(const Json& value, std::string_view key);
// null gives an empty list; otherwise a list whose elements are each turned into text (toText).
std::vector<std::string> textListConverted(const Json& value, std::string_view key);
// null gives an empty list; otherwise a list whose elements are JSON integers.
std::vector<std::int64_t> intListOr(const Json& value, std::string_view key);
// null gives an empty list; otherwise a list of numbers, each truncated (a NaN real fails).
std::vector<std::int64_t> truncatedListOr(const Json& value, std::string_view key);
// A text holding an ISO-8601 date-time (DateTime::tryParseRecordTime: a numeric offset reads local).
DateTime requireDateTime(const Json& value, std::string_view key);

// ---- Writers ----
Json textList(const std::vector<std::string>& items);
Json intList(const std::vector<std::int64_t>& items);
Json optionalTextJson(const std::optional<std::string>& text);

// ---- JSON text ----
// Parses JSON text without throwing; none for malformed text, invalid UTF-8 or nesting deeper
// than 256 levels.
std::optional<Json> parse(std::string_view text);
// Compact JSON text; invalid UTF-8 inside texts is replaced by U+FFFD instead of failing.
std::string dump(const Json& value);

// Runs a record reader and gives none instead of a ReadError (or a library type error).
template <class F>
auto tryRead(F&& reader) -> std::optional<decltype(reader())> {
    try {
        return reader();
    } catch (const ReadError&) {
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace tavix::json
