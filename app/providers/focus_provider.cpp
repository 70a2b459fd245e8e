/*
 * Runs focus sessions as a state machine: idle, running, paused or completed, with focus rounds
 * and breaks as phases inside a session. startSession sets the fields, stores the snapshot and
 * then the records, and starts a one-second tick; when the time is up the tick calls
 * onPhaseComplete, which enters the next phase or closes the session through
 * completeCurrentSession. Phases are timed on the monotonic clock, with a wall-clock end beside it
 * for the snapshot and the reports to the desktop program. Other calls can run while a coroutine
 * waits, so after a co_await the code checks that the object is alive and, where the session
 * matters, that m_generation is unchanged; startSession and reset raise it.
 */
#include "app/providers/focus_provider.h"
#include "app/utils/app_constants.h"

#include <QRegularExpression>
#include <QString>
#include <QUuid>

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "app/models/enum_names.h"
#include "app/providers/account_switch.h"
#include "app/providers/device_bridge.h"
#include "app/providers/focus_logic.h"
#include "app/providers/pool_notices.h"
#include "app/providers/violation_drain.h"
#include "app/services/backend/backend_service.h"
#include "app/services/database/database_service.h"
#include "app/services/database/kept_writes.h"
#include "app/services/notifications/notification_service.h"
#include "app/services/sound/alarm_service.h"
#include "app/services/storage/storage_service.h"
#include "app/services/storage/unsaved_changes.h"
#include "app/services/widget/tavix_widget_service.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/text.h"
#include "engine/async.h"
#include "engine/ui/lifecycle.h"

