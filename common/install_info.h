#pragma once
// The install-info file: a root-owned text file the package puts in the install folder, standing in
// for the product's uninstall entry. Lines of "key=value" ended by LF: "DisplayName",
// "DisplayVersion", "Publisher", "InstallLocation". An update rewrites the two display lines, and
// only when the file exists; it never creates one.
#include <string>
#include <string_view>

namespace tavix::install_info {

inline constexpr std::string_view kFileName = "install-info";

// The file's text with "DisplayVersion" set to the short version (the text before any "+") and
// "DisplayName" to "Tavix " followed by it; other lines are kept in their order, missing display
// lines are appended, and CR or LF in the version become blanks.
std::string WithVersion(std::string_view current, std::string_view versionText);

// The value of one key; empty when the key is absent.
std::string ValueOf(std::string_view text, std::string_view key);

}  // namespace tavix::install_info
