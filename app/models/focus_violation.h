#pragma once
// An app that was blocked while a focus session ran, as the desktop plugin queues it and as the
// app keeps it (preference "focus_violations_json").
#include "app/utils/date_time.h"
#include "app/utils/json_read.h"

#include <string>

namespace tavix {

struct FocusViolationModel {
    std::string id{};
    DateTime timestamp = DateTime::now();
    std::string packageName{};  // the blocked program's path or exe name as reported
    std::string appName{};
    std::string disciplineMode = "balanced";
    std::string taskTitle{};
    std::string reason{};
    std::string source = "focus";

    // Reads the plugin's queue entries (epoch-millisecond "timestamp") and the written form (ISO
    // text). A timestamp that is missing, unreadable or outside the date range gives the current
    // local time. Texts: null gives the default, another non-text value throws json::ReadError.
    static FocusViolationModel fromJson(const json::Json& map);
    json::Json toJson() const;

    bool operator==(const FocusViolationModel&) const = default;
};

}  // namespace tavix
