#pragma once
// The focus (pomodoro) session: its states and phases on a 1 s tick, every transition with its side
// effects, the report to the desktop program, the snapshot that lets a running session survive a
// restart, today's sessions and the drain of the desktop program's focus violations.
//
// An observable state object: changed() is emitted after every change. Created on first use
// (instance()) and kept for the rest of the run; tests make their own. Time comes from
// Clock::instance() and the tick from TimerSource::instance(), both replaceable in tests.
#include <qcoro/qcorotask.h>
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/activity_log.h"
#include "app/models/focus_session.h"
#include "app/models/focus_violation.h"
#include "app/models/session_enums.h"
#include "app/providers/timer_source.h"
#include "app/utils/date_time.h"
#include "engine/async.h"
#include "engine/async_lock.h"

namespace tavix {

class DatabaseService;
class StorageService;

class FocusProvider : public QObject {
    Q_OBJECT
  public:
    explicit FocusProvider(QObject* parent = nullptr);
    ~FocusProvider() override;

    // The process-wide instance, made on first use.
    static FocusProvider& instance();
    // Stops the tick and the lifecycle hook; the object stays readable.
    void dispose();

    // ---- Read-outs ----
    FocusState state() const { return m_state; }
    FocusPhase phase() const { return m_phase; }
    const std::optional<FocusSessionModel>& session() const { return m_session; }
    std::int64_t remainingSeconds() const { return m_remainingSeconds; }
    std::int64_t totalSeconds() const { return m_totalSeconds; }
    std::int64_t focusDurationMinutes() const { return m_focusDurationMinutes; }
    std::int64_t focusBlockMinutes() const { return m_focusBlockMinutes; }
    std::int64_t shortBreakMinutes() const { return m_shortBreakMinutes; }
    std::int64_t longBreakMinutes() const { return m_longBreakMinutes; }
    SessionMode sessionMode() const { return m_sessionMode; }
    const std::string& disciplineMode() const { return m_disciplineMode; }
    std::int64_t bypassMinutes() const { return m_bypassMinutes; }
    std::int64_t completedRounds() const { return m_completedRounds; }
    std::int64_t completedToday() const;
    bool canEnforce() const { return m_canEnforce; }
    const std::optional<std::string>& activeTaskId() const { return m_activeTaskId; }
    const std::optional<std::string>& activeTaskTitle() const { return m_activeTaskTitle; }
    const std::optional<DateTime>& phaseEnd() const { return m_phaseEnd; }
    bool isTicking() const;

    std::int64_t effectiveBlockMinutes() const;
    std::int64_t totalRoundsPlanned() const;
    // Minutes of the focus round now due (the last round holds the rest of the session length).
    std::int64_t currentRoundMinutes() const;
    // Focus minutes of the running or paused session so far (whole blocks plus the running one).
    std::int64_t liveFocusMinutes() const;
    // Focus seconds of the running or paused session so far: whole blocks, and what ran of the
    // current one (also during a break asked for in it, which keeps the rest for after).
    std::int64_t sessionFocusSecondsDone() const;
    std::string timeDisplay() const;  // "MM:SS" of the remaining seconds
    bool canRequestBreak() const;
    bool canAbandonSession() const;
    // A blocking focus phase runs but this PC cannot enforce it.
    bool sessionBlockingUnavailable() const;
    std::vector<std::string> sessionBlockedApps() const { return m_sessionBlockedApps; }
    std::vector<std::string> sessionBlockedSites() const { return m_sessionBlockedSites; }
    std::vector<std::string> configuredBlockedApps() const { return m_configuredBlockedApps; }

    // Today's sessions, newest start first, and figures over them.
    // The sessions held for today that started on the local day of now (the list is read at
    // start-up and kept while the app runs, also past midnight).
    std::vector<FocusSessionModel> todaySessions() const;
    std::int64_t todayCompletedFocusPeriods() const;
    std::int64_t todayFocusMinutes() const;
    std::int64_t todayDisplayedFocusMinutes() const;
    std::int64_t todayRuleFocusPeriods() const;
    std::int64_t todayRuleFocusMinutes() const;
    std::vector<FocusViolationModel> focusViolations() const { return m_focusViolations; }

