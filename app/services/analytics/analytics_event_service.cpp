#include "app/services/analytics/analytics_event_service.h"

#include <stdexcept>

#include "app/services/storage/storage_service.h"
#include "app/utils/date_time.h"
#include "common/log.h"

namespace tavix {

QCoro::Task<> AnalyticsEventService::track(std::string name, nlohmann::ordered_json properties) {
    using Json = nlohmann::ordered_json;
    if (!properties.is_object()) properties = Json::object();
    log::debug("[Analytics] " + name + " " + properties.dump());
    try {
        co_await StorageService::getInstance();
        PreferencesStore* prefs = StorageService::preferences();
        if (!prefs) throw std::runtime_error("the preferences store is not open");
        // Read, append and store with no suspension in between: the store's loaded copy changes at
        // once, so calls that overlap each append to the list the one before left.
        Json list = Json::parse(prefs->getString(kEventsKey).value_or("[]"));
        if (!list.is_array()) list = Json::array();
        Json entry = Json::object();
        entry["name"] = name;
        entry["properties"] = properties;
        entry["created_at"] = DateTime::now().toIso8601String();
        list.push_back(std::move(entry));
        if (list.size() > kMaxEvents) list.erase(list.begin(), list.begin() + (list.size() - kMaxEvents));
        co_await prefs->setString(kEventsKey, list.dump());
    } catch (const std::exception& e) {
        log::debug(std::string("[Analytics] track failed: ") + e.what());
    }
}

}  // namespace tavix
