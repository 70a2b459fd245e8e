// The user's lists come back from the account after the preferences file was damaged: the real
// tavix_server on loopback (SQLite and PostgreSQL), the app's own backend client keeping its sign-in
// in the real preferences file, the user state signing in, and a start on a damaged file.
#include <gtest/gtest.h>

#include <fstream>

#include "app/providers/user_provider.h"
#include "app/services/backend/backend_auth.h"
#include "app/services/backend/backend_client.h"
#include "app/services/backend/cloud_backend_service.h"
#include "app/services/storage/data_notices.h"
#include "common/preferences_file.h"
#include "provider_env.h"
#include "tests/support/test_server.h"

namespace tavix {
namespace {

using namespace providertest;
using testsupport::Json;

// What one start of the app holds: its backend client (signed in through the preferences store)
// installed as the cloud, and the user state loaded from the store.
struct AppRun {
    AppRun(testsupport::TestServer& server, const std::filesystem::path& keyFile) {
        BackendClientOptions options;
        options.caFile = server.caFile();
        client = std::make_unique<BackendClient>(server.url() + "/", options);
        client->auth().setStore([] { return StorageService::preferences(); });
        client->auth().setKeyFile(keyFile);
        runSync(client->auth().restore());
        cloud = std::make_unique<CloudBackendService>(client.get());
        BackendService::setInstance(cloud.get());
        user = std::make_unique<UserProvider>();
    }
    ~AppRun() {
        settle(idle());
        user.reset();
        BackendService::setInstance(nullptr);
    }
    std::function<bool()> idle() {
        return
            [this] { return (!user || user->backgroundWork() == 0) && !DatabaseService::cloudWorkPending(); };
    }
    void signIn(const testsupport::Account& account, DatabaseService& database) {
        runSync(client->auth().signInWithPassword(account.email, account.password));
        ASSERT_EQ(BackendService::instance().userId(), account.id);
        runSync(user->onSignedIn(database));
        settle(idle());
    }

    std::unique_ptr<BackendClient> client;
    std::unique_ptr<CloudBackendService> cloud;
    std::unique_ptr<UserProvider> user;
};

class ProfileRestoreTest : public ::testing::TestWithParam<testsupport::Storage> {
  protected:
    void SetUp() override { DataNotices::instance().resetForTests(); }
    void TearDown() override {
        env_.reset();
        DataNotices::instance().resetForTests();
    }
    std::filesystem::path prefsFile() const { return prefs::preferencesFile(env_->appDataDir()); }
    // The app ends; its preferences file is replaced by `damage` (nothing when empty); it starts again.
    void restart(std::unique_ptr<AppRun>& run, testsupport::TestServer& server, const std::string& damage) {
        run.reset();
        runSync(StorageService::preferences()->flush());
        StorageService::resetForTests();
        if (!damage.empty()) std::ofstream(prefsFile(), std::ios::binary | std::ios::trunc) << damage;
        env_->storage = runSync(StorageService::getInstance());
        run = std::make_unique<AppRun>(server, env_->appDataDir() / "session.key");
        runSync(run->user->loadUser(*env_->storage));
        settle(run->idle());
    }

    std::unique_ptr<ProviderEnv> env_ = std::make_unique<ProviderEnv>(DateTime::local(2026, 3, 27, 10, 0));
};

// Signed in, the user blocks apps and sites; the preferences file is damaged; at the next start the
// user is told once that the settings were reset, and signing in again brings back the blocked apps
// and the blocked sites the account holds, kept on this computer from then on.
TEST_P(ProfileRestoreTest, BlockedAppsAndSitesComeBackAtTheSignInAfterDamagedPreferences) {
    testsupport::TestServer server(GetParam());
    testsupport::HttpsClient raw(server.url(), server.caFile());
    const auto ann = testsupport::createAccount(server, raw, "ann@example.com");

    auto run = std::make_unique<AppRun>(server, env_->appDataDir() / "session.key");
    runSync(env_->storage->setOnboardingComplete(true));
    runSync(run->user->loadUser(*env_->storage));
    run->signIn(ann, *env_->database);
    ASSERT_EQ(run->user->accountSyncStatus(), AccountSyncStatus::synced)
        << run->user->accountSyncMessage().value_or("");
    // What the app picker changes.
    UserSettingsUpdate apps;
    apps.blockedApps = std::vector<std::string>{"steam.exe", "discord.exe"};
    runSync(run->user->updateSettings(*env_->storage, apps));
    UserSettingsUpdate sites;
    sites.blockedSites = std::vector<std::string>{"news.example.com", "video.example.org"};
    runSync(run->user->updateSettings(*env_->storage, sites));
    settle(run->idle());
    EXPECT_FALSE(env_->storage->profileSyncPending());
    const auto row = raw.query({{"table", "profiles"}, {"action", "select"}, {"columns", "*"}}, ann.token);
    ASSERT_EQ(row.status, 200) << row.body;
    ASSERT_EQ(row.json()["data"].size(), 1u) << row.body;
    EXPECT_EQ(row.json()["data"][0]["blocked_apps"], (Json{"steam.exe", "discord.exe"})) << row.body;
    EXPECT_EQ(row.json()["data"][0]["blocked_sites"], (Json{"news.example.com", "video.example.org"}))
        << row.body;

    // The file cut in half: the next start is reset and says so once; the sign-in went with it.
    runSync(StorageService::preferences()->flush());
    std::string good;
    {
        std::ifstream in(prefsFile(), std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_GT(good.size(), 2u);
    restart(run, server, good.substr(0, good.size() / 2));
    QStringList notices = DataNotices::instance().take();
    ASSERT_EQ(notices.size(), 1) << notices.join('|').toStdString();
    EXPECT_TRUE(notices[0].contains(QStringLiteral("settings reset"))) << notices[0].toStdString();
    EXPECT_FALSE(BackendService::instance().hasUser());
    EXPECT_TRUE(run->user->user().blockedApps.empty());
    EXPECT_TRUE(run->user->user().blockedSites.empty());

    run->signIn(ann, *env_->database);
    EXPECT_EQ(run->user->accountSyncStatus(), AccountSyncStatus::synced)
        << run->user->accountSyncMessage().value_or("");
    EXPECT_EQ(run->user->user().blockedApps, (std::vector<std::string>{"steam.exe", "discord.exe"}));
    EXPECT_EQ(run->user->user().blockedSites,
              (std::vector<std::string>{"news.example.com", "video.example.org"}));
    EXPECT_EQ(env_->storage->blockedSites(),
              (std::vector<std::string>{"news.example.com", "video.example.org"}));

    // The start after that reads them from this computer and tells nothing more.
    restart(run, server, "");
    EXPECT_TRUE(DataNotices::instance().empty()) << DataNotices::instance().take().join('|').toStdString();
    EXPECT_EQ(run->user->user().blockedApps, (std::vector<std::string>{"steam.exe", "discord.exe"}));
    EXPECT_EQ(run->user->user().blockedSites,
              (std::vector<std::string>{"news.example.com", "video.example.org"}));
}

INSTANTIATE_TEST_SUITE_P(Storage, ProfileRestoreTest,
                         ::testing::Values(testsupport::Storage::Sqlite, testsupport::Storage::Postgres),
                         [](const ::testing::TestParamInfo<testsupport::Storage>& info) {
                             return info.param == testsupport::Storage::Sqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
}  // namespace tavix