    // ---- Operations ----
    // Starts a session unless one is running or paused.
    QCoro::Task<> startSession(std::vector<std::string> blockedApps, std::vector<std::string> blockedSites,
                               std::int64_t bypassMinutes, DatabaseService& database,
                               std::string disciplineMode);
    // Pauses a running break; does nothing in a focus phase.
    void pauseSession();
    // Resumes a paused session; does nothing otherwise.
    void resumeSession();
    // A break of the given minutes during a focus phase; the focus time left is kept for after it.
    QCoro::Task<> startRequestedBreak(DatabaseService& database, std::int64_t minutes);
    // Ends a running or paused session as abandoned, when the discipline mode allows it.
    // userDisciplineMode only words the restart nudge.
    QCoro::Task<> abandonSession(DatabaseService& database, std::string userDisciplineMode);
    // Leaves the completed view.
    QCoro::Task<> finishCompletedSession();
    // Stores the post-session review.
    QCoro::Task<> classifyCompletedSession(DatabaseService& database,
                                           std::optional<std::string> aiReviewPrompt, std::string category,
                                           bool generatedByAi, std::optional<std::string> learnedSummary,
                                           double confidence, std::optional<std::string> reflection);

    void setFocusDuration(std::int64_t minutes);
    void setFocusBlockMinutes(std::int64_t minutes);  // clamped to 1 .. 180
    void setShortBreakMinutes(std::int64_t minutes);
    void setSessionMode(SessionMode mode);
    void setConfiguredBlockedApps(std::vector<std::string> apps);

    // ---- Persistence, today and violations ----
    // Rebuilds the running session from its snapshot (only while idle).
    QCoro::Task<> restoreActiveSession(StorageService& storage, DatabaseService& database);
    QCoro::Task<> loadTodaySessions(DatabaseService& database);
    void resetCloudSessionMerge() { m_cloudMergeDone = false; }
    // Drains the desktop program's queued violations (ViolationDrain), whose history inbox this
    // state takes into the stored list (newest 300) with one activity entry each.
    QCoro::Task<> refreshFocusViolations(DatabaseService& database);
    // Takes the violations other devices recorded (their activity entries, pulled from the cloud)
    // into the stored list, each once.
    QCoro::Task<> takeRecordedViolations(DatabaseService& database);
    // The id of a violation's activity entry, made from the violation's id: the same on every device.
    static std::string violationEntryId(const std::string& violationId);
    // Whether an activity entry's id was made by violationEntryId.
    static bool isViolationEntryId(const std::string& entryId);
    // Runs the phase ends that passed while the app was away (at most 12).
    QCoro::Task<> reconcileOnResume();
    QCoro::Task<> refreshCanEnforce();
    // The app came back to the foreground.
    void onResumed();

    // Another account's data was wiped from the stores: ends a session under way without recording
    // it and forgets today's sessions and the violations held of that account.
    QCoro::Task<> resetForAccountSwitch();

    // Guesses a category from a task title; the AI service installs its own at start.
    using CategoryInference = std::function<std::string(const std::string& text)>;
    static void setCategoryInference(CategoryInference inference);

    // Work started without waiting that has not ended yet (tests wait for it to reach 0).
    int backgroundWork() const { return m_background.pending(); }

  signals:
    void changed();

  private:
    void notify() { emit changed(); }
    void track(QCoro::Task<> task, const char* tag) { m_background.start(std::move(task), tag); }
    bool isCurrent(std::uint64_t generation) const { return generation == m_generation; }

