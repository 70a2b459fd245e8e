// Managed mode on a member device against the real tavix_server on loopback: enrolment with a
// session code, the refresh that hands the active sessions to the enforcement coordinator, the
// heartbeat, violations reported as the organisation's events, the 60 s refresh, and unenrolment;
// and that it holds: blocking from app start, the last session list in force when the server fails or the
// member signs out (also across a restart), violations kept until the server acknowledges them, a removed
// device row ending the local enrolment, and enrolling elsewhere leaving the first organisation.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>

#include "app/providers/account_switch.h"
#include "app/providers/app_state.h"
#include "app/providers/focus_logic.h"
#include "app/providers/focus_provider.h"
#include "app/providers/managed_mode_provider.h"
#include "app/services/backend/backend_auth.h"
#include "app/services/backend/backend_client.h"
#include "app/services/managed/managed_mode_service.h"
#include "app/services/storage/preferences_store.h"
#include "provider_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/signed_in_client.h"
#include "tests/support/test_server.h"

namespace tavix {
namespace {

using namespace providertest;
using namespace std::chrono_literals;

OrgEvent session(std::string id, std::vector<std::string> apps, std::vector<std::string> sites = {}) {
    OrgEvent e;
    e.id = std::move(id);
    e.blockedApps = std::move(apps);
    e.blockedSites = std::move(sites);
    return e;
}

TEST(ManagedPolicy, ActiveSessionsMergeInOrderWithoutExactDuplicates) {
    auto policy =
        ManagedModeProvider::policyFor({session("new", {"a.exe", "b.exe"}, {"x.com"}),
                                        session("old", {"b.exe", "c.exe", "A.exe"}, {"x.com", "y.com"})});
    EXPECT_TRUE(policy.isEnforcingNow());
    EXPECT_EQ(policy.blockedApps, (std::vector<std::string>{"a.exe", "b.exe", "c.exe", "A.exe"}));
    EXPECT_EQ(policy.blockedSites, (std::vector<std::string>{"x.com", "y.com"}));
    EXPECT_FALSE(ManagedModeProvider::policyFor({}).isEnforcingNow());
}

using Side = testsupport::SignedInClient;

class ManagedModeProviderTest : public ::testing::TestWithParam<testsupport::Storage> {
  protected:
    void TearDown() override {
        if (provider_) {
            settle([this] { return provider_->backgroundWork() == 0; });
            provider_->dispose();
            provider_.reset();
        }
        ManagedModeService::useClient(nullptr);
        env_.reset();
    }
    std::vector<FakeDeviceChannel::Call> enforcement() { return env_->channel.callsOf("syncEnforcement"); }

    // Wednesday 11 March 2026, 10:00 in Berlin.
    std::unique_ptr<ProviderEnv> env_ = std::make_unique<ProviderEnv>(DateTime::local(2026, 3, 11, 10, 0));
    std::unique_ptr<ManagedModeProvider> provider_;
};

TEST_P(ManagedModeProviderTest, EnrolRefreshReportAndUnenrolOnTheRealServer) {
    testsupport::TestServer server(GetParam());
    testsupport::HttpsClient raw(server.url(), server.caFile());
    Side admin(server, raw, "admin@example.com");
    Side member(server, raw, "member@example.com");

    // The admin: an organisation, a session on weekdays 09:00 to 17:00 and its policy.
    ManagedModeService::useClient(admin.client.get());
    auto org = runSync(ManagedModeService::createOrganization("Riverside"));
    ASSERT_TRUE(org);
    auto exam = runSync(ManagedEventsService::createEvent(org->id, "Exam", std::nullopt, std::nullopt));
    ASSERT_TRUE(exam);
    ASSERT_TRUE(runSync(ManagedEventsService::updateSessionPolicy(
        exam->id, true, {1, 2, 3, 4, 5}, "09:00", "17:00", {"steam.exe", "discord.exe"}, {"youtube.com"})));

    // The member device enrols with the session payload's code and id.
    ManagedModeService::useClient(member.client.get());
    provider_ = std::make_unique<ManagedModeProvider>();
    runSync(provider_->init());
    EXPECT_FALSE(provider_->isEnrolled());
    EXPECT_TRUE(enforcement().empty());
    env_->channel.violationBatches.push_back(
        R"([{"appName":"steam.exe","packageName":"steam.exe","source":"managed"},{"appName":"discord.exe","source":"managed"}])");
    int busyChanges = 0;
    QObject::connect(provider_.get(), &ManagedModeProvider::changed,
                     [&] { busyChanges += provider_->busy(); });
    EXPECT_EQ(runSync(provider_->enroll("NOT-A-CODE", "Lab PC")), "Invalid enrollment code.");
    EXPECT_FALSE(provider_->busy());
    EXPECT_FALSE(provider_->isEnrolled());
    EXPECT_EQ(runSync(provider_->enroll(exam->enrollCode, "Lab PC", exam->id)), std::nullopt);
    EXPECT_GT(busyChanges, 0);
    EXPECT_FALSE(provider_->busy());
    ASSERT_TRUE(provider_->isEnrolled());
    EXPECT_EQ(provider_->orgName(), "Riverside");
    EXPECT_EQ(env_->storage->managedOrgId(), org->id);
    EXPECT_EQ(env_->storage->managedDeviceId(), provider_->deviceId());

    // The refresh handed the active session to the coordinator.
    ASSERT_TRUE(provider_->policy());
    EXPECT_TRUE(provider_->policy()->isEnforcingNow());
    EXPECT_EQ(provider_->activeSessionIds(), std::vector<std::string>{exam->id});
    ASSERT_FALSE(enforcement().empty());
    const auto on = enforcement().back().arguments;
    EXPECT_EQ(boolArg(on, "enabled"), true);
    EXPECT_EQ(boolArg(on, "focusSessionActive"), true);
    EXPECT_EQ(boolArg(on, "managedActive"), true);
    const auto apps = textListArg(on, "blockedApps");
    for (const char* app : {"steam.exe", "discord.exe"})
        EXPECT_NE(std::find(apps.begin(), apps.end(), app), apps.end()) << app;
    EXPECT_EQ(textListArg(on, "blockedSites"), std::vector<std::string>{"youtube.com"});
    const auto* reason = arg(on, "reason");
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->asString(), "Managed by Riverside");
    EXPECT_TRUE(provider_->isRefreshing());

