#pragma once
// The rule mirror over the backend client: one "focus_rules" row per rule of the signed-in user,
// and the ids the backend records in "focus_rules_deleted" when a row goes.
#include "app/services/rules_sync/focus_rules_sync_service.h"

namespace tavix {

class BackendClient;

class CloudFocusRulesSyncService final : public FocusRulesSyncService {
  public:
    // The client is not owned and must outlive the service.
    explicit CloudFocusRulesSyncService(BackendClient* client) : m_client(client) {}

    bool ready() const override;
    QCoro::Task<> upsert(FocusRule rule) override;
    QCoro::Task<bool> deleteRule(std::string ruleId) override;
    QCoro::Task<std::optional<std::vector<FocusRule>>> fetchAll() override;
    QCoro::Task<std::set<std::string>> fetchDeletedIds() override;
    QCoro::Task<> pushAll(std::vector<FocusRule> rules) override;

  private:
    std::optional<std::string> userId() const;
    BackendClient* m_client;
};

}  // namespace tavix
