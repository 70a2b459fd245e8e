#pragma once
// Changes the disk refused up to the program's end, kept where the next start finds them: a
// private folder under the login session's runtime folder (as a rule another file system than the
// data folder's; it goes at log-out), one per data folder. Each holder keeps its own file there and
// takes it back when it opens.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavix::nextstart {

// The folder for the current data folder.
std::filesystem::path folder();
// Writes the text under the name, whole or not at all (0600 in a 0700 folder); false when it
// cannot.
bool keep(const std::string& name, std::string_view text);
// The text kept under the name, none when nothing is.
std::optional<std::string> kept(const std::string& name);
void forget(const std::string& name);

// A short stable digest of a text (which stored file a kept change was made on).
std::string digest(std::string_view text);

}  // namespace tavix::nextstart
