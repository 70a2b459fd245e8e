// "send-push-notification": a notice from one account to others who share a focus pool with it,
// handed to the configured push provider. Without a provider nothing is sent and the reply says so;
// "sent" is true only when the provider accepted the notice.
#include <algorithm>
#include <set>

#include "server/core/context.h"
#include "server/core/log.h"
#include "server/functions/outbound.h"

namespace tavix::server {
namespace {

constexpr std::size_t kMaxRecipients = 500;

// Reads a list of ids and drops repeats, keeping the first place of each: a, b, a gives a, b. The
// size limit counts entries before repeats are dropped, which also bounds the linear search done
// for each one. A missing or null list is an error only when required; otherwise it reads as
// empty.
std::vector<std::string> idList(const Json& body, const char* key, bool required) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) {
        if (required) throw ApiError(400, "BAD_REQUEST", std::string(key) + " must be a list of user ids.");
        return {};
    }
    if (!it->is_array() || it->size() > kMaxRecipients)
        throw ApiError(
            400, "BAD_REQUEST",
            std::string(key) + " must be a list of at most " + std::to_string(kMaxRecipients) + " user ids.");
    std::vector<std::string> out;
    for (const auto& v : *it) {
        if (!v.is_string() || v.get<std::string>().empty())
            throw ApiError(400, "BAD_REQUEST", std::string(key) + " must hold user ids as text.");
        if (std::find(out.begin(), out.end(), v.get<std::string>()) == out.end())
            out.push_back(v.get<std::string>());
    }
    return out;
}

// The limit counts bytes, not characters: a title of 200 bytes holds only 100 letters that take
// two bytes each in UTF-8. Empty text passes.
std::string boundedText(const Json& body, const char* key, std::size_t limit) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string() || it->get<std::string>().size() > limit)
        throw ApiError(400, "BAD_REQUEST",
                       std::string(key) + " must be text of at most " + std::to_string(limit) + " bytes.");
    return it->get<std::string>();
}

Json dataOf(const Json& body) {
    auto it = body.find("data");
    // Absent data becomes an empty object, so the provider gets an object in either case.
    if (it == body.end() || it->is_null()) return Json::object();
    bool ok = it->is_object() && it->size() <= 32;
    if (ok)
        for (const auto& [k, v] : it->items())
            ok = ok && v.is_string() && k.size() <= 64 && v.get<std::string>().size() <= 1024;
    if (!ok) throw ApiError(400, "BAD_REQUEST", "data must be an object of at most 32 texts.");
    return *it;
}

// The accounts that share a pool with the caller (as member or owner), the caller among them.
std::set<std::string> poolPeers(Connection& c, const std::string& userId) {
    // The first half finds the members of pools the caller belongs to or created, the second the
    // creators of pools the caller belongs to, who may have no member row of their own.
    auto r = c.exec(
        "SELECT m.user_id FROM pool_members m WHERE m.pool_id IN (SELECT pool_id FROM pool_members WHERE "
        "user_id = ? "
        "UNION SELECT id FROM focus_pools WHERE created_by = ?) "
        "UNION SELECT p.created_by FROM focus_pools p WHERE p.id IN (SELECT pool_id FROM pool_members WHERE "
        "user_id = "
        "?)",
        {Cell::of(userId), Cell::of(userId), Cell::of(userId)});
    // Starting with the caller lets a notice to oneself pass even for an account in no pool.
    std::set<std::string> peers{userId};
    for (const auto& row : r.rows) peers.insert(row[0].asText());
    return peers;
}

