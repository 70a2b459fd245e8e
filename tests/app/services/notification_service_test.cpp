// The local notification service: inert without a platform plugin (the desktop build), and, with one,
// the catalogue of notices, the scheduled times across time zones and daylight-saving changes, the
// rule-window alerts and the failure paths. The freedesktop plugin is driven against a notification
// server on a private session bus.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>

#include <stdexcept>

#include "app/services/notifications/freedesktop_notifications.h"
#include "app/services/notifications/notification_service.h"
#include "app/services/storage/preferences_store.h"
#include "app/services/storage/storage_service.h"
#include "platform/paths.h"
#include "tests/app/notification_bus.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scoped_env.h"
#include "tests/support/task_wait.h"
#include "tests/support/temp_dir.h"

namespace tavix {
namespace {

using testsupport::runSync;
using testsupport::runUntil;

// Instants are built in UTC, so an expected time does not shift when a test swaps the process
// zone. Month and day count from 1: utcMicros(2026, 5, 7, 8) is 08:00Z on 7 May 2026.
std::int64_t utcMicros(int y, int mo, int d, int h, int mi = 0) {
    return DateTime::utc(y, mo, d, h, mi).microsecondsSinceEpoch();
}

// A platform plugin that writes down what it is asked.
class RecordingPlugin final : public LocalNotificationPlugin {
  public:
    // One accepted request. The at and exact fields keep their defaults for "show" and "cancel",
    // and a "cancel" fills in nothing of the notice but its id, so only a "schedule" entry has a
    // meaningful time.
    struct Call {
        std::string op;  // "show", "schedule", "cancel"
        LocalNotice notice{};
        std::int64_t at = 0;
        bool exact = false;
    };
    // The attempt is counted before the refusal is thrown, so inits includes failed starts: one
    // refusal followed by one success gives 2. The tap handler is kept only when the start
    // succeeds.
    QCoro::Task<> initialize(TapHandler onTap) override {
        ++inits;
        if (failInit) throw std::runtime_error("plugin refused");
        tap = std::move(onTap);
        co_return;
    }
    QCoro::Task<bool> requestPermission() override {
        ++permissionAsks;
        co_return true;
    }
    QCoro::Task<> show(LocalNotice n) override {
        calls.push_back({"show", std::move(n)});
        co_return;
    }
    // Both refusals are thrown before anything is recorded, so calls holds accepted schedules
    // only. refuseExact rejects just the exact form, which lets a second attempt with exact set to
    // false through; failSchedule rejects either form.
    QCoro::Task<> zonedSchedule(LocalNotice n, std::int64_t at, bool exact) override {
        if (exact && refuseExact) throw std::runtime_error("exact alarms not allowed");
        if (failSchedule) throw std::runtime_error("no alarms");
        calls.push_back({"schedule", std::move(n), at, exact});
        co_return;
    }
    QCoro::Task<> cancel(int id) override {
        Call c{"cancel"};
        c.notice.id = id;
        calls.push_back(std::move(c));
        co_return;
    }
    // Returns copies in the order the calls were made, so a result stays valid after the test
    // clears calls for its next step.
    std::vector<Call> of(const std::string& op) const {
        std::vector<Call> out;
        for (const auto& c : calls)
            if (c.op == op) out.push_back(c);
        return out;
    }

