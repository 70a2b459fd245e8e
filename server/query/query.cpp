/*
 * Answers JSON query documents over the catalog's tables: parseDocument turns a body into Json, a
 * QueryRun checks it against the table's columns and builds SQL with bound values, and the
 * resulting cells go back out as JSON. A QueryRun collects the parsed parts in its members, so its
 * steps have a fixed order: table and action, columns, filters, sort order, limit, then the
 * statement. A select checks the caller's session inside its own statement, while a write
 * authenticates first and then limits itself by owner or by the shared table's rules. PointRead
 * splits a select in two, planning the statement and later building the reply from rows that its
 * user fetched. The remaining functions convert between Json, Cell and the date texts that columns
 * accept.
 */
#include "server/query/query.h"

#include "common/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <set>

namespace tavix::server {
namespace {

// Bounds of a query document, the same on both storages (PostgreSQL binds at most 65535 values).
constexpr std::size_t kMaxInValues = 1000;
constexpr std::size_t kMaxBoundValues = 5000;

// Words for jsonToCell's error text, telling the client what a column expects. The return after
// the switch serves a value outside the listed cases.
const char* typeName(ColumnType t) {
    switch (t) {
        case ColumnType::Text:
            return "text";
        case ColumnType::Int:
        case ColumnType::Serial:
            return "integer";
        case ColumnType::Real:
            return "number";
        case ColumnType::Bool:
            return "boolean";
        case ColumnType::JsonArray:
            return "array";
        case ColumnType::JsonObject:
            return "object";
        case ColumnType::Instant:
        case ColumnType::UtcInstant:
            return "ISO-8601 date-time text";
        case ColumnType::Date:
            return "YYYY-MM-DD date text";
    }
    return "value";
}

// Cuts at commas and trims spaces and tabs from both ends of a part. Empty parts are kept: "a, ,b"
// gives "a", "" and "b", and an empty text gives one empty part, which the callers then look up as
// a column name like any other.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    auto flush = [&] {
        // For a part of blanks alone both searches give npos, and substr from npos would throw, so
        // that case becomes an empty string.
        auto b = cur.find_first_not_of(" \t");
        auto e = cur.find_last_not_of(" \t");
        out.push_back(b == std::string::npos ? std::string() : cur.substr(b, e - b + 1));
        cur.clear();
    };
    for (char ch : text) {
        if (ch == ',')
            flush();
        else
            cur += ch;
    }
    // The last part has no comma behind it to flush it.
    flush();
    return out;
}

ApiError unknownColumn(const Table& t, const std::string& name) {
    return ApiError(400, "42703", "column " + t.name + "." + name + " does not exist");
}

// The reference points into the table's own column list. columns_ and RowValues keep such
// pointers, so the catalog's table has to outlive them.
const Column& needColumn(const Table& t, const std::string& name) {
    const Column* c = t.column(name);
    if (!c) throw unknownColumn(t, name);
    return *c;
}

// Serves two cases: a row that belongs to another account, and a write that the table does not
// offer to clients at all.
ApiError notOwner(const Table& t) {
    return ApiError(403, "42501", "new row violates row-level security policy for table \"" + t.name + "\"");
}

// A shared table's condition with "{UID}" replaced: by an SQL expression, or by a bound parameter
// (the caller's id appended to params once for each place).
std::string withCaller(const std::string& condition, const std::string& expression) {
    std::string out = condition;
    const std::string token = "{UID}";
    // The search goes on behind the inserted expression, so an expression that held the token
    // itself would not be expanded again.
    for (auto pos = out.find(token); pos != std::string::npos; pos = out.find(token, pos + expression.size()))
        out.replace(pos, token.size(), expression);
    // The parentheses keep an OR inside the condition together once filters follow: a = {UID} OR b
    // = {UID} becomes (a = s.user_id OR b = s.user_id), to which " AND ..." can be added without
    // changing its meaning.
    return "(" + out + ")";
}
std::string withCaller(const std::string& condition, const std::string& userId, std::vector<Cell>& params) {
    const std::string token = "{UID}";
    // The ids go to the end of params, so at the call params may hold just the values whose
    // markers stand before this condition. remove passes an empty list, update a separate one that
    // it later puts behind the SET values.
    for (auto pos = condition.find(token); pos != std::string::npos; pos = condition.find(token, pos + 1))
        params.push_back(Cell::of(userId));
    return withCaller(condition, "?");
}

// A quote inside the name is doubled, as SQL asks: a"b becomes "a""b". Otherwise the name would
// end at that quote and the rest would be read as SQL.
void appendQuoted(std::string& out, std::string_view name) {
    out += '"';
    for (char ch : name) {
        if (ch == '"') out += '"';
        out += ch;
    }
    out += '"';
}

}  // namespace

// On false the opening quote, and perhaps part of the text, stays in out; the caller has to cut
// out back to a length it noted before.
bool appendJsonText(std::string& out, std::string_view text) {
    out += '"';
    if (!text::appendJsonEscaped(out, text, text::BadUtf8::Refuse)) return false;
    out += '"';
    return true;
}

// Gives the text that cellToJson and dump() would give, but writes integers and texts straight
// into out without a Json in between. False comes from appendJsonText, for text that is not UTF-8.
bool appendCellJson(std::string& out, const CellRef& cell, ColumnType type) {
    if (cell.isNull()) {
        out += "null";
        return true;
    }
    switch (type) {
        case ColumnType::Int:
        case ColumnType::Serial: {
            // The longest 64-bit value, -9223372036854775808, has 20 characters, so to_chars does
            // not run out of room and its error code need not be read.
            char digits[24];
            out.append(digits, std::to_chars(digits, digits + sizeof digits, cell.asInt()).ptr);
            return true;
        }
        case ColumnType::Text:
        case ColumnType::Instant:
        case ColumnType::UtcInstant:
        case ColumnType::Date:
            return cell.kind == Cell::Kind::Text ? appendJsonText(out, cell.s)
                                                 : appendJsonText(out, cell.cell().asText());
        default:
            // Reals, booleans and JSON columns take the way through cellToJson. A stored JSON text
            // is thus parsed and written anew instead of being pasted in, and one that does not
            // parse comes out as null.
            out += cellToJson(cell.cell(), type).dump();
            return true;
    }
}

namespace {

struct Built {
    std::string sql;
    std::vector<Cell> params;
};

// The run of one document. The parse methods append to where_, params_, order_ and columns_, so an
// object serves for a single run(). It keeps references to the context, request and document,
// which must live as long as it does.
class QueryRun {
  public:
    QueryRun(Context& ctx, const HttpRequest& req, const Json& doc) : ctx_(ctx), req_(req), doc_(doc) {}

    // The reply's "data" as JSON text appended to out; a select writes its rows straight into it.
    void runText(std::string& out) {
        text_ = &out;
        const std::size_t start = out.size();
        Json data = run();
        // An unchanged length means the answer came back as Json: the rows of a write, null for a
        // write without "returning", or the empty array of a limit 0. A select that wrote its text
        // has added at least "[]", so it is not dumped a second time.
        if (out.size() == start) out += data.dump();
    }

    // The answer of a planned select (see planOnly) for its statement's rows, as text appended to out.
    void runRows(const Result& rows, std::string& out) {
        // selectRows reads columns_, so run() must have planned the select on this same object
        // first, and rows must come from that statement.
        text_ = &out;
        const std::size_t start = out.size();
        Json data = selectRows(rows);
        if (out.size() == start) out += data.dump();
    }

