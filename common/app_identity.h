#pragma once
// How programs are named everywhere: the lower-case executable name ending in ".exe".
#include <string>
#include <string_view>
#include <vector>

namespace tavix {

inline constexpr std::string_view kDesktopExeName = "tavix.exe";
inline constexpr std::string_view kGuardExeName = "tavix_guard.exe";
// The sender every notice of the product names, the desktop program's and the app's alike.
inline constexpr std::string_view kNoticeSenderName = "TAVIX";
// File names of the programs on this platform.
inline constexpr std::string_view kDesktopBinaryName = "tavix";
inline constexpr std::string_view kGuardBinaryName = "tavix_guard";

// The part after the last backslash or slash (the whole text when there is neither), lower-cased.
std::string ExeBaseNameLower(std::string_view path);

// The identity of a native program from the path of its executable: ExeBaseNameLower plus ".exe",
// unless the name already ends in ".exe" (a program run through a compatibility layer).
std::string ExeIdentityFromPath(std::string_view path);

// The name a user reads for a program: its desktop entry's name when it has one (blanks trimmed),
// else its identity without the ".exe" ending ("xcalc.exe" reads "xcalc"). The identity itself is
// never changed; a text that is only ".exe" stays as it is.
std::string ProgramDisplayName(std::string_view identity, std::string_view entryName = {});

// Names that are never tracked, shielded or killed, and never accepted into a block list: the
// Windows system processes and shell, this platform's display servers, desktop shells and window
// managers, session and system services, login and elevation tools, package tools, and the
// product's own programs. Compared as given (lower-case identities).
bool IsNeverEnforced(std::string_view exeName);

// The Linux part of that list (identities ending in ".exe"), for the screens that explain it.
const std::vector<std::string_view>& LinuxNeverEnforcedNames();

// An exe identity that may enter a block list or the policy text: not empty, at most 255 bytes,
// valid UTF-8, no control characters (C0, DEL, C1), no invisible format characters (such as the
// right-to-left override U+202E) or line separators, and none of | , ; : = / \ .
bool IsValidExeIdentity(std::string_view exeName);

// A host name in ASCII form: labels [a-z0-9-]{1,63} not starting or ending with '-',
// at least one dot, at most 253 characters, a last label that is not all digits (so no IPv4
// address passes). Callers convert IDNA names to ASCII first.
bool IsValidHostName(std::string_view host);

}  // namespace tavix
