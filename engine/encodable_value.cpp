/*
 * Implements the ordered text-key map and the helpers of the tagged value it holds. The map is a
 * flat vector of pairs: set, operator[] and erase each search for the key first, which keeps keys
 * unique, while appendUnchecked skips the search and leaves that rule to its caller. Equality
 * relies on the same rule. The value helpers read the variant through its kind, and debugString
 * calls itself for nested lists and maps.
 */
#include "engine/encodable_value.h"

#include <algorithm>
#include <cstdio>

namespace tavix::engine {

// These members are defaulted here because EncodableValue is still an incomplete type where the
// header declares the map, and copying or destroying the entries needs the full type.
EncodableMap::EncodableMap() = default;
EncodableMap::EncodableMap(const EncodableMap&) = default;
EncodableMap::EncodableMap(EncodableMap&&) noexcept = default;
EncodableMap& EncodableMap::operator=(const EncodableMap&) = default;
EncodableMap& EncodableMap::operator=(EncodableMap&&) noexcept = default;
EncodableMap::~EncodableMap() = default;

// Going through set folds duplicates: {"a",1}, {"b",2}, {"a",3} reserves three slots but ends as
// a=3, b=2.
EncodableMap::EncodableMap(std::initializer_list<Entry> entries) {
    entries_.reserve(entries.size());
    for (const auto& e : entries) set(e.first, e.second);
}

// The returned reference points into the vector, so a later append that reallocates, or an erase
// at or before that entry, invalidates it.
EncodableValue& EncodableMap::set(std::string key, EncodableValue value) {
    if (auto* existing = find(key)) {
        *existing = std::move(value);
        return *existing;
    }
    entries_.emplace_back(std::move(key), std::move(value));
    return entries_.back().second;
}

EncodableValue& EncodableMap::operator[](std::string_view key) {
    if (auto* existing = find(key)) return *existing;
    entries_.emplace_back(std::string(key), EncodableValue());
    return entries_.back().second;
}

const EncodableValue* EncodableMap::find(std::string_view key) const {
    for (const auto& e : entries_)
        if (e.first == key) return &e.second;
    return nullptr;
}

EncodableValue* EncodableMap::find(std::string_view key) {
    for (auto& e : entries_)
        if (e.first == key) return &e.second;
    return nullptr;
}

// Later entries shift down one place, so the order of the rest survives, but references and
// iterators from the erased position onwards become invalid. A missing key changes nothing and
// gives false.
bool EncodableMap::erase(std::string_view key) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
}

void EncodableMap::clear() {
    entries_.clear();
}
void EncodableMap::reserve(std::size_t n) {
    entries_.reserve(n);
}
std::size_t EncodableMap::size() const {
    return entries_.size();
}
bool EncodableMap::empty() const {
    return entries_.empty();
}
// A mutable iterator exposes the key as well as the value; code that rewrites a key must keep it
// unique in the map.
EncodableMap::iterator EncodableMap::begin() {
    return entries_.begin();
}
EncodableMap::iterator EncodableMap::end() {
    return entries_.end();
}
EncodableMap::const_iterator EncodableMap::begin() const {
    return entries_.begin();
}
EncodableMap::const_iterator EncodableMap::end() const {
    return entries_.end();
}

std::vector<std::string> EncodableMap::keys() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.first);
    return out;
}

// With equal sizes and unique keys, finding each of our keys on the other side proves that both
// key sets match. For {a:1, b:2} against {b:2, a:1}, position 0 differs, so find("a") supplies the
// value to compare. Values must match in kind too: an Int32 5 is not equal to an Int64 5.
bool EncodableMap::operator==(const EncodableMap& other) const {
    if (entries_.size() != other.entries_.size()) return false;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const auto& e = entries_[i];
        // Same position first (the usual case), then anywhere.
        const EncodableValue* theirs =
            other.entries_[i].first == e.first ? &other.entries_[i].second : other.find(e.first);
        if (!theirs || !(*theirs == e.second)) return false;
    }
    return true;
}

// A key that already exists would be stored twice: size and iteration would count both, while find
// would reach just the first.
void EncodableMap::appendUnchecked(std::string key, EncodableValue value) {
    entries_.emplace_back(std::move(key), std::move(value));
}

EncodableValue EncodableValue::stringList(const std::vector<std::string>& items) {
    EncodableList list;
    list.reserve(items.size());
    for (const auto& s : items) list.emplace_back(s);
    return EncodableValue(std::move(list));
}

// Present but empty text stays a String; just an absent optional becomes null.
EncodableValue EncodableValue::optionalString(const std::optional<std::string>& text) {
    return text ? EncodableValue(*text) : EncodableValue();
}

// Doubles and bools are not converted, even when they hold a whole number.
std::optional<std::int64_t> EncodableValue::asInt() const {
    if (auto* v = getIf<std::int32_t>()) return *v;
    if (auto* v = getIf<std::int64_t>()) return *v;
    return std::nullopt;
}

std::optional<bool> EncodableValue::asBool() const {
    if (auto* v = getIf<bool>()) return *v;
    return std::nullopt;
}

std::optional<std::string> EncodableValue::asString() const {
    if (auto* v = getIf<std::string>()) return *v;
    return std::nullopt;
}

std::string_view EncodableValue::kindName(Kind kind) {
    switch (kind) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return "bool";
        case Kind::Int32:
            return "int32";
        case Kind::Int64:
            return "int64";
        case Kind::Double:
            return "double";
        case Kind::String:
            return "string";
        case Kind::List:
            return "list";
        case Kind::Map:
            return "map";
        case Kind::Bytes:
            return "bytes";
    }
    // Reached when the argument is a number outside the enumerators, since the switch has no
    // default.
    return "unknown";
}

std::string EncodableValue::debugString() const {
    switch (kind()) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return get<bool>() ? "true" : "false";
        case Kind::Int32:
            return std::to_string(get<std::int32_t>());
        case Kind::Int64:
            // The suffix keeps the integer widths apart: an Int32 5 prints as 5 and an Int64 5 as
            // 5L.
            return std::to_string(get<std::int64_t>()) + "L";
        case Kind::Double: {
            char buf[40];
            // Seventeen significant digits identify a double exactly, so 0.1 prints as
            // 0.10000000000000001d. Sign, digits, point and exponent take at most 24 characters,
            // which fits the buffer.
            std::snprintf(buf, sizeof buf, "%.17g", get<double>());
            return std::string(buf) + "d";
        }
        case Kind::String:
            // The text goes in as it is, without escaping, so a quote inside it looks like the
            // closing one.
            return "\"" + get<std::string>() + "\"";
        case Kind::List: {
            std::string out = "[";
            bool first = true;
            for (const auto& v : get<EncodableList>()) {
                if (!first) out += ", ";
                first = false;
                out += v.debugString();
            }
            return out + "]";
        }
        case Kind::Map: {
            std::string out = "{";
            bool first = true;
            for (const auto& [k, v] : get<EncodableMap>()) {
                if (!first) out += ", ";
                first = false;
                out += "\"" + k + "\": " + v.debugString();
            }
            return out + "}";
        }
        case Kind::Bytes:
            return "bytes(" + std::to_string(get<ByteList>().size()) + ")";
    }
    return "?";
}

}  // namespace tavix::engine
