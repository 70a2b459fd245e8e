/*
 * Finds tables, columns and row values by name with linear scans, and brings the database schema
 * up to date. The lookups hand out pointers into the vectors they scan, or nullptr when the name
 * is not listed. runMigrations works through its list in one transaction, rewrites each statement
 * for the store's dialect and records each step in schema_migrations, so that a later start skips
 * it.
 */
#include "server/core/catalog.h"

#include <stdexcept>

#include "server/auth/crypto.h"

namespace tavix::server {

const Column* Table::column(const std::string& n) const {
    for (const auto& c : columns)
        if (c.name == n) return &c;
    return nullptr;
}

const Cell* valueOf(const RowValues& row, const std::string& column) {
    for (const auto& [c, v] : row)
        if (c->name == column) return &v;
    return nullptr;
}

// May reallocate tables_, so pointers taken from find earlier must not be used after it.
void Catalog::add(Table t) {
    for (auto& existing : tables_)
        if (existing.name == t.name) throw std::logic_error("table listed twice: " + t.name);
    tables_.push_back(std::move(t));
}

const Table* Catalog::find(const std::string& name) const {
    for (const auto& t : tables_)
        if (t.name == name) return &t;
    return nullptr;
}

namespace {
std::string dialectSql(std::string sql, Dialect d) {
    const std::string token = "{SERIAL_PK}", key = "{NEW_KEY}";
    for (auto pos = sql.find(token); pos != std::string::npos; pos = sql.find(token))
        sql.replace(pos, token.size(),
                    d == Dialect::Postgres ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT");
    // Each place gets a key of its own: 32 random bytes as 64 hex digits between quotes. The
    // result holds no token, so the search ends.
    for (auto pos = sql.find(key); pos != std::string::npos; pos = sql.find(key)) {
        // Appended rather than "'" + hex + "'": GCC 12 warns (-Wrestrict) about the insert that
        // operator+ inlines there.
        std::string quoted(1, '\'');
        quoted.append(crypto::hex(crypto::randomBytes(32))).push_back('\'');
        sql.replace(pos, key.size(), quoted);
    }
    return sql;
}
}  // namespace

void runMigrations(Store& store, const std::vector<Migration>& migrations) {
    const Dialect d = store.dialect();
    // One transaction for all; on PostgreSQL a lock keeps two starting instances apart.
    inTransaction(store, [&](Connection& c) {
        // Taken before the table is created and read, and held until the transaction ends.
        if (d == Dialect::Postgres) c.exec("SELECT pg_advisory_xact_lock(7413001)");
        c.exec(
            "CREATE TABLE IF NOT EXISTS schema_migrations (module TEXT NOT NULL, version BIGINT NOT NULL, "
            "applied_at TEXT NOT NULL, PRIMARY KEY (module, version))");
        for (const auto& m : migrations) {
            auto done = c.exec("SELECT 1 FROM schema_migrations WHERE module = ? AND version = ?",
                               {Cell::of(m.module), Cell::of(static_cast<std::int64_t>(m.version))});
            // Looks for this exact module and version, not the highest one: a lower number added
            // later still runs, while changed statements under a recorded number do not.
            if (!done.rows.empty()) continue;
            for (const auto& s : m.statements) c.exec(dialectSql(s, d));
            c.exec(
                d == Dialect::Postgres
                    ? "INSERT INTO schema_migrations (module, version, applied_at) VALUES (?, ?, now()::text)"
                    : "INSERT INTO schema_migrations (module, version, applied_at) VALUES (?, ?, "
                      "datetime('now'))",
                {Cell::of(m.module), Cell::of(static_cast<std::int64_t>(m.version))});
        }
    });
}

}  // namespace tavix::server
