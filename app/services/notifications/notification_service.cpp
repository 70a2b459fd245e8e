/*
 * Shows, schedules and withdraws the program's local notices through a single
 * LocalNotificationPlugin. The notify, schedule and cancel calls first await init() and go on only
 * if isInitialized(), because a failed start is logged and not thrown. They fill a LocalNotice
 * with notice() and pass it to safeShow or safeZonedSchedule, which, like safeCancel, turn plugin
 * exceptions into log lines. One State object holds the plugin, the start-up task and the
 * scheduling zone that the time calculations read. The zone must therefore be applied before a
 * time is computed: init() does so, and the daily check-ins and window alerts do it again.
 */
#include "app/services/notifications/notification_service.h"

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <QTimeZone>

#include <exception>

#include "app/services/device_control/tavix_device_control_service.h"
#include "app/services/storage/preferences_store.h"
#include "app/services/storage/storage_service.h"
#include "app/utils/app_constants.h"
#include "app/utils/error_text.h"
#include "common/clock.h"
#include "common/log.h"
#include "engine/async.h"

namespace tavix {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// Shared by the static methods of both classes. Coroutines keep references to it across suspension
// points, which is valid because the object is never destroyed, but its fields may have changed by
// the time they resume.
struct State {
    LocalNotificationPlugin* plugin = nullptr;
    bool initialized = false;
    // The start-up in progress or the last one finished. Callers that arrive while it runs wait
    // for it, so the plugin is not initialised twice in parallel.
    SharedTask<void> initRun;
    std::optional<std::string> zoneName;  // last applied
    std::optional<QTimeZone> zone;        // none: the process's local zone
    // Empty means the device-control service is asked for the name, through deviceZoneName().
    NotificationService::TimeZoneNameSource zoneSource;
    LocalNotificationPlugin::TapHandler onTap;
    bool initFailureLogged = false;  // a plugin that cannot start is reported once
};

State& state() {
    static State* s = new State();  // UI thread only; lives for the run
    return *s;
}

std::int64_t nowMicros() {
    return Clock::instance().nowMicros();
}

// A calendar date in the scheduling zone, without a time of day. The weekday is carried along
// because comingSundayEvening counts from it.
struct WallDate {
    int year, month, day, weekday;  // weekday 1 = Monday .. 7 = Sunday
};

// The same instant can fall on different dates in different zones, so the date is taken in the
// applied zone when there is one and in the process's local zone otherwise. instantAt must make
// the same choice, or a date read here would be turned back into an instant of another day.
WallDate dateIn(std::int64_t micros) {
    const State& s = state();
    if (s.zone) {
        // QDateTime counts in milliseconds, hence the division; the lost microseconds cannot
        // change the date.
        const QDate d = QDateTime::fromMSecsSinceEpoch(micros / 1000, *s.zone).date();
        return {d.year(), d.month(), d.day(), d.dayOfWeek()};
    }
    const DateTime t = DateTime::fromMicrosecondsSinceEpoch(micros);
    return {t.year(), t.month(), t.day(), t.weekday()};
}

// The instant of hour:00 on the date (the day may run past the month's end).
std::int64_t instantAt(const WallDate& date, int extraDays, int hour) {
    const State& s = state();
    if (s.zone) {
        // addDays carries over month and year ends: 31 January plus 1 gives 1 February. The branch
        // without a zone hands day 32 to DateTime::local instead and relies on it to carry over.
        const QDate d = QDate(date.year, date.month, date.day).addDays(extraDays);
        return QDateTime(d, QTime(hour, 0), *s.zone).toMSecsSinceEpoch() * 1000;
    }
    return DateTime::local(date.year, date.month, date.day + extraDays, hour).microsecondsSinceEpoch();
}

std::string quotedText(const std::string& s) {
    return "\"" + s + "\"";
}

// The mode is compared exactly as given, and a name other than the three tested gets the neutral
// last sentence. Without a title the text speaks of "your work", so the sentence stays whole.
std::string restartText(const std::string& mode, const std::optional<std::string>& title) {
    const std::string task = title ? quotedText(*title) : "your work";
    if (mode == "gentle") return "Ready to try again? Even 10 minutes on " + task + " builds momentum.";
    if (mode == "strict") return "You left " + task + " early. Restart now - one block is all it takes.";
    if (mode == "beast") return "You broke focus on " + task + ". Get back in. No more delays.";
    return "Your focus session on " + task + " was cut short. Restart when you can.";
}

std::string morningText(const std::string& mode, const std::string& name) {
    if (mode == "gentle") return name + ", ready for a focus session today?";
    if (mode == "strict")
        return "No excuses, " + name + ". Open Tavix and start your first focus session now.";
    if (mode == "beast") return "Stop reading this, " + name + ". Open Tavix and execute.";
    return name + ", let's lock in. Start your first focus session.";
}

// The name appears only in the gentle text; the other modes leave it unused.
std::string eveningText(const std::string& mode, const std::string& name) {
    if (mode == "gentle")
        return "How did today go, " + name + "? A quick review in Tavix keeps the momentum building.";
    if (mode == "strict") return "End-of-day check: did you complete your focus sessions? Review in Tavix.";
    if (mode == "beast") return "Day review: did you execute or drift? Open Tavix and be honest.";
    return "Day's almost done. Check your focus sessions in Tavix.";
}

// Sets the fields common to the notices here and leaves repeat at its default. Callers that want a
// daily or weekly notice must set repeat themselves before scheduling.
LocalNotice notice(int id, std::string title, std::string body, NoticeKind kind, std::string payload) {
    LocalNotice n;
    n.id = id;
    n.title = std::move(title);
    n.body = std::move(body);
    n.kind = kind;
    n.payload = std::move(payload);
    return n;
}

QCoro::Task<std::optional<std::string>> deviceZoneName() {
    return TavixDeviceControlService::getTimeZoneName();
}

}  // namespace