    int inits = 0, permissionAsks = 0;
    // Switches a test flips between operations on the same plugin, to make one call fail and the
    // next succeed without building a new fixture.
    bool failInit = false, refuseExact = false, failSchedule = false;
    TapHandler tap;
    std::vector<Call> calls;
};

// Sets up the process-wide storage and notification service for one test and puts them back
// afterwards. Tests declare the plugin before the fixture, so the fixture is destroyed first and
// detaches the plugin while it still exists. Keep that order in new tests.
struct Fixture {
    explicit Fixture(LocalNotificationPlugin* plugin, std::optional<std::string> zoneName = std::nullopt) {
        testsupport::ensureCoreApp();
        StorageService::resetForTests();
        // Storage has to finish opening before its preferences are fetched on the next line. The
        // members below are initialised before this body runs, so APPDATA already points into the
        // temporary directory here.
        runSync(StorageService::getInstance());
        prefs = StorageService::preferences();
        NotificationService::setPlatformPlugin(plugin);
        // The zone name is captured by value because the constructor's parameter is gone by the
        // time the service asks for it. A coroutine lambda reads its captures from the closure
        // object, so that object must outlive any call still running.
        NotificationService::setTimeZoneNameSource(
            [zoneName]() -> QCoro::Task<std::optional<std::string>> { co_return zoneName; });
    }
    // The plugin, zone source and tap handler are removed first, as they can refer to locals of
    // the test. Preferences are flushed before the storage reset, after which prefs must not be
    // used. The members go last: the APPDATA override, then its directory.
    ~Fixture() {
        NotificationService::setPlatformPlugin(nullptr);
        NotificationService::setTimeZoneNameSource({});
        NotificationService::setTapHandler({});
        runSync(prefs->flush());
        StorageService::resetForTests();
    }
    testsupport::TempDir dir{"tavix-notify"};
    // Built from dir, so it must stay declared after it.
    testsupport::ScopedEnv appData{"APPDATA", (dir.path() / "appdata").string()};
    // Borrowed from the storage service, not owned. It is null until the constructor body has
    // opened storage.
    PreferencesStore* prefs = nullptr;
};

TEST(NotificationServiceTest, WithoutAPlatformPluginNothingStartsAndPermissionIsRecordedAsAsked) {
    Fixture f(nullptr);
    // The answer is false, yet the preference checked next is still written: it records that the
    // question was put, not that permission was granted.
    EXPECT_FALSE(runSync(NotificationService::requestPermission()));
    EXPECT_EQ(f.prefs->getBool("notification_permission_requested"), true);
    EXPECT_FALSE(runSync(NotificationService::hasPermission()));
    // With no plugin these calls must simply return. The rule alert lies 30 minutes ahead, so it
    // is not dropped for being too near, and the final check shows that neither call started the
    // service.
    runSync(NotificationService::notifySessionEnd("Essay"));
    runSync(RuleNotifications::scheduleRuleWindowAlerts(
        {RuleWindowAlert{DateTime::now().plusMinutes(30), true, "R", 2}}, true, "strict"));
    EXPECT_FALSE(NotificationService::isInitialized());
}

TEST(NotificationServiceTest, AFailedInitIsLoggedAndTriedAgainByTheNextOperation) {
    RecordingPlugin plugin;
    plugin.failInit = true;
    Fixture f(&plugin);
    testsupport::LogCapture logs;
    // The plugin's exception must end as a log line and not reach the caller. This notice is lost,
    // not queued: after the second call below, the plugin has recorded one "show", not two.
    runSync(NotificationService::notifyBreakEnd());
    EXPECT_FALSE(NotificationService::isInitialized());
    EXPECT_TRUE(plugin.calls.empty());
    EXPECT_TRUE(logs.contains("[Notifications] init failed: plugin refused"));
    plugin.failInit = false;
    runSync(NotificationService::notifyBreakEnd());
    EXPECT_TRUE(NotificationService::isInitialized());
    // One refused start and one successful start. A failure is therefore not remembered as final.
    EXPECT_EQ(plugin.inits, 2);
    ASSERT_EQ(plugin.of("show").size(), 1u);
    EXPECT_EQ(plugin.of("show")[0].notice.id, 5001);
    // Initialised: permission is asked of the platform and answered true; hasPermission stays false.
    EXPECT_TRUE(runSync(NotificationService::requestPermission()));
    EXPECT_EQ(plugin.permissionAsks, 1);
    EXPECT_FALSE(runSync(NotificationService::hasPermission()));
}

TEST(NotificationServiceTest, NoticesShownAtOnceCarryTheirIdTitleBodyAndKind) {
    RecordingPlugin plugin;
    Fixture f(&plugin);
    runSync(NotificationService::notifySessionEnd("Essay draft"));
    // Without a session title the wording is left open, but the id stays 5000, the same as for the
    // titled notice above.
    runSync(NotificationService::notifySessionEnd(std::nullopt));
    runSync(NotificationService::notifyStreakExtended(12));
    runSync(NotificationService::notifyXpEarned(40, 1250));
    runSync(NotificationService::notifyFreezeGained(2));
    runSync(RuleNotifications::notifyRuleStarted(3, "restrictive", "Deep work"));
    // A count of 1 checks the singular wording, "1 app is gone"; the count of 0 in the next call
    // checks the text about allowed apps, which names no number.
    runSync(RuleNotifications::notifyRuleStarted(1, "beast", "Evening"));
    runSync(RuleNotifications::notifyRuleStarted(0, "strict", "Study"));
    runSync(RuleNotifications::notifyRuleStarted(5, "balanced", "Work"));
    runSync(RuleNotifications::notifyRuleStarted(2, "lenient", "Calm"));
    runSync(RuleNotifications::notifyRuleEnded("beast"));
    runSync(RuleNotifications::notifyRuleEnded("strict"));
    runSync(RuleNotifications::notifyBlockingUnavailable("Your focus session"));
    const struct {
        // Rows stand in the order of the calls above and are compared by index, so a new call
        // needs its row at the same position.
        int id;
        const char* title;  // "" for a text left open
        const char* body;
        NoticeKind kind;
    } expected[] = {
        {5000, "", "Great work on \"Essay draft\". Take a break or go again.", NoticeKind::alert},
        {5000, "", "", NoticeKind::alert},
        {8000, "12-day streak!", "You extended your streak to 12 days. Keep it going.", NoticeKind::standard},
        {8001, "+40 XP", "Nice work — 40 XP earned. 1250 XP in total.", NoticeKind::standard},
        {8002, "", "A 7-day milestone banked you a streak freeze — 2 saved to cover missed days.",
         NoticeKind::standard},
        {6000, "Deep work is enforcing", "3 apps are closed until this window ends. No negotiation.",
         NoticeKind::alert},
        {6000, "Evening is live", "1 app is gone until this window ends. Go earn the evening.",
         NoticeKind::alert},
        {6000, "Study is enforcing", "Only your allowed apps open until this window ends.",
         NoticeKind::alert},
        {6000, "Work is now on", "5 apps are blocked until this window ends.", NoticeKind::alert},
        {6000, "Calm is now on", "2 apps are resting until this window ends. Nothing to do but work.",
         NoticeKind::alert},
        {6001, "Your rule window is done", "The block is off. The standard is not. Choose what happens next.",
         NoticeKind::alert},
        {6001, "Your rule window has ended",
         "Blocked apps are available again. You held the line — do not undo it in the next ten minutes.",
         NoticeKind::alert},
        {6002, "",
         "\"Your focus session\" is active, but Tavix can't block anything until you turn on App blocking. "
         "Click to open Shield and fix it.",
         NoticeKind::alert},
    };
    const auto shown = plugin.of("show");
    // The sizes must match before the loop, since it indexes expected by the position in shown.
    ASSERT_EQ(shown.size(), std::size(expected));
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const LocalNotice& n = shown[i].notice;
        EXPECT_EQ(n.id, expected[i].id) << i;
        // The first character is zero for "", so an open text skips the exact comparison. It must
        // still be non-empty, which is checked further down for each row.
        if (*expected[i].title) {
            EXPECT_EQ(n.title, expected[i].title) << i;
        }
        if (*expected[i].body) {
            EXPECT_EQ(n.body, expected[i].body) << i;
        }
        EXPECT_FALSE(n.title.empty()) << i;
        EXPECT_FALSE(n.body.empty()) << i;
        EXPECT_EQ(n.kind, expected[i].kind) << i;
        EXPECT_FALSE(n.payload.empty()) << i;
    }
    // The blocking notice is withdrawn without waiting for anything else.
    runSync(RuleNotifications::clearBlockingUnavailable());
    // Looks at the last call of any sort, so the cancel has to be the final thing the plugin was
    // asked to do.
    ASSERT_EQ(plugin.calls.back().op, "cancel");
    EXPECT_EQ(plugin.calls.back().notice.id, 6002);
}

TEST(NotificationServiceTest, NudgesAndRemindersAreScheduledAfterCancellingTheirId) {
    // With the process zone set to UTC, local wall times and the UTC instants expected below are
    // the same numbers.
    testsupport::ScopedTimeZone tz("UTC");
    testsupport::ScopedClock clock(utcMicros(2026, 5, 6, 10, 0));  // a Wednesday
    RecordingPlugin plugin;
    Fixture f(&plugin);
    const std::int64_t now = clock.micros();

    // A planned end in the past cancels 9000 and schedules nothing; one ahead is scheduled exactly.
    runSync(NotificationService::scheduleSessionEndReminder(DateTime::fromMicrosecondsSinceEpoch(now)));
    // The planned end given here equals the current instant, so the limit is strict: an end at
    // exactly now counts as over. The old reminder is still cancelled, which leaves none waiting.
    ASSERT_EQ(plugin.calls.size(), 1u);
    EXPECT_EQ(plugin.calls[0].op, "cancel");
    EXPECT_EQ(plugin.calls[0].notice.id, 9000);
    plugin.calls.clear();
    runSync(NotificationService::scheduleSessionEndReminder(
        DateTime::fromMicrosecondsSinceEpoch(now).plusMinutes(25)));
    ASSERT_EQ(plugin.calls.size(), 2u);
    EXPECT_EQ(plugin.calls[1].notice.id, 9000);
    EXPECT_EQ(plugin.calls[1].at, now + 25LL * 60 * 1'000'000);
    EXPECT_TRUE(plugin.calls[1].exact);
    plugin.calls.clear();

    const struct {
        // A mode, the session title if there is one, and the whole expected body. The row without
        // a title checks that the sentence is worded without a name instead of showing empty
        // quotes.
        const char* mode;
        std::optional<std::string> title;
        const char* body;
    } restarts[] = {
        {"gentle", "Essay", "Ready to try again? Even 10 minutes on \"Essay\" builds momentum."},
        {"strict", std::nullopt, "You left your work early. Restart now - one block is all it takes."},
        {"beast", "Essay", "You broke focus on \"Essay\". Get back in. No more delays."},
        {"restrictive", "Essay", "Your focus session on \"Essay\" was cut short. Restart when you can."},
    };
    for (const auto& r : restarts) {
        // Clearing on each round makes calls[0] the cancel and calls[1] the schedule of this mode
        // alone.
        plugin.calls.clear();
        runSync(NotificationService::schedulePostInterruptionNudge(r.mode, r.title));
        ASSERT_EQ(plugin.calls.size(), 2u) << r.mode;
        EXPECT_EQ(plugin.calls[0].op, "cancel");
        EXPECT_EQ(plugin.calls[1].notice.id, 3000);
        EXPECT_EQ(plugin.calls[1].notice.body, r.body);
        // 1800 seconds puts the nudge 30 minutes after the interruption, here at 10:30. Unlike the
        // session-end reminder it is not asked for as an exact alarm.
        EXPECT_EQ(plugin.calls[1].at, now + 1800LL * 1'000'000);
        EXPECT_FALSE(plugin.calls[1].exact);
    }

    const struct {
        const char* mode;
        const char* morning;
        const char* evening;
    } checkins[] = {
        {"gentle", "Sam, ready for a focus session today?",
         "How did today go, Sam? A quick review in Tavix keeps the momentum building."},
        {"strict", "No excuses, Sam. Open Tavix and start your first focus session now.",
         "End-of-day check: did you complete your focus sessions? Review in Tavix."},
        {"beast", "Stop reading this, Sam. Open Tavix and execute.",
         "Day review: did you execute or drift? Open Tavix and be honest."},
        {"restrictive", "Sam, let's lock in. Start your first focus session.",
         "Day's almost done. Check your focus sessions in Tavix."},
    };
    for (const auto& c : checkins) {
        plugin.calls.clear();
        runSync(NotificationService::scheduleDailyCheckins(c.mode, "Sam"));
        // The morning notice is handed over first even when it falls later. At 10:00 on 6 May the
        // morning is due on the 7th at 08:00 and the evening on the 6th at 20:00, so this order is
        // that of the calls, not of time.
        const auto scheduled = plugin.of("schedule");
        ASSERT_EQ(scheduled.size(), 2u);
        EXPECT_EQ(plugin.of("cancel").size(), 2u);
        EXPECT_EQ(scheduled[0].notice.id, 2000);
        EXPECT_EQ(scheduled[0].notice.body, c.morning) << c.mode;
        EXPECT_EQ(scheduled[0].at, utcMicros(2026, 5, 7, 8));  // 08:00 has passed today
        EXPECT_EQ(scheduled[1].notice.id, 2001);
        EXPECT_EQ(scheduled[1].notice.body, c.evening) << c.mode;
        EXPECT_EQ(scheduled[1].at, utcMicros(2026, 5, 6, 20));
        EXPECT_TRUE(scheduled[0].exact && scheduled[1].exact);
    }

    plugin.calls.clear();
    runSync(NotificationService::scheduleWeeklyMomentumNudge("Sam"));
    const auto weekly = plugin.of("schedule");
    ASSERT_EQ(weekly.size(), 1u);
    EXPECT_EQ(weekly[0].notice.id, 4000);
    EXPECT_EQ(weekly[0].notice.body,
              "How was your week, Sam? Open Tavix Insights to see your focus patterns.");
    // From Wednesday 6 May the next Sunday is 10 May, and the nudge falls at 19:00 on it.
    EXPECT_EQ(weekly[0].at, utcMicros(2026, 5, 10, 19));
    EXPECT_FALSE(weekly[0].exact);
}

// Times of the check-ins and the weekly nudge: calendar days in the local zone, so daylight-saving
// changes keep the wall time.
TEST(NotificationServiceTest, ScheduledTimesKeepTheirWallTimeAcrossDaylightSavingChanges) {
    RecordingPlugin plugin;
    // One fixture serves all the cases while zone and clock change inside the loop. The service
    // starts in the first case only, so the later ones pass only if the process zone is read at
    // each scheduling and not kept from the start.
    Fixture f(&plugin);
    const struct {
        const char* tz;
        std::int64_t now;
        // The expected instants in UTC for 08:00, 20:00 and Sunday 19:00 local time. In the case
        // of 28 March, 08:00 moves from 07:00Z on Saturday to 06:00Z on Sunday; adding a flat 24
        // hours would give 07:00Z, which is 09:00 on the wall.
        std::int64_t morning, evening, sunday;
    } cases[] = {
        // Berlin, 07:59 and 08:01 local (CET = UTC+1) on Wednesday 2026-01-14.
        {"Europe/Berlin", utcMicros(2026, 1, 14, 6, 59), utcMicros(2026, 1, 14, 7),
         utcMicros(2026, 1, 14, 19), utcMicros(2026, 1, 18, 18)},
        {"Europe/Berlin", utcMicros(2026, 1, 14, 7, 1), utcMicros(2026, 1, 15, 7), utcMicros(2026, 1, 14, 19),
         utcMicros(2026, 1, 18, 18)},
        // Saturday 2026-03-28 21:00 CET: the next morning and evening fall on the day clocks go forward.
        {"Europe/Berlin", utcMicros(2026, 3, 28, 20), utcMicros(2026, 3, 29, 6), utcMicros(2026, 3, 29, 18),
         utcMicros(2026, 3, 29, 17)},
        // Sunday 2026-10-18 19:30 CEST: the next Sunday is after clocks go back (19:00 CET = 18:00Z).
        {"Europe/Berlin", utcMicros(2026, 10, 18, 17, 30), utcMicros(2026, 10, 19, 6),
         utcMicros(2026, 10, 18, 18), utcMicros(2026, 10, 25, 18)},
        // Sunday 18:59 local: this Sunday's 19:00.
        {"America/New_York", utcMicros(2026, 3, 1, 23, 59), utcMicros(2026, 3, 2, 13),
         utcMicros(2026, 3, 2, 1), utcMicros(2026, 3, 2, 0)},
        // New York, Saturday 2026-10-31 22:00 EDT: clocks go back on Sunday 1 November.
        {"America/New_York", utcMicros(2026, 11, 1, 2), utcMicros(2026, 11, 1, 13), utcMicros(2026, 11, 2, 1),
         utcMicros(2026, 11, 2, 0)},
    };
    for (const auto& c : cases) {
        // Zone and clock must both be set before the scheduling calls, and they are undone at the
        // end of each round, ahead of the next case.
        testsupport::ScopedTimeZone tz(c.tz);
        testsupport::ScopedClock clock(c.now);
        plugin.calls.clear();
        runSync(NotificationService::scheduleDailyCheckins("gentle", "Sam"));
        runSync(NotificationService::scheduleWeeklyMomentumNudge("Sam"));
        const auto s = plugin.of("schedule");
        ASSERT_EQ(s.size(), 3u);
        const std::string at =
            DateTime::fromMicrosecondsSinceEpoch(c.now, true).toIso8601String() + " " + c.tz;
        // Compared as ISO text so that a mismatch prints two readable dates instead of two long
        // microsecond counts. Entries 0, 1 and 2 are the morning, the evening and the weekly
        // nudge, in call order.
        EXPECT_EQ(DateTime::fromMicrosecondsSinceEpoch(s[0].at, true).toIso8601String(),
                  DateTime::fromMicrosecondsSinceEpoch(c.morning, true).toIso8601String())
            << at;
        EXPECT_EQ(DateTime::fromMicrosecondsSinceEpoch(s[1].at, true).toIso8601String(),
                  DateTime::fromMicrosecondsSinceEpoch(c.evening, true).toIso8601String())
            << at;
        EXPECT_EQ(DateTime::fromMicrosecondsSinceEpoch(s[2].at, true).toIso8601String(),
                  DateTime::fromMicrosecondsSinceEpoch(c.sunday, true).toIso8601String())
            << at;
    }
}

TEST(NotificationServiceTest, ANamedDeviceZoneOrAWholeHourOffsetSetsTheSchedulingZone) {
    testsupport::ScopedClock clock(utcMicros(2026, 5, 6, 1, 0));
    const struct {
        // A POSIX zone string, whose sign runs opposite to the usual notation: "XXT-2" is two
        // hours ahead of UTC and "XXT5" five hours behind. The Etc/GMT names follow the same
        // reversed sign, hence Etc/GMT-2 for UTC+2.
        const char* processTz;
        std::optional<std::string> deviceZone;
        std::optional<std::string> applied;
        const char* zoneId;  // "" for the process's zone
        // Today's or tomorrow's 08:00 in the chosen zone, as UTC. With "XXT5" the clock's 01:00Z
        // is 20:00 on 5 May, so the next 08:00 is on 6 May at 13:00Z.
        std::int64_t morning;
    } cases[] = {
        // No name (the desktop): the process zone.
        {"UTC", std::nullopt, std::nullopt, "", utcMicros(2026, 5, 6, 8)},
        // A name the database knows: 01:00Z is 06:30 in Kolkata, so today's 08:00 there is 02:30Z.
        {"UTC", "Asia/Kolkata", "Asia/Kolkata", "Asia/Kolkata", utcMicros(2026, 5, 6, 2, 30)},
        // An unknown name with a whole-hour offset (UTC+2): Etc/GMT-2, so 08:00 local = 06:00Z.
        {"XXT-2", "Mars/Olympus_Mons", "Mars/Olympus_Mons", "Etc/GMT-2", utcMicros(2026, 5, 6, 6)},
        // West of UTC: Etc/GMT+5.
        {"XXT5", "Mars/Olympus_Mons", "Mars/Olympus_Mons", "Etc/GMT+5", utcMicros(2026, 5, 6, 13)},
        // An unknown name with a half-hour offset (UTC+5:30): the zone stays as it was (the process's).
        {"XXT-5:30", "Mars/Olympus_Mons", "Mars/Olympus_Mons", "", utcMicros(2026, 5, 6, 2, 30)},
    };
    for (const auto& c : cases) {
        testsupport::ScopedTimeZone tz(c.processTz);
        // A new plugin and fixture for each case make the service start again and ask this case's
        // source for the device zone.
        RecordingPlugin plugin;
        Fixture f(&plugin, c.deviceZone);
        runSync(NotificationService::scheduleDailyCheckins("gentle", "Sam"));
        // The applied name is the one the device reported, even when the database does not know
        // it; the zone id tells what is really used for the calculation. The two differ in the
        // "Mars/Olympus_Mons" rows.
        EXPECT_EQ(NotificationService::appliedTimeZoneName(), c.applied) << c.processTz;
        EXPECT_EQ(NotificationService::schedulingZoneId(), c.zoneId) << c.processTz;
        const auto s = plugin.of("schedule");
        ASSERT_EQ(s.size(), 2u);
        EXPECT_EQ(DateTime::fromMicrosecondsSinceEpoch(s[0].at, true).toIso8601String(),
                  DateTime::fromMicrosecondsSinceEpoch(c.morning, true).toIso8601String())
            << c.processTz;
    }
}

TEST(NotificationServiceTest, RuleWindowAlertsScheduleTheFirst24MoreThanAMinuteAhead) {
    testsupport::ScopedTimeZone tz("Europe/Berlin");
    testsupport::ScopedClock clock(utcMicros(2026, 3, 28, 12));
    RecordingPlugin plugin;
    Fixture f(&plugin);
    const DateTime now = DateTime::now();
    std::vector<RuleWindowAlert> alerts;
    // The alerts at 30 and at 60 seconds must both be left out, which fixes the limit as strict:
    // an alert has to lie more than 60 seconds ahead.
    alerts.push_back({now.plusSeconds(30), true, "Past", 1});
    alerts.push_back({now.plusSeconds(60), true, "Exactly a minute", 1});
    // 28 usable alerts, four more than the limit of 24, alternate between start and end. The
    // number i is also the blocked-app count, so the first start has 0 apps and takes the wording
    // without a number.
    for (int i = 0; i < 28; ++i)
        alerts.push_back({now.plusMinutes(61 + i * 30), i % 2 == 0, "Rule " + std::to_string(i), i});
    runSync(RuleNotifications::scheduleRuleWindowAlerts(alerts, true, "strict"));
    const auto cancels = plugin.of("cancel");
    // The ids 6100 to 6123 are all cancelled before anything is scheduled, so alerts from an
    // earlier, longer list cannot linger.
    ASSERT_EQ(cancels.size(), 24u);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(cancels[i].notice.id, 6100 + i);
    const auto s = plugin.of("schedule");
    ASSERT_EQ(s.size(), 24u);
    for (int i = 0; i < 24; ++i) {
        // The offset of 2 steps over the two alerts that were too near. Ids are given to accepted
        // alerts and not to list positions: alerts[2] gets 6100, and alerts[25], the last one
        // taken, gets 6123.
        const RuleWindowAlert& a = alerts[2 + i];
        EXPECT_EQ(s[i].notice.id, 6100 + i);
        EXPECT_EQ(s[i].at, a.time.microsecondsSinceEpoch());
        EXPECT_TRUE(s[i].exact);
        EXPECT_EQ(s[i].notice.kind, NoticeKind::alert);
        if (a.isStart) {
            EXPECT_EQ(s[i].notice.title, a.label + " is enforcing");
            EXPECT_EQ(s[i].notice.body, RuleNotifications::ruleStartBody("strict", a.blockedAppCount));
        } else {
            EXPECT_EQ(s[i].notice.title, a.label + " has ended");
            EXPECT_EQ(s[i].notice.body, RuleNotifications::ruleEndBody("strict"));
        }
    }
    EXPECT_EQ(s[0].notice.body, "Only your allowed apps open until this window ends.");

    // While blocking cannot be enforced a start says so; an end keeps its texts.
    plugin.calls.clear();
    const std::vector<RuleWindowAlert> two{{now.plusMinutes(5), true, "Morning", 4},
                                           {now.plusMinutes(65), false, "Morning", 4}};
    // The false says that blocking cannot be enforced at present. It changes the start notice
    // alone; the end notice takes its usual text for the "gentle" mode.
    runSync(RuleNotifications::scheduleRuleWindowAlerts(two, false, "gentle"));
    const auto s2 = plugin.of("schedule");
    ASSERT_EQ(s2.size(), 2u);
    EXPECT_EQ(s2[0].notice.title, "Morning can't block");
    EXPECT_FALSE(s2[0].notice.body.empty());
    EXPECT_EQ(s2[1].notice.title, "Morning has ended");
    EXPECT_EQ(s2[1].notice.body, "Your apps are back. Spend the next hour on purpose.");

    plugin.calls.clear();
    runSync(RuleNotifications::cancelRuleWindowAlerts());
    EXPECT_EQ(plugin.of("cancel").size(), 24u);
    EXPECT_TRUE(plugin.of("schedule").empty());
}

TEST(NotificationServiceTest, ARefusedExactScheduleFallsBackAndAFailedOneIsLogged) {
    testsupport::ScopedClock clock;
    RecordingPlugin plugin;
    Fixture f(&plugin);
    testsupport::LogCapture logs;
    plugin.refuseExact = true;
    // The exact attempt is refused and logged, then the same reminder is asked for again as
    // inexact. The plugin records just that second attempt, which is why one entry with exact
    // false is expected.
    runSync(NotificationService::scheduleSessionEndReminder(DateTime::now().plusMinutes(10)));
    auto s = plugin.of("schedule");
    ASSERT_EQ(s.size(), 1u);
    EXPECT_FALSE(s[0].exact);
    EXPECT_TRUE(logs.contains("[Notifications] exact schedule 9000 refused: exact alarms not allowed"));
    plugin.failSchedule = true;
    plugin.refuseExact = false;
    // Now the inexact form fails too, so there is nothing left to fall back on. The caller gets
    // false and a log line instead of an exception.
    EXPECT_FALSE(
        runSync(NotificationService::safeZonedSchedule(LocalNotice{9000, "t", "b"}, clock.micros() + 1000)));
    EXPECT_TRUE(logs.contains("[Notifications] schedule 9000 failed: no alarms"));
}

// ---- the freedesktop plugin on a private session bus ----

TEST(FreedesktopNotificationsTest, ShowsReplacesClosesSchedulesAndHandsTapsToTheRouter) {
    testsupport::TempDir dir{"tavix-bus"};
    testsupport::PrivateBus bus(dir.path());
    if (!bus.ok()) GTEST_SKIP() << "dbus-daemon could not start a private session bus";
    testsupport::RecordingNotificationServer server;
    // The server has a bus connection of its own, separate from the plugin's, so calls and signals
    // really travel over the private bus.
    QDBusConnection serverConnection = bus.connect(QStringLiteral("tavix-test-server"));
    ASSERT_TRUE(serverConnection.isConnected());
    ASSERT_TRUE(server.serveOn(serverConnection));

    testsupport::ScopedTimeZone tz("Europe/Berlin");
    testsupport::ScopedClock clock(utcMicros(2026, 3, 28, 12));
    // Declared outside the block because the tap handler holds a reference to it. The fixture
    // removes the handler at the end of the block, while taps still exists.
    std::vector<std::string> taps;
    {
        // The inner block destroys the fixture and then the plugin before the server, its
        // connection and the bus go away.
        FreedesktopNotifications plugin(bus.connect(QStringLiteral("tavix-test-app")));
        Fixture f(&plugin);
        NotificationService::setTapHandler([&](const std::string& payload) { taps.push_back(payload); });

        runSync(RuleNotifications::notifyRuleStarted(3, "strict", "Deep work"));
        ASSERT_TRUE(NotificationService::isInitialized());
        ASSERT_EQ(server.notes.size(), 1u);
        // Sent as the blocked notice is: the same sender and the product's icon.
        EXPECT_EQ(server.notes[0].app, "TAVIX");
        EXPECT_EQ(server.notes[0].icon.toStdString(), paths::noticeIcon());
        EXPECT_FALSE(server.notes[0].icon.isEmpty());
        // In the notification protocol, 0 for the replaced id asks for a new notice.
        EXPECT_EQ(server.notes[0].replaces, 0u);
        EXPECT_EQ(server.notes[0].summary, "Deep work is enforcing");
        EXPECT_EQ(server.notes[0].body, "3 apps are closed until this window ends. No negotiation.");
        // Actions travel as pairs of key and label. The "default" key is the one a server reports
        // when the notice itself is clicked.
        EXPECT_EQ(server.notes[0].actions, (QStringList{"default", "Open"}));
        EXPECT_EQ(server.notes[0].hints.value("desktop-entry").toString(), "tavix");

        // The same id again replaces the shown notice.
        runSync(RuleNotifications::notifyRuleStarted(1, "strict", "Deep work"));
        ASSERT_EQ(server.notes.size(), 2u);
        // 101 is the id the server gave the first rule notice. The plugin has to remember it under
        // the service's own id 6000 to be able to replace that notice.
        EXPECT_EQ(server.notes[1].replaces, 101u);
        EXPECT_EQ(server.notes[1].body, "1 app is closed until this window ends. No negotiation.");

        // Outside text is escaped for a server that reads markup.
        runSync(NotificationService::notifySessionEnd("<b>Essay</b> & notes"));
        ASSERT_EQ(server.notes.size(), 3u);
        // The quotation marks around the title come from the service's own sentence and are
        // escaped as well, so the escaping is applied to the finished body and not just to the
        // outside text.
        EXPECT_EQ(
            server.notes[2].body,
            "Great work on &quot;&lt;b&gt;Essay&lt;/b&gt; &amp; notes&quot;. Take a break or go again.");

        // A click on the rule notice opens its route.
        ASSERT_TRUE(testsupport::RecordingNotificationServer::click(serverConnection, 101u));
        // The click comes back as a signal on the bus, so the event loop has to run until it
        // arrives. The id 101 still leads to the rule notice because the replacement kept it.
        ASSERT_TRUE(runUntil([&] { return !taps.empty(); }, std::chrono::seconds(20)));
        EXPECT_EQ(taps, std::vector<std::string>{"rules"});

        // Withdrawing the blocking notice closes the server's notice.
        runSync(RuleNotifications::notifyBlockingUnavailable("Your focus session"));
        ASSERT_EQ(server.notes.size(), 4u);
        runSync(RuleNotifications::clearBlockingUnavailable());
        // The blocking notice was the fourth one sent and carries the server's id 104; the close
        // request must name that id and not the service's 6002.
        EXPECT_EQ(server.closed, std::vector<uint>{104u});

        // Rule-window alerts are not held here: the rule state's own notices announce each edge
        // while the program runs, so an alert would repeat one.
        const DateTime now = DateTime::now();
        const std::vector<RuleWindowAlert> alerts{{now.plusMinutes(5), true, "Evening", 2},
                                                  {now.plusMinutes(65), false, "Evening", 2}};
        runSync(RuleNotifications::scheduleRuleWindowAlerts(alerts, true, "gentle"));
        EXPECT_TRUE(plugin.scheduled().empty());

        // Scheduled notices wait for their instant; moving past the first shows only it.
        runSync(NotificationService::scheduleDailyCheckins("gentle", "Ana"));
        ASSERT_EQ(plugin.scheduled().size(), 2u);
        EXPECT_EQ(plugin.scheduled()[0].id, 2001);  // 20:00 today comes before 08:00 tomorrow
        // The clock stood at 13:00 local time, so this moves it to 21:01: past the evening
        // check-in at 20:00, but well before the morning one.
        clock.advance(std::chrono::hours(8) + std::chrono::minutes(1));
        plugin.showDue();
        // The server may note a notice before the plugin has handled the reply, so both sides are
        // awaited before the schedule is looked at.
        ASSERT_TRUE(runUntil([&] { return server.notes.size() == 5u && plugin.pendingShows() == 0; },
                             std::chrono::seconds(20)));
        EXPECT_EQ(server.notes[4].summary, "Evening check-in");
        EXPECT_EQ(server.notes[4].body,
                  "How did today go, Ana? A quick review in Tavix keeps the momentum building.");
        // The evening check-in waits again for tomorrow, after tomorrow's morning one.
        ASSERT_EQ(plugin.scheduled().size(), 2u);
        EXPECT_EQ(plugin.scheduled()[0].id, 2000);
        EXPECT_EQ(plugin.scheduled()[1].id, 2001);
        // Cancelling drops the waiting notices; nothing is shown when their time comes.
        runSync(NotificationService::cancelNudges());
        EXPECT_TRUE(plugin.scheduled().empty());
        // Fourteen hours on it is 12:01 CEST on Sunday, past the 08:00 at which the cancelled
        // morning notice would have been due.
        clock.advance(std::chrono::hours(14));
        plugin.showDue();
        // There is no arrival to wait for when nothing should come, so pending events are
        // processed once and the count is compared.
        QCoreApplication::processEvents();
        EXPECT_EQ(server.notes.size(), 5u);
    }
}

// A program left running shows the two check-ins every day (here across the night the clocks go
// forward) and the weekly nudge every Sunday, until the nudges are turned off.
TEST(FreedesktopNotificationsTest, CheckInsComeBackEveryDayWhileTheNudgesAreOn) {
    testsupport::TempDir dir{"tavix-bus"};
    testsupport::PrivateBus bus(dir.path());
    if (!bus.ok()) GTEST_SKIP() << "dbus-daemon could not start a private session bus";
    testsupport::RecordingNotificationServer server;
    QDBusConnection serverConnection = bus.connect(QStringLiteral("tavix-test-server"));
    ASSERT_TRUE(server.serveOn(serverConnection));
    testsupport::ScopedTimeZone tz("Europe/Berlin");
    // Saturday 28 March 2026, 07:00 CET; Sunday is 23 hours long.
    testsupport::ScopedClock clock(utcMicros(2026, 3, 28, 6));
    FreedesktopNotifications plugin(bus.connect(QStringLiteral("tavix-test-app")));
    Fixture f(&plugin);
    runSync(NotificationService::scheduleDailyCheckins("gentle", "Ana"));
    runSync(NotificationService::scheduleWeeklyMomentumNudge("Ana"));
    ASSERT_TRUE(NotificationService::isInitialized());

    // Each step: the instant (UTC) the clock moves to, and what the server shows then.
    const struct {
        // The times show the short day: from Saturday's morning notice at 07:00Z to Sunday's at
        // 06:00Z is 23 hours, though both are 08:00 on the wall. The step at 05:00Z checks that
        // nothing appears an hour early.
        std::int64_t at;
        std::vector<QString> shown;
    } steps[] = {
        {utcMicros(2026, 3, 28, 7), {"Good morning"}},       // 08:00 CET
        {utcMicros(2026, 3, 28, 19), {"Evening check-in"}},  // 20:00 CET
        {utcMicros(2026, 3, 29, 5), {}},                     // 07:00 CEST: not yet
        {utcMicros(2026, 3, 29, 6), {"Good morning"}},       // 08:00 CEST
        {utcMicros(2026, 3, 29, 17), {"Your week in focus"}},
        {utcMicros(2026, 3, 29, 18), {"Evening check-in"}},
        {utcMicros(2026, 3, 30, 6), {"Good morning"}},
    };
    // How many notices the server had before the current step; the ones from this index on belong
    // to the step.
    std::size_t seen = 0;
    for (const auto& step : steps) {
        const std::string when = DateTime::fromMicrosecondsSinceEpoch(step.at, true).toIso8601String();
        clock.setMicros(step.at);
        plugin.showDue();
        // The count must match exactly, so a surplus notice fails the step as much as a missing
        // one does.
        ASSERT_TRUE(runUntil(
            [&] { return server.notes.size() == seen + step.shown.size() && plugin.pendingShows() == 0; },
            std::chrono::seconds(20)))
            << when << ": " << server.notes.size() << " notices shown";
        std::vector<QString> got;
        for (std::size_t k = seen; k < server.notes.size(); ++k) got.push_back(server.notes[k].summary);
        EXPECT_EQ(got, step.shown) << when;
        seen = server.notes.size();
        // All three wait for their next time.
        ASSERT_EQ(plugin.scheduled().size(), 3u) << when;
    }
    // Notices 0 and 2 are Saturday's and Sunday's morning check-in: a repeat carries the same text
    // as the first showing.
    EXPECT_EQ(server.notes[2].body, server.notes[0].body);
    // The next ones: tonight 20:00 CEST, tomorrow 08:00, next Sunday 19:00.
    const auto waiting = plugin.scheduled();
    EXPECT_EQ(waiting[0].atMicros, utcMicros(2026, 3, 30, 18));
    EXPECT_EQ(waiting[1].atMicros, utcMicros(2026, 3, 31, 6));
    EXPECT_EQ(waiting[2].atMicros, utcMicros(2026, 4, 5, 17));

    // A machine asleep for three days shows a missed morning once and goes on from today.
    clock.setMicros(utcMicros(2026, 4, 2, 7));
    plugin.showDue();
    // The wait accepts two or more, and the exact count is checked afterwards, so a surplus shows
    // up as a wrong number and not as a timeout.
    ASSERT_TRUE(runUntil([&] { return plugin.pendingShows() == 0 && server.notes.size() >= seen + 2; },
                         std::chrono::seconds(20)));
    EXPECT_EQ(server.notes.size(), seen + 2);  // the evening and the morning check-in, once each
    seen = server.notes.size();
    // The next evening is counted from the present and falls today at 20:00 CEST. Counting on from
    // the missed Monday would leave an entry that is already past.
    EXPECT_EQ(plugin.scheduled()[0].atMicros, utcMicros(2026, 4, 2, 18));

    // Nudges off: nothing comes back.
    runSync(NotificationService::cancelNudges());
    EXPECT_TRUE(plugin.scheduled().empty());
    // By 09:00 CEST on Monday 6 April the daily check-ins and Sunday's weekly nudge would all have
    // come due, so any entry that survived the cancelling would show itself here.
    clock.setMicros(utcMicros(2026, 4, 6, 7));
    plugin.showDue();
    QCoreApplication::processEvents();
    EXPECT_EQ(server.notes.size(), seen);
}

TEST(FreedesktopNotificationsTest, WithoutANotificationServerInitFailsAndNothingIsShown) {
    testsupport::TempDir dir{"tavix-bus"};
    testsupport::PrivateBus bus(dir.path());
    if (!bus.ok()) GTEST_SKIP() << "dbus-daemon could not start a private session bus";
    testsupport::LogCapture logs;
    {
        // The bus is running but nobody on it owns the notification service's name, so the start
        // fails with an answer from the bus itself.
        FreedesktopNotifications plugin(bus.connect(QStringLiteral("tavix-test-app")));
        Fixture f(&plugin);
        // Every notice tries to start the service again; the log says so once.
        runSync(NotificationService::notifyBreakEnd());
        // A schedule asked for after a failed start is dropped as well: the plugin holds nothing
        // that could appear later.
        runSync(NotificationService::scheduleDailyCheckins("gentle", "Ana"));
        EXPECT_FALSE(NotificationService::isInitialized());
        EXPECT_TRUE(plugin.scheduled().empty());
    }
    EXPECT_TRUE(logs.contains("[Notifications] init failed: org.freedesktop.DBus.Error.ServiceUnknown"))
        << ::testing::PrintToString(logs.lines);
    // Two operations each attempted a start and met the same error, and one line is expected.
    // Checking that the text is present would not notice a repeated line.
    EXPECT_EQ(std::count_if(logs.lines.begin(), logs.lines.end(),
                            [](const std::string& l) { return l.find("init failed") != std::string::npos; }),
              1);
}

}  // namespace
}  // namespace tavix
