/*
 * Keeps the device's enrolment, turns its session list into a blocking policy and sends queued
 * violations to the server. init loads the stored state, applies it, refreshes and starts the
 * timer; a refresh reads and stores the list, applies it, checks readiness, sends the heartbeat
 * and then reports. Violations arrive when the drain calls takeViolationInbox, which fills the
 * queue that reportPendingViolations empties. These coroutines share the members, and at each
 * co_await another may change them or the object may go away. So code that goes on using members
 * checks its AliveGuard after an await and, where it matters, that the enrolment is still the
 * same.
 */
#include "app/providers/managed_mode_provider.h"

#include <algorithm>
#include <chrono>

#include "app/providers/violation_drain.h"
#include "app/services/device_control/tavix_device_control_service.h"
#include "app/services/enforcement/device_protection.h"
#include "app/services/enforcement/enforcement_coordinator.h"
#include "app/services/managed/managed_mode_service.h"
#include "app/services/storage/storage_service.h"
#include "common/log.h"

namespace tavix {

namespace {

constexpr auto kRefreshInterval = std::chrono::seconds(60);

// Keeps the order of first appearance: {a, b} followed by {b, c} gives {a, b, c}. The comparison
// is exact, so texts that differ only in case both stay.
void appendUnique(std::vector<std::string>& into, const std::vector<std::string>& items) {
    for (const auto& item : items)
        if (std::find(into.begin(), into.end(), item) == into.end()) into.push_back(item);
}

// A null gives none and not a text, so an app or package name queued as null is reported as none.
std::optional<std::string> textField(const json::Json& entry, std::string_view key) {
    const json::Json& v = json::field(entry, key);
    if (v.is_null()) return std::nullopt;
    return json::toText(v);
}

// Anything but an array gives an empty list. Items that are not strings are skipped, because
// get<std::string> would throw on them.
std::vector<std::string> textList(const json::Json& entry, std::string_view key) {
    std::vector<std::string> out;
    const json::Json& v = json::field(entry, key);
    if (!v.is_array()) return out;
    for (const auto& item : v)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

// A stored session list; none when absent or unreadable.
std::optional<std::vector<OrgEvent>> sessionsFrom(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // With exceptions switched off, unparsable text gives a discarded value, which is not an array
    // and so ends as none.
    const json::Json rows = json::Json::parse(*text, nullptr, false);
    if (!rows.is_array()) return std::nullopt;
    try {
        std::vector<OrgEvent> out;
        // One row that cannot be read throws and gives up the whole list, so a partial list is
        // never taken for the full one. None and an empty list differ: applySessions leaves the
        // slot alone for none and lifts the blocking for an empty list.
        for (const auto& row : rows) out.push_back(OrgEvent::fromRow(row));
        return out;
    } catch (const std::exception& e) {
        log::debug(std::string("[Managed] stored session list unreadable: ") + e.what());
        return std::nullopt;
    }
}

// The counterpart of sessionsFrom. An empty list is written as "[]" and reads back as an empty
// list, not as none.
std::string sessionsText(const std::vector<OrgEvent>& sessions) {
    json::Json rows = json::Json::array();
    for (const auto& s : sessions) rows.push_back(s.toRow());
    return rows.dump();
}

}  // namespace

ManagedModeProvider::ManagedModeProvider(QObject* parent) : QObject(parent) {
    // The callback holds a bare `this`, so the registration must not outlive the object; the
    // destructor removes it.
    m_violationConsumer = ViolationDrain::instance().addConsumer(ViolationDrain::Consumer::organization,
                                                                 [this] { return takeViolationInbox(); });
}

ManagedModeProvider::~ManagedModeProvider() {
    ViolationDrain::instance().removeConsumer(m_violationConsumer);
    dispose();
}

ManagedModeProvider& ManagedModeProvider::instance() {
    static ManagedModeProvider* p = new ManagedModeProvider();  // lives for the rest of the run
    return *p;
}

void ManagedModeProvider::dispose() {
    // The flag stays set, so startPeriodicSync creates no timer after this, even when a refresh
    // begun earlier finishes later. A refresh already running is not cancelled.
    m_disposed = true;
    if (m_timer) m_timer->stop();
    m_timer.reset();
}

// Replaces the enrolment, the sessions and the queue in memory with the stored ones, so anything
// held only in memory is lost. Queue text that does not parse gives an empty queue, and entries
// that are not objects are dropped.
void ManagedModeProvider::loadStored(const StorageService& storage) {
    m_orgId = storage.managedOrgId();
    m_orgName = storage.managedOrgName();
    m_deviceId = storage.managedDeviceId();
    m_ownerId = storage.managedOwnerId();
    m_sessions = sessionsFrom(storage.managedSessionsJson());
    m_queue.clear();
    const json::Json queue = json::Json::parse(storage.managedViolationsJson(), nullptr, false);
    if (queue.is_array())
        for (const auto& entry : queue)
            if (entry.is_object()) m_queue.push_back(entry);
    // From here on takeViolationInbox may move entries, since the queue it writes back now
    // includes the stored ones.
    m_loaded = true;
}

QCoro::Task<> ManagedModeProvider::init() {
    AliveGuard alive(this);
    StorageService* storage = nullptr;
    try {
        storage = co_await StorageService::getInstance();
    } catch (const std::exception& e) {
        log::debug(std::string("[Managed] init error: ") + e.what());
    }
    // If the store could not be opened, m_loaded stays false and the violation inbox is left
    // untouched. `changed` is still emitted, and with no enrolment loaded init ends there.
    if (!alive) co_return;
    if (storage) loadStored(*storage);
    emit changed();
    if (!isEnrolled()) co_return;
    // The last known blocking is in the managed slot before any other request can go out.
    co_await applySessions();
    if (!alive) co_return;
    co_await refreshPolicy();
    if (!alive || m_disposed) co_return;
    startPeriodicSync();
}

// Replaces a timer that is already there, so init and enroll may both call this and one timer
// remains. It does not refresh by itself; both callers have just done so.
void ManagedModeProvider::startPeriodicSync() {
    if (m_timer) m_timer->stop();
    if (m_disposed) return;
    m_timer = TimerSource::instance().createTimer();
    // The tick cannot await, so m_work runs the refresh and counts it while it is pending.
    m_timer->start(kRefreshInterval, [this] { m_work.start(refreshPolicy(), "[Managed] refreshPolicy"); });
}

OrgPolicy ManagedModeProvider::policyFor(const std::vector<OrgEvent>& activeSessions) {
    OrgPolicy policy;
    // One active session is enough to enforce, even if its lists are empty.
    policy.enforcing = !activeSessions.empty();
    for (const auto& s : activeSessions) {
        appendUnique(policy.blockedApps, s.blockedApps);
        appendUnique(policy.blockedSites, s.blockedSites);
    }
    return policy;
}

bool ManagedModeProvider::signedInAsOwner() const {
    if (!ManagedModeService::readyClient()) return false;
    const auto user = ManagedModeService::currentUserId();
    // With no owner stored, whoever is signed in passes. refreshPolicyNow then stores that account
    // once it has seen the device's row.
    return user && (!m_ownerId || *m_ownerId == *user);
}

// Drops the outcome, for callers that do not need to know how the refresh ended.
QCoro::Task<> ManagedModeProvider::refreshPolicy() {
    auto refresh = refreshPolicyNow();
    co_await refresh;
}

QCoro::Task<ManagedModeProvider::RefreshOutcome> ManagedModeProvider::refreshPolicyNow() {
    if (!isEnrolled()) co_return RefreshOutcome::notEnrolled;
    AliveGuard alive(this);
    // Copies, because the members can be reset or replaced during the awaits below; same()
    // compares the two.
    const std::string orgId = *m_orgId;
    const std::string deviceId = *m_deviceId;
    // An unenrolment (or another enrolment) while an answer was on its way ends this refresh.
    auto same = [&] { return alive && isEnrolled() && *m_deviceId == deviceId && *m_orgId == orgId; };

    // Only the enrolling account reads the device's sessions; for anybody else (or nobody) the read
    // counts as failed and the last list stays in force.
    std::optional<std::vector<OrgEvent>> fetched;
    // Kept for the return value at the end, where a failed read is `unreachable` for the owner and
    // `signedOut` for anybody else.
    const bool owner = signedInAsOwner();
    if (owner) {
        // The answer has three cases: true, false, and none when it could not be found out. Only a
        // definite false ends the enrolment, so an outage cannot do it.
        const std::optional<bool> exists = co_await ManagedModeService::deviceExists(deviceId);
        if (!same()) co_return RefreshOutcome::notEnrolled;
        if (exists && !*exists) {
            log::debug("[Managed] the organization removed this device; the enrolment is cleared");
            co_await forgetEnrollment(true);
            co_return RefreshOutcome::removed;
        }
        if (exists) {
            if (!m_ownerId) {
                // An enrolment stored without its account: the account that sees the row is it.
                m_ownerId = ManagedModeService::currentUserId();
                if (StorageService* storage = co_await StorageService::getInstance(); storage && m_ownerId)
                    co_await storage->setManagedOwnerId(*m_ownerId);
                if (!same()) co_return RefreshOutcome::notEnrolled;
            }
            fetched = co_await ManagedEventsService::fetchDeviceEvents(deviceId, orgId);
            if (!same()) co_return RefreshOutcome::notEnrolled;
        }
    }
    // An empty list counts as a successful read: it replaces the old one and lifts the blocking.
    // Only a missing result keeps the old list.
    if (fetched) {
        m_sessions = std::move(*fetched);
        // Made before the awaits, since m_sessions may be reset while the store is being opened.
        const std::string text = sessionsText(*m_sessions);
        StorageService* storage = co_await StorageService::getInstance();
        if (!same()) co_return RefreshOutcome::notEnrolled;
        if (storage) co_await storage->setManagedSessionsJson(text);
        if (!same()) co_return RefreshOutcome::notEnrolled;
    } else {
        log::debug("[Managed] the session list could not be read; the last one read stays in force");
    }

    // Moving the list out leaves the optional engaged, so this still tells whether the read
    // succeeded.
    const bool read = fetched.has_value();
    // Runs after a failed read too, because the windows are judged against the clock. A session
    // from 10:00 to 11:00 thus begins and ends without the server, at the first refresh after each
    // time.
    co_await applySessions();
    if (!alive) co_return RefreshOutcome::notEnrolled;
    // Comes before the heartbeat, which sends m_canEnforce.
    co_await refreshReadiness();
    if (!alive) co_return RefreshOutcome::notEnrolled;
    if (signedInAsOwner()) co_await ManagedModeService::touchDevice(deviceId, m_canEnforce);
    if (!same()) co_return RefreshOutcome::notEnrolled;
    // Only locals are used after this await, so no further check of `alive` is needed.
    co_await reportPendingViolations();
    if (read) co_return RefreshOutcome::updated;
    co_return owner ? RefreshOutcome::unreachable : RefreshOutcome::signedOut;
}

QCoro::Task<> ManagedModeProvider::applySessions() {
    if (!m_sessions) co_return;  // nothing read yet: the slot stays as it is
    // One instant for the whole list, so that all sessions are judged at the same time.
    const DateTime now = DateTime::now();
    std::vector<OrgEvent> active;
    for (const auto& s : *m_sessions)
        if (s.isActiveNow(now)) active.push_back(s);
    std::vector<std::string> ids;
    for (const auto& s : active) ids.push_back(s.id);
    OrgPolicy policy = policyFor(active);
    // The ids, the policy and the signal come before the await, so whoever runs meanwhile sees the
    // new state. With no active session the policy is not enforcing, and handing it over lifts the
    // managed blocking.
    m_activeSessionIds = std::move(ids);
    m_policy = policy;
    emit changed();
    co_await applyToEnforcer(std::move(policy));
}

// The policy is taken by value, so its lists live in this coroutine until the coordinator has
// answered.
QCoro::Task<> ManagedModeProvider::applyToEnforcer(OrgPolicy policy) {
    const std::string reason = "Managed by " + (m_orgName ? *m_orgName : std::string("your organization"));
    std::optional<std::string> mode = std::string("balanced");
    std::optional<std::string> why = reason;
    co_await EnforcementCoordinator::instance().updateManaged(policy.isEnforcingNow(), policy.blockedApps,
                                                              policy.blockedSites, mode, why);
}

QCoro::Task<> ManagedModeProvider::refreshReadiness() {
    AliveGuard alive(this);
    const bool ready = co_await EnforcementReadiness::canEnforce();
    if (!alive) co_return;
    // Signals only a real change, otherwise each refresh would emit `changed` for nothing.
    if (ready != m_canEnforce) {
        m_canEnforce = ready;
        emit changed();
    }
}

QCoro::Task<> ManagedModeProvider::saveQueue() {
    AliveGuard alive(this);
    StorageService* storage = co_await StorageService::getInstance();
    if (!alive || !storage) co_return;
    // The text is made after the store is open, so it holds entries queued in the meantime.
    co_await storage->setManagedViolationsJson(queueText());
}

QCoro::Task<> ManagedModeProvider::takeViolationInbox() {
    // Until the stored queue is read, the inbox waits: the queue written here must hold it.
    if (!m_loaded) co_return;
    AliveGuard alive(this);
    StorageService* storage = co_await StorageService::getInstance();
    if (!alive || !storage) co_return;
    // Nothing is awaited from here to the save: the inbox and the queue read and written together.
    const std::string inbox = storage->managedViolationInboxJson();
    const std::vector<json::Json> entries = ViolationDrain::entries(inbox);
    if (entries.empty()) co_return;
    std::vector<std::string> taken;
    if (!isEnrolled()) {
        log::debug("[Managed] not enrolled: " + std::to_string(entries.size()) + " violations not reported");
    }
    for (const auto& entry : entries) {
        const std::string id = json::toText(json::field(entry, "id"));
        // Each id is noted before the checks below, so entries that are not queued, being
        // duplicates or found while not enrolled, leave the inbox too and do not come back at the
        // next drain.
        taken.push_back(id);
        if (!isEnrolled()) continue;
        // An entry queued already (the same id) is not queued twice.
        if (std::any_of(m_queue.begin(), m_queue.end(),
                        [&](const json::Json& q) { return textField(q, "violationId") == id; }))
            continue;
        json::Json queued = json::Json::object();
        const auto app = textField(entry, "appName");
        const auto package = textField(entry, "packageName");
        queued["appName"] = app ? json::Json(*app) : json::Json();
        queued["packageName"] = package ? json::Json(*package) : json::Json();
        // When it happened (Unix ms, as the desktop program queued it), so a report sent after an
        // outage keeps its time; and the sessions in force then.
        std::optional<DateTime> at;
        const json::Json& ms = json::field(entry, "timestamp");
        if (ms.is_number_integer()) {
            queued["timestamp"] = ms;
            at = DateTime::tryFromMillisecondsSinceEpoch(ms.get<std::int64_t>(), true);
        }
        // Fixed now and stored with the entry, because the session list may have changed by the
        // time the report goes out. Without a usable timestamp, `at` is none and the ids of the
        // last refresh are taken.
        queued["sessionIds"] = sessionIdsAt(at);
        queued["violationId"] = id;
        // One key for every try of its report.
        queued["key"] = ManagedModeService::newActionKey();
        m_queue.push_back(std::move(queued));
    }
    // New entries go to the back, so the oldest are at the front: with 503 entries the first 3 go
    // and 500 stay.
    if (m_queue.size() > kViolationQueueCap) {
        const std::size_t dropped = m_queue.size() - kViolationQueueCap;
        m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<std::ptrdiff_t>(dropped));
        log::debug("[Managed] violation queue full: dropped the " + std::to_string(dropped) + " oldest");
    }
    std::string queue = queueText();
    std::string left = ViolationDrain::without(inbox, taken);
    // Queue and inbox go into one call because two separate writes could be interrupted in
    // between, which would lose the moved entries or leave them in both places.
    auto save = storage->setManagedViolationsAndInbox(std::move(queue), std::move(left));
    co_await save;
}

std::vector<std::string> ManagedModeProvider::sessionIdsAt(const std::optional<DateTime>& at) const {
    // The sessions of the last read list active when the violation happened; without its time, or
    // when none of them was (the list changed since), those active at the last refresh.
    if (at && m_sessions) {
        // Example: a session ran from 10:00 to 10:30, the violation happened at 10:05 and is taken
        // at 10:40. The session's id is still found here, though m_activeSessionIds may no longer
        // hold it.
        std::vector<std::string> ids;
        const DateTime local = at->toLocal();
        for (const auto& s : *m_sessions)
            if (s.isActiveNow(local)) ids.push_back(s.id);
        if (!ids.empty()) return ids;
    }
    return m_activeSessionIds;
}

std::string ManagedModeProvider::queueText() const {
    json::Json list = json::Json::array();
    for (const auto& entry : m_queue) list.push_back(entry);
    return list.dump();
}

QCoro::Task<> ManagedModeProvider::reportPendingViolations() {
    if (!isEnrolled()) co_return;
    AliveGuard alive(this);
    // Brings waiting inbox entries into m_queue through takeViolationInbox first, so they go out
    // in this round and the emptiness check below counts them.
    auto drain = ViolationDrain::instance().drain(m_violationConsumer);
    co_await drain;
    // m_sending lets one sender run at a time; a second one would send the same front entry again.
    // No await lies between this check and setting the flag.
    if (!alive || !isEnrolled() || m_sending || m_queue.empty() || !signedInAsOwner()) co_return;
    m_sending = true;
    // Clears the flag on every way out, exceptions included. It asks `alive` first because the
    // coroutine may end after the object is gone.
    struct Done {
        AliveGuard<ManagedModeProvider>& alive;
        ~Done() {
            if (alive) alive->m_sending = false;
        }
    } done{alive};
    const std::string orgId = *m_orgId;
    const std::string deviceId = *m_deviceId;
    bool acknowledged = false;
    while (!m_queue.empty()) {
        // A copy, because the queue can be trimmed or cleared while the report is awaited and a
        // reference would then dangle.
        const json::Json entry = m_queue.front();
        const std::string key = textField(entry, "key").value_or(ManagedModeService::newActionKey());
        std::optional<DateTime> at;
        if (const json::Json& ms = json::field(entry, "timestamp"); ms.is_number_integer())
            at = DateTime::tryFromMillisecondsSinceEpoch(ms.get<std::int64_t>(), true);
        auto report = ManagedModeService::reportEvent(orgId, deviceId, textField(entry, "appName"),
                                                      textField(entry, "packageName"),
                                                      textList(entry, "sessionIds"), key, at);
        const ReportOutcome outcome = co_await report;
        if (!alive) co_return;
        if (outcome == ReportOutcome::failed) break;  // kept, with the ones after it, for a later refresh
        if (outcome == ReportOutcome::refused)
            log::debug("[Managed] a violation report was refused and dropped");
        // Searched by key and not taken from the front, since a full queue may have dropped its
        // oldest entries during the await. A refused report is removed like an accepted one, so it
        // does not hold up those behind it.
        auto it = std::find_if(m_queue.begin(), m_queue.end(),
                               [&](const json::Json& e) { return textField(e, "key") == key; });
        if (it != m_queue.end()) m_queue.erase(it);
        acknowledged = true;
        // The entries left now belong to another enrolment and must not go out under the old ids.
        if (!isEnrolled() || *m_orgId != orgId || *m_deviceId != deviceId) break;
    }
    // One save for the whole round. If the program stops before it, the entries are sent again
    // with the key stored in them. When no longer enrolled nothing is written, so the cleared
    // store does not get its queue back.
    if (acknowledged && isEnrolled()) co_await saveQueue();
}

void ManagedModeProvider::setBusy(bool busy) {
    m_busy = busy;
    emit changed();
}

QCoro::Task<std::optional<std::string>> ManagedModeProvider::enroll(std::string code, std::string deviceName,
                                                                    std::optional<std::string> sessionId) {
    AliveGuard alive(this);
    setBusy(true);
    // Takes the busy state back on every return below, and signals it, provided the object still
    // exists.
    struct ClearBusy {
        AliveGuard<ManagedModeProvider>& alive;
        ~ClearBusy() {
            if (alive) alive->setBusy(false);
        }
    } clearBusy{alive};

    std::optional<std::map<std::string, std::string>> result;
    try {
        result = co_await ManagedModeService::enrollDevice(code, deviceName, sessionId);
    } catch (const ManagedModeException& e) {
        // The service's message becomes the text to show; exceptions of other types pass on to the
        // caller.
        co_return e.message;
    }
    if (!result) co_return std::string("Enrollment failed. Check the code.");
    if (!alive) co_return std::nullopt;
    if (!m_loaded) {
        // Enrolled before init read the stored state: the stored queue is kept, not overwritten.
        StorageService* stored = co_await StorageService::getInstance();
        if (!alive) co_return std::nullopt;
        if (stored) loadStored(*stored);
    }
    // Copied before the members are overwritten, because leaving the old device row further down
    // needs both.
    const std::optional<std::string> previousDevice = m_deviceId;
    const std::optional<std::string> previousOwner = m_ownerId;
    const std::string newDevice = (*result)["deviceId"];
    // False for a first enrolment and for the same device id again; the queue and the session list
    // are then kept.
    const bool otherDevice = previousDevice && *previousDevice != newDevice;
    StorageService* storage = co_await StorageService::getInstance();
    if (!alive) co_return std::nullopt;
    if (otherDevice) {
        // A new enrolment replaces the old one: its sessions and unsent reports go with it.
        if (!m_queue.empty())
            log::debug("[Managed] enrolled elsewhere: " + std::to_string(m_queue.size()) +
                       " unsent violations of the previous organization dropped");
        m_queue.clear();
        m_sessions.reset();
        m_policy.reset();
        m_activeSessionIds.clear();
        // Has to come before the new enrolment is stored, or it would erase it.
        co_await storage->clearManagedEnrollment();
        if (!alive) co_return std::nullopt;
    }
    m_orgId = (*result)["orgId"];
    m_orgName = (*result)["orgName"];
    m_deviceId = newDevice;
    m_ownerId = ManagedModeService::currentUserId();
    std::string storedName = m_orgName.value_or(std::string());
    co_await storage->setManagedEnrollment(*m_deviceId, *m_orgId, storedName);
    if (!alive) co_return std::nullopt;
    if (m_ownerId) co_await storage->setManagedOwnerId(*m_ownerId);
    if (!alive) co_return std::nullopt;
    if (otherDevice) {
        // The first organisation's device row goes, so it holds no seat there.
        auto leave = ManagedModeService::leaveDeviceOrLater(*previousDevice, previousOwner);
        const bool left = co_await leave;
        if (!left) log::debug("[Managed] leaving the previous organization's device row failed");
        if (!alive) co_return std::nullopt;
    }
    co_await refreshPolicy();
    if (!alive) co_return std::nullopt;
    startPeriodicSync();
    co_return std::nullopt;
}

QCoro::Task<> ManagedModeProvider::forgetEnrollment(bool clearSlot) {
    AliveGuard alive(this);
    // The timer goes first, so no new refresh starts while the steps below are awaited.
    if (m_timer) m_timer->stop();
    m_timer.reset();
    if (clearSlot) {
        std::vector<std::string> none;
        std::optional<std::string> noMode, noReason;
        co_await EnforcementCoordinator::instance().updateManaged(false, none, none, noMode, noReason);
        if (!alive) co_return;
    }
    StorageService* storage = co_await StorageService::getInstance();
    if (!alive) co_return;
    co_await storage->clearManagedEnrollment();
    if (!alive) co_return;
    if (!m_queue.empty())
        log::debug("[Managed] unenrolled: " + std::to_string(m_queue.size()) + " unsent violations dropped");
    // From here to the signal nothing is awaited, so nobody sees a half-cleared enrolment. A
    // refresh still under way finds itself no longer enrolled at its next same() check and stops.
    m_orgId.reset();
    m_orgName.reset();
    m_deviceId.reset();
    m_ownerId.reset();
    m_sessions.reset();
    m_policy.reset();
    m_activeSessionIds.clear();
    m_queue.clear();
    emit changed();
}

QCoro::Task<> ManagedModeProvider::endEnrollmentOfDeletedAccount(std::string userId) {
    // An enrolment with no stored owner ends as well, since nothing shows that it belongs to
    // another account.
    if (!isEnrolled() || (m_ownerId && *m_ownerId != userId)) co_return;
    co_await forgetEnrollment(true);
}

QCoro::Task<> ManagedModeProvider::unenroll() {
    AliveGuard alive(this);
    if (m_timer) m_timer->stop();
    m_timer.reset();
    std::vector<std::string> none;
    std::optional<std::string> noMode, noReason;
    // The blocking is lifted before the server is asked, so a slow or failed answer does not keep
    // it in force.
    co_await EnforcementCoordinator::instance().updateManaged(false, none, none, noMode, noReason);
    if (!alive) co_return;
    // Signed out (or as another account, or offline): the row is left at the next sign-in.
    if (m_deviceId) {
        // Must run before forgetEnrollment, which resets the device and owner ids used here.
        auto leave = ManagedModeService::leaveDeviceOrLater(*m_deviceId, m_ownerId);
        co_await leave;
    }
    if (!alive) co_return;
    // False because the slot has been cleared above.
    co_await forgetEnrollment(false);
}

}  // namespace tavix
