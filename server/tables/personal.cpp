// The personal tables: every row belongs to one account (user_id, or id for profiles).
#include "server/core/context.h"
#include "server/tables/schema.h"

namespace tavix::server {
namespace {

// Columns appended to a table after the first migration, each with the migration that adds it.
struct LaterColumn {
    // Matched by exact text against Table::name in migrations(), as column is against the
    // definition's column names.
    const char* table;
    const char* column;
    // Entries sharing a version must stand next to each other, lower versions first: migrations()
    // compares an entry only with the last migration it made and keeps the order of this list.
    // Version 1 is the one that creates the tables.
    int version;
};
// With this entry, version 1 creates profiles without blocked_sites and version 2 adds it, so a
// new database and one already at version 1 end with the same columns.
constexpr LaterColumn kLaterColumns[] = {{"profiles", "blocked_sites", 2}};

// Both migrations() and install() build from these definitions, so an edit here also changes the
// SQL of version 1, which a database already past that version does not run again. A new column
// therefore goes at the end of its table's list, nullable, together with an entry in
// kLaterColumns.
std::vector<Table> personalTables() {
    std::vector<Table> t;
    // The row's id is the account's id, so an account has at most one profile. After the columns
    // come the primary key, the further unique keys (none) and the column that names the owner,
    // given here because this table has no user_id.
    t.push_back({"profiles",
                 {text("id", false),
                  text("name"),
                  text("goal"),
                  text("discipline_mode"),
                  text("motivation_type"),
                  integer("total_xp"),
                  integer("current_streak"),
                  integer("streak_freezes_remaining"),
                  integer("longest_streak"),
                  instant("last_active_date"),
                  boolean("onboarding_complete"),
                  text("avatar_url"),
                  boolean("nudges_enabled"),
                  boolean("voice_enabled"),
                  text("earned_badges"),
                  real("font_scale"),
                  boolean("high_contrast"),
                  boolean("minimalist_mode"),
                  real("reward_volatility"),
                  boolean("enforcement_enabled"),
                  boolean("external_app_lock_enabled"),
                  integer("emergency_bypass_minutes"),
                  array("blocked_apps"),
                  array("distracting_apps"),
                  array("app_lock_schedules"),
                  array("onboarding_targets"),
                  text("onboarding_q1"),
                  text("onboarding_q2"),
                  text("onboarding_screen_time"),
                  integer("onboarding_age"),
                  text("onboarding_occupation"),
                  text("theme_mode"),
                  integer("daily_focus_goal_minutes"),
                  array("blocked_sites")},
                 {"id"},
                 {},
                 "id"});
    t.push_back(
        {"focus_sessions",
         {text("id", false), text("user_id", false), text("task_id"), text("phase"),
          integer("duration_minutes"), integer("actual_duration_minutes"), integer("credited_focus_minutes"),
          integer("focus_block_minutes"), integer("short_break_minutes"), integer("long_break_minutes"),
          text("session_mode"), integer("pomodoro_rounds"), boolean("was_completed"),
          boolean("was_interrupted"), integer("xp_earned"), text("category"), text("reflection"),
          instant("started_at"), instant("ended_at")},
         {"id"}});
    // The key allows one row per account and day, so a second write for the same day has to change
    // the existing row. That is why date, unlike most dates here, can't be null.
    t.push_back({"daily_stats",
                 {text("user_id", false), date("date", false), integer("tasks_completed"),
                  integer("tasks_total"), real("avg_execution_confidence"), integer("focus_minutes"),
                  integer("focus_sessions"), integer("xp_earned")},
                 {"user_id", "date"}});
    t.push_back({"activity_logs",
                 {text("id", false), text("user_id", false), instant("timestamp"), text("type"),
                  text("related_entity_id"), text("details"), integer("xp_earned")},
                 {"id"}});
    // With user_id in the key, two accounts may hold events with the same id; in activity_logs,
    // keyed by id alone, they can't.
    t.push_back({"streak_events",
                 {text("id", false), text("user_id", false), instant("occurred_at"), text("type"),
                  integer("streak_before"), integer("streak_after"), integer("freezes_remaining")},
                 {"user_id", "id"}});
    t.push_back({"scheduled_sessions",
                 {text("id", false), text("user_id", false), instant("scheduled_at"),
                  integer("duration_minutes"), integer("focus_block_minutes"), integer("short_break_minutes"),
                  integer("long_break_minutes"), text("session_mode"), array("blocked_apps"), text("task_id"),
                  text("task_title"), text("note"), boolean("was_launched"), instant("updated_at")},
                 {"id"}});
    t.push_back({"weekly_insights",
                 {text("id", false), text("user_id", false), date("week_start"), date("week_end"),
                  real("execution_score"), integer("focus_minutes"), integer("tasks_completed"),
                  integer("tasks_total"), real("avg_risk"), text("insight"), text("behavior_summary"),
                  object("analytics"), instant("created_at")},
                 {"id"}});
    // The serial id carries its own primary key in the column definition, so createTableSql writes
    // no separate PRIMARY KEY clause for this table.
    t.push_back(
        {"behavior_signals",
         {serial("id"), text("user_id", false), text("signal_type"), real("value"), object("context")},
         {"id"}});
    t.push_back({"user_push_tokens",
                 {text("user_id", false), text("device_id", false), text("token"), text("platform"),
                  boolean("active"), instant("created_at"), instant("updated_at"), instant("revoked_at")},
                 {"user_id", "device_id"}});
    return t;
}

class PersonalModule : public Module {
  public:
    std::string name() const override { return "personal"; }
    std::vector<Migration> migrations() const override {
        const std::vector<Table> tables = personalTables();
        Migration m{"personal", 1, {}};
        // Each table is created in its first form: later collects the columns that belong to a
        // newer version, and createTableSql leaves them out. For profiles that is blocked_sites;
        // for the other tables the list stays empty.
        for (const auto& t : tables) {
            std::vector<std::string> later;
            for (const auto& c : kLaterColumns)
                if (t.name == c.table) later.emplace_back(c.column);
            m.statements.push_back(createTableSql(t, later));
        }
        // The indexes come after the tables they name. Those that add a time column serve reading
        // one account's rows in time order. The tables daily_stats, streak_events and
        // user_push_tokens need none for lookups by account, because their primary keys already
        // begin with user_id.
        m.statements.push_back("CREATE INDEX focus_sessions_user ON focus_sessions (user_id, started_at)");
        m.statements.push_back("CREATE INDEX activity_logs_user ON activity_logs (user_id, timestamp)");
        m.statements.push_back(
            "CREATE INDEX scheduled_sessions_user ON scheduled_sessions (user_id, scheduled_at)");
        m.statements.push_back("CREATE INDEX weekly_insights_user ON weekly_insights (user_id)");
        m.statements.push_back("CREATE INDEX behavior_signals_user ON behavior_signals (user_id)");
        // Starting the list with version 1 means all.back() is valid from the first pass of the
        // loop below.
        std::vector<Migration> all{m};
        for (const auto& c : kLaterColumns) {
            // A change of version opens a new, empty migration; entries of the same version add
            // their statements to the one already open. For the present entry, 1 differs from 2,
            // so version 2 is opened and receives one ALTER TABLE.
            if (all.back().version != c.version) all.push_back({"personal", c.version, {}});
            for (const auto& t : tables)
                if (t.name == c.table) all.back().statements.push_back(addColumnSql(t, c.column));
        }
        return all;
    }
    void install(Context& ctx) override {
        // The catalog gets the full definitions, later columns included, so they match the
        // database only once every migration above has run.
        for (auto& t : personalTables()) ctx.catalog.add(std::move(t));
    }
};

}  // namespace

std::unique_ptr<Module> makePersonalModule() {
    return std::make_unique<PersonalModule>();
}

}  // namespace tavix::server
