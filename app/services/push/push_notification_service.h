#pragma once
// Push notices to other users through the backend's server function "send-push-notification",
// this install's push device id, and the revocation of this install's push entry at sign-out.
// This build has no push delivery of its own: asking for push permission and registering the device
// answer false at once and write nothing. No operation fails towards its caller; failures are logged
// with the tag "[FCM] ".
#include <qcoro/qcorotask.h>

#include <string>
#include <utility>
#include <vector>

namespace tavix {

class BackendClient;

// Text-to-text entries of a notice's data, in order; a later entry replaces an earlier one of the
// same key in place.
using PushData = std::vector<std::pair<std::string, std::string>>;

class PushNotificationService {
  public:
    static constexpr const char* kDeviceIdKey = "tavix_push_device_id";

    static QCoro::Task<bool> requestPermission();
    static QCoro::Task<bool> registerCurrentDevice();

    // Sends the notice to the pool's other members (BackendService::fetchPoolMemberIds): false when
    // nobody is signed in, no other member is left, or the send fails. The data starts with "type" =
    // "pool_activity", "pool_id" and "payload" = "/focus-pools/<id>"; the caller's entries follow or replace
    // them.
    static QCoro::Task<bool> notifyPoolMembers(std::string poolId, std::string title, std::string body,
                                               PushData data);
    // One call of "send-push-notification" for the distinct ids (first appearance kept); false for
    // an empty list (nothing sent) or a failed call. The reply is not read.
    static QCoro::Task<bool> sendToUsers(std::vector<std::string> userIds, std::string title,
                                         std::string body, PushData data);
    // Marks this install's rows of "user_push_tokens" for the signed-in user inactive and revoked.
    static QCoro::Task<> revokeCurrentDevice();
    // This install's push device id: 32 lower-case hex digits from a secure random source, made and
    // stored under "tavix_push_device_id" on first need and kept for the life of the install.
    static QCoro::Task<std::string> deviceId();

    // The client the calls use (not owned); null: the process's backend client.
    static void setClient(BackendClient* client);
};

// The wrapper of a third-party push service. Nothing in this build enables it, so every operation
// returns at once without effect.
class OneSignalService {
  public:
    static OneSignalService& instance() {
        static OneSignalService s;
        return s;
    }
    bool enabled() const { return m_enabled; }
    void login(const std::string&, const std::string& = {}) {}
    void logout() {}
    QCoro::Task<> optIn() { co_return; }
    void setTag(const std::string&, const std::string&) {}
    QCoro::Task<> addTrigger(std::string, std::string) { co_return; }
    QCoro::Task<> setOnboarded(bool) { co_return; }

  private:
    OneSignalService() = default;
    bool m_enabled = false;
};

}  // namespace tavix
