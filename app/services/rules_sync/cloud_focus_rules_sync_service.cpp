/*
 * Mirrors focus rules to the backend. The signed-in user's id is read from the client's session on
 * each call, so a sign-in or sign-out takes effect with the next one. Operations build a query,
 * await it and turn an exception into a log line and a neutral result, while the base class's
 * toRow and fromRow convert the rows.
 */
#include "app/services/rules_sync/cloud_focus_rules_sync_service.h"

#include "app/services/backend/backend_auth.h"
#include "app/services/backend/backend_client.h"
#include "common/log.h"

namespace tavix {

namespace {

void logError(std::string_view operation, const std::exception& e) {
    log::debug("[Rules] " + std::string(operation) + " error: " + e.what());
}

}  // namespace

// Returns a copy of the id, so a coroutine still holds its own text after a co_await even if the
// session has changed meanwhile.
std::optional<std::string> CloudFocusRulesSyncService::userId() const {
    const auto& session = m_client->auth().currentSession();
    if (!session) return std::nullopt;
    return session->user.id;
}

bool CloudFocusRulesSyncService::ready() const {
    return userId().has_value();
}

QCoro::Task<> CloudFocusRulesSyncService::upsert(FocusRule rule) {
    const auto user = userId();
    if (!user) co_return;
    try {
        co_await m_client->from("focus_rules").upsert(toRow(rule, *user)).run();
    } catch (const std::exception& e) {
        logError("upsert", e);
    }
}

QCoro::Task<> CloudFocusRulesSyncService::pushAll(std::vector<FocusRule> rules) {
    const auto user = userId();
    if (!user || rules.empty()) co_return;
    try {
        Json rows = Json::array();
        for (const FocusRule& rule : rules) rows.push_back(toRow(rule, *user));
        // All rows go in one request, so a failure is logged once for the list, not per rule.
        co_await m_client->from("focus_rules").upsert(std::move(rows)).run();
    } catch (const std::exception& e) {
        logError("pushAll", e);
    }
}

QCoro::Task<bool> CloudFocusRulesSyncService::deleteRule(std::string ruleId) {
    if (!userId()) co_return false;
    try {
        BackendQuery q = m_client->from("focus_rules");
        // The filter calls change q itself, so their result can be dropped before run().
        q.remove().eq("id", ruleId);
        co_await q.run();
        // True means only that run() did not throw; its result is not looked at, so it does not
        // tell whether a row was there.
        co_return true;
    } catch (const std::exception& e) {
        logError("delete", e);
    }
    co_return false;
}

QCoro::Task<std::optional<std::vector<FocusRule>>> CloudFocusRulesSyncService::fetchAll() {
    const auto user = userId();
    if (!user) co_return std::nullopt;
    try {
        BackendQuery q = m_client->from("focus_rules");
        q.select().eq("user_id", *user);
        const QueryResult result = co_await q.run();
        // A missing or non-list reply goes to the catch below and ends as none. An empty list
        // passes, so the caller can tell "no rules" from "not known".
        if (!result || !result->is_array()) throw std::runtime_error("reply is not a list of rows");
        std::vector<FocusRule> rules;
        // A row that fromRow throws on ends the whole fetch: the caller gets all rows or none,
        // never part of them.
        for (const Json& row : *result) rules.push_back(fromRow(row));
        co_return rules;
    } catch (const std::exception& e) {
        logError("fetchAll", e);
    }
    co_return std::nullopt;
}

QCoro::Task<std::set<std::string>> CloudFocusRulesSyncService::fetchDeletedIds() {
    const auto user = userId();
    // Unlike fetchAll, the empty result here does not tell "no deletions" from "not signed in" or
    // a failure.
    if (!user) co_return std::set<std::string>{};
    try {
        BackendQuery q = m_client->from("focus_rules_deleted");
        q.select("id").eq("user_id", *user);
        const QueryResult result = co_await q.run();
        if (!result || !result->is_array()) throw std::runtime_error("reply is not a list of rows");
        std::set<std::string> ids;
        for (const Json& row : *result) {
            std::string id = json::toText(json::field(row, "id"));
            if (!id.empty()) ids.insert(std::move(id));
        }
        co_return ids;
    } catch (const std::exception& e) {
        logError("fetchDeletedIds", e);
    }
    co_return std::set<std::string>{};
}

}  // namespace tavix
