#pragma once
// The query document of POST /api/v1/db/query, run for one account: names through the catalog,
// values bound, reads limited to the caller's rows, writes of another account's rows refused.
#include <cstdint>
#include <optional>
#include <string>

#include "server/core/context.h"

namespace tavix::server {

// The reply's "data": the rows for a select or a write that asks for them back, else null. The
// caller is the account of the request's bearer token (a 401 without details otherwise).
Json runQuery(Context& ctx, const HttpRequest& req, const Json& document);

// The JSON value of a stored cell of the given column type.
Json cellToJson(const Cell& cell, ColumnType type);
// A row value checked against its column; a 400 names the column when the type does not fit.
Cell jsonToCell(const Table& t, const Column& col, const Json& v);
// A whole stored row (columns in catalog order, as "SELECT *" gives them) as a JSON object.
Json rowToJson(const Table& t, const Result& result, size_t row);

std::string quoteIdent(const std::string& name);

// An ISO-8601 date or date-time (no zone: UTC) as milliseconds since the epoch; none when unreadable.
std::optional<std::int64_t> parseInstantMillis(const std::string& text);
// "2026-01-31T12:00:00.000Z" for milliseconds since the epoch.
std::string isoUtcMillis(std::int64_t ms);
// A date-time as the instant columns take it: the form above with a real date and time of day.
bool isInstantText(const std::string& text);
// YYYY-MM-DD of a real calendar date.
bool isDateText(const std::string& text);
// The same instant in that canonical form, so that instants compare as instants when compared as text.
std::optional<std::string> canonicalInstant(const std::string& text);

}  // namespace tavix::server
