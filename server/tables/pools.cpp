// Focus pools: the pools, their members and the sessions members add, the leaderboard made from
// the sessions of those who are members now, and the blocks a pool's owner placed. A public pool is
// seen by every account; a private one only by its owner and its members. Members join a public pool
// themselves, a private one through its invite code; a blocked account joins neither way again. A
// member who leaves keeps her sessions but leaves the leaderboard; rejoining brings her back. When
// the owner's account is deleted, a pool with other members stays theirs, owned by the one who
// joined first.
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>

#include "server/auth/crypto.h"
#include "server/core/context.h"
#include "server/query/query.h"
#include "server/tables/pools.h"
#include "server/tables/schema.h"

namespace tavix::server {
namespace {

Column made(Column c) {
    c.serverMade = true;
    return c;
}

Table poolsTable() {
    Table t{"focus_pools",
            {made(text("id", false)), text("created_by", false), text("title", false), text("goal"),
             date("start_date"), date("end_date"), boolean("is_public"), made(text("invite_code", false)),
             made(instant("created_at"))},
            {"id"},
            {{"invite_code"}},
            "created_by"};
    t.readRule = poolVisibleTo("\"focus_pools\".\"id\"", "{caller}");
    return t;
}

Table membersTable() {
    Table t{
        "pool_members",
        {text("pool_id", false), text("user_id", false), text("display_name"), made(instant("joined_at"))},
        {"pool_id", "user_id"}};
    t.readRule = poolVisibleTo("\"pool_members\".\"pool_id\"", "{caller}");
    return t;
}

Table sessionsTable() {
    Table t{"pool_sessions",
            {text("pool_id", false), text("user_id", false), text("session_id", false),
             integer("duration_minutes"), boolean("was_completed"), date("session_date")},
            {"pool_id", "user_id", "session_id"}};
    t.readRule = poolVisibleTo("\"pool_sessions\".\"pool_id\"", "{caller}");
    return t;
}

// Per pool and member: the minutes of the sessions inside the pool's dates, the completed sessions
// among them and the days with at least one.
Table leaderboardView() {
    Table t{"pool_leaderboard",
            {text("pool_id", false), text("user_id", false), text("display_name"),
             integer("total_focus_minutes"), integer("sessions_completed"), integer("active_days")},
            {"pool_id", "user_id"}};
    t.readRule = poolVisibleTo("\"pool_leaderboard\".\"pool_id\"", "{caller}");
    t.clientWrites = false;
    t.view = true;
    return t;
}

// The first form of the view: every account with sessions in the pool, members or not.
const char* kFirstLeaderboardSql =
    "CREATE VIEW pool_leaderboard AS SELECT s.pool_id AS pool_id, s.user_id AS user_id, "
    "(SELECT m.display_name FROM pool_members m WHERE m.pool_id = s.pool_id AND m.user_id = s.user_id) "
    "AS display_name, "
    "CAST(COALESCE(SUM(s.duration_minutes), 0) AS BIGINT) AS total_focus_minutes, "
    "CAST(SUM(CASE WHEN s.was_completed THEN 1 ELSE 0 END) AS BIGINT) AS sessions_completed, "
    "CAST(COUNT(DISTINCT s.session_date) AS BIGINT) AS active_days "
    "FROM pool_sessions s JOIN focus_pools p ON p.id = s.pool_id "
    "WHERE (p.start_date IS NULL OR s.session_date >= p.start_date) "
    "AND (p.end_date IS NULL OR s.session_date <= p.end_date) "
    "GROUP BY s.pool_id, s.user_id";

// Only the pool's members now: a member who left keeps her sessions but is on no leaderboard.
const char* kLeaderboardSql =
    "CREATE VIEW pool_leaderboard AS SELECT s.pool_id AS pool_id, s.user_id AS user_id, "
    "MAX(m.display_name) AS display_name, "
    "CAST(COALESCE(SUM(s.duration_minutes), 0) AS BIGINT) AS total_focus_minutes, "
    "CAST(SUM(CASE WHEN s.was_completed THEN 1 ELSE 0 END) AS BIGINT) AS sessions_completed, "
    "CAST(COUNT(DISTINCT s.session_date) AS BIGINT) AS active_days "
    "FROM pool_sessions s JOIN focus_pools p ON p.id = s.pool_id "
    "JOIN pool_members m ON m.pool_id = s.pool_id AND m.user_id = s.user_id "
    "WHERE (p.start_date IS NULL OR s.session_date >= p.start_date) "
    "AND (p.end_date IS NULL OR s.session_date <= p.end_date) "
    "GROUP BY s.pool_id, s.user_id";

ApiError refused(const std::string& message) {
    return ApiError(403, "42501", message);
}

std::string textOf(const RowValues& row, const std::string& column) {
    const Cell* c = valueOf(row, column);
    return c && !c->isNull() ? c->asText() : std::string();
}

// The creator and public flag of a pool, or none.
struct PoolFacts {
    std::string createdBy;
    bool isPublic = false;
};
std::optional<PoolFacts> poolFacts(Connection& c, const std::string& poolId) {
    auto r = c.exec("SELECT created_by, is_public FROM focus_pools WHERE id = ?", {Cell::of(poolId)});
    if (r.rows.empty()) return std::nullopt;
    const Cell& flag = r.rows[0][1];
    bool isPublic = flag.kind == Cell::Kind::Text ? (flag.s == "t" || flag.s == "true" || flag.s == "1")
                                                  : (!flag.isNull() && flag.asInt() != 0);
    return PoolFacts{r.rows[0][0].asText(), isPublic};
}

// The pools of an account being deleted: each with other members goes on under the member who joined
// first (with the blocks the owner placed); the others go.
void handOverPools(Connection& c, const std::string& userId) {
    auto pools = c.exec("SELECT id FROM focus_pools WHERE created_by = ?", {Cell::of(userId)});
    for (const auto& row : pools.rows) {
        const Cell pool = Cell::of(row[0].asText());
        auto heir = c.exec(
            "SELECT user_id FROM pool_members WHERE pool_id = ? AND user_id <> ? ORDER BY joined_at ASC, "
            "user_id "
            "ASC LIMIT 1",
            {pool, Cell::of(userId)});
        if (heir.rows.empty()) {
            c.exec("DELETE FROM focus_pools WHERE id = ?", {pool});
            continue;
        }
        const Cell owner = Cell::of(heir.rows[0][0].asText());
        c.exec("UPDATE focus_pools SET created_by = ? WHERE id = ?", {owner, pool});
        c.exec("UPDATE pool_blocks SET blocked_by = ? WHERE pool_id = ? AND blocked_by = ?",
               {owner, pool, Cell::of(userId)});
    }
}

void poolsBeforeWrite(Context& ctx, Connection& c, const std::string& action, RowValues& row) {
    if (action == "update") return;  // only the creator's rows are updated; made columns are refused
    const Table* t = ctx.catalog.find("focus_pools");
    row.emplace_back(t->column("id"), Cell::of(crypto::uuid4()));
    row.emplace_back(t->column("invite_code"), Cell::of(newInviteCode(c)));
    row.emplace_back(t->column("created_at"), Cell::of(preciseNow(ctx)));
}

void membersBeforeWrite(Context& ctx, Connection& c, const std::string& action, RowValues& row,
                        const std::string& userId) {
    if (action == "update") {
        if (valueOf(row, "pool_id")) throw refused("A membership does not move to another pool.");
        return;
    }
    const std::string poolId = textOf(row, "pool_id");
    auto pool = poolFacts(c, poolId);
    if (!pool) throw refused("There is no pool with this id.");
    if (isBlocked(c, poolId, userId)) throw refused("You can't join this pool.");
    if (!pool->isPublic && pool->createdBy != userId && !isMember(c, poolId, userId))
        throw refused("This pool is private: join it with its invite code.");
    row.emplace_back(ctx.catalog.find("pool_members")->column("joined_at"), Cell::of(preciseNow(ctx)));
}

void sessionsBeforeWrite(Connection& c, const std::string& action, RowValues& row,
                         const std::string& userId) {
    if (const Cell* m = valueOf(row, "duration_minutes"); m && !m->isNull() && (m->i < 0 || m->i > 24 * 60))
        throw badRequest("duration_minutes must lie between 0 and 1440.", "22003");
    if (action == "update") {
        if (valueOf(row, "pool_id")) throw refused("A pool session does not move to another pool.");
        return;
    }
    if (!isMember(c, textOf(row, "pool_id"), userId)) throw refused("Only members add sessions to a pool.");
}

class PoolsModule : public Module {
  public:
    std::string name() const override { return "pools"; }
    std::vector<Migration> migrations() const override {
        return {
            {"pools",
             1,
             {createTableSql(poolsTable()), createTableSql(membersTable()), createTableSql(sessionsTable()),
              "CREATE TABLE pool_blocks (pool_id TEXT NOT NULL, user_id TEXT NOT NULL, blocked_by TEXT NOT "
              "NULL, reason TEXT, blocked_at TEXT NOT NULL, PRIMARY KEY (pool_id, user_id))",
              "CREATE INDEX focus_pools_public ON focus_pools (is_public, created_at)",
              "CREATE INDEX focus_pools_creator ON focus_pools (created_by)",
              "CREATE INDEX pool_members_user ON pool_members (user_id)",
              "CREATE INDEX pool_sessions_user ON pool_sessions (user_id)", kFirstLeaderboardSql}},
            {"pools", 2, {"DROP VIEW pool_leaderboard", kLeaderboardSql}}};
    }
    void install(Context& ctx) override {
        Context* cx = &ctx;
        Table pools = poolsTable();
        pools.beforeWrite = [cx](Connection& c, const Table&, const std::string& action, RowValues& row,
                                 const std::string&) { poolsBeforeWrite(*cx, c, action, row); };
        pools.onOwnerDeleted = handOverPools;
        pools.onDelete = [](Connection& c, const Table&, const Json& row, const std::string&) {
            Cell id = Cell::of(row.value("id", std::string()));
            for (const char* t : {"pool_members", "pool_sessions", "pool_blocks"})
                c.exec(std::string("DELETE FROM ") + t + " WHERE pool_id = ?", {id});
        };
        Table members = membersTable();
        members.beforeWrite = [cx](Connection& c, const Table&, const std::string& action, RowValues& row,
                                   const std::string& user) {
            membersBeforeWrite(*cx, c, action, row, user);
        };
        Table sessions = sessionsTable();
        sessions.beforeWrite = [](Connection& c, const Table&, const std::string& action, RowValues& row,
                                  const std::string& user) { sessionsBeforeWrite(c, action, row, user); };
        ctx.catalog.add(std::move(pools));
        ctx.catalog.add(std::move(members));
        ctx.catalog.add(std::move(sessions));
        ctx.catalog.add(leaderboardView());
        // The account's own rows went with the catalog's tables (its pools without other members
        // among them); what hung on those pools goes too.
        ctx.onAccountDeleted.push_back([](Connection& c, const std::string& userId) {
            c.exec("DELETE FROM pool_blocks WHERE user_id = ?", {Cell::of(userId)});
            for (const char* t : {"pool_members", "pool_sessions", "pool_blocks"})
                c.exec(std::string("DELETE FROM ") + t +
                       " WHERE NOT EXISTS (SELECT 1 FROM focus_pools p WHERE p.id = " + t + ".pool_id)");
        });
        installPoolProcedures(ctx);
    }
};

}  // namespace

std::string poolVisibleTo(const std::string& poolIdSql, const std::string& callerSql) {
    return "EXISTS (SELECT 1 FROM focus_pools vp WHERE vp.id = " + poolIdSql +
           " AND (vp.is_public = TRUE OR vp.created_by = " + callerSql +
           " OR EXISTS (SELECT 1 FROM pool_members vm WHERE vm.pool_id = vp.id AND vm.user_id = " +
           callerSql + ")))";
}

bool isMember(Connection& c, const std::string& poolId, const std::string& userId) {
    return !c.exec("SELECT 1 FROM pool_members WHERE pool_id = ? AND user_id = ?",
                   {Cell::of(poolId), Cell::of(userId)})
                .rows.empty();
}

bool isBlocked(Connection& c, const std::string& poolId, const std::string& userId) {
    return !c.exec("SELECT 1 FROM pool_blocks WHERE pool_id = ? AND user_id = ?",
                   {Cell::of(poolId), Cell::of(userId)})
                .rows.empty();
}

std::string newInviteCode(Connection& c) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        // 256 is a multiple of the alphabet's 32 letters, so every letter is equally likely.
        const std::string bytes = crypto::randomBytes(kInviteCodeLength);
        std::string code;
        for (unsigned char b : bytes) code += kInviteAlphabet[b % 32];
        if (c.exec("SELECT 1 FROM focus_pools WHERE invite_code = ?", {Cell::of(code)}).rows.empty())
            return code;
    }
    throw std::runtime_error("no free invite code");
}

std::string preciseNow(Context& ctx) {
    // Strictly increasing within this process, so rows written in one microsecond keep their order.
    static std::mutex mutex;
    static std::int64_t last = 0;
    std::int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() +
                      ctx.clockOffset.load() * 1000000;
    {
        std::lock_guard lock(mutex);
        if (us <= last) us = last + 1;
        last = us;
    }
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[48];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(buf + n, sizeof buf - n, ".%06lldZ", static_cast<long long>(us % 1000000));
    return buf;
}

std::unique_ptr<Module> makePoolsModule() {
    return std::make_unique<PoolsModule>();
}

}  // namespace tavix::server
