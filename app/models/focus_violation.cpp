/*
 * Converts records of blocked apps between JSON and memory. Incoming timestamps may be epoch
 * milliseconds or text, while toJson writes ISO text with the UTC offset, which timestampFrom
 * reads back through its text branch. Missing texts take the defaults given in fromJson.
 */
#include "app/models/focus_violation.h"

namespace tavix {

namespace {

DateTime timestampFrom(const json::Json& v) {
    std::optional<std::int64_t> millis;
    if (v.is_number_float()) {
        millis = json::truncateReal(v.get<double>());
    } else {
        millis = json::exactInt(v);
    }
    // A number decides the result by itself: when it is outside the date range, the current time
    // is used and the text branch is not reached. Real numbers were truncated to whole
    // milliseconds above.
    if (millis) return DateTime::tryFromMillisecondsSinceEpoch(*millis).value_or(DateTime::now());
    if (v.is_string())
        return DateTime::tryParseRecordTime(v.get_ref<const std::string&>()).value_or(DateTime::now());
    return DateTime::now();
}

}  // namespace

FocusViolationModel FocusViolationModel::fromJson(const json::Json& map) {
    using namespace json;
    requireObject(map, "FocusViolationModel");
    FocusViolationModel v;
    v.timestamp = timestampFrom(field(map, "timestamp"));
    v.id = textOr(field(map, "id"), "", "id");
    v.packageName = textOr(field(map, "packageName"), "", "packageName");
    v.appName = textOr(field(map, "appName"), "", "appName");
    v.disciplineMode = textOr(field(map, "disciplineMode"), "balanced", "disciplineMode");
    v.taskTitle = textOr(field(map, "taskTitle"), "", "taskTitle");
    v.reason = textOr(field(map, "reason"), "", "reason");
    v.source = textOr(field(map, "source"), "focus", "source");
    return v;
}

json::Json FocusViolationModel::toJson() const {
    using json::Json;
    Json j = Json::object();
    j["id"] = id;
    j["timestamp"] = timestamp.toIso8601StringWithOffset();
    j["packageName"] = packageName;
    j["appName"] = appName;
    j["disciplineMode"] = disciplineMode;
    j["taskTitle"] = taskTitle;
    j["reason"] = reason;
    j["source"] = source;
    return j;
}

}  // namespace tavix