// Drops everything learned with the previous plugin, so the next init() starts the new one and
// looks the zone up again. The zone source and the tap handler are kept, since they do not belong
// to a plugin.
void NotificationService::setPlatformPlugin(LocalNotificationPlugin* plugin) {
    State& s = state();
    s.plugin = plugin;
    s.initialized = false;
    s.initRun = {};
    s.zoneName.reset();
    s.zone.reset();
    s.initFailureLogged = false;
}

void NotificationService::setTimeZoneNameSource(TimeZoneNameSource source) {
    state().zoneSource = std::move(source);
}

// Can be called before or after init(): the callback given to the plugin looks the handler up at
// each tap, so a later handler takes over without a new start.
void NotificationService::setTapHandler(LocalNotificationPlugin::TapHandler handler) {
    state().onTap = std::move(handler);
}

bool NotificationService::isInitialized() {
    return state().initialized;
}

// The name as the device reported it, which need not equal schedulingZoneId(). If "X" is reported
// but unknown to the database on a PC two hours ahead of UTC, this gives "X" while the zone id is
// "Etc/GMT-2".
std::optional<std::string> NotificationService::appliedTimeZoneName() {
    return state().zoneName;
}

std::string NotificationService::schedulingZoneId() {
    const State& s = state();
    return s.zone ? s.zone->id().toStdString() : std::string();
}

QCoro::Task<> NotificationService::init() {
    State& s = state();
    if (s.initialized) co_return;
    // The platform test: without a plugin local notifications are not served here.
    if (!s.plugin) co_return;
    // A start already under way is joined, not repeated. A finished one that left initialized
    // false falls through, so each later call tries the plugin again.
    if (s.initRun.isValid() && !s.initRun.isDone()) {
        co_await s.initRun;
        co_return;
    }
    // The lambda captures nothing and reads state() itself, so the coroutine holds no reference to
    // a closure that is gone once this expression ends.
    s.initRun = SharedTask<void>([]() -> QCoro::Task<> {
        State& st = state();
        LocalNotificationPlugin* plugin = st.plugin;
        // Comes before the plugin starts, so that the scheduling zone has been settled by the time
        // initialized becomes true and callers compute their times.
        co_await configureLocalTimeZone();
        std::exception_ptr failure;
        LocalNotificationPlugin::TapHandler onTap = [](const std::string& payload) {
            // A notice without a payload has nowhere to lead, so its tap is dropped here and the
            // handler can count on a non-empty string.
            if (!payload.empty() && state().onTap) state().onTap(payload);
        };
        try {
            co_await plugin->initialize(std::move(onTap));
        } catch (...) {
            // The exception is kept, not handled here, so that the test for a replaced plugin
            // comes before either outcome is recorded.
            failure = std::current_exception();
        }
        // The await may have let setPlatformPlugin run. Without this test the result of the old
        // plugin would mark the new one as started, or use up its single failure message.
        if (state().plugin != plugin) co_return;  // replaced meanwhile
        if (failure) {
            st.initialized = false;
            // Tried again by the next notice, but said only once: without a notification server
            // every notice would repeat it.
            if (!st.initFailureLogged) {
                st.initFailureLogged = true;
                log::debug("[Notifications] init failed: " + errorText(failure) +
                           "\n(no stack trace; notices stay off until a notification server answers)");
            }
            co_return;
        }
        st.initialized = true;
    }());
    co_await s.initRun;
}

