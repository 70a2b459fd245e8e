#pragma once
// The app's backend client of one account on the loopback server, signed in, with its own
// preferences file and key file in a folder of its own.
#include <filesystem>
#include <memory>
#include <string>

#include "app/services/backend/backend_auth.h"
#include "app/services/backend/backend_client.h"
#include "app/services/storage/preferences_store.h"
#include "tests/support/task_wait.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace tavix::testsupport {

// A backend client of the loopback server whose sign-in is kept in prefs and keyFile.
inline std::unique_ptr<BackendClient> loopbackClient(TestServer& server, PreferencesStore* prefs,
                                                     const std::filesystem::path& keyFile) {
    BackendClientOptions options;
    options.caFile = server.caFile();
    auto client = std::make_unique<BackendClient>(server.url() + "/", options);
    client->auth().setStore([prefs] { return prefs; });
    client->auth().setKeyFile(keyFile);
    return client;
}

struct SignedInClient {
    SignedInClient(TestServer& server, const Account& signedIn, const std::string& name)
        : dir("tavix-client-" + name), account(signedIn) {
        prefs = runSync(PreferencesStore::open(dir.path() / "prefs.json"));
        client = loopbackClient(server, prefs.get(), dir.path() / "key");
        runSync(client->auth().signInWithPassword(account.email, account.password));
    }
    // A new account with that e-mail address, made through raw.
    SignedInClient(TestServer& server, HttpsClient& raw, const std::string& email)
        : SignedInClient(server, createAccount(server, raw, email), email) {}

    TempDir dir;
    Account account;
    std::shared_ptr<PreferencesStore> prefs;
    std::unique_ptr<BackendClient> client;
};

}  // namespace tavix::testsupport
