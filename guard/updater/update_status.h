#pragma once
// The status record the updater publishes to the desktop program in "status.txt".
#include <cstdint>
#include <string>

namespace tavix::guard::update {

struct UpdateStatus {
    std::string state = "idle";  // idle checking downloading ready current installing installed failed
    std::string error;
    std::string current;
    std::string available;
    std::string notes;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    std::int64_t checkedAt = 0;
};

// The nine "key=value" lines, LF after each; line breaks inside notes and error become blanks.
std::string FormatStatus(const UpdateStatus& status, std::int64_t updatedAt);

}  // namespace tavix::guard::update