// Asks for the zone name and, if it is new, switches the scheduling zone to it. A name missing
// from the database is replaced by a fixed-offset zone where the PC's offset allows. Failures are
// not reported: the zone then stays as it was.
QCoro::Task<> NotificationService::configureLocalTimeZone() {
    State& s = state();
    std::optional<std::string> name;
    try {
        if (s.zoneSource)
            name = co_await s.zoneSource();
        else
            name = co_await deviceZoneName();
    } catch (...) {
        // A source that throws counts the same as one that has no name to give.
        name.reset();
    }
    // No name is no reason to go back to the local zone, so the zone applied earlier remains in
    // use.
    if (!name || name->empty()) co_return;
    // Makes repeated calls cheap: the database is searched only when the reported name differs
    // from the last one.
    if (s.zoneName == name) co_return;
    s.zoneName = name;
    const QTimeZone named(QByteArray::fromStdString(*name));
    if (named.isValid()) {
        s.zone = named;
        co_return;
    }
    // Not in the database: a whole-hour offset of this PC names an Etc zone.
    const std::int64_t offset = DateTime::now().timeZoneOffsetSeconds();
    // The Etc zones cover whole hours only. An offset of 5:30 is 19800 seconds, which leaves 1800
    // after division by 3600, so no fallback is chosen.
    if (offset % 3600 != 0) co_return;
    const std::int64_t hours = offset / 3600;
    // Etc names carry the opposite sign to the usual one: zones ahead of UTC are written with a
    // minus. An offset of 7200 gives 2 hours and "Etc/GMT-2"; -18000 gives -5 and "Etc/GMT+5".
    std::string etc = hours == 0 ? "Etc/UTC"
                                 : "Etc/GMT" + std::string(hours > 0 ? "-" : "+") +
                                       std::to_string(hours > 0 ? hours : -hours);
    const QTimeZone fallback(QByteArray::fromStdString(etc));
    if (fallback.isValid()) s.zone = fallback;
}

std::int64_t NotificationService::nextTimeOfDay(int hour, std::int64_t now) {
    const WallDate today = dateIn(now);
    const std::int64_t at = instantAt(today, 0, hour);
    // Only a time strictly before now moves to the next day. For hour 8, a call at exactly 08:00
    // returns now itself, while one at 08:01 returns 08:00 tomorrow. Tomorrow is computed from the
    // date, not by adding 24 hours, which would shift the hour when the clocks change.
    return at < now ? instantAt(today, 1, hour) : at;
}

std::int64_t NotificationService::comingSundayEvening(std::int64_t now) {
    const WallDate today = dateIn(now);
    // Days until Sunday: Monday (1) gives 13 % 7 = 6, Wednesday (3) gives 11 % 7 = 4, Saturday (6)
    // gives 1, and Sunday (7) gives 0, meaning today.
    const int add = (14 - today.weekday) % 7;
    const std::int64_t at = instantAt(today, add, 19);
    // Only a Sunday after 19:00 gets here with a past time, as on other days the coming Sunday
    // lies ahead. Then add is 0 and the result is a week later.
    return at < now ? instantAt(today, add + 7, 19) : at;
}