    // Two queued violations became two enforcement events in the admin's analytics.
    ManagedModeService::useClient(admin.client.get());
    auto analytics = runSync(ManagedModeService::fetchAnalytics(org->id));
    ManagedModeService::useClient(member.client.get());
    ASSERT_TRUE(analytics);
    EXPECT_EQ(analytics->total, 2);
    EXPECT_EQ(analytics->appCount("steam.exe"), 1);
    EXPECT_EQ(analytics->appCount("discord.exe"), 1);

    // 17:01: the window closed; the next 60 s refresh clears the managed blocking.
    env_->clock.set(DateTime::local(2026, 3, 11, 17, 0, 30));
    env_->timers.advance(60s, [this] { return provider_->backgroundWork() == 0; });
    ASSERT_TRUE(provider_->policy());
    EXPECT_FALSE(provider_->policy()->isEnforcingNow());
    EXPECT_TRUE(provider_->activeSessionIds().empty());
    EXPECT_EQ(boolArg(enforcement().back().arguments, "managedActive"), false);

    // Signed out: the violation is taken into the device's queue and kept until it can be reported.
    runSync(member.client->auth().signOut());
    env_->channel.violationBatches.push_back(R"([{"appName":"late.exe","source":"managed"}])");
    runSync(provider_->refreshPolicy());
    EXPECT_TRUE(env_->channel.violationBatches.empty());
    ASSERT_EQ(provider_->queuedViolations().size(), 1u);
    EXPECT_EQ(runSync(ManagedModeService::deleteOrganization(org->id)), "Sign in to manage organizations.");
    runSync(member.client->auth().signInWithPassword(member.account.email, member.account.password));
    runSync(provider_->refreshPolicy());
    EXPECT_TRUE(provider_->queuedViolations().empty());
    ManagedModeService::useClient(admin.client.get());
    EXPECT_EQ(runSync(ManagedModeService::fetchAnalytics(org->id))->appCount("late.exe"), 1);
    ManagedModeService::useClient(member.client.get());

    // The member is not the organisation's creator: it cannot delete it, and the admin still has it.
    EXPECT_EQ(runSync(ManagedModeService::deleteOrganization(org->id)),
              "Could not delete. Only the creator can remove an organization.");
    EXPECT_TRUE(runSync(ManagedModeService::listOrganizations()).empty());
    ManagedModeService::useClient(admin.client.get());
    const auto orgs = runSync(ManagedModeService::listOrganizations());
    ASSERT_EQ(orgs.size(), 1u);
    EXPECT_EQ(orgs[0].id, org->id);
    EXPECT_EQ(orgs[0].deviceCount, 1);
    ManagedModeService::useClient(member.client.get());

    // Unenrolment stops the refresh, clears the slot, leaves on the server and forgets the enrolment.
    runSync(provider_->unenroll());
    EXPECT_FALSE(provider_->isEnrolled());
    EXPECT_FALSE(provider_->isRefreshing());
    EXPECT_FALSE(provider_->policy());
    EXPECT_EQ(env_->storage->managedOrgId(), std::nullopt);
    EXPECT_EQ(boolArg(enforcement().back().arguments, "enabled"), false);
    ManagedModeService::useClient(admin.client.get());
    EXPECT_TRUE(runSync(ManagedModeService::listDevices(org->id)).empty());
    const auto pushes = enforcement().size();
    env_->timers.advance(120s, [this] { return provider_->backgroundWork() == 0; });
    EXPECT_EQ(enforcement().size(), pushes);
}

// ---- Managed mode that holds

// An organisation with a session on weekdays 09:00 to 17:00 blocking steam.exe, and a member signed in.
struct ManagedWorld {
    explicit ManagedWorld(testsupport::Storage storage)
        : server(storage),
          raw(server.url(), server.caFile()),
          admin(server, raw, "admin@example.com"),
          member(server, raw, "member@example.com") {
        asAdmin();
        org = runSync(ManagedModeService::createOrganization("Riverside"));
        if (org)
            exam = runSync(ManagedEventsService::createEvent(org->id, "Exam", std::nullopt, std::nullopt));
        if (exam)
            policySaved = runSync(ManagedEventsService::updateSessionPolicy(
                exam->id, true, {1, 2, 3, 4, 5}, "09:00", "17:00", {"steam.exe"}, {"youtube.com"}));
        asMember();
    }
    void asAdmin() { ManagedModeService::useClient(admin.client.get()); }
    void asMember() { ManagedModeService::useClient(member.client.get()); }
    // The analytics the admin sees.
    std::optional<OrgAnalytics> analytics() {
        asAdmin();
        auto a = runSync(ManagedModeService::fetchAnalytics(org->id));
        asMember();
        return a;
    }
    std::vector<OrgDevice> devices(const std::string& orgId) {
        asAdmin();
        auto d = runSync(ManagedModeService::listDevices(orgId));
        asMember();
        return d;
    }

