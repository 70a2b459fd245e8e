/*
 * Fans one notice out to the user's pools. A process-wide slot holds the installed sender, and
 * send() fetches the pools and awaits that sender once for each pool with a usable id.
 */
#include "app/providers/pool_notices.h"

#include <exception>

#include "app/services/backend/backend_service.h"
#include "common/log.h"

namespace tavix {

namespace {
PoolNotices::Sender& sender() {
    static PoolNotices::Sender s;
    return s;
}
}  // namespace

void PoolNotices::setSender(Sender s) {
    sender() = std::move(s);
}

QCoro::Task<> PoolNotices::send(std::string body, std::string event, std::string title) {
    BackendService& backend = BackendService::instance();
    if (!backend.userId() || !sender()) co_return;  // no pools are fetched for nothing
    const std::vector<CloudRow> pools = co_await backend.fetchMyPools();
    for (const CloudRow& pool : pools) {
        if (!pool.is_object()) continue;
        auto it = pool.find("id");
        if (it == pool.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
        // Copied afresh each round, because the slot may be changed or emptied while this
        // coroutine is suspended.
        Sender s = sender();
        if (!s) co_return;
        // Caught inside the loop, so a failed send to one pool does not cost the remaining pools
        // their notice.
        try {
            std::map<std::string, std::string> data;
            data.emplace("event", event);
            co_await s(body, std::move(data), it->get<std::string>(), title);
        } catch (const std::exception& e) {
            log::debug(std::string("[FCM] Push send failed: ") + e.what());
        }
    }
}

}  // namespace tavix