std::int64_t NotificationService::nextOccurrence(std::int64_t at, NoticeRepeat repeat, std::int64_t now) {
    if (repeat == NoticeRepeat::once) return at;
    const int step = repeat == NoticeRepeat::weekly ? 7 : 1;
    const State& s = state();
    // Whole steps past now in one go (a machine that slept for weeks), then one at a time, since a
    // day of 23 or 25 hours moves the instant.
    const std::int64_t stepMicros = step * 86'400 * kMicrosPerSecond;
    // On 24-hour days, a daily notice due at 08:00 and looked at three days and one hour later
    // gives 73 / 24 = 3 steps, and the loop first tries day 4 at 08:00, which is ahead of now.
    std::int64_t steps = at <= now ? (now - at) / stepMicros : 0;
    for (;; ++steps) {
        std::int64_t next = 0;
        if (s.zone) {
            // Each candidate is counted from the original time, not from the previous candidate.
            // An hour skipped by a clock change then shifts that one day's result without carrying
            // over to later ones.
            const QDateTime base = QDateTime::fromMSecsSinceEpoch(at / 1000, *s.zone);
            // The conversion to milliseconds cuts off the last three digits of the microseconds;
            // at % 1000 puts them back, so repeated use does not lose them.
            next = base.addDays((steps + 1) * step).toMSecsSinceEpoch() * 1000 + at % 1000;
        } else {
            next = addCalendarDays(DateTime::fromMicrosecondsSinceEpoch(at), (steps + 1) * step)
                       .microsecondsSinceEpoch();
        }
        if (next > now) return next;
    }
}

QCoro::Task<> NotificationService::safeShow(LocalNotice n) {
    LocalNotificationPlugin* plugin = state().plugin;
    if (!plugin) co_return;
    // Saved first because n is moved into the call, and the log line still needs the id if that
    // call throws.
    const int id = n.id;
    try {
        co_await plugin->show(std::move(n));
    } catch (...) {
        log::debug("[Notifications] show " + std::to_string(id) +
                   " failed: " + errorText(std::current_exception()));
    }
}

// Returns true once the plugin accepts the notice, at the exact time or a looser one, and false if
// there is no plugin or it refuses both.
QCoro::Task<bool> NotificationService::safeZonedSchedule(LocalNotice n, std::int64_t atMicros, bool exact) {
    LocalNotificationPlugin* plugin = state().plugin;
    if (!plugin) co_return false;
    const int id = n.id;
    if (exact) {
        try {
            // Passes n as an lvalue so that it is still whole for the second attempt if this one
            // is refused.
            co_await plugin->zonedSchedule(n, atMicros, true);
            co_return true;
        } catch (...) {
            log::debug("[Notifications] exact schedule " + std::to_string(id) +
                       " refused: " + errorText(std::current_exception()));
        }
    }
    // Reached directly when exact is false, and after a refusal otherwise. The retry stands
    // outside the catch block because C++ does not allow co_await inside a handler.
    try {
        co_await plugin->zonedSchedule(std::move(n), atMicros, false);
        co_return true;
    } catch (...) {
        log::debug("[Notifications] schedule " + std::to_string(id) +
                   " failed: " + errorText(std::current_exception()));
    }
    co_return false;
}

QCoro::Task<> NotificationService::safeCancel(int id) {
    LocalNotificationPlugin* plugin = state().plugin;
    if (!plugin) co_return;
    try {
        co_await plugin->cancel(id);
    } catch (...) {
        log::debug("[Notifications] cancel " + std::to_string(id) +
                   " failed: " + errorText(std::current_exception()));
    }
}

QCoro::Task<> NotificationService::scheduleSessionEndReminder(DateTime at) {
    co_await NotificationService::init();
    if (!NotificationService::isInitialized()) co_return;
    // The old reminder goes before the new time is tested, so a time already past still clears
    // what was scheduled for the earlier end.
    co_await safeCancel(kSessionEndReminderId);
    const std::int64_t when = at.microsecondsSinceEpoch();
    if (when <= nowMicros()) co_return;
    co_await safeZonedSchedule(
        notice(kSessionEndReminderId, "Focus time is up", "Your planned focus session has reached its end.",
               NoticeKind::alert, "focus"),
        when);
}

QCoro::Task<> NotificationService::cancelSessionEndReminder() {
    co_await NotificationService::init();
    if (!NotificationService::isInitialized()) co_return;
    co_await safeCancel(kSessionEndReminderId);
}

