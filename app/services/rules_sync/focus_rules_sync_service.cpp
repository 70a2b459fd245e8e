#include "app/services/rules_sync/focus_rules_sync_service.h"

namespace tavix {

namespace {
FocusRulesSyncService* g_installed = nullptr;
}

FocusRulesSyncService& FocusRulesSyncService::instance() {
    if (g_installed) return *g_installed;
    static OfflineFocusRulesSyncService offline;
    return offline;
}

void FocusRulesSyncService::setInstance(FocusRulesSyncService* service) {
    g_installed = service;
}

QCoro::Task<> OfflineFocusRulesSyncService::upsert(FocusRule) {
    co_return;
}
QCoro::Task<bool> OfflineFocusRulesSyncService::deleteRule(std::string) {
    co_return false;
}
QCoro::Task<std::optional<std::vector<FocusRule>>> OfflineFocusRulesSyncService::fetchAll() {
    co_return std::nullopt;
}
QCoro::Task<std::set<std::string>> OfflineFocusRulesSyncService::fetchDeletedIds() {
    co_return std::set<std::string>{};
}
QCoro::Task<> OfflineFocusRulesSyncService::pushAll(std::vector<FocusRule>) {
    co_return;
}

}  // namespace tavix
