#pragma once
// Managed mode on this device: its enrolment in an organisation, and while enrolled a refresh every
// 60 s that loads the managed sessions assigned to the device, hands the blocking of those active
// now to the enforcement coordinator's managed slot, checks whether this PC can enforce, sends the
// device's heartbeat and reports the queued violations as the organisation's enforcement events.
#include <qcoro/qcorotask.h>
#include <QObject>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/org_models.h"
#include "app/providers/timer_source.h"
#include "engine/async.h"

namespace tavix {

class ManagedModeProvider : public QObject {
    Q_OBJECT
  public:
    explicit ManagedModeProvider(QObject* parent = nullptr);
    ~ManagedModeProvider() override;

    // The process-wide instance: made when first read, its init begun at once.
    static ManagedModeProvider& instance();

    // Loads the stored enrolment; when enrolled, refreshes once and starts the 60 s refresh.
    QCoro::Task<> init();
    QCoro::Task<> refreshPolicy();
    // None on success, else the text to show.
    QCoro::Task<std::optional<std::string>> enroll(std::string code, std::string deviceName,
                                                   std::optional<std::string> sessionId = std::nullopt);
    QCoro::Task<> unenroll();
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
    // Refreshes started by the timer and still running (tests wait for 0).
    int backgroundWork() const { return m_work.pending(); }

    // The policy of the sessions active at `now`: their blocked apps and sites in session order,
    // exact duplicates removed (the first keeps its place).
    static OrgPolicy policyFor(const std::vector<OrgEvent>& activeSessions);

  signals:
    void changed();

  private:
    void startPeriodicSync();
    QCoro::Task<> applyToEnforcer(OrgPolicy policy);
    QCoro::Task<> refreshReadiness();
    QCoro::Task<> reportPendingViolations(std::string orgId, std::string deviceId,
                                          std::vector<std::string> sessionIds);
    void setBusy(bool busy);

    std::optional<std::string> m_orgId;
    std::optional<std::string> m_orgName;
    std::optional<std::string> m_deviceId;
    std::optional<OrgPolicy> m_policy;
    std::vector<std::string> m_activeSessionIds;
    bool m_busy = false;
    bool m_canEnforce = true;
    bool m_disposed = false;
    std::unique_ptr<PeriodicTimer> m_timer;
    BackgroundWork m_work;
};

}  // namespace tavix
