/*
 * Checks how the session, schedule, activity, daily statistics, streak and violation records are
 * read from JSON, written back and turned into credited minutes, scores and day ids. The reader
 * tests start from a small valid object, spoil or replace one field, and expect a converted value,
 * a fallback or a ReadError, depending on how strict that record is. The writer tests compare the
 * key order and the stored form, then read the output back and expect an equal model. Local times
 * depend on the process time zone, so tests that expect a fixed offset install the zone before
 * they build a time.
 */
#include "app/models/activity_log.h"
#include "app/models/daily_stats.h"
#include "app/models/focus_session.h"
#include "app/models/focus_violation.h"
#include "app/models/scheduled_session.h"
#include "app/models/streak_event.h"

#include "tests/support/manual_clock.h"
#include "tests/support/scoped_env.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavix {
namespace {

using json::Json;
using json::ReadError;
using testsupport::ScopedClock;
using testsupport::ScopedTimeZone;

// Holds just the two fields a focus session cannot be read without, so a test that adds one key
// sees the effect of that key alone. The start has no offset and is therefore read as local time.
Json minimalSession() {
    return {{"id", "s1"}, {"startedAt", "2024-03-05T10:00:00.000"}};
}

// Collects the keys in iteration order. The expected lists are not alphabetical, so the
// comparisons hold only while the Json type keeps insertion order and toJson adds its keys in the
// listed order.
std::vector<std::string> keysOf(const Json& j) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Sets all the fields that toJson writes, with a local start that has microseconds and a UTC end,
// so both written time forms occur. The local start is resolved in the current zone: install the
// zone before calling this.
FocusSessionModel fullSession() {
    FocusSessionModel s;
    s.id = "abc";
    s.taskId = "t1";
    s.taskTitle = "Write report";
    s.category = "Work";
    s.reflection = "went well";
    s.aiReviewPrompt = "review";
    s.durationMinutes = 50;
    s.focusBlockMinutes = 25;
    s.shortBreakMinutes = 5;
    s.longBreakMinutes = 20;
    s.sessionMode = SessionMode::both;
    s.pomodoroRoundIndex = 2;
    s.phase = FocusPhase::longBreak;
    s.startedAt = DateTime::local(2024, 3, 5, 10, 0, 0, 123, 456);
    s.completedAt = DateTime::utc(2024, 3, 5, 10, 50);
    s.wasCompleted = true;
    s.wasInterrupted = false;
    s.xpEarned = 120;
    return s;
}

// The focus session reader converts what it can and falls back to a default for the rest, so an
// odd number, mode or flag does not make the whole record unreadable.
TEST(FocusSessionReader, LenientIntegersEnumsAndBooleans) {
    struct IntCase {
        Json value;
        std::int64_t expected;
    };
    // Numeric text is parsed and a fraction is cut off, so "40" and 40.9 both give 40. Other text,
    // a boolean and null give the default of 25. A number beyond the 64-bit range saturates: 1e30
    // becomes the largest int64 value.
    for (const auto& c : std::vector<IntCase>{{Json("40"), 40},
                                              {Json("forty"), 25},
                                              {40.9, 40},
                                              {true, 25},
                                              {nullptr, 25},
                                              {1e30, std::numeric_limits<std::int64_t>::max()}}) {
        Json j = minimalSession();
        j["durationMinutes"] = c.value;
        SCOPED_TRACE(j.dump());
        EXPECT_EQ(FocusSessionModel::fromJson(j).durationMinutes, c.expected);
    }

    struct ModeCase {
        Json value;
        SessionMode expected;
    };
    // A mode is accepted as an integer index or as its exact name. An index out of range, a name
    // in other letter case, null and even 1.0, which is a float and not an integer, fall back to
    // none.
    for (const auto& c : std::vector<ModeCase>{{1, SessionMode::blocking},
                                               {Json("both"), SessionMode::both},
                                               {7, SessionMode::none},
                                               {-1, SessionMode::none},
                                               {Json("Both"), SessionMode::none},
                                               {1.0, SessionMode::none},
                                               {nullptr, SessionMode::none}}) {
        Json j = minimalSession();
        j["sessionMode"] = c.value;
        SCOPED_TRACE(j.dump());
        EXPECT_EQ(FocusSessionModel::fromJson(j).sessionMode, c.expected);
    }
    // The phase follows the same pattern with another fallback: a known name is taken, while index
    // 3, one past longBreak at 2, gives focus.
    Json phase = minimalSession();
    phase["phase"] = "shortBreak";
    EXPECT_EQ(FocusSessionModel::fromJson(phase).phase, FocusPhase::shortBreak);
    phase["phase"] = 3;
    EXPECT_EQ(FocusSessionModel::fromJson(phase).phase, FocusPhase::focus);

    // A flag is true for the boolean, for a nonzero number, including 2.5, and for the texts "1"
    // and "true" in the spellings tried here.
    for (const Json& v : {Json(true), Json(1), Json(2.5), Json("1"), Json("TRUE"), Json("True")}) {
        Json j = minimalSession();
        j["wasCompleted"] = v;
        SCOPED_TRACE(v.dump());
        EXPECT_TRUE(FocusSessionModel::fromJson(j).wasCompleted);
    }
    // Text that is not one of the accepted spellings counts as false instead of raising an error,
    // so "yes" reads like "0" or null.
    for (const Json& v : {Json(0), Json("0"), Json("yes"), Json(nullptr)}) {
        Json j = minimalSession();
        j["wasCompleted"] = v;
        SCOPED_TRACE(v.dump());
        EXPECT_FALSE(FocusSessionModel::fromJson(j).wasCompleted);
    }
    EXPECT_FALSE(FocusSessionModel::fromJson(minimalSession()).wasCompleted);
}

// Unlike numbers and flags, text fields are strict: a value of the wrong type raises ReadError
// instead of being replaced by a default.
TEST(FocusSessionReader, RequiredFieldsAndStrictTexts) {
    // A null in this table means that the key is removed, not that null is stored. The first
    // startedAt row and the first id row thus test a missing required field.
    const std::vector<std::pair<const char*, Json>> unreadable = {
        {"startedAt", nullptr}, {"startedAt", 17},  {"startedAt", "later"},
        {"id", nullptr},        {"id", 5},          {"taskTitle", 5},
        {"category", true},     {"completedAt", 5}, {"aiReviewPrompt", Json::array()},
    };
    for (const auto& [key, value] : unreadable) {
        Json j = minimalSession();
        // Erasing is needed because a stored null and a missing key are different inputs, and this
        // test is about the missing one.
        if (value.is_null()) {
            j.erase(key);
        } else {
            j[key] = value;
        }
        SCOPED_TRACE(j.dump());
        EXPECT_THROW(FocusSessionModel::fromJson(j), ReadError);
    }
    // The optional end tells two faults apart: text that is no time leaves the session without an
    // end, whereas the number 5 in the table above raises ReadError. The required start throws in
    // both cases.
    Json later = minimalSession();
    later["completedAt"] = "later";
    EXPECT_FALSE(FocusSessionModel::fromJson(later).completedAt.has_value());
    EXPECT_THROW(FocusSessionModel::fromJson(Json::array()), ReadError);

    // These fallbacks apply when the keys are missing. They matter for stored records, because
    // changing one changes how a session saved without that key is read.
    const FocusSessionModel defaults = FocusSessionModel::fromJson(minimalSession());
    EXPECT_EQ(defaults.durationMinutes, 25);
    EXPECT_EQ(defaults.focusBlockMinutes, 25);
    EXPECT_EQ(defaults.shortBreakMinutes, 5);
    EXPECT_EQ(defaults.longBreakMinutes, 15);
    EXPECT_EQ(defaults.sessionMode, SessionMode::none);
    EXPECT_EQ(defaults.phase, FocusPhase::focus);
    EXPECT_FALSE(defaults.taskId.has_value());
}

// The zone is installed before fullSession() runs, since both the local start and its written
// offset depend on it.
TEST(FocusSessionWriter, RoundTripsWithIntegerBooleansInKeyOrder) {
    ScopedTimeZone tz("Europe/Berlin");
    const FocusSessionModel s = fullSession();
    const Json j = s.toJson();
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"id", "taskId", "taskTitle", "category", "reflection",
                                                   "aiReviewPrompt", "durationMinutes", "focusBlockMinutes",
                                                   "shortBreakMinutes", "longBreakMinutes", "sessionMode",
                                                   "pomodoroRoundIndex", "phase", "startedAt", "completedAt",
                                                   "wasCompleted", "wasInterrupted", "xpEarned"}));
    // Flags are stored as the integers 1 and 0, not as JSON booleans. The type check is separate
    // because a comparison by value alone could let 1.0 through.
    EXPECT_EQ(j["wasCompleted"], 1);
    EXPECT_TRUE(j["wasCompleted"].is_number_integer());
    EXPECT_EQ(j["wasInterrupted"], 0);
    // Enums are written as their index: both is 2 and longBreak is 2. Reordering the enumerators
    // would change the meaning of stored sessions.
    EXPECT_EQ(j["sessionMode"], 2);
    EXPECT_EQ(j["phase"], 2);
    // Berlin is one hour ahead of UTC in March, hence +01:00. The fraction has six digits when
    // there are microseconds and three otherwise, and a UTC time ends in Z instead of an offset.
    EXPECT_EQ(j["startedAt"], "2024-03-05T10:00:00.123456+01:00");
    EXPECT_EQ(j["completedAt"], "2024-03-05T10:50:00.000Z");
    EXPECT_EQ(FocusSessionModel::fromJson(j), s);
    // Reading the dumped text as well proves that nothing is lost in the serialized form, which
    // comparing only the in-memory object would not show.
    EXPECT_EQ(FocusSessionModel::fromJson(*json::parse(json::dump(j))), s);

    // Unset optional fields are written as null and keep their keys, and the reader takes those
    // nulls back as unset.
    FocusSessionModel bare;
    bare.id = "b";
    const Json bareJson = bare.toJson();
    EXPECT_TRUE(bareJson["taskId"].is_null());
    EXPECT_TRUE(bareJson["completedAt"].is_null());
    EXPECT_EQ(FocusSessionModel::fromJson(bareJson), bare);
}

