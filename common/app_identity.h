#pragma once
// How programs are named everywhere: the lower-case executable name ending in ".exe".
#include <string>
#include <string_view>

namespace tavix {

inline constexpr std::string_view kDesktopExeName = "tavix.exe";
inline constexpr std::string_view kGuardExeName = "tavix_guard.exe";
// File names of the programs on this platform.
inline constexpr std::string_view kDesktopBinaryName = "tavix";
inline constexpr std::string_view kGuardBinaryName = "tavix_guard";

// The part after the last backslash or slash (the whole text when there is neither), lower-cased.
std::string ExeBaseNameLower(std::string_view path);

// The identity of a native program from the path of its executable: ExeBaseNameLower plus ".exe",
// unless the name already ends in ".exe" (a program run through a compatibility layer).
std::string ExeIdentityFromPath(std::string_view path);

// The 34 names that are never tracked, shielded or killed (system processes, the shell, ourselves).
bool IsNeverEnforced(std::string_view exeName);

// An exe identity that may enter a block list or the policy text: not empty, at most 255 bytes,
// valid UTF-8, no control characters (C0, DEL, C1) and none of | , ; : = / \ .
bool IsValidExeIdentity(std::string_view exeName);

// A host name in ASCII form: labels [a-z0-9-]{1,63} not starting or ending with '-',
// at least one dot, at most 253 characters, a last label that is not all digits (so no IPv4
// address passes). Callers convert IDNA names to ASCII first.
bool IsValidHostName(std::string_view host);

}  // namespace tavix
