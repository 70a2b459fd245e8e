// Managed mode's cloud link: the records and counters as tables, and the whole flow of an admin
// and a member device through the app's real backend client against tavix_server on loopback.
#include <gtest/gtest.h>

#include "app/services/backend/backend_auth.h"
#include "app/services/backend/backend_client.h"
#include "app/services/backend/backend_service.h"
#include "app/services/managed/managed_mode_service.h"
#include "app/services/storage/preferences_store.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/signed_in_client.h"
#include "tests/support/task_wait.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace tavix {
namespace {

using testsupport::runSync;

TEST(ManagedRecords, DatabaseMessagesAreCleanedToTheirReason) {
    // The reason is the trimmed text after the last "ERROR:", as the second case shows. Without a
    // marker the whole message is trimmed and kept, and a marker with nothing behind it gives an
    // empty reason.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  P0001: ERROR:  Invalid enrollment code.  ", "Invalid enrollment code."},
        {"ERROR: first ERROR: second reason ", "second reason"},
        {"  no marker here  ", "no marker here"},
        {"something ERROR:", ""},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(cleanDbMessage(in), out) << in;
}

TEST(ManagedRecords, OrganisationDeviceAndEventRowsAreRead) {
    // Covers the fallbacks between the row shapes: org_id wins over id, a null name gives way to
    // org_name, a fractional count is cut from 4.9 to 4, and unknown keys are ignored.
    auto org = Organization::fromRpc(Json{{"id", "fallback"},
                                          {"org_id", "o1"},
                                          {"name", nullptr},
                                          {"org_name", "Lab"},
                                          {"device_count", 4.9},
                                          {"device_limit", 10},
                                          {"extra", true}});
    EXPECT_EQ(org.id, "o1");
    EXPECT_EQ(org.name, "Lab");
    EXPECT_EQ(org.enrollCode, "");
    EXPECT_EQ(org.deviceCount, 4);
    EXPECT_EQ(org.deviceLimit, 10);
    auto bare = Organization::fromRpc(Json{{"id", "o2"}});
    EXPECT_EQ(bare.id, "o2");
    // A missing counter stays unset rather than becoming 0, so "not told" can be distinguished
    // from "no devices".
    EXPECT_FALSE(bare.deviceCount);
    EXPECT_FALSE(bare.deviceLimit);

    auto device =
        OrgDevice::fromRow(Json{{"id", "d"}, {"platform", nullptr}, {"enforcement_ready", nullptr}});
    EXPECT_EQ(device.platform, "windows");
    EXPECT_FALSE(device.enforcementReady);
    // Null is accepted as a missing value, but a value of the wrong type is an error and is not
    // coerced to a boolean.
    EXPECT_THROW(OrgDevice::fromRow(Json{{"id", "d"}, {"enforcement_ready", "yes"}}), json::ReadError);

    auto event = EnforcementEvent::fromRow(Json{{"event_type", nullptr}, {"app_name", nullptr}});
    // A null event type is read as "blocked", whereas a null app name stays unset.
    EXPECT_EQ(event.eventType, "blocked");
    EXPECT_FALSE(event.appName);
}

TEST(ManagedRecords, ADeviceIsOnlineForLessThan180Seconds) {
    const DateTime seen = DateTime::utc(2026, 5, 1, 12, 0);
    OrgDevice d;
    d.lastSeenAt = seen;
    // The limit is exclusive: 179 seconds after the last contact still counts as online, 180 does
    // not.
    const std::vector<std::pair<int, bool>> cases = {{0, true}, {179, true}, {180, false}, {600, false}};
    for (const auto& [seconds, online] : cases)
        EXPECT_EQ(d.isOnline(seen.plusSeconds(seconds)), online) << seconds;
    // A device that was never seen is offline whatever the time.
    d.lastSeenAt.reset();
    EXPECT_FALSE(d.isOnline(seen));
}

TEST(ManagedRecords, AnalyticsCountTheWindowByCalendarDays) {
    // Berlin moves its clocks forward on 29 March 2026: that day has 23 hours.
    testsupport::ScopedTimeZone tz("Europe/Berlin");
    // With seven days ending today the window runs from 24 to 30 March, so index 5 of perDay is
    // the 29th and index 6 the 30th. Midnight to midnight across the change is only 23 hours, and
    // dividing elapsed hours by 24 would put both days in one slot.
    const DateTime now = DateTime::local(2026, 3, 30, 12, 0);
    // The time is a Json value so that a row can also carry null for an event without a date.
    auto row = [](const char* type, const char* device, const char* app, Json at) {
        return Json{{"device_id", device}, {"event_type", type}, {"app_name", app}, {"occurred_at", at}};
    };
    const std::vector<Json> rows = {
        row("terminated", "d1", "steam.exe", DateTime::local(2026, 3, 30, 9, 0).toUtc().toIso8601String()),
        row("blocked", "d1", " steam.exe ", DateTime::local(2026, 3, 29, 23, 59).toUtc().toIso8601String()),
        row("tamper", "d2", "game.exe", nullptr),
        row("blocked", "", "  ", DateTime::local(2026, 3, 29, 0, 30).toUtc().toIso8601String()),
        row("opened", "d3", "ignored.exe", DateTime::local(2026, 3, 30, 9, 0).toUtc().toIso8601String()),
        row("terminated", "d2", "game.exe", DateTime::local(2026, 3, 31, 9, 0).toUtc().toIso8601String()),
        row("terminated", "d2", "old.exe", DateTime::local(2026, 3, 20, 9, 0).toUtc().toIso8601String()),
    };
    auto a = aggregateAnalytics(rows, 7, now);
    EXPECT_EQ(a.days, 7);
    // All rows but "opened" count, including the undated one, the one from tomorrow and the one
    // from 20 March: the total does not depend on the window.
    EXPECT_EQ(a.total, 6);
    // The two events of the 29th, at 00:30 and 23:59 local time, share index 5, and today's 09:00
    // event is at index 6. The undated, future and old rows belong to no day, so the sum is 3
    // while the total is 6.
    EXPECT_EQ(a.perDay, (std::vector<std::int64_t>{0, 0, 0, 0, 0, 2, 1}));
    // d2 gets its three from the undated, future and old rows; the row with an empty device id is
    // in the total but under no device.
    EXPECT_EQ(a.byDevice, (std::map<std::string, std::int64_t>{{"d1", 2}, {"d2", 3}}));
    // The name " steam.exe " is trimmed before counting, so it joins the plain one.
    EXPECT_EQ(a.appCount("steam.exe"), 2);
    EXPECT_EQ(a.appCount("ignored.exe"), 0);
    EXPECT_EQ(a.peakDay(), 2);
    // The window includes today, so 7 days start 6 days back, at local midnight. Going back 6
    // times 24 hours from midnight of the 30th would land on 23 March at 23:00.
    EXPECT_EQ(analyticsWindowStart(7, now), DateTime::local(2026, 3, 24));
    EXPECT_EQ(analyticsWindowStart(30, now), DateTime::local(2026, 3, 1));

    OrgAnalytics apps;
    apps.byApp = {{"A", 2}, {"B", 5}, {"C", 2}};
    // Sorted by falling count; A and C tie at 2 and come in name order, which keeps the list
    // stable between calls.
    auto top = apps.topApps();
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].first, "B");
    EXPECT_EQ(top[1].first, "A");
    EXPECT_EQ(top[2].first, "C");
    OrgAnalytics quiet;
    quiet.perDay.assign(7, 0);
    EXPECT_EQ(quiet.peakDay(), 0);
}