// Times are stored with their UTC offset: on the 25-hour day a session from 02:20 (summer time) to
// 02:12 (winter time, 52 minutes later) reads back as it ran. The activity entry, the streak event and
// the violation of that hour keep their instant too. Records stored before, without an offset, read
// as local times as they always did.
TEST(SessionTimes, TheHourThatRepeatsReadsBackAsItRan) {
    ScopedTimeZone tz("Europe/Berlin");
    FocusSessionModel s;
    s.id = "night";
    // The start is built from UTC because a local 02:20 occurs twice that night. 00:20 UTC plus
    // two hours is the first pass; 52 minutes later it is 01:12 UTC, after the change, so only one
    // hour is added and the clock shows 02:12.
    s.startedAt = DateTime::utc(2026, 10, 25, 0, 20).toLocal();  // 02:20 CEST
    s.completedAt = s.startedAt.plusMinutes(52);                 // 02:12 CET
    s.wasCompleted = true;
    const Json j = s.toJson();
    EXPECT_EQ(j["startedAt"], "2026-10-25T02:20:00.000+02:00");
    EXPECT_EQ(j["completedAt"], "2026-10-25T02:12:00.000+01:00");
    const FocusSessionModel back = FocusSessionModel::fromJson(*json::parse(json::dump(j)));
    EXPECT_EQ(back, s);
    EXPECT_FALSE(back.startedAt.isUtc());
    // With wall-clock times alone the end would lie eight minutes before the start. The offsets
    // recover the real 52 minutes, and the credit is then capped at the default planned length of
    // 25.
    EXPECT_EQ(back.actualDurationMinutes(), 52);
    EXPECT_EQ(back.creditedFocusMinutes(), 25);

    // The end lies in the second pass of the hour, so it is the harder instant to keep: 02:12 read
    // without its offset would mean 00:12 UTC, an hour too early.
    const ActivityLogModel entry{
        .id = "a", .timestamp = *s.completedAt, .type = ActivityType::focusCompleted};
    EXPECT_EQ(ActivityLogModel::fromJson(entry.toJson()).timestamp, entry.timestamp);
    StreakEventModel streak;
    streak.date = *s.completedAt;
    // The id is derived from the type and the date, so it is computed after the date has been set.
    streak.id = StreakEventModel::dayId(streak.type, streak.date);
    EXPECT_EQ(StreakEventModel::fromJson(streak.toJson()).date, streak.date);
    FocusViolationModel kill;
    kill.id = "v";
    kill.timestamp = *s.completedAt;
    EXPECT_EQ(FocusViolationModel::fromJson(kill.toJson()).timestamp, kill.timestamp);

    // Stored before, without an offset: local times, the repeated hour read as its first pass.
    Json old = j;
    // Without an offset 02:20 is ambiguous and is taken as summer time, which is again 00:20 UTC
    // and equals the original start. 01:30 occurs once that day and needs no such choice.
    old["startedAt"] = "2026-10-25T02:20:00.000";
    old["completedAt"] = "2026-10-25T01:30:00.000";
    const FocusSessionModel oldBack = FocusSessionModel::fromJson(old);
    EXPECT_FALSE(oldBack.startedAt.isUtc());
    EXPECT_EQ(oldBack.startedAt, s.startedAt);
    EXPECT_EQ(oldBack.completedAt, DateTime::local(2026, 10, 25, 1, 30));
    // A UTC time stays one.
    old["completedAt"] = "2026-10-25T01:12:00.000Z";
    EXPECT_TRUE(FocusSessionModel::fromJson(old).completedAt->isUtc());
}

