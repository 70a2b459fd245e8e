#pragma once
// The version of an installed program, read from the version note compiled into it (the program is
// never run). The note: owner "Tavix", type kVersionNoteType, four 32-bit little-endian fields
// major, minor, patch, build.
#include <cstdint>
#include <filesystem>
#include <string>

namespace tavix::guard::update {

inline constexpr std::uint32_t kVersionNoteType = 0x54560001;

// The build (fourth field) of the program's version note, 0 when it has none. With a note, text
// receives "major.minor.patch+build"; without one it is left unchanged.
std::int32_t ReadFileVersion(const std::filesystem::path& program, std::string* text = nullptr);

}  // namespace tavix::guard::update
