// Creation of the process's backend client and the services that run on it.
#include <memory>

#include "app/services/backend/backend_auth.h"
#include "app/services/backend/backend_client.h"
#include "app/services/backend/backend_service.h"
#include "app/services/backend/client_auth_service.h"
#include "app/services/storage/storage_service.h"
#include "app/utils/env_config.h"
#include "common/log.h"

namespace tavix {

namespace {

// The backend of a run with a client: the signed-in user comes from the client's session. The
// record operations stay those of the offline backend until cloud sync replaces them.
class ClientBackendService final : public OfflineBackendService {
  public:
    explicit ClientBackendService(BackendClient* client) : m_client(client) {}
    std::optional<std::string> userId() const override {
        const auto& session = m_client->auth().currentSession();
        if (!session) return std::nullopt;
        return session->user.id;
    }

  private:
    BackendClient* m_client;
};

struct Setup {
    bool started = false;
    std::unique_ptr<BackendClient> client;
    std::unique_ptr<ClientBackendService> backend;
    std::unique_ptr<ClientAuthService> auth;
};

Setup& setup() {
    static Setup* s = new Setup();  // lives for the rest of the run
    return *s;
}

}  // namespace

BackendClient* BackendService::client() {
    return setup().client.get();
}

QCoro::Task<> BackendService::initialize() {
    Setup& s = setup();
    if (s.started) co_return;
    s.started = true;
    if (!EnvConfig::isBackendConfigured()) {
        log::debug("[Backend] no backend configured; cloud features stay off");
        co_return;
    }
    s.client = std::make_unique<BackendClient>(EnvConfig::backendUrl());
    s.backend = std::make_unique<ClientBackendService>(s.client.get());
    s.auth = std::make_unique<ClientAuthService>(s.client.get());
    BackendService::setInstance(s.backend.get());
    AuthService::setInstance(s.auth.get());
    try {
        co_await StorageService::getInstance();  // the saved sign-in lives in the preferences store
    } catch (const std::exception& e) {
        log::debug(std::string("[Backend] preferences not available: ") + e.what());
    }
    co_await s.client->auth().restore();
}

}  // namespace tavix