namespace tavix {

namespace {

std::string localCategoryGuess(const std::string& text) {
    // The first matching pattern wins, so the order decides between categories: "read tax letter"
    // is Learning, not Finance. A text without a match, also an empty one, becomes Work. The words
    // are in lower case, which is why the text is lowered first.
    static const std::vector<std::pair<QRegularExpression, std::string>> patterns = {
        {QRegularExpression(R"(\b(study|learn|read|course|lesson|exam|research)\b)"), "Learning"},
        {QRegularExpression(R"(\b(gym|run|workout|health|exercise|meditat|sleep)\b)"), "Health"},
        {QRegularExpression(R"(\b(budget|money|invoice|invest|finance|bank|tax)\b)"), "Finance"},
        {QRegularExpression(R"(\b(draw|write|design|music|paint|create|video)\b)"), "Creative"},
        {QRegularExpression(R"(\b(family|home|personal|friend|relationship|errand)\b)"), "Personal"},
    };
    const QString lower = QString::fromStdString(text + " ").toLower();
    for (const auto& [re, category] : patterns) {
        if (re.match(lower).hasMatch()) return category;
    }
    return "Work";
}

// Holds the one inference function that all providers share; it starts as the local guess and
// setCategoryInference replaces it through this reference.
FocusProvider::CategoryInference& categoryInference() {
    static FocusProvider::CategoryInference f = localCategoryGuess;
    return f;
}

}  // namespace

// The three registrations capture this, so the destructor has to undo each of them before the
// object goes.
FocusProvider::FocusProvider(QObject* parent) : QObject(parent) {
    m_lifecycle =
        connect(&ui::AppLifecycle::instance(), &ui::AppLifecycle::resumed, this, [this] { onResumed(); });
    m_accountReset = AccountSwitch::add([this] { return resetForAccountSwitch(); });
    m_violationConsumer = ViolationDrain::instance().addConsumer(ViolationDrain::Consumer::history,
                                                                 [this] { return takeViolationInbox(); });
}

FocusProvider::~FocusProvider() {
    AccountSwitch::remove(m_accountReset);
    ViolationDrain::instance().removeConsumer(m_violationConsumer);
    dispose();
}

QCoro::Task<> FocusProvider::resetForAccountSwitch() {
    AliveGuard<FocusProvider> alive(this);
    // Read before reset, which sets the state to idle. It is also true for a completed session
    // that is still on show.
    const bool underWay = m_state != FocusState::idle;
    reset();
    m_todaySessions.clear();
    m_focusViolations.clear();
    m_cloudMergeDone = false;
    // Violations the desktop program queued under the previous account are not taken into this
    // account's history; those of a managed session still reach the organisation.
    auto drop = ViolationDrain::instance().dropHistory();
    co_await drop;
    if (!alive) co_return;
    if (underWay) {
        co_await NotificationService::cancelSessionEndReminder();
        if (!alive) co_return;
        // reset leaves m_sessionMode as it was, so deactivateFocusMode can still tell whether the
        // launcher was in use.
        deactivateFocusMode();
        fireAndForget(TavixWidgetService::clearFocusActive(), "[Widget] clear");
    }
    notify();
}

FocusProvider& FocusProvider::instance() {
    static FocusProvider* p = new FocusProvider();  // lives for the rest of the run
    return *p;
}

void FocusProvider::dispose() {
    // The destructor calls dispose again after an explicit call, so the second run must do
    // nothing. The flag also keeps startTimer from creating a new timer afterwards.
    if (m_disposed) return;
    m_disposed = true;
    disconnect(m_lifecycle);
    stopTimer();
    m_tickTimer.reset();
}

void FocusProvider::setCategoryInference(CategoryInference inference) {
    // An empty function brings the local guess back, so the stored one can be called without a
    // test.
    categoryInference() = inference ? std::move(inference) : CategoryInference(localCategoryGuess);
}

std::string FocusProvider::newUuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

DateTime FocusProvider::now() const {
    return DateTime::now();
}

// ---- Derived values ----

bool FocusProvider::isTicking() const {
    return m_tickTimer && m_tickTimer->isActive();
}

std::int64_t FocusProvider::effectiveBlockMinutes() const {
    return focus::effectiveBlockMinutes(m_focusDurationMinutes, m_focusBlockMinutes);
}

std::int64_t FocusProvider::totalRoundsPlanned() const {
    return focus::totalRoundsPlanned(m_focusDurationMinutes, m_focusBlockMinutes);
}

std::int64_t FocusProvider::currentRoundMinutes() const {
    // roundMinutes gives 0 once the completed rounds reach the planned number; the lower bound
    // keeps a round at one minute or more.
    return std::max<std::int64_t>(
        1, focus::roundMinutes(m_focusDurationMinutes, m_focusBlockMinutes, m_completedRounds));
}

std::int64_t FocusProvider::liveFocusMinutes() const {
    if (!m_session || (m_state != FocusState::running && m_state != FocusState::paused)) return 0;
    // The product counts full blocks and can overshoot when the last round is short: 3 rounds of
    // 25 in a 60 minute session are capped from 75 to 60. With two rounds done and 360 seconds of
    // the third gone, the result is 50 + 6 = 56.
    const std::int64_t done = std::min(m_completedRounds * effectiveBlockMinutes(),
                                       std::max<std::int64_t>(0, m_focusDurationMinutes));
    if (m_phase != FocusPhase::focus) return done;
    return done + std::clamp<std::int64_t>(m_totalSeconds - m_remainingSeconds, 0, m_totalSeconds) / 60;
}

std::int64_t FocusProvider::sessionFocusSecondsDone() const {
    if (!m_session || (m_state != FocusState::running && m_state != FocusState::paused)) return 0;
    std::int64_t done = 0;
    for (std::int64_t k = 0; k < m_completedRounds; ++k)
        done += focus::roundMinutes(m_focusDurationMinutes, m_focusBlockMinutes, k) * 60;
    // The current round is measured against its full planned length, so the part done before a
    // requested break counts during the break and after it. In a 1500 second round left with 900
    // to go, the break shows 600; once focus is back and 800 remain, it is 700.
    const std::int64_t round = currentRoundMinutes() * 60;
    if (m_phase == FocusPhase::focus)
        done += std::clamp<std::int64_t>(round - m_remainingSeconds, 0, round);
    else if (m_savedFocusRemainder)
        done += std::clamp<std::int64_t>(round - *m_savedFocusRemainder, 0, round);
    return std::clamp<std::int64_t>(done, 0, std::max<std::int64_t>(0, m_focusDurationMinutes) * 60);
}

std::string FocusProvider::timeDisplay() const {
    return focus::timeDisplay(m_remainingSeconds);
}

bool FocusProvider::canRequestBreak() const {
    return m_session && (m_state == FocusState::running || m_state == FocusState::paused) &&
           m_phase == FocusPhase::focus;
}

bool FocusProvider::canAbandonSession() const {
    // With no session under way there is nothing to hold on to, so abandoning is allowed and
    // simply clears the view. Under way, beast refuses in every phase and strict only during
    // focus, which leaves its breaks as the way out.
    if (!m_session || (m_state != FocusState::running && m_state != FocusState::paused)) return true;
    if (m_disciplineMode == "beast") return false;
    if (m_disciplineMode == "strict" && m_phase == FocusPhase::focus) return false;
    return true;
}

bool FocusProvider::sessionBlockingUnavailable() const {
    // Rests on the last answer stored by checkBlockingAvailability. It is false during breaks and
    // for a session that blocks nothing.
    return m_session && (m_state == FocusState::running || m_state == FocusState::paused) &&
           m_phase == FocusPhase::focus &&
           (!m_sessionBlockedApps.empty() || !m_sessionBlockedSites.empty()) && !m_canEnforce;
}

// The day is tested on reading, so sessions of an earlier day drop out after midnight without the
// list being cleaned. A session counts for the day it started, even when it ends on the next.
std::vector<FocusSessionModel> FocusProvider::todaySessions() const {
    const std::int64_t today = localDayNumber(now());
    std::vector<FocusSessionModel> out;
    for (const auto& s : m_todaySessions)
        if (localDayNumber(s.startedAt) == today) out.push_back(s);
    return out;
}

std::int64_t FocusProvider::completedToday() const {
    const auto today = todaySessions();
    return std::count_if(today.begin(), today.end(),
                         [](const FocusSessionModel& s) { return s.wasCompleted; });
}

std::int64_t FocusProvider::todayCompletedFocusPeriods() const {
    const auto today = todaySessions();
    // Counts session records, of which the list keeps one per id, so a session of three rounds
    // adds one.
    return std::count_if(today.begin(), today.end(), [](const FocusSessionModel& s) {
        return s.wasCompleted && s.phase == FocusPhase::focus;
    });
}

std::int64_t FocusProvider::todayFocusMinutes() const {
    std::int64_t sum = 0;
    for (const auto& s : todaySessions()) {
        if (s.wasCompleted && s.phase == FocusPhase::focus) sum += s.creditedFocusMinutes();
    }
    return sum;
}

std::int64_t FocusProvider::todayDisplayedFocusMinutes() const {
    // Adds finished sessions to the live part, which is 0 unless a session is running or paused.
    return todayFocusMinutes() + liveFocusMinutes();
}

std::int64_t FocusProvider::todayRuleFocusPeriods() const {
    const auto today = todaySessions();
    return std::count_if(today.begin(), today.end(), [](const FocusSessionModel& s) {
        return s.wasCompleted && s.phase == FocusPhase::focus && isRuleGeneratedFocusSession(s);
    });
}

std::int64_t FocusProvider::todayRuleFocusMinutes() const {
    std::int64_t sum = 0;
    for (const auto& s : todaySessions()) {
        if (s.wasCompleted && s.phase == FocusPhase::focus && isRuleGeneratedFocusSession(s))
            sum += s.creditedFocusMinutes();
    }
    return sum;
}

// ---- Setters ----

void FocusProvider::setFocusDuration(std::int64_t minutes) {
    // Stored as given, since the round arithmetic clamps when it reads it. That arithmetic uses
    // the field directly, so a change during a session also changes the rounds still to come.
    m_focusDurationMinutes = minutes;
    notify();
}

void FocusProvider::setFocusBlockMinutes(std::int64_t minutes) {
    // The session length is not applied here but on reading, so a block of 50 under a 25 minute
    // session acts as 25 and is 50 again once the session is made longer.
    m_focusBlockMinutes = std::clamp<std::int64_t>(minutes, 1, 180);
    notify();
}

void FocusProvider::setShortBreakMinutes(std::int64_t minutes) {
    m_shortBreakMinutes = minutes;
    notify();
}

void FocusProvider::setSessionMode(SessionMode mode) {
    m_sessionMode = mode;
    notify();
}

void FocusProvider::setConfiguredBlockedApps(std::vector<std::string> apps) {
    m_configuredBlockedApps = std::move(apps);
    notify();
}

// ---- Timer ----

void FocusProvider::startTimer() {
    if (m_disposed) return;
    // Created on first use and then reused; stopping it before each start leaves one tick running
    // however often this is called.
    if (!m_tickTimer) m_tickTimer = TimerSource::instance().createTimer();
    m_tickTimer->stop();
    m_tickTimer->start(std::chrono::seconds(1), [this] { onTick(); });
}

void FocusProvider::stopTimer() {
    if (m_tickTimer) m_tickTimer->stop();
}

void FocusProvider::onTick() {
    if (m_phaseEnd) {
        // Worked out from the phase end instead of counted down, so late or missed ticks do not
        // lengthen the phase.
        m_remainingSeconds = secondsLeftInPhase();
        // The snapshot and the desktop program hold the end as wall-clock time, so both need the
        // new value after the clock was moved. In the last second this is left out, because the
        // phase change below sets a new end.
        if (m_remainingSeconds >= 1 && followWallClockChange()) {
            persistActiveSession();
            track(syncNativeFocusSessionState(), "[Focus] report");
        }
    } else if (m_remainingSeconds > 0) {
        // Without a phase end the tick itself is the measure, one second at a time.
        --m_remainingSeconds;
    }
    if (m_remainingSeconds < 1) {
        // Stopped first, or further ticks would start more phase changes while this one is
        // waiting.
        stopTimer();
        track(onPhaseComplete(), "[Focus] phase end");
        return;
    }
    notify();
}

// ---- Start ----

QCoro::Task<> FocusProvider::startSession(std::vector<std::string> blockedApps,
                                          std::vector<std::string> blockedSites, std::int64_t bypassMinutes,
                                          DatabaseService& database, std::string disciplineMode) {
    if (m_session && (m_state == FocusState::running || m_state == FocusState::paused)) co_return;
    AliveGuard<FocusProvider> alive(this);
    m_database = &database;
    if (!m_storage) {
        m_storage = co_await StorageService::getInstance();
        if (!alive) co_return;
        // Tested again because another call may have started a session while the preferences were
        // being opened.
        if (m_session && (m_state == FocusState::running || m_state == FocusState::paused)) co_return;
    }
    // From here on, coroutines of an earlier session fail their isCurrent test and leave the new
    // session alone.
    const std::uint64_t gen = ++m_generation;
    m_activeTaskId.reset();
    m_activeTaskTitle.reset();
    m_phase = FocusPhase::focus;
    m_completedRounds = 0;
    m_savedFocusRemainder.reset();
    m_sessionBlockedApps = std::move(blockedApps);
    m_sessionBlockedSites = std::move(blockedSites);
    m_bypassMinutes = bypassMinutes;
    m_disciplineMode = AppConstants::normalizeMode(disciplineMode);

    const DateTime started = now();
    FocusSessionModel s;
    s.id = newUuid();
    s.durationMinutes = m_focusDurationMinutes;
    // The clamped block is recorded, not the setting, so the record matches the rounds that run: a
    // 20 minute session with a block of 25 stores 20.
    s.focusBlockMinutes = effectiveBlockMinutes();
    s.shortBreakMinutes = m_shortBreakMinutes;
    s.longBreakMinutes = m_longBreakMinutes;
    s.sessionMode = m_sessionMode;
    s.pomodoroRoundIndex = 0;
    s.phase = FocusPhase::focus;
    s.startedAt = started;
    m_session = s;
    // No round is completed yet, so this is the length of round 0: 1500 seconds for a block of 25.
    // The total has to be set before setPhaseEnd uses it.
    m_totalSeconds = m_remainingSeconds = currentRoundMinutes() * 60;
    m_sessionStartMono = monotonicNow();
    setPhaseEnd(m_totalSeconds);
    m_state = FocusState::running;

    // The snapshot is on disk before anything of the session is: a crash at any later point leaves
    // a snapshot, and the restore ends the session (a record without one would never end).
    co_await persistActiveSessionNow();
    if (!alive || !isCurrent(gen)) co_return;
    co_await database.insertFocusSession(s);
    if (!alive || !isCurrent(gen)) co_return;
    ActivityLogModel entry = startEntry(s);
    co_await database.insertActivityLog(std::move(entry));
    if (!alive || !isCurrent(gen)) co_return;
    upsertTodaySession(*m_session);
    co_await syncTodayStats();
    if (!alive || !isCurrent(gen)) co_return;

    SoundService::playEvent(SoundEvent::intervention);  // no haptics on the desktop
    co_await syncNativeFocusSessionState();
    if (!alive || !isCurrent(gen)) co_return;
    co_await activateFocusMode();
    if (!alive || !isCurrent(gen)) co_return;

    persistActiveSession();
    noteUnsaved();
    // The phase end was fixed before the waits above, so the time they took is already part of the
    // round and shows at the first tick.
    startTimer();
    // Not awaited, so the session does not wait for the readiness check, which is left out when
    // there is nothing to block.
    if (!m_sessionBlockedApps.empty() || !m_sessionBlockedSites.empty())
        track(checkBlockingAvailability(), "[Focus] blocking check");
    fireAndForget(
        NotificationService::scheduleSessionEndReminder(started.plusMinutes(m_focusDurationMinutes)),
        "[Notifications] reminder");
    notifyPools("A pool member started a focus session.", "focus_started", "Focus session started");
    fireAndForget(TavixWidgetService::setFocusActive(m_remainingSeconds), "[Widget] set");
    notify();
}

QCoro::Task<> FocusProvider::checkBlockingAvailability() {
    AliveGuard<FocusProvider> alive(this);
    const bool can = co_await bridge::canEnforce();
    if (!alive) co_return;
    // sessionBlockingUnavailable reads this value, so notify has to follow for the screen to show
    // a change.
    m_canEnforce = can;
    if (!can)
        fireAndForget(RuleNotifications::notifyBlockingUnavailable("Your focus session"), "[Notifications]");
    notify();
}

// ---- Phase ends ----

std::int64_t FocusProvider::monotonicNow() {
    return Clock::instance().monotonicNanos();
}

// Records the same moment on both clocks. The monotonic end, in nanoseconds, measures the phase;
// the wall-clock end goes into the snapshot, because a monotonic reading has no meaning after a
// restart of the PC.
void FocusProvider::setPhaseEnd(std::int64_t seconds) {
    m_phaseEnd = now().plusSeconds(seconds);
    m_phaseEndMono = monotonicNow() + seconds * 1'000'000'000;
}

void FocusProvider::clearPhaseEnd() {
    m_phaseEnd.reset();
    m_phaseEndMono.reset();
}

bool FocusProvider::followWallClockChange() {
    if (!m_phaseEnd || !m_phaseEndMono) return false;
    // Converts the time left to microseconds and places the end that far from the present wall
    // clock. With 600 seconds left and the clock set one hour ahead, the new end differs from the
    // old by 3600 seconds and replaces it; the time left stays 600.
    const std::int64_t leftMicros = (*m_phaseEndMono - monotonicNow()) / 1000;
    const DateTime wallEnd = now() + Micros(leftMicros);
    // Two seconds of slack: the two clocks are read one after the other.
    if (std::llabs((wallEnd - *m_phaseEnd).count()) < 2'000'000) return false;
    m_phaseEnd = wallEnd;
    return true;
}

DateTime FocusProvider::sessionEndTime() const {
    if (!m_session || !m_sessionStartMono) return now();
    // The start plus the time that passed on the monotonic clock, breaks and pauses included. A
    // session begun at 10:00 that ran 70 minutes ends at 11:10 even if the clock was set back
    // meanwhile. Without a monotonic start the present time has to do.
    const std::int64_t ranMicros = std::max<std::int64_t>(0, (monotonicNow() - *m_sessionStartMono) / 1000);
    return m_session->startedAt + Micros(ranMicros);
}

std::int64_t FocusProvider::secondsLeftInPhase() const {
    // The wall clock may be moved by the user or the network; the phase runs on the monotonic one.
    const std::int64_t left = m_phaseEndMono ? (*m_phaseEndMono - monotonicNow()) / 1'000'000'000
                                             : focus::wholeSecondsUntil(*m_phaseEnd, now());
    // Either phase end must be set before this is called, as onTick and pauseSession check. Parts
    // of a second are dropped, so 1.9 seconds left give 1, and the total caps the result.
    return std::clamp<std::int64_t>(left, 0, std::max<std::int64_t>(0, m_totalSeconds));
}

bool FocusProvider::phaseIsDue() const {
    if (!m_session || m_state != FocusState::running) return false;
    // Uses the same limit as onTick, less than one whole second. The monotonic end comes first,
    // then the wall-clock end, and the plain counter only when neither is set.
    if (m_phaseEndMono) return (*m_phaseEndMono - monotonicNow()) / 1'000'000'000 < 1;
    return m_phaseEnd ? focus::wholeSecondsUntil(*m_phaseEnd, now()) < 1 : m_remainingSeconds < 1;
}

QCoro::Task<> FocusProvider::onPhaseComplete() {
    AliveGuard<FocusProvider> alive(this);
    // One phase end at a time: the tick and a catch-up may both see the same expiry.
    const auto phaseLock = m_phaseLock;
    // Held until the coroutine returns. A second call for the same expiry waits here, then finds
    // the new phase not yet due and leaves through the branch below.
    auto lock = co_await phaseLock->lock();
    if (!alive) co_return;
    // A phase end belongs to a running session whose phase has run out; any other does nothing.
    if (!phaseIsDue()) {
        // onTick stopped the timer before calling, so a phase that is not due after all would
        // stand still without this restart.
        if (m_session && m_state == FocusState::running && !isTicking()) startTimer();
        notify();
        co_return;
    }
    const std::uint64_t gen = m_generation;
    if (m_phase == FocusPhase::focus) {
        // Raised before the comparison, so it counts the round that just ended. In a plan of three
        // rounds, 1 and 2 lead to a break and 3 completes the session.
        ++m_completedRounds;
        m_session->pomodoroRoundIndex = m_completedRounds;
        if (m_completedRounds < totalRoundsPlanned()) {
            // A remainder belongs to a round cut by a requested break. This round has run out, and
            // a value left over would shorten the next one.
            m_savedFocusRemainder.reset();
            // Rounds 4, 8 and so on earn the long break. projectedSessionEnd applies the same
            // rule, and the reported end is wrong if only one of them changes.
            const bool longBreak = m_completedRounds % 4 == 0;
            m_phase = longBreak ? FocusPhase::longBreak : FocusPhase::shortBreak;
            m_totalSeconds = m_remainingSeconds = (longBreak ? m_longBreakMinutes : m_shortBreakMinutes) * 60;
            // The phase, its length and its end are all set before the first wait, so code that
            // runs meanwhile sees one consistent phase.
            setPhaseEnd(m_totalSeconds);
            co_await syncNativeFocusSessionState();
            if (!alive || !isCurrent(gen)) co_return;
            co_await syncFocusModeForCurrentPhase(false);
            if (!alive || !isCurrent(gen)) co_return;
            persistActiveSession();
            AlarmService::instance().playSessionEnd();
            if (longBreak) {
                notifyPools("A pool member reached a long break.", "focus_break_started",
                            "Long break started");
            } else {
                notifyPools("A pool member reached a break.", "focus_break_started", "Break started");
            }
            startTimer();
        } else {
            // The state stays running until the record is stored. In that time completedAt tells
            // abandonSession that this session has already been recorded.
            co_await completeCurrentSession(true);
            if (!alive || !isCurrent(gen)) co_return;
            m_state = FocusState::completed;
            clearPhaseEnd();
            deactivateFocusMode();
            AlarmService::instance().playSessionEnd();
            co_await NotificationService::cancelSessionEndReminder();
            if (!alive) co_return;
            fireAndForget(NotificationService::notifySessionEnd(m_activeTaskTitle), "[Notifications]");
            notifyPools("A pool member completed a focus session.", "focus_completed",
                        "Focus session completed");
            fireAndForget(TavixWidgetService::clearFocusActive(), "[Widget] clear");
        }
    } else {
        std::int64_t next = currentRoundMinutes() * 60;
        // A requested break does not raise the completed rounds, so the same round goes on with
        // what it had left: 900 seconds instead of a fresh 1500. After a planned break the next
        // round starts at full length.
        if (m_savedFocusRemainder) {
            next = *m_savedFocusRemainder;
            m_savedFocusRemainder.reset();
        }
        m_phase = FocusPhase::focus;
        m_totalSeconds = m_remainingSeconds = next;
        setPhaseEnd(next);
        co_await syncNativeFocusSessionState();
        if (!alive || !isCurrent(gen)) co_return;
        co_await syncFocusModeForCurrentPhase(usesLauncher());
        if (!alive || !isCurrent(gen)) co_return;
        persistActiveSession();
        AlarmService::instance().playBreakEnd();
        fireAndForget(NotificationService::notifyBreakEnd(), "[Notifications]");
        notifyPools("A pool member returned from break.", "focus_resumed", "Focus resumed");
        startTimer();
    }
    notify();
}

QCoro::Task<> FocusProvider::completeCurrentSession(bool completed, bool interrupted) {
    if (!m_session || !m_database) co_return;
    AliveGuard<FocusProvider> alive(this);
    DatabaseService& db = *m_database;
    // The length that ran, whatever the wall clock did meanwhile.
    const DateTime at = sessionEndTime();
    // This reference is used only up to the first co_await. During a wait reset may empty
    // m_session, so the code after it works on the copy.
    FocusSessionModel& s = *m_session;
    // Set before anything is awaited, because abandonSession uses completedAt to avoid recording
    // the session a second time.
    s.completedAt = at;
    s.wasCompleted = completed;
    s.wasInterrupted = interrupted;
    s.xpEarned = completed ? 30 : 0;
    // A category already chosen is kept; only a blank one is inferred, from the session's own task
    // title or else the active one.
    if (text::trimBlanks(s.category.value_or("")).empty()) {
        const std::optional<std::string>& title = s.taskTitle ? s.taskTitle : m_activeTaskTitle;
        s.category = categoryInference()(title.value_or(""));
    }
    const FocusSessionModel snapshot = s;
    co_await db.insertFocusSession(snapshot);
    if (!alive) co_return;
    upsertTodaySession(snapshot);
    std::string details = completed ? "Completed focus session" : "Abandoned focus session";
    if (m_activeTaskTitle) details += " for " + *m_activeTaskTitle;
    const ActivityType endType = completed ? ActivityType::focusCompleted : ActivityType::focusAbandoned;
    // The id is derived from the session and the kind of ending, so writing the same ending again
    // names the same entry.
    ActivityLogModel entry{.id = sessionEntryId(snapshot.id, endType),
                           .timestamp = at,
                           .type = completed ? ActivityType::focusCompleted : ActivityType::focusAbandoned,
                           .relatedEntityId = snapshot.id,
                           .details = details,
                           .xpEarned = completed ? 30 : 0};
    co_await db.insertActivityLog(std::move(entry));
    if (!alive) co_return;
    CloudRow context = CloudRow::object();
    context["taskId"] = json::optionalTextJson(m_activeTaskId);
    context["taskTitle"] = json::optionalTextJson(m_activeTaskTitle);
    context["phase"] = std::string(enumName(snapshot.phase));
    context["wasInterrupted"] = interrupted;
    context["sessionMode"] = std::string(enumName(m_sessionMode));
    context["pomodoroRoundsCompleted"] = m_completedRounds;
    std::string signal = completed ? "focus_completed" : "focus_abandoned";
    const double minutes = static_cast<double>(snapshot.creditedFocusMinutes());
    co_await BackendService::instance().insertBehaviorSignal(std::move(context), std::move(signal), minutes);
    if (!alive) co_return;
    // Runs after the session was written, so that the daily figures are recomputed with it.
    co_await syncTodayStats();
    if (!alive) co_return;
    noteUnsaved();
    // The push service's tags and triggers are inert on this build.
}

// Records and preferences the disk refused land when it allows; the focus screen says so meanwhile.
void FocusProvider::noteUnsaved() {
    UnsavedChanges& changes = UnsavedChanges::instance();
    changes.noteChange(ChangePlace::focus, keptwrites::kSource, u"This session");
    changes.noteChange(ChangePlace::focus, PreferencesStore::kSource, u"This session");
}

// ---- Breaks, pause, resume ----

QCoro::Task<> FocusProvider::startRequestedBreak(DatabaseService& database, std::int64_t minutes) {
    if (!canRequestBreak()) co_return;
    m_database = &database;
    // Zero or negative minutes mean the configured short break, and 5 when that is not positive
    // either.
    if (minutes < 1) minutes = m_shortBreakMinutes;
    if (minutes < 1) minutes = 5;
    stopTimer();
    // Saved before the next lines put the break's length in its place; onPhaseComplete returns to
    // it when the break ends.
    m_savedFocusRemainder = m_remainingSeconds;
    m_phase = FocusPhase::shortBreak;
    m_totalSeconds = m_remainingSeconds = minutes * 60;
    setPhaseEnd(m_totalSeconds);
    // The state is set before the calls below, since the launcher sync and the report read it. It
    // also sets a paused session running again.
    m_state = FocusState::running;
    queueFocusModeSyncForCurrentPhase(false);
    track(syncNativeFocusSessionState(), "[Focus] report");
    persistActiveSession();
    startTimer();
    notifyPools("A pool member started a " + std::to_string(minutes) + "m break.", "focus_break_started",
                "Break started");
    notify();
}

void FocusProvider::pauseSession() {
    // Focus rounds cannot be paused, only breaks; interrupting a round is what startRequestedBreak
    // is for.
    if (m_phase == FocusPhase::focus) return;
    if (!m_session || m_state != FocusState::running) return;
    stopTimer();
    // The count is fixed before the end is cleared. Without an end in the snapshot, decodeSnapshot
    // takes the stored seconds, so a pause does not run down while the program is closed.
    if (m_phaseEnd) {
        m_remainingSeconds = secondsLeftInPhase();
        clearPhaseEnd();
    }
    m_state = FocusState::paused;
    queueFocusModeSyncForCurrentPhase(false);
    track(syncNativeFocusSessionState(), "[Focus] report");
    persistActiveSession();
    notify();
}

void FocusProvider::resumeSession() {
    if (m_state != FocusState::paused || !m_session) return;
    m_state = FocusState::running;
    // A new end is built from the frozen count, so a break paused with 120 seconds left has 120
    // left after any pause.
    if (!m_phaseEnd) setPhaseEnd(m_remainingSeconds);
    queueFocusModeSyncForCurrentPhase(usesLauncher());
    track(syncNativeFocusSessionState(), "[Focus] report");
    persistActiveSession();
    startTimer();
    notify();
}

// ---- Abandon, finish, review ----

QCoro::Task<> FocusProvider::abandonSession(DatabaseService& database, std::string userDisciplineMode) {
    // A refusal by the discipline mode is silent: the call returns and the session goes on.
    if (!canAbandonSession()) co_return;
    AliveGuard<FocusProvider> alive(this);
    m_database = &database;
    const std::uint64_t gen = m_generation;
    stopTimer();
    co_await NotificationService::cancelSessionEndReminder();
    if (!alive || !isCurrent(gen)) co_return;
    // Only a session still under way is recorded as abandoned; one whose completion has been
    // recorded (also while that is still being stored) keeps it.
    const bool underWay = m_state == FocusState::running || m_state == FocusState::paused;
    if (m_session && underWay && !m_session->completedAt) {
        // Has to come before reset, since it needs the session, the task title and the completed
        // rounds.
        co_await completeCurrentSession(false, true);
        if (!alive || !isCurrent(gen)) co_return;
        fireAndForget(
            NotificationService::schedulePostInterruptionNudge(userDisciplineMode, m_activeTaskTitle),
            "[Notifications]");
        notifyPools("A pool member stopped a focus session.", "focus_stopped", "Focus session stopped");
    }
    deactivateFocusMode();
    fireAndForget(TavixWidgetService::clearFocusActive(), "[Widget] clear");
    // Raises the generation, so a report still waiting for the desktop program will not touch a
    // later session's snapshot.
    reset();
    notify();
}

QCoro::Task<> FocusProvider::finishCompletedSession() {
    // Only the completed view is left this way; a session under way is ended by abandon.
    if (m_state != FocusState::completed) co_return;
    AliveGuard<FocusProvider> alive(this);
    const std::uint64_t gen = m_generation;
    co_await NotificationService::cancelSessionEndReminder();
    if (!alive || !isCurrent(gen) || m_state != FocusState::completed) co_return;
    // Only fields are left to clear: the snapshot, the launcher and the desktop report were dealt
    // with by deactivateFocusMode on completion.
    reset();
    notify();
}

QCoro::Task<> FocusProvider::classifyCompletedSession(DatabaseService& database,
                                                      std::optional<std::string> aiReviewPrompt,
                                                      std::string category, bool generatedByAi,
                                                      std::optional<std::string> learnedSummary,
                                                      double confidence,
                                                      std::optional<std::string> reflection) {
    // Needs the session that finishCompletedSession clears, so the classification has to start
    // before that call.
    if (!m_session) co_return;
    AliveGuard<FocusProvider> alive(this);
    m_database = &database;
    m_session->category = category;
    m_session->reflection = reflection;
    m_session->aiReviewPrompt = aiReviewPrompt;
    // Copied because m_session may be emptied or replaced during the waits. The summary, the
    // confidence and the AI flag go only into the signal below, not into the session record.
    const FocusSessionModel s = *m_session;
    co_await database.insertFocusSession(s);
    if (!alive) co_return;
    upsertTodaySession(s);
    CloudRow context = CloudRow::object();
    context["sessionId"] = s.id;
    context["category"] = category;
    context["reflection"] = json::optionalTextJson(reflection);
    context["aiReviewPrompt"] = json::optionalTextJson(aiReviewPrompt);
    context["learnedSummary"] = json::optionalTextJson(learnedSummary);
    context["classificationConfidence"] = confidence;
    context["generatedByAi"] = generatedByAi;
    std::string signal = "focus_classified";
    const double minutes = static_cast<double>(s.creditedFocusMinutes());
    co_await BackendService::instance().insertBehaviorSignal(std::move(context), std::move(signal), minutes);
    if (!alive) co_return;
    notify();
}

void FocusProvider::reset() {
    // Makes waiting coroutines of the old session stop at their isCurrent test. The session mode,
    // the discipline mode and the durations stay, and neither the stored snapshot nor the desktop
    // program is told; that is left to the callers.
    ++m_generation;
    stopTimer();
    m_state = FocusState::idle;
    m_session.reset();
    m_remainingSeconds = 0;
    m_totalSeconds = 0;
    m_activeTaskId.reset();
    m_activeTaskTitle.reset();
    m_phase = FocusPhase::focus;
    m_completedRounds = 0;
    m_sessionBlockedApps = {};
    clearPhaseEnd();
    m_sessionStartMono.reset();
    m_savedFocusRemainder.reset();
}

// ---- Today ----

void FocusProvider::upsertTodaySession(const FocusSessionModel& session) {
    // Replaces the entry with the same id, so the start, the end and the classification of a
    // session share one entry.
    auto it = std::find_if(m_todaySessions.begin(), m_todaySessions.end(),
                           [&](const FocusSessionModel& s) { return s.id == session.id; });
    if (it != m_todaySessions.end()) {
        *it = session;
    } else {
        m_todaySessions.push_back(session);
    }
    std::stable_sort(m_todaySessions.begin(), m_todaySessions.end(),
                     [](const FocusSessionModel& a, const FocusSessionModel& b) {
                         return a.startedAt.isAfter(b.startedAt);
                     });
}

QCoro::Task<> FocusProvider::syncTodayStats() {
    if (!m_database) co_return;
    co_await m_database->recomputeDailyFocusStats(now());
}

// ---- Desktop program and launcher ----

bool FocusProvider::usesLauncher() const {
    return m_sessionMode == SessionMode::minimalist || m_sessionMode == SessionMode::both;
}

std::int64_t FocusProvider::projectedSessionEndEpochMs() const {
    // A paused session has no foreseeable end, and without a phase end there is nothing to project
    // from; both report 0.
    if (!m_phaseEnd || m_state == FocusState::paused) return 0;
    return focus::projectedSessionEnd({.phaseEnd = *m_phaseEnd,
                                       .completedRounds = m_completedRounds,
                                       .inFocus = m_phase == FocusPhase::focus,
                                       .focusDurationMinutes = m_focusDurationMinutes,
                                       .focusBlockMinutes = m_focusBlockMinutes,
                                       .shortBreakMinutes = m_shortBreakMinutes,
                                       .longBreakMinutes = m_longBreakMinutes})
        .millisecondsSinceEpoch();
}

QCoro::Task<> FocusProvider::syncNativeFocusSessionState(std::optional<bool> activeArg) {
    AliveGuard<FocusProvider> alive(this);
    const std::uint64_t gen = m_generation;
    // Without an argument a completed session still counts as active, because its state is not
    // idle; callers that end one pass false.
    const bool active = activeArg.value_or(m_state != FocusState::idle && m_session.has_value());
    FocusSessionReport r;
    r.active = active;
    r.phase = std::string(enumName(m_phase));
    r.paused = m_state == FocusState::paused;
    if (active) {
        r.taskTitle = m_activeTaskTitle.value_or("Focus session");
        r.disciplineMode = m_disciplineMode;
        r.remainingSeconds = m_remainingSeconds;
        r.totalSeconds = m_totalSeconds;
        if (m_phaseEnd) r.phaseEndsAtEpochMs = m_phaseEnd->millisecondsSinceEpoch();
        r.sessionEndsAtEpochMs = projectedSessionEndEpochMs();
        r.blockedApps = m_sessionBlockedApps;
    }
    co_await bridge::syncFocusSessionState(std::move(r));
    // A report that outlived its session must not touch the snapshot of the next one.
    if (!alive || !isCurrent(gen)) co_return;
    if (active) {
        // Written after the report has returned, from the fields as they are then, which may be
        // newer than what was reported.
        persistActiveSession();
    } else {
        clearPersistedActiveSession();
    }
}

QCoro::Task<> FocusProvider::syncFocusModeForCurrentPhase(bool openHome) {
    if (!usesLauncher()) co_return;
    const bool enabled = m_state != FocusState::idle && m_session.has_value();
    // The launcher stays enabled through breaks and pauses; the home view is asked for only while
    // a focus round is running.
    const bool home = enabled && openHome && m_phase == FocusPhase::focus && m_state == FocusState::running;
    co_await bridge::setLauncherEnabled(enabled, home);
}

void FocusProvider::queueFocusModeSyncForCurrentPhase(bool openHome) {
    track(syncFocusModeForCurrentPhase(openHome), "[Focus] launcher");
}

QCoro::Task<> FocusProvider::activateFocusMode() {
    if (!usesLauncher()) co_return;
    co_await bridge::setLauncherEnabled(true, true);
}

void FocusProvider::deactivateFocusMode() {
    if (usesLauncher()) track(bridge::setLauncherEnabled(false, false), "[Focus] launcher");
    // False is passed explicitly, since a completed session is not idle and would otherwise be
    // reported as active.
    track(syncNativeFocusSessionState(false), "[Focus] report");
    // Also cleared here because a caller such as abandonSession resets right afterwards; a report
    // still waiting then returns before it reaches its own clearing.
    clearPersistedActiveSession();
}

// ---- Snapshot ----

std::string FocusProvider::sessionEntryId(const std::string& sessionId, ActivityType type) {
    static const QUuid kNamespace(QStringLiteral("6ba7b811-9dad-11d1-80b4-00c04fd430c8"));  // URL
    // The id is computed from this text, so the same session and type give the same id each time.
    // Changing the wording or an enumerator's name would give existing entries different ids.
    const std::string name = "tavix://focus-session/" + sessionId + "/" + std::string(enumName(type));
    return QUuid::createUuidV5(kNamespace, QByteArray::fromStdString(name))
        .toString(QUuid::WithoutBraces)
        .toStdString();
}

std::string FocusProvider::violationEntryId(const std::string& violationId) {
    static const QUuid kNamespace(QStringLiteral("6ba7b811-9dad-11d1-80b4-00c04fd430c8"));  // URL
    // The path differs from the one for sessions, which keeps a violation and a session with equal
    // ids apart.
    const std::string name = "tavix://focus-violation/" + violationId;
    return QUuid::createUuidV5(kNamespace, QByteArray::fromStdString(name))
        .toString(QUuid::WithoutBraces)
        .toStdString();
}

bool FocusProvider::isViolationEntryId(const std::string& entryId) {
    // Made ids are name-based (version 5); the entries logged before them had random ids.
    return QUuid::fromString(QString::fromStdString(entryId)).version() == QUuid::Sha1;
}

ActivityLogModel FocusProvider::startEntry(const FocusSessionModel& session) const {
    return ActivityLogModel{.id = sessionEntryId(session.id, ActivityType::focusStarted),
                            .timestamp = session.startedAt,
                            .type = ActivityType::focusStarted,
                            .relatedEntityId = session.id,
                            .details = "Started a focus session",
                            .xpEarned = 0};
}

std::string FocusProvider::snapshotText() const {
    focus::FocusSnapshot s;
    // Requires a session; both callers test m_session first.
    s.session = *m_session;
    s.state = m_state;
    s.phase = m_phase;
    s.phaseEndsAt = m_phaseEnd;
    s.remainingSeconds = m_remainingSeconds;
    s.totalSeconds = m_totalSeconds;
    s.focusDurationMinutes = m_focusDurationMinutes;
    s.focusBlockMinutes = m_focusBlockMinutes;
    s.shortBreakMinutes = m_shortBreakMinutes;
    s.longBreakMinutes = m_longBreakMinutes;
    s.sessionMode = m_sessionMode;
    s.completedRounds = m_completedRounds;
    s.blockedApps = m_sessionBlockedApps;
    s.blockedSites = m_sessionBlockedSites;
    s.bypassMinutes = m_bypassMinutes;
    s.disciplineMode = m_disciplineMode;
    s.activeTaskId = m_activeTaskId;
    s.activeTaskTitle = m_activeTaskTitle;
    return focus::encodeSnapshot(s);
}

// Waits for the store, unlike persistActiveSession, which startSession needs before it writes its
// records. With nothing to save it hands over to that method, which clears the snapshot or logs
// that the preferences are not open.
QCoro::Task<> FocusProvider::persistActiveSessionNow() {
    if (m_state == FocusState::idle || !m_session || !m_storage) {
        persistActiveSession();
        co_return;
    }
    std::string text = snapshotText();
    co_await m_storage->setActiveFocusSessionJson(std::move(text));
}

void FocusProvider::persistActiveSession() {
    // An idle provider must leave no snapshot behind, or the next restore would find a session
    // that has ended.
    if (m_state == FocusState::idle || !m_session) {
        clearPersistedActiveSession();
        return;
    }
    if (!m_storage) {
        log::debug("[Focus] persist error: preferences not open");
        return;
    }
    // The store takes the value at once; the write to disk finishes on its own.
    fireAndForget(m_storage->setActiveFocusSessionJson(snapshotText()), "[Focus] persist");
}

void FocusProvider::clearPersistedActiveSession() {
    if (!m_storage) return;
    fireAndForget(m_storage->clearActiveFocusSession(), "[Focus] clear snapshot");
}

// ---- Pools ----

void FocusProvider::notifyPools(std::string body, std::string event, std::string title) {
    // Sent without waiting, so a slow or failed pool notice does not hold up the session.
    fireAndForget(PoolNotices::send(std::move(body), std::move(event), std::move(title)),
                  "[FCM] pool notice");
}

}  // namespace tavix
