#include "server/tables/schema.h"

#include "server/query/query.h"

namespace tavix::server {

std::string createTableSql(const Table& t) {
    std::string sql = "CREATE TABLE " + quoteIdent(t.name) + " (";
    bool first = true;
    for (const auto& c : t.columns) {
        if (!first) sql += ", ";
        first = false;
        sql += quoteIdent(c.name) + " ";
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
                sql += "{SERIAL_PK}";
                continue;
            default:
                sql += "TEXT";
                break;
        }
        if (!c.nullable) sql += " NOT NULL";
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

}  // namespace tavix::server