    testsupport::TestServer server;
    testsupport::HttpsClient raw;
    Side admin, member;
    std::optional<Organization> org;
    std::optional<OrgEvent> exam;
    bool policySaved = false;
};

class ManagedModeHolds : public ManagedModeProviderTest {
  protected:
    void TearDown() override {
        AppStateScope::instance().resetForTests();
        ManagedModeProviderTest::TearDown();
    }
    void enrol(ManagedWorld& w) {
        ASSERT_TRUE(w.org && w.exam && w.policySaved);
        provider_ = std::make_unique<ManagedModeProvider>();
        runSync(provider_->init());
        ASSERT_EQ(runSync(provider_->enroll(w.exam->enrollCode, "Lab PC", w.exam->id)), std::nullopt);
        ASSERT_TRUE(provider_->isEnrolled());
    }
    // The app ends and starts again on the same preferences file: a fresh coordinator, channel
    // record and state object; the start-up makes the managed-mode state when an enrolment is stored.
    void restart() {
        if (provider_) {
            settle([this] { return provider_->backgroundWork() == 0 && AppStateScope::pendingWork() == 0; });
            provider_->dispose();
            provider_.reset();
        }
        AppStateScope::instance().resetForTests();
        if (PreferencesStore* prefs = StorageService::preferences()) runSync(prefs->flush());
        StorageService::resetForTests();
        env_->storage = runSync(StorageService::getInstance());
        EnforcementCoordinator::instance().resetForTests();
        env_->channel.clear();
        provider_ = std::make_unique<ManagedModeProvider>();
        AppStateScope::instance().installManaged(provider_.get());
        runSync(AppStateScope::instance().startManagedModeIfEnrolled());
    }
    void settleStart() {
        settle([this] { return AppStateScope::pendingWork() == 0 && provider_->backgroundWork() == 0; });
    }
    std::optional<bool> lastManagedActive() {
        auto calls = enforcement();
        if (calls.empty()) return std::nullopt;
        return boolArg(calls.back().arguments, "managedActive");
    }
};

// (a) After a restart the device blocks from start-up, without the Managed screen: the managed slot
// holds the stored session list before any other request goes out, and the first refresh keeps it.
TEST_P(ManagedModeHolds, ARestartedDeviceBlocksFromStartUpWithoutTheManagedScreen) {
    ManagedWorld w(GetParam());
    // Nothing stored: the start-up makes no managed-mode state.
    runSync(AppStateScope::instance().startManagedModeIfEnrolled());
    EXPECT_FALSE(AppStateScope::instance().hasManaged());

    enrol(w);
    EXPECT_EQ(lastManagedActive(), true);
    restart();
    ASSERT_TRUE(AppStateScope::instance().hasManaged());
    EXPECT_TRUE(EnforcementCoordinator::instance().managedSource().active);
    // The rules' first request at start carries the managed blocking.
    runSync(EnforcementCoordinator::instance().updateRules(false));
    settleStart();
    const auto calls = enforcement();
    ASSERT_GE(calls.size(), 3u);  // the restored slot, the rules, the first refresh
    for (const auto& call : calls) {
        EXPECT_EQ(boolArg(call.arguments, "managedActive"), true);
        const auto apps = textListArg(call.arguments, "blockedApps");
        EXPECT_NE(std::find(apps.begin(), apps.end(), "steam.exe"), apps.end());
    }
    EXPECT_TRUE(provider_->isRefreshing());
    // The refresh sent the heartbeat.
    const auto devices = w.devices(w.org->id);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].enforcementReady, provider_->canEnforce());
}

