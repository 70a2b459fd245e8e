#pragma once
// The tables clients may reach, with every column and its type. Names that are not listed here never
// reach SQL; values are checked against the column's type and bound.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/core/api_error.h"
#include "server/store/store.h"

namespace tavix::server {

enum class ColumnType {
    Text,
    Int,
    Real,
    Bool,
    JsonArray,
    JsonObject,
    Instant,     // ISO-8601 text, kept as sent
    UtcInstant,  // ISO-8601 text read as an instant, kept as UTC with milliseconds ("...T12:00:00.000Z")
    Date,        // YYYY-MM-DD
    Serial,      // made by the server
};

struct Column {
    std::string name;
    ColumnType type;
    bool nullable = true;
    // Made by the server (an id, a code, a time of writing): refused in a client's row, filled by the
    // table's write hook on insert and kept as it is by an upsert that meets an existing row.
    bool serverMade = false;
};

// The checked columns and values of one row of a client's write.
using RowValues = std::vector<std::pair<const Column*, Cell>>;
// The value of a column in a row, or nullptr when the row does not set it.
const Cell* valueOf(const RowValues& row, const std::string& column);

struct Table;
// Runs inside the delete's transaction for every row deleted by a client.
using DeleteHook =
    std::function<void(Connection&, const Table&, const Json& deletedRow, const std::string& userId)>;
// Runs inside a write's transaction before each row is written ("insert", "upsert" or "update"; for an
// update the row holds only the columns set). Refuses with an ApiError or adds server-made values.
using WriteHook = std::function<void(Connection&, const Table&, const std::string& action, RowValues& row,
                                     const std::string& userId)>;

// Rows shared between accounts (organisations): conditions on the row, in SQL where "{UID}" stands for
// the caller's id, decide which rows a client reads, updates and deletes, in place of the owner column.
// A write changes only the rows the caller may change and answers as if the others did not exist.
struct SharedAccess {
    std::string read;
    // Columns read as null unless their condition holds (a column the caller may see the row of but not the
    // value).
    std::map<std::string, std::string> visibleWhen;
    std::string update;                  // empty: no client updates
    std::string remove;                  // empty: no client deletes
    std::vector<std::string> updatable;  // the columns a client update may set
    // A client insert: fills the server's values into the row before it is checked; none: no inserts.
    std::function<void(Json& row, const std::string& userId)> prepareInsert;
    // Refuses (throws ApiError) a checked insert row the caller may not write; runs on the write's
    // connection.
    std::function<void(Connection&, const Json& row, const std::string& userId)> checkInsert;
    // Refuses values that do not fit the column's meaning (inserts and updates).
    std::function<void(const Json& values)> validate;
};

struct Table {
    std::string name;
    std::vector<Column> columns;   // in the order rows are written and read
    std::vector<std::string> key;  // the primary key, the upsert target when none is given
    std::vector<std::vector<std::string>> uniqueKeys{};  // further accepted conflict targets
    std::string owner = "user_id";                       // the column that holds the owning account's id
    bool clientWrites = true;  // false: read-only for clients (the server writes it)
    DeleteHook onDelete{};
    WriteHook beforeWrite{};
    // Which rows a client reads: an SQL condition on the table's quoted name and columns in which
    // {caller} stands for the caller's id. Empty: the rows whose owner column is the caller.
    std::string readRule{};
    bool view = false;  // made by a migration as a view: read-only, passed over by account deletion
    std::shared_ptr<const SharedAccess> shared{};  // none: the owner column decides
    // What deleting an account does with the rows its owner column gives the account, in place of
    // deleting them (inside the deletion's transaction); none: they are deleted.
    std::function<void(Connection&, const std::string& userId)> onOwnerDeleted{};

    const Column* column(const std::string& n) const;
};

class Catalog {
  public:
    void add(Table t);
    const Table* find(const std::string& name) const;
    const std::vector<Table>& tables() const { return tables_; }

  private:
    std::vector<Table> tables_;
};

// Migrations run once each, in order, per module. Statements are portable SQL; "{SERIAL_PK}" becomes
// the dialect's auto-numbered key, and "{NEW_KEY}" a text literal of 256 new random bits (in hex), so
// that a secret made by a migration is made once, under its lock, for every instance on the database.
struct Migration {
    std::string module;
    int version;
    std::vector<std::string> statements;
};

void runMigrations(Store& store, const std::vector<Migration>& migrations);

}  // namespace tavix::server