TEST(FocusSessionCredit, RuleSessionsManualSessionsAndOddTimes) {
    // All sessions with an end share this start, so each expected length can be read directly from
    // the offset added to it.
    const DateTime start = DateTime::local(2024, 3, 5, 10, 0);
    FocusSessionModel rule;
    // The "rule:" prefix of the task id marks a generated session. It is credited with its full
    // planned 60 minutes although it ran for 10, and it counts no pomodoro rounds.
    rule.taskId = "rule:42";
    rule.durationMinutes = 60;
    rule.startedAt = start;
    rule.completedAt = start.plusMinutes(10);
    rule.wasCompleted = true;
    EXPECT_TRUE(isRuleGeneratedFocusSession(rule));
    EXPECT_EQ(rule.creditedFocusMinutes(), 60);
    EXPECT_EQ(rule.creditedPomodoroRounds(), 0);

    // An id without the prefix makes the session manual. Its credit is the time it ran, limited to
    // the planned length: 40 minutes run against 25 planned gives 25.
    FocusSessionModel manual;
    manual.taskId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    manual.durationMinutes = 25;
    manual.startedAt = start;
    manual.completedAt = start.plusMinutes(40);
    manual.wasCompleted = true;
    EXPECT_FALSE(isRuleGeneratedFocusSession(manual));
    EXPECT_EQ(manual.actualDurationMinutes(), 40);
    EXPECT_EQ(manual.creditedFocusMinutes(), 25);

    // An end 90 seconds before the start is -1.5 minutes, cut to -1. The credit has a lower bound
    // of zero, so such a session does not reduce a total.
    manual.completedAt = start - Micros(90'000'000);
    EXPECT_EQ(manual.actualDurationMinutes(), -1);  // truncated toward zero
    EXPECT_EQ(manual.creditedFocusMinutes(), 0);

    // Only whole minutes count: one microsecond short of a minute is still 0.
    manual.completedAt = start + Micros(59'999'999);
    EXPECT_EQ(manual.actualDurationMinutes(), 0);

    // A completed session without an end has no measurable length, so its actual duration is 0 and
    // the planned 25 minutes are credited instead. It counts at least one round, or the round
    // index when that is higher, as with 3 below.
    FocusSessionModel noEnd;
    noEnd.durationMinutes = 25;
    noEnd.wasCompleted = true;
    EXPECT_EQ(noEnd.actualDurationMinutes(), 0);
    EXPECT_EQ(noEnd.creditedFocusMinutes(), 25);
    EXPECT_EQ(noEnd.creditedPomodoroRounds(), 1);
    noEnd.pomodoroRoundIndex = 3;
    EXPECT_EQ(noEnd.creditedPomodoroRounds(), 3);
    // Completion is the condition for both credits: clearing the flag drops the minutes and the
    // rounds to 0 even though the round index is still 3.
    noEnd.wasCompleted = false;
    EXPECT_EQ(noEnd.creditedFocusMinutes(), 0);
    EXPECT_EQ(noEnd.creditedPomodoroRounds(), 0);

    // A negative planned length with an end credits nothing instead of clamping to an inverted range.
    FocusSessionModel negative = manual;
    negative.durationMinutes = -5;
    negative.completedAt = start.plusMinutes(3);
    EXPECT_EQ(negative.creditedFocusMinutes(), 0);

    // Ends at the far edges of the date range do not overflow.
    FocusSessionModel extreme;
    // The huge planned length leaves the measured time as the limit, so credit and actual duration
    // must agree. The expected value divides before it doubles, which keeps the test's own
    // arithmetic in range.
    extreme.durationMinutes = std::numeric_limits<std::int64_t>::max();
    extreme.startedAt = DateTime::fromMicrosecondsSinceEpoch(-DateTime::kMaxMicros);
    extreme.completedAt = DateTime::fromMicrosecondsSinceEpoch(DateTime::kMaxMicros);
    EXPECT_EQ(extreme.actualDurationMinutes(), DateTime::kMaxMicros / 60'000'000 * 2);
    EXPECT_EQ(extreme.creditedFocusMinutes(), extreme.actualDurationMinutes());

    // The prefix is matched with its letter case, so "Rule:1" belongs to a manual session.
    FocusSessionModel prefixOnly;
    prefixOnly.taskId = "Rule:1";
    EXPECT_FALSE(isRuleGeneratedFocusSession(prefixOnly));
}

