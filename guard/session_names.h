#pragma once
// Names of this platform's desktop session that the guard treats specially.
#include <string_view>

namespace tavix::guard {

// Desktop shells, launchers and file managers: programs started by one of these were started by
// the user, so allow-only rules apply to them.
bool IsShellLauncher(std::string_view identity);

}  // namespace tavix::guard
