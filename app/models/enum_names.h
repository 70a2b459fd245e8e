#pragma once
// Names of the records' enumerations. Every enumeration E has a specialisation of EnumInfo<E> with
// its type name and member names in index order; the helpers below give
//   enumName(SessionMode::blocking)   -> "blocking"
//   enumText(SessionMode::blocking)   -> "SessionMode.blocking"
//   enumFromName<SessionMode>("both") -> SessionMode::both (exact case), none otherwise
//   enumFromIndex<SessionMode>(1)     -> SessionMode::blocking, none when out of range
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavix {

template <class E>
struct EnumInfo;  // specialised next to each enumeration

template <class E>
constexpr std::size_t enumCount() {
    return EnumInfo<E>::names.size();
}

template <class E>
constexpr int enumIndex(E e) {
    return static_cast<int>(e);
}

template <class E>
constexpr std::string_view enumName(E e) {
    const auto i = static_cast<std::size_t>(e);
    return i < EnumInfo<E>::names.size() ? EnumInfo<E>::names[i] : std::string_view{};
}

template <class E>
std::string enumText(E e) {
    std::string out(EnumInfo<E>::type);
    out += '.';
    out += enumName(e);
    return out;
}

template <class E>
constexpr std::optional<E> enumFromName(std::string_view name) {
    for (std::size_t i = 0; i < EnumInfo<E>::names.size(); ++i) {
        if (EnumInfo<E>::names[i] == name) return static_cast<E>(i);
    }
    return std::nullopt;
}

template <class E>
constexpr std::optional<E> enumFromIndex(std::int64_t index) {
    if (index < 0 || index >= static_cast<std::int64_t>(EnumInfo<E>::names.size())) return std::nullopt;
    return static_cast<E>(index);
}

}  // namespace tavix