// This reader is the strict counterpart of the focus session reader: a missing key gets a default,
// but a present value of the wrong type raises ReadError.
TEST(ScheduledSessionReader, StrictTypesAndModeIndex) {
    const Json base = {{"id", "p1"}, {"scheduledAt", "2024-03-05T09:00:00.000"}};
    const ScheduledSessionModel s = ScheduledSessionModel::fromJson(base);
    EXPECT_EQ(s.sessionMode, SessionMode::minimalist);  // a missing mode reads as index 0
    EXPECT_EQ(s.durationMinutes, 25);
    EXPECT_EQ(s.longBreakMinutes, 15);
    EXPECT_TRUE(s.blockedApps.empty());
    EXPECT_FALSE(s.wasLaunched);

    // Returns a changed copy of the base object, so the cases do not influence each other.
    auto with = [&](const char* key, const Json& value) {
        Json j = base;
        j[key] = value;
        return j;
    };
    // A mode must be a valid integer index. Neither an index out of range nor the name "both"
    // falls back here, although the focus session reader accepts that name.
    EXPECT_THROW(ScheduledSessionModel::fromJson(with("sessionMode", 4)), ReadError);
    EXPECT_THROW(ScheduledSessionModel::fromJson(with("sessionMode", -1)), ReadError);
    EXPECT_THROW(ScheduledSessionModel::fromJson(with("sessionMode", "both")), ReadError);
    // The flag must be an integer and only 1 means launched: 2 reads as false, while a JSON
    // boolean is a type error.
    EXPECT_FALSE(ScheduledSessionModel::fromJson(with("wasLaunched", 2)).wasLaunched);
    EXPECT_TRUE(ScheduledSessionModel::fromJson(with("wasLaunched", 1)).wasLaunched);
    EXPECT_THROW(ScheduledSessionModel::fromJson(with("wasLaunched", true)), ReadError);
    // Numeric text and 40.0 are refused, since only a JSON integer counts as a number of minutes.
    EXPECT_THROW(ScheduledSessionModel::fromJson(with("durationMinutes", "40")), ReadError);
    EXPECT_THROW(ScheduledSessionModel::fromJson(with("durationMinutes", 40.0)), ReadError);
    // One element that is not text rejects the whole list; the valid "a.exe" beside it is not
    // kept.
    EXPECT_THROW(ScheduledSessionModel::fromJson(with("blockedApps", Json::array({"a.exe", 1}))), ReadError);
    EXPECT_THROW(ScheduledSessionModel::fromJson(with("blockedApps", "a.exe")), ReadError);
    EXPECT_THROW(ScheduledSessionModel::fromJson(with("note", 3)), ReadError);
    EXPECT_THROW(ScheduledSessionModel::fromJson(with("scheduledAt", "soon")), ReadError);

    ScheduledSessionModel full;
    full.id = "p2";
    full.scheduledAt = DateTime::local(2024, 3, 6, 8, 30);
    full.durationMinutes = 45;
    full.sessionMode = SessionMode::blocking;
    full.blockedApps = {"steam.exe", "discord.exe"};
    full.taskTitle = "Deep work";
    full.note = "no phone";
    full.wasLaunched = true;
    const Json j = full.toJson();
    // The task id was not set, yet its key is in the list: unset optional fields are still
    // written.
    EXPECT_EQ(keysOf(j),
              (std::vector<std::string>{"id", "scheduledAt", "durationMinutes", "focusBlockMinutes",
                                        "shortBreakMinutes", "longBreakMinutes", "sessionMode", "blockedApps",
                                        "taskId", "taskTitle", "note", "wasLaunched"}));
    EXPECT_EQ(j["sessionMode"], 1);
    EXPECT_EQ(j["wasLaunched"], 1);
    EXPECT_EQ(ScheduledSessionModel::fromJson(j), full);
}

