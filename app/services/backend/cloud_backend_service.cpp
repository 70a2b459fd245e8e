#include "app/services/backend/cloud_backend_service.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "app/models/enum_names.h"
#include "app/models/session_enums.h"
#include "app/services/backend/backend_auth.h"
#include "app/services/content_safety/content_safety_service.h"
#include "app/services/storage/storage_service.h"
#include "common/log.h"

namespace tavix {

namespace {

CloudRow optionalText(const std::optional<std::string>& text) {
    return text ? CloudRow(*text) : CloudRow(nullptr);
}

CloudRow cleanedOrNull(const std::optional<std::string>& text, std::size_t maxLength) {
    return text ? CloudRow(ContentSafetyService::clean(*text, maxLength)) : CloudRow(nullptr);
}

CloudRow instant(const DateTime& value) {
    return value.toIso8601String();
}

CloudRow optionalInstant(const std::optional<DateTime>& value) {
    return value ? instant(*value) : CloudRow(nullptr);
}

// A time of the history (a session's start and end, an entry, a streak event) with its UTC offset, so
// that it names one instant also in the hour that repeats when the clocks go back.
CloudRow historyInstant(const DateTime& value) {
    return value.toIso8601StringWithOffset();
}

CloudRow textArray(const std::vector<std::string>& items) {
    CloudRow out = CloudRow::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

std::string trimmed(std::string_view text) {
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && blank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

void logError(std::string_view operation, const std::exception& e) {
    log::debug("[Backend] " + std::string(operation) + " error: " + e.what());
}

// Whether a failed call counts as a failed sync operation.
enum class Failure { logged, counted };

// Runs the call; an error it throws is logged under the operation's name (and counted when asked)
// and gives the fallback instead.
template <typename T, typename Call>
QCoro::Task<T> orFallback(const char* operation, T fallback, Call call, Failure failure = Failure::logged) {
    try {
        co_return co_await call();
    } catch (const std::exception& e) {
        if (failure == Failure::counted) BackendService::countSyncError();
        logError(operation, e);
    }
    co_return fallback;
}

// The same for a call without a result.
template <typename Call>
QCoro::Task<> orLogged(const char* operation, Call call) {
    try {
        co_await call();
    } catch (const std::exception& e) {
        logError(operation, e);
    }
}

// A record's upload: success, or the kind of its failure, which is counted and logged.
template <typename Call>
QCoro::Task<CloudSyncResult> upload(const char* operation, Call call) {
    std::exception_ptr error;
    try {
        co_await call();
        co_return CloudSyncResult::success;
    } catch (const std::exception& e) {
        BackendService::countSyncError();
        logError(operation, e);
        error = std::current_exception();
    }
    co_return BackendService::syncResultFor(error);
}

// A reply that must be a list of row objects.
std::vector<CloudRow> rowsOf(const QueryResult& result) {
    if (!result || !result->is_array()) throw std::runtime_error("reply is not a list of rows");
    std::vector<CloudRow> rows;
    rows.reserve(result->size());
    for (const auto& row : *result) {
        if (!row.is_object()) throw std::runtime_error("reply is not a list of rows");
        rows.push_back(row);
    }
    return rows;
}

std::string requireTextMember(const CloudRow& row, const char* key) {
    auto it = row.find(key);
    if (it == row.end() || !it->is_string())
        throw std::runtime_error(std::string("\"") + key + "\" is not a text");
    return it->get<std::string>();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared helpers of the facade

bool BackendService::isUuid(const std::optional<std::string>& text) {
    if (!text) return false;
    // 8-4-4-4-12 hexadecimal digits (checked by hand: the merges test every stored session).
    const std::string t = trimmed(*text);
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? t[i] != '-' : !std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
    }
    return true;
}

std::string BackendService::focusSessionCloudId(const FocusSessionModel& session, const std::string& userId) {
    if (isUuid(session.id)) return session.id;
    static const unsigned char kUrlNamespace[16] = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                                    0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
    const std::string name = "tavix://focus-session/" + userId + "/" + session.id + "/" +
                             session.startedAt.toUtc().toIso8601String();
    QCryptographicHash sha1(QCryptographicHash::Sha1);
    sha1.addData(QByteArrayView(reinterpret_cast<const char*>(kUrlNamespace), 16));
    sha1.addData(QByteArrayView(name.data(), static_cast<qsizetype>(name.size())));
    QByteArray digest = sha1.result().left(16);
    digest[6] = static_cast<char>((static_cast<unsigned char>(digest[6]) & 0x0F) | 0x50);
    digest[8] = static_cast<char>((static_cast<unsigned char>(digest[8]) & 0x3F) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        const auto byte = static_cast<unsigned char>(digest[i]);
        out += hex[byte >> 4];
        out += hex[byte & 0x0F];
    }
    return out;
}

CloudSyncResult BackendService::syncResultFor(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const PostgrestException& e) {
        if (e.code == "42501") return CloudSyncResult::ownershipConflict;
        if (jsonText(e.details).find("401") != std::string::npos) return CloudSyncResult::unauthenticated;
        return CloudSyncResult::retryableFailure;
    } catch (...) {
        return CloudSyncResult::retryableFailure;
    }
    return CloudSyncResult::retryableFailure;
}

// ---------------------------------------------------------------------------------------------
// Rows

CloudRow CloudBackendService::focusSessionRow(const FocusSessionModel& s, const std::string& userId) {
    CloudRow row = CloudRow::object();
    row["id"] = focusSessionCloudId(s, userId);
    row["user_id"] = userId;
    row["task_id"] = isUuid(s.taskId) ? CloudRow(*s.taskId) : CloudRow(nullptr);
    row["phase"] = std::string(enumName(s.phase));
    row["duration_minutes"] = s.durationMinutes;
    row["actual_duration_minutes"] = s.actualDurationMinutes();
    row["credited_focus_minutes"] = s.creditedFocusMinutes();
    row["focus_block_minutes"] = s.focusBlockMinutes;
    row["short_break_minutes"] = s.shortBreakMinutes;
    row["long_break_minutes"] = s.longBreakMinutes;
    row["session_mode"] = std::string(enumName(s.sessionMode));
    row["pomodoro_rounds"] = s.pomodoroRoundIndex;
    row["was_completed"] = s.wasCompleted;
    row["was_interrupted"] = s.wasInterrupted;
    row["xp_earned"] = s.xpEarned;
    row["category"] = optionalText(s.category);
    row["reflection"] = cleanedOrNull(s.reflection, 500);
    row["started_at"] = historyInstant(s.startedAt);
    row["ended_at"] = s.completedAt ? historyInstant(*s.completedAt) : CloudRow(nullptr);
    return row;
}

CloudRow CloudBackendService::dailyStatsRow(const DailyStatsModel& s, const std::string& userId) {
    CloudRow row = CloudRow::object();
    row["user_id"] = userId;
    row["date"] = dateOnly(s.date);
    row["tasks_completed"] = s.tasksCompleted;
    row["tasks_total"] = s.tasksTotal;
    row["avg_execution_confidence"] = s.avgExecutionConfidence;
    row["focus_minutes"] = s.focusMinutes;
    row["focus_sessions"] = s.focusSessions;
    row["xp_earned"] = s.xpEarned;
    return row;
}

CloudRow CloudBackendService::activityLogRow(const ActivityLogModel& e, const std::string& userId) {
    CloudRow row = CloudRow::object();
    row["id"] = e.id;
    row["user_id"] = userId;
    row["timestamp"] = historyInstant(e.timestamp);
    row["type"] = std::string(enumName(e.type));
    row["related_entity_id"] = optionalText(e.relatedEntityId);
    row["details"] = ContentSafetyService::clean(e.details.value_or(""), 300);
    row["xp_earned"] = e.xpEarned;
    return row;
}

CloudRow CloudBackendService::streakEventRow(const StreakEventModel& e, const std::string& userId) {
    CloudRow row = CloudRow::object();
    row["id"] = e.id;
    row["user_id"] = userId;
    row["occurred_at"] = historyInstant(e.date);
    row["type"] = std::string(enumName(e.type));
    row["streak_before"] = e.streakBefore;
    row["streak_after"] = e.streakAfter;
    row["freezes_remaining"] = e.freezesRemaining;
    return row;
}

CloudRow CloudBackendService::scheduledSessionRow(const ScheduledSessionModel& s, const std::string& userId,
                                                  const DateTime& updatedAt) {
    CloudRow row = CloudRow::object();
    row["id"] = s.id;
    row["user_id"] = userId;
    row["scheduled_at"] = instant(s.scheduledAt);
    row["duration_minutes"] = s.durationMinutes;
    row["focus_block_minutes"] = s.focusBlockMinutes;
    row["short_break_minutes"] = s.shortBreakMinutes;
    row["long_break_minutes"] = s.longBreakMinutes;
    row["session_mode"] =
        s.sessionMode == SessionMode::none ? std::string("blocking") : std::string(enumName(s.sessionMode));
    row["blocked_apps"] = textArray(s.blockedApps);
    row["task_id"] = optionalText(s.taskId);
    row["task_title"] = cleanedOrNull(s.taskTitle, 120);
    row["note"] = cleanedOrNull(s.note, 240);
    row["was_launched"] = s.wasLaunched;
    row["updated_at"] = instant(updatedAt);
    return row;
}

CloudRow CloudBackendService::weeklyInsightRow(const WeeklyInsightRecord& r, const std::string& userId) {
    CloudRow row = CloudRow::object();
    const auto day = [](const DateTime& t) {
        std::string text = t.toIso8601String();
        return text.substr(0, text.find('T'));
    };
    row["id"] = r.id;
    row["user_id"] = userId;
    row["week_start"] = day(r.weekStart);
    row["week_end"] = day(r.weekEnd);
    row["execution_score"] = r.executionScore;
    row["focus_minutes"] = r.focusMinutes;
    row["tasks_completed"] = r.tasksCompleted;
    row["tasks_total"] = r.tasksTotal;
    row["avg_risk"] = r.avgRisk;
    row["insight"] = r.insight;
    row["behavior_summary"] = r.behaviorSummary;
    row["analytics"] = r.analytics.is_object() ? CloudRow(r.analytics) : CloudRow::object();
    row["created_at"] = instant(r.createdAt);
    return row;
}

CloudRow CloudBackendService::behaviorSignalRow(const std::string& userId, const std::string& signalType,
                                                double value, const CloudRow& context) {
    CloudRow row = CloudRow::object();
    row["user_id"] = userId;
    row["signal_type"] = signalType;
    row["value"] = value;
    row["context"] = context.is_object() ? context : CloudRow::object();
    return row;
}

CloudRow CloudBackendService::profileRow(const UserModel& u, const std::string& userId,
                                         const StorageService* storage) {
    CloudRow row = CloudRow::object();
    row["id"] = userId;
    row["name"] = ContentSafetyService::clean(u.name, 40);
    row["goal"] = ContentSafetyService::clean(u.goal, 180);
    row["discipline_mode"] = u.disciplineMode;
    row["motivation_type"] = u.motivationType;
    row["total_xp"] = u.totalXP;
    row["current_streak"] = u.currentStreak;
    row["streak_freezes_remaining"] = u.streakFreezesRemaining;
    row["longest_streak"] = u.longestStreak;
    row["last_active_date"] = optionalInstant(u.lastActiveDate);
    row["onboarding_complete"] = u.onboardingComplete;
    row["avatar_url"] = optionalText(u.avatarUrl);
    row["nudges_enabled"] = u.nudgesEnabled;
    row["voice_enabled"] = u.voiceEnabled;
    std::string badges;
    for (std::size_t i = 0; i < u.earnedBadges.size(); ++i) badges += (i ? "," : "") + u.earnedBadges[i];
    row["earned_badges"] = badges;
    row["font_scale"] = u.fontScale;
    row["high_contrast"] = u.highContrast;
    row["minimalist_mode"] = u.minimalistMode;
    row["reward_volatility"] = u.rewardVolatility;
    row["enforcement_enabled"] = u.enforcementEnabled;
    row["external_app_lock_enabled"] = u.externalAppLockEnabled;
    row["emergency_bypass_minutes"] = u.emergencyBypassMinutes;
    row["blocked_apps"] = textArray(u.blockedApps);
    CloudRow distracting = CloudRow::array();
    for (const auto& app : u.distractingApps) distracting.push_back(app.toJson());
    row["distracting_apps"] = std::move(distracting);
    CloudRow schedules = CloudRow::array();
    for (const auto& schedule : u.appLockSchedules) schedules.push_back(schedule.toJson());
    row["app_lock_schedules"] = std::move(schedules);
    CloudRow targets = CloudRow::array();
    if (storage) {
        for (const auto& target : storage->onboardingTargets()) {
            std::string cleaned = ContentSafetyService::clean(target, 80);
            if (!cleaned.empty()) targets.push_back(std::move(cleaned));
        }
    }
    row["onboarding_targets"] = std::move(targets);
    row["onboarding_q1"] = storage ? cleanedOrNull(storage->onboardingQ1(), 240) : CloudRow(nullptr);
    row["onboarding_q2"] = storage ? cleanedOrNull(storage->onboardingQ2(), 240) : CloudRow(nullptr);
    row["onboarding_screen_time"] = storage ? optionalText(storage->onboardingScreenTime()) : CloudRow(nullptr);
    const std::optional<std::int64_t> age = storage ? storage->onboardingAge() : std::nullopt;
    row["onboarding_age"] = age ? CloudRow(*age) : CloudRow(nullptr);
    row["onboarding_occupation"] = storage ? cleanedOrNull(storage->onboardingOccupation(), 80) : CloudRow(nullptr);
    // Appended after the columns every server has: a server without it refuses the whole row (42703),
    // which fails the upload and keeps it pending, never drops the list unseen.
    row["blocked_sites"] = textArray(u.blockedSites);
    return row;
}

// ---------------------------------------------------------------------------------------------
// The service

CloudBackendService::CloudBackendService(BackendClient* client) : m_client(client) {
    // The local store's queues go out when the backend answers again.
    m_client->setReachableAgainHandler([] { BackendService::reachableAgain(); });
}

CloudBackendService::~CloudBackendService() = default;

std::optional<std::string> CloudBackendService::userId() const {
    const auto& session = m_client->auth().currentSession();
    if (!session) return std::nullopt;
    return session->user.id;
}

std::optional<std::string> CloudBackendService::userEmail() const {
    const auto& session = m_client->auth().currentSession();
    if (!session) return std::nullopt;
    return session->user.email;
}

CloudBackendService::SlotGuard::~SlotGuard() {
    if (!owner) return;
    guard.unlock();
    auto it = owner->m_slots.find(key);
    if (it != owner->m_slots.end() && --it->second->users == 0) owner->m_slots.erase(it);
}

QCoro::Task<CloudBackendService::SlotGuard> CloudBackendService::recordSlot(std::string key) {
    auto& slot = m_slots[key];
    if (!slot) slot = std::make_unique<Slot>();
    ++slot->users;
    Slot* held = slot.get();
    SlotGuard out;
    out.owner = this;
    out.key = std::move(key);
    out.guard = co_await held->lock.lock();
    co_return out;
}

QCoro::Task<std::vector<CloudRow>> CloudBackendService::readRows(const char* operation, BackendQuery query,
                                                                 bool counts) {
    co_return co_await orFallback<std::vector<CloudRow>>(
        operation, {},
        [&]() -> QCoro::Task<std::vector<CloudRow>> { co_return rowsOf(co_await query.run()); },
        counts ? Failure::counted : Failure::logged);
}

QCoro::Task<CloudSyncResult> CloudBackendService::upsertFocusSession(FocusSessionModel session) {
    const auto user = userId();
    if (!user) co_return CloudSyncResult::unauthenticated;
    CloudRow row = focusSessionRow(session, *user);
    SlotGuard slot = co_await recordSlot("focus_sessions/" + row["id"].get<std::string>());
    co_return co_await upload("upsertFocusSession", [&]() -> QCoro::Task<> {
        co_await m_client->from("focus_sessions").upsert(std::move(row)).run();
    });
}

QCoro::Task<> CloudBackendService::upsertDailyStats(DailyStatsModel stats) {
    const auto user = userId();
    if (!user) co_return;
    CloudRow row = dailyStatsRow(stats, *user);
    SlotGuard slot = co_await recordSlot("daily_stats/" + *user + "/" + row["date"].get<std::string>());
    co_await upload("upsertDailyStats", [&]() -> QCoro::Task<> {
        co_await m_client->from("daily_stats").upsert(std::move(row)).run();
    });
}

QCoro::Task<CloudSyncResult> CloudBackendService::insertActivityLog(ActivityLogModel entry) {
    const auto user = userId();
    if (!user) co_return CloudSyncResult::unauthenticated;
    SlotGuard slot = co_await recordSlot("activity_logs/" + entry.id);
    co_return co_await upload("insertActivityLog", [&]() -> QCoro::Task<> {
        co_await m_client->from("activity_logs").upsert(activityLogRow(entry, *user)).run();
    });
}

QCoro::Task<> CloudBackendService::insertStreakEvent(StreakEventModel event) {
    const auto user = userId();
    if (!user) co_return;
    SlotGuard slot = co_await recordSlot("streak_events/" + *user + "/" + event.id);
    co_await upload("insertStreakEvent", [&]() -> QCoro::Task<> {
        co_await m_client->from("streak_events").upsert(streakEventRow(event, *user), "user_id,id").run();
    });
}

QCoro::Task<CloudSyncResult> CloudBackendService::upsertScheduledSession(ScheduledSessionModel session) {
    const auto user = userId();
    if (!user) co_return CloudSyncResult::unauthenticated;
    CloudRow row = scheduledSessionRow(session, *user, DateTime::now());
    SlotGuard slot = co_await recordSlot("scheduled_sessions/" + session.id);
    co_return co_await upload("upsertScheduledSession", [&]() -> QCoro::Task<> {
        co_await m_client->from("scheduled_sessions").upsert(std::move(row)).run();
    });
}

// ---- Batches ----

namespace {

// The backend refused what the rows hold (a value, a constraint, another account's row: the
// SQLSTATE classes 22, 23 and 42), not the request: each row would fare the same on its own.
bool refusedRows(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const PostgrestException& e) {
        return e.code.size() == 5 &&
               (e.code.rfind("22", 0) == 0 || e.code.rfind("23", 0) == 0 || e.code.rfind("42", 0) == 0);
    } catch (...) {
    }
    return false;
}

}  // namespace

QCoro::Task<> CloudBackendService::sendBatch(const char* operation, const std::string& table,
                                             std::vector<BatchRow>& rows, std::size_t first, std::size_t last,
                                             const std::optional<std::string>& onConflict,
                                             std::vector<CloudSyncResult>& results,
                                             std::optional<CloudSyncResult>& stopped) {
    const auto fill = [&](CloudSyncResult r) {
        std::fill(results.begin() + static_cast<std::ptrdiff_t>(first),
                  results.begin() + static_cast<std::ptrdiff_t>(last), r);
    };
    if (stopped) {
        fill(*stopped);
        co_return;
    }
    std::exception_ptr error;
    {
        // The upload slots of the batch's records, taken in key order so that batches never wait
        // on each other in a circle.
        std::vector<std::string> keys;
        for (std::size_t i = first; i < last; ++i) keys.push_back(rows[i].slot);
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        std::vector<SlotGuard> held;
        held.reserve(keys.size());
        for (std::string& key : keys) {
            SlotGuard slot = co_await recordSlot(std::move(key));
            held.push_back(std::move(slot));
        }
        CloudRow batch = CloudRow::array();
        for (std::size_t i = first; i < last; ++i) batch.push_back(rows[i].row);
        try {
            co_await m_client->from(table).upsert(std::move(batch), onConflict).run();
            fill(CloudSyncResult::success);
            co_return;
        } catch (const std::exception& e) {
            countSyncError();
            logError(operation, e);
            error = std::current_exception();
        }
    }
    const CloudSyncResult result = syncResultFor(error);
    if (!refusedRows(error)) {
        stopped = result;
        fill(result);
        co_return;
    }
    if (last - first == 1) {
        fill(result);
        co_return;
    }
    // Nothing of the batch was written: its halves go again until the refused rows are alone.
    const std::size_t middle = first + (last - first) / 2;
    co_await sendBatch(operation, table, rows, first, middle, onConflict, results, stopped);
    co_await sendBatch(operation, table, rows, middle, last, onConflict, results, stopped);
}

QCoro::Task<std::vector<CloudSyncResult>> CloudBackendService::upsertBatches(
    const char* operation, std::string table, std::vector<BatchRow> rows,
    std::optional<std::string> onConflict) {
    std::vector<CloudSyncResult> results(rows.size(), CloudSyncResult::retryableFailure);
    std::optional<CloudSyncResult> stopped;
    std::size_t first = 0;
    while (first < rows.size()) {
        std::size_t last = first;
        std::size_t bytes = 0;
        while (last < rows.size() && last - first < kBatchRows) {
            rows[last].bytes = rows[last].row.dump().size() + 1;
            if (last > first && bytes + rows[last].bytes > kBatchBytes) break;
            bytes += rows[last].bytes;
            ++last;
        }
        co_await sendBatch(operation, table, rows, first, last, onConflict, results, stopped);
        // Refused rows were set apart; any other failure (no connection, a server error, the
        // session gone) would fail the rest the same way, so the rest is not sent.
        if (stopped) {
            std::fill(results.begin() + static_cast<std::ptrdiff_t>(last), results.end(), *stopped);
            break;
        }
        first = last;
    }
    co_return results;
}

QCoro::Task<std::vector<CloudSyncResult>> CloudBackendService::upsertFocusSessions(
    std::vector<FocusSessionModel> sessions) {
    const auto user = userId();
    if (!user) co_return std::vector<CloudSyncResult>(sessions.size(), CloudSyncResult::unauthenticated);
    std::vector<BatchRow> rows;
    rows.reserve(sessions.size());
    for (const FocusSessionModel& s : sessions) {
        CloudRow row = focusSessionRow(s, *user);
        std::string slot = "focus_sessions/" + row["id"].get<std::string>();
        rows.push_back({std::move(row), std::move(slot)});
    }
    auto sent = upsertBatches("upsertFocusSessions", "focus_sessions", std::move(rows), std::nullopt);
    co_return co_await sent;
}

QCoro::Task<std::vector<CloudSyncResult>> CloudBackendService::upsertDailyStatsMany(
    std::vector<DailyStatsModel> stats) {
    const auto user = userId();
    if (!user) co_return std::vector<CloudSyncResult>(stats.size(), CloudSyncResult::unauthenticated);
    std::vector<BatchRow> rows;
    rows.reserve(stats.size());
    for (const DailyStatsModel& d : stats) {
        CloudRow row = dailyStatsRow(d, *user);
        std::string slot = "daily_stats/" + *user + "/" + row["date"].get<std::string>();
        rows.push_back({std::move(row), std::move(slot)});
    }
    auto sent = upsertBatches("upsertDailyStats", "daily_stats", std::move(rows), std::nullopt);
    co_return co_await sent;
}

QCoro::Task<std::vector<CloudSyncResult>> CloudBackendService::insertActivityLogs(
    std::vector<ActivityLogModel> entries) {
    const auto user = userId();
    if (!user) co_return std::vector<CloudSyncResult>(entries.size(), CloudSyncResult::unauthenticated);
    std::vector<BatchRow> rows;
    rows.reserve(entries.size());
    for (const ActivityLogModel& e : entries)
        rows.push_back({activityLogRow(e, *user), "activity_logs/" + e.id});
    auto sent = upsertBatches("insertActivityLog", "activity_logs", std::move(rows), std::nullopt);
    co_return co_await sent;
}

QCoro::Task<std::vector<CloudSyncResult>> CloudBackendService::insertStreakEvents(
    std::vector<StreakEventModel> events) {
    const auto user = userId();
    if (!user) co_return std::vector<CloudSyncResult>(events.size(), CloudSyncResult::unauthenticated);
    std::vector<BatchRow> rows;
    rows.reserve(events.size());
    for (const StreakEventModel& e : events)
        rows.push_back({streakEventRow(e, *user), "streak_events/" + *user + "/" + e.id});
    auto sent =
        upsertBatches("insertStreakEvent", "streak_events", std::move(rows), std::string("user_id,id"));
    co_return co_await sent;
}

QCoro::Task<std::vector<CloudSyncResult>> CloudBackendService::upsertScheduledSessions(
    std::vector<ScheduledSessionModel> sessions) {
    const auto user = userId();
    if (!user) co_return std::vector<CloudSyncResult>(sessions.size(), CloudSyncResult::unauthenticated);
    const DateTime sending = DateTime::now();
    std::vector<BatchRow> rows;
    rows.reserve(sessions.size());
    for (const ScheduledSessionModel& s : sessions)
        rows.push_back({scheduledSessionRow(s, *user, sending), "scheduled_sessions/" + s.id});
    auto sent = upsertBatches("upsertScheduledSession", "scheduled_sessions", std::move(rows), std::nullopt);
    co_return co_await sent;
}

std::optional<std::string> CloudBackendService::cloudRowText(const FocusSessionModel& session) const {
    const auto user = userId();
    if (!user) return std::nullopt;
    return focusSessionRow(session, *user).dump();
}
std::optional<std::string> CloudBackendService::cloudRowText(const DailyStatsModel& stats) const {
    const auto user = userId();
    if (!user) return std::nullopt;
    return dailyStatsRow(stats, *user).dump();
}
std::optional<std::string> CloudBackendService::cloudRowText(const ActivityLogModel& entry) const {
    const auto user = userId();
    if (!user) return std::nullopt;
    return activityLogRow(entry, *user).dump();
}
std::optional<std::string> CloudBackendService::cloudRowText(const StreakEventModel& event) const {
    const auto user = userId();
    if (!user) return std::nullopt;
    return streakEventRow(event, *user).dump();
}
std::optional<std::string> CloudBackendService::cloudRowText(const ScheduledSessionModel& session) const {
    const auto user = userId();
    if (!user) return std::nullopt;
    CloudRow row = scheduledSessionRow(session, *user, DateTime());
    row.erase("updated_at");
    return row.dump();
}

// The signed-in user's newest (or oldest) rows of a table; none while signed out.
QCoro::Task<std::vector<CloudRow>> CloudBackendService::readOwnRows(const char* operation, std::string table,
                                                                    std::string orderColumn, bool ascending,
                                                                    int limit) {
    const auto user = userId();
    if (!user) co_return {};
    BackendQuery q = m_client->from(table);
    q.select().eq("user_id", *user).order(orderColumn, ascending).limit(limit);
    co_return co_await readRows(operation, std::move(q), true);
}

QCoro::Task<std::vector<CloudRow>> CloudBackendService::fetchFocusSessions() {
    co_return co_await readOwnRows("fetchFocusSessions", "focus_sessions", "started_at", false, 100);
}

QCoro::Task<std::vector<CloudRow>> CloudBackendService::fetchRecentStats() {
    const auto user = userId();
    if (!user) co_return {};
    BackendQuery q = m_client->from("daily_stats");
    q.select().eq("user_id", *user).gte("date", dateOnly(addCalendarDays(DateTime::now(), -3650))).order("date", true);
    co_return co_await readRows("fetchRecentStats", std::move(q), true);
}

QCoro::Task<std::vector<CloudRow>> CloudBackendService::fetchActivityLogs() {
    co_return co_await readOwnRows("fetchActivityLogs", "activity_logs", "timestamp", false, 1000);
}

QCoro::Task<std::vector<CloudRow>> CloudBackendService::fetchStreakEvents() {
    co_return co_await readOwnRows("fetchStreakEvents", "streak_events", "occurred_at", false, 2000);
}

QCoro::Task<std::vector<CloudRow>> CloudBackendService::fetchScheduledSessions() {
    co_return co_await readOwnRows("fetchScheduledSessions", "scheduled_sessions", "scheduled_at", true, 500);
}

QCoro::Task<std::optional<CloudRow>> CloudBackendService::fetchProfile() {
    const auto user = userId();
    if (!user) co_return std::nullopt;
    co_return co_await orFallback<std::optional<CloudRow>>(
        "fetchProfile", std::nullopt,
        [&]() -> QCoro::Task<std::optional<CloudRow>> {
            BackendQuery q = m_client->from("profiles");
            q.select().eq("id", *user);
            std::optional<Json> row = co_await q.maybeSingle();
            if (row && !row->is_object()) throw std::runtime_error("reply is not a row");
            co_return row;
        },
        Failure::counted);
}

QCoro::Task<bool> CloudBackendService::upsertProfile(UserModel user) {
    const auto id = userId();
    if (!id) co_return false;
    StorageService* storage = nullptr;
    try {
        storage = co_await StorageService::getInstance();
    } catch (const std::exception& e) {
        log::debug(std::string("[Backend] upsertProfile preferences not available: ") + e.what());
    }
    CloudRow row = profileRow(user, *id, storage);
    SlotGuard slot = co_await recordSlot("profiles/" + *id);
    const CloudSyncResult sent = co_await upload("upsertProfile", [&]() -> QCoro::Task<> {
        co_await m_client->from("profiles").upsert(std::move(row)).run();
    });
    const bool ok = sent == CloudSyncResult::success;
    if (storage) co_await storage->setProfileSyncPending(!ok);
    co_return ok;
}

QCoro::Task<> CloudBackendService::upsertWeeklyInsight(WeeklyInsightRecord record) {
    const auto user = userId();
    if (!user) co_return;
    SlotGuard slot = co_await recordSlot("weekly_insights/" + record.id);
    co_await orLogged("upsertWeeklyInsight", [&]() -> QCoro::Task<> {
        co_await m_client->from("weekly_insights").upsert(weeklyInsightRow(record, *user)).run();
    });
}

QCoro::Task<> CloudBackendService::insertBehaviorSignal(CloudRow context, std::string signalType, double value) {
    const auto user = userId();
    if (!user) co_return;
    co_await orLogged("insertBehaviorSignal", [&]() -> QCoro::Task<> {
        co_await m_client->from("behavior_signals").insert(behaviorSignalRow(*user, signalType, value, context)).run();
    });
}

QCoro::Task<std::optional<std::string>> CloudBackendService::deleteCurrentAccount(std::string email) {
    if (!userId()) co_return std::string("No signed-in account was found.");
    co_return co_await orFallback<std::optional<std::string>>(
        "deleteCurrentAccount", std::string("Could not delete account. Please try again."),
        [&]() -> QCoro::Task<std::optional<std::string>> {
            Json body = Json::object();
            body["confirm_email"] = trimmed(email);
            const FunctionResponse reply =
                co_await m_client->functions().invoke("delete-account", std::move(body));
            if (!reply.data || !reply.data->is_object()) throw std::runtime_error("reply is not an object");
            const Json& data = *reply.data;
            if (auto it = data.find("success"); it != data.end() && it->is_boolean() && it->get<bool>()) {
                // The account is gone: so is what this device kept for it.
                co_await m_client->auth().forgetAddress(trimmed(email));
                co_return std::nullopt;
            }
            if (auto it = data.find("error"); it != data.end() && it->is_string())
                co_return it->get<std::string>();
            co_return std::string("Could not delete account.");
        });
}

QCoro::Task<> CloudBackendService::signOut() {
    co_await orLogged("signOut", [&]() -> QCoro::Task<> { co_await m_client->auth().signOut(); });
}

// ---------------------------------------------------------------------------------------------
// Pools

QCoro::Task<std::vector<CloudRow>> CloudBackendService::fetchMyPools() {
    const auto user = userId();
    if (!user) co_return {};
    co_return co_await orFallback<std::vector<CloudRow>>(
        "fetchMyPools", {}, [&]() -> QCoro::Task<std::vector<CloudRow>> {
            BackendQuery members = m_client->from("pool_members");
            members.select("pool_id").eq("user_id", *user);
            Json ids = Json::array();
            for (const CloudRow& row : rowsOf(co_await members.run()))
                ids.push_back(requireTextMember(row, "pool_id"));
            if (ids.empty()) co_return {};
            BackendQuery pools = m_client->from("focus_pools");
            pools.select().inFilter("id", std::move(ids)).order("created_at", false);
            co_return rowsOf(co_await pools.run());
        });
}

QCoro::Task<std::vector<CloudRow>> CloudBackendService::fetchDiscoverablePools() {
    std::optional<std::vector<CloudRow>> rows = co_await orFallback<std::optional<std::vector<CloudRow>>>(
        "fetchDiscoverablePools", std::nullopt, [&]() -> QCoro::Task<std::optional<std::vector<CloudRow>>> {
            Json params = Json::object();
            params["p_limit"] = 40;
            co_return rowsOf(co_await m_client->rpc("discover_pools", std::move(params)));
        });
    if (!rows) co_return co_await fetchPublicPools();
    co_return std::move(*rows);
}

QCoro::Task<std::vector<CloudRow>> CloudBackendService::fetchPublicPools() {
    BackendQuery q = m_client->from("focus_pools");
    q.select().eq("is_public", true).order("created_at", false).limit(40);
    co_return co_await readRows("fetchPublicPools", std::move(q), false);
}

QCoro::Task<std::optional<CloudRow>> CloudBackendService::fetchPool(std::string poolId) {
    co_return co_await orFallback<std::optional<CloudRow>>(
        "fetchPool", std::nullopt, [&]() -> QCoro::Task<std::optional<CloudRow>> {
            BackendQuery q = m_client->from("focus_pools");
            q.select().eq("id", poolId);
            std::optional<Json> row = co_await q.maybeSingle();
            if (row && !row->is_object()) throw std::runtime_error("reply is not a row");
            co_return row;
        });
}

QCoro::Task<bool> CloudBackendService::isPoolMember(std::string poolId) {
    const auto user = userId();
    if (!user) co_return false;
    co_return co_await orFallback("isPoolMember", false, [&]() -> QCoro::Task<bool> {
        BackendQuery q = m_client->from("pool_members");
        q.select("user_id").eq("pool_id", poolId).eq("user_id", *user);
        co_return (co_await q.maybeSingle()).has_value();
    });
}

QCoro::Task<std::vector<std::string>> CloudBackendService::fetchPoolMemberIds(std::string poolId) {
    co_return co_await orFallback<std::vector<std::string>>(
        "fetchPoolMemberIds", {}, [&]() -> QCoro::Task<std::vector<std::string>> {
            BackendQuery q = m_client->from("pool_members");
            q.select("user_id").eq("pool_id", poolId);
            std::vector<std::string> ids;
            for (const CloudRow& row : rowsOf(co_await q.run()))
                ids.push_back(requireTextMember(row, "user_id"));
            co_return ids;
        });
}

QCoro::Task<std::vector<CloudRow>> CloudBackendService::fetchPoolLeaderboard(std::string poolId) {
    co_return co_await orFallback<std::vector<CloudRow>>(
        "fetchPoolLeaderboard", {}, [&]() -> QCoro::Task<std::vector<CloudRow>> {
            BackendQuery board = m_client->from("pool_leaderboard");
            board.select().eq("pool_id", poolId).order("total_focus_minutes", false);
            const std::vector<CloudRow> stats = rowsOf(co_await board.run());
            BackendQuery members = m_client->from("pool_members");
            members.select("user_id, display_name, joined_at").eq("pool_id", poolId).order("joined_at", true);
            const std::vector<CloudRow> memberRows = rowsOf(co_await members.run());
            for (const CloudRow& row : memberRows) requireTextMember(row, "user_id");
            co_return mergePoolLeaderboard(poolId, stats, memberRows);
        });
}

QCoro::Task<std::optional<FocusPoolResult>> CloudBackendService::createPool(std::optional<std::string> displayName,
                                                                            DateTime endDate, std::string goal,
                                                                            bool isPublic, DateTime startDate,
                                                                            std::string poolName) {
    const auto user = userId();
    if (!user) co_return std::nullopt;
    if (auto refusal = ContentSafetyService::validateMany(
            {{"Pool name", poolName}, {"Shared goal", goal}, {"Display name", displayName}}, true)) {
        log::debug("[Backend] createPool blocked by safety guard: " + *refusal);
        co_return std::nullopt;
    }
    const DateTime startDay = DateTime::local(startDate.year(), startDate.month(), startDate.day());
    const DateTime endDay = DateTime::local(endDate.year(), endDate.month(), endDate.day());
    if (endDay.isBefore(startDay)) co_return std::nullopt;

    std::optional<std::string> createdId;
    // One key for this creation; each of its writes gets its own suffix.
    const std::string action = BackendClient::newIdempotencyKey();
    std::optional<FocusPoolResult> created = co_await orFallback<std::optional<FocusPoolResult>>(
        "createPool", std::nullopt, [&]() -> QCoro::Task<std::optional<FocusPoolResult>> {
            CloudRow row = CloudRow::object();
            row["created_by"] = *user;
            row["title"] = ContentSafetyService::clean(poolName, 80);
            row["goal"] = ContentSafetyService::clean(goal, 180);
            row["start_date"] = dateOnly(startDate);
            row["end_date"] = dateOnly(endDate);
            row["is_public"] = isPublic;
            BackendQuery insert = m_client->from("focus_pools");
            insert.insert(std::move(row)).select().idempotencyKey(action + ":pool");
            const Json written = co_await insert.single();
            if (!written.is_object()) throw std::runtime_error("reply is not a row");
            createdId = requireTextMember(written, "id");

            CloudRow member = CloudRow::object();
            member["pool_id"] = *createdId;
            member["user_id"] = *user;
            member["display_name"] = cleanedOrNull(displayName, 40);
            co_await m_client->from("pool_members").insert(std::move(member)).idempotencyKey(action + ":member").run();
            requireTextMember(written, "invite_code");
            co_return FocusPoolResult{*createdId};
        });
    // A pool whose creator is not its member would be left without an owner's row: remove it again.
    if (!created && createdId) {
        co_await orLogged("createPool cleanup", [&]() -> QCoro::Task<> {
            BackendQuery remove = m_client->from("focus_pools");
            remove.remove().eq("id", *createdId);
            co_await remove.run();
        });
    }
    co_return created;
}

QCoro::Task<std::optional<JoinPoolResult>> CloudBackendService::joinPool(std::string inviteCode,
                                                                         std::optional<std::string> displayName) {
    if (!userId()) co_return std::nullopt;
    if (auto refusal = ContentSafetyService::validateMany({{"Display name", displayName.value_or("")}}, true)) {
        log::debug("[Backend] joinPool blocked by safety guard: " + *refusal);
        co_return std::nullopt;
    }
    co_return co_await orFallback<std::optional<JoinPoolResult>>(
        "joinPool", std::nullopt, [&]() -> QCoro::Task<std::optional<JoinPoolResult>> {
            Json params = Json::object();
            params["p_code"] = trimmed(inviteCode);
            params["p_display_name"] = cleanedOrNull(displayName, 40);
            RpcOptions once;
            once.idempotencyKey = BackendClient::newIdempotencyKey();
            const QueryResult result =
                co_await m_client->rpc("join_pool_with_code", std::move(params), std::move(once));
            if (!result || !result->is_array()) throw std::runtime_error("reply is not a list");
            if (result->empty()) co_return std::nullopt;
            const Json& first = result->front();
            if (!first.is_object()) throw std::runtime_error("reply is not a list of rows");
            JoinPoolResult joined;
            joined.poolId = requireTextMember(first, "pool_id");
            if (auto it = first.find("title"); it != first.end() && !it->is_null()) {
                if (!it->is_string()) throw std::runtime_error("\"title\" is not a text");
                joined.title = it->get<std::string>();
            }
            co_return joined;
        });
}

QCoro::Task<bool> CloudBackendService::joinPoolById(std::string poolId, std::optional<std::string> displayName) {
    const auto user = userId();
    if (!user) co_return false;
    if (auto refusal = ContentSafetyService::validateMany({{"Display name", displayName.value_or("")}}, true)) {
        log::debug("[Backend] joinPoolById blocked by safety guard: " + *refusal);
        co_return false;
    }
    co_return co_await orFallback("joinPoolById", false, [&]() -> QCoro::Task<bool> {
        CloudRow member = CloudRow::object();
        member["pool_id"] = poolId;
        member["user_id"] = *user;
        member["display_name"] = cleanedOrNull(displayName, 40);
        co_await m_client->from("pool_members").upsert(std::move(member), "pool_id,user_id").run();
        co_return true;
    });
}

QCoro::Task<bool> CloudBackendService::leavePool(std::string poolId) {
    const auto user = userId();
    if (!user) co_return false;
    co_return co_await orFallback("leavePool", false, [&]() -> QCoro::Task<bool> {
        BackendQuery q = m_client->from("pool_members");
        q.remove().eq("pool_id", poolId).eq("user_id", *user);
        co_await q.run();
        co_return true;
    });
}

QCoro::Task<bool> CloudBackendService::removePoolMember(std::string memberUserId, std::string poolId) {
    const auto user = userId();
    if (!user || memberUserId == *user) co_return false;
    co_return co_await orFallback("removePoolMember", false, [&]() -> QCoro::Task<bool> {
        Json params = Json::object();
        params["p_pool_id"] = poolId;
        params["p_member_user_id"] = memberUserId;
        co_await m_client->rpc("owner_remove_pool_member", std::move(params));
        co_return true;
    });
}

QCoro::Task<bool> CloudBackendService::blockPoolMember(std::string memberUserId, std::string poolId) {
    const auto user = userId();
    if (!user || memberUserId == *user) co_return false;
    co_return co_await orFallback("blockPoolMember", false, [&]() -> QCoro::Task<bool> {
        Json params = Json::object();
        params["p_pool_id"] = poolId;
        params["p_member_user_id"] = memberUserId;
        params["p_reason"] = "";
        co_await m_client->rpc("owner_block_pool_member", std::move(params));
        co_return true;
    });
}

QCoro::Task<> CloudBackendService::addSessionToPool(std::int64_t creditedMinutes, std::string poolId,
                                                    DateTime sessionStart, std::string sessionId) {
    const auto user = userId();
    if (!user) co_return;
    CloudRow row = CloudRow::object();
    row["pool_id"] = poolId;
    row["user_id"] = *user;
    row["session_id"] = sessionId;
    row["duration_minutes"] = creditedMinutes;
    row["was_completed"] = true;
    row["session_date"] = dateOnly(sessionStart);
    SlotGuard slot = co_await recordSlot("pool_sessions/" + poolId + "/" + *user + "/" + sessionId);
    co_await orLogged("addSessionToPool", [&]() -> QCoro::Task<> {
        co_await m_client->from("pool_sessions").upsert(std::move(row), "pool_id,user_id,session_id").run();
    });
}

}  // namespace tavix