// (b) After a successful read with an active session, a failed read keeps the blocking, also across a
// restart; the windows of the kept list are evaluated here; a later successful read replaces it.
TEST_P(ManagedModeHolds, TheLastSessionListStaysInForceWhenTheReadFails) {
    ManagedWorld w(GetParam());
    enrol(w);
    struct Case {
        const char* name;
        std::function<void()> fail, heal;
    };
    server::TestControl& control = w.server.test();
    const std::vector<Case> cases = {
        {"a 502 on the session query",
         [&] {
             server::TestControl::Switches s;
             s.pathPrefix = "/api/v1/db/query";
             s.html502 = true;
             control.set(s);
         },
         [&] { control.clear(); }},
        {"a dropped connection",
         [&] {
             server::TestControl::Switches s;
             s.pathPrefix = "/api/v1/db/query";
             s.dropConnection = true;
             control.set(s);
         },
         [&] { control.clear(); }},
        {"the member signed out", [&] { runSync(w.member.client->auth().signOut()); },
         [&] {
             runSync(
                 w.member.client->auth().signInWithPassword(w.member.account.email, w.member.account.password));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runSync(provider_->refreshPolicy());
        ASSERT_EQ(lastManagedActive(), true);
        c.fail();
        runSync(provider_->refreshPolicy());
        EXPECT_EQ(lastManagedActive(), true);
        ASSERT_TRUE(provider_->policy());
        EXPECT_TRUE(provider_->policy()->isEnforcingNow());
        EXPECT_EQ(provider_->activeSessionIds(), std::vector<std::string>{w.exam->id});
        EXPECT_TRUE(provider_->isEnrolled());
        // The 60 s refresh while it fails, then a restart while it fails.
        env_->timers.advance(60s, [this] { return provider_->backgroundWork() == 0; });
        EXPECT_EQ(lastManagedActive(), true);
        restart();
        settleStart();
        EXPECT_EQ(lastManagedActive(), true);
        EXPECT_TRUE(provider_->isEnrolled());
        // Evaluated here: at 17:01 the window has closed, the next morning it is open again.
        env_->clock.set(DateTime::local(2026, 3, 11, 17, 1, 30));
        runSync(provider_->refreshPolicy());
        EXPECT_EQ(lastManagedActive(), false);
        env_->clock.set(DateTime::local(2026, 3, 12, 10, 0));
        runSync(provider_->refreshPolicy());
        EXPECT_EQ(lastManagedActive(), true);
        c.heal();
        env_->clock.set(DateTime::local(2026, 3, 11, 10, 0));
    }
    // A successful read that finds the session switched off lifts the blocking.
    w.asAdmin();
    ASSERT_TRUE(runSync(ManagedEventsService::updateSessionPolicy(w.exam->id, false, {1, 2, 3, 4, 5}, "09:00",
                                                                  "17:00", {"steam.exe"}, {"youtube.com"})));
    w.asMember();
    runSync(provider_->refreshPolicy());
    EXPECT_EQ(lastManagedActive(), false);
    restart();
    settleStart();
    EXPECT_EQ(lastManagedActive(), false);
}

// (c) A report answered with a 500 stays queued (also across a restart) and reaches the admin's
// analytics, once, when the server answers again; reports go out in the order they were taken.
TEST_P(ManagedModeHolds, AViolationStaysQueuedUntilTheServerAcknowledgesIt) {
    ManagedWorld w(GetParam());
    enrol(w);
    env_->channel.violationBatches.push_back(
        R"([{"appName":"steam.exe","source":"managed"},{"appName":"discord.exe","source":"managed"}])");
    server::TestControl::Switches failing;
    failing.pathPrefix = "/api/v1/db/query";
    failing.times = 1;
    failing.status = 500;
    failing.body = R"({"message":"Internal error","code":"500"})";
    w.server.test().set(failing);
    w.server.test().recordRequests(true);
    runSync(provider_->reportPendingViolations());
    ASSERT_EQ(provider_->queuedViolations().size(), 2u);
    EXPECT_EQ(json::toText(provider_->queuedViolations()[0]["appName"]), "steam.exe");
    EXPECT_EQ(json::toText(provider_->queuedViolations()[1]["appName"]), "discord.exe");
    // Only the first was tried: the second waits behind it.
    auto reports = [&] {
        std::vector<std::string> sent;
        for (const auto& r : w.server.test().requests()) {
            if (r.body.find("org_enforcement_events") == std::string::npos) continue;
            if (r.body.find("\"insert\"") == std::string::npos) continue;
            sent.push_back(r.body.find("steam.exe") != std::string::npos ? "steam.exe" : "discord.exe");
        }
        return sent;
    };
    EXPECT_EQ(reports(), std::vector<std::string>{"steam.exe"});

    restart();
    settleStart();
    EXPECT_TRUE(provider_->queuedViolations().empty());
    const auto a = w.analytics();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->total, 2);
    EXPECT_EQ(a->appCount("steam.exe"), 1);
    EXPECT_EQ(a->appCount("discord.exe"), 1);
    // In order: the retried steam.exe report before discord.exe.
    EXPECT_EQ(reports(), (std::vector<std::string>{"steam.exe", "steam.exe", "discord.exe"}));
}

// (c2) Violations kept through an outage keep the time they happened: three kills 22 s apart reach
// the admin with their own times, not the time they were sent. A time the server cannot take (ahead
// of its clock) is dated when it arrives.
TEST_P(ManagedModeHolds, ViolationsKeptThroughAnOutageKeepTheirTimes) {
    ManagedWorld w(GetParam());
    enrol(w);
    // The desktop program's queue dates each kill in Unix ms by the real clock, as the server's is.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const std::vector<std::int64_t> kills = {now - 66'000, now - 44'000, now - 22'000};
    json::Json batch = json::Json::array();
    for (std::int64_t at : kills)
        batch.push_back(json::Json{{"appName", "steam.exe"}, {"timestamp", at}, {"source", "managed"}});
    batch.push_back(
        json::Json{{"appName", "later.exe"}, {"timestamp", now + 3'600'000}, {"source", "managed"}});
    env_->channel.violationBatches.push_back(batch.dump());
    server::TestControl::Switches down;
    down.pathPrefix = "/api/v1/db/query";
    down.status = 503;
    down.body = R"({"message":"Unavailable","code":"503"})";
    w.server.test().set(down);
    runSync(provider_->reportPendingViolations());
    ASSERT_EQ(provider_->queuedViolations().size(), 4u);
    restart();
    w.server.test().clear();
    settleStart();
    EXPECT_TRUE(provider_->queuedViolations().empty());
    w.asAdmin();
    const auto events = runSync(ManagedModeService::listEvents(w.org->id));
    w.asMember();
    ASSERT_EQ(events.size(), 4u);
    std::vector<std::int64_t> steam;
    for (const auto& e : events) {
        if (e.appName == "steam.exe") {
            steam.push_back(e.occurredAt.millisecondsSinceEpoch());
        } else {
            // Dated on arrival: not in the future.
            const std::int64_t arrived = e.occurredAt.millisecondsSinceEpoch();
            EXPECT_GE(arrived, now - 1000);
            EXPECT_LE(arrived, now + 600'000);
        }
    }
    std::sort(steam.begin(), steam.end());
    EXPECT_EQ(steam, kills);
}

// (d) The organisation removes the device: the next refresh clears the local enrolment and its blocking.
// Enrolling into another organisation leaves the first one's device row.
TEST_P(ManagedModeHolds, ARemovedDeviceRowEndsTheEnrolmentAndEnrollingElsewhereLeavesTheFirst) {
    ManagedWorld w(GetParam());
    enrol(w);
    const std::string firstDevice = *provider_->deviceId();

    // Another organisation: enrolling there takes this device out of Riverside.
    w.asAdmin();
    auto other = runSync(ManagedModeService::createOrganization("Hillside"));
    ASSERT_TRUE(other);
    auto quiz = runSync(ManagedEventsService::createEvent(other->id, "Quiz", std::nullopt, std::nullopt));
    ASSERT_TRUE(quiz);
    w.asMember();
    ASSERT_EQ(runSync(provider_->enroll(quiz->enrollCode, "Lab PC", quiz->id)), std::nullopt);
    EXPECT_EQ(provider_->orgName(), "Hillside");
    EXPECT_TRUE(w.devices(w.org->id).empty());
    ASSERT_EQ(w.devices(other->id).size(), 1u);
    EXPECT_NE(*provider_->deviceId(), firstDevice);

    // Hillside's admin removes the device; the next refresh forgets the enrolment.
    w.asAdmin();
    ASSERT_TRUE(runSync(ManagedModeService::removeDevice(*provider_->deviceId())));
    w.asMember();
    env_->timers.advance(60s, [this] { return provider_->backgroundWork() == 0; });
    EXPECT_FALSE(provider_->isEnrolled());
    EXPECT_FALSE(provider_->isRefreshing());
    EXPECT_EQ(env_->storage->managedDeviceId(), std::nullopt);
    EXPECT_EQ(env_->storage->managedSessionsJson(), std::nullopt);
    EXPECT_EQ(lastManagedActive(), false);
    EXPECT_FALSE(EnforcementCoordinator::instance().managedSource().active);
    restart();
    EXPECT_FALSE(AppStateScope::instance().hasManaged());
}

// (e) Only the enrolling account's reads count: signed in as another account (who sees no device row
// and no sessions), the enrolment and its sessions stay in force, also across a restart, and the
// violations wait for the enrolling account.
TEST_P(ManagedModeHolds, AnotherAccountSignedInLeavesTheEnrolmentAndItsSessionsInForce) {
    ManagedWorld w(GetParam());
    enrol(w);
    const std::string device = *provider_->deviceId();
    Side stranger(w.server, w.raw, "stranger@example.com");
    ManagedModeService::useClient(stranger.client.get());
    env_->channel.violationBatches.push_back(R"([{"appName":"steam.exe","source":"managed"}])");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "refresh" : "after a restart");
        if (run == 1) {
            restart();
            settleStart();
        }
        runSync(provider_->refreshPolicy());
        env_->timers.advance(60s, [this] { return provider_->backgroundWork() == 0; });
        EXPECT_TRUE(provider_->isEnrolled());
        EXPECT_EQ(provider_->deviceId(), device);
        EXPECT_EQ(env_->storage->managedDeviceId(), device);
        ASSERT_TRUE(provider_->policy());
        EXPECT_TRUE(provider_->policy()->isEnforcingNow());
        EXPECT_EQ(provider_->activeSessionIds(), std::vector<std::string>{w.exam->id});
        EXPECT_EQ(lastManagedActive(), true);
        EXPECT_EQ(provider_->queuedViolations().size(), 1u);
    }
    // The stranger's session sent nothing in the device's name.
    EXPECT_EQ(w.analytics()->total, 0);
    // The enrolling account signs in again: the queued violation goes out.
    w.asMember();
    runSync(provider_->refreshPolicy());
    EXPECT_TRUE(provider_->queuedViolations().empty());
    EXPECT_EQ(w.analytics()->appCount("steam.exe"), 1);
    EXPECT_EQ(w.devices(w.org->id).size(), 1u);
}

