#pragma once
// The build's version text ("1.0.5+54": three numbers, "+" and the build number) travels in every
// program and module as an ELF note, owner "Tavix", type 1, so that it can be read from the file
// without running it. The note comes from version_note_section.cpp, which every target that links
// the common library compiles in.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavix::version {

inline constexpr std::string_view kNoteOwner = "Tavix";
inline constexpr unsigned kNoteType = 1;

// The version text in the file's note; none when the file cannot be read, is no ELF file, or
// carries no such note (or one that is not printable text).
std::optional<std::string> ReadVersionNote(const std::filesystem::path& file);

// The build number of a version text: the decimal number after its "+"; 0 when there is none.
int BuildNumberOf(std::string_view versionText);

// The version text without its build ("1.0.5+54" gives "1.0.5").
std::string_view ShortVersionOf(std::string_view versionText);

}  // namespace tavix::version
