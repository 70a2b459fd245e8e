/*
 * Turns a status record into text, one key=value line per field, flattening each string so that a
 * line break in a value cannot start a further line.
 */
#include "guard/updater/update_status.h"

namespace tavix::guard::update {

namespace {

std::string OneLine(std::string s) {
    // Works on a by-value copy; a CR LF pair becomes two blanks.
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

}  // namespace

std::string FormatStatus(const UpdateStatus& s, std::int64_t updatedAt) {
    std::string t;
    t += "state=" + OneLine(s.state) + "\n";
    t += "current=" + OneLine(s.current) + "\n";
    t += "available=" + OneLine(s.available) + "\n";
    t += "notes=" + OneLine(s.notes) + "\n";
    t += "downloaded=" + std::to_string(s.downloaded) + "\n";
    t += "total=" + std::to_string(s.total) + "\n";
    t += "error=" + OneLine(s.error) + "\n";
    t += "checked_at=" + std::to_string(s.checkedAt) + "\n";
    t += "updated_at=" + std::to_string(updatedAt) + "\n";
    return t;
}

}  // namespace tavix::guard::update
