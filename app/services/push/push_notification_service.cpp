/*
 * Sends push messages to other users through a backend function and marks this device's token row
 * as revoked. notifyPoolMembers works out the recipients and the data, then hands over to
 * sendToUsers, which builds the request and makes the call. revokeCurrentDevice finds its row by
 * the signed-in user and by deviceId(), an id kept in the preferences. Both network paths get
 * their client from client() inside a try block, so a missing client is logged like a failed call.
 */
#include "app/services/push/push_notification_service.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "app/services/backend/backend_client.h"
#include "app/services/backend/backend_service.h"
#include "app/services/storage/preferences_store.h"
#include "app/services/storage/storage_service.h"
#include "app/utils/date_time.h"
#include "app/utils/error_text.h"
#include "common/log.h"

namespace tavix {

namespace {

// Takes precedence over the client of BackendService while it is not null. Only the pointer is
// kept, so the object must outlive its use here.
BackendClient* g_client = nullptr;

// The client of the calls; throws without one, which counts as a failed call.
BackendClient& client() {
    BackendClient* c = g_client ? g_client : BackendService::client();
    if (!c) throw std::runtime_error("Backend is not configured");
    return *c;
}

// Gives 32 lowercase digits, high half of each byte first, so the byte 0x3f becomes "3f". It
// throws if RAND_bytes fails, as the buffer cannot be used then.
std::string randomHex16() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no secure random source");
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (unsigned char b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

}  // namespace

void PushNotificationService::setClient(BackendClient* c) {
    g_client = c;
}

QCoro::Task<bool> PushNotificationService::requestPermission() {
    co_return false;
}

QCoro::Task<bool> PushNotificationService::registerCurrentDevice() {
    co_return false;
}

QCoro::Task<bool> PushNotificationService::notifyPoolMembers(std::string poolId, std::string title,
                                                             std::string body, PushData data) {
    const std::optional<std::string> me = BackendService::instance().userId();
    if (!me) co_return false;
    std::vector<std::string> ids = co_await BackendService::instance().fetchPoolMemberIds(poolId);
    // The sender is not notified of their own action. If nobody else is in the pool, the result is
    // false and no request is made.
    std::erase(ids, *me);
    if (ids.empty()) co_return false;
    PushData full{{"type", "pool_activity"}, {"pool_id", poolId}, {"payload", "/focus-pools/" + poolId}};
    // The caller's entries win over the defaults: a "type" passed in replaces "pool_activity"
    // while "pool_id" stays, and an unknown key is appended.
    for (auto& [key, value] : data) {
        const auto same =
            std::find_if(full.begin(), full.end(), [&](const auto& e) { return e.first == key; });
        if (same != full.end())
            same->second = std::move(value);
        else
            full.emplace_back(std::move(key), std::move(value));
    }
    co_return co_await sendToUsers(std::move(ids), std::move(title), std::move(body), std::move(full));
}

QCoro::Task<bool> PushNotificationService::sendToUsers(std::vector<std::string> userIds, std::string title,
                                                       std::string body, PushData data) {
    if (userIds.empty()) co_return false;
    Json targets = Json::array();
    std::unordered_set<std::string> seen;
    for (auto& id : userIds)
        if (seen.insert(id).second) targets.push_back(std::move(id));
    Json dataObject = Json::object();
    for (auto& [key, value] : data) dataObject[key] = std::move(value);
    Json request = Json::object();
    request["target_user_ids"] = std::move(targets);
    request["exclude_user_ids"] = Json::array();
    request["title"] = std::move(title);
    request["body"] = std::move(body);
    request["data"] = std::move(dataObject);
    try {
        std::optional<Json> requestBody(std::move(request));
        std::string function = "send-push-notification";
        co_await client().functions().invoke(std::move(function), std::move(requestBody));
    } catch (...) {
        log::debug("[FCM] Push send failed: " + errorText(std::current_exception()));
        co_return false;
    }
    co_return true;
}

// The id is created on first use and stored, so later calls return the same one. Without a
// preferences store each call makes a new id.
QCoro::Task<std::string> PushNotificationService::deviceId() {
    PreferencesStore* prefs = StorageService::preferences();
    if (prefs) {
        if (auto stored = prefs->getString(kDeviceIdKey); stored && !stored->empty()) co_return *stored;
    }
    std::string id = randomHex16();
    if (prefs) co_await prefs->setString(kDeviceIdKey, id);
    co_return id;
}

QCoro::Task<> PushNotificationService::revokeCurrentDevice() {
    const std::optional<std::string> me = BackendService::instance().userId();
    if (!me) co_return;
    try {
        // Read once so that both time fields of the row agree exactly.
        const std::string now = DateTime::nowUtc().toIso8601String();
        Json row = Json::object();
        row["active"] = false;
        row["revoked_at"] = now;
        row["updated_at"] = now;
        BackendQuery query = client().from("user_push_tokens");
        query.update(std::move(row)).eq("user_id", *me);
        const std::string device = co_await deviceId();
        // Must be added before run(): with the user filter alone the update would revoke the
        // user's other devices as well.
        query.eq("device_id", device);
        co_await query.run();
    } catch (...) {
        log::debug("[FCM] Device revocation failed: " + errorText(std::current_exception()));
    }
}

}  // namespace tavix
