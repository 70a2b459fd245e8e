/*
 * Turns table definitions into SQL text; running it is left to the caller. Creating a table and
 * adding a column share one helper for a column's type and constraint, so a column has the same
 * form whichever way it arrives. A later column is named to createTableSql, which skips it, and
 * then passed to addColumnSql for a newer migration.
 */
#include "server/tables/schema.h"

#include <algorithm>
#include <stdexcept>

#include "server/query/query.h"

namespace tavix::server {

namespace {
// A column's SQL type and constraint (the serial key's is a token each dialect replaces).
std::string columnDefinition(const Column& c) {
    std::string sql = quoteIdent(c.name) + " ";
    switch (c.type) {
        case ColumnType::Int:
            sql += "BIGINT";
            break;
        case ColumnType::Real:
            sql += "DOUBLE PRECISION";
            break;
        case ColumnType::Bool:
            sql += "BOOLEAN";
            break;
        case ColumnType::JsonArray:
        case ColumnType::JsonObject:
            sql += "JSON";
            break;
        case ColumnType::Serial:
            // Returns before the NOT NULL step, because the token stands for the whole definition,
            // key included.
            return sql + "{SERIAL_PK}";
        default:
            // Text, dates and instants are all stored as TEXT.
            sql += "TEXT";
            break;
    }
    if (!c.nullable) sql += " NOT NULL";
    return sql;
}
}  // namespace

std::string createTableSql(const Table& t, const std::vector<std::string>& laterColumns) {
    std::string sql = "CREATE TABLE " + quoteIdent(t.name) + " (";
    bool first = true;
    for (const auto& c : t.columns) {
        // Skipping before first is touched keeps the commas right even when the skipped column
        // leads the list.
        if (std::find(laterColumns.begin(), laterColumns.end(), c.name) != laterColumns.end()) continue;
        if (!first) sql += ", ";
        first = false;
        sql += columnDefinition(c);
    }
    bool serialKey =
        t.key.size() == 1 && t.column(t.key[0]) && t.column(t.key[0])->type == ColumnType::Serial;
    if (!serialKey) {
        sql += ", PRIMARY KEY (";
        for (size_t k = 0; k < t.key.size(); ++k) sql += (k ? ", " : "") + quoteIdent(t.key[k]);
        sql += ")";
    }
    for (const auto& u : t.uniqueKeys) {
        sql += ", UNIQUE (";
        for (size_t k = 0; k < u.size(); ++k) sql += (k ? ", " : "") + quoteIdent(u[k]);
        sql += ")";
    }
    return sql + ")";
}

std::string addColumnSql(const Table& t, const std::string& column) {
    const Column* c = t.column(column);
    // Rows already stored have no value for a new column, so a NOT NULL one is refused, as are
    // unknown names and serial keys.
    if (!c || !c->nullable || c->type == ColumnType::Serial)
        throw std::logic_error("not a column that can be added: " + t.name + "." + column);
    return "ALTER TABLE " + quoteIdent(t.name) + " ADD COLUMN " + columnDefinition(*c);
}

}  // namespace tavix::server