    // Stops a select before its statement runs (see PointRead).
    void planOnly() { planOnly_ = true; }
    // Valid once select has set statement_. Before run(), or after a select with limit 0, there is
    // no statement to refer to; isPointRead turns such a limit away.
    const std::string& statement() const { return *statement_; }
    const std::vector<Cell>& statementParams() const { return statementParams_; }

    // Checks the document part by part, then hands over to the method of its action. action_ has
    // to be set before the filters and the sort order are parsed, because readable() decides by it
    // whether to hide values. The result is null for a planned select, for a select written as
    // text and for a write without "returning".
    Json run() {
        // A bad token is refused before anything else; a select checks it in its own statement.
        const std::string token = bearerToken(req_);
        if (token.empty()) throw ApiError(401, "PGRST301", "Authentication required");
        const bool isSelect = doc_.is_object() && isText(member("action"), "select");
        if (!isSelect) user_ = ctx_.authenticate(req_);
        if (!doc_.is_object()) throw badRequest("The query document must be a JSON object.");
        auto tableName = member("table");
        if (!tableName.is_string()) throw badRequest("\"table\" must be text.");
        table_ = ctx_.catalog.find(tableName.get_ref<const std::string&>());
        if (!table_)
            throw ApiError(404, "42P01", "relation \"" + tableName.get<std::string>() + "\" does not exist");
        const Json& action = member("action");
        if (!action.is_string()) throw badRequest("\"action\" must be text.");
        action_ = action.get<std::string>();
        static const std::set<std::string> actions{"select", "insert", "update", "upsert", "delete"};
        if (!actions.count(action_)) throw badRequest("Unknown action \"" + action_ + "\".");
        parseColumns();
        parseFilters();
        checkValueCount();
        parseOrder();
        parseLimit();
        const Json& ret = member("returning");
        if (!ret.is_null() && !ret.is_boolean()) throw badRequest("\"returning\" must be true or false.");
        returning_ = ret.is_boolean() && ret.get<bool>();

        // With LIMIT 0 the statement would give no row even for a valid session, and no row is
        // taken for an invalid one. So this case checks the session through authenticate and
        // answers an empty array.
        if (action_ == "select")
            return limit_ && *limit_ == 0 ? (user_ = ctx_.authenticate(req_), Json::array()) : select(token);
        // The writes have no planning stage and would change data here, so planOnly stops them
        // before any of them starts.
        if (planOnly_) throw std::logic_error("only a select is planned");
        if (!table_->clientWrites) throw notOwner(*table_);
        if (action_ == "delete") return remove();
        if (action_ == "update") return update();
        return insert(action_ == "upsert");
    }

  private:
    // A missing member and an explicit null look the same to the callers. The shared null object
    // makes it possible to return a reference in both cases.
    const Json& member(const char* k) const {
        static const Json none;
        auto it = doc_.find(k);
        return it == doc_.end() ? none : *it;
    }

    // Fills columns_ in the order asked for. A missing, null, blank or "*" text means the whole
    // table.
    void parseColumns() {
        columns_.reserve(table_->columns.size());
        const Json& cols = member("columns");
        if (cols.is_null()) {
            for (const auto& c : table_->columns) columns_.push_back(&c);
            return;
        }
        if (!cols.is_string()) throw badRequest("\"columns\" must be text.");
        std::string text = cols.get<std::string>();
        if (text.find_first_not_of(" ") == std::string::npos || text == "*") {
            for (const auto& c : table_->columns) columns_.push_back(&c);
            return;
        }
        for (const auto& name : splitList(text)) {
            // A star within a list is expanded in place, so "id, *" on a table of id and name
            // gives id, id, name. Such repeats are what distinctColumns looks for later.
            if (name == "*") {
                for (const auto& c : table_->columns) columns_.push_back(&c);
                continue;
            }
            columns_.push_back(&needColumn(*table_, name));
        }
    }

    // Builds where_ from pieces that begin with " AND ", since it is appended to a condition that
    // is already there: the join rule of a select, the owner or shared condition of a write.
    // Column a with gte and 3 on table t adds AND "t"."a" >= ? to where_ and 3 to params_. The
    // values must be pushed in the order of their markers.
    void parseFilters() {
        const Json& f = member("filters");
        if (f.is_null()) return;
        if (!f.is_array()) throw badRequest("\"filters\" must be an array.");
        for (const auto& e : f) {
            if (!e.is_object() || !e.contains("column") || !e["column"].is_string() || !e.contains("op") ||
                !e["op"].is_string())
                throw badRequest("Each filter needs \"column\", \"op\" and \"value\".");
            const Column& col = needColumn(*table_, e["column"].get<std::string>());
            std::string op = e["op"].get<std::string>();
            // An absent "value" counts as null, so an eq filter without one asks for IS NULL.
            Json value = e.contains("value") ? e["value"] : Json();
            // A reader filters on what it may see of a column, never on a hidden value.
            const std::string ident = readable(col);
            bool jsonCol = col.type == ColumnType::JsonArray || col.type == ColumnType::JsonObject;
            if (op == "eq" || op == "gte") {
                if (jsonCol)
                    throw badRequest("Operator " + op + " does not apply to column " + col.name + ".");
                // In SQL a comparison with null is not true for any row, so eq null becomes IS
                // NULL and binds nothing. A null with gte goes on to filterCell, which refuses it.
                if (value.is_null() && op == "eq") {
                    where_ += " AND " + ident + " IS NULL";
                    continue;
                }
                where_ += " AND ";
                where_ += ident;
                where_ += op == "eq" ? " = ?" : " >= ?";
                params_.push_back(filterCell(col, value));
            } else if (op == "in") {
                if (jsonCol) throw badRequest("Operator in does not apply to column " + col.name + ".");
                if (!value.is_array())
                    throw badRequest("The value of an \"in\" filter must be an array.", "22P02");
                if (value.size() > kMaxInValues)
                    throw badRequest("An \"in\" filter takes at most " + std::to_string(kMaxInValues) + " values.",
                                     "54000");
                // PostgreSQL does not accept an empty IN (), and no value can be in an empty list,
                // so a condition that is false for each row takes its place.
                if (value.empty()) {
                    where_ += " AND 1 = 0";
                    continue;
                }
                std::string list;
                for (const auto& v : value) {
                    list += list.empty() ? "?" : ", ?";
                    params_.push_back(filterCell(col, v));
                }
                where_ += " AND " + ident + " IN (" + list + ")";
            } else if (op == "cs") {
                if (col.type != ColumnType::JsonArray)
                    throw badRequest("Operator cs needs an array column; " + col.name + " is not one.");
                if (!value.is_array())
                    throw badRequest("The value of a \"cs\" filter must be an array.", "22P02");
                if (ctx_.store->dialect() == Dialect::Postgres) {
                    where_ += " AND " + ident + "::jsonb @> ?::jsonb";
                } else {
                    // Says "no wanted element is missing": for a column of [1,2,3] the value [1,3]
                    // matches, while [1,4] fails at 4. Comparing the type as well keeps true apart
                    // from 1. Without IS NOT NULL a null column would match the empty array,
                    // because then there is no wanted element to be missing; the PostgreSQL
                    // operator does not match there either.
                    where_ += " AND " + ident +
                              " IS NOT NULL AND NOT EXISTS (SELECT 1 FROM json_each(?) w WHERE NOT EXISTS "
                              "(SELECT 1 FROM json_each(" +
                              ident + ") h WHERE h.value = w.value AND h.type = w.type))";
                }
                // The whole array is bound as one JSON text, so it counts as a single value
                // however long it is.
                params_.push_back(Cell::of(value.dump()));
            } else {
                throw badRequest("Unknown filter operator \"" + op + "\".");
            }
        }
    }

