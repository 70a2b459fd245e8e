// Organisations for managed mode: the organisation, its managed sessions, the devices enrolled with a
// code, their session assignments and the enforcement events they report.
//
// Access: the organisation's creator reads and changes everything of it and alone deletes it; the user
// of an enrolled device reads the organisation's sessions and its own assignments, updates its own
// device row and reports enforcement events for it. Codes and ids from a request are only ever bound
// values.
//
// A member who deletes her account takes her device rows and assignments with her, but not the
// organisation's record: her enforcement events stay, marked member_deleted, with no account id and
// no path that could name her, so no account (a new one with her address among them) reads them as
// its own.
#include <algorithm>

#include "common/app_identity.h"
#include "common/text.h"
#include "server/auth/crypto.h"
#include "server/core/context.h"
#include "server/core/log.h"
#include "server/query/query.h"
#include "server/tables/schema.h"

namespace tavix::server {
namespace {

// Seats of a new organisation.
constexpr std::int64_t kDefaultDeviceLimit = 100;
// The longest name checkedName lets through for an organisation, a session or a device: a size of
// 120 passes and 121 is refused.
constexpr size_t kMaxName = 120;
// Bounds each blocked list of a session and the session ids of one report, so a single row cannot
// grow without limit.
constexpr size_t kMaxListItems = 500;
// How far back a report may date its violation (a device offline for longer dates it when sent).
constexpr std::int64_t kReportBackdateSeconds = 30LL * 86'400;
// Upper-case letters and digits without the look-alikes 0, O, 1 and I.
constexpr char kCodeAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// With 32 symbols to choose from, eight places give 32^8 codes, about 1.1 million million, so a
// freshly drawn code is rarely taken already.
constexpr int kCodeLength = 8;

// Conditions of the access rules ({UID}: the caller).
const std::string kCreatorOf = "EXISTS (SELECT 1 FROM organizations o WHERE o.id = %T%.org_id AND o.created_by = {UID})";
// Membership means having a device row in the organisation, whichever sessions that device is
// assigned to. Removing the row therefore ends the member's reading of the organisation's sessions
// at once.
const std::string kMemberOf = "EXISTS (SELECT 1 FROM org_devices d WHERE d.org_id = %T%.org_id AND d.user_id = {UID})";

// Puts the table's name in place of each %T%, so one condition serves several tables: for
// org_events the first one compares o.id with org_events.org_id. {UID} is left as it stands. The
// table name must not itself contain %T%, or the loop would never end.
std::string onTable(std::string condition, const std::string& table) {
    for (auto pos = condition.find("%T%"); pos != std::string::npos; pos = condition.find("%T%"))
        condition.replace(pos, 3, table);
    return condition;
}

Column utcInstant(std::string n) {
    return {std::move(n), ColumnType::UtcInstant, true};
}

Table organizationsTable() {
    return {"organizations",
            {text("id", false), text("name"), text("enroll_code"), integer("device_limit"),
             text("created_by", false), utcInstant("created_at")},
            {"id"},
            {},
            "created_by"};
}

Table devicesTable() {
    return {"org_devices",
            {text("id", false), text("org_id", false), text("user_id", false), text("device_name"),
             text("platform"), utcInstant("last_seen_at"), boolean("enforcement_ready"), utcInstant("created_at")},
            {"id"}};
}

// Managed sessions are stored in org_events, and event_id in the assignments holds a session's id.
// The array columns hold JSON text, which is why createSession writes "[]" for an empty list.
Table sessionsTable() {
    return {"org_events",
            {text("id", false), text("org_id", false), text("created_by", false), text("name"),
             text("enroll_code"), utcInstant("starts_at"), utcInstant("ends_at"), boolean("enabled"), array("days"),
             text("start_time"), text("end_time"), array("blocked_apps"), array("blocked_sites"),
             utcInstant("created_at")},
            {"id"},
            {},
            "created_by"};
}

// The key is the pair, so a device is assigned to a session at most once. org_id and user_id
// repeat what the device row says, which lets the access conditions and the clean-up deletes
// filter this table without a join.
Table assignmentsTable() {
    return {"org_event_devices",
            {text("event_id", false), text("device_id", false), text("org_id", false), text("user_id", false),
             utcInstant("created_at")},
            {"event_id", "device_id"}};
}

// Works on a copy and returns it, so a column can be marked in the middle of a table's column
// list.
Column serverMade(Column c) {
    c.serverMade = true;
    return c;
}

// Added after the first migration: true on the events of a member who deleted her account.
constexpr const char* kMemberDeleted = "member_deleted";

// Both the first migration and the third build on this definition: the first leaves member_deleted
// out and the third adds it. A further column needs the same treatment, or new and existing
// databases would differ.
Table enforcementTable() {
    return {"org_enforcement_events",
            {text("id", false), text("org_id", false), text("device_id", false), text("user_id", false),
             text("event_type"), text("app_name"), text("package_name"), text("managed_session_id"),
             array("managed_session_ids"), utcInstant("occurred_at"), serverMade(boolean(kMemberDeleted))},
            {"id"}};
}

// The events of an account being deleted, kept for their organisations without the account: the
// account id goes (an empty id matches no caller), and a program path, which may hold a home folder,
// becomes the program's name.
void keepEventsWithoutMember(Connection& c, const std::string& userId) {
    // The paths must be shortened before the final update, because that update empties user_id and
    // the account's rows could no longer be found by it.
    auto r =
        c.exec("SELECT id, package_name FROM org_enforcement_events WHERE user_id = ?", {Cell::of(userId)});
    for (const auto& row : r.rows) {
        if (row[1].isNull()) continue;
        const std::string package = row[1].asText();
        // Only a value with a slash or backslash is rewritten. "C:\Tools\app.exe" is reduced,
        // while "app.exe" has no separator and stays as stored.
        if (package.find_first_of("/\\") == std::string::npos) continue;
        c.exec("UPDATE org_enforcement_events SET package_name = ? WHERE id = ?",
               {Cell::of(ExeIdentityFromPath(package)), Cell::of(row[0].asText())});
    }
    // One statement covers the account's events in all organisations, including those whose
    // package_name was null or needed no change.
    c.exec(std::string("UPDATE org_enforcement_events SET user_id = '', ") + kMemberDeleted +
               " = TRUE WHERE user_id = ?",
           {Cell::of(userId)});
}

// For input that breaks a rule of this module. P0001 is the SQLSTATE PostgreSQL uses for an
// exception raised by a procedure; the message is written for the user to read.
ApiError refused(const std::string& message) {
    return ApiError(400, "P0001", message);
}
// For a caller without the right to act. 42501 is PostgreSQL's SQLSTATE for insufficient
// privilege.
ApiError forbidden(const std::string& message) {
    return ApiError(403, "42501", message);
}

// Anything but text becomes "", which checkedName then refuses as a missing name. An update that
// sets a name to null or to a number is thus turned away instead of clearing it.
std::string trimmed(const Json& v) {
    return v.is_string() ? text::trimBlanks(v.get<std::string>()) : std::string();
}

// Unlike textParam this neither trims nor throws: ids are compared exactly as sent, and a missing
// or non-text one becomes "", which the device lookup of a report then fails to match.
std::string exactText(const Json& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A text parameter: absent or null gives "", any other kind is refused.
std::string textParam(const Json& params, const char* name) {
    // nlohmann's find gives end() for a value that is not an object, so parameters of another kind
    // count as having none.
    auto it = params.find(name);
    if (it == params.end() || it->is_null()) return {};
    if (!it->is_string()) throw badRequest(std::string("The parameter ") + name + " must be text.", "22P02");
    return text::trimBlanks(it->get<std::string>());
}

// Returns the name it was given, so a caller can check and assign in one expression. It does not
// trim, so callers pass text already trimmed; otherwise a name of blanks alone would not count as
// empty.
std::string checkedName(const std::string& name, const std::string& what) {
    if (name.empty()) throw refused(what + " name is required.");
    if (name.size() > kMaxName || !text::isValidUtf8(name))
        throw refused(what + " name must be at most " + std::to_string(kMaxName) + " characters.");
    // The bytes must be read as unsigned. Where char is signed, the bytes of a letter such as "é"
    // (0xC3 0xA9) would be negative, fall below 0x20 and be refused as control characters.
    for (unsigned char ch : name)
        if (ch < 0x20 || ch == 0x7f) throw refused(what + " name must not contain control characters.");
    return name;
}

// "H:MM" or "HH:MM" of a real time of day.
bool isTimeOfDay(const std::string& s) {
    const auto colon = s.find(':');
    // Without a colon the position is npos, which is greater than 2 and fails here. The size test
    // demands exactly two digits of minutes: "9:05" has its colon at 1 and size 4 and passes,
    // "09:5" would need size 5 and fails.
    if (colon < 1 || colon > 2 || s.size() != colon + 3) return false;
    for (std::size_t k = 0; k < s.size(); ++k)
        if (k != colon && (s[k] < '0' || s[k] > '9')) return false;
    // stoi cannot throw here, as the text before the colon is one or two characters already known
    // to be digits.
    const int hours = std::stoi(s.substr(0, colon));
    // The first minute digit decides the range, since the second may be any digit. "23:59" passes,
    // "24:00" fails on the hours and "12:60" on the '6'.
    return hours <= 23 && s[colon + 1] <= '5';
}

// The policy columns of a managed session, as a client writes them.
void validateSession(const Json& v) {
    if (!v.is_object()) return;
    if (v.contains("name")) checkedName(trimmed(v["name"]), "Session");
    // A number written as 1.0 is not an integer to nlohmann and is refused. An unsigned value too
    // large for int64 turns negative in the conversion and fails the lower bound.
    if (v.contains("days") && v["days"].is_array())
        for (const auto& d : v["days"])
            if (!d.is_number_integer() || d.get<std::int64_t>() < 0 || d.get<std::int64_t>() > 6)
                throw refused("Days must be whole numbers from 0 (Sunday) to 6 (Saturday).");
    for (const char* k : {"start_time", "end_time"})
        if (v.contains(k) && v[k].is_string() && !isTimeOfDay(v[k].get<std::string>()))
            throw refused(std::string("The ") + (k[0] == 's' ? "start" : "end") +
                          " time must be written as HH:MM.");
    // The check is passed in as a generic argument because the two lambdas below have different
    // types. The size is tested before the elements are walked, so an oversized list costs no
    // per-element work.
    auto list = [&](const char* k, auto valid, const std::string& what) {
        if (!v.contains(k) || !v[k].is_array()) return;
        if (v[k].size() > kMaxListItems)
            throw refused("A session blocks at most " + std::to_string(kMaxListItems) + " " + what + "s.");
        // The first bad element ends the check and is quoted in the message. Text is escaped
        // before it is echoed; another kind is shown as JSON, so a 7 among the sites reads "7" is
        // not a valid site.
        for (const auto& e : v[k])
            if (!e.is_string() || !valid(e.get<std::string>()))
                throw refused("\"" + (e.is_string() ? text::escapeForLog(e.get<std::string>()) : e.dump()) +
                              "\" is not a valid " + what + ".");
    };
    list("blocked_apps", [](const std::string& s) { return IsValidExeIdentity(s); }, "program name");
    list("blocked_sites", [](const std::string& s) { return IsValidHostName(s); }, "site");
}

// Covers the two text columns of a device row that a client may change. The limit of 32 for the
// platform is also tested in enrollDevice, and the two must stay equal, or a device could enrol
// with a value it may not write later.
void validateDevice(const Json& v) {
    if (!v.is_object()) return;
    if (v.contains("device_name")) checkedName(trimmed(v["device_name"]), "Device");
    if (v.contains("platform") && v["platform"].is_string() && v["platform"].get<std::string>().size() > 32)
        throw refused("The platform must be at most 32 characters.");
}

// Checks sizes and element kinds only. Whether the device may report for the organisation is
// decided by checkInsert, and the time is settled by prepareInsert. A value that is not an object
// contains no keys and passes.
void validateReport(const Json& v) {
    for (const char* k : {"event_type", "app_name", "package_name", "managed_session_id"})
        if (v.contains(k) && v[k].is_string() && v[k].get<std::string>().size() > 255)
            throw refused(std::string("The ") + k + " must be at most 255 characters.");
    if (v.contains("managed_session_ids") && v["managed_session_ids"].is_array()) {
        if (v["managed_session_ids"].size() > kMaxListItems) throw refused("Too many session ids.");
        for (const auto& e : v["managed_session_ids"])
            if (!e.is_string()) throw refused("Session ids must be text.");
    }
}

// Each random byte picks one character by its remainder: 37 gives index 5, "F", and 255 gives
// index 31, "9". The alphabet must keep exactly 32 characters for the index to stay in range and
// the choice even.
std::string newCode() {
    const std::string bytes = crypto::randomBytes(kCodeLength);
    std::string code;
    for (unsigned char b : bytes) code += kCodeAlphabet[b % 32];  // 256 is a multiple of 32: no bias
    return code;
}

// A code used by no organisation and no session.
std::string freshCode(Connection& c) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::string code = newCode();
        // Both tables are searched because enrollDevice tries a code on sessions first and
        // organisations second: a code present in both would always lead to the session. The
        // unique indexes guard each table only by itself, so this query is what keeps the two sets
        // apart.
        auto r = c.exec(
            "SELECT 1 FROM organizations WHERE enroll_code = ? UNION ALL SELECT 1 FROM org_events WHERE enroll_code = ?",
            {Cell::of(code), Cell::of(code)});
        if (r.rows.empty()) return code;
    }
    throw ApiError(500, "XX000", "Could not make a new code. Try again.");
}

// Everything of an organisation but its own row.
void deleteOrganizationContents(Connection& c, const std::string& orgId) {
    for (const char* t : {"org_event_devices", "org_enforcement_events", "org_events", "org_devices"})
        c.exec(std::string("DELETE FROM ") + t + " WHERE org_id = ?", {Cell::of(orgId)});
}

// Removes the device's assignments and then its row, which frees the seat. The enforcement events
// it reported are left for the organisation.
void deleteDevice(Connection& c, const std::string& deviceId) {
    c.exec("DELETE FROM org_event_devices WHERE device_id = ?", {Cell::of(deviceId)});
    c.exec("DELETE FROM org_devices WHERE id = ?", {Cell::of(deviceId)});
}

// An unknown organisation and one created by somebody else both give false, so callers answer the
// two cases alike.
bool isCreator(Connection& c, const std::string& orgId, const std::string& userId) {
    return !c.exec("SELECT 1 FROM organizations WHERE id = ? AND created_by = ?", {Cell::of(orgId), Cell::of(userId)})
                .rows.empty();
}

Json organizationRow(Connection& c, const std::string& orgId) {
    auto r = c.exec(
        "SELECT o.id, o.name, o.enroll_code, o.device_limit, o.created_by, o.created_at, "
        "(SELECT COUNT(*) FROM org_devices d WHERE d.org_id = o.id) FROM organizations o WHERE o.id = ?",
        {Cell::of(orgId)});
    // Null tells the caller that the organisation does not exist; listOrganizations relies on
    // this.
    if (r.rows.empty()) return nullptr;
    const auto& row = r.rows[0];
    Json o = Json::object();
    o["id"] = row[0].asText();
    // The id is given under both names, so a client can use the row like the enrolment reply,
    // which has only org_id.
    o["org_id"] = row[0].asText();
    o["name"] = cellToJson(row[1], ColumnType::Text);
    o["enroll_code"] = cellToJson(row[2], ColumnType::Text);
    o["device_limit"] = cellToJson(row[3], ColumnType::Int);
    o["device_count"] = row[6].asInt();
    o["created_by"] = row[4].asText();
    o["created_at"] = cellToJson(row[5], ColumnType::Text);
    return o;
}

Json listOrganizations(Context& ctx, const std::string& userId, const Json&) {
    auto lease = ctx.store->acquire();
    // The id settles the order of organisations created at the same time, so repeated calls list
    // them alike.
    auto r = lease->exec("SELECT id FROM organizations WHERE created_by = ? ORDER BY created_at ASC, id ASC",
                         {Cell::of(userId)});
    Json out = Json::array();
    for (const auto& row : r.rows) {
        Json o = organizationRow(*lease, row[0].asText());
        // The ids and the rows are read by separate statements outside a transaction. An
        // organisation deleted in between comes back as null and is left out of the list.
        if (!o.is_null()) out.push_back(std::move(o));
    }
    return out;
}

// The name is checked before a transaction is opened, so bad input takes no connection. The reply
// is read back through organizationRow on the same connection, which gives it the shape of a
// listed row, with a device_count of 0.
Json createOrganization(Context& ctx, const std::string& userId, const Json& params) {
    const std::string name = checkedName(textParam(params, "p_name"), "Organization");
    return inTransaction(*ctx.store, [&](Connection& c) {
        const std::string id = crypto::uuid4();
        c.exec(
            "INSERT INTO organizations (id, name, enroll_code, device_limit, created_by, created_at) VALUES (?, ?, ?, "
            "?, ?, ?)",
            {Cell::of(id), Cell::of(name), Cell::of(freshCode(c)), Cell::of(kDefaultDeviceLimit), Cell::of(userId),
             Cell::of(isoUtc(ctx.now()))});
        serverLog("organization_created", {{"org", id}});
        return Json::array({organizationRow(c, id)});
    });
}

// Absent or null means no instant, while a value of another kind or an unreadable one is refused.
// What is returned is canonical, so stored instants can be compared as text.
std::optional<std::string> instantParam(const Json& params, const char* name) {
    auto it = params.find(name);
    if (it == params.end() || it->is_null()) return std::nullopt;
    auto canonical = it->is_string() ? canonicalInstant(text::trimBlanks(it->get<std::string>())) : std::nullopt;
    if (!canonical) throw badRequest(std::string("The parameter ") + name + " must be an ISO-8601 instant.", "22P02");
    return canonical;
}

Json sessionRow(Connection& c, const Table& t, const std::string& id) {
    // rowToJson pairs cells with the columns of the table definition by position, so "SELECT *"
    // must give them in catalog order. A new column belongs at the end of the definition, where
    // adding it to an existing table puts it.
    auto r = c.exec("SELECT * FROM org_events WHERE id = ?", {Cell::of(id)});
    return r.rows.empty() ? Json() : rowToJson(t, r, 0);
}

Json createSession(Context& ctx, const std::string& userId, const Json& params) {
    const std::string orgId = textParam(params, "p_org_id");
    const std::string name = checkedName(textParam(params, "p_name"), "Session");
    auto startsAt = instantParam(params, "p_starts_at");
    auto endsAt = instantParam(params, "p_ends_at");
    // Both values come canonical from instantParam, so parsing them again yields a number and the
    // dereference holds. Equal instants pass; only an end before the start is refused.
    if (startsAt && endsAt && *parseInstantMillis(*endsAt) < *parseInstantMillis(*startsAt))
        throw refused("The session must end after it starts.");
    const Table table = sessionsTable();
    return inTransaction(*ctx.store, [&](Connection& c) {
        // An empty id is refused without a query. The check runs in the transaction that inserts
        // the session, on the same connection.
        if (orgId.empty() || !isCreator(c, orgId, userId))
            throw forbidden("Only the organization's creator can create sessions.");
        const std::string id = crypto::uuid4();
        auto cell = [](const std::optional<std::string>& v) { return v ? Cell::of(*v) : Cell::null(); };
        // A new session is enabled but has no days, times or blocked entries; the creator fills
        // these in later through the updatable columns. Devices already enrolled are not assigned
        // to it here: assignments are written by enrollDevice.
        c.exec(
            "INSERT INTO org_events (id, org_id, created_by, name, enroll_code, starts_at, ends_at, enabled, days, "
            "start_time, end_time, blocked_apps, blocked_sites, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, "
            "NULL, ?, ?, ?)",
            {Cell::of(id), Cell::of(orgId), Cell::of(userId), Cell::of(name), Cell::of(freshCode(c)), cell(startsAt),
             cell(endsAt), Cell::of(std::int64_t{1}), Cell::of(std::string("[]")), Cell::of(std::string("[]")),
             Cell::of(std::string("[]")), Cell::of(isoUtc(ctx.now()))});
        return Json::array({sessionRow(c, table, id)});
    });
}

struct SessionRef {
    std::string id, orgId, name;
};

// The condition is pasted into the SQL, so it must be constant text with its values in params.
// Callers match a code or an id, both unique, so taking the first row loses nothing.
std::optional<SessionRef> findSession(Connection& c, const std::string& where, const std::vector<Cell>& params) {
    auto r = c.exec("SELECT id, org_id, name FROM org_events WHERE " + where, params);
    if (r.rows.empty()) return std::nullopt;
    return SessionRef{r.rows[0][0].asText(), r.rows[0][1].asText(), r.rows[0][2].asText()};
}

// Enrols the caller's device with an organisation's or a session's code. A session code assigns the
// device to that session; the organisation's code assigns it to the session named by p_event_id, or
// else to every session the organisation has. An account holds one seat per organisation: enrolling
// again keeps its device row (and its seat) under the new device name.
Json enrollDevice(Context& ctx, const std::string& userId, const Json& params) {
    // Codes are made of upper-case letters and digits, so raising the input lets "abcd2345" match
    // "ABCD2345".
    const std::string code = text::toUpperAscii(textParam(params, "p_code"));
    const std::string deviceName = checkedName(textParam(params, "p_device_name"), "Device");
    std::string platform = textParam(params, "p_platform");
    if (platform.empty()) platform = "windows";
    if (platform.size() > 32) throw refused("The platform must be at most 32 characters.");
    const std::string eventId = textParam(params, "p_event_id");
    if (code.empty() || code.size() > 64) throw refused("Invalid enrollment code.");

    return inTransaction(*ctx.store, [&](Connection& c) {
        std::optional<SessionRef> named;  // the session the answer names
        std::string orgId;
        // A session's code settles both the session and the organisation. A p_event_id sent along
        // with it may only repeat that session.
        if (auto s = findSession(c, "enroll_code = ?", {Cell::of(code)})) {
            if (!eventId.empty() && eventId != s->id) throw refused("This code belongs to another session.");
            named = s;
            orgId = s->orgId;
        } else {
            auto org = c.exec("SELECT id FROM organizations WHERE enroll_code = ?", {Cell::of(code)});
            if (org.rows.empty()) throw refused("Invalid enrollment code.");
            orgId = org.rows[0][0].asText();
            if (!eventId.empty()) {
                // The organisation is part of the condition, so its code cannot be used to join a
                // session of another organisation by giving that session's id.
                named = findSession(c, "id = ? AND org_id = ?", {Cell::of(eventId), Cell::of(orgId)});
                if (!named) throw refused("This code belongs to another session.");
            }
        }
        // One enrolment at a time per organisation, so two cannot both take the last seat.
        auto org = c.exec(std::string("SELECT name, device_limit FROM organizations WHERE id = ?") +
                              (c.dialect() == Dialect::Postgres ? " FOR UPDATE" : ""),
                          {Cell::of(orgId)});
        // The organisation may have been deleted after its code was found and before the lock was
        // obtained, so the row is checked again.
        if (org.rows.empty()) throw refused("Invalid enrollment code.");
        const Cell orgName = org.rows[0][0];
        const std::string now = isoUtc(ctx.now());

        // One seat per account: enrolling again, from this or another device, takes over the account's row.
        std::string deviceId;
        auto existing = c.exec("SELECT id FROM org_devices WHERE org_id = ? AND user_id = ?",
                               {Cell::of(orgId), Cell::of(userId)});
        if (!existing.rows.empty()) {
            // Keeping the row's id keeps the assignments that point to it. This branch skips the
            // limit, so a member of a full organisation can still enrol again.
            deviceId = existing.rows[0][0].asText();
            c.exec("UPDATE org_devices SET device_name = ?, platform = ?, last_seen_at = ? WHERE id = ?",
                   {Cell::of(deviceName), Cell::of(platform), Cell::of(now), Cell::of(deviceId)});
        } else {
            // A null limit means no limit. With a limit of 100, the 100th device finds 99 rows and
            // gets in, and the next finds 100 and is refused. The count holds until the insert
            // because of the lock taken above.
            if (!org.rows[0][1].isNull()) {
                const std::int64_t limit = org.rows[0][1].asInt();
                auto count = c.exec("SELECT COUNT(*) FROM org_devices WHERE org_id = ?", {Cell::of(orgId)});
                if (count.rows[0][0].asInt() >= limit)
                    throw ApiError(409, "P0001",
                                   "This organization has reached its device limit (" + std::to_string(limit) +
                                       " devices). Ask its administrator to free a seat.");
            }
            deviceId = crypto::uuid4();
            // enforcement_ready starts as NULL, meaning not yet known; the device's user or the
            // creator sets it later by updating the row.
            c.exec(
                "INSERT INTO org_devices (id, org_id, user_id, device_name, platform, last_seen_at, "
                "enforcement_ready, created_at) VALUES (?, ?, ?, ?, ?, ?, NULL, ?)",
                {Cell::of(deviceId), Cell::of(orgId), Cell::of(userId), Cell::of(deviceName), Cell::of(platform),
                 Cell::of(now), Cell::of(now)});
        }

        std::vector<std::string> sessions;
        if (named) {
            sessions.push_back(named->id);
        } else {
            auto all = c.exec("SELECT id FROM org_events WHERE org_id = ?", {Cell::of(orgId)});
            for (const auto& row : all.rows) sessions.push_back(row[0].asText());
        }
        for (const auto& s : sessions) {
            // Enrolling again meets assignments made earlier. Inserting one twice would break the
            // primary key and fail the whole enrolment, so existing pairs are skipped; assignments
            // to other sessions are kept.
            auto has = c.exec("SELECT 1 FROM org_event_devices WHERE event_id = ? AND device_id = ?",
                              {Cell::of(s), Cell::of(deviceId)});
            if (has.rows.empty())
                c.exec(
                    "INSERT INTO org_event_devices (event_id, device_id, org_id, user_id, created_at) VALUES (?, ?, "
                    "?, ?, ?)",
                    {Cell::of(s), Cell::of(deviceId), Cell::of(orgId), Cell::of(userId), Cell::of(now)});
        }

        Json row = Json::object();
        row["org_id"] = orgId;
        row["org_name"] = cellToJson(orgName, ColumnType::Text);
        row["device_id"] = deviceId;
        // With the organisation's code and no p_event_id the device joins every session, so no
        // single one is named and both keys are absent from the reply.
        if (named) {
            row["event_id"] = named->id;
            row["event_name"] = named->name;
        }
        serverLog("org_device_enrolled", {{"org", orgId}, {"device", deviceId}});
        return Json::array({row});
    });
}

// Removing a device: by the organisation's creator (remove) or by the device's own user (leave).
Json removeDevice(Context& ctx, const std::string& userId, const Json& params, bool byOwnUser) {
    const std::string deviceId = textParam(params, "p_device_id");
    return inTransaction(*ctx.store, [&](Connection& c) {
        auto r = c.exec("SELECT org_id, user_id FROM org_devices WHERE id = ?", {Cell::of(deviceId)});
        // An unknown device gives false and no error, so repeating a removal does no harm. This
        // comes before the permission check because the row supplies the organisation and user to
        // check against.
        if (r.rows.empty()) return Json(false);
        const bool allowed =
            byOwnUser ? r.rows[0][1].asText() == userId : isCreator(c, r.rows[0][0].asText(), userId);
        if (!allowed)
            throw forbidden(byOwnUser ? "Only the device's own user can leave with it."
                                      : "Only the organization's creator can remove its devices.");
        deleteDevice(c, deviceId);
        return Json(true);
    });
}

// Ties the organisation tables to the server: migrations create and upgrade them, and install
// registers their access rules, the procedures and the clean-up after an account is deleted.
// Single rows are read and changed under the access rules; work that spans several tables goes
// through the procedures.
class OrganizationsModule : public Module {
  public:
    std::string name() const override { return "organizations"; }
    // Version 2 must delete assignments first, since it finds them through the duplicate device
    // rows that its next statement removes. Only then can the unique index be built, as it would
    // fail on remaining duplicates. Of rows created at the same time the greater id stays, and a
    // missing created_at counts as oldest. The index also backs the one-seat rule of enrollDevice.
    std::vector<Migration> migrations() const override {
        return {
            {"organizations",
             1,
             {createTableSql(organizationsTable()), createTableSql(devicesTable()),
              createTableSql(sessionsTable()), createTableSql(assignmentsTable()),
              createTableSql(enforcementTable(), {kMemberDeleted}),
              "CREATE INDEX organizations_creator ON organizations (created_by)",
              "CREATE UNIQUE INDEX organizations_code ON organizations (enroll_code)",
              "CREATE INDEX org_devices_org ON org_devices (org_id)",
              "CREATE INDEX org_devices_user ON org_devices (user_id)",
              "CREATE INDEX org_events_org ON org_events (org_id, created_at)",
              "CREATE UNIQUE INDEX org_events_code ON org_events (enroll_code)",
              "CREATE INDEX org_event_devices_device ON org_event_devices (device_id)",
              "CREATE INDEX org_enforcement_org ON org_enforcement_events (org_id, occurred_at)"}},
            {"organizations",
             2,
             // One seat per account and organisation: of several rows the newest stays.
             {"DELETE FROM org_event_devices WHERE device_id IN (SELECT d.id FROM org_devices d WHERE EXISTS "
              "(SELECT 1 FROM org_devices n WHERE n.org_id = d.org_id AND n.user_id = d.user_id AND "
              "(COALESCE(n.created_at, '') > COALESCE(d.created_at, '') OR (COALESCE(n.created_at, '') = "
              "COALESCE(d.created_at, '') AND n.id > d.id))))",
              "DELETE FROM org_devices WHERE EXISTS (SELECT 1 FROM org_devices n WHERE n.org_id = "
              "org_devices.org_id "
              "AND n.user_id = org_devices.user_id AND (COALESCE(n.created_at, '') > "
              "COALESCE(org_devices.created_at, "
              "'') OR (COALESCE(n.created_at, '') = COALESCE(org_devices.created_at, '') AND n.id > "
              "org_devices.id)))",
              "CREATE UNIQUE INDEX org_devices_seat ON org_devices (org_id, user_id)"}},
            {"organizations", 3, {addColumnSql(enforcementTable(), kMemberDeleted)}}};
    }

