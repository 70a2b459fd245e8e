#pragma once
// Building tables for the catalog and their first migration from one definition.
#include <string>
#include <vector>

#include "server/core/catalog.h"

namespace tavix::server {

// Shorthands for column lists.
inline Column text(std::string n, bool nullable = true) {
    return {std::move(n), ColumnType::Text, nullable};
}
inline Column integer(std::string n) {
    return {std::move(n), ColumnType::Int, true};
}
inline Column real(std::string n) {
    return {std::move(n), ColumnType::Real, true};
}
inline Column boolean(std::string n) {
    return {std::move(n), ColumnType::Bool, true};
}
inline Column array(std::string n) {
    return {std::move(n), ColumnType::JsonArray, true};
}
inline Column object(std::string n) {
    return {std::move(n), ColumnType::JsonObject, true};
}
inline Column instant(std::string n) {
    return {std::move(n), ColumnType::Instant, true};
}
inline Column date(std::string n, bool nullable = true) {
    return {std::move(n), ColumnType::Date, nullable};
}
inline Column serial(std::string n) {
    return {std::move(n), ColumnType::Serial, false};
}

// CREATE TABLE for a table as it is defined now, without laterColumns. A migration is made from a table
// once; a column added later is appended to the definition, left out of that first migration (named in
// laterColumns) and added by a new one (addColumnSql).
std::string createTableSql(const Table& t, const std::vector<std::string>& laterColumns = {});

// ALTER TABLE ... ADD COLUMN for a nullable column of the definition: rows already stored read it as null.
std::string addColumnSql(const Table& t, const std::string& column);

}  // namespace tavix::server
