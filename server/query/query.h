#pragma once
// The query document of POST /api/v1/db/query, run for one account: names through the catalog,
// values bound, reads limited to the caller's rows, writes of another account's rows refused.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/core/context.h"

namespace tavix::server {

// The reply's "data" as JSON text (as dump() writes it) appended to out: the rows for a select or a
// write that asks for them back, else null; a select writes its rows straight into the text. The
// caller is the account of the request's bearer token (a 401 without details otherwise).
void runQueryText(Context& ctx, const HttpRequest& req, const Json& document, std::string& out);

// A request body read as Json::parse(body, nullptr, false) reads it, none when it is not valid JSON:
// the same value, members in their order, a repeated name keeping its first place and last value.
std::optional<Json> parseDocument(std::string_view body);

// Whether the value is a string of this text (comparing with == "..." first makes a Json of the text).
inline bool isText(const Json& v, std::string_view text) {
    return v.is_string() && v.get_ref<const std::string&>() == text;
}

// A select of at most one row found by its key: a table of rows owned by one account, whose whole
// primary key the document pins with "eq" filters (other filters only "eq" or "gte"). Its cost is
// a key lookup whatever the data, so it may run where waiting is not allowed.
bool isPointRead(const Context& ctx, const Json& document);

// A point read in two steps, for a caller that runs the statement without holding a thread while
// it waits: the statement and its values, then the reply for its rows. The document is checked (and
// refused) as runQuery does; the request and document must outlive this.
class PointRead {
  public:
    PointRead(Context& ctx, const HttpRequest& req, const Json& document);
    ~PointRead();
    PointRead(const PointRead&) = delete;
    PointRead& operator=(const PointRead&) = delete;
    const std::string& sql() const;
    const std::vector<Cell>& params() const;
    // Throws as the query would (401 for a session that is not valid).
    HttpReply reply(const Result& rows);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// JSON text as nlohmann's dump() writes it, appended to out: a string, a stored cell of the given
// column type. False (out partly written) for text that is not UTF-8, which dump() refuses.
bool appendJsonText(std::string& out, std::string_view text);
bool appendCellJson(std::string& out, const CellRef& cell, ColumnType type);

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