    Cell filterCell(const Column& col, const Json& v) {
        // Must come before jsonToCell, which turns null into a null cell for a nullable column;
        // the comparison would then match nothing without an error. It meets gte and the elements
        // of an "in" list, as eq null is handled earlier.
        if (v.is_null()) throw badRequest("A null filter value needs the eq operator.", "22P02");
        // A date column is compared with its own kind of text.
        return jsonToCell(*table_, col, v);
    }

    // Every storage binds the same number of values per statement.
    void checkValueCount() const {
        if (params_.size() > kMaxBoundValues)
            throw badRequest("The filters hold more than " + std::to_string(kMaxBoundValues) + " values.", "54000");
    }

    // The entries become ORDER BY terms in their given sequence, the first one weighing most. The
    // place of nulls is written out for both directions, because PostgreSQL by itself puts nulls
    // first in a descending order.
    void parseOrder() {
        const Json& o = member("order");
        if (o.is_null()) return;
        if (!o.is_array()) throw badRequest("\"order\" must be an array.");
        for (const auto& e : o) {
            if (!e.is_object() || !e.contains("column") || !e["column"].is_string())
                throw badRequest("Each sort entry needs \"column\".");
            const Column& col = needColumn(*table_, e["column"].get<std::string>());
            bool asc = true, nullsFirst = false;
            if (e.contains("ascending")) {
                if (!e["ascending"].is_boolean()) throw badRequest("\"ascending\" must be true or false.");
                asc = e["ascending"].get<bool>();
            }
            if (e.contains("nullsFirst")) {
                if (!e["nullsFirst"].is_boolean()) throw badRequest("\"nullsFirst\" must be true or false.");
                nullsFirst = e["nullsFirst"].get<bool>();
            }
            order_ += order_.empty() ? " ORDER BY " : ", ";
            // Nor does the order of the rows tell a hidden value.
            order_ +=
                readable(col) + (asc ? " ASC" : " DESC") + (nullsFirst ? " NULLS FIRST" : " NULLS LAST");
        }
    }

    // The column as a select's reader may see it: null where its value is hidden from the caller.
    std::string readable(const Column& col) const {
        std::string ident;
        // The five extra characters are the four quotes and the dot.
        ident.reserve(table_->name.size() + col.name.size() + 5);
        appendQuoted(ident, table_->name);
        ident += '.';
        appendQuoted(ident, col.name);
        // The alias s is the session row of selectSql, so the wrapping fits a select's statement
        // and no other. A CASE without ELSE gives null when the condition fails, and the outer
        // parentheses let a following cast or comparison apply to the whole expression.
        if (action_ == "select" && table_->shared)
            if (auto it = table_->shared->visibleWhen.find(col.name); it != table_->shared->visibleWhen.end())
                ident = "(CASE WHEN " + withCaller(it->second, "s.user_id") + " THEN " + ident + " END)";
        return ident;
    }

    void parseLimit() {
        const Json& l = member("limit");
        if (l.is_null()) return;
        // A float such as 10.0 is refused too. An integer above 2^63 - 1 turns negative in the
        // conversion and so fails the same test.
        if (!l.is_number_integer() || l.get<std::int64_t>() < 0)
            throw badRequest("\"limit\" must be a whole number, 0 or more.");
        limit_ = l.get<std::int64_t>();
    }

    // Lists the columns in the order of columns_, hidden ones through a CASE that gives null. The
    // cells are read back by position, starting after the two leading cells of selectSql, so both
    // sides must keep this order.
    std::string selectList() const {
        std::string s;
        const SharedAccess* shared = table_->shared.get();
        for (const Column* c : columns_) {
            std::string col = quoteIdent(table_->name) + "." + quoteIdent(c->name);
            if (shared)
                if (auto it = shared->visibleWhen.find(c->name); it != shared->visibleWhen.end())
                    col = "CASE WHEN " + withCaller(it->second, "s.user_id") + " THEN " + col + " END";
            s += (s.empty() ? "" : ", ") + col;
        }
        return s;
    }

    // Holds one marker, which the caller binds to user_ ahead of the filter values.
    std::string ownerClause() const {
        return quoteIdent(table_->name) + "." + quoteIdent(table_->owner) + " = ?";
    }

    // For the rows of a RETURNING list, whose cells start at position 0; a select's start at 2.
    Json rows(const Result& r) const {
        Json out = Json::array();
        for (const auto& row : r.rows) out.push_back(rowObject(row, 0));
        return out;
    }

    // One statement checks the session and reads the rows: the session row joined with the caller's
    // rows. No session row: 401. A session row without a match (the key is null): no rows.
    Json select(const std::string& token) {
        // The three besides the filter values are the token's hash, the current time and the
        // limit. They are added in the order of the markers in selectSql: the session subquery
        // first, then the filters, LIMIT last.
        statementParams_.reserve(params_.size() + 3);
        statementParams_.push_back(Cell::of(sessionTokenHash(token)));
        statementParams_.push_back(Cell::of(ctx_.now()));
        // The values are moved, so params_ is used up from here on.
        for (auto& p : params_) statementParams_.push_back(std::move(p));
        if (limit_) statementParams_.push_back(Cell::of(*limit_));
        statement_ = &selectSql();
        if (planOnly_) return Json();
        // With a repeated column the text writer would put the same member name into an object
        // twice, so such a select goes through Json instead.
        if (text_ && distinctColumns()) {
            // The rows go into the text as the statement gives them.
            TextRows rows(*this, *text_);
            {
                // The block ends the lease before finish() can throw, as the one further down ends
                // it before the rows are turned into JSON.
                auto lease = ctx_.store->acquire();
                lease->each(*statement_, statementParams_, rows);
            }
            rows.finish();
            return Json();
        }
        Result r;
        {
            auto lease = ctx_.store->acquire();
            r = lease->exec(*statement_, statementParams_);
        }
        return selectRows(r);
    }

    // The select's rows written as the JSON array of their objects, straight from the statement.
    class TextRows : public RowSink {
      public:
        TextRows(const QueryRun& run, std::string& out) : run_(run), out_(out) {}
        // Cell 0 is the session's user id, cell 1 the match flag, and the columns start at cell 2.
        // any_ records that a session row came at all, first_ whether a comma is due; the two
        // differ when the session is valid but nothing matched.
        void row(const CellRef* cells, std::size_t) override {
            // Each row carries the session: none at all means it is not valid (see finish).
            if (!any_) out_ += '[';
            any_ = true;
            // The lone row of a session without matches opens the array and adds nothing to it,
            // which ends as "[]".
            if (!matched(cells[1])) return;
            if (!first_) out_ += ',';
            first_ = false;
            // The mark is taken behind the comma, so after a cut the same row can be written again
            // in its place.
            const std::size_t at = out_.size();
            if (run_.appendRowJson(out_, cells, 2)) return;
            // Text that is not UTF-8: dump() refuses it as on the Json path.
            out_.resize(at);
            out_ += run_.rowObject(cells, 2).dump();
        }
        // Has to be called once after the last row. When it throws, row() was not called and the
        // text is as it was before.
        void finish() {
            if (!any_) throw invalidSession();
            out_ += ']';
        }

      private:
        const QueryRun& run_;
        std::string& out_;
        bool any_ = false, first_ = true;
    };

