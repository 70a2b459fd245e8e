#include "app/providers/managed_mode_provider.h"

#include <algorithm>
#include <chrono>

#include "app/services/device_control/tavix_device_control_service.h"
#include "app/services/enforcement/device_protection.h"
#include "app/services/enforcement/enforcement_coordinator.h"
#include "app/services/managed/managed_mode_service.h"
#include "app/services/storage/storage_service.h"
#include "app/utils/json_read.h"
#include "common/log.h"

namespace tavix {

namespace {

constexpr auto kRefreshInterval = std::chrono::seconds(60);

void appendUnique(std::vector<std::string>& into, const std::vector<std::string>& items) {
    for (const auto& item : items)
        if (std::find(into.begin(), into.end(), item) == into.end()) into.push_back(item);
}

std::optional<std::string> textField(const json::Json& entry, std::string_view key) {
    const json::Json& v = json::field(entry, key);
    if (v.is_null()) return std::nullopt;
    return json::toText(v);
}

}  // namespace

ManagedModeProvider::ManagedModeProvider(QObject* parent) : QObject(parent) {}

ManagedModeProvider::~ManagedModeProvider() {
    dispose();
}

ManagedModeProvider& ManagedModeProvider::instance() {
    static ManagedModeProvider* p = [] {
        auto* provider = new ManagedModeProvider();  // lives for the rest of the run
        fireAndForget(provider->init(), "[Managed] init");
        return provider;
    }();
    return *p;
}

void ManagedModeProvider::dispose() {
    m_disposed = true;
    if (m_timer) m_timer->stop();
    m_timer.reset();
}

QCoro::Task<> ManagedModeProvider::init() {
    AliveGuard alive(this);
    StorageService* storage = nullptr;
    try {
        storage = co_await StorageService::getInstance();
    } catch (const std::exception& e) {
        log::debug(std::string("[Managed] init error: ") + e.what());
    }
    if (!alive) co_return;
    if (storage) {
        m_orgId = storage->managedOrgId();
        m_orgName = storage->managedOrgName();
        m_deviceId = storage->managedDeviceId();
    }
    emit changed();
    if (!isEnrolled()) co_return;
    co_await refreshPolicy();
    if (!alive || m_disposed) co_return;
    startPeriodicSync();
}

void ManagedModeProvider::startPeriodicSync() {
    if (m_timer) m_timer->stop();
    if (m_disposed) return;
    m_timer = TimerSource::instance().createTimer();
    m_timer->start(kRefreshInterval, [this] { m_work.start(refreshPolicy(), "[Managed] refreshPolicy"); });
}

OrgPolicy ManagedModeProvider::policyFor(const std::vector<OrgEvent>& activeSessions) {
    OrgPolicy policy;
    policy.enforcing = !activeSessions.empty();
    for (const auto& s : activeSessions) {
        appendUnique(policy.blockedApps, s.blockedApps);
        appendUnique(policy.blockedSites, s.blockedSites);
    }
    return policy;
}

QCoro::Task<> ManagedModeProvider::refreshPolicy() {
    if (!isEnrolled()) co_return;
    AliveGuard alive(this);
    const std::string orgId = *m_orgId;
    const std::string deviceId = *m_deviceId;
    auto sessions = co_await ManagedEventsService::listDeviceEvents(deviceId, orgId);
    // An unenrolment (or another enrolment) while the list was on its way ends this refresh.
    if (!alive || !isEnrolled() || *m_deviceId != deviceId || *m_orgId != orgId) co_return;

    const DateTime now = DateTime::now();
    std::vector<OrgEvent> active;
    for (auto& s : sessions)
        if (s.isActiveNow(now)) active.push_back(std::move(s));
    std::vector<std::string> ids;
    for (const auto& s : active) ids.push_back(s.id);
    OrgPolicy policy = policyFor(active);
    m_activeSessionIds = ids;
    m_policy = policy;
    emit changed();

    co_await applyToEnforcer(policy);
    if (!alive) co_return;
    co_await refreshReadiness();
    if (!alive) co_return;
    co_await ManagedModeService::touchDevice(deviceId, m_canEnforce);
    if (!alive || !isEnrolled()) co_return;
    co_await reportPendingViolations(orgId, deviceId, ids);
}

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
    if (ready != m_canEnforce) {
        m_canEnforce = ready;
        emit changed();
    }
}

QCoro::Task<> ManagedModeProvider::reportPendingViolations(std::string orgId, std::string deviceId,
                                                           std::vector<std::string> sessionIds) {
    // While no report can be sent the queue stays where it is, for the focus state or a later refresh.
    if (!ManagedModeService::readyClient()) co_return;
    const auto entries = co_await TavixDeviceControlService::consumePendingFocusViolations();
    for (const auto& entry : entries) {
        std::optional<std::string> app = textField(entry, "appName");
        std::optional<std::string> package = textField(entry, "packageName");
        co_await ManagedModeService::reportEvent(orgId, deviceId, app, package, sessionIds);
    }
}

void ManagedModeProvider::setBusy(bool busy) {
    m_busy = busy;
    emit changed();
}

QCoro::Task<std::optional<std::string>> ManagedModeProvider::enroll(std::string code, std::string deviceName,
                                                                    std::optional<std::string> sessionId) {
    AliveGuard alive(this);
    setBusy(true);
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
        co_return e.message;
    }
    if (!result) co_return std::string("Enrollment failed. Check the code.");
    if (!alive) co_return std::nullopt;
    m_orgId = (*result)["orgId"];
    m_orgName = (*result)["orgName"];
    m_deviceId = (*result)["deviceId"];
    StorageService* storage = co_await StorageService::getInstance();
    std::string storedName = m_orgName.value_or(std::string());
    co_await storage->setManagedEnrollment(*m_deviceId, *m_orgId, storedName);
    if (!alive) co_return std::nullopt;
    co_await refreshPolicy();
    if (!alive) co_return std::nullopt;
    startPeriodicSync();
    co_return std::nullopt;
}

QCoro::Task<> ManagedModeProvider::unenroll() {
    AliveGuard alive(this);
    if (m_timer) m_timer->stop();
    m_timer.reset();
    std::vector<std::string> none;
    std::optional<std::string> noMode, noReason;
    co_await EnforcementCoordinator::instance().updateManaged(false, none, none, noMode, noReason);
    if (!alive) co_return;
    if (m_deviceId) co_await ManagedModeService::leaveDevice(*m_deviceId);
    if (!alive) co_return;
    StorageService* storage = co_await StorageService::getInstance();
    co_await storage->clearManagedEnrollment();
    if (!alive) co_return;
    m_orgId.reset();
    m_orgName.reset();
    m_deviceId.reset();
    m_policy.reset();
    m_activeSessionIds.clear();
    emit changed();
}

}  // namespace tavix
