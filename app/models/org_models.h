#pragma once
// Managed mode: an organisation's event (read from a cloud row), its weekly window, and the
// effective policy built from the active events.
#include "app/utils/date_time.h"
#include "app/utils/json_read.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavix {

// The weekly window of an event. Unlike rule windows, the end minute is included, and the part
// after midnight of an overnight window is tested on its own weekday.
struct PolicyWindow {
    std::vector<std::int64_t> days{};  // 0 = Sunday .. 6 = Saturday; empty = every day
    std::string start{};               // "HH:MM"
    std::string end{};                 // "HH:MM"
    std::string name{};

    bool isActive(const DateTime& t) const;  // t is converted to local time
    std::string daysLabel() const;           // "Every day", "Mon–Fri", "Weekends" or "Mon, Wed"
    std::string startLabel() const;          // "9:05 AM"
    std::string endLabel() const;

    bool operator==(const PolicyWindow&) const = default;
};

// Minutes of a "HH:MM" text: exactly two parts, each a decimal integer (0 when not); any other
// shape gives 0 ("09:00:00" gives 0).
std::int64_t policyTimeMinutes(std::string_view text);
// 12-hour label of an "H:MM" text: "9:05 AM", "12:30 AM", "1:00 PM".
std::string policyTimeLabel(std::string_view text);

struct OrgEvent {
    std::string id{};                         // "id"
    std::string orgId{};                      // "org_id"
    std::string name{};                       // "name"
    std::string enrollCode{};                 // "enroll_code"
    std::optional<DateTime> startsAt{};       // "starts_at", local
    std::optional<DateTime> endsAt{};         // "ends_at", local
    bool enabled = true;                      // "enabled"
    std::vector<std::int64_t> days{};         // "days"
    std::optional<std::string> startTime{};   // "start_time", "HH:MM"
    std::optional<std::string> endTime{};     // "end_time"
    std::vector<std::string> blockedApps{};   // "blocked_apps"
    std::vector<std::string> blockedSites{};  // "blocked_sites"

    // Lenient; throws json::ReadError only for a "days" element that is not a number or a list
    // column that holds something other than a list.
    static OrgEvent fromRow(const json::Json& row);
    // The row fromRow reads back into an equal event (instants as UTC ISO-8601 texts).
    json::Json toRow() const;

    // None when the start or end time is missing.
    std::optional<PolicyWindow> window() const;
    bool isActiveNow() const;
    bool isActiveNow(const DateTime& now) const;
    // "All day", or "Mon–Fri · 8:30 AM – 5:00 PM".
    std::string scheduleLabel() const;

    bool operator==(const OrgEvent&) const = default;
};

// The effective managed policy (built by the managed-mode state from the active events).
struct OrgPolicy {
    bool enforcing = false;
    std::vector<std::string> blockedApps{};
    std::vector<std::string> blockedSites{};

    bool isEnforcingNow() const { return enforcing; }
    bool operator==(const OrgPolicy&) const = default;
};

}  // namespace tavix