  public:
    // The select's answer for the rows of its statement: as text into text_ (when set) and as Json.
    Json selectRows(const Result& r) {
        // Even a select that matches nothing brings one row for a valid session, so an empty
        // result means there is no such session.
        if (r.rows.empty()) throw invalidSession();
        auto matched = [](const Row& row) { return QueryRun::matched(row[1]); };
        if (text_ && distinctColumns()) {
            std::string& out = *text_;
            const std::size_t start = out.size();
            out += '[';
            bool first = true, written = true;
            for (const auto& row : r.rows) {
                if (!matched(row)) continue;
                if (!first) out += ',';
                first = false;
                if (!(written = appendRowJson(out, row, 2))) break;
            }
            if (written) {
                out += ']';
                return Json();
            }
            // The half-written array is cut off; the Json path below then meets the same text, and
            // dump() refuses it.
            out.resize(start);
        }
        Json out = Json::array();
        for (const auto& row : r.rows)
            if (matched(row)) out.push_back(rowObject(row, 2));
        // The text has grown now, which tells runText and runRows not to dump the returned value
        // again.
        if (text_) *text_ += out.dump();
        return out;
    }

  private:
    static ApiError invalidSession() { return ApiError(401, "PGRST301", "The session is invalid or has expired"); }
    // The select's second cell: whether the session row met a row of the table.
    static bool matched(const CellRef& c) { return c.asInt() != 0 || (c.kind != Cell::Kind::Int && c.cell().asText() == "1"); }

    // The select's statement, built once per shape: the table, the columns, the filters and the order.
    const std::string& selectSql() {
        // The key holds what shapes the SQL and none of the bound values. For columns 0 and 2 of t
        // with an eq filter on a it reads t|0,2,| AND "t"."a" = ?| with | for the separator. An
        // "in" list of two values and one of three differ in their markers, so they get different
        // keys. The caller appears in the SQL as s.user_id, which lets different callers share one
        // text; a value specific to a request must not be written into it.
        std::string key;
        key.reserve(table_->name.size() + columns_.size() * 4 + where_.size() + order_.size() + 8);
        key = table_->name;
        key += '\x1f';
        for (const Column* c : columns_) {
            char digits[16];
            // The distance from the start of the table's list is the column's index, 2 for the
            // third one. This holds as long as columns_ points into that list.
            auto end = std::to_chars(digits, digits + sizeof digits, c - table_->columns.data()).ptr;
            key.append(digits, end);
            key += ',';
        }
        key += '\x1f';
        key += where_;
        key += '\x1f';
        key += order_;
        if (limit_) key += "\x1fL";
        return ctx_.sqlShapes.text(key, scratch_, [&] {
            const std::string t = quoteIdent(table_->name);
            // The rule says which rows the caller may read: its own by default, else what the
            // shared table's condition or the table's readRule says, with the session's user put
            // in for the caller.
            std::string rule = t + "." + quoteIdent(table_->owner) + " = s.user_id";
            if (table_->shared) {
                rule = withCaller(table_->shared->read, "s.user_id");
            } else if (!table_->readRule.empty()) {
                rule = "(" + table_->readRule + ")";
                const std::string caller = "{caller}";
                // The search resumes at the replaced place itself; it still ends, because the
                // inserted text does not contain the token.
                for (auto pos = rule.find(caller); pos != std::string::npos; pos = rule.find(caller, pos))
                    rule.replace(pos, caller.size(), "s.user_id");
            }
            // Rule and filters stand in the ON part of a LEFT JOIN, not in a WHERE, so the session
            // row survives when no table row fits. A valid session without matches then gives one
            // row with flag 0, answered as an empty array, while an unknown or expired token gives
            // no row, answered as 401. The flag reads the first key column, which is null when the
            // join found nothing.
            std::string sql = "SELECT s.user_id, CASE WHEN " + t + "." + quoteIdent(table_->key.front()) +
                              " IS NULL THEN 0 ELSE 1 END, " + selectList() +
                              " FROM (SELECT user_id FROM sessions WHERE token_hash = ? AND expires_at > ?) s "
                              "LEFT JOIN " +
                              t + " ON " + rule + where_ + order_;
            if (limit_) sql += " LIMIT ?";
            return sql;
        });
    }

    // A column named twice is one member of the row object (the Json path gives it its place).
    bool distinctColumns() const {
        // Comparing pointers is enough, since a column stands once in the table's list.
        for (size_t a = 0; a < columns_.size(); ++a)
            for (size_t b = a + 1; b < columns_.size(); ++b)
                if (columns_[a] == columns_[b]) return false;
        return true;
    }

    // One row as a JSON object, its cells (Cell or CellRef) from position first on, in the
    // columns' order. False (out partly written) at a text that is not UTF-8.
    template <class Cells>
    bool appendRowJson(std::string& out, const Cells& row, size_t first) const {
        out += '{';
        for (size_t k = 0; k < columns_.size(); ++k) {
            if (k) out += ',';
            appendJsonText(out, columns_[k]->name);
            out += ':';
            if (!appendCellJson(out, row[first + k], columns_[k]->type)) return false;
        }
        out += '}';
        return true;
    }

    // The same row as a Json object: a column named twice is one member, at its first place.
    template <class Cells>
    Json rowObject(const Cells& row, size_t first) const {
        Json o = Json::object();
        for (size_t k = 0; k < columns_.size(); ++k)
            o[columns_[k]->name] = cellToJson(owned(row[first + k]), columns_[k]->type);
        return o;
    }
    // The two overloads let rowObject take both kinds of row: a Cell is passed on without a copy,
    // a CellRef becomes a temporary Cell that lives until cellToJson has returned.
    static const Cell& owned(const Cell& c) { return c; }
    static Cell owned(const CellRef& c) { return c.cell(); }

    // The checked columns and values of one row object of a write.
    RowValues rowValues(const Json& row, bool fillOwner) {
        if (!row.is_object()) throw badRequest("Each row must be a JSON object.");
        RowValues out;
        // With fillOwner, as for inserts, a row without an owner gets the caller's id; an update
        // leaves the column alone. An owner that is given must be the caller in both cases, so a
        // document cannot assign a row to another account.
        bool hasOwner = false;
        for (const auto& [k, v] : row.items()) {
            const Column& col = needColumn(*table_, k);
            if (col.type == ColumnType::Serial || col.serverMade)
                throw badRequest("Column " + col.name + " is set by the server.");
            if (col.name == table_->owner) {
                hasOwner = true;
                if (!v.is_string() || v.get<std::string>() != user_) throw notOwner(*table_);
            }
            out.emplace_back(&col, jsonToCell(*table_, col, v));
        }
        if (!hasOwner && fillOwner) out.emplace_back(table_->column(table_->owner), Cell::of(user_));
        // An insert of {} passes, because the owner has been added by now. An update of {} stops
        // here, before its SET list would come out empty.
        if (out.empty()) throw badRequest("A row needs at least one column.");
        return out;
    }

    // Follows the order of columns_, so rows() can read the cells by position.
    std::string returningList() const {
        std::string s;
        for (const Column* c : columns_) s += (s.empty() ? "" : ", ") + quoteIdent(c->name);
        return s;
    }