TEST(ActivityLogRecord, TypeByNameAndRoundTrip) {
    // Types are matched by name, not by index. An unknown name, a number and a missing key read as
    // other, so an entry with an unfamiliar type stays readable.
    Json j = {{"id", "a1"}, {"timestamp", "2024-03-05T10:00:00.000Z"}, {"type", "focusCompleted"}};
    EXPECT_EQ(ActivityLogModel::fromJson(j).type, ActivityType::focusCompleted);
    j["type"] = "somethingNew";
    EXPECT_EQ(ActivityLogModel::fromJson(j).type, ActivityType::other);
    j["type"] = 1;
    EXPECT_EQ(ActivityLogModel::fromJson(j).type, ActivityType::other);
    j.erase("type");
    EXPECT_EQ(ActivityLogModel::fromJson(j).type, ActivityType::other);
    j["xpEarned"] = "5";
    EXPECT_THROW(ActivityLogModel::fromJson(j), ReadError);
    // The text is taken out of xpEarned first; otherwise it would still be a cause of the next
    // throw and the details check would prove nothing.
    j["xpEarned"] = nullptr;
    j["details"] = 4;
    EXPECT_THROW(ActivityLogModel::fromJson(j), ReadError);

    ActivityLogModel a;
    a.id = "a2";
    a.timestamp = DateTime::local(2024, 1, 2, 3, 4, 5);
    a.type = ActivityType::streakIncremented;
    a.relatedEntityId = "s9";
    a.xpEarned = 15;
    const Json out = a.toJson();
    EXPECT_EQ(keysOf(out), (std::vector<std::string>{"id", "timestamp", "type", "relatedEntityId", "details",
                                                     "xpEarned"}));
    // The type is written as its name, which the reader requires, so renaming an enumerator's text
    // would turn stored entries into other.
    EXPECT_EQ(out["type"], "streakIncremented");
    EXPECT_TRUE(out["details"].is_null());
    EXPECT_EQ(ActivityLogModel::fromJson(out), a);
}

