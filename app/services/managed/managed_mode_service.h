#pragma once
// Managed mode's link to the cloud: organisations, enrolled devices, their heartbeat, the
// enforcement events member devices report and the analytics counted from them
// (ManagedModeService); managed sessions and their device assignments (ManagedEventsService).
//
// Both are stateless. Every operation first checks that a backend client exists and a user is
// signed in, and otherwise sends nothing and gives its neutral result. Failures are logged
// ("[Managed] <operation> error: ...", "[Events] ...") and give the neutral result, except the
// refusals of enrolment and session creation, which are raised as ManagedModeException.
#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/models/org_models.h"
#include "app/utils/date_time.h"

namespace tavix {

class BackendClient;

struct Organization {
    std::string id;          // "org_id", else "id"
    std::string name;        // "name", else "org_name"
    std::string enrollCode;  // "enroll_code"
    std::optional<std::int64_t> deviceCount;
    std::optional<std::int64_t> deviceLimit;

    // Throws json::ReadError for a count or limit that is not a number.
    static Organization fromRpc(const nlohmann::ordered_json& row);
    bool operator==(const Organization&) const = default;
};

struct OrgDevice {
    std::string id;
    std::string deviceName;
    std::string platform = "windows";
    std::optional<DateTime> lastSeenAt;  // as written (not converted to local time)
    std::optional<bool> enforcementReady;

    // Throws json::ReadError for an "enforcement_ready" that is neither null nor a boolean.
    static OrgDevice fromRow(const nlohmann::ordered_json& row);
    // Online: the last heartbeat lies less than 180 seconds before now.
    bool isOnline(const DateTime& now) const;
};

struct EnforcementEvent {
    std::string eventType = "blocked";
    std::optional<std::string> appName;
    DateTime occurredAt;  // the local time of reading when missing or unreadable
    // Reported by a member who has deleted her account since ("member_deleted"): shown as
    // "Deleted member", with nothing that names her.
    bool memberDeleted = false;

    static EnforcementEvent fromRow(const nlohmann::ordered_json& row);
};

struct OrgAnalytics {
    int days = 7;
    std::int64_t total = 0;
    std::map<std::string, std::int64_t> byDevice;
    // App name -> count, in the order the apps were first met.
    std::vector<std::pair<std::string, std::int64_t>> byApp;
    std::vector<std::int64_t> perDay;  // oldest first, today last

    // By count, largest first; equal counts keep the order of first meeting.
    std::vector<std::pair<std::string, std::int64_t>> topApps() const;
    std::int64_t peakDay() const;
    std::int64_t appCount(const std::string& app) const;
};

// How a violation report ended: the server stored it, refused it for good (it is never accepted,
// for example a value it rejects), or could not be reached or failed (the report can be sent again).
enum class ReportOutcome { sent, refused, failed };

class ManagedModeException : public std::runtime_error {
  public:
    explicit ManagedModeException(std::string text) : std::runtime_error(text), message(std::move(text)) {}
    std::string message;
};

// Counts the rows of org_enforcement_events ("device_id", "event_type", "app_name", "occurred_at")
// into a window of `days` calendar days ending today (local time).
OrgAnalytics aggregateAnalytics(const std::vector<nlohmann::ordered_json>& rows, int days,
                                const DateTime& now);
// The window's first local midnight: today's, days - 1 calendar days back.
DateTime analyticsWindowStart(int days, const DateTime& now);
// A database message without the text up to its last "ERROR:" marker, trimmed.
std::string cleanDbMessage(const std::string& message);

class ManagedModeService {
  public:
    // The backend the services use: the process's client and signed-in user, unless a client was
    // installed here (its own session then names the user). Null restores the process's.
    static void useClient(BackendClient* client);
    // The client when a backend exists and a user is signed in, else null.
    static BackendClient* readyClient();
    static std::optional<std::string> currentUserId();

