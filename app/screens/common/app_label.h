#pragma once
#include <string>
#include <string_view>

namespace tavix {

// The name shown for an app that has no name of its own yet: the cached name, else a readable name
// made from the identifier; for a program ("steam.exe") from its base name, not from its extension.
std::string fallbackAppLabel(std::string_view appId);

}  // namespace tavix
