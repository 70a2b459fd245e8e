/*
 * Converts a planned focus session to and from its JSON record. Reading is strict for the id and
 * the date-time, while the durations fall back to fixed defaults. Both directions use the same
 * keys and must change together.
 */
#include "app/models/scheduled_session.h"

namespace tavix {

ScheduledSessionModel ScheduledSessionModel::fromJson(const json::Json& map) {
    using namespace json;
    requireObject(map, "ScheduledSessionModel");
    ScheduledSessionModel s;
    s.id = requireText(field(map, "id"), "id");
    s.scheduledAt = requireDateTime(field(map, "scheduledAt"), "scheduledAt");
    s.durationMinutes = intOr(field(map, "durationMinutes"), 25, "durationMinutes");
    s.focusBlockMinutes = intOr(field(map, "focusBlockMinutes"), 25, "focusBlockMinutes");
    s.shortBreakMinutes = intOr(field(map, "shortBreakMinutes"), 5, "shortBreakMinutes");
    s.longBreakMinutes = intOr(field(map, "longBreakMinutes"), 15, "longBreakMinutes");
    // A missing mode reads as index 0, which is minimalist, and not as the struct's own default of
    // none. The index follows the enum's declaration order, so reordering SessionMode would change
    // the meaning of stored records.
    auto mode = enumFromIndex<SessionMode>(intOr(field(map, "sessionMode"), 0, "sessionMode"));
    if (!mode) throw ReadError("\"sessionMode\" must be an index from 0 to 3");
    s.sessionMode = *mode;
    s.blockedApps = textListOr(field(map, "blockedApps"), "blockedApps");
    s.taskId = optionalText(field(map, "taskId"), "taskId");
    s.taskTitle = optionalText(field(map, "taskTitle"), "taskTitle");
    s.note = optionalText(field(map, "note"), "note");
    // Exactly 1 means launched; any other integer reads as false, matching the 1 or 0 that toJson
    // writes.
    s.wasLaunched = intOr(field(map, "wasLaunched"), 0, "wasLaunched") == 1;
    return s;
}

json::Json ScheduledSessionModel::toJson() const {
    using json::Json;
    Json j = Json::object();
    j["id"] = id;
    j["scheduledAt"] = scheduledAt.toIso8601String();
    j["durationMinutes"] = durationMinutes;
    j["focusBlockMinutes"] = focusBlockMinutes;
    j["shortBreakMinutes"] = shortBreakMinutes;
    j["longBreakMinutes"] = longBreakMinutes;
    // Stored as a number, unlike the streak event type, which is stored by name.
    j["sessionMode"] = enumIndex(sessionMode);
    j["blockedApps"] = json::textList(blockedApps);
    j["taskId"] = json::optionalTextJson(taskId);
    j["taskTitle"] = json::optionalTextJson(taskTitle);
    j["note"] = json::optionalTextJson(note);
    j["wasLaunched"] = wasLaunched ? 1 : 0;
    return j;
}

}  // namespace tavix