using Side = testsupport::SignedInClient;

// The managed services use one client, set through useClient, and the tests hand them a raw
// pointer to a client owned by a local Side. Clearing it in TearDown also covers a test that an
// ASSERT ended early, so the next test doesn't meet a pointer to a destroyed client.
class ManagedLoopback : public ::testing::Test {
  protected:
    void TearDown() override { ManagedModeService::useClient(nullptr); }
};

TEST_F(ManagedLoopback, AnAdminAndAMemberDeviceThroughTheAppsClient) {
    testsupport::ensureCoreApp();
    testsupport::TestServer server(testsupport::Storage::Sqlite);
    testsupport::HttpsClient raw(server.url(), server.caFile());
    Side admin(server, raw, "admin@example.com");
    // Two signed-in accounts in one process: switching the client between them plays the admin's
    // and the member's device in turn.
    Side member(server, raw, "member@example.com");

    ManagedModeService::useClient(admin.client.get());
    auto org = runSync(ManagedModeService::createOrganization("  Riverside School "));
    ASSERT_TRUE(org);
    EXPECT_EQ(org->name, "Riverside School");
    EXPECT_EQ(org->enrollCode.size(), 8u);
    EXPECT_EQ(org->deviceCount, 0);
    ASSERT_TRUE(org->deviceLimit);
    EXPECT_EQ(runSync(ManagedModeService::listOrganizations()).size(), 1u);

    const DateTime now = DateTime::now();
    // The session opened an hour ago and closes a day from now, so it is running when the member
    // asks for its policy below.
    auto session = runSync(ManagedEventsService::createEvent(org->id, " Exam week ", now.plusMinutes(-60),
                                                             now.plusMinutes(60 * 24)));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->name, "Exam week");
    EXPECT_EQ(session->orgId, org->id);
    ASSERT_TRUE(session->startsAt);
    // Compares the first 16 characters, which is the date with hours and minutes; seconds and
    // fractions are left out of the comparison.
    EXPECT_EQ(session->startsAt->toIso8601String().substr(0, 16),
              now.plusMinutes(-60).toIso8601String().substr(0, 16));
    EXPECT_TRUE(runSync(ManagedEventsService::updateSessionPolicy(
        session->id, true, {}, std::string(), std::nullopt, {"steam.exe", "discord.exe"}, {"youtube.com"})));
    // A refused session creation shows the server's reason.
    try {
        runSync(ManagedEventsService::createEvent(org->id, "   ", std::nullopt, std::nullopt));
        ADD_FAILURE() << "an empty session name was accepted";
    } catch (const ManagedModeException& e) {
        EXPECT_EQ(e.message, "Session name is required.");
    }

    // The member enrols with the session's code and sees its policy.
    ManagedModeService::useClient(member.client.get());
    try {
        // The code has the eight characters of a real one, so the refusal is about an unknown code
        // and not about its length.
        runSync(ManagedModeService::enrollDevice("NOPE2345", "Lab PC"));
        ADD_FAILURE() << "an unknown code was accepted";
    } catch (const ManagedModeException& e) {
        EXPECT_EQ(e.message, "Invalid enrollment code.");
    }
    // Code and device name are passed with spaces around them; enrolling must succeed all the
    // same, and the admin later reads the name as "Lab PC".
    auto enrolled =
        runSync(ManagedModeService::enrollDevice(" " + session->enrollCode + " ", " Lab PC ", session->id));
    ASSERT_TRUE(enrolled);
    EXPECT_EQ((*enrolled)["orgId"], org->id);
    EXPECT_EQ((*enrolled)["orgName"], "Riverside School");
    EXPECT_EQ((*enrolled)["sessionId"], session->id);
    EXPECT_EQ((*enrolled)["sessionName"], "Exam week");
    const std::string deviceId = (*enrolled)["deviceId"];
    auto mine = runSync(ManagedEventsService::listDeviceEvents(deviceId, org->id));
    ASSERT_EQ(mine.size(), 1u);
    // The member gets the apps exactly as the admin stored them, in the same order.
    EXPECT_EQ(mine[0].blockedApps, (std::vector<std::string>{"steam.exe", "discord.exe"}));
    EXPECT_EQ(mine[0].startTime, std::nullopt);
    EXPECT_TRUE(mine[0].isActiveNow());

    // Reports the device as ready and seen now, which the admin's readiness and online checks rely
    // on.
    runSync(ManagedModeService::touchDevice(deviceId, true));
    // Both events name the session as well as the organisation; without the session id they would
    // be missing from the session's analytics.
    runSync(ManagedModeService::reportEvent(org->id, deviceId, std::string("steam.exe"), std::nullopt,
                                            {session->id}));
    runSync(ManagedModeService::reportEvent(org->id, deviceId, std::string("discord.exe"), std::nullopt,
                                            {session->id}));
    // The refusal comes back as a message to show, not as an exception. The member can't remove
    // the device by the admin's route either, and has to use leaveDevice.
    EXPECT_EQ(runSync(ManagedModeService::deleteOrganization(org->id)),
              "Could not delete. Only the creator can remove an organization.");
    EXPECT_FALSE(runSync(ManagedModeService::removeDevice(deviceId)));

    // The admin sees the device online and the two events in both analytics.
    ManagedModeService::useClient(admin.client.get());
    auto devices = runSync(ManagedModeService::listDevices(org->id));
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].deviceName, "Lab PC");
    EXPECT_EQ(devices[0].enforcementReady, true);
    EXPECT_TRUE(devices[0].isOnline(DateTime::now()));
    EXPECT_EQ(runSync(ManagedModeService::listOrganizations())[0].deviceCount, 1);
    EXPECT_EQ(runSync(ManagedModeService::listEvents(org->id)).size(), 2u);
    auto week = runSync(ManagedModeService::fetchAnalytics(org->id));
    ASSERT_TRUE(week);
    EXPECT_EQ(week->total, 2);
    // The last entry of perDay is today, when both events were reported.
    EXPECT_EQ(week->perDay.back(), 2);
    EXPECT_EQ(week->byDevice.at(deviceId), 2);
    auto month = runSync(ManagedModeService::fetchSessionAnalytics(session->id));
    ASSERT_TRUE(month);
    // Session analytics cover 30 days when no length is given.
    EXPECT_EQ(month->days, 30);
    EXPECT_EQ(month->total, 2);
    EXPECT_EQ(runSync(ManagedEventsService::listSessionDevices(session->id, org->id)).size(), 1u);

    // The member leaves; the admin deletes the session and the organisation.
    ManagedModeService::useClient(member.client.get());
    EXPECT_TRUE(runSync(ManagedModeService::leaveDevice(deviceId)));
    ManagedModeService::useClient(admin.client.get());
    EXPECT_TRUE(runSync(ManagedModeService::listDevices(org->id)).empty());
    EXPECT_TRUE(runSync(ManagedEventsService::deleteEvent(session->id)));
    // An empty result means the organisation was deleted; a string would be the reason why not.
    EXPECT_EQ(runSync(ManagedModeService::deleteOrganization(org->id)), std::nullopt);
    EXPECT_TRUE(runSync(ManagedModeService::listOrganizations()).empty());

    // Signed out: nothing is sent and every operation gives its neutral result.
    runSync(admin.client->auth().signOut());
    // Recording starts only after the sign-out, so that requests made by the sign-out are not
    // counted in the check for an empty list.
    server.test().recordRequests(true);
    EXPECT_TRUE(runSync(ManagedModeService::listOrganizations()).empty());
    // Among the neutral results this one is a text, because deleteOrganization reports a failure
    // by its message and an empty result would mean success.
    EXPECT_EQ(runSync(ManagedModeService::deleteOrganization(org->id)), "Sign in to manage organizations.");
    EXPECT_EQ(runSync(ManagedModeService::enrollDevice(session->enrollCode, "PC")), std::nullopt);
    EXPECT_FALSE(runSync(ManagedEventsService::updateSessionPolicy(session->id, true, {}, {}, {}, {}, {})));
    EXPECT_TRUE(server.test().requests().empty());
}