// (f) Leaving while signed out lifts the blocking at once and leaves the device row at the next
// sign-in of the enrolling account; another account's sign-in does not take it; the leave waits
// across a restart and a wipe of the local data.
TEST_P(ManagedModeHolds, LeavingSignedOutRemovesTheDeviceRowAtTheNextSignIn) {
    ManagedWorld w(GetParam());
    enrol(w);
    ASSERT_EQ(w.devices(w.org->id).size(), 1u);
    runSync(w.member.client->auth().signOut());
    runSync(provider_->unenroll());
    EXPECT_FALSE(provider_->isEnrolled());
    EXPECT_EQ(lastManagedActive(), false);
    EXPECT_EQ(w.devices(w.org->id).size(), 1u) << "nobody signed in could leave";

    // A restart and a wipe of the local data keep the leave; another account cannot send it.
    restart();
    settleStart();
    runSync(env_->storage->clearAll());
    Side stranger(w.server, w.raw, "stranger@example.com");
    ManagedModeService::useClient(stranger.client.get());
    runSync(ManagedModeService::leavePendingDevices());
    EXPECT_EQ(w.devices(w.org->id).size(), 1u);

    // The enrolling account signs in: the sign-in sends the leave, once.
    runSync(w.member.client->auth().signInWithPassword(w.member.account.email, w.member.account.password));
    w.asMember();
    w.server.test().recordRequests(true);
    runSync(ManagedModeService::leavePendingDevices());
    EXPECT_TRUE(w.devices(w.org->id).empty());
    EXPECT_EQ(env_->storage->managedPendingLeavesJson(), "[]");
    runSync(ManagedModeService::leavePendingDevices());
    std::size_t leaves = 0;
    for (const auto& r : w.server.test().requests())
        leaves += r.target.find("leave_org_device") != std::string::npos;
    EXPECT_EQ(leaves, 1u);
}

