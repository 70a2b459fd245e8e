/*
 * Mirrors the running focus session into four preference keys. Each method starts its four store
 * changes before it awaits the first, an order that must stay for them to be saved together.
 * Without a preferences store it does nothing, and a std::exception from the store ends in a debug
 * log line instead of reaching the caller.
 */
#include "app/services/widget/tavix_widget_service.h"

#include <algorithm>
#include <exception>
#include <string>

#include "app/services/storage/preferences_store.h"
#include "app/services/storage/storage_service.h"
#include "common/log.h"

namespace tavix {

QCoro::Task<> TavixWidgetService::setFocusActive(std::int64_t remainingSeconds) {
    PreferencesStore* prefs = StorageService::preferences();
    if (!prefs) co_return;
    try {
        // Started together: the store saves them in one write.
        auto a = prefs->setBool(kActiveKey, true);
        // Empties the title and the minutes that an earlier session may have left.
        auto b = prefs->setString(kTaskTitleKey, "");
        auto c = prefs->setInt(kElapsedMinutesKey, 0);
        // A negative count becomes 0, and 90000 becomes 86400.
        auto d = prefs->setInt(kRemainingSecondsKey, std::clamp<std::int64_t>(remainingSeconds, 0, 86400));
        co_await a;
        co_await b;
        co_await c;
        co_await d;
    } catch (const std::exception& e) {
        log::debug(std::string("[Widget] setFocusActive error: ") + e.what());
    }
}

QCoro::Task<> TavixWidgetService::clearFocusActive() {
    PreferencesStore* prefs = StorageService::preferences();
    if (!prefs) co_return;
    try {
        auto a = prefs->setBool(kActiveKey, false);
        auto b = prefs->remove(kTaskTitleKey);
        auto c = prefs->remove(kElapsedMinutesKey);
        auto d = prefs->remove(kRemainingSecondsKey);
        co_await a;
        co_await b;
        co_await c;
        co_await d;
    } catch (const std::exception& e) {
        log::debug(std::string("[Widget] clearFocusActive error: ") + e.what());
    }
}

}  // namespace tavix
