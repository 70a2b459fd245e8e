#pragma once
// A local log of product events in the preferences store ("analytics_events_json"): the newest 200
// entries {"name", "properties", "created_at"}. Nothing is sent anywhere.
#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace tavix {

class AnalyticsEventService {
  public:
    static constexpr const char* kEventsKey = "analytics_events_json";
    static constexpr std::size_t kMaxEvents = 200;

    // Appends the event. Calls may overlap: each one's event is kept. A stored value that is not
    // JSON, or a store that cannot be opened or written, is logged and loses this event only.
    static QCoro::Task<> track(std::string name,
                               nlohmann::ordered_json properties = nlohmann::ordered_json::object());
};

}  // namespace tavix
