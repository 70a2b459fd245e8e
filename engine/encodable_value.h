#pragma once
// The values that cross a method channel: null, bool, 32- and 64-bit integers, double, UTF-8
// text, list, map with text keys (kept in insertion order) and a byte list.
//
//   EncodableMap args{{"enabled", true}, {"blockedApps", EncodableList{"chrome.exe"}}};
//   if (auto* on = args.find("enabled"); on && on->isBool()) ...
//   std::optional<std::int64_t> n = value.asInt();   // either integer width, widened
//
// The two integer kinds stay apart in memory. On the wire an integer that fits 32 bits is written
// as a 32-bit integer whatever its kind here (see StandardMessageCodec), so a receiver reads small
// numbers as Int32 and only larger ones as Int64.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavix::engine {

class EncodableValue;
using EncodableList = std::vector<EncodableValue>;
using ByteList = std::vector<std::uint8_t>;

// A map with text keys that keeps the order in which keys were first set. Lookups are linear,
// which suits the small argument maps channels carry.
class EncodableMap {
  public:
    using Entry = std::pair<std::string, EncodableValue>;
    using iterator = std::vector<Entry>::iterator;
    using const_iterator = std::vector<Entry>::const_iterator;

    EncodableMap();
    // A later entry with a key already given replaces that key's value in its first position.
    EncodableMap(std::initializer_list<Entry> entries);
    EncodableMap(const EncodableMap&);
    EncodableMap(EncodableMap&&) noexcept;
    EncodableMap& operator=(const EncodableMap&);
    EncodableMap& operator=(EncodableMap&&) noexcept;
    ~EncodableMap();

    // Sets the key's value: in place when the key exists, else appended at the end.
    EncodableValue& set(std::string key, EncodableValue value);
    // The key's value; a missing key is appended with a null value.
    EncodableValue& operator[](std::string_view key);
    const EncodableValue* find(std::string_view key) const;
    EncodableValue* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    bool erase(std::string_view key);
    void clear();
    void reserve(std::size_t n);

    std::size_t size() const;
    bool empty() const;
    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;
    std::vector<std::string> keys() const;

    // Same keys with equal values; the order of keys does not matter.
    bool operator==(const EncodableMap& other) const;

    // Appends without looking for an existing key; the caller guarantees the key is new.
    void appendUnchecked(std::string key, EncodableValue value);

  private:
    std::vector<Entry> entries_;
};

class EncodableValue {
  public:
    enum class Kind { Null, Bool, Int32, Int64, Double, String, List, Map, Bytes };
    using Variant = std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string,
                                 EncodableList, EncodableMap, ByteList>;

    EncodableValue() = default;
    EncodableValue(std::nullptr_t) {}
    EncodableValue(bool v) : value_(v) {}
    EncodableValue(std::int32_t v) : value_(v) {}
    EncodableValue(std::int64_t v) : value_(v) {}
    EncodableValue(long long v) : value_(static_cast<std::int64_t>(v)) {}
    EncodableValue(double v) : value_(v) {}
    EncodableValue(std::string v) : value_(std::move(v)) {}
    EncodableValue(std::string_view v) : value_(std::string(v)) {}
    EncodableValue(const char* v) : value_(std::string(v)) {}
    EncodableValue(EncodableList v) : value_(std::move(v)) {}
    EncodableValue(EncodableMap v) : value_(std::move(v)) {}
    EncodableValue(ByteList v) : value_(std::move(v)) {}
    // A text list, the common case of channel arguments.
    static EncodableValue stringList(const std::vector<std::string>& items);
    // An optional text: null when absent.
    static EncodableValue optionalString(const std::optional<std::string>& text);

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    bool isNull() const { return kind() == Kind::Null; }
    bool isBool() const { return kind() == Kind::Bool; }
    bool isInt32() const { return kind() == Kind::Int32; }
    bool isInt64() const { return kind() == Kind::Int64; }
    bool isInt() const { return isInt32() || isInt64(); }
    bool isDouble() const { return kind() == Kind::Double; }
    bool isString() const { return kind() == Kind::String; }
    bool isList() const { return kind() == Kind::List; }
    bool isMap() const { return kind() == Kind::Map; }
    bool isBytes() const { return kind() == Kind::Bytes; }

    // Checked access: throws std::bad_variant_access when the kind differs.
    template <typename T>
    const T& get() const {
        return std::get<T>(value_);
    }
    template <typename T>
    T& get() {
        return std::get<T>(value_);
    }
    // nullptr when the kind differs.
    template <typename T>
    const T* getIf() const {
        return std::get_if<T>(&value_);
    }
    template <typename T>
    T* getIf() {
        return std::get_if<T>(&value_);
    }

    // An integer of either width, widened to 64 bits; nothing for other kinds.
    std::optional<std::int64_t> asInt() const;
    // A bool value, or nothing.
    std::optional<bool> asBool() const;
    // A text value, or nothing.
    std::optional<std::string> asString() const;

    const Variant& variant() const { return value_; }
    bool operator==(const EncodableValue& other) const { return value_ == other.value_; }

    // The kind's name for messages ("int32", "map", ...).
    static std::string_view kindName(Kind kind);
    // A short readable form for test failures and logs (not a stable format).
    std::string debugString() const;

  private:
    Variant value_;
};

}  // namespace tavix::engine