    // Gathers the rows, applies the shared table's rules, settles the conflict target, checks the
    // values and then writes. An empty array writes nothing and answers an empty array, or null
    // without "returning".
    Json insert(bool upsert) {
        const Json& values = member("values");
        std::vector<const Json*> list;
        if (values.is_object())
            list.push_back(&values);
        else if (values.is_array())
            for (const auto& r : values) list.push_back(&r);
        else
            throw badRequest("\"values\" must be a row object or an array of row objects.");
        const SharedAccess* shared = table_->shared.get();
        // prepareInsert changes the row it gets, and the document is constant, so the shared rows
        // are copied here first.
        std::vector<Json> filled;
        if (shared) {
            // Shared rows are only inserted, each as the table's rules allow.
            if (upsert || !shared->prepareInsert) throw notOwner(*table_);
            for (const Json* r : list) {
                if (!r->is_object()) throw badRequest("Each row must be a JSON object.");
                Json row = *r;
                shared->prepareInsert(row, user_);
                if (shared->validate) shared->validate(row);
                filled.push_back(std::move(row));
            }
            // The pointers are taken once filled has stopped growing; an earlier push_back could
            // move the rows and leave them dangling.
            list.clear();
            for (const auto& r : filled) list.push_back(&r);
        }

        std::vector<std::string> target = table_->key;
        const Json& oc = member("onConflict");
        if (upsert && !oc.is_null()) {
            if (!oc.is_string()) throw badRequest("\"onConflict\" must be text.");
            target = splitList(oc.get<std::string>());
            for (const auto& c : target) needColumn(*table_, c);
            // Compares without regard to order by sorting copies, so "b, a" names the key (a, b).
            // A target that fits neither the key nor a unique key is refused here, before any SQL
            // is sent.
            auto same = [&](std::vector<std::string> a) {
                auto b = target;
                std::sort(a.begin(), a.end());
                std::sort(b.begin(), b.end());
                return a == b;
            };
            bool ok = same(table_->key);
            for (const auto& u : table_->uniqueKeys) ok = ok || same(u);
            if (!ok)
                throw ApiError(400, "42P10",
                               "there is no unique or exclusion constraint matching the ON CONFLICT columns");
        }

        // Check every row before anything is written.
        std::vector<RowValues> prepared;
        for (const Json* r : list) prepared.push_back(rowValues(*r, true));

        Json out = Json::array();
        const std::string t = quoteIdent(table_->name);
        auto write = [&](Connection& c) {
            // These checks run for the whole list before the first INSERT, on the connection that
            // will write, so inside the same transaction.
            if (shared && shared->checkInsert)
                for (const Json* r : list) shared->checkInsert(c, *r, user_);
            for (auto& row : prepared) {
                if (table_->beforeWrite) table_->beforeWrite(c, *table_, action_, row, user_);
                // Built after beforeWrite has run, as that hook gets the row it may still
                // complete. With id as the target and uid as the owner, a row of id and name gives
                // three columns and three markers, and sets holds "name" = excluded."name", "uid"
                // = excluded."uid".
                std::string cols, marks, sets;
                std::vector<Cell> params;
                for (auto& [col, cell] : row) {
                    cols += (cols.empty() ? "" : ", ") + quoteIdent(col->name);
                    marks += marks.empty() ? "?" : ", ?";
                    params.push_back(cell);
                    // The conflict columns are equal already and need no update. A server-made
                    // column keeps its stored value on a conflict; rowValues refuses such columns
                    // from the document, so one found here can come from beforeWrite.
                    if (!col->serverMade &&
                        std::find(target.begin(), target.end(), col->name) == target.end())
                        sets += (sets.empty() ? "" : ", ") + quoteIdent(col->name) + " = excluded." +
                                quoteIdent(col->name);
                }
                std::string sql = "INSERT INTO " + t + " (" + cols + ") VALUES (" + marks + ")";
                if (upsert) {
                    std::string tgt;
                    for (const auto& k : target) tgt += (tgt.empty() ? "" : ", ") + quoteIdent(k);
                    // Reached when the row holds nothing but conflict columns, for instance a key
                    // of owner and code. One column is then set to its own value: DO NOTHING would
                    // return no row on a conflict, and no row is read below as another account's.
                    if (sets.empty())
                        sets = quoteIdent(target.front()) + " = excluded." + quoteIdent(target.front());
                    // excluded is the row that was to be inserted, whose owner is the caller, so
                    // the update touches an existing row just when the caller owns it.
                    sql += " ON CONFLICT (" + tgt + ") DO UPDATE SET " + sets + " WHERE " + t + "." +
                           quoteIdent(table_->owner) + " = excluded." + quoteIdent(table_->owner);
                }
                sql += " RETURNING " + returningList();
                Result r = c.exec(sql, params);
                // An upsert that met another account's row updates nothing.
                if (r.rows.empty()) throw notOwner(*table_);
                if (returning_)
                    for (auto& o : rows(r)) out.push_back(std::move(o));
            }
        };
        // Several rows, a beforeWrite hook or a shared table's checks can mean several statements,
        // which have to succeed or fail together; those cases take the transaction.
        if (prepared.size() == 1 && !table_->beforeWrite && !shared && ctx_.store->dialect() == Dialect::Postgres) {
            // One statement is atomic on its own; PostgreSQL is spared two round trips.
            auto lease = ctx_.store->acquire();
            write(*lease);
        } else {
            inTransaction(*ctx_.store, write);
        }
        return returning_ ? out : Json();
    }

    // Changes the rows that meet both the caller's condition and the filters; without filters the
    // condition alone decides. An empty result is no error here, unlike in insert.
    Json update() {
        const SharedAccess* shared = table_->shared.get();
        if (shared) {
            if (shared->update.empty()) throw notOwner(*table_);
            const Json& v = member("values");
            // Values that are not an object pass by here and are refused in rowValues. For a name
            // outside the updatable list the lookup decides the error: unknown column, or known
            // but not allowed.
            if (v.is_object())
                for (const auto& [k, _] : v.items())
                    if (std::find(shared->updatable.begin(), shared->updatable.end(), k) ==
                        shared->updatable.end()) {
                        if (!table_->column(k)) throw unknownColumn(*table_, k);
                        throw notOwner(*table_);
                    }
            if (shared->validate && v.is_object()) shared->validate(v);
        }
        auto row = rowValues(member("values"), false);
        std::string condition = ownerClause();
        // Kept apart from params because the SET markers come first in the statement and their
        // number is not known until beforeWrite has run.
        std::vector<Cell> conditionParams;
        if (shared)
            condition = withCaller(shared->update, user_, conditionParams);
        else
            conditionParams.push_back(Cell::of(user_));
        // Rows the caller may not change are left out by the condition, exactly as when no row matches.
        Json out = inTransaction(*ctx_.store, [&](Connection& c) {
            if (table_->beforeWrite) table_->beforeWrite(c, *table_, action_, row, user_);
            std::string sets;
            std::vector<Cell> params;
            for (auto& [col, cell] : row) {
                sets += (sets.empty() ? "" : ", ") + quoteIdent(col->name) + " = ?";
                params.push_back(cell);
            }
            // The values must follow the markers: SET, then the condition, then the filters. For
            // SET "a" = ? WHERE "t"."uid" = ? AND "t"."b" = ? that is the new a, the caller's id
            // and the wanted b.
            params.insert(params.end(), conditionParams.begin(), conditionParams.end());
            params.insert(params.end(), params_.begin(), params_.end());
            std::string sql = "UPDATE " + quoteIdent(table_->name) + " SET " + sets + " WHERE " + condition +
                              where_ + " RETURNING " + returningList();
            return rows(c.exec(sql, params));
        });
        return returning_ ? out : Json();
    }

