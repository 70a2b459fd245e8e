/*
 * Converts one streak change to and from its JSON record and builds the text id that names an
 * event by type and calendar day. Reading takes the id as stored and does not rebuild it from the
 * type and date.
 */
#include "app/models/streak_event.h"

#include <cstdio>

namespace tavix {

StreakEventModel StreakEventModel::fromJson(const json::Json& map) {
    using namespace json;
    requireObject(map, "StreakEventModel");
    StreakEventModel e;
    e.id = requireText(field(map, "id"), "id");
    e.date = requireDateTime(field(map, "date"), "date");
    // A type that is not text falls back to gained, just like an unknown name, so a bad type alone
    // does not reject the record.
    const Json& type = field(map, "type");
    e.type = type.is_string() ? enumFromName<StreakEventType>(type.get_ref<const std::string&>())
                                    .value_or(StreakEventType::gained)
                              : StreakEventType::gained;
    e.streakBefore = truncatedOr(field(map, "streakBefore"), 0, "streakBefore");
    e.streakAfter = truncatedOr(field(map, "streakAfter"), 0, "streakAfter");
    e.freezesRemaining = truncatedOr(field(map, "freezesRemaining"), 0, "freezesRemaining");
    return e;
}

json::Json StreakEventModel::toJson() const {
    using json::Json;
    Json j = Json::object();
    j["id"] = id;
    j["date"] = date.toIso8601StringWithOffset();
    j["type"] = std::string(enumName(type));
    j["streakBefore"] = streakBefore;
    j["streakAfter"] = streakAfter;
    j["freezesRemaining"] = freezesRemaining;
    return j;
}

// Two events of the same type on one day get the same id. No time zone conversion happens here, so
// the day depends on the date passed in.
std::string StreakEventModel::dayId(StreakEventType type, const DateTime& date) {
    DateTime::Fields f = date.fields();
    std::string year = std::to_string(f.year);
    // The year 812 becomes "0812", keeping the year at least four characters wide.
    if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
    char md[16];
    std::snprintf(md, sizeof md, "-%02d-%02d", f.month, f.day);
    std::string out(enumName(type));
    out += '_';
    out += year;
    out += md;
    return out;
}

}  // namespace tavix
