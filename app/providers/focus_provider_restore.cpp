// FocusProvider: the snapshot restore after a restart, the catch-up after the app was away,
// today's sessions and the drain of focus violations.
#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include "app/providers/device_bridge.h"
#include "app/providers/focus_logic.h"
#include "app/providers/focus_provider.h"
#include "app/providers/violation_drain.h"
#include "app/services/database/database_service.h"
#include "app/services/notifications/notification_service.h"
#include "app/services/storage/storage_service.h"
#include "app/services/widget/tavix_widget_service.h"
#include "app/utils/app_constants.h"
#include "common/log.h"
#include "engine/async.h"

namespace tavix {

namespace {
// A catch-up ends at most this many phases, whatever the clock does meanwhile.
constexpr int kMaxCatchUpPhaseEnds = 12;
}  // namespace

QCoro::Task<> FocusProvider::restoreActiveSession(StorageService& storage, DatabaseService& database) {
    if (m_state != FocusState::idle) co_return;
    m_storage = &storage;
    m_database = &database;
    const std::string text = storage.activeFocusSessionJson();
    if (text.empty()) co_return;
    AliveGuard<FocusProvider> alive(this);

    // Read everything first; nothing of the provider changes unless the whole snapshot is sound.
    const focus::DecodedSnapshot decoded =
        focus::decodeSnapshot(text,
                              {.focusDurationMinutes = m_focusDurationMinutes,
                               .focusBlockMinutes = m_focusBlockMinutes,
                               .shortBreakMinutes = m_shortBreakMinutes,
                               .longBreakMinutes = m_longBreakMinutes},
                              now());
    if (decoded.status == focus::DecodedSnapshot::Status::notAMap) co_return;  // kept as it is
    if (decoded.status == focus::DecodedSnapshot::Status::invalid) {
        log::debug("[Focus] restore error: " + decoded.error);
        co_await storage.clearActiveFocusSession();
        co_return;
    }
    if (!alive || m_state != FocusState::idle) co_return;

    const focus::FocusSnapshot& s = decoded.snapshot;
    const std::uint64_t gen = ++m_generation;
    m_session = s.session;
    m_activeTaskId = s.activeTaskId;
    m_activeTaskTitle = s.activeTaskTitle;
    m_state = s.state;
    m_phase = s.phase;
    m_totalSeconds = s.totalSeconds;
    // A new run has no monotonic time of its own yet: it starts from the wall clock.
    m_phaseEnd = s.phaseEndsAt;
    m_phaseEndMono.reset();
    if (m_phaseEnd) m_phaseEndMono = monotonicNow() + (*m_phaseEnd - now()).count() * 1000;
    m_sessionStartMono = monotonicNow() - (now() - s.session.startedAt).count() * 1000;
    m_remainingSeconds = s.remainingSeconds;
    m_focusDurationMinutes = s.focusDurationMinutes;
    m_focusBlockMinutes = s.focusBlockMinutes;
    m_shortBreakMinutes = s.shortBreakMinutes;
    m_longBreakMinutes = s.longBreakMinutes;
    m_sessionMode = s.sessionMode;
    m_completedRounds = s.completedRounds;
    m_sessionBlockedApps = s.blockedApps;
    m_sessionBlockedSites = s.blockedSites;
    m_configuredBlockedApps = s.blockedApps;
    m_bypassMinutes = s.bypassMinutes;
    m_disciplineMode = AppConstants::normalizeMode(s.disciplineMode);
    m_savedFocusRemainder.reset();

    try {
        // A crash between recording the end and dropping the snapshot: the session ended once.
        const bool ended = co_await adoptStoredEnd(database);
        if (!alive) co_return;
        if (ended) {
            notify();
            co_return;
        }
        if (!isCurrent(gen)) co_return;
        co_await database.insertFocusSession(*m_session);
        if (!alive || !isCurrent(gen)) co_return;
        upsertTodaySession(*m_session);
        if (m_state == FocusState::completed) {
            // The app ended between the completion and the clearing of the snapshot: show the
            // completed session once and drop the snapshot, so it is not restored again.
            clearPhaseEnd();
            deactivateFocusMode();
            notify();
            co_return;
        }
        if (m_state == FocusState::running && (!m_phaseEnd || !m_phaseEnd->isAfter(now()))) {
            co_await handleExpiredRestoredSession();
            if (!alive) co_return;
            notify();
            co_return;
        }
        co_await syncNativeFocusSessionState();
        if (!alive || !isCurrent(gen)) co_return;
        co_await syncFocusModeForCurrentPhase(false);
        if (!alive || !isCurrent(gen)) co_return;
        if (m_state == FocusState::running) startTimer();
        notify();
    } catch (const std::exception& e) {
        log::debug(std::string("[Focus] restore error: ") + e.what());
        if (!alive) co_return;
        // Never a session that looks alive without its tick: back to idle.
        if (isCurrent(gen)) reset();
        fireAndForget(storage.clearActiveFocusSession(), "[Focus] clear snapshot");
        notify();
    }
}

QCoro::Task<bool> FocusProvider::adoptStoredEnd(DatabaseService& database) {
    AliveGuard<FocusProvider> alive(this);
    const std::uint64_t gen = m_generation;
    const std::string id = m_session->id;
    const std::optional<FocusSessionModel> stored = database.getFocusSession(id);
    const FocusSessionModel& session = stored ? *stored : *m_session;
    const std::vector<ActivityLogModel> entries = database.getActivityLogsAbout(id, session.startedAt);
    // The session's start and end entries go by ids made from the session's: an entry of the kind
    // under another id is no entry of this session's start or end.
    const auto has = [&](ActivityType type) {
        const std::string want = sessionEntryId(id, type);
        return std::any_of(entries.begin(), entries.end(),
                           [&](const ActivityLogModel& e) { return e.id == want; });
    };
    // The start's entry, when a crash came before it was written.
    if (!has(ActivityType::focusStarted)) {
        auto write = database.insertActivityLog(startEntry(session));
        co_await write;
        if (!alive || !isCurrent(gen)) co_return false;
    }
    const bool ended = session.completedAt && (session.wasCompleted || session.wasInterrupted);
    if (!stored || !ended) co_return false;

    const bool completed = session.wasCompleted;
    const ActivityType type = completed ? ActivityType::focusCompleted : ActivityType::focusAbandoned;
    if (!has(type)) {
        std::string details = completed ? "Completed focus session" : "Abandoned focus session";
        if (m_activeTaskTitle) details += " for " + *m_activeTaskTitle;
        ActivityLogModel entry{.id = sessionEntryId(id, type),
                               .timestamp = *session.completedAt,
                               .type = type,
                               .relatedEntityId = id,
                               .details = details,
                               .xpEarned = completed ? 30 : 0};
        co_await database.insertActivityLog(std::move(entry));
        if (!alive || !isCurrent(gen)) co_return true;
    }
    m_session = session;
    upsertTodaySession(session);
    co_await syncTodayStats();
    if (!alive || !isCurrent(gen)) co_return true;
    deactivateFocusMode();
    fireAndForget(TavixWidgetService::clearFocusActive(), "[Widget] clear");
    if (completed) {
        // Shown once as completed, as when the crash came after the snapshot was dropped.
        m_state = FocusState::completed;
        m_phase = FocusPhase::focus;
        m_remainingSeconds = 0;
        clearPhaseEnd();
    } else {
        reset();
    }
    co_return true;
}

QCoro::Task<> FocusProvider::handleExpiredRestoredSession() {
    if (!m_session) co_return;
    AliveGuard<FocusProvider> alive(this);
    const std::uint64_t gen = m_generation;
    const DateTime sessionEnd = m_session->startedAt.plusMinutes(m_session->durationMinutes);
    const bool lastBlock = m_phase == FocusPhase::focus && m_completedRounds + 1 >= totalRoundsPlanned();
    if (!now().isBefore(sessionEnd) || lastBlock) {
        m_completedRounds = totalRoundsPlanned();
        m_session->pomodoroRoundIndex = m_completedRounds;
        m_phase = FocusPhase::focus;
        m_remainingSeconds = 0;
        m_totalSeconds = 0;
        clearPhaseEnd();
        co_await completeCurrentSession(true);
        if (!alive || !isCurrent(gen)) co_return;
        m_state = FocusState::completed;
        deactivateFocusMode();
        co_await NotificationService::cancelSessionEndReminder();
        if (!alive) co_return;
        fireAndForget(TavixWidgetService::clearFocusActive(), "[Widget] clear");
        co_return;
    }
    // The phase counts as over also when the snapshot kept no phase end.
    m_remainingSeconds = 0;
    co_await onPhaseComplete();
}

QCoro::Task<> FocusProvider::reconcileOnResume() {
    auto due = [this] { return m_phaseEnd && phaseIsDue(); };
    if (!due()) co_return;
    AliveGuard<FocusProvider> alive(this);
    if (!m_database) {
        m_database = co_await DatabaseService::getInstance();
        if (!alive) co_return;
    }
    int ran = 0;
    while (due() && ran < kMaxCatchUpPhaseEnds) {
        m_remainingSeconds = 0;
        co_await onPhaseComplete();
        if (!alive) co_return;
        ++ran;
    }
    notify();
}

QCoro::Task<> FocusProvider::refreshCanEnforce() {
    AliveGuard<FocusProvider> alive(this);
    const bool can = co_await bridge::canEnforce();
    if (!alive) co_return;
    if (can != m_canEnforce) {
        m_canEnforce = can;
        notify();
    }
}

void FocusProvider::onResumed() {
    if (m_disposed) return;
    track(reconcileOnResume(), "[Focus] resume");
    track(refreshCanEnforce(), "[Focus] can enforce");
}

// ---- Today ----

QCoro::Task<> FocusProvider::loadTodaySessions(DatabaseService& database) {
    AliveGuard<FocusProvider> alive(this);
    m_database = &database;
    if (!m_storage) {
        m_storage = co_await StorageService::getInstance();
        if (!alive) co_return;
    }
    m_todaySessions = database.getTodayFocusSessions();
    co_await refreshFocusViolations(database);
    if (!alive) co_return;
    co_await takeRecordedViolations(database);
    if (!alive) co_return;
    co_await syncTodayStats();
    if (!alive) co_return;
    notify();
    if (!m_cloudMergeDone) {
        m_cloudMergeDone = true;
        track(mergeCloudFocusSessions(), "[Focus] cloud merge");
    }
}

QCoro::Task<> FocusProvider::mergeCloudFocusSessions() {
    if (!m_database) co_return;
    AliveGuard<FocusProvider> alive(this);
    const int changedCount = co_await m_database->mergeFocusSessionsFromCloud();
    if (!alive || changedCount <= 0) co_return;
    m_todaySessions = m_database->getTodayFocusSessions();
    co_await syncTodayStats();
    if (!alive) co_return;
    notify();
}

// ---- Violations ----

QCoro::Task<std::optional<FocusProvider::LockedViolations>> FocusProvider::lockViolations() {
    AliveGuard<FocusProvider> alive(this);
    LockedViolations locked{.lock = m_violationLock, .guard = {}, .stored = {}};
    locked.guard = co_await locked.lock->lock();
    if (!alive) co_return std::nullopt;
    if (!m_storage) {
        m_storage = co_await StorageService::getInstance();
        if (!alive) co_return std::nullopt;
    }
    locked.stored = focus::decodeViolations(m_storage->focusViolationsJson());
    co_return locked;
}

QCoro::Task<> FocusProvider::refreshFocusViolations(DatabaseService& database) {
    m_database = &database;
    // The drain keeps every entry in the inboxes first and then runs this state's take
    // (takeViolationInbox) and the organisation's.
    auto drain = ViolationDrain::instance().drain(m_violationConsumer);
    co_await drain;
}

QCoro::Task<> FocusProvider::takeViolationInbox() {
    AliveGuard<FocusProvider> alive(this);
    const std::optional<LockedViolations> locked = co_await lockViolations();
    if (!alive || !locked) co_return;
    DatabaseService* database = m_database;
    if (!database) {
        database = co_await DatabaseService::getInstance();
        if (!alive) co_return;
        m_database = database;
    }
    const std::vector<FocusViolationModel>& stored = locked->stored;
    std::vector<std::string> taken;
    std::vector<FocusViolationModel> pending;
    const std::vector<json::Json> inboxEntries =
        ViolationDrain::entries(m_storage->focusViolationInboxJson());
    for (const json::Json& item : inboxEntries) {
        taken.push_back(json::toText(json::field(item, "id")));
        auto v = json::tryRead([&] { return FocusViolationModel::fromJson(item); });
        if (!v || v->id.empty()) {
            log::debug("[Focus] violation skipped: unreadable entry");
            continue;
        }
        pending.push_back(std::move(*v));
    }
    if (taken.empty() && !m_focusViolations.empty()) co_return;

    focus::ViolationMerge merged = focus::mergeViolations(stored, pending);
    // The activity entries first: their ids come from the violations', so an entry written again
    // after a crash replaces itself. The list and the emptied inbox follow in one save.
    for (const FocusViolationModel& v : merged.added) {
        const std::string name = v.appName.empty() ? v.packageName : v.appName;
        std::optional<std::string> related;
        if (m_session) related = m_session->id;
        ActivityLogModel entry{.id = violationEntryId(v.id),
                               .timestamp = v.timestamp,
                               .type = ActivityType::focusViolation,
                               .relatedEntityId = focus::violationRelatedId(v, related),
                               .details = focus::violationDetails(name, v.disciplineMode),
                               .xpEarned = 0};
        co_await database->insertActivityLog(std::move(entry));
        if (!alive) co_return;
    }
    m_focusViolations = merged.kept;
    std::string list = focus::encodeViolations(merged.kept);
    std::string inbox = ViolationDrain::without(m_storage->focusViolationInboxJson(), taken);
    auto save = m_storage->setFocusViolationsAndInbox(std::move(list), std::move(inbox));
    co_await save;
    if (!alive) co_return;
    notify();
}

QCoro::Task<> FocusProvider::takeRecordedViolations(DatabaseService& database) {
    AliveGuard<FocusProvider> alive(this);
    const std::optional<LockedViolations> locked = co_await lockViolations();
    if (!alive || !locked) co_return;
    const std::vector<FocusViolationModel>& stored = locked->stored;
    const std::vector<ActivityLogModel> entries = database.getActivityLogs();
    // A violation is known by its id and by its entry's id. Entries logged before their ids were
    // made from the violation's are known by their time and text; an entry under a made id is
    // always one violation's, so another device's hit at the same moment is a hit.
    std::set<std::string> known;
    std::set<std::pair<std::int64_t, std::string>> logged;
    for (const FocusViolationModel& v : stored) {
        known.insert(v.id);
        known.insert(violationEntryId(v.id));
        logged.emplace(
            v.timestamp.millisecondsSinceEpoch(),
            focus::violationDetails(v.appName.empty() ? v.packageName : v.appName, v.disciplineMode));
    }
    // A full list keeps the newest: an entry older than its oldest would only be dropped again.
    std::optional<DateTime> oldestKept;
    if (stored.size() >= focus::kMaxStoredViolations) oldestKept = stored.back().timestamp;
    std::vector<FocusViolationModel> recorded;
    for (const ActivityLogModel& e : entries) {
        if (e.type != ActivityType::focusViolation || known.count(e.id)) continue;
        if (oldestKept && !e.timestamp.isAfter(*oldestKept)) continue;
        const std::string details = e.details.value_or("");
        if (!isViolationEntryId(e.id) && logged.count({e.timestamp.millisecondsSinceEpoch(), details}))
            continue;
        FocusViolationModel v;
        v.id = e.id;
        v.timestamp = e.timestamp;
        const auto [name, mode] = focus::splitViolationDetails(details);
        v.packageName = name;
        v.appName = name;
        if (!mode.empty()) v.disciplineMode = mode;
        // The hit as its device recorded it: a rule's or a managed session's, of that program.
        if (const std::optional<focus::ViolationOrigin> origin = focus::violationOrigin(e.relatedEntityId)) {
            v.source = origin->source;
            v.packageName = origin->identity;
        }
        recorded.push_back(std::move(v));
    }
    if (recorded.empty()) co_return;
    focus::ViolationMerge merged = focus::mergeViolations(stored, recorded);
    m_focusViolations = merged.kept;
    co_await m_storage->setFocusViolationsJson(focus::encodeViolations(merged.kept));
    if (!alive) co_return;
    notify();
}

}  // namespace tavix