    // Without filters this deletes whatever the owner or shared condition covers. An empty remove
    // condition means that the shared table allows no deletes.
    Json remove() {
        const SharedAccess* shared = table_->shared.get();
        if (shared && shared->remove.empty()) throw notOwner(*table_);
        std::vector<Cell> params;
        std::string condition = ownerClause();
        if (shared)
            condition = withCaller(shared->remove, user_, params);
        else
            params.push_back(Cell::of(user_));
        params.insert(params.end(), params_.begin(), params_.end());
        // Asks for whole rows, not just the chosen columns, because onDelete is given the full
        // deleted row. The chosen columns are picked from it afterwards.
        std::string sql =
            "DELETE FROM " + quoteIdent(table_->name) + " WHERE " + condition + where_ + " RETURNING *";
        Json out = Json::array();
        inTransaction(*ctx_.store, [&](Connection& c) {
            Result r = c.exec(sql, params);
            for (size_t k = 0; k < r.rows.size(); ++k) {
                Json full = rowToJson(*table_, r, k);
                // Runs inside the transaction of the delete, so what it does through this
                // connection is part of the same unit of work.
                if (table_->onDelete) table_->onDelete(c, *table_, full, user_);
                if (returning_) {
                    Json o = Json::object();
                    for (const Column* col : columns_) o[col->name] = full[col->name];
                    out.push_back(std::move(o));
                }
            }
        });
        return returning_ ? out : Json();
    }

    Context& ctx_;
    const HttpRequest& req_;
    // Set by authenticate. A select that runs its statement leaves it empty and takes the user
    // from the session row.
    std::string user_;
    const Json& doc_;
    const Table* table_ = nullptr;
    std::string action_;
    std::vector<const Column*> columns_;
    // where_ is empty or begins with " AND "; order_ is empty or begins with " ORDER BY ".
    std::string where_, order_;
    // The filter values, in the order of the markers in where_.
    std::vector<Cell> params_;
    // Empty means no limit, which is different from 0.
    std::optional<std::int64_t> limit_;
    bool returning_ = false;
    std::string* text_ = nullptr;  // where a select writes its rows as text (runText)
    std::string scratch_;          // a statement text past the kept shapes
    bool planOnly_ = false;
    // Set by select. It may point into scratch_, so it must not be used after this object is gone.
    const std::string* statement_ = nullptr;
    std::vector<Cell> statementParams_;
};

}  // namespace

std::string quoteIdent(const std::string& name) {
    std::string out;
    appendQuoted(out, name);
    return out;
}

// Checks a value against its column's type and gives the cell to bind, for written values and
// filters alike. Nothing is converted from text: "5" for an integer column is an error. Null is
// settled first, since it depends on the column and not on the type.
Cell jsonToCell(const Table& t, const Column& col, const Json& v) {
    auto wrong = [&] {
        return ApiError(
            400, "22P02",
            "invalid input for column " + t.name + "." + col.name + ": expected " + typeName(col.type));
    };
    if (v.is_null()) {
        if (!col.nullable)
            throw ApiError(400, "23502",
                           "null value in column \"" + col.name + "\" violates not-null constraint");
        return Cell::null();
    }
    switch (col.type) {
        case ColumnType::Text:
            if (!v.is_string()) throw wrong();
            return Cell::of(v.get<std::string>());
        case ColumnType::Int:
        case ColumnType::Serial: {
            // Whole numbers from -2^63 to 2^63 - 1; nothing is wrapped or rounded into that range.
            auto outOfRange = [&] {
                return ApiError(400, "22003",
                                "value out of range for column " + t.name + "." + col.name +
                                    ": integers go from -9223372036854775808 to 9223372036854775807");
            };
            // Asked first because is_number_integer is true for unsigned values as well, and
            // reading 9223372036854775808 as signed would wrap. That value is refused here, while
            // 9223372036854775807 passes.
            if (v.is_number_unsigned()) {
                if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    throw outOfRange();
                return Cell::of(static_cast<std::int64_t>(v.get<std::uint64_t>()));
            }
            if (v.is_number_integer()) return Cell::of(v.get<std::int64_t>());
            if (v.is_number_float()) {
                const double d = v.get<double>();
                // 5.0 and 1e3 are taken as 5 and 1000; 5.5 is the wrong kind of value rather than
                // out of range.
                if (!std::isfinite(d) || d != std::trunc(d)) throw wrong();
                // 2^63 is the first double past the range; -2^63 as a double is also what a whole number
                // just below the range rounds to (the exact -2^63 arrives as an integer).
                if (d <= -9223372036854775808.0 || d >= 9223372036854775808.0) throw outOfRange();
                return Cell::of(static_cast<std::int64_t>(d));
            }
            throw wrong();
        }
        case ColumnType::Real:
            // Whole numbers are taken too and become doubles, which are exact for them up to 2^53.
            if (!v.is_number() || (v.is_number_float() && !std::isfinite(v.get<double>()))) throw wrong();
            return Cell::of(v.get<double>());
        case ColumnType::Bool:
            if (!v.is_boolean()) throw wrong();
            // A boolean is bound as 0 or 1, whatever the storage; cellToJson turns it back.
            return Cell::of(static_cast<std::int64_t>(v.get<bool>() ? 1 : 0));
        case ColumnType::JsonArray:
            if (!v.is_array()) throw wrong();
            return Cell::of(v.dump());
        case ColumnType::JsonObject:
            if (!v.is_object()) throw wrong();
            return Cell::of(v.dump());
        // Keeps the text as it was sent, zone and all, after checking its form.
        case ColumnType::Instant:
            if (!v.is_string() || !isInstantText(v.get<std::string>())) throw wrong();
            return Cell::of(v.get<std::string>());
        // Stores one form in UTC, so that equal moments are equal texts:
        // "2024-05-01T12:00:00+02:00" becomes "2024-05-01T10:00:00.000Z". Filter values pass
        // through here as well and therefore compare correctly with the stored ones.
        case ColumnType::UtcInstant: {
            auto canonical = v.is_string() ? canonicalInstant(v.get<std::string>()) : std::nullopt;
            if (!canonical) throw wrong();
            return Cell::of(*canonical);
        }
        case ColumnType::Date:
            if (!v.is_string() || !isDateText(v.get<std::string>())) throw wrong();
            return Cell::of(v.get<std::string>());
    }
    throw wrong();
}

std::string isoUtcMillis(std::int64_t ms) {
    // Both divisions round down, where C++ would round toward zero, so that the remainders stay
    // positive before 1970. For ms = -1 this gives secs = -1 and milli = 999, then days = -1 and
    // rest = 86399: 1969-12-31T23:59:59.999Z.
    std::int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    std::int64_t milli = ms - secs * 1000;
    std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    std::int64_t rest = secs - days * 86400;
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    std::int64_t z = days + 719468;
    // Moves the day count to start at 1 March of year 0 and cuts it into eras of 400 years, which
    // have 146097 days each. With years starting in March the leap day is the last day of its year
    // and does not disturb the month lengths. For 1970-01-01, z is 719468, era 4 and doe 135080.
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    // The terms take out the leap days, so that dividing by 365 gives the year within the era. In
    // the example it is 369, so y is 1969 and doy 306.
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. Day 306 gives mp = 10, which becomes January, and d = 1; since
    // January and February belong to the next civil year, y then goes up to 1970.
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    char buf[160];  // room for every field at its widest, so the text is never cut
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60),
                  static_cast<long long>(milli));
    return buf;
}

