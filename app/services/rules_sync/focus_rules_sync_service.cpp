/*
 * Chooses the process-wide sync service and converts rules to and from their cloud rows. Until a
 * service is installed, calls reach the offline one, whose operations finish at once with neutral
 * results. toRow writes the columns from a rule; fromRow reads them with defaults for missing
 * values and filters apps and sites before they enter a rule. Times are UTC in the row and local
 * in the rule read back.
 */
#include "app/services/rules_sync/focus_rules_sync_service.h"

#include "common/app_identity.h"
#include "common/log.h"

namespace tavix {

namespace {
FocusRulesSyncService* g_installed = nullptr;
}

// The choice is made on each call, so a reference kept from before setInstance still leads to the
// former service.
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
    // False, as for a failed delete, so the caller does not take the row for gone.
    co_return false;
}
QCoro::Task<std::optional<std::vector<FocusRule>>> OfflineFocusRulesSyncService::fetchAll() {
    // None rather than an empty list, which would read as "the user has no rules".
    co_return std::nullopt;
}
QCoro::Task<std::set<std::string>> OfflineFocusRulesSyncService::fetchDeletedIds() {
    co_return std::set<std::string>{};
}
QCoro::Task<> OfflineFocusRulesSyncService::pushAll(std::vector<FocusRule>) {
    co_return;
}


// ---------------------------------------------------------------------------------------------
// Rows

namespace {

std::string utcInstant(const DateTime& t) {
    return t.toUtc().toIso8601String();
}

// A date column: ISO text converted to local time; anything else counts as missing.
std::optional<DateTime> dateColumn(const json::Json& row, std::string_view key) {
    const json::Json& v = json::field(row, key);
    if (!v.is_string()) return std::nullopt;
    auto parsed = DateTime::tryParse(v.get<std::string>());
    if (!parsed) return std::nullopt;
    return parsed->toLocal();
}

// A null column gives an empty list. Any other non-list throws with the column's name, so the text
// "a.com" in place of ["a.com"] fails the row instead of counting as one item.
std::vector<std::string> textsOf(const json::Json& row, std::string_view key) {
    const json::Json& v = json::field(row, key);
    std::vector<std::string> out;
    if (v.is_null()) return out;
    if (!v.is_array()) throw json::ReadError(std::string(key) + " is not a list");
    for (const auto& item : v) out.push_back(json::toText(item));
    return out;
}

// Drops the items the predicate refuses and keeps the others in order: of three with a bad second,
// the first and third remain. The log names the kind, not the item.
template <class Valid>
std::vector<std::string> validOnly(std::vector<std::string> items, std::string_view kind, Valid valid) {
    std::erase_if(items, [&](const std::string& item) {
        if (valid(item)) return false;
        log::debug("[Rules] dropped an invalid " + std::string(kind) + " of a cloud rule");
        return true;
    });
    return items;
}

}  // namespace

json::Json FocusRulesSyncService::toRow(const FocusRule& rule, const std::string& userId) {
    json::Json row = json::Json::object();
    row["id"] = rule.id;
    row["user_id"] = userId;
    row["name"] = rule.name;
    row["type"] = std::string(enumName(rule.type));
    row["enabled"] = rule.enabled;
    row["days"] = json::intList(rule.days);
    row["start_minutes"] = rule.startMinutes;
    row["end_minutes"] = rule.endMinutes;
    row["apps"] = json::textList(rule.apps);
    row["sites"] = json::textList(rule.sites);
    row["is_allow_only"] = rule.isAllowOnly;
    row["limit_minutes"] = rule.limitMinutes;
    row["open_limit"] = rule.openLimit;
    row["difficulty"] = std::string(enumName(rule.difficulty));
    row["cooldown_minutes"] = rule.cooldownMinutes;
    row["created_at"] = utcInstant(rule.createdAt);
    // An explicit null keeps the column in the row; leaving it out would not tell the backend that
    // a pause has ended.
    row["paused_until"] = rule.pausedUntil ? json::Json(utcInstant(*rule.pausedUntil)) : json::Json(nullptr);
    // The inferred platform goes into the row only; the rule itself stays without one.
    const std::optional<std::string> platform = rule.platform ? rule.platform : RulePlatform::inferFromApps(rule.apps);
    row["platform"] = json::optionalTextJson(platform);
    row["updated_at"] = utcInstant(rule.updatedAt);
    return row;
}

FocusRule FocusRulesSyncService::fromRow(const json::Json& row) {
    json::requireObject(row, "focus_rules row");
    FocusRule rule;
    rule.id = json::toText(json::field(row, "id"));
    rule.name = json::toText(json::field(row, "name"), "Rule");
    const json::Json& type = json::field(row, "type");
    // A type that is not text counts as a schedule; text goes through the name lookup.
    rule.type = type.is_string() ? focusRuleTypeFromName(type.get<std::string>()) : FocusRuleType::schedule;
    const json::Json& enabled = json::field(row, "enabled");
    // Only an explicit false disables a rule: with null, a missing column or the number 0 it stays
    // enabled.
    rule.enabled = !(enabled.is_boolean() && !enabled.get<bool>());
    rule.days = json::truncatedListOr(json::field(row, "days"), "days");
    // The fallbacks are 540 and 1020 minutes, that is 9 and 17 hours, a span of 480 minutes.
    rule.startMinutes = json::truncatedOr(json::field(row, "start_minutes"), 540, "start_minutes");
    rule.endMinutes = json::truncatedOr(json::field(row, "end_minutes"), 1020, "end_minutes");
    // Items from the cloud enter the block lists only when they are valid identities and hosts.
    rule.apps = validOnly(textsOf(row, "apps"), "app", [](const std::string& a) { return IsValidExeIdentity(a); });
    rule.sites = validOnly(textsOf(row, "sites"), "site", [](const std::string& h) { return IsValidHostName(h); });
    const json::Json& allowOnly = json::field(row, "is_allow_only");
    // The reverse of "enabled": only an explicit true turns this on, so a damaged value leaves the
    // rule an ordinary one.
    rule.isAllowOnly = allowOnly.is_boolean() && allowOnly.get<bool>();
    rule.limitMinutes = json::truncatedOr(json::field(row, "limit_minutes"), 0, "limit_minutes");
    rule.openLimit = json::truncatedOr(json::field(row, "open_limit"), 0, "open_limit");
    const json::Json& difficulty = json::field(row, "difficulty");
    rule.difficulty =
        difficulty.is_string() ? ruleDifficultyFromName(difficulty.get<std::string>()) : RuleDifficulty::easy;
    rule.cooldownMinutes = json::truncatedOr(json::field(row, "cooldown_minutes"), 0, "cooldown_minutes");
    // Kept as an optional because the fallback of updatedAt below needs it too.
    const std::optional<DateTime> created = dateColumn(row, "created_at");
    rule.createdAt = created.value_or(DateTime::now());
    rule.pausedUntil = dateColumn(row, "paused_until");
    const json::Json& platform = json::field(row, "platform");
    // Text is taken as it stands and nothing is inferred here; toRow infers when the rule is
    // written again.
    rule.platform = platform.is_string() ? std::optional<std::string>(platform.get<std::string>()) : std::nullopt;
    // Falls back to the creation time, then to rule.createdAt. With both dates missing, the two
    // fields hold the same instant, because now() is not called a second time.
    rule.updatedAt = dateColumn(row, "updated_at").value_or(created.value_or(rule.createdAt));
    return rule;
}

}  // namespace tavix
