// Creation of the process's backend client and the services that run on it.
#include <memory>

#include "app/services/backend/backend_auth.h"
#include "app/services/backend/backend_client.h"
#include "app/services/backend/backend_service.h"
#include "app/services/backend/client_auth_service.h"
#include "app/services/backend/cloud_backend_service.h"
#include "app/services/rules_sync/cloud_focus_rules_sync_service.h"
#include "app/services/storage/storage_service.h"
#include "app/utils/env_config.h"
#include "common/log.h"

namespace tavix {

namespace {

struct Setup {
    bool started = false;
    std::unique_ptr<BackendClient> client;
    std::unique_ptr<CloudBackendService> backend;
    std::unique_ptr<CloudFocusRulesSyncService> rules;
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
    s.backend = std::make_unique<CloudBackendService>(s.client.get());
    s.rules = std::make_unique<CloudFocusRulesSyncService>(s.client.get());
    s.auth = std::make_unique<ClientAuthService>(s.client.get());
    BackendService::setInstance(s.backend.get());
    AuthService::setInstance(s.auth.get());
    FocusRulesSyncService::setInstance(s.rules.get());
    try {
        co_await StorageService::getInstance();  // the saved sign-in lives in the preferences store
    } catch (const std::exception& e) {
        log::debug(std::string("[Backend] preferences not available: ") + e.what());
    }
    co_await s.client->auth().restore();
}

}  // namespace tavix