namespace {

// The fields of an ISO-8601 date or date-time as the tables take it: YYYY-MM-DD, then optionally
// "T" or " ", HH:MM, optionally :SS with up to 9 fraction digits, and a zone (Z or +HH, +HHMM, +HH:MM).
struct InstantParts {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
    int offsetSeconds = 0;
    bool lowerZ = false;  // "z" as the zone
};

// Reads exactly n digits. The bounds are tested first, so a position past the end is answered with
// false, and out stays unchanged on failure. The callers ask for 2 or 4 digits, which an int holds
// easily.
bool digitsAt(const std::string& t, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > t.size()) return false;
    int v = 0;
    for (std::size_t k = pos; k < pos + n; ++k) {
        if (t[k] < '0' || t[k] > '9') return false;
        v = v * 10 + (t[k] - '0');
    }
    out = v;
    return true;
}

// The month is tested before it is used as an index. The table gives February 29 days, and the
// last line takes the 29th back in common years: 2000-02-29 is real, 1900-02-29 is not.
bool realDate(int y, int m, int d) {
    static const int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1 || d > monthDays[m - 1]) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return !(m == 2 && d == 29 && !leap);
}

// Walks through the text with k at the next unread character. Whatever is left over at the end
// makes the result empty, as does a field out of its range.
std::optional<InstantParts> parseInstantParts(const std::string& t) {
    InstantParts p;
    if (!digitsAt(t, 0, 4, p.year) || t.size() < 10 || t[4] != '-' || !digitsAt(t, 5, 2, p.month) || t[7] != '-' ||
        !digitsAt(t, 8, 2, p.day) || !realDate(p.year, p.month, p.day))
        return std::nullopt;
    std::size_t k = 10;
    // A date alone stands for midnight with offset 0.
    if (k == t.size()) return p;
    if (t[k] != 'T' && t[k] != ' ') return std::nullopt;
    if (!digitsAt(t, k + 1, 2, p.hour) || k + 3 >= t.size() || t[k + 3] != ':' || !digitsAt(t, k + 4, 2, p.minute))
        return std::nullopt;
    // Separator, hour, colon and minute take six characters, so k is now 16, the length of
    // "2024-05-01T10:30".
    k += 6;
    if (k < t.size() && t[k] == ':') {
        if (!digitsAt(t, k + 1, 2, p.second)) return std::nullopt;
        k += 3;
        if (k < t.size() && t[k] == '.') {
            std::size_t n = 0;
            int frac = 0;
            while (k + 1 + n < t.size() && t[k + 1 + n] >= '0' && t[k + 1 + n] <= '9') {
                // The first three digits count; further ones are read and dropped, not rounded.
                // ".5" gives 5, padded to 500 below, and ".123456" gives 123.
                if (n < 3) frac = frac * 10 + (t[k + 1 + n] - '0');
                ++n;
            }
            if (n < 1 || n > 9) return std::nullopt;
            for (std::size_t pad = n; pad < 3; ++pad) frac *= 10;
            p.millis = frac;
            k += 1 + n;
        }
    }
    // An hour of 24 and a leap second of 60 are refused.
    if (p.hour > 23 || p.minute > 59 || p.second > 59) return std::nullopt;
    if (k == t.size()) return p;
    if (t[k] == 'Z' || t[k] == 'z') {
        p.lowerZ = t[k] == 'z';
        return k + 1 == t.size() ? std::optional(p) : std::nullopt;
    }
    if (t[k] != '+' && t[k] != '-') return std::nullopt;
    int oh = 0, om = 0;
    if (!digitsAt(t, k + 1, 2, oh)) return std::nullopt;
    // The position behind the offset's hours: "+05" ends here, "+05:30" has a colon to step over,
    // "+0530" goes straight on to the minutes.
    std::size_t m = k + 3;
    if (m < t.size()) {
        if (t[m] == ':') ++m;
        if (!digitsAt(t, m, 2, om) || m + 2 != t.size()) return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    // Positive when the local time is ahead of UTC: "+05:30" gives (5 * 60 + 30) * 60 = 19800.
    p.offsetSeconds = (oh * 60 + om) * 60 * (t[k] == '-' ? -1 : 1);
    return p;
}

}  // namespace

std::optional<std::int64_t> parseInstantMillis(const std::string& text) {
    auto p = parseInstantParts(text);
    if (!p) return std::nullopt;
    // Days since 1970-01-01 of the civil date.
    long long yy = p->month <= 2 ? p->year - 1 : p->year;
    // The reverse of the calculation in isoUtcMillis, with the same March-based years. Subtracting
    // 399 makes the division round down for the January and February of year 0, where yy is -1.
    long long era = (yy >= 0 ? yy : yy - 399) / 400;
    long long yoe = yy - era * 400;
    // Days since 1 March. For 1970-01-01 this is 306, doe becomes 135080, and 4 * 146097 + 135080
    // - 719468 gives 0 days.
    long long doy = (153 * (p->month > 2 ? p->month - 3 : p->month + 9) + 2) / 5 + p->day - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    long long days = era * 146097 + doe - 719468;
    // Taking the offset away turns local time into UTC: 02:00 at +02:00 is 00:00.
    return ((days * 86400 + p->hour * 3600 + p->minute * 60 + p->second) - p->offsetSeconds) * 1000LL + p->millis;
}

// A lower-case z parses, but is refused for texts that are stored as sent; canonicalInstant takes
// it, since its output ends in Z anyway.
bool isInstantText(const std::string& text) {
    auto p = parseInstantParts(text);
    return p && !p->lowerZ;
}

// The length is tested first, which makes the fixed positions valid and rules out a time part.
bool isDateText(const std::string& text) {
    int y = 0, m = 0, d = 0;
    return text.size() == 10 && digitsAt(text, 0, 4, y) && text[4] == '-' && digitsAt(text, 5, 2, m) &&
           text[7] == '-' && digitsAt(text, 8, 2, d) && realDate(y, m, d);
}

// A text without a time or a zone is read as UTC, so "2024-03-10" becomes
// "2024-03-10T00:00:00.000Z".
std::optional<std::string> canonicalInstant(const std::string& text) {
    auto ms = parseInstantMillis(text);
    if (!ms) return std::nullopt;
    return isoUtcMillis(*ms);
}

Json cellToJson(const Cell& cell, ColumnType type) {
    if (cell.isNull()) return nullptr;
    switch (type) {
        case ColumnType::Int:
        case ColumnType::Serial:
            return cell.asInt();
        // The number may arrive as a real, an integer or a text; each is made a double, so the
        // JSON shows the same kind of number in the three cases.
        case ColumnType::Real:
            if (cell.kind == Cell::Kind::Real) return cell.r;
            if (cell.kind == Cell::Kind::Int) return static_cast<double>(cell.i);
            return std::strtod(cell.s.c_str(), nullptr);
        case ColumnType::Bool:
            // A boolean that arrives as text is true for "t", "true" and "1" and false for any
            // other text.
            if (cell.kind == Cell::Kind::Text) return cell.s == "t" || cell.s == "true" || cell.s == "1";
            return cell.asInt() != 0;
        case ColumnType::JsonArray:
        case ColumnType::JsonObject: {
            // Parses without exceptions: a stored text that is not JSON shows as null instead of
            // failing the whole row.
            Json j = Json::parse(cell.asText(), nullptr, false);
            return j.is_discarded() ? Json() : j;
        }
        default:
            return cell.asText();
    }
}

// Pairs cells with columns by name, so it fits a RETURNING * whatever the column order. Result
// columns that the table does not list are left out.
Json rowToJson(const Table& t, const Result& result, size_t row) {
    Json o = Json::object();
    for (size_t k = 0; k < result.columns.size() && k < result.rows[row].size(); ++k) {
        const Column* c = t.column(result.columns[k]);
        if (c) o[c->name] = cellToJson(result.rows[row][k], c->type);
    }
    return o;
}