    void install(Context& ctx) override {
        // prepareInsert runs long after install has returned and needs the clock, so it captures
        // this pointer. The context must outlive the catalog entries that use it.
        Context* cx = &ctx;
        const std::string creatorOfOrg = "organizations.created_by = {UID}";

        Table orgs = organizationsTable();
        auto orgAccess = std::make_shared<SharedAccess>();
        orgAccess->read = creatorOfOrg;
        orgAccess->update = creatorOfOrg;
        orgAccess->remove = creatorOfOrg;
        orgAccess->updatable = {"name"};
        orgAccess->validate = [](const Json& v) {
            if (v.is_object() && v.contains("name")) checkedName(trimmed(v["name"]), "Organization");
        };
        orgs.shared = orgAccess;
        // The hook receives the deleted row as JSON. A row without an id yields "", which matches
        // no organisation's contents.
        orgs.onDelete = [](Connection& c, const Table&, const Json& row, const std::string&) {
            deleteOrganizationContents(c, row.value("id", std::string()));
        };

        Table devices = devicesTable();
        auto deviceAccess = std::make_shared<SharedAccess>();
        deviceAccess->read = onTable(kCreatorOf, "org_devices") + " OR org_devices.user_id = {UID}";
        // Whoever can see a device row may update it: the creator and the device's own user.
        // Removal below is for the creator alone; the user gives up the seat through
        // leave_org_device.
        deviceAccess->update = deviceAccess->read;
        deviceAccess->remove = onTable(kCreatorOf, "org_devices");
        // The id, organisation and user are left out, so an update cannot move a device to another
        // account or organisation.
        deviceAccess->updatable = {"device_name", "platform", "last_seen_at", "enforcement_ready"};
        deviceAccess->validate = validateDevice;
        devices.shared = deviceAccess;
        // Counterpart of deleteDevice for a row deleted through the catalog: only the assignments
        // are removed here, as the device row is the one being deleted.
        devices.onDelete = [](Connection& c, const Table&, const Json& row, const std::string&) {
            c.exec("DELETE FROM org_event_devices WHERE device_id = ?", {Cell::of(row.value("id", std::string()))});
        };

        Table sessions = sessionsTable();
        auto sessionAccess = std::make_shared<SharedAccess>();
        sessionAccess->read = onTable(kCreatorOf, "org_events") + " OR " + onTable(kMemberOf, "org_events");
        sessionAccess->update = onTable(kCreatorOf, "org_events");
        sessionAccess->remove = sessionAccess->update;
        // enroll_code, org_id and created_by are not in the list, so a session keeps its code,
        // organisation and creator for life.
        sessionAccess->updatable = {"name",       "starts_at", "ends_at",      "enabled",      "days",
                                    "start_time", "end_time",  "blocked_apps", "blocked_sites"};
        sessionAccess->validate = validateSession;
        // A member reads the sessions it is enrolled in, never their codes.
        sessionAccess->visibleWhen["enroll_code"] = onTable(kCreatorOf, "org_events");
        sessions.shared = sessionAccess;
        sessions.onDelete = [](Connection& c, const Table&, const Json& row, const std::string&) {
            c.exec("DELETE FROM org_event_devices WHERE event_id = ?", {Cell::of(row.value("id", std::string()))});
        };

        Table assignments = assignmentsTable();
        auto assignmentAccess = std::make_shared<SharedAccess>();
        assignmentAccess->read = onTable(kCreatorOf, "org_event_devices") + " OR org_event_devices.user_id = {UID}";
        // Only reading and removing are given rules. New assignments come from enrollDevice, which
        // has checked the code, and a creator who removes one takes the device out of that session
        // without freeing its seat.
        assignmentAccess->remove = onTable(kCreatorOf, "org_event_devices");
        assignments.shared = assignmentAccess;

        Table reports = enforcementTable();
        auto reportAccess = std::make_shared<SharedAccess>();
        reportAccess->read =
            onTable(kCreatorOf, "org_enforcement_events") + " OR org_enforcement_events.user_id = {UID}";
        reportAccess->remove = onTable(kCreatorOf, "org_enforcement_events");
        reportAccess->prepareInsert = [cx](Json& row, const std::string& userId) {
            // The server names every report. A device that kept its reports while it was offline
            // says when each happened; a time after now, older than the window or unreadable is
            // taken as now.
            row["id"] = crypto::uuid4();
            // The clock gives seconds and the instants are compared in milliseconds. The window is
            // 30 x 86,400 s = 2,592,000,000 ms: a report dated 29 days back keeps its time, one
            // dated 31 days back gets the present time.
            const std::int64_t nowMs = cx->now() * 1000;
            std::int64_t at = nowMs;
            if (auto given = row.find("occurred_at"); given != row.end() && given->is_string())
                if (auto ms = parseInstantMillis(given->get<std::string>());
                    ms && *ms <= nowMs && nowMs - *ms <= kReportBackdateSeconds * 1000)
                    at = *ms;
            row["occurred_at"] = isoUtcMillis(at);
            if (!row.contains("user_id")) row["user_id"] = userId;
        };
        // One lookup proves three things: the device exists, it belongs to the named organisation
        // and it is the caller's. A device that was removed can therefore no longer report.
        reportAccess->checkInsert = [](Connection& c, const Json& row, const std::string& userId) {
            auto r = c.exec("SELECT 1 FROM org_devices WHERE id = ? AND org_id = ? AND user_id = ?",
                            {Cell::of(exactText(row, "device_id")), Cell::of(exactText(row, "org_id")),
                             Cell::of(userId)});
            if (r.rows.empty()) throw forbidden("Only an enrolled device of this organization can report events.");
        };
        reportAccess->validate = validateReport;
        reports.shared = reportAccess;
        // Set for this table alone, since reports are the one kind of row that outlives the
        // account that wrote it.
        reports.onOwnerDeleted = keepEventsWithoutMember;

        // The tables are moved into the catalog, so their access rules and hooks must be complete
        // by now, and the local variables are not to be used afterwards.
        ctx.catalog.add(std::move(orgs));
        ctx.catalog.add(std::move(devices));
        ctx.catalog.add(std::move(sessions));
        ctx.catalog.add(std::move(assignments));
        ctx.catalog.add(std::move(reports));

        ctx.procedures["list_organizations"] = listOrganizations;
        // Listing is the one procedure here that writes nothing, so it alone is put in the read
        // lane.
        ctx.procedureLanes["list_organizations"] = Lane::Read;
        ctx.procedures["create_organization"] = createOrganization;
        ctx.procedures["create_org_event"] = createSession;
        ctx.procedures["enroll_device_for_session"] = enrollDevice;
        // The last argument is fixed by the procedure's name and not taken from the request, so a
        // caller cannot choose which permission check applies.
        ctx.procedures["remove_org_device"] = [](Context& c, const std::string& u, const Json& p) {
            return removeDevice(c, u, p, false);
        };
        ctx.procedures["leave_org_device"] = [](Context& c, const std::string& u, const Json& p) {
            return removeDevice(c, u, p, true);
        };

        // After an account went (its organisations with their sessions, devices and reports, and its
        // own device rows and assignments elsewhere): what hung on its organisations and devices.
        ctx.onAccountDeleted.push_back([](Connection& c, const std::string&) {
            // Rows are found by their missing organisation, not by the account, because the
            // organisations are already gone. This also clears events kept from former members
            // when their organisation no longer exists.
            for (const char* t : {"org_events", "org_devices", "org_enforcement_events", "org_event_devices"})
                c.exec(std::string("DELETE FROM ") + t + " WHERE org_id NOT IN (SELECT id FROM organizations)");
            // Runs after the loop, so that it sees the sessions and devices just removed. It
            // catches assignments in organisations that remain, such as those of the deleted
            // account's device in somebody else's organisation.
            c.exec("DELETE FROM org_event_devices WHERE device_id NOT IN (SELECT id FROM org_devices) OR event_id NOT "
                   "IN (SELECT id FROM org_events)");
        });
    }
};

}  // namespace

// The class is local to this file, so this function is how the rest of the server obtains the
// module; the caller owns it.
std::unique_ptr<Module> makeOrganizationsModule() {
    return std::make_unique<OrganizationsModule>();
}

}  // namespace tavix::server