    static QCoro::Task<std::vector<Organization>> listOrganizations();
    // idempotencyKey: one per user action, so that a resent request creates one organisation.
    static QCoro::Task<std::optional<Organization>> createOrganization(
        std::string name, std::string idempotencyKey = newActionKey());
    // None on success, else the text for the user.
    static QCoro::Task<std::optional<std::string>> deleteOrganization(std::string orgId);
    static QCoro::Task<std::vector<OrgDevice>> listDevices(std::string orgId);
    static QCoro::Task<bool> removeDevice(std::string deviceId);
    static QCoro::Task<bool> leaveDevice(std::string deviceId);
    // Leaves the device row at once when the account that enrolled it (ownerId; none: whoever is
    // signed in) is signed in; otherwise, or when the server cannot be reached, the leave is kept
    // in the preferences and sent by leavePendingDevices. True when the row is gone now.
    static QCoro::Task<bool> leaveDeviceOrLater(std::string deviceId, std::optional<std::string> ownerId);
    // Sends the kept leaves of the signed-in account (after a sign-in, and at start); a leave is
    // forgotten once the server holds no row for it.
    static QCoro::Task<> leavePendingDevices();
    // Whether the device row is still there for the signed-in user: none when that cannot be told
    // (nobody signed in, no backend, a network or server failure).
    static QCoro::Task<std::optional<bool>> deviceExists(std::string deviceId);
    // {"orgId", "orgName", "deviceId"} and, when the answer names a session, "sessionId" and
    // "sessionName"; none for an empty answer or a failure. Refusals raise ManagedModeException.
    static QCoro::Task<std::optional<std::map<std::string, std::string>>> enrollDevice(
        std::string code, std::string deviceName, std::optional<std::string> sessionId = std::nullopt,
        std::string idempotencyKey = newActionKey());
    static QCoro::Task<> touchDevice(std::string deviceId, bool enforcementReady);
    // idempotencyKey: one per violation, the same for every try of it, so that a report whose answer
    // was lost and is sent again is stored once. occurredAt: when the violation happened (a report
    // kept through an outage keeps its time); none lets the server date it.
    static QCoro::Task<ReportOutcome> reportEvent(std::string orgId, std::string deviceId,
                                                  std::optional<std::string> appName,
                                                  std::optional<std::string> packageName,
                                                  std::vector<std::string> sessionIds,
                                                  std::string idempotencyKey = newActionKey(),
                                                  std::optional<DateTime> occurredAt = std::nullopt);
    static QCoro::Task<std::vector<EnforcementEvent>> listEvents(std::string orgId);
    static QCoro::Task<std::optional<OrgAnalytics>> fetchAnalytics(std::string orgId);
    static QCoro::Task<std::optional<OrgAnalytics>> fetchSessionAnalytics(std::string sessionId);

    // A new idempotency key for one user action (or one violation report).
    static std::string newActionKey();
};

class ManagedEventsService {
  public:
    static QCoro::Task<std::vector<OrgEvent>> listEvents(std::string orgId);
    static QCoro::Task<std::vector<OrgEvent>> listDeviceEvents(std::string deviceId, std::string orgId);
    // As listDeviceEvents, but none when the list could not be read (nobody signed in, no backend,
    // a network or server failure), as opposed to a read that found no session.
    static QCoro::Task<std::optional<std::vector<OrgEvent>>> fetchDeviceEvents(std::string deviceId,
                                                                               std::string orgId);
    static QCoro::Task<std::vector<OrgDevice>> listSessionDevices(std::string sessionId, std::string orgId);
    // Refusals of the database raise ManagedModeException with the cleaned message.
    // idempotencyKey: one per user action, so that a resent request creates one session.
    static QCoro::Task<std::optional<OrgEvent>> createEvent(
        std::string orgId, std::string name, std::optional<DateTime> startsAt, std::optional<DateTime> endsAt,
        std::string idempotencyKey = ManagedModeService::newActionKey());
    static QCoro::Task<bool> updateSessionPolicy(std::string sessionId, bool enabled,
                                                 std::vector<std::int64_t> days,
                                                 std::optional<std::string> startTime,
                                                 std::optional<std::string> endTime,
                                                 std::vector<std::string> blockedApps,
                                                 std::vector<std::string> blockedSites);
    static QCoro::Task<bool> deleteEvent(std::string sessionId);
};

}  // namespace tavix
