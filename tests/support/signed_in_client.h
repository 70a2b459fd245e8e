#pragma once
// The app's backend client of one account on the loopback server, signed in, with its own
// preferences file and key file in a folder of its own.
#include <memory>
#include <string>

#include "app/services/backend/backend_auth.h"
#include "app/services/backend/backend_client.h"
#include "app/services/storage/preferences_store.h"
#include "tests/support/task_wait.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace tavix::testsupport {

struct SignedInClient {
    SignedInClient(TestServer& server, const Account& account, const std::string& name) : dir("tavix-client-" + name) {
        prefs = runSync(PreferencesStore::open(dir.path() / "prefs.json"));
        BackendClientOptions options;
        options.caFile = server.caFile();
        client = std::make_unique<BackendClient>(server.url() + "/", options);
        client->auth().setStore([p = prefs.get()] { return p; });
        client->auth().setKeyFile(dir.path() / "key");
        runSync(client->auth().signInWithPassword(account.email, account.password));
    }

    TempDir dir;
    std::shared_ptr<PreferencesStore> prefs;
    std::unique_ptr<BackendClient> client;
};

}  // namespace tavix::testsupport