QCoro::Task<> NotificationService::notifySessionEnd(std::optional<std::string> taskTitle) {
    co_await NotificationService::init();
    if (!NotificationService::isInitialized()) co_return;
    std::string body = taskTitle ? "Great work on " + quotedText(*taskTitle) + ". Take a break or go again."
                                 : "Great work. Take a break or go again.";
    co_await safeShow(
        notice(kSessionCompleteId, "Focus session complete", std::move(body), NoticeKind::alert, "focus"));
}

QCoro::Task<> NotificationService::notifyBreakEnd() {
    co_await NotificationService::init();
    if (!NotificationService::isInitialized()) co_return;
    co_await safeShow(
        notice(kBreakOverId, "Break over", "Time to get back to focus.", NoticeKind::alert, "focus"));
}

QCoro::Task<> NotificationService::schedulePostInterruptionNudge(std::string disciplineMode,
                                                                 std::optional<std::string> taskTitle) {
    co_await NotificationService::init();
    if (!NotificationService::isInitialized()) co_return;
    co_await safeCancel(kPostInterruptionNudgeId);
    // Due 1800 seconds, that is half an hour, after this call. It is requested as inexact, as a
    // nudge may come somewhat late.
    co_await safeZonedSchedule(notice(kPostInterruptionNudgeId, "Ready to refocus?",
                                      restartText(disciplineMode, taskTitle), NoticeKind::standard, "focus"),
                               nowMicros() + 1800 * kMicrosPerSecond, false);
}

QCoro::Task<> NotificationService::scheduleDailyCheckins(std::string disciplineMode, std::string name) {
    co_await NotificationService::init();
    if (!NotificationService::isInitialized()) co_return;
    // Asked again although init() has done it once: init() returns at once when the service is
    // running, so this is how a zone changed since then reaches the two times below.
    co_await configureLocalTimeZone();
    co_await safeCancel(kMorningCheckinId);
    co_await safeCancel(kEveningCheckinId);
    // Read after the awaits above and used for both notices, so the two times are judged against
    // the same instant.
    const std::int64_t now = nowMicros();
    // Each comes back every day until the user turns the nudges off (cancelNudges).
    LocalNotice morning = notice(kMorningCheckinId, "Good morning", morningText(disciplineMode, name),
                                 NoticeKind::standard, "focus");
    morning.repeat = NoticeRepeat::daily;
    co_await safeZonedSchedule(std::move(morning), nextTimeOfDay(8, now));
    LocalNotice evening = notice(kEveningCheckinId, "Evening check-in", eveningText(disciplineMode, name),
                                 NoticeKind::standard, "insights");
    evening.repeat = NoticeRepeat::daily;
    co_await safeZonedSchedule(std::move(evening), nextTimeOfDay(20, now));
}

QCoro::Task<> NotificationService::cancelNudges() {
    co_await NotificationService::init();
    if (!NotificationService::isInitialized()) co_return;
    // Covers the repeating notices only. The post-interruption nudge has an id of its own and
    // fires once, so it stays scheduled.
    for (int id : {kMorningCheckinId, kEveningCheckinId, kWeeklyMomentumId}) co_await safeCancel(id);
}

QCoro::Task<> NotificationService::scheduleWeeklyMomentumNudge(std::string name) {
    co_await NotificationService::init();
    if (!NotificationService::isInitialized()) co_return;
    co_await safeCancel(kWeeklyMomentumId);
    LocalNotice weekly =
        notice(kWeeklyMomentumId, "Your week in focus",
               "How was your week, " + name + "? Open Tavix Insights to see your focus patterns.",
               NoticeKind::standard, "weekly_insight");
    weekly.repeat = NoticeRepeat::weekly;
    co_await safeZonedSchedule(std::move(weekly), comingSundayEvening(nowMicros()), false);
}

QCoro::Task<> NotificationService::notifyStreakExtended(std::int64_t days) {
    co_await NotificationService::init();
    if (!NotificationService::isInitialized()) co_return;
    const std::string n = std::to_string(days);
    // Day 1 gets its own sentence, since nothing has been extended yet; the title "1-day streak!"
    // fits any number.
    std::string body = days == 1 ? "Your streak has started. Come back tomorrow to grow it."
                                 : "You extended your streak to " + n + " days. Keep it going.";
    co_await safeShow(
        notice(kStreakExtendedId, n + "-day streak!", std::move(body), NoticeKind::standard, "streak"));
}

