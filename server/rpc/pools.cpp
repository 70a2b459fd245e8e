// The pool procedures: the list of public pools to join, joining by invite code, and the owner's
// removal and blocking of a member.
#include <algorithm>

#include "server/core/context.h"
#include "server/query/query.h"
#include "server/tables/pools.h"

namespace tavix::server {
namespace {

ApiError refused(const std::string& message) {
    return ApiError(403, "42501", message);
}

// A text parameter; a missing one or one of another kind is a 400.
std::string textParam(const Json& params, const char* name) {
    auto it = params.find(name);
    if (it == params.end() || !it->is_string())
        throw badRequest(std::string("The parameter ") + name + " must be text.", "22023");
    return it->get<std::string>();
}

std::optional<std::string> optionalText(const Json& params, const char* name) {
    auto it = params.find(name);
    if (it == params.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw badRequest(std::string("The parameter ") + name + " must be text.", "22023");
    return it->get<std::string>();
}

std::string poolColumns(const Table& t, const std::string& alias) {
    std::string s;
    for (const auto& c : t.columns) s += (s.empty() ? "" : ", ") + alias + "." + quoteIdent(c.name);
    return s;
}

// Public pools, newest first, with their member count and whether the caller is a member; pools that
// blocked the caller are left out.
Json discoverPools(Context& ctx, const std::string& userId, const Json& params) {
    std::int64_t limit = 40;
    if (auto it = params.find("p_limit"); it != params.end() && !it->is_null()) {
        if (!it->is_number_integer() || it->get<std::int64_t>() < 0)
            throw badRequest("The parameter p_limit must be a whole number, 0 or more.", "22023");
        limit = std::min<std::int64_t>(it->get<std::int64_t>(), 100);
    }
    const Table& pools = *ctx.catalog.find("focus_pools");
    const std::string sql =
        "SELECT " + poolColumns(pools, "p") +
        ", (SELECT COUNT(*) FROM pool_members m WHERE m.pool_id = p.id) AS member_count, "
        "CASE WHEN EXISTS (SELECT 1 FROM pool_members m WHERE m.pool_id = p.id AND m.user_id = ?) THEN 1 "
        "ELSE 0 "
        "END AS is_member FROM focus_pools p WHERE p.is_public = TRUE AND NOT EXISTS (SELECT 1 FROM "
        "pool_blocks b "
        "WHERE b.pool_id = p.id AND b.user_id = ?) ORDER BY p.created_at DESC, p.id LIMIT ?";
    Result r;
    {
        auto lease = ctx.store->acquire();
        r = lease->exec(sql, {Cell::of(userId), Cell::of(userId), Cell::of(limit)});
    }
    Json out = Json::array();
    const size_t n = pools.columns.size();
    for (const auto& row : r.rows) {
        Json o = Json::object();
        for (size_t k = 0; k < n; ++k) o[pools.columns[k].name] = cellToJson(row[k], pools.columns[k].type);
        o["member_count"] = row[n].asInt();
        o["is_member"] = row[n + 1].asInt() != 0;
        out.push_back(std::move(o));
    }
    return out;
}

// The code with blanks at both ends removed and letters in upper case.
std::string normalCode(const std::string& code) {
    auto b = code.find_first_not_of(" \t\r\n");
    auto e = code.find_last_not_of(" \t\r\n");
    std::string s = b == std::string::npos ? "" : code.substr(b, e - b + 1);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// Joins the pool that holds the code (public or private). [{"pool_id", "title"}], or [] when no pool
// holds it. Joining again keeps the one membership and its join time, with the new display name.
Json joinPoolWithCode(Context& ctx, const std::string& userId, const Json& params) {
    const std::string code = normalCode(textParam(params, "p_code"));
    const auto displayName = optionalText(params, "p_display_name");
    if (code.size() != kInviteCodeLength) return Json::array();
    return inTransaction(*ctx.store, [&](Connection& c) -> Json {
        auto r = c.exec("SELECT id, title FROM focus_pools WHERE invite_code = ?", {Cell::of(code)});
        if (r.rows.empty()) return Json::array();
        const std::string poolId = r.rows[0][0].asText();
        if (isBlocked(c, poolId, userId)) throw refused("You can't join this pool.");
        c.exec(
            "INSERT INTO pool_members (pool_id, user_id, display_name, joined_at) VALUES (?, ?, ?, ?) ON "
            "CONFLICT "
            "(pool_id, user_id) DO UPDATE SET display_name = COALESCE(excluded.display_name, "
            "pool_members.display_name)",
            {Cell::of(poolId), Cell::of(userId), displayName ? Cell::of(*displayName) : Cell::null(),
             Cell::of(preciseNow(ctx))});
        Json row = Json::object();
        row["pool_id"] = poolId;
        row["title"] = r.rows[0][1].isNull() ? Json() : Json(r.rows[0][1].asText());
        return Json::array({row});
    });
}

// The pool's owner acting on one member: the caller must own the pool, and not name themselves.
// Pools the caller does not own are refused alike whether they exist or not.
void checkOwnerAction(Connection& c, const std::string& poolId, const std::string& callerId,
                      const std::string& memberId) {
    auto r = c.exec("SELECT created_by FROM focus_pools WHERE id = ?", {Cell::of(poolId)});
    if (r.rows.empty() || r.rows[0][0].asText() != callerId)
        throw refused("Only the pool's owner can manage its members.");
    if (memberId == callerId) throw badRequest("The owner can't remove or block themselves.", "22023");
}

Json ownerRemoveMember(Context& ctx, const std::string& userId, const Json& params) {
    const std::string poolId = textParam(params, "p_pool_id");
    const std::string memberId = textParam(params, "p_member_user_id");
    inTransaction(*ctx.store, [&](Connection& c) {
        checkOwnerAction(c, poolId, userId, memberId);
        c.exec("DELETE FROM pool_members WHERE pool_id = ? AND user_id = ?",
               {Cell::of(poolId), Cell::of(memberId)});
    });
    return nullptr;
}

Json ownerBlockMember(Context& ctx, const std::string& userId, const Json& params) {
    const std::string poolId = textParam(params, "p_pool_id");
    const std::string memberId = textParam(params, "p_member_user_id");
    const auto reason = optionalText(params, "p_reason");
    inTransaction(*ctx.store, [&](Connection& c) {
        checkOwnerAction(c, poolId, userId, memberId);
        c.exec(
            "INSERT INTO pool_blocks (pool_id, user_id, blocked_by, reason, blocked_at) VALUES (?, ?, ?, ?, "
            "?) ON "
            "CONFLICT (pool_id, user_id) DO UPDATE SET reason = excluded.reason, blocked_at = "
            "excluded.blocked_at",
            {Cell::of(poolId), Cell::of(memberId), Cell::of(userId),
             reason ? Cell::of(*reason) : Cell::null(), Cell::of(isoUtc(ctx.now()))});
        c.exec("DELETE FROM pool_members WHERE pool_id = ? AND user_id = ?",
               {Cell::of(poolId), Cell::of(memberId)});
    });
    return nullptr;
}

}  // namespace

void installPoolProcedures(Context& ctx) {
    ctx.procedures["discover_pools"] = discoverPools;
    ctx.procedureLanes["discover_pools"] = Lane::Read;
    ctx.procedures["join_pool_with_code"] = joinPoolWithCode;
    ctx.procedures["owner_remove_pool_member"] = ownerRemoveMember;
    ctx.procedures["owner_block_pool_member"] = ownerBlockMember;
}

}  // namespace tavix::server