// (g) Leaving while signed in removes the row at once; with the server down the leave waits and the
// next start, signed in, sends it.
TEST_P(ManagedModeHolds, LeavingSignedInRemovesTheRowAtOnceOrAtTheNextStartWhenTheServerIsDown) {
    ManagedWorld w(GetParam());
    enrol(w);
    runSync(provider_->unenroll());
    EXPECT_TRUE(w.devices(w.org->id).empty());
    EXPECT_EQ(env_->storage->managedPendingLeavesJson(), "[]");

    enrol(w);
    server::TestControl::Switches down;
    down.dropConnection = true;
    w.server.test().set(down);
    runSync(provider_->unenroll());
    EXPECT_FALSE(provider_->isEnrolled());
    w.server.test().clear();
    EXPECT_EQ(w.devices(w.org->id).size(), 1u);
    restart();
    settleStart();
    EXPECT_TRUE(w.devices(w.org->id).empty());
    EXPECT_EQ(env_->storage->managedPendingLeavesJson(), "[]");
}

INSTANTIATE_TEST_SUITE_P(Storage, ManagedModeHolds,
                         ::testing::Values(testsupport::Storage::Sqlite, testsupport::Storage::Postgres),
                         [](const auto& info) {
                             return info.param == testsupport::Storage::Sqlite ? "Sqlite" : "Postgres";
                         });

// ---- One drain for the member's history and the organisation

// Both state objects on one device channel, as in the app: the focus state drains the desktop
// program's queue when a page refreshes, the managed-mode state at its 60 s refresh.
class ViolationDrainTest : public ManagedModeHolds {
  protected:
    void TearDown() override {
        if (focus_) settle([this] { return focus_->backgroundWork() == 0; });
        focus_.reset();
        PreferencesStore::setSavedHookForTests({});
        ManagedModeHolds::TearDown();
    }
    void startFocus() { focus_ = std::make_unique<FocusProvider>(); }
    // A kill under the managed session, dated by the real clock (as the server's is).
    static json::Json kill(std::int64_t at, const std::string& app = "steam.exe") {
        return json::Json{{"timestamp", at},     {"packageName", "/home/ada/.local/bin/" + app},
                          {"appName", app},      {"disciplineMode", "balanced"},
                          {"source", "managed"}, {"reason", "Opened an app blocked by a managed session"}};
    }
    static std::int64_t realNow() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    void drainByFocus() { runSync(focus_->refreshFocusViolations(*env_->database)); }
    void tick() {
        env_->timers.advance(60s, [this] { return provider_->backgroundWork() == 0; });
    }
    // What the organisation has: the times of its events, oldest first, and how many count for the
    // exam session.
    std::vector<std::int64_t> orgTimes(ManagedWorld& w) {
        w.asAdmin();
        const auto events = runSync(ManagedModeService::listEvents(w.org->id));
        w.asMember();
        std::vector<std::int64_t> times;
        for (const auto& e : events) times.push_back(e.occurredAt.millisecondsSinceEpoch());
        std::sort(times.begin(), times.end());
        return times;
    }
    std::int64_t examTotal(ManagedWorld& w) {
        w.asAdmin();
        const auto a = runSync(ManagedModeService::fetchSessionAnalytics(w.exam->id));
        w.asMember();
        return a ? a->total : -1;
    }
    // What the member's history has: the stored list's times, oldest first, and the activity entries.
    std::vector<std::int64_t> historyTimes() {
        std::vector<std::int64_t> times;
        for (const auto& v : focus::decodeViolations(env_->storage->focusViolationsJson()))
            times.push_back(v.timestamp.millisecondsSinceEpoch());
        std::sort(times.begin(), times.end());
        return times;
    }
    std::size_t activityEntries() {
        std::size_t n = 0;
        for (const auto& a : env_->database->getActivityLogs()) n += a.type == ActivityType::focusViolation;
        return n;
    }
    std::unique_ptr<FocusProvider> focus_;
};