QCoro::Task<> NotificationService::notifyXpEarned(std::int64_t amount, std::int64_t total) {
    co_await NotificationService::init();
    if (!NotificationService::isInitialized()) co_return;
    const std::string points = std::to_string(amount);
    co_await safeShow(
        notice(kXpEarnedId, "+" + points + " XP",
               "Nice work — " + points + " XP earned. " + std::to_string(total) + " XP in total.",
               NoticeKind::standard, "streak"));
}

QCoro::Task<> NotificationService::notifyFreezeGained(std::int64_t freezes) {
    co_await NotificationService::init();
    if (!NotificationService::isInitialized()) co_return;
    std::string body = freezes == 1
                           ? "A 7-day milestone banked you a streak freeze. It covers one missed day."
                           : "A 7-day milestone banked you a streak freeze — " + std::to_string(freezes) +
                                 " saved to cover missed days.";
    co_await safeShow(
        notice(kFreezeGainedId, "Streak freeze banked", std::move(body), NoticeKind::standard, "streak"));
}

// The result tells whether the service is running, not what the user answered: a request that
// throws is logged and still gives true.
QCoro::Task<bool> NotificationService::requestPermission() {
    // Stored before init(), so the request is remembered even where the service stays off.
    if (PreferencesStore* prefs = StorageService::preferences())
        co_await prefs->setBool("notification_permission_requested", true);
    co_await init();
    if (!isInitialized()) co_return false;
    LocalNotificationPlugin* plugin = state().plugin;
    try {
        co_await plugin->requestPermission();
    } catch (...) {
        log::debug("[Notifications] permission request failed: " + errorText(std::current_exception()));
    }
    co_return true;
}

QCoro::Task<bool> NotificationService::hasPermission() {
    co_return false;
}

// ---- rule notices ----

std::string RuleNotifications::ruleStartTitle(const std::string& mode, const std::string& label) {
    const std::string m = AppConstants::migrateMode(mode);
    if (m == "beast") return label + " is live";
    if (m == "strict") return label + " is enforcing";
    return label + " is now on";
}

// Zero or less selects the wording for a window that names allowed apps instead of counting
// blocked ones. Otherwise the count opens the sentence: 3 in strict mode gives "3 apps are closed
// until this window ends. No negotiation."
std::string RuleNotifications::ruleStartBody(const std::string& mode, std::int64_t count) {
    const std::string m = AppConstants::migrateMode(mode);
    if (count <= 0) {
        if (m == "beast") return "Only what you allowed gets through. Execute.";
        if (m == "strict") return "Only your allowed apps open until this window ends.";
        return "Only your allowed apps are available until this window ends.";
    }
    // The verb is part of this piece, so the endings below must follow both "1 app is" and "3 apps
    // are".
    const std::string apps = count == 1 ? "1 app is" : std::to_string(count) + " apps are";
    if (m == "beast") return apps + " gone until this window ends. Go earn the evening.";
    if (m == "strict") return apps + " closed until this window ends. No negotiation.";
    if (m == "gentle") return apps + " resting until this window ends. Nothing to do but work.";
    return apps + " blocked until this window ends.";
}

std::string RuleNotifications::ruleEndTitle(const std::string& mode, const std::string& label) {
    return AppConstants::migrateMode(mode) == "beast" ? label + " is done" : label + " has ended";
}

std::string RuleNotifications::ruleEndBody(const std::string& mode) {
    const std::string m = AppConstants::migrateMode(mode);
    if (m == "beast") return "The block is off. The standard is not. Choose what happens next.";
    if (m == "strict")
        return "Blocked apps are available again. You held the line — do not undo it in the next ten "
               "minutes.";
    if (m == "gentle") return "Your apps are back. Spend the next hour on purpose.";
    return "Blocked apps are available again.";
}

QCoro::Task<> RuleNotifications::notifyRuleStarted(std::int64_t blockedAppCount, std::string disciplineMode,
                                                   std::string label) {
    co_await NotificationService::init();
    if (!NotificationService::isInitialized()) co_return;
    co_await NotificationService::safeShow(notice(kRuleStartedId, ruleStartTitle(disciplineMode, label),
                                                  ruleStartBody(disciplineMode, blockedAppCount),
                                                  NoticeKind::alert, "rules"));
}

