#pragma once
// Managed mode on this device: its enrolment in an organisation, and while enrolled a refresh every
// 60 s that loads the managed sessions assigned to the device, hands the blocking of those active
// now to the enforcement coordinator's managed slot, checks whether this PC can enforce, sends the
// device's heartbeat and reports the queued violations as the organisation's enforcement events.
//
// It holds: the enrolment belongs to the device, not to the signed-in account. The last session list
// read from the server stays in force (its windows are evaluated here) until a later read succeeds or
// the device is unenrolled; a failed read, a signed-out member or a restart never lifts it. The
// violations a managed session caused reach this state through the violation drain (which also
// gives them to the member's history); they stay queued (kept across restarts, oldest dropped
// beyond a cap) until the server has acknowledged them, and go out in the order they were taken,
// each with its own time. A device row the organisation removed ends the local enrolment at the next
// refresh.
#include <qcoro/qcorotask.h>
#include <QObject>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/org_models.h"
#include "app/providers/timer_source.h"
#include "app/utils/json_read.h"
#include "engine/async.h"

namespace tavix {

class StorageService;

class ManagedModeProvider : public QObject {
    Q_OBJECT
  public:
    // What a refresh came to, for the screen that asked for it.
    enum class RefreshOutcome {
        updated,      // the session list was read from the server
        unreachable,  // the server could not be reached or failed: the last list stays in force
        signedOut,    // nobody, or another account than the enrolling one, is signed in: likewise
        removed,      // the organisation removed this device: the enrolment ended
        notEnrolled,  // not enrolled (or unenrolled meanwhile)
    };

    // Violations kept while the server does not acknowledge them; beyond this the oldest go.
    static constexpr std::size_t kViolationQueueCap = 500;

    explicit ManagedModeProvider(QObject* parent = nullptr);
    ~ManagedModeProvider() override;

    // The process-wide instance, made when first read (AppStateScope starts its init).
    static ManagedModeProvider& instance();

    // Loads the stored enrolment and puts the stored session list's blocking into the managed slot
    // before anything is awaited after the store is open; when enrolled, refreshes once and starts
    // the 60 s refresh.
    QCoro::Task<> init();
    QCoro::Task<> refreshPolicy();
    // The same refresh, telling what came of it.
    QCoro::Task<RefreshOutcome> refreshPolicyNow();
    // None on success, else the text to show. Enrolling into another organisation leaves the first.
    QCoro::Task<std::optional<std::string>> enroll(std::string code, std::string deviceName,
                                                   std::optional<std::string> sessionId = std::nullopt);
    QCoro::Task<> unenroll();
    // The account that enrolled this device was deleted (its device rows went with it): the local
    // enrolment ends too, with no server call. An enrolment of another account stays.
    QCoro::Task<> endEnrollmentOfDeletedAccount(std::string userId);
    // Drains the desktop program's queued violations (those of a managed session come into this
    // queue), then sends the queue in order while the server acknowledges each one (stops at the
    // first that fails).
    QCoro::Task<> reportPendingViolations();
    // Stops the refresh timer.
    void dispose();

    const std::optional<std::string>& orgId() const { return m_orgId; }
    const std::optional<std::string>& orgName() const { return m_orgName; }
    const std::optional<std::string>& deviceId() const { return m_deviceId; }
    const std::optional<OrgPolicy>& policy() const { return m_policy; }
    const std::vector<std::string>& activeSessionIds() const { return m_activeSessionIds; }
    bool busy() const { return m_busy; }
    bool canEnforce() const { return m_canEnforce; }
    bool isEnrolled() const { return m_orgId && m_deviceId; }
    bool isRefreshing() const { return m_timer && m_timer->isActive(); }
    // The violations not yet acknowledged, oldest first.
    const std::vector<json::Json>& queuedViolations() const { return m_queue; }
    // Refreshes started by the timer and still running (tests wait for 0).
    int backgroundWork() const { return m_work.pending(); }

    // The policy of the sessions active at `now`: their blocked apps and sites in session order,
    // exact duplicates removed (the first keeps its place).
    static OrgPolicy policyFor(const std::vector<OrgEvent>& activeSessions);

  signals:
    void changed();

  private:
    void startPeriodicSync();
    // Evaluates the last read session list now, stores the policy and hands it to the coordinator.
    QCoro::Task<> applySessions();
    QCoro::Task<> applyToEnforcer(OrgPolicy policy);
    QCoro::Task<> refreshReadiness();
    // The organisation's take of the violation drain: the inbox's entries into the queue, the
    // queue and the emptied inbox in one save.
    QCoro::Task<> takeViolationInbox();
    QCoro::Task<> saveQueue();
    std::string queueText() const;
    // The ids of the sessions of the last read list that were active at `at`.
    std::vector<std::string> sessionIdsAt(const std::optional<DateTime>& at) const;
    // The local end of an enrolment (the slot cleared, the stored state removed); no server call.
    QCoro::Task<> forgetEnrollment(bool clearSlot);
    // Whether reads and reports may go out as the account that enrolled the device.
    bool signedInAsOwner() const;
    void loadStored(const StorageService& storage);
    void setBusy(bool busy);

    std::optional<std::string> m_orgId;
    std::optional<std::string> m_orgName;
    std::optional<std::string> m_deviceId;
    std::optional<std::string> m_ownerId;
    std::optional<std::vector<OrgEvent>> m_sessions;  // the last successful read
    std::optional<OrgPolicy> m_policy;
    std::vector<std::string> m_activeSessionIds;
    std::vector<json::Json> m_queue;
    bool m_busy = false;
    bool m_canEnforce = true;
    bool m_disposed = false;
    bool m_sending = false;
    bool m_loaded = false;  // the stored enrolment and queue have been read
    std::uint64_t m_violationConsumer = 0;
    std::unique_ptr<PeriodicTimer> m_timer;
    BackgroundWork m_work;
};

}  // namespace tavix