// A gateway page or an internal failure is no refusal of the database: the caller gets nothing and shows its
// own connection message instead of "Request failed".
TEST_F(ManagedLoopback, AServerFailureOnAProcedureIsNotARefusal) {
    testsupport::ensureCoreApp();
    testsupport::TestServer server(testsupport::Storage::Sqlite);
    testsupport::HttpsClient raw(server.url(), server.caFile());
    Side admin(server, raw, "admin@example.com");
    ManagedModeService::useClient(admin.client.get());
    auto org = runSync(ManagedModeService::createOrganization("Riverside"));
    ASSERT_TRUE(org);

    // One kind of fault, with the switches that make the test server produce it for paths under
    // the given prefix.
    struct Failure {
        const char* what;
        server::TestControl::Switches switches;
    };
    // Both faults cover the whole rpc prefix, so one setting hits session creation and enrolment
    // alike. The first answers with an HTML page, the second with an empty body, so neither
    // carries a database reason.
    const std::vector<Failure> failures = {
        {"502 page", {.pathPrefix = "/api/v1/db/rpc", .html502 = true}},
        {"bare 500", {.pathPrefix = "/api/v1/db/rpc", .status = 500, .body = std::string()}},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.what);
        server.test().set(f.switches);
        // Declared outside the macro because the result is needed after the statement that
        // EXPECT_NO_THROW runs.
        std::optional<OrgEvent> created;
        EXPECT_NO_THROW(created = runSync(
                            ManagedEventsService::createEvent(org->id, "Exam", std::nullopt, std::nullopt)));
        EXPECT_FALSE(created);
        std::optional<std::map<std::string, std::string>> enrolled;
        // The code is valid, so only the injected failure can explain the missing result.
        EXPECT_NO_THROW(enrolled = runSync(ManagedModeService::enrollDevice(org->enrollCode, "Lab PC")));
        EXPECT_FALSE(enrolled);
        // Ends the fault, so that the next case starts clean and the final call below reaches the
        // database again.
        server.test().clear();
    }
    // The database's own refusal still reaches the caller with its reason.
    try {
        runSync(ManagedEventsService::createEvent(org->id, "  ", std::nullopt, std::nullopt));
        ADD_FAILURE() << "an empty session name was accepted";
    } catch (const ManagedModeException& e) {
        EXPECT_EQ(e.message, "Session name is required.");
    }
}