TEST(DailyStatsRecord, ScoreLevelsReaderAndCopy) {
    struct ScoreCase {
        std::int64_t done, total, sessions;
        double score;
        int level;
    };
    // The scores follow from two halves: the share of tasks done, and the sessions out of four,
    // each limited to 0 through 1. For 3 of 4 tasks and 2 sessions that is 0.5 * 0.75 + 0.5 * 0.5
    // = 0.625. Without planned tasks the first half is 0, and six sessions count no more than
    // four.
    for (const auto& c : std::vector<ScoreCase>{{3, 4, 2, 0.625, 3},
                                                {0, 0, 6, 0.5, 2},
                                                {0, 0, 0, 0.0, 0},
                                                {4, 4, 4, 1.0, 4},
                                                {9, 4, 9, 1.0, 4},   // more done than planned: clamped
                                                {-5, 1, 0, 0.0, 0},  // negative counts: clamped
                                                {1, 5, 0, 0.1, 0},
                                                {0, 0, 2, 0.25, 1}}) {
        DailyStatsModel d;
        d.tasksCompleted = c.done;
        d.tasksTotal = c.total;
        d.focusSessions = c.sessions;
        SCOPED_TRACE(std::to_string(c.done) + "/" + std::to_string(c.total) + " " +
                     std::to_string(c.sessions));
        EXPECT_DOUBLE_EQ(d.executionScore(), c.score);
        EXPECT_EQ(d.activityLevel(), c.level);
    }

    // The confidence is a floating-point field that also accepts the integer 1, whereas
    // focusMinutes refuses the fraction 2.5.
    Json j = {{"id", "2024-03-05"}, {"date", "2024-03-05T00:00:00.000"}, {"avgExecutionConfidence", 1}};
    DailyStatsModel d = DailyStatsModel::fromJson(j);
    EXPECT_DOUBLE_EQ(d.avgExecutionConfidence, 1.0);
    EXPECT_EQ(d.focusMinutes, 0);
    j["focusMinutes"] = 2.5;
    EXPECT_THROW(DailyStatsModel::fromJson(j), ReadError);
    // The minutes are made valid again so that the text in the confidence field is what causes the
    // next throw.
    j["focusMinutes"] = 30;
    j["avgExecutionConfidence"] = "high";
    EXPECT_THROW(DailyStatsModel::fromJson(j), ReadError);

    d.aiInsight = "keep going";
    d.xpEarned = 40;
    const Json out = d.toJson();
    EXPECT_EQ(keysOf(out),
              (std::vector<std::string>{"id", "date", "tasksCompleted", "tasksTotal", "focusMinutes",
                                        "focusSessions", "ruleFocusMinutes", "ruleFocusSessions", "xpEarned",
                                        "avgExecutionConfidence", "aiInsight"}));
    // A whole confidence is written with a decimal point, 0.0 rather than 0, so the stored value
    // keeps its floating-point type.
    EXPECT_TRUE(out["avgExecutionConfidence"].is_number_float());
    DailyStatsModel zero;
    EXPECT_NE(json::dump(zero.toJson()).find("\"avgExecutionConfidence\":0.0"), std::string::npos);
    EXPECT_EQ(DailyStatsModel::fromJson(out), d);

    // The argument names just the fields to replace, and the others come from d. Designated
    // initializers must follow the declaration order of the change struct, so reordering its
    // members can break this call.
    const DailyStatsModel copy = d.copyWith({.focusMinutes = 90, .focusSessions = 3});
    EXPECT_EQ(copy.focusMinutes, 90);
    EXPECT_EQ(copy.focusSessions, 3);
    EXPECT_EQ(copy.xpEarned, 40);
    EXPECT_EQ(copy.aiInsight, "keep going");
    EXPECT_EQ(copy.id, d.id);
    EXPECT_EQ(d.copyWith({.aiInsight = "new"}).aiInsight, "new");
}

