// Blocking rules, and the record of deleted rules that lets every device learn of a deletion.
#include "server/core/context.h"
#include "server/tables/schema.h"

namespace tavix::server {
namespace {

Table rulesTable() {
    return {"focus_rules",
            {text("id", false), text("user_id", false), text("name"), text("type"), boolean("enabled"),
             array("days"), integer("start_minutes"), integer("end_minutes"), array("apps"), array("sites"),
             boolean("is_allow_only"), integer("limit_minutes"), integer("open_limit"), text("difficulty"),
             integer("cooldown_minutes"), instant("created_at"), instant("paused_until"), text("platform"),
             instant("updated_at")},
            {"id"}};
}

// The key starts with user_id, so reading one account's deletions needs no further index, and
// equal rule ids of two accounts don't collide.
Table deletedTable() {
    Table t{"focus_rules_deleted",
            {text("id", false), text("user_id", false), instant("deleted_at")},
            {"user_id", "id"}};
    // Clients can't write these rows; the onDelete hook set in install() makes them.
    t.clientWrites = false;
    return t;
}

class RulesModule : public Module {
  public:
    std::string name() const override { return "rules"; }
    std::vector<Migration> migrations() const override {
        return {{"rules",
                 1,
                 {createTableSql(rulesTable()), createTableSql(deletedTable()),
                  "CREATE INDEX focus_rules_user ON focus_rules (user_id)"}}};
    }
    void install(Context& ctx) override {
        Table rules = rulesTable();
        // The hook runs long after install() has returned, so it captures a copy of this pointer;
        // the context must outlive the catalog's tables.
        Context* c = &ctx;
        rules.onDelete = [c](Connection& conn, const Table&, const Json& row, const std::string& userId) {
            const std::string id = row.value("id", std::string());
            // A rule id can be created again and deleted a second time. Removing the earlier
            // record first keeps the insert from failing on the primary key (user_id, id) and
            // leaves the time of the latest deletion.
            conn.exec("DELETE FROM focus_rules_deleted WHERE user_id = ? AND id = ?",
                      {Cell::of(userId), Cell::of(id)});
            conn.exec("INSERT INTO focus_rules_deleted (id, user_id, deleted_at) VALUES (?, ?, ?)",
                      {Cell::of(id), Cell::of(userId), Cell::of(isoUtc(c->now()))});
        };
        // The table is moved into the catalog only after its hook is set, since rules is not
        // usable afterwards.
        ctx.catalog.add(std::move(rules));
        ctx.catalog.add(deletedTable());
    }
};

}  // namespace

std::unique_ptr<Module> makeRulesModule() {
    return std::make_unique<RulesModule>();
}

}  // namespace tavix::server
