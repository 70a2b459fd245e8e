#pragma once
// Names of this platform's desktop session that the guard treats specially.
#include <string_view>

namespace tavix::guard {

// Processes that keep a user's desktop session alive (display servers, window managers, session
// managers, the message bus, audio, input methods, portals, the user's service manager, the ssh
// session). Like the never-enforced names, they are never killed.
bool IsSessionProcess(std::string_view identity);

// Desktop shells, launchers and file managers: programs started by one of these were started by
// the user, so allow-only rules apply to them.
bool IsShellLauncher(std::string_view identity);

}  // namespace tavix::guard
