#pragma once
// Which user ids belong to people: the system's first human id (UID_MIN of the login settings).
#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace tavix::platform {

inline constexpr uid_t kDefaultHumanUidMin = 1000;
inline constexpr uid_t kNobodyUid = 65534;

// UID_MIN from login settings text ("UID_MIN  1000" lines; '#' starts a comment); the default when
// it is missing, unreadable or outside 1..65533.
uid_t ParseHumanUidMin(std::string_view loginDefs);
// ParseHumanUidMin of the file; the default when the file cannot be read.
uid_t ReadHumanUidMin(const std::filesystem::path& loginDefs);
// ReadHumanUidMin("/etc/login.defs"), read once per process.
uid_t SystemHumanUidMin();
// A person's account: at or above SystemHumanUidMin, and neither nobody (65534) nor -1.
bool IsHumanAccount(uid_t uid);

}  // namespace tavix::platform
