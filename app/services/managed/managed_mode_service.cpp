/*
 * Talks to the backend about organizations, their enrolled devices, their sessions (rows of
 * org_events) and the enforcement events reported for them. A call takes its client from
 * readyClient(), gives up if there is none, sends a remote procedure or a table query, and turns
 * the rows into records with fromRpc or fromRow, which may throw on malformed data. Errors are
 * mostly caught in the same method, logged, and returned as an empty list, nullopt or false;
 * enrollDevice and createEvent throw ManagedModeException when the database gives a reason. Device
 * leaves that cannot be sent are kept in local storage by leaveDeviceOrLater and tried again by
 * leavePendingDevices.
 */
#include "app/services/managed/managed_mode_service.h"

#include <algorithm>
#include <set>

#include "app/services/backend/backend_auth.h"
#include "app/services/backend/backend_client.h"
#include "app/services/backend/backend_service.h"
#include "app/services/storage/storage_service.h"
#include "app/utils/json_read.h"
#include "common/log.h"
#include "common/text.h"

namespace tavix {

namespace {

// While this is null, BackendService supplies both the client and the user id. The pointer is not
// owned here, so an installed client has to outlive the calls that use it.
BackendClient* s_client = nullptr;  // installed by useClient

constexpr auto kPlatform = "windows";
constexpr std::int64_t kOnlineSeconds = 180;

std::string errorText(const std::exception& e) {
    // The catch blocks hand over a plain std::exception, so the real type is tested here to reach
    // the database's own message.
    if (auto* p = dynamic_cast<const PostgrestException*>(&e)) return p->message;
    return e.what();
}

void logError(const std::string& prefix, const std::exception& e) {
    log::debug(prefix + errorText(e));
}

// An answer of the database with its reason, as opposed to a server or gateway failure that carries
// no more than its HTTP status (a 502 page, an internal error).
bool isDatabaseRefusal(const PostgrestException& e) {
    // A code of three digits is an HTTP status, while database codes are longer. "502" is
    // therefore no refusal, but "P0001" is, and so is "404", since only the 5xx range is excluded.
    // The length test also guards the read of e.code[0].
    const bool statusOnly =
        e.code.size() == 3 &&
        std::all_of(e.code.begin(), e.code.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
    return !(statusOnly && e.code[0] == '5');
}

// The rows of an answer that must be a list (none counts as empty).
std::vector<Json> rowsOf(const QueryResult& result) {
    std::vector<Json> out;
    if (!result) return out;
    // Callers run this inside their try block, so an answer of the wrong shape ends the same way
    // as a failed request.
    if (!result->is_array()) throw json::ReadError("the answer is not a list");
    for (const auto& r : *result) out.push_back(r);
    return out;
}

std::optional<std::int64_t> optionalCount(const Json& v, std::string_view key) {
    // Null stays nullopt, so a limit or count the server did not give is not mistaken for zero.
    if (v.is_null()) return std::nullopt;
    return json::truncatedOr(v, 0, key);
}

std::string textOrEmpty(const Json& v) {
    return v.is_null() ? std::string() : json::toText(v);
}

// The query is taken by reference and used across an await, so the caller must keep it alive until
// the task is done. The callers here hold it in a local variable and await at once.
QCoro::Task<std::vector<Json>> runRows(BackendQuery& q) {
    co_return rowsOf(co_await q.run());
}

}  // namespace

// ---- Records ----

Organization Organization::fromRpc(const Json& row) {
    Organization o;
    const Json& orgId = json::field(row, "org_id");
    // The id and the name can each come under two column names. For the id, org_id wins over id;
    // for the name, the plain name wins over org_name. If both are null the text is empty.
    o.id = textOrEmpty(orgId.is_null() ? json::field(row, "id") : orgId);
    const Json& name = json::field(row, "name");
    o.name = textOrEmpty(name.is_null() ? json::field(row, "org_name") : name);
    o.enrollCode = textOrEmpty(json::field(row, "enroll_code"));
    o.deviceCount = optionalCount(json::field(row, "device_count"), "device_count");
    o.deviceLimit = optionalCount(json::field(row, "device_limit"), "device_limit");
    return o;
}

OrgDevice OrgDevice::fromRow(const Json& row) {
    OrgDevice d;
    d.id = textOrEmpty(json::field(row, "id"));
    d.deviceName = textOrEmpty(json::field(row, "device_name"));
    const Json& platform = json::field(row, "platform");
    // A row with no platform counts as a Windows device.
    d.platform = platform.is_null() ? std::string(kPlatform) : json::toText(platform);
    const Json& seen = json::field(row, "last_seen_at");
    // A time that cannot be parsed leaves lastSeenAt empty, and isOnline() then answers false.
    if (!seen.is_null()) d.lastSeenAt = DateTime::tryParse(json::toText(seen));
    const Json& ready = json::field(row, "enforcement_ready");
    if (!ready.is_null()) {
        // A wrong type throws instead of being read as "not ready". In listDevices this gives up
        // the whole list, not just the one row.
        if (!ready.is_boolean()) throw json::ReadError("enforcement_ready is not a boolean");
        d.enforcementReady = ready.get<bool>();
    }
    return d;
}

bool OrgDevice::isOnline(const DateTime& now) const {
    if (!lastSeenAt) return false;
    // The limit itself is excluded: a device seen 179 seconds ago is online, one seen 180 seconds
    // ago is not. A last-seen time later than now gives a negative difference and also counts as
    // online.
    return now - *lastSeenAt < std::chrono::seconds(kOnlineSeconds);
}

EnforcementEvent EnforcementEvent::fromRow(const Json& row) {
    EnforcementEvent e;
    const Json& type = json::field(row, "event_type");
    if (!type.is_null()) e.eventType = json::toText(type);
    const Json& app = json::field(row, "app_name");
    if (!app.is_null()) e.appName = json::toText(app);
    const Json& at = json::field(row, "occurred_at");
    std::optional<DateTime> parsed = at.is_null() ? std::nullopt : DateTime::tryParse(json::toText(at));
    // An event without a readable time takes the moment of reading, so occurredAt always holds a
    // local time.
    e.occurredAt = parsed ? parsed->toLocal() : DateTime::now();
    const Json& deleted = json::field(row, "member_deleted");
    // Anything but a real true, null and text included, reads as false; unlike enforcement_ready,
    // a wrong type does not throw here.
    e.memberDeleted = deleted.is_boolean() && deleted.get<bool>();
    return e;
}

std::vector<std::pair<std::string, std::int64_t>> OrgAnalytics::topApps() const {
    auto out = byApp;
    // The sort is stable, so apps with equal counts keep their order in byApp. Counts of a 2, b 5,
    // c 2 come out as b, a, c.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

std::int64_t OrgAnalytics::peakDay() const {
    // Starting from zero gives a peak of 0 for an empty perDay.
    std::int64_t peak = 0;
    for (auto v : perDay) peak = std::max(peak, v);
    return peak;
}

std::int64_t OrgAnalytics::appCount(const std::string& app) const {
    for (const auto& [name, count] : byApp)
        if (name == app) return count;
    return 0;
}

DateTime analyticsWindowStart(int days, const DateTime& now) {
    // Today is itself one of the days, hence days - 1. With 7 days on the 10th, the window opens
    // at local midnight of the 4th, which matches the slots aggregateAnalytics() fills.
    return addCalendarDays(startOfLocalDay(now.toLocal()), -(days - 1));
}

OrgAnalytics aggregateAnalytics(const std::vector<Json>& rows, int days, const DateTime& now) {
    // Rows of other event types are skipped before anything is counted, the total included.
    static const std::set<std::string> counted{"terminated", "blocked", "tamper"};
    OrgAnalytics a;
    a.days = days;
    // There is one slot per day, so days must not be negative: the cast would turn it into a huge
    // size. The callers here pass 7 and 30.
    a.perDay.assign(static_cast<size_t>(days), 0);
    const DateTime today = startOfLocalDay(now.toLocal());
    for (const auto& row : rows) {
        if (!counted.count(textOrEmpty(json::field(row, "event_type")))) continue;
        const std::string device = textOrEmpty(json::field(row, "device_id"));
        // An event without a device or an app still raises the total, so the sums of byDevice and
        // byApp can be lower than it.
        if (!device.empty()) ++a.byDevice[device];
        const std::string app = text::trimBlanks(textOrEmpty(json::field(row, "app_name")));
        if (!app.empty()) {
            // byApp is a list in order of first appearance, and topApps() relies on that order for
            // ties. Names are compared exactly after trimming, so upper and lower case count
            // apart.
            auto it =
                std::find_if(a.byApp.begin(), a.byApp.end(), [&](const auto& e) { return e.first == app; });
            if (it == a.byApp.end())
                a.byApp.emplace_back(app, 1);
            else
                ++it->second;
        }
        const Json& at = json::field(row, "occurred_at");
        if (auto t = at.is_null() ? std::nullopt : DateTime::tryParse(json::toText(at))) {
            // Whole calendar days back from today (a DST day is still one day).
            const std::int64_t d = calendarDaysBetween(t->toLocal(), today);
            // Slots run from the oldest day to today. With 7 days, an event of today has d = 0 and
            // lands in slot 6, and one from six days ago lands in slot 0. An event outside the
            // window, or without a readable time, fills no slot but still counts in the total.
            if (d >= 0 && d <= days - 1) ++a.perDay[static_cast<size_t>(days - 1 - d)];
        }
        ++a.total;
    }
    return a;
}

std::string cleanDbMessage(const std::string& message) {
    const std::string trimmed = text::trimBlanks(message);
    // The last marker wins, so nested prefixes go too: "ERROR: call failed ERROR: Unknown code"
    // becomes "Unknown code". The 6 below is the length of the marker.
    const auto at = trimmed.rfind("ERROR:");
    if (at == std::string::npos) return trimmed;
    return text::trimBlanks(trimmed.substr(at + 6));
}

// ---- ManagedModeService ----

void ManagedModeService::useClient(BackendClient* client) {
    s_client = client;
}

std::optional<std::string> ManagedModeService::currentUserId() {
    // This must choose between the installed client and BackendService the same way as
    // readyClient(), or the user of one would be paired with requests sent through the other.
    if (s_client) {
        const auto& session = s_client->auth().currentSession();
        if (!session) return std::nullopt;
        return session->user.id;
    }
    return BackendService::instance().userId();
}

BackendClient* ManagedModeService::readyClient() {
    BackendClient* client = s_client ? s_client : BackendService::client();
    // Null stands for both "no client" and "nobody signed in"; callers treat them alike and send
    // nothing.
    if (!client || !currentUserId()) return nullptr;
    return client;
}

QCoro::Task<std::vector<Organization>> ManagedModeService::listOrganizations() {
    BackendClient* client = readyClient();
    if (!client) co_return {};
    try {
        std::vector<Organization> out;
        std::string procedure = "list_organizations";
        Json params = Json::object();
        const auto answer = co_await client->rpc(procedure, params);
        // Entries that are not objects are passed over, but a field that makes fromRpc throw still
        // ends in the catch below and loses the whole list.
        for (const auto& row : rowsOf(answer))
            if (row.is_object()) out.push_back(Organization::fromRpc(row));
        co_return out;
    } catch (const std::exception& e) {
        logError("[Managed] listOrganizations error: ", e);
        co_return {};
    }
}

// The key is made by the caller, not inside the creating methods, so that a second try of the same
// action can carry the same key.
std::string ManagedModeService::newActionKey() {
    return BackendClient::newIdempotencyKey();
}

QCoro::Task<std::optional<Organization>> ManagedModeService::createOrganization(std::string name,
                                                                                std::string idempotencyKey) {
    BackendClient* client = readyClient();
    if (!client) co_return std::nullopt;
    try {
        std::string procedure = "create_organization";
        Json params = Json::object();
        params["p_name"] = text::trimBlanks(name);
        RpcOptions once;
        once.idempotencyKey = std::move(idempotencyKey);
        const auto answer = co_await client->rpc(procedure, params, std::move(once));
        auto rows = rowsOf(answer);
        // An answer without rows is reported like a failure, as there is no organization to hand
        // back.
        if (rows.empty()) co_return std::nullopt;
        co_return Organization::fromRpc(rows.front());
    } catch (const std::exception& e) {
        logError("[Managed] createOrganization error: ", e);
        co_return std::nullopt;
    }
}

// The result reads the other way round from the bool methods: nullopt means deleted, and a text is
// the message that says why not.
QCoro::Task<std::optional<std::string>> ManagedModeService::deleteOrganization(std::string orgId) {
    BackendClient* client = readyClient();
    if (!client) co_return std::string("Sign in to manage organizations.");
    try {
        // The server leaves out rows the caller may not delete: no row back means nothing was deleted.
        auto q = client->from("organizations");
        q.remove().eq("id", orgId).select("id");
        if (rowsOf(co_await q.run()).empty())
            co_return std::string("Could not delete. Only the creator can remove an organization.");
        co_return std::nullopt;
    } catch (const std::exception& e) {
        logError("[Managed] deleteOrganization error: ", e);
        co_return std::string("Could not delete. Only the creator can remove an organization.");
    }
}

QCoro::Task<std::vector<OrgDevice>> ManagedModeService::listDevices(std::string orgId) {
    BackendClient* client = readyClient();
    if (!client) co_return {};
    try {
        auto q = client->from("org_devices");
        q.select().eq("org_id", orgId).order("created_at", true);
        std::vector<OrgDevice> out;
        for (const auto& row : co_await runRows(q)) out.push_back(OrgDevice::fromRow(row));
        co_return out;
    } catch (const std::exception& e) {
        logError("[Managed] listDevices error: ", e);
        co_return {};
    }
}

namespace {
// Only a JSON true counts as success. Null, another type, an exception and a missing sign-in all
// give false, so false means "not confirmed" and not "refused"; leaveNow() asks further for that
// reason. The texts are taken by value so that they live in the coroutine across the await.
QCoro::Task<bool> deviceProcedure(std::string procedure, std::string deviceId, std::string prefix) {
    BackendClient* client = ManagedModeService::readyClient();
    if (!client) co_return false;
    try {
        Json params = Json::object();
        params["p_device_id"] = deviceId;
        auto answer = co_await client->rpc(procedure, params);
        co_return answer && answer->is_boolean() && answer->get<bool>();
    } catch (const std::exception& e) {
        logError(prefix, e);
        co_return false;
    }
}
}  // namespace

QCoro::Task<bool> ManagedModeService::removeDevice(std::string deviceId) {
    std::string procedure = "remove_org_device";
    std::string prefix = "[Managed] removeDevice error: ";
    co_return co_await deviceProcedure(procedure, std::move(deviceId), prefix);
}

QCoro::Task<bool> ManagedModeService::leaveDevice(std::string deviceId) {
    std::string procedure = "leave_org_device";
    std::string prefix = "[Managed] leaveDevice error: ";
    co_return co_await deviceProcedure(procedure, std::move(deviceId), prefix);
}

namespace {

// A leave still owed to the server. userId is the account that enrolled the device; without one,
// mayLeaveAs() lets any signed-in account send it.
struct PendingLeave {
    std::string deviceId;
    std::optional<std::string> userId;
};

std::vector<PendingLeave> readPendingLeaves(const StorageService& storage) {
    std::vector<PendingLeave> out;
    // Parsing runs with exceptions switched off: broken text yields a discarded value, which is
    // not an array, and so reads as no pending leaves.
    const Json list = Json::parse(storage.managedPendingLeavesJson(), nullptr, false);
    if (!list.is_array()) return out;
    for (const Json& e : list) {
        // An entry without a text deviceId is skipped, and since writes replace the whole list,
        // the next one removes it from storage.
        if (!e.is_object() || !e.contains("deviceId") || !e["deviceId"].is_string()) continue;
        PendingLeave p{e["deviceId"].get<std::string>(), std::nullopt};
        if (e.contains("userId") && e["userId"].is_string()) p.userId = e["userId"].get<std::string>();
        out.push_back(std::move(p));
    }
    return out;
}

// Replaces the stored list, so the caller must pass every leave that is to stay.
QCoro::Task<> writePendingLeaves(StorageService& storage, const std::vector<PendingLeave>& leaves) {
    Json list = Json::array();
    for (const PendingLeave& p : leaves) {
        Json e = Json::object();
        e["deviceId"] = p.deviceId;
        // An unknown owner is stored as null, which readPendingLeaves() turns back into nullopt
        // because it is not a string.
        e["userId"] = p.userId ? Json(*p.userId) : Json();
        list.push_back(std::move(e));
    }
    co_await storage.setManagedPendingLeavesJson(list.dump());
}

// Whether the leave may go out now: someone is signed in, and it is the account that enrolled.
bool mayLeaveAs(const std::optional<std::string>& owner) {
    const auto user = ManagedModeService::currentUserId();
    // With owner "a" and user "b" signed in the answer is false, and the leave waits until "a" is
    // back.
    return ManagedModeService::readyClient() && user && (!owner || *owner == *user);
}

// Sends one leave; true when the server holds no row for the device afterwards.
QCoro::Task<bool> leaveNow(std::string deviceId) {
    auto leave = ManagedModeService::leaveDevice(deviceId);
    if (co_await leave) co_return true;
    // Refused or failed: the row may already be gone (the organisation removed it meanwhile).
    auto asking = ManagedModeService::deviceExists(deviceId);
    const std::optional<bool> exists = co_await asking;
    // If the question could not be answered, exists is empty and the result is false. The leave
    // then stays pending instead of being dropped on a guess.
    co_return exists && !*exists;
}

}  // namespace

// True means the server holds no row for the device any more. False covers both a leave kept for
// later and storage that could not be opened.
QCoro::Task<bool> ManagedModeService::leaveDeviceOrLater(std::string deviceId,
                                                         std::optional<std::string> ownerId) {
    if (mayLeaveAs(ownerId)) {
        auto leave = leaveNow(deviceId);
        if (co_await leave) co_return true;
    }
    StorageService* storage = co_await StorageService::getInstance();
    if (!storage) co_return false;
    // The list is read after the awaits above, and nothing suspends between here and building the
    // new text, so an entry another call stored in the meantime is not overwritten.
    std::vector<PendingLeave> leaves = readPendingLeaves(*storage);
    // One entry per device is enough. If the device is already listed, the stored owner stays,
    // even when this call names another.
    const bool known = std::any_of(leaves.begin(), leaves.end(),
                                   [&](const PendingLeave& p) { return p.deviceId == deviceId; });
    if (!known) {
        log::debug("[Managed] the device row could not be left now; it is left at the next sign-in");
        leaves.push_back({std::move(deviceId), std::move(ownerId)});
        co_await writePendingLeaves(*storage, leaves);
    }
    co_return false;
}

QCoro::Task<> ManagedModeService::leavePendingDevices() {
    StorageService* storage = co_await StorageService::getInstance();
    if (!storage) co_return;
    const std::vector<PendingLeave> leaves = readPendingLeaves(*storage);
    if (leaves.empty()) co_return;
    std::vector<std::string> gone;
    for (const PendingLeave& p : leaves) {
        // Asked again for each entry, because the sign-in can change while an earlier leave is
        // awaited. Entries of another account are passed over and stay stored for it.
        if (!mayLeaveAs(p.userId)) continue;
        auto leave = leaveNow(p.deviceId);
        if (co_await leave) gone.push_back(p.deviceId);
    }
    if (gone.empty()) co_return;
    // Leaves kept meanwhile stay.
    std::vector<PendingLeave> kept = readPendingLeaves(*storage);
    // Filters a fresh copy because leaveDeviceOrLater() may have added to the list during the
    // awaits. If A and B were read, A was left and C came in meanwhile, the fresh list is A, B, C
    // and what is written is B, C.
    std::erase_if(kept, [&](const PendingLeave& p) {
        return std::find(gone.begin(), gone.end(), p.deviceId) != gone.end();
    });
    co_await writePendingLeaves(*storage, kept);
}

// Three answers: true, false, and nullopt when the server could not be asked. Folding nullopt into
// false would make leaveNow() take a network failure for a row that is gone.
QCoro::Task<std::optional<bool>> ManagedModeService::deviceExists(std::string deviceId) {
    BackendClient* client = readyClient();
    if (!client) co_return std::nullopt;
    try {
        auto q = client->from("org_devices");
        q.select("id").eq("id", deviceId);
        co_return !(co_await runRows(q)).empty();
    } catch (const std::exception& e) {
        logError("[Managed] deviceExists error: ", e);
        co_return std::nullopt;
    }
}

// Nullopt means no sign-in, a server failure or an unusable answer, while ManagedModeException
// carries a reason from the database that can be shown. On success the map uses its own key names,
// such as orgId for org_id.
QCoro::Task<std::optional<std::map<std::string, std::string>>> ManagedModeService::enrollDevice(
    std::string code, std::string deviceName, std::optional<std::string> sessionId,
    std::string idempotencyKey) {
    BackendClient* client = readyClient();
    if (!client) co_return std::nullopt;
    Json params = Json::object();
    // Without a session the parameter is left out altogether, not sent as null.
    if (sessionId) params["p_event_id"] = *sessionId;
    params["p_code"] = text::trimBlanks(code);
    params["p_device_name"] = text::trimBlanks(deviceName);
    params["p_platform"] = kPlatform;
    QueryResult answer;
    try {
        std::string procedure = "enroll_device_for_session";
        RpcOptions once;
        once.idempotencyKey = std::move(idempotencyKey);
        answer = co_await client->rpc(procedure, params, std::move(once));
    } catch (const PostgrestException& e) {
        log::debug("[Managed] enrollDevice error: " + e.message);
        // A bare 5xx status holds no reason worth showing, so it ends like a network failure.
        if (!isDatabaseRefusal(e)) co_return std::nullopt;
        // PGRST202 is PostgREST's code for a function it cannot find. The search in the message
        // covers answers that name the procedure under another code.
        if (e.code == "PGRST202" || e.message.find("enroll_device_for_session") != std::string::npos)
            throw ManagedModeException(
                "Session enrollment is not installed on the database yet. Update the server, then try "
                "again.");
        // An exception thrown inside a handler is not caught by the handlers next to it, so this
        // one leaves the coroutine and reaches the caller instead of ending in the catch below.
        throw ManagedModeException(cleanDbMessage(e.message));
    } catch (const std::exception& e) {
        logError("[Managed] enrollDevice error: ", e);
        co_return std::nullopt;
    }
    try {
        // Stricter than rowsOf(): a missing answer is an error here and gets logged, while an
        // empty list returns nullopt without a log line.
        if (!answer || !answer->is_array()) throw json::ReadError("the answer is not a list");
        if (answer->empty()) co_return std::nullopt;
        const Json& row = answer->front();
        std::map<std::string, std::string> out;
        out["orgId"] = textOrEmpty(json::field(row, "org_id"));
        out["orgName"] = textOrEmpty(json::field(row, "org_name"));
        out["deviceId"] = textOrEmpty(json::field(row, "device_id"));
        // The null test has to come first, because [] on a const Json cannot add a missing key.
        // After an enrollment without a session, sessionId and sessionName are absent from the
        // map, not empty.
        if (!json::field(row, "event_id").is_null()) out["sessionId"] = json::toText(row["event_id"]);
        if (!json::field(row, "event_name").is_null()) out["sessionName"] = json::toText(row["event_name"]);
        co_return out;
    } catch (const std::exception& e) {
        logError("[Managed] enrollDevice error: ", e);
        co_return std::nullopt;
    }
}

// Refreshes the columns that OrgDevice::fromRow() reads for isOnline() and enforcementReady. A
// failure is only logged, and the caller learns nothing of it.
QCoro::Task<> ManagedModeService::touchDevice(std::string deviceId, bool enforcementReady) {
    BackendClient* client = readyClient();
    if (!client) co_return;
    try {
        auto q = client->from("org_devices");
        q.update(Json{{"last_seen_at", DateTime::nowUtc().toIso8601String()},
                      {"enforcement_ready", enforcementReady},
                      {"platform", kPlatform}})
            .eq("id", deviceId);
        co_await q.run();
    } catch (const std::exception& e) {
        logError("[Managed] touchDevice error: ", e);
    }
}

// The outcome tells the caller what to do with the report: sent is done, refused will not get
// through by repeating it, and failed may be tried again. A missing sign-in counts as failed, so
// the report is not given up for it.
QCoro::Task<ReportOutcome> ManagedModeService::reportEvent(std::string orgId, std::string deviceId,
                                                           std::optional<std::string> appName,
                                                           std::optional<std::string> packageName,
                                                           std::vector<std::string> sessionIds,
                                                           std::string idempotencyKey,
                                                           std::optional<DateTime> occurredAt) {
    BackendClient* client = readyClient();
    const auto userId = currentUserId();
    if (!client || !userId) co_return ReportOutcome::failed;
    try {
        Json row = Json::object();
        row["org_id"] = orgId;
        row["device_id"] = deviceId;
        row["user_id"] = *userId;
        row["event_type"] = "terminated";
        row["app_name"] = appName ? Json(*appName) : Json();
        row["package_name"] = packageName ? Json(*packageName) : Json();
        // The single column takes the first session only, and the list column below takes all of
        // them. fetchSessionAnalytics() filters on the list, so an event counts for each of its
        // sessions.
        row["managed_session_id"] = sessionIds.empty() ? Json() : Json(sessionIds.front());
        row["managed_session_ids"] = sessionIds;
        // Without a known time the column is left out of the row, not sent as null.
        if (occurredAt) row["occurred_at"] = occurredAt->toUtc().toIso8601String();
        auto q = client->from("org_enforcement_events");
        q.insert(row).idempotencyKey(std::move(idempotencyKey));
        co_await q.run();
        co_return ReportOutcome::sent;
    } catch (const PostgrestException& e) {
        logError("[Managed] reportEvent error: ", e);
        // A refusal for this report's own values is final; a server failure, a time-out, a limit or
        // a refused sign-in may pass later.
        const auto startsWith = [&](const char* prefix) { return e.code.rfind(prefix, 0) == 0; };
        // "22P02" (a malformed value) and "23503" (a foreign key without its row) are final.
        // "503", "42501" and "PGRST301" match none of the tests and stay open for another try.
        // rfind with position 0 looks only at the start of the code.
        const bool final = e.code == "400" || startsWith("22") || startsWith("23") || startsWith("PGRST1");
        co_return final ? ReportOutcome::refused : ReportOutcome::failed;
    } catch (const std::exception& e) {
        logError("[Managed] reportEvent error: ", e);
        co_return ReportOutcome::failed;
    }
}

QCoro::Task<std::vector<EnforcementEvent>> ManagedModeService::listEvents(std::string orgId) {
    BackendClient* client = readyClient();
    if (!client) co_return {};
    try {
        auto q = client->from("org_enforcement_events");
        // At most 50 events are read, so this list is no basis for totals; the analytics below
        // make their own query.
        q.select().eq("org_id", orgId).order("occurred_at", false).limit(50);
        std::vector<EnforcementEvent> out;
        for (const auto& row : co_await runRows(q)) out.push_back(EnforcementEvent::fromRow(row));
        co_return out;
    } catch (const std::exception& e) {
        logError("[Managed] listEvents error: ", e);
        co_return {};
    }
}

namespace {
QCoro::Task<std::optional<OrgAnalytics>> analytics(std::string column, Json value, int days,
                                                   std::string prefix) {
    BackendClient* client = ManagedModeService::readyClient();
    if (!client) co_return std::nullopt;
    try {
        // Taken once and used for both the query and the counting. If midnight passes during the
        // await, the window and the day slots still agree on which day is today.
        const DateTime now = DateTime::now();
        auto q = client->from("org_enforcement_events");
        q.select("device_id, event_type, app_name, occurred_at");
        // managed_session_ids holds a list, so the row must contain the given value, which has to
        // be an array itself. Other columns are compared for equality.
        if (column == "managed_session_ids")
            q.contains(column, value);
        else
            q.eq(column, value);
        // The window opens at a local midnight, sent as UTC. At most 5000 rows come back, so the
        // counts cover no more events than that.
        q.gte("occurred_at", analyticsWindowStart(days, now).toUtc().toIso8601String())
            .order("occurred_at", false)
            .limit(5000);
        co_return aggregateAnalytics(co_await runRows(q), days, now);
    } catch (const std::exception& e) {
        logError(prefix, e);
        co_return std::nullopt;
    }
}
}  // namespace

QCoro::Task<std::optional<OrgAnalytics>> ManagedModeService::fetchAnalytics(std::string orgId) {
    std::string column = "org_id";
    std::string prefix = "[Managed] fetchAnalytics error: ";
    Json value = orgId;
    // Seven calendar days with today included; the session view below uses 30.
    co_return co_await analytics(column, value, 7, prefix);
}

QCoro::Task<std::optional<OrgAnalytics>> ManagedModeService::fetchSessionAnalytics(std::string sessionId) {
    std::string column = "managed_session_ids";
    std::string prefix = "[Managed] fetchSessionAnalytics error: ";
    Json value = Json::array();
    // The id is wrapped in an array because analytics() matches this column with contains.
    value.push_back(sessionId);
    co_return co_await analytics(column, value, 30, prefix);
}

// ---- ManagedEventsService ----

namespace {
// Lets errors through so that each caller can log them once and choose its own failure value. The
// client is not tested here, so callers must have checked it.
QCoro::Task<std::vector<OrgEvent>> listEventsOrThrow(BackendClient* client, std::string orgId) {
    auto q = client->from("org_events");
    q.select().eq("org_id", orgId).order("created_at", false);
    std::vector<OrgEvent> out;
    for (const auto& row : co_await runRows(q)) out.push_back(OrgEvent::fromRow(row));
    co_return out;
}

// The ids in one column of the rows of a table, filtered by another column.
QCoro::Task<std::set<std::string>> idsOf(BackendClient* client, std::string table, std::string column,
                                         std::string filterColumn, std::string value) {
    auto q = client->from(table);
    q.select(column).eq(filterColumn, value);
    std::set<std::string> out;
    // The set drops repeated ids. A null id becomes an empty text instead of an error.
    for (const auto& row : co_await runRows(q)) out.insert(textOrEmpty(json::field(row, column)));
    co_return out;
}
}  // namespace

QCoro::Task<std::vector<OrgEvent>> ManagedEventsService::listEvents(std::string orgId) {
    BackendClient* client = ManagedModeService::readyClient();
    if (!client) co_return {};
    try {
        co_return co_await listEventsOrThrow(client, orgId);
    } catch (const std::exception& e) {
        logError("[Events] listEvents error: ", e);
        co_return {};
    }
}

QCoro::Task<std::vector<OrgEvent>> ManagedEventsService::listDeviceEvents(std::string deviceId,
                                                                          std::string orgId) {
    // A failure turns into an empty list here. A caller that must tell "no sessions" from "could
    // not ask" needs fetchDeviceEvents().
    auto fetched = co_await fetchDeviceEvents(std::move(deviceId), std::move(orgId));
    co_return fetched ? std::move(*fetched) : std::vector<OrgEvent>{};
}

QCoro::Task<std::optional<std::vector<OrgEvent>>> ManagedEventsService::fetchDeviceEvents(
    std::string deviceId, std::string orgId) {
    BackendClient* client = ManagedModeService::readyClient();
    if (!client) co_return std::nullopt;
    try {
        std::string table = "org_event_devices", column = "event_id", filter = "device_id";
        // Works in two steps: the link table gives the ids of the device's sessions, then all
        // sessions of the organization are read and filtered by those ids. The order of the second
        // query is kept.
        const auto ids = co_await idsOf(client, table, column, filter, deviceId);
        std::vector<OrgEvent> out;
        // A device without sessions needs no second request. The result is an empty list and not
        // nullopt, since the question was answered.
        if (ids.empty()) co_return out;
        for (auto& e : co_await listEventsOrThrow(client, orgId))
            if (ids.count(e.id)) out.push_back(std::move(e));
        co_return out;
    } catch (const std::exception& e) {
        logError("[Events] listDeviceEvents error: ", e);
        co_return std::nullopt;
    }
}

QCoro::Task<std::vector<OrgDevice>> ManagedEventsService::listSessionDevices(std::string sessionId,
                                                                             std::string orgId) {
    BackendClient* client = ManagedModeService::readyClient();
    if (!client) co_return {};
    try {
        // The same link table as in fetchDeviceEvents(), read the other way: filtered by session,
        // giving device ids.
        std::string table = "org_event_devices", column = "device_id", filter = "event_id";
        const auto ids = co_await idsOf(client, table, column, filter, sessionId);
        if (ids.empty()) co_return {};
        // listDevices swallows its own failures; read the devices here so that one is logged once.
        auto q = client->from("org_devices");
        q.select().eq("org_id", orgId).order("created_at", true);
        std::vector<OrgDevice> out;
        for (const auto& row : co_await runRows(q)) {
            auto d = OrgDevice::fromRow(row);
            if (ids.count(d.id)) out.push_back(std::move(d));
        }
        co_return out;
    } catch (const std::exception& e) {
        logError("[Events] listSessionDevices error: ", e);
        co_return {};
    }
}

// Fails in the same two ways as enrollDevice: an exception with the database's reason, or nullopt
// for the rest.
QCoro::Task<std::optional<OrgEvent>> ManagedEventsService::createEvent(std::string orgId, std::string name,
                                                                       std::optional<DateTime> startsAt,
                                                                       std::optional<DateTime> endsAt,
                                                                       std::string idempotencyKey) {
    BackendClient* client = ManagedModeService::readyClient();
    if (!client) co_return std::nullopt;
    Json params = Json::object();
    params["p_org_id"] = orgId;
    params["p_name"] = text::trimBlanks(name);
    // A missing start or end is sent as an explicit null; given times are converted to UTC first.
    params["p_starts_at"] = startsAt ? Json(startsAt->toUtc().toIso8601String()) : Json();
    params["p_ends_at"] = endsAt ? Json(endsAt->toUtc().toIso8601String()) : Json();
    QueryResult answer;
    try {
        std::string procedure = "create_org_event";
        RpcOptions once;
        once.idempotencyKey = std::move(idempotencyKey);
        answer = co_await client->rpc(procedure, params, std::move(once));
    } catch (const PostgrestException& e) {
        // Thrown from inside the handler, so the catch for std::exception below does not swallow
        // it.
        if (isDatabaseRefusal(e)) throw ManagedModeException(cleanDbMessage(e.message));
        logError("[Events] createEvent error: ", e);
        co_return std::nullopt;
    } catch (const std::exception& e) {
        logError("[Events] createEvent error: ", e);
        co_return std::nullopt;
    }
    // By now the server has answered, so an unreadable or empty answer does not prove that nothing
    // was created. Trying again with the same idempotency key keeps it the same action.
    try {
        auto rows = rowsOf(answer);
        if (rows.empty()) co_return std::nullopt;
        co_return OrgEvent::fromRow(rows.front());
    } catch (const std::exception& e) {
        logError("[Events] createEvent error: ", e);
        co_return std::nullopt;
    }
}

QCoro::Task<bool> ManagedEventsService::updateSessionPolicy(std::string sessionId, bool enabled,
                                                            std::vector<std::int64_t> days,
                                                            std::optional<std::string> startTime,
                                                            std::optional<std::string> endTime,
                                                            std::vector<std::string> blockedApps,
                                                            std::vector<std::string> blockedSites) {
    BackendClient* client = ManagedModeService::readyClient();
    if (!client) co_return false;
    // An empty text is treated like no time at all: both are stored as null.
    auto timeValue = [](const std::optional<std::string>& t) { return !t || t->empty() ? Json() : Json(*t); };
    try {
        auto q = client->from("org_events");
        // All six columns are written on each call, so the caller has to pass the complete policy.
        // An empty list of days, apps or sites replaces the stored one.
        q.update(Json{{"enabled", enabled},
                      {"days", days},
                      {"start_time", timeValue(startTime)},
                      {"end_time", timeValue(endTime)},
                      {"blocked_apps", blockedApps},
                      {"blocked_sites", blockedSites}})
            .eq("id", sessionId);
        co_await q.run();
        co_return true;
    } catch (const std::exception& e) {
        logError("[Events] updateSessionPolicy error: ", e);
        co_return false;
    }
}

QCoro::Task<bool> ManagedEventsService::deleteEvent(std::string sessionId) {
    BackendClient* client = ManagedModeService::readyClient();
    if (!client) co_return false;
    try {
        auto q = client->from("org_events");
        q.remove().eq("id", sessionId).select("id");
        // The query asks for the ids of the deleted rows. None back means that nothing was
        // deleted, for instance because the session was already gone, and the answer is false
        // without a log line.
        co_return !rowsOf(co_await q.run()).empty();
    } catch (const std::exception& e) {
        logError("[Events] deleteEvent error: ", e);
        co_return false;
    }
}

}  // namespace tavix
