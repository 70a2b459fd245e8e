#pragma once
// The cloud mirror of the rule list: rows of "focus_rules" for the signed-in user, and the ids in
// "focus_rules_deleted" that record deletions made elsewhere. No call throws to its caller; when
// nobody is signed in every call does nothing or gives its neutral result.
//
// The process-wide service is reached through instance(); until the backend installs its own, the
// offline one answers (never ready).
#include <qcoro/qcorotask.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/models/focus_rule.h"

namespace tavix {

class FocusRulesSyncService {
  public:
    virtual ~FocusRulesSyncService() = default;

    static FocusRulesSyncService& instance();
    // Installs a service (not owned; it must outlive its use); nullptr restores the offline one.
    static void setInstance(FocusRulesSyncService* service);

    // The "focus_rules" row of a rule, every column present, times in UTC; the platform inferred
    // from the apps when the rule has none.
    static json::Json toRow(const FocusRule& rule, const std::string& userId);
    // A row read back (times in local time); missing or null columns take their defaults. Throws
    // for a number column holding another type or a non-number day.
    static FocusRule fromRow(const json::Json& row);

    // A backend client exists and a user is signed in.
    virtual bool ready() const = 0;
    // Upserts one row; errors are logged as "[Rules] upsert error: " and swallowed.
    virtual QCoro::Task<> upsert(FocusRule rule) = 0;
    // Deletes the row with that id: true on success, false when not ready or on error
    // (logged as "[Rules] delete error: ").
    virtual QCoro::Task<bool> deleteRule(std::string ruleId) = 0;
    // Every row of the user; none (not an empty list) when not ready or on error
    // (logged as "[Rules] fetchAll error: ").
    virtual QCoro::Task<std::optional<std::vector<FocusRule>>> fetchAll() = 0;
    // Ids of the user's deletion records, empty ids dropped; empty when not ready or on error
    // (logged as "[Rules] fetchDeletedIds error: ").
    virtual QCoro::Task<std::set<std::string>> fetchDeletedIds() = 0;
    // Upserts all rules in one request when ready and the list is not empty; errors are logged as
    // "[Rules] pushAll error: " and swallowed.
    virtual QCoro::Task<> pushAll(std::vector<FocusRule> rules) = 0;
};

// The service of a build without a backend, or before sign-in is possible: never ready.
class OfflineFocusRulesSyncService final : public FocusRulesSyncService {
  public:
    bool ready() const override { return false; }
    QCoro::Task<> upsert(FocusRule) override;
    QCoro::Task<bool> deleteRule(std::string) override;
    QCoro::Task<std::optional<std::vector<FocusRule>>> fetchAll() override;
    QCoro::Task<std::set<std::string>> fetchDeletedIds() override;
    QCoro::Task<> pushAll(std::vector<FocusRule>) override;
};

}  // namespace tavix
