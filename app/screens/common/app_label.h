#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tavix {

// The name shown for an app that has no name of its own yet: the cached name, else a readable name
// made from the identifier; for a program ("steam.exe") from its base name, not from its extension.
std::string fallbackAppLabel(std::string_view appId);

// What is left of an unblock grant, in whole minutes rounded up: "12m break left", "1h break left",
// "1h 5m break left".
std::string breakLeftLabel(std::int64_t seconds);

}  // namespace tavix