// Takes no label and uses "Your rule window", which gives "Your rule window has ended", or "is
// done" in beast mode.
QCoro::Task<> RuleNotifications::notifyRuleEnded(std::string disciplineMode) {
    co_await NotificationService::init();
    if (!NotificationService::isInitialized()) co_return;
    co_await NotificationService::safeShow(notice(kRuleEndedId,
                                                  ruleEndTitle(disciplineMode, "Your rule window"),
                                                  ruleEndBody(disciplineMode), NoticeKind::alert, "rules"));
}

QCoro::Task<> RuleNotifications::notifyBlockingUnavailable(std::string label) {
    co_await NotificationService::init();
    if (!NotificationService::isInitialized()) co_return;
    // The payload is a route, unlike the single words of the other rule notices, so that a tap
    // leads to the place where blocking is turned on. Window alerts that cannot block use the same
    // one.
    co_await NotificationService::safeShow(
        notice(kBlockingUnavailableId, "App blocking is off",
               quotedText(label) +
                   " is active, but Tavix can't block anything until you turn on App blocking. Click to open "
                   "Shield and fix it.",
               NoticeKind::alert, "/shield/permissions"));
}

QCoro::Task<> RuleNotifications::clearBlockingUnavailable() {
    // No wait for init: without a started plugin there is nothing to withdraw.
    if (!NotificationService::isInitialized()) co_return;
    co_await NotificationService::safeCancel(kBlockingUnavailableId);
}

QCoro::Task<> RuleNotifications::scheduleRuleWindowAlerts(std::vector<RuleWindowAlert> alerts,
                                                          bool canEnforce, std::string disciplineMode) {
    co_await NotificationService::init();
    if (!NotificationService::isInitialized()) co_return;
    co_await NotificationService::configureLocalTimeZone();
    // The whole id range is withdrawn, since how many ids the last call used is not recorded. It
    // happens before the test below, so old alerts also go when no new ones are scheduled.
    for (int i = 0; i < kMaxWindowAlerts; ++i)
        co_await NotificationService::safeCancel(kFirstWindowAlertId + i);
    // Alerts held by the running program would come twice: the rule state's own notices announce
    // every window start and end while it runs.
    if (LocalNotificationPlugin* plugin = state().plugin; plugin && !plugin->deliversWhileClosed()) co_return;
    const std::int64_t threshold = nowMicros() + 60 * kMicrosPerSecond;
    // Counts the alerts taken, not those looked at. If the first of three is 30 seconds ahead and
    // the others are hours away, these two get ids 6100 and 6101. The list is not sorted here, so
    // when it holds more than fit, its order decides which ones are kept.
    int i = 0;
    for (const RuleWindowAlert& a : alerts) {
        if (i >= kMaxWindowAlerts) break;
        const std::int64_t at = a.time.microsecondsSinceEpoch();
        // An alert exactly 60 seconds ahead is skipped too; the first one accepted lies beyond
        // that.
        if (at <= threshold) continue;
        LocalNotice n;
        // Only a start turns into a warning when blocking is off. An end keeps its normal text
        // whatever canEnforce says.
        if (a.isStart && !canEnforce) {
            n = notice(kFirstWindowAlertId + i, a.label + " can't block",
                       "App blocking is off, so this window can't block anything. Open Tavix to turn it on.",
                       NoticeKind::alert, "/shield/permissions");
        } else if (a.isStart) {
            n = notice(kFirstWindowAlertId + i, ruleStartTitle(disciplineMode, a.label),
                       ruleStartBody(disciplineMode, a.blockedAppCount), NoticeKind::alert, "rules");
        } else {
            n = notice(kFirstWindowAlertId + i, ruleEndTitle(disciplineMode, a.label),
                       ruleEndBody(disciplineMode), NoticeKind::alert, "rules");
        }
        co_await NotificationService::safeZonedSchedule(std::move(n), at);
        ++i;
    }
}

QCoro::Task<> RuleNotifications::cancelRuleWindowAlerts() {
    co_await NotificationService::init();
    if (!NotificationService::isInitialized()) co_return;
    for (int i = 0; i < kMaxWindowAlerts; ++i)
        co_await NotificationService::safeCancel(kFirstWindowAlertId + i);
}

}  // namespace tavix