// N kills under a managed session, queued at once or one by one between the two states' drains,
// with the server up or down: the organisation gets N reports, each once with its own time and
// session, and the member's history N entries.
TEST_P(ViolationDrainTest, EveryViolationReachesTheHistoryAndTheOrganisationOnce) {
    struct Case {
        const char* name;
        bool oneByOne;
        bool serverDown;
    };
    const Case cases[] = {{"queued at once", false, false},
                          {"queued one by one between ticks", true, false},
                          {"queued at once while the server is down", false, true},
                          {"queued one by one while the server is down", true, true}};
    constexpr int kKills = 6;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManagedWorld w(GetParam());
        enrol(w);
        startFocus();
        const std::int64_t base = realNow() - kKills * 7'000;
        std::vector<std::int64_t> kills;
        for (int i = 0; i < kKills; ++i) kills.push_back(base + i * 7'000);
        // A personal rule's kill, before them, is the member's alone.
        env_->channel.violationBatches.push_back(
            json::Json::array(
                {json::Json{{"appName", "notes.exe"}, {"source", "rule"}, {"timestamp", base - 60'000}}})
                .dump());
        drainByFocus();
        if (c.serverDown) {
            server::TestControl::Switches down;
            down.pathPrefix = "/api/v1/db/";
            down.dropConnection = true;
            w.server.test().set(down);
        }
        if (c.oneByOne) {
            // Each kill is queued after the last drain; the two states take turns draining.
            for (int i = 0; i < kKills; ++i) {
                env_->channel.violationBatches.push_back(json::Json::array({kill(kills[i])}).dump());
                if (i % 2 == 0)
                    drainByFocus();
                else
                    tick();
            }
        } else {
            json::Json batch = json::Json::array();
            for (std::int64_t at : kills) batch.push_back(kill(at));
            env_->channel.violationBatches.push_back(batch.dump());
            drainByFocus();
        }
        if (c.serverDown) {
            tick();
            EXPECT_EQ(provider_->queuedViolations().size(), std::size_t{kKills});
            EXPECT_TRUE(orgTimes(w).empty());
            w.server.test().clear();
        }
        tick();
        EXPECT_TRUE(provider_->queuedViolations().empty());
        EXPECT_EQ(orgTimes(w), kills);
        EXPECT_EQ(examTotal(w), kKills);
        std::vector<std::int64_t> history = kills;
        history.insert(history.begin(), base - 60'000);
        EXPECT_EQ(historyTimes(), history);
        EXPECT_EQ(focus_->focusViolations().size(), std::size_t{kKills + 1});
        EXPECT_EQ(activityEntries(), std::size_t{kKills + 1});
        EXPECT_EQ(env_->storage->focusViolationInboxJson(), "[]");
        EXPECT_EQ(env_->storage->managedViolationInboxJson(), "[]");
        focus_.reset();
        provider_->dispose();
        provider_.reset();
        AppStateScope::instance().resetForTests();
        runSync(env_->storage->clearManagedEnrollment());
        runSync(env_->database->clearAll());
        runSync(env_->storage->clearAll());
    }
}

// The program ends at any save of a drain (the server down, so nothing was reported yet): started
// again from what that save left, the next drain hands on what was not handed on yet, and the
// organisation and the history each get every violation once.
TEST_P(ViolationDrainTest, ARestartAtAnySaveOfADrainLosesNothingAndDoublesNothing) {
    ManagedWorld w(GetParam());
    enrol(w);
    startFocus();
    drainByFocus();
    constexpr int kKills = 3;
    const std::int64_t base = realNow() - 60'000;
    std::vector<std::int64_t> kills;
    json::Json batch = json::Json::array();
    for (int i = 0; i < kKills; ++i) {
        kills.push_back(base + i * 11'000);
        batch.push_back(kill(kills.back()));
    }
    PreferencesStore* prefs = StorageService::preferences();
    runSync(prefs->flush());
    const std::filesystem::path file = prefs->file();
    std::mutex mutex;
    std::vector<std::string> states;
    PreferencesStore::setSavedHookForTests([&](const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        states.push_back(text);
    });
    server::TestControl::Switches down;
    down.pathPrefix = "/api/v1/db/";
    down.dropConnection = true;
    w.server.test().set(down);
    env_->channel.violationBatches.push_back(batch.dump());
    tick();
    runSync(StorageService::preferences()->flush());
    PreferencesStore::setSavedHookForTests({});
    w.server.test().clear();
    // The inboxes' save, the history's, the organisation's (and perhaps the heartbeat's).
    ASSERT_GE(states.size(), 3u);

    // A queue saved with its reports' keys is sent under those keys: a second run from the same queue
    // adds nothing the server has already.
    std::set<std::string> sentQueues;
    std::size_t reported = 0;
    for (std::size_t i = 0; i < states.size(); ++i) {
        SCOPED_TRACE("a run that stopped after save " + std::to_string(i + 1) + " of " +
                     std::to_string(states.size()));
        const json::Json saved = json::Json::parse(states[i]);
        const std::string queue = json::toText(json::field(saved, "managed_violations_json"), "[]");
        if (queue == "[]" || sentQueues.insert(queue).second) reported += kKills;
        focus_.reset();
        provider_->dispose();
        provider_.reset();
        AppStateScope::instance().resetForTests();
        StorageService::resetForTests();
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << states[i];
        }
        env_->storage = runSync(StorageService::getInstance());
        EnforcementCoordinator::instance().resetForTests();
        startFocus();
        provider_ = std::make_unique<ManagedModeProvider>();
        AppStateScope::instance().installManaged(provider_.get());
        runSync(AppStateScope::instance().startManagedModeIfEnrolled());
        settleStart();
        drainByFocus();
        tick();
        EXPECT_TRUE(provider_->queuedViolations().empty());
        EXPECT_EQ(orgTimes(w).size(), reported);
        EXPECT_EQ(examTotal(w), static_cast<std::int64_t>(reported));
        EXPECT_EQ(historyTimes(), kills);
        EXPECT_EQ(focus_->focusViolations().size(), std::size_t{kKills});
        EXPECT_EQ(activityEntries(), std::size_t{kKills});
        EXPECT_EQ(env_->storage->focusViolationInboxJson(), "[]");
        EXPECT_EQ(env_->storage->managedViolationInboxJson(), "[]");
        runSync(StorageService::preferences()->flush());
    }
}

INSTANTIATE_TEST_SUITE_P(Storage, ViolationDrainTest,
                         ::testing::Values(testsupport::Storage::Sqlite, testsupport::Storage::Postgres),
                         [](const auto& info) {
                             return info.param == testsupport::Storage::Sqlite ? "Sqlite" : "Postgres";
                         });

// The queue is capped: beyond the cap the oldest go, and the log says how many.
TEST(ManagedViolationQueue, BeyondTheCapTheOldestAreDroppedWithACountInTheLog) {
    ProviderEnv env;
    runSync(env.storage->setManagedEnrollment("device-1", "org-1", "Riverside"));
    ManagedModeProvider provider;
    runSync(provider.init());  // nobody signed in: nothing can be reported
    ASSERT_TRUE(provider.isEnrolled());
    const std::size_t cap = ManagedModeProvider::kViolationQueueCap;
    json::Json batch = json::Json::array();
    for (std::size_t i = 0; i < cap + 7; ++i)
        batch.push_back(json::Json{{"appName", "app" + std::to_string(i)}, {"source", "managed"}});
    env.channel.violationBatches.push_back(batch.dump());
    testsupport::LogCapture log;
    runSync(provider.reportPendingViolations());
    log.stop();
    ASSERT_EQ(provider.queuedViolations().size(), cap);
    EXPECT_EQ(json::toText(provider.queuedViolations().front()["appName"]), "app7");
    EXPECT_TRUE(log.contains("[Managed] violation queue full: dropped the 7 oldest"))
        << ::testing::PrintToString(log.lines);
    // Kept in the preferences, so a restart still has them.
    EXPECT_EQ(json::Json::parse(env.storage->managedViolationsJson()).size(), cap);
    // Clearing the local data keeps the device's enrolment and queue.
    runSync(env.storage->clearAll());
    EXPECT_EQ(env.storage->managedDeviceId(), "device-1");
    EXPECT_EQ(json::Json::parse(env.storage->managedViolationsJson()).size(), cap);
    provider.dispose();
}

// Another account signs in while the desktop program still holds violations of the previous one:
// none of them enters the new account's history, and the managed session's still reach the
// organisation's queue, whose enrolment belongs to the device.
TEST(ManagedViolationQueue, AnAccountSwitchKeepsTheOrganisationsViolationsAndDropsTheHistorys) {
    ProviderEnv env;
    runSync(env.storage->setManagedEnrollment("device-1", "org-1", "Riverside"));
    ManagedModeProvider provider;
    runSync(provider.init());  // nobody signed in: nothing is sent
    FocusProvider focus;
    json::Json batch = json::Json::array(
        {json::Json{{"appName", "steam.exe"}, {"source", "managed"}, {"timestamp", 1'780'000'000'000}},
         json::Json{{"appName", "notes.exe"}, {"source", "rule"}, {"timestamp", 1'780'000'001'000}}});
    env.channel.violationBatches.push_back(batch.dump());
    {
        AccountSwitch::Switching switching;
        runSync(env.storage->clearAll());
        runSync(AccountSwitch::resetAll());
    }
    settle([&] { return focus.backgroundWork() == 0 && provider.backgroundWork() == 0; });
    ASSERT_EQ(provider.queuedViolations().size(), 1u);
    EXPECT_EQ(json::toText(provider.queuedViolations()[0]["appName"]), "steam.exe");
    EXPECT_EQ(env.storage->managedViolationInboxJson(), "[]");
    EXPECT_EQ(env.storage->focusViolationInboxJson(), "[]");
    runSync(focus.refreshFocusViolations(*env.database));
    EXPECT_TRUE(focus.focusViolations().empty());
    EXPECT_EQ(env.storage->focusViolationsJson(), "[]");
    provider.dispose();
}

INSTANTIATE_TEST_SUITE_P(Storage, ManagedModeProviderTest,
                         ::testing::Values(testsupport::Storage::Sqlite, testsupport::Storage::Postgres),
                         [](const auto& info) {
                             return info.param == testsupport::Storage::Sqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
}  // namespace tavix