TEST(StreakEventRecord, DayIdTypeAndCounts) {
    ScopedTimeZone tz("Europe/Berlin");
    EXPECT_EQ(StreakEventModel::dayId(StreakEventType::gained, DateTime::local(2024, 3, 5, 23, 59)),
              "gained_2024-03-05");
    // Local midnight on 9 January is 23:00 UTC on the 8th, so this date comes out right only if
    // the id uses the local calendar day.
    EXPECT_EQ(StreakEventModel::dayId(StreakEventType::freezeUsed, DateTime::local(2025, 1, 9)),
              "freezeUsed_2025-01-09");
    // A UTC time gives its UTC date.
    EXPECT_EQ(StreakEventModel::dayId(StreakEventType::broken, DateTime::utc(2024, 3, 4, 23, 30)),
              "broken_2024-03-04");
    // The year is padded to four digits, which keeps the ids at a uniform date width.
    EXPECT_EQ(StreakEventModel::dayId(StreakEventType::gained, DateTime::utc(987, 6, 7)),
              "gained_0987-06-07");

    // An unknown type falls back to gained, and fractional counts are cut toward zero: 2.9 gives 2
    // and -1.5 gives -1, where rounding down would give -2.
    Json j = {{"id", "x"},
              {"date", "2024-03-05T00:00:00.000"},
              {"type", "lost"},
              {"streakBefore", 2.9},
              {"streakAfter", -1.5}};
    StreakEventModel e = StreakEventModel::fromJson(j);
    EXPECT_EQ(e.type, StreakEventType::gained);
    EXPECT_EQ(e.streakBefore, 2);
    EXPECT_EQ(e.streakAfter, -1);
    EXPECT_EQ(e.freezesRemaining, 0);
    // Numeric text is refused here, although a focus session would convert it.
    j["freezesRemaining"] = "2";
    EXPECT_THROW(StreakEventModel::fromJson(j), ReadError);

    // The failed read above assigned nothing, so e still holds the values of the first read and
    // now gets a type that differs from the fallback.
    e.type = StreakEventType::freezeUsed;
    e.freezesRemaining = 1;
    const Json out = e.toJson();
    EXPECT_EQ(keysOf(out), (std::vector<std::string>{"id", "date", "type", "streakBefore", "streakAfter",
                                                     "freezesRemaining"}));
    EXPECT_EQ(out["type"], "freezeUsed");
    EXPECT_EQ(StreakEventModel::fromJson(out), e);
}