// Checks the body, spends the budget, checks the recipients and collects their device tokens under
// a database lease, then calls the provider without it. Bad input and foreign recipients throw
// ApiError, whereas a provider failure is logged and answered with 502.
HttpReply sendPush(Context& ctx, const std::string& userId, const Json& body) {
    std::vector<std::string> targets = idList(body, "target_user_ids", true);
    const std::vector<std::string> excluded = idList(body, "exclude_user_ids", false);
    const std::string title = boundedText(body, "title", 200);
    const std::string text = boundedText(body, "body", 2000);
    const Json data = dataOf(body);
    targets.erase(std::remove_if(targets.begin(), targets.end(),
                                 [&](const std::string& t) {
                                     return std::find(excluded.begin(), excluded.end(), t) != excluded.end();
                                 }),
                  targets.end());
    // Reached both by an empty target list and by one whose ids are all excluded. It also
    // guarantees that the IN list built below has at least one mark.
    if (targets.empty()) throw ApiError(400, "BAD_REQUEST", "No recipient is left.");
    // Placed after the body checks, so a malformed request costs nothing, but before the database
    // work, so a request naming a stranger still counts.
    spendBudget(ctx, ctx.settings.budgets.push, "push:" + userId, "Too many notices. Try again later.");

    Json tokens = Json::array();
    {
        // The lease lives only in this block, so no database connection is held while the provider
        // is awaited.
        auto lease = ctx.store->acquire();
        const auto peers = poolPeers(*lease, userId);
        // One target outside the peers refuses the whole notice; nobody is notified in part. This
        // runs before the provider check, so the refusal is the same with or without one.
        for (const auto& t : targets)
            if (!peers.count(t))
                throw ApiError(403, "42501", "You can only notify people who share a focus pool with you.");
        if (!ctx.settings.push)
            return HttpReply::json(
                200, Json{{"sent", false}, {"recipients", 0}, {"reason", "No push provider is configured."}});
        std::string marks;
        std::vector<Cell> params;
        for (const auto& t : targets) {
            // Only marks enter the SQL text, and the ids travel as parameters in the same order:
            // three targets give "?, ?, ?".
            marks += marks.empty() ? "?" : ", ?";
            params.push_back(Cell::of(t));
        }
        auto r = lease->exec(
            "SELECT user_id, device_id, token, platform FROM user_push_tokens WHERE active = TRUE AND token "
            "IS NOT "
            "NULL AND user_id IN (" +
                marks + ") ORDER BY user_id, device_id",
            params);
        for (const auto& row : r.rows)
            tokens.push_back(Json{{"user_id", row[0].asText()},
                                  {"device_id", row[1].asText()},
                                  {"token", row[2].asText()},
                                  {"platform", row[3].isNull() ? Json() : Json(row[3].asText())}});
    }

    Json notice{
        {"target_user_ids", targets}, {"title", title}, {"body", text}, {"data", data}, {"tokens", tokens}};
    // Present here, since a missing provider has already returned above.
    const PushSettings& push = *ctx.settings.push;
    std::string failure;
    try {
        OutboundReply r = postJson(push.url, push.apiKey, notice.dump(), push.timeoutMs, ctx.settings.outboundCaFile);
        // Recipients counts the targeted accounts, not devices: three targets with two active
        // tokens between them report 3. A redirect such as 302 is a failure, as postJson does not
        // follow it.
        if (r.status >= 200 && r.status < 300)
            return HttpReply::json(200, Json{{"sent", true}, {"recipients", targets.size()}});
        failure = "status " + std::to_string(r.status);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // The cause goes to the log only; the caller gets the fixed text below.
    serverLog("push_failed", {{"reason", failure}});
    Json err{{"message", "The push provider did not accept the notice."},
             {"code", "PUSH_FAILED"},
             {"sent", false}};
    return HttpReply::json(502, err);
}

class PushModule : public Module {
  public:
    std::string name() const override { return "push"; }
    void install(Context& ctx) override {
        ctx.functions["send-push-notification"] = sendPush;
        // The call blocks until the provider answers or the time limit passes, so it runs in the
        // lane for outside calls. The key must match the function name above.
        ctx.functionLanes["send-push-notification"] = Lane::Outbound;
    }
};

}  // namespace

std::unique_ptr<Module> makePushModule() {
    return std::make_unique<PushModule>();
}

}  // namespace tavix::server