// One idempotency key per user action on the procedures that create rows: a resent create_org_event
// (its first answer lost to a 500 after the session was made) gets the first answer and makes no second
// session; another action, another key, another session. On both storages.
TEST_F(ManagedLoopback, AResentSessionCreationMakesOneSession) {
    testsupport::ensureCoreApp();
    for (auto storage : {testsupport::Storage::Sqlite, testsupport::Storage::Postgres}) {
        SCOPED_TRACE(storage == testsupport::Storage::Sqlite ? "Sqlite" : "Postgres");
        testsupport::TestServer server(storage);
        testsupport::HttpsClient raw(server.url(), server.caFile());
        Side admin(server, raw, "admin@example.com");
        ManagedModeService::useClient(admin.client.get());
        // Switched on before the organisation is created, so that its request becomes keys[0] in
        // the list checked below.
        server.test().recordRequests(true);
        auto org = runSync(ManagedModeService::createOrganization("Riverside"));
        ASSERT_TRUE(org);

        // The key stands for one user action: it is made once and passed to the first attempt and
        // to its repeat.
        const std::string key = ManagedModeService::newActionKey();
        // Limited to one request, so the repeat gets through. The longer path leaves the other
        // procedures alone.
        server.test().set({.pathPrefix = "/api/v1/db/rpc/create_org_event", .times = 1, .status = 500});
        EXPECT_FALSE(
            runSync(ManagedEventsService::createEvent(org->id, "Exam", std::nullopt, std::nullopt, key)));
        auto resent =
            runSync(ManagedEventsService::createEvent(org->id, "Exam", std::nullopt, std::nullopt, key));
        ASSERT_TRUE(resent);
        // Same name and same organisation, but no key is passed, so the call makes its own and
        // counts as a new action.
        auto other = runSync(ManagedEventsService::createEvent(org->id, "Exam", std::nullopt, std::nullopt));
        ASSERT_TRUE(other);
        EXPECT_NE(other->id, resent->id);
        // Three creation calls, two sessions: the repeat added none.
        EXPECT_EQ(runSync(ManagedEventsService::listEvents(org->id)).size(), 2u);

        std::vector<std::string> keys;
        // The shared prefix catches both creation procedures, for the organisation and for the
        // session. A request without the header is recorded as an empty string, so it fails the
        // check below instead of shifting the indexes.
        for (const auto& r : server.test().requests())
            if (r.target.rfind("/api/v1/db/rpc/create_org", 0) == 0)
                keys.push_back(r.headers.count("idempotency-key") ? r.headers.at("idempotency-key") : "");
        // An ASSERT, because the entries are read by index afterwards.
        ASSERT_EQ(keys.size(), 4u);  // the organisation, the session twice, the other session
        for (const auto& k : keys) EXPECT_FALSE(k.empty());
        EXPECT_EQ(keys[1], key);
        EXPECT_EQ(keys[2], key);
        EXPECT_NE(keys[3], key);
        // The client dies with this round's admin, while TearDown runs only after both rounds, so
        // the pointer is cleared here.
        ManagedModeService::useClient(nullptr);
    }
}

}  // namespace
}  // namespace tavix