    void startTimer();
    void stopTimer();
    void onTick();
    bool phaseIsDue() const;
    // Whole seconds from now to the phase end, within 0 .. total seconds (needs a phase end).
    std::int64_t secondsLeftInPhase() const;
    // The running phase ends `seconds` from now: measured on the monotonic clock, and shown (in the
    // snapshot and to the desktop program) as the wall-clock time that is then.
    void setPhaseEnd(std::int64_t seconds);
    void clearPhaseEnd();
    // After the wall clock moved: the wall-clock phase end follows the monotonic one again.
    bool followWallClockChange();
    // The session's end as recorded: its start plus the time that ran since (monotonic).
    DateTime sessionEndTime() const;
    static std::int64_t monotonicNow();
    // Completed today = today's sessions whose wasCompleted is true.
    QCoro::Task<> onPhaseComplete();
    QCoro::Task<> completeCurrentSession(bool completed, bool interrupted = false);
    QCoro::Task<> handleExpiredRestoredSession();
    void reset();
    void upsertTodaySession(const FocusSessionModel& session);
    QCoro::Task<> syncTodayStats();
    QCoro::Task<> syncNativeFocusSessionState(std::optional<bool> active = std::nullopt);
    std::int64_t projectedSessionEndEpochMs() const;
    QCoro::Task<> syncFocusModeForCurrentPhase(bool openHome = false);
    void queueFocusModeSyncForCurrentPhase(bool openHome = false);
    QCoro::Task<> activateFocusMode();
    void deactivateFocusMode();
    bool usesLauncher() const;
    // The snapshot of the running session; the task completes once it is on disk.
    QCoro::Task<> persistActiveSessionNow();
    std::string snapshotText() const;
    void persistActiveSession();
    void noteUnsaved();
    void clearPersistedActiveSession();
    // The activity entry of a session's start or end: one id per session and kind, so that an entry
    // recorded again (after a crash) replaces the first instead of adding a second.
    static std::string sessionEntryId(const std::string& sessionId, ActivityType type);
    ActivityLogModel startEntry(const FocusSessionModel& session) const;
    // At restore: the snapshot's session as stored. When its end is recorded already, the stored
    // record is taken as it is (true); its start and end entries are written when missing.
    QCoro::Task<bool> adoptStoredEnd(DatabaseService& database);
    QCoro::Task<> checkBlockingAvailability();
    QCoro::Task<> mergeCloudFocusSessions();
    // The stored violations under the violation lock: one drain at a time, so a later store never
    // drops what an earlier one added. Empty when the provider went away meanwhile.
    struct LockedViolations {
        std::shared_ptr<AsyncLock> lock;  // kept while the guard holds it
        AsyncLock::Guard guard;
        std::vector<FocusViolationModel> stored;
    };
    QCoro::Task<std::optional<LockedViolations>> lockViolations();
    // The history's take of the violation drain: the inbox's entries into the stored list and the
    // activity log, the list and the emptied inbox in one save.
    QCoro::Task<> takeViolationInbox();
    void notifyPools(std::string body, std::string event, std::string title);
    DateTime now() const;
    // A new random (version 4) UUID for sessions, activity entries and violations.
    static std::string newUuid();

    FocusState m_state = FocusState::idle;
    std::optional<FocusSessionModel> m_session;
    std::unique_ptr<PeriodicTimer> m_tickTimer;
    std::int64_t m_remainingSeconds = 0;
    std::int64_t m_totalSeconds = 0;
    std::optional<std::string> m_activeTaskId;
    std::optional<std::string> m_activeTaskTitle;
    FocusPhase m_phase = FocusPhase::focus;
    std::vector<FocusSessionModel> m_todaySessions;
    std::vector<FocusViolationModel> m_focusViolations;
    std::int64_t m_focusDurationMinutes = 25;
    std::int64_t m_focusBlockMinutes = 25;
    std::int64_t m_shortBreakMinutes = 5;
    std::int64_t m_longBreakMinutes = 15;
    SessionMode m_sessionMode = SessionMode::blocking;
    std::vector<std::string> m_configuredBlockedApps;
    std::int64_t m_completedRounds = 0;
    std::vector<std::string> m_sessionBlockedApps;
    std::vector<std::string> m_sessionBlockedSites;
    std::int64_t m_bypassMinutes = 5;
    std::string m_disciplineMode = "balanced";
    std::optional<DateTime> m_phaseEnd;
    // Monotonic nanoseconds: the phase end, and the session's start (as it would read now).
    std::optional<std::int64_t> m_phaseEndMono;
    std::optional<std::int64_t> m_sessionStartMono;
    std::optional<std::int64_t> m_savedFocusRemainder;
    bool m_cloudMergeDone = false;
    bool m_canEnforce = true;

    // Changes with every start and reset, so work that outlived its session sees it is stale.
    std::uint64_t m_generation = 0;
    bool m_disposed = false;
    // Shared so that work still holding one after the object is gone releases it safely.
    std::shared_ptr<AsyncLock> m_violationLock = std::make_shared<AsyncLock>();
    std::shared_ptr<AsyncLock> m_phaseLock = std::make_shared<AsyncLock>();
    DatabaseService* m_database = nullptr;
    StorageService* m_storage = nullptr;
    BackgroundWork m_background;
    QMetaObject::Connection m_lifecycle;
    std::uint64_t m_accountReset = 0;
    std::uint64_t m_violationConsumer = 0;
};

}  // namespace tavix