TEST(FocusViolationRecord, QueueEntriesAndWrittenForm) {
    // The zone comes first because now is a local time, and the clock is then fixed at it, so that
    // a timestamp replaced by the current time can be compared exactly.
    ScopedTimeZone tz("UTC");
    const DateTime now = DateTime::local(2026, 5, 1, 12, 0);
    ScopedClock clock(now);

    // A queue entry carries its time as milliseconds since the epoch and has no id. The time is
    // read as a local one, the id stays empty, and the mode and source get their defaults.
    const FocusViolationModel fromQueue =
        FocusViolationModel::fromJson({{"timestamp", 1'700'000'000'123LL}, {"packageName", "steam.exe"}});
    EXPECT_EQ(fromQueue.timestamp, DateTime::fromMillisecondsSinceEpoch(1'700'000'000'123LL));
    EXPECT_FALSE(fromQueue.timestamp.isUtc());
    EXPECT_EQ(fromQueue.id, "");
    EXPECT_EQ(fromQueue.packageName, "steam.exe");
    EXPECT_EQ(fromQueue.disciplineMode, "balanced");
    EXPECT_EQ(fromQueue.source, "focus");

    struct StampCase {
        Json value;
        DateTime expected;
    };
    // A usable number is cut to whole milliseconds, so 999.9 at the end becomes 999, and time text
    // is parsed. Everything else gives the clock's current time: other text, null, booleans, NaN
    // and numbers beyond the date range.
    for (const auto& c : std::vector<StampCase>{
             {1'700'000'000'999.9, DateTime::fromMillisecondsSinceEpoch(1'700'000'000'999LL)},
             {"2024-03-05T10:00:00.000Z", DateTime::utc(2024, 3, 5, 10)},
             {"not a time", now},
             {nullptr, now},
             {true, now},
             {1e300, now},
             {std::numeric_limits<double>::quiet_NaN(), now},
             {std::numeric_limits<std::int64_t>::max(), now},
             {std::numeric_limits<std::uint64_t>::max(), now},
         }) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(FocusViolationModel::fromJson({{"timestamp", c.value}}).timestamp, c.expected);
    }

    // The texts are strict about type, but null is allowed and reads as an empty string.
    EXPECT_THROW(FocusViolationModel::fromJson({{"appName", 5}}), ReadError);
    EXPECT_THROW(FocusViolationModel::fromJson({{"source", false}}), ReadError);
    EXPECT_EQ(FocusViolationModel::fromJson({{"reason", nullptr}}).reason, "");

    FocusViolationModel v;
    v.id = "v1";
    v.timestamp = DateTime::local(2026, 4, 30, 8, 15, 0, 250);
    v.packageName = "/usr/bin/steam";
    v.appName = "Steam";
    v.disciplineMode = "strict";
    v.taskTitle = "Essay";
    v.reason = "blocked during focus";
    v.source = "rule";
    const Json out = v.toJson();
    EXPECT_EQ(keysOf(out), (std::vector<std::string>{"id", "timestamp", "packageName", "appName",
                                                     "disciplineMode", "taskTitle", "reason", "source"}));
    // A local time gets a numeric offset even when that is zero. This distinguishes it from a UTC
    // time, which would end in Z.
    EXPECT_EQ(out["timestamp"], "2026-04-30T08:15:00.250+00:00");
    EXPECT_EQ(FocusViolationModel::fromJson(out), v);
}

}  // namespace
}  // namespace tavix
