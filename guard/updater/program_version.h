#pragma once
// The version of an installed program, read from the version note compiled into it (the program is
// never run).
#include <cstdint>
#include <filesystem>
#include <string>

namespace tavix::guard::update {

// The build (the number after "+") of the program's version note, 0 when it has none. With a note,
// text receives its version text ("1.0.5+54"); without one it is left unchanged.
std::int32_t ReadFileVersion(const std::filesystem::path& program, std::string* text = nullptr);

}  // namespace tavix::guard::update
