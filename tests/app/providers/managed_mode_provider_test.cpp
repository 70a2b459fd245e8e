// Managed mode on a member device against the real tavix_server on loopback: enrolment with a
// session code, the refresh that hands the active sessions to the enforcement coordinator, the
// heartbeat, violations reported as the organisation's events, the 60 s refresh, and unenrolment.
#include <gtest/gtest.h>

#include "app/providers/managed_mode_provider.h"
#include "app/services/backend/backend_auth.h"
#include "app/services/backend/backend_client.h"
#include "app/services/managed/managed_mode_service.h"
#include "app/services/storage/preferences_store.h"
#include "provider_env.h"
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
    auto policy = ManagedModeProvider::policyFor(
        {session("new", {"a.exe", "b.exe"}, {"x.com"}), session("old", {"b.exe", "c.exe", "A.exe"}, {"x.com", "y.com"})});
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
    const auto adminAccount = testsupport::createAccount(server, raw, "admin@example.com");
    const auto memberAccount = testsupport::createAccount(server, raw, "member@example.com");
    Side admin(server, adminAccount, "admin");
    Side member(server, memberAccount, "member");

    // The admin: an organisation, a session on weekdays 09:00 to 17:00 and its policy.
    ManagedModeService::useClient(admin.client.get());
    auto org = runSync(ManagedModeService::createOrganization("Riverside"));
    ASSERT_TRUE(org);
    auto exam = runSync(ManagedEventsService::createEvent(org->id, "Exam", std::nullopt, std::nullopt));
    ASSERT_TRUE(exam);
    ASSERT_TRUE(runSync(ManagedEventsService::updateSessionPolicy(exam->id, true, {1, 2, 3, 4, 5}, "09:00", "17:00",
                                                                  {"steam.exe", "discord.exe"}, {"youtube.com"})));

    // The member device enrols with the session payload's code and id.
    ManagedModeService::useClient(member.client.get());
    provider_ = std::make_unique<ManagedModeProvider>();
    runSync(provider_->init());
    EXPECT_FALSE(provider_->isEnrolled());
    EXPECT_TRUE(enforcement().empty());
    env_->channel.violationBatches.push_back(
        R"([{"appName":"steam.exe","packageName":"steam.exe"},{"appName":"discord.exe"}])");
    int busyChanges = 0;
    QObject::connect(provider_.get(), &ManagedModeProvider::changed, [&] { busyChanges += provider_->busy(); });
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

    // Signed out: the refresh lifts the blocking but leaves queued violations for later.
    runSync(member.client->auth().signOut());
    env_->channel.violationBatches.push_back(R"([{"appName":"late.exe"}])");
    const auto consumed = env_->channel.count("consumePendingFocusViolations");
    runSync(provider_->refreshPolicy());
    EXPECT_EQ(env_->channel.count("consumePendingFocusViolations"), consumed);
    EXPECT_EQ(env_->channel.violationBatches.size(), 1u);
    EXPECT_EQ(runSync(ManagedModeService::deleteOrganization(org->id)), "Sign in to manage organizations.");
    runSync(member.client->auth().signInWithPassword(memberAccount.email, memberAccount.password));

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

INSTANTIATE_TEST_SUITE_P(Storage, ManagedModeProviderTest,
                         ::testing::Values(testsupport::Storage::Sqlite, testsupport::Storage::Postgres),
                         [](const auto& info) {
                             return info.param == testsupport::Storage::Sqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
}  // namespace tavix