namespace {

// Builds the value bottom-up: the members of an object are gathered, then moved at its end into a
// map of the right size. nlohmann's own builder grows the map one member at a time, and copies
// every member (with all it holds) each time the map grows.
class DocumentBuilder {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // In these callbacks true tells the parser to go on.
    bool null() { return value(Json(nullptr)); }
    bool boolean(bool v) { return value(Json(v)); }
    bool number_integer(number_integer_t v) { return value(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return value(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return value(Json(v)); }
    bool string(string_t& v) { return value(Json(std::move(v))); }
    bool binary(binary_t& v) { return value(Json(std::move(v))); }
    // Notes how high both stacks are, so the end callback knows what belongs to this object. In
    // {"a":1,"b":[2,3]} the object opens at 0 values and 0 keys, the array at 1 and 2. The end of
    // the array replaces 2 and 3 by one value, leaving two values for two keys when the object
    // ends.
    bool start_object(std::size_t) {
        frames_.push_back({values_.size(), keys_.size()});
        return true;
    }
    bool key(string_t& k) {
        keys_.push_back(std::move(k));
        return true;
    }
    bool end_object() {
        const Frame f = frames_.back();
        frames_.pop_back();
        Json object(Json::value_t::object);
        auto& members = object.get_ref<Json::object_t&>();
        members.reserve(values_.size() - f.values);
        // The k-th key belongs to the k-th value, because a nested array or object has shrunk to a
        // single value by now.
        for (std::size_t k = 0; k < values_.size() - f.values; ++k) {
            std::string& name = keys_[f.keys + k];
            Json& v = values_[f.values + k];
            // emplace_back adds a member without looking for its name, so repeats are found here.
            // The last value wins at the first place: {"a":1,"a":2} gives {"a":2}.
            auto same = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == name; });
            if (same != members.end())
                same->second = std::move(v);
            else
                members.emplace_back(std::move(name), std::move(v));
        }
        // The members must leave the stacks before the finished object is pushed in their place.
        // The stacks keep their room for what follows.
        values_.resize(f.values);
        keys_.resize(f.keys);
        return value(std::move(object));
    }
    bool start_array(std::size_t) {
        frames_.push_back({values_.size(), keys_.size()});
        return true;
    }
    bool end_array() {
        const Frame f = frames_.back();
        frames_.pop_back();
        Json array(Json::value_t::array);
        auto& items = array.get_ref<Json::array_t&>();
        items.reserve(values_.size() - f.values);
        for (std::size_t k = f.values; k < values_.size(); ++k) items.push_back(std::move(values_[k]));
        // keys_ needs no cut, since objects inside the array have removed their own names.
        values_.resize(f.values);
        return value(std::move(array));
    }
    // Returning false ends the parse without an exception, so bad JSON shows as a false result of
    // sax_parse.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    // Hands over the one value left after a successful parse and empties the stacks in either
    // case, as the builder is used again for the next document.
    std::optional<Json> take(bool parsed) {
        std::optional<Json> out;
        if (parsed && values_.size() == 1) out = std::move(values_.front());
        values_.clear();
        keys_.clear();
        frames_.clear();
        // A thread keeps the room of ordinary documents, not that of the largest one it met.
        if (values_.capacity() > 4096) std::vector<Json>().swap(values_);
        if (keys_.capacity() > 4096) std::vector<std::string>().swap(keys_);
        return out;
    }

  private:
    struct Frame {
        std::size_t values, keys;  // where its members start on the stacks
    };
    bool value(Json v) {
        values_.push_back(std::move(v));
        return true;
    }
    std::vector<Json> values_;  // the values of the open arrays and objects, innermost last
    std::vector<std::string> keys_;
    std::vector<Frame> frames_;
};

}  // namespace

// Gives nothing for a body that is not one complete JSON value. The builder belongs to the thread,
// so the room of its stacks is reused from one document to the next.
std::optional<Json> parseDocument(std::string_view body) {
    thread_local DocumentBuilder builder;
    bool parsed = false;
    try {
        parsed = Json::sax_parse(body.begin(), body.end(), &builder);
    } catch (...) {
        // Without this the leftovers of the broken parse would lie below the next document on this
        // thread.
        builder.take(false);
        throw;
    }
    return builder.take(parsed);
}

// True for a select that fixes each key column of an owner's table by eq to a plain value, so that
// at most one row can match. It judges the shape alone and reports no errors: a malformed document
// gives false here and gets its message from QueryRun's checks.
bool isPointRead(const Context& ctx, const Json& document) {
    if (!document.is_object()) return false;
    auto member = [&](const char* k) -> const Json* {
        auto it = document.find(k);
        return it == document.end() ? nullptr : &*it;
    };
    const Json* action = member("action");
    const Json* table = member("table");
    const Json* filters = member("filters");
    if (!action || !isText(*action, "select") || !table || !table->is_string() || !filters || !filters->is_array())
        return false;
    // A limit of 0 checks the session by a statement of its own.
    if (const Json* limit = member("limit"); limit && *limit == 0) return false;
    const Table* t = ctx.catalog.find(table->get_ref<const std::string&>());
    // Tables with shared access or a read rule of their own are left out, as are those without a
    // key.
    if (!t || t->shared || !t->readRule.empty() || t->key.empty() || filters->size() > 16) return false;
    std::vector<bool> pinned(t->key.size(), false);
    for (const auto& f : *filters) {
        if (!f.is_object()) return false;
        auto column = f.find("column"), op = f.find("op"), value = f.find("value");
        if (column == f.end() || op == f.end() || !column->is_string() || !op->is_string()) return false;
        if (!isText(*op, "eq") && !isText(*op, "gte")) return false;
        // Such a filter is allowed but fixes no key column. For a key of a and b, a eq 1 with b
        // gte 2 leaves b open and gives false; with b eq 2 the answer is true.
        if (!isText(*op, "eq") || value == f.end() || !value->is_primitive() || value->is_null()) continue;
        auto k = std::find(t->key.begin(), t->key.end(), column->get_ref<const std::string&>());
        if (k != t->key.end()) pinned[k - t->key.begin()] = true;
    }
    return std::find(pinned.begin(), pinned.end(), false) == pinned.end();
}

// Appends to out. A throw can leave the start of an answer there, for example when dump() refuses
// a text after earlier rows were written.
void runQueryText(Context& ctx, const HttpRequest& req, const Json& document, std::string& out) {
    QueryRun(ctx, req, document).runText(out);
}

struct PointRead::State {
    State(Context& ctx, const HttpRequest& req, const Json& document) : run(ctx, req, document) {}
    QueryRun run;
};

PointRead::PointRead(Context& ctx, const HttpRequest& req, const Json& document)
    : state_(std::make_unique<State>(ctx, req, document)) {
    // Must be set before run(), which would otherwise execute the select. Errors in the document
    // are thrown from this constructor; the context, request and document have to outlive the
    // object.
    state_->run.planOnly();
    state_->run.run();
}
// Defined here because destroying the unique_ptr needs the complete State.
PointRead::~PointRead() = default;
const std::string& PointRead::sql() const {
    return state_->run.statement();
}
const std::vector<Cell>& PointRead::params() const {
    return state_->run.statementParams();
}
// rows must be the result of sql() run with params(). The body opens with the "data" member,
// runRows appends the array and the brace closes it; an empty result throws the 401 instead of
// giving a reply.
HttpReply PointRead::reply(const Result& rows) {
    HttpReply reply{200, "{\"data\":", "application/json", {}};
    state_->run.runRows(rows, reply.body);
    reply.body += '}';
    return reply;
}

}  // namespace tavix::server
