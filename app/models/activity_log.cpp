/*
 * Converts activity log entries to and from their JSON form under the same six keys. Reading
 * checks each value through the json helpers, so a malformed entry ends in an exception rather
 * than a half-filled record.
 */
#include "app/models/activity_log.h"

namespace tavix {

ActivityLogModel ActivityLogModel::fromJson(const json::Json& map) {
    using namespace json;
    requireObject(map, "ActivityLogModel");
    ActivityLogModel a;
    a.id = requireText(field(map, "id"), "id");
    a.timestamp = requireDateTime(field(map, "timestamp"), "timestamp");
    const Json& type = field(map, "type");
    // An unknown type name becomes other, and toJson then writes the name of other: the original
    // text does not survive a read and a write.
    a.type =
        type.is_string()
            ? enumFromName<ActivityType>(type.get_ref<const std::string&>()).value_or(ActivityType::other)
            : ActivityType::other;
    a.relatedEntityId = optionalText(field(map, "relatedEntityId"), "relatedEntityId");
    a.details = optionalText(field(map, "details"), "details");
    a.xpEarned = intOr(field(map, "xpEarned"), 0, "xpEarned");
    return a;
}

json::Json ActivityLogModel::toJson() const {
    using json::Json;
    Json j = Json::object();
    j["id"] = id;
    j["timestamp"] = timestamp.toIso8601StringWithOffset();
    j["type"] = std::string(enumName(type));
    j["relatedEntityId"] = json::optionalTextJson(relatedEntityId);
    j["details"] = json::optionalTextJson(details);
    j["xpEarned"] = xpEarned;
    return j;
}

}  // namespace tavix
