// Organisations: creation, sessions, enrolment with codes, the seat limit, the access rules between
// the creator, member devices and strangers, enforcement reports and cascading deletes.
#include <set>
#include <tuple>
#include <vector>

#include "tests/server/server_fixture.h"

namespace tavix::testsupport {
namespace {

// Each test signs up a few accounts and sends their requests over HTTP through one shared client,
// where the token alone decides who is asking. Organisations, sessions and enrolments are made in
// that order, because each step needs ids or codes from the reply before it. What an account may
// see is checked by selecting as that account. What exists is checked by counting in the store,
// which shows rows that a select would hide. A write can answer 200 and yet change nothing, so
// such writes are followed by a read or a count.
class OrganizationsTest : public ServerTest {
  protected:
    // Gives back the raw reply so that a refusal can be checked by its status; calls that must
    // succeed are wrapped in data(). The name goes into the path as it is, so it has to be a plain
    // procedure name.
    HttpReply rpc(const Account& a, const std::string& name, const Json& params) {
        return client->post("/api/v1/db/rpc/" + name, params, a.token);
    }
    // The check doesn't stop the test: after a refused call the body is logged and reading goes
    // on, so later failures in the same test may only be consequences of this one.
    Json data(const HttpReply& r) {
        EXPECT_LT(r.status, 300) << r.body;
        return r.json()["data"];
    }
    // Without filters the reply holds whatever the access rules show the account, which is what
    // the visibility checks count. The raw reply is kept for callers that expect a refusal, such
    // as the select with an ended sign-in.
    HttpReply select(const Account& a, const std::string& table, Json filters = Json::array()) {
        return client->query(Json{{"table", table}, {"action", "select"}, {"columns", "*"}, {"filters", filters}},
                             a.token);
    }
    // An empty result from here means that the query was accepted and met no visible row; a
    // refused query fails inside data() instead of passing for an empty table.
    Json selectRows(const Account& a, const std::string& table, Json filters = Json::array()) {
        return data(select(a, table, std::move(filters)));
    }
    // The status doesn't tell whether a row changed: an id that the caller may not touch answers
    // 200 too. A test that needs to know must read the row back.
    HttpReply update(const Account& a, const std::string& table, const std::string& id, const Json& values) {
        return client->query(Json{{"table", table},
                                  {"action", "update"},
                                  {"values", values},
                                  {"filters", Json::array({Json{{"column", "id"}, {"op", "eq"}, {"value", id}}})}},
                             a.token);
    }
    // As with update, a 200 may mean that nothing was deleted, so callers follow it with a count
    // or a select.
    HttpReply remove(const Account& a, const std::string& table, const std::string& id) {
        return client->query(Json{{"table", table},
                                  {"action", "delete"},
                                  {"filters", Json::array({Json{{"column", "id"}, {"op", "eq"}, {"value", id}}})}},
                             a.token);
    }
    // The procedure answers with a list of one row. That row carries the id and the enrolment code
    // which the later calls need.
    Json createOrg(const Account& a, const std::string& name) {
        Json rows = data(rpc(a, "create_organization", Json{{"p_name", name}}));
        EXPECT_EQ(rows.size(), 1u);
        return rows[0];
    }
    // Both instants are sent as null, so the session is made without a start or an end; the test
    // of instants calls the procedure itself.
    Json createSession(const Account& a, const std::string& orgId, const std::string& name) {
        Json rows = data(rpc(a, "create_org_event",
                             Json{{"p_org_id", orgId}, {"p_name", name}, {"p_starts_at", nullptr}, {"p_ends_at", nullptr}}));
        EXPECT_EQ(rows.size(), 1u);
        return rows[0];
    }
    // A violation of a's device under the session, as the app reports it.
    HttpReply report(const Account& a, const std::string& orgId, const std::string& deviceId,
                     const std::string& sessionId, const Json& app, const Json& package = nullptr) {
        // The row names a as its user and is sent with a's token. Device and session are separate
        // arguments, so nothing here makes sure that they belong together; the caller must pass
        // ids from one enrolment.
        return client->query(Json{{"table", "org_enforcement_events"},
                                  {"action", "insert"},
                                  {"values", Json{{"org_id", orgId},
                                                  {"device_id", deviceId},
                                                  {"user_id", a.id},
                                                  {"event_type", "terminated"},
                                                  {"app_name", app},
                                                  {"package_name", package},
                                                  {"managed_session_id", sessionId},
                                                  {"managed_session_ids", {sessionId}}}}},
                             a.token);
    }
    // Reads the store directly, past the access rules of the query route. The statement must give
    // at least one row with a number in its first column, as COUNT(*) does even for an empty
    // table.
    std::int64_t count(const std::string& sql) {
        auto lease = server->server().context().store->acquire();
        return lease->exec(sql).rows[0][0].asInt();
    }
};

// The steps build on each other: the reports need the enrolled device, and leaving comes after
// them because it takes the device row away.
TEST_P(OrganizationsTest, AnAdminPlansASessionAndAMemberDeviceEnrolsReportsAndLeaves) {
    auto admin = createAccount(*server, *client, "admin@example.org");
    auto member = createAccount(*server, *client, "member@example.org");
    // Has a valid sign-in but never enrols, so what it is denied below is denied for want of
    // membership, not for want of a token.
    auto stranger = createAccount(*server, *client, "stranger@example.org");

    // The blanks around the name are part of the case: the reply must hold it without them.
    Json org = createOrg(admin, "  Riverside School  ");
    const std::string orgId = org["id"];
    EXPECT_EQ(org["org_id"], orgId);
    EXPECT_EQ(org["name"], "Riverside School");
    const std::string orgCode = org["enroll_code"];
    // Eight characters, capitals and digits only. The enrolment below sends the code in lower case
    // and relies on the server to match it all the same.
    EXPECT_EQ(orgCode.size(), 8u);
    for (char ch : orgCode) EXPECT_TRUE(std::isupper(static_cast<unsigned char>(ch)) || std::isdigit(ch)) << orgCode;
    EXPECT_EQ(org["device_count"], 0);
    // Only the kind of the value is checked, not the default limit itself; the seat test sets a
    // limit of its own.
    EXPECT_TRUE(org["device_limit"].is_number_integer());

    // A session with instants in another zone is kept as the same instants in UTC.
    Json session = data(rpc(admin, "create_org_event",
                            Json{{"p_org_id", orgId},
                                 {"p_name", "Exam week"},
                                 {"p_starts_at", "2026-03-02T08:00:00+02:00"},
                                 {"p_ends_at", "2026-03-06T18:30:00.5Z"}}))[0];
    const std::string sessionId = session["id"];
    EXPECT_EQ(session["org_id"], orgId);
    // 08:00 at two hours ahead of UTC is 06:00 UTC. The text changes but the instant does not.
    EXPECT_EQ(session["starts_at"], "2026-03-02T06:00:00.000Z");
    // Half a second sent as ".5" comes back as ".500": stored instants have exactly three
    // decimals, so that they all have one form.
    EXPECT_EQ(session["ends_at"], "2026-03-06T18:30:00.500Z");
    EXPECT_EQ(session["enabled"], true);
    // The two codes must differ because they reach differently far: the organisation's code can
    // assign all its sessions, a session's code that one alone.
    EXPECT_NE(session["enroll_code"], orgCode);

    // The JSON library turns a braced list into an object only if all its elements are pairs that
    // begin with a string. {"steam.exe", "discord.exe"} holds two plain strings, so it is sent as
    // an array.
    Json policy{{"enabled", true},
                {"days", {1, 2, 3, 4, 5}},
                {"start_time", "09:00"},
                {"end_time", "17:00"},
                {"blocked_apps", {"steam.exe", "discord.exe"}},
                {"blocked_sites", {"youtube.com"}}};
    // The schedule and the block lists are set by an ordinary update of the session row, not by a
    // procedure. The test stops here on failure, since later checks compare the stored row with
    // policy.
    ASSERT_EQ(update(admin, "org_events", sessionId, policy).status, 200);

    // The member enrols with the organisation's code typed in lower case, naming the session.
    std::string lower = orgCode;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // If the code were AB12CD34, this would send " ab12cd34 ": neither case nor outer blanks may
    // matter. The session id beside the organisation's code picks the one session to assign, and
    // the reply names it.
    Json enrolled = data(rpc(member, "enroll_device_for_session",
                             Json{{"p_event_id", sessionId},
                                  {"p_code", " " + lower + " "},
                                  {"p_device_name", "Lab PC 4"},
                                  {"p_platform", "windows"}}));
    ASSERT_EQ(enrolled.size(), 1u);
    EXPECT_EQ(enrolled[0]["org_id"], orgId);
    EXPECT_EQ(enrolled[0]["org_name"], "Riverside School");
    EXPECT_EQ(enrolled[0]["event_id"], sessionId);
    EXPECT_EQ(enrolled[0]["event_name"], "Exam week");
    // The server chooses the device id; the member sent just a name and a platform. Heartbeats,
    // reports and leaving all refer to the device by this id.
    const std::string deviceId = enrolled[0]["device_id"];

    // What the member reads: the organisation's sessions, its own assignment and device; not the
    // organisation row with its code.
    Json sessions = selectRows(member, "org_events", Json::array({Json{{"column", "org_id"}, {"op", "eq"}, {"value", orgId}}}));
    ASSERT_EQ(sessions.size(), 1u);
    // The member's device needs the block list to enforce it, so the list must reach the member
    // just as the creator set it.
    EXPECT_EQ(sessions[0]["blocked_apps"], policy["blocked_apps"]);
    Json assigned = selectRows(member, "org_event_devices",
                               Json::array({Json{{"column", "device_id"}, {"op", "eq"}, {"value", deviceId}}}));
    ASSERT_EQ(assigned.size(), 1u);
    EXPECT_EQ(assigned[0]["event_id"], sessionId);
    EXPECT_EQ(selectRows(member, "org_devices").size(), 1u);
    // The select succeeds but is empty. The member learns the organisation's name from the
    // enrolment reply, not from this row.
    EXPECT_TRUE(selectRows(member, "organizations").empty());

    // A stranger sees nothing of the organisation.
    for (const char* t : {"organizations", "org_devices", "org_events", "org_event_devices", "org_enforcement_events"})
        EXPECT_TRUE(selectRows(stranger, t).empty()) << t;

    // Heartbeat on its own row; a session change or the organisation's deletion changes nothing.
    ASSERT_EQ(update(member, "org_devices", deviceId,
                     Json{{"last_seen_at", "2026-03-02T10:00:00+01:00"}, {"enforcement_ready", true}, {"platform", "windows"}})
                  .status,
              200);
    // 10:00 at one hour ahead of UTC is read back as 09:00 UTC. Reading it as the creator also
    // shows that the creator sees the devices of members.
    EXPECT_EQ(selectRows(admin, "org_devices")[0]["last_seen_at"], "2026-03-02T09:00:00.000Z");
    // The member can read this session but not change it. The answer is still 200, as for a filter
    // that meets no row; the comparison with policy below proves that the block list stayed.
    EXPECT_EQ(update(member, "org_events", sessionId, Json{{"blocked_apps", Json::array()}}).status, 200);
    EXPECT_EQ(update(stranger, "org_devices", deviceId, Json{{"enforcement_ready", false}}).status, 200);
    // Here the row is the member's own, so there is nothing to hide and the refusal is open: a
    // device can't be moved to another organisation by an update.
    EXPECT_EQ(update(member, "org_devices", deviceId, Json{{"org_id", "elsewhere"}}).status, 403);
    EXPECT_EQ(remove(member, "organizations", orgId).status, 200);
    EXPECT_EQ(remove(stranger, "organizations", orgId).status, 200);
    // These reads as the creator are the real proof for the writes above, whose status was 200
    // although they had no right to the rows.
    EXPECT_EQ(selectRows(admin, "org_events")[0]["blocked_apps"], policy["blocked_apps"]);
    EXPECT_EQ(selectRows(admin, "org_devices")[0]["enforcement_ready"], true);
    EXPECT_EQ(count("SELECT COUNT(*) FROM organizations"), 1);
    // The count was 0 when the organisation was made and follows the enrolment.
    EXPECT_EQ(data(rpc(admin, "list_organizations", Json::object()))[0]["device_count"], 1);
    EXPECT_TRUE(data(rpc(member, "list_organizations", Json::object())).empty());

    // Two violations become two events the admin sees; the server names and dates them.
    for (const char* app : {"steam.exe", "discord.exe"}) {
        auto r = report(member, orgId, deviceId, sessionId, app);
        // Stops at the first failed report, because the checks below expect exactly two events.
        ASSERT_EQ(r.status, 200) << r.body;
    }
    // A window start written with an offset compares as an instant.
    Json events = selectRows(admin, "org_enforcement_events",
                             Json::array({Json{{"column", "org_id"}, {"op", "eq"}, {"value", orgId}},
                                          Json{{"column", "occurred_at"}, {"op", "gte"}, {"value", "2020-01-01T02:00:00+05:00"}}}));
    // The lower bound, 02:00 at five hours ahead, is 21:00 UTC on the last day of 2019, so both
    // new events lie after it.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["user_id"], member.id);
    // The report carried no time, so this one was set by the server, in the same UTC form as the
    // other instants.
    EXPECT_EQ(events[0]["occurred_at"].get<std::string>().back(), 'Z');
    // A bound far in the future must meet nothing, which shows that the filter on the time is
    // applied and not just accepted.
    EXPECT_TRUE(selectRows(admin, "org_enforcement_events",
                           Json::array({Json{{"column", "occurred_at"}, {"op", "gte"}, {"value", "2999-01-01T00:00:00Z"}}}))
                    .empty());
    // Both reports listed this session in managed_session_ids, so a filter on the content of that
    // list has to find both.
    Json bySession = selectRows(admin, "org_enforcement_events",
                                Json::array({Json{{"column", "managed_session_ids"}, {"op", "cs"}, {"value", {sessionId}}}}));
    EXPECT_EQ(bySession.size(), 2u);

    // Reports only for one's own device of that organisation.
    auto forged = client->query(Json{{"table", "org_enforcement_events"},
                                     {"action", "insert"},
                                     {"values", Json{{"org_id", orgId}, {"device_id", deviceId}, {"event_type", "terminated"}}}},
                                stranger.token);
    // The organisation and device ids are real; only the token is wrong for them. An insert has no
    // filter that could simply meet nothing, so it is refused openly.
    EXPECT_EQ(forged.status, 403) << forged.body;

    // Removal and leaving: the creator removes, the device's user leaves; nobody else does either.
    EXPECT_EQ(rpc(stranger, "remove_org_device", Json{{"p_device_id", deviceId}}).status, 403);
    // Two procedures share the work, and neither stands in for the other: the member may not
    // remove even its own device this way, and the creator may not leave on the member's behalf.
    EXPECT_EQ(rpc(member, "remove_org_device", Json{{"p_device_id", deviceId}}).status, 403);
    EXPECT_EQ(rpc(admin, "leave_org_device", Json{{"p_device_id", deviceId}}).status, 403);
    EXPECT_EQ(data(rpc(member, "leave_org_device", Json{{"p_device_id", deviceId}})), true);
    // Leaving a second time is no error: the call succeeds and answers false because the row is
    // already gone, so a client may repeat it.
    EXPECT_EQ(data(rpc(member, "leave_org_device", Json{{"p_device_id", deviceId}})), false);
    EXPECT_TRUE(selectRows(admin, "org_devices").empty());
    // The assignments go with the device, so none is left pointing at a row that no longer exists.
    EXPECT_TRUE(selectRows(admin, "org_event_devices").empty());

    // The creator deletes the organisation and everything of it goes.
    auto gone = remove(admin, "organizations", orgId);
    ASSERT_EQ(gone.status, 200) << gone.body;
    // Counted in the store, because an empty select could also mean that rows are still there but
    // hidden from the account.
    for (const char* t : {"organizations", "org_devices", "org_events", "org_event_devices", "org_enforcement_events"})
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
}

// One organisation goes through the whole test, so the counts carry over: a's single seat is what
// fills the limit later on.
TEST_P(OrganizationsTest, CodesChooseTheSessionsAndTheSeatLimitHolds) {
    auto admin = createAccount(*server, *client, "seats@example.org");
    auto a = createAccount(*server, *client, "a@example.org");
    auto b = createAccount(*server, *client, "b@example.org");
    Json org = createOrg(admin, "Office");
    const std::string orgId = org["id"];
    Json first = createSession(admin, orgId, "Mornings");
    // Both sessions must exist before the first enrolment, since the assignment counts below,
    // first one and then two, rest on them.
    Json second = createSession(admin, orgId, "Evenings");

    // A session's code assigns that session only.
    Json bySession = data(rpc(a, "enroll_device_for_session",
                              Json{{"p_code", second["enroll_code"]}, {"p_device_name", "Laptop"}, {"p_platform", "windows"}}));
    ASSERT_EQ(bySession.size(), 1u);
    // The request named no session; the server found it from the code alone.
    EXPECT_EQ(bySession[0]["event_id"], second["id"]);
    const std::string deviceA = bySession[0]["device_id"];
    EXPECT_EQ(selectRows(a, "org_event_devices").size(), 1u);

    // The same user again keeps its one row (and seat), under whichever device name; the organisation's
    // code assigns every session.
    Json again = data(rpc(a, "enroll_device_for_session",
                          Json{{"p_code", org["enroll_code"]}, {"p_device_name", "Laptop"}, {"p_platform", "windows"}}));
    EXPECT_EQ(again[0]["device_id"], deviceA);
    // The organisation's code without a session id singles out no session, so the reply has no
    // event_id to give.
    EXPECT_FALSE(again[0].contains("event_id"));
    // Evenings was assigned before and Mornings is added: two rows, not three, so the session
    // already assigned isn't assigned twice.
    EXPECT_EQ(selectRows(a, "org_event_devices").size(), 2u);
    for (const char* name : {"Desktop", "Lab PC 2", "Lab PC 3"}) {
        // The platform is left out here, which an enrolment accepts. Each call renames the one
        // device instead of adding another.
        Json other = data(rpc(a, "enroll_device_for_session", Json{{"p_code", org["enroll_code"]}, {"p_device_name", name}}));
        EXPECT_EQ(other[0]["device_id"], deviceA) << name;
    }
    Json seats = selectRows(a, "org_devices");
    ASSERT_EQ(seats.size(), 1u);
    // The last name sent wins. After five enrolments under four names there is still one device
    // row and one seat in use.
    EXPECT_EQ(seats[0]["device_name"], "Lab PC 3");
    EXPECT_EQ(data(rpc(admin, "list_organizations", Json::object()))[0]["device_count"], 1);

    // A session code with another session's id, or an unknown session, is refused.
    auto mismatch = rpc(a, "enroll_device_for_session",
                        Json{{"p_event_id", first["id"]}, {"p_code", second["enroll_code"]}, {"p_device_name", "Laptop"}});
    // The id and the code are both real and of the same organisation; it is only the pair that
    // doesn't fit.
    EXPECT_EQ(mismatch.status, 400);
    EXPECT_EQ(mismatch.json()["message"], "This code belongs to another session.");

    // At the limit a new device is refused with a readable message; a known device still re-enrols.
    {
        // Sets the limit to the number of seats already taken. The braces end the lease before the
        // next request, so the test holds no connection while the server works. There is no WHERE
        // because this organisation is the only one.
        auto lease = server->server().context().store->acquire();
        lease->exec("UPDATE organizations SET device_limit = 1");
    }
    auto full = rpc(b, "enroll_device_for_session", Json{{"p_code", org["enroll_code"]}, {"p_device_name", "Desk"}});
    // One seat of one is taken. The code itself is right, so the answer is a conflict, 409, and
    // not the 400 that a wrong code gets.
    EXPECT_EQ(full.status, 409) << full.body;
    // The number in the message has to be the limit just set, not a fixed text.
    EXPECT_NE(full.json()["message"].get<std::string>().find("device limit (1 devices)"), std::string::npos);
    EXPECT_EQ(data(rpc(a, "enroll_device_for_session", Json{{"p_code", org["enroll_code"]}, {"p_device_name", "Laptop"}}))[0]["device_id"],
              deviceA);
    // After the creator removes a device, its seat is free again.
    EXPECT_EQ(data(rpc(admin, "remove_org_device", Json{{"p_device_id", deviceA}})), true);
    // The same request that was refused with 409 now succeeds, as no seat is in use. The
    // organisation's code also assigns b to both sessions, which gives the deletion below
    // something to take away.
    EXPECT_EQ(rpc(b, "enroll_device_for_session", Json{{"p_code", org["enroll_code"]}, {"p_device_name", "Desk"}}).status, 200);

    // Deleting a session takes its assignments; only the creator may.
    EXPECT_EQ(remove(b, "org_events", first["id"]).status, 200);
    // b is enrolled and may read the sessions, yet its delete answered 200 and took nothing: both
    // are still there.
    EXPECT_EQ(count("SELECT COUNT(*) FROM org_events"), 2);
    ASSERT_EQ(remove(admin, "org_events", first["id"]).status, 200);
    // b's enrolment had made an assignment to this session, so the zero comes from the deletion
    // and not from a table that was empty all along.
    EXPECT_EQ(count("SELECT COUNT(*) FROM org_event_devices WHERE event_id = '" + first["id"].get<std::string>() + "'"), 0);
}

// A write whose filters meet only rows of an organisation the caller may not change answers exactly
// as one that meets nothing, and changes nothing: no answer tells whether a foreign row matched.
TEST_P(OrganizationsTest, WritesThatMeetOnlyForeignRowsAnswerAsIfNothingMatched) {
    // Four roles: admin owns the organisation, other owns the device and the report aimed at,
    // member is enrolled but owns neither, and stranger has no tie to it.
    auto admin = createAccount(*server, *client, "victim@example.org");
    auto member = createAccount(*server, *client, "member@example.org");
    auto other = createAccount(*server, *client, "other-member@example.org");
    auto stranger = createAccount(*server, *client, "stranger@example.org");
    Json org = createOrg(admin, "Target");
    const std::string orgId = org["id"];
    const std::string code = org["enroll_code"];
    Json session = createSession(admin, orgId, "Exams");
    const std::string sessionId = session["id"];
    auto enrol = [&](const Account& a, const char* name) {
        return data(rpc(a, "enroll_device_for_session", Json{{"p_code", code}, {"p_device_name", name}}))[0]["device_id"]
            .get<std::string>();
    };
    // The id isn't kept: the enrolment matters only because it lets this account read the
    // sessions, and reading must not give it the right to write.
    enrol(member, "Mine");
    const std::string otherDevice = enrol(other, "Theirs");
    ASSERT_EQ(client->query(Json{{"table", "org_enforcement_events"},
                                 {"action", "insert"},
                                 {"values", Json{{"org_id", orgId}, {"device_id", otherDevice}, {"event_type", "terminated"}}}},
                            other.token)
                  .status,
              200);
    // The id is fetched by the reporter's own select, which also shows that a member can read what
    // it reported.
    const std::string reportId = selectRows(other, "org_enforcement_events")[0]["id"];
    // Joins all cells of the five tables into one text. The ORDER BY is needed because a store may
    // return rows in any order, and the two texts could then differ with nothing changed.
    auto snapshot = [&] {
        std::string all;
        for (const char* t : {"organizations", "org_devices", "org_events", "org_event_devices", "org_enforcement_events"}) {
            auto lease = server->server().context().store->acquire();
            for (const auto& row : lease->exec(std::string("SELECT * FROM ") + t + " ORDER BY 1, 2").rows)
                for (const auto& cell : row) all += cell.asText() + "|";
        }
        return all;
    };
    const std::string before = snapshot();

    auto eq = [](const char* column, const std::string& value) {
        return Json{{"column", column}, {"op", "eq"}, {"value", value}};
    };
    // Per table: a filter that meets only a foreign row, the same filter meeting nothing, and values a
    // client may set there.
    struct Target {
        const char* table;
        // foreign and none must use the same columns and operators and differ in the value alone;
        // otherwise a difference in the answers could come from the form of the filter.
        Json foreign, none, values;
    };
    // In the second entry the bound is the code's own first character, which the code always
    // reaches, and then nine Zs, which sort after any code of eight characters. Different answers
    // would let a moving bound narrow the code down.
    const std::vector<Target> targets = {
        {"organizations", Json::array({eq("id", orgId)}), Json::array({eq("id", "no-such-org")}), Json{{"name", "Mine now"}}},
        // The code oracle: the creator and a lower bound on the code.
        {"organizations",
         Json::array({eq("created_by", admin.id), Json{{"column", "enroll_code"}, {"op", "gte"}, {"value", code.substr(0, 1)}}}),
         Json::array({eq("created_by", admin.id), Json{{"column", "enroll_code"}, {"op", "gte"}, {"value", "ZZZZZZZZZ"}}}),
         Json{{"name", "Mine now"}}},
        {"org_devices", Json::array({eq("id", otherDevice)}), Json::array({eq("id", "no-such-device")}),
         Json{{"device_name", "Hijacked"}}},
        {"org_events", Json::array({eq("id", sessionId)}), Json::array({eq("id", "no-such-session")}), Json{{"name", "Renamed"}}},
        {"org_event_devices", Json::array({eq("device_id", otherDevice)}), Json::array({eq("device_id", "no-such-device")}),
         Json{{"created_at", "2026-01-01T00:00:00Z"}}},
        {"org_enforcement_events", Json::array({eq("id", reportId)}), Json::array({eq("id", "no-such-report")}),
         Json{{"event_type", "forged"}}},
    };
    // Both accounts run through six targets, two actions and two settings of returning: 48 pairs,
    // 96 requests. With returning set, the reply would show rows if any had been met.
    for (const Account* who : {&stranger, &member}) {
        for (const auto& t : targets) {
            for (const char* action : {"update", "delete"}) {
                for (bool returning : {false, true}) {
                    auto doc = [&](const Json& filters) {
                        Json d{{"table", t.table}, {"action", action}, {"filters", filters}, {"returning", returning}};
                        if (std::string(action) == "update") d["values"] = t.values;
                        return d;
                    };
                    auto hit = client->query(doc(t.foreign), who->token);
                    auto miss = client->query(doc(t.none), who->token);
                    const std::string what = who->email + " " + action + " " + t.table + " " + t.foreign.dump();
                    // No particular status is asked for, just the same one for both. What it is
                    // may differ between tables and actions.
                    EXPECT_EQ(hit.status, miss.status) << what << ": " << hit.body;
                    EXPECT_EQ(hit.body, miss.body) << what;
                    // Two equal server errors would pass the comparisons above, so those are ruled
                    // out here.
                    EXPECT_LT(hit.status, 500) << what;
                }
            }
        }
    }
    // One comparison covers all the requests; if it fails, the loop has to be narrowed to find the
    // write that got through.
    EXPECT_EQ(snapshot(), before);

    // Members read their sessions but no enrolment code; the creator reads them all.
    Json seen = selectRows(member, "org_events");
    ASSERT_EQ(seen.size(), 1u);
    // The row is visible and only its code is held back, since the code would let its reader enrol
    // others.
    EXPECT_TRUE(seen[0]["enroll_code"].is_null()) << seen;
    // Nor does a filter on the code tell it.
    EXPECT_TRUE(selectRows(member, "org_events", Json::array({eq("enroll_code", session["enroll_code"])})).empty());
    EXPECT_TRUE(selectRows(member, "org_events", Json::array({Json{{"column", "enroll_code"}, {"op", "gte"}, {"value", ""}}}))
                    .empty());
    // Nor the order of the rows: sorted by the code beside sessions of its own organisation (whose codes
    // it reads), the foreign session comes last either way, as a row without a code does.
    Json own = createOrg(member, "Own");
    for (int k = 0; k < 4; ++k) createSession(member, own["id"], "Own " + std::to_string(k));
    // Sorted by its real code, a row that is last in ascending order would come first in
    // descending order, so being last both ways shows that the code plays no part. The stores'
    // defaults don't give this: SQLite puts nulls first when ascending, PostgreSQL when
    // descending.
    for (bool ascending : {true, false}) {
        Json order = Json::array({Json{{"column", "enroll_code"}, {"ascending", ascending}}});
        Json sorted = data(client->query(Json{{"table", "org_events"},
                                              {"action", "select"},
                                              {"columns", "id,enroll_code"},
                                              {"order", order}},
                                         member.token));
        // Four sessions of the member's own organisation and the one it is enrolled in.
        ASSERT_EQ(sorted.size(), 5u) << sorted;
        EXPECT_EQ(sorted.back()["id"], sessionId) << "ascending " << ascending << ": " << sorted;
        // Leaves out the last row, the foreign one. Writing k + 1 < size() avoids size() - 1,
        // which would wrap around for an empty list.
        for (std::size_t k = 0; k + 1 < sorted.size(); ++k)
            EXPECT_TRUE(sorted[k]["enroll_code"].is_string()) << sorted;
    }
    EXPECT_EQ(selectRows(admin, "org_events")[0]["enroll_code"], session["enroll_code"]);
}

TEST_P(OrganizationsTest, BadParametersAndValuesAreRefusedWithoutChangingAnything) {
    auto admin = createAccount(*server, *client, "bad@example.org");
    auto other = createAccount(*server, *client, "other@example.org");
    Json org = createOrg(admin, "Club");
    const std::string orgId = org["id"];
    Json session = createSession(admin, orgId, "Practice");
    const std::string sessionId = session["id"];

    // who points to one of the accounts above, which must outlive the list; what is the text that
    // names the case when it fails.
    struct Case {
        const char* what;
        const Account* who;
        std::string procedure;
        Json params;
        long status;
    };
    // The calls otherwise use real ids and codes, so the status can be put down to the fault
    // named. Bad input answers 400; the session for a foreign organisation is well formed, so it
    // answers 403 for want of rights.
    const std::vector<Case> calls = {
        {"empty organisation name", &admin, "create_organization", Json{{"p_name", "   "}}, 400},
        {"name of another kind", &admin, "create_organization", Json{{"p_name", 5}}, 400},
        {"unknown code", &other, "enroll_device_for_session", Json{{"p_code", "ZZZZZZZZ"}, {"p_device_name", "PC"}}, 400},
        {"code shaped as SQL", &other, "enroll_device_for_session",
         Json{{"p_code", "' OR 1=1 --"}, {"p_device_name", "PC"}}, 400},
        {"no device name", &other, "enroll_device_for_session", Json{{"p_code", org["enroll_code"]}, {"p_device_name", ""}}, 400},
        {"session of a foreign organisation", &other, "create_org_event", Json{{"p_org_id", orgId}, {"p_name", "Mine"}}, 403},
        {"unreadable start", &admin, "create_org_event",
         Json{{"p_org_id", orgId}, {"p_name", "Later"}, {"p_starts_at", "next monday"}}, 400},
        {"end before start", &admin, "create_org_event",
         Json{{"p_org_id", orgId}, {"p_name", "Back"}, {"p_starts_at", "2026-05-02T00:00:00Z"}, {"p_ends_at", "2026-05-01T00:00:00Z"}},
         400},
    };
    for (const auto& c : calls) {
        auto r = rpc(*c.who, c.procedure, c.params);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        // Every refusal must carry a message, whatever its status.
        EXPECT_TRUE(r.json().contains("message")) << c.what;
    }

    // Caller, session and route are right in all of these, which leaves the value or the column as
    // the cause. The same creator's valid policy is accepted in the first test.
    const std::vector<std::pair<const char*, Json>> policies = {
        {"a day after Saturday", Json{{"days", {0, 7}}}},
        {"a start time past midnight", Json{{"start_time", "25:00"}}},
        {"a site that is no host", Json{{"blocked_sites", {"you tube.com"}}}},
        {"a program name with a separator", Json{{"blocked_apps", {"a.exe|b.exe"}}}},
        {"a column the client may not set", Json{{"enroll_code", "AAAAAAAA"}}},
    };
    for (const auto& [what, values] : policies) {
        auto r = update(admin, "org_events", sessionId, values);
        // Any status from 400 to 499 will do, as the exact one isn't part of the rule.
        EXPECT_GE(r.status, 400) << what << ": " << r.body;
        EXPECT_LT(r.status, 500) << what;
    }
    Json kept = selectRows(admin, "org_events")[0];
    EXPECT_EQ(kept["enroll_code"], session["enroll_code"]);
    // A session starts with no days. Had the list {0, 7} been stored in part, the 0 would show
    // here.
    EXPECT_EQ(kept["days"], Json::array());
    EXPECT_EQ(count("SELECT COUNT(*) FROM organizations"), 1);
    // Among the refused calls are enrolments, one of them with the right code; none may leave a
    // device behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM org_devices"), 0);

    // Rows of these tables are written only by the procedures (and reports by enrolled devices).
    auto direct = client->query(
        Json{{"table", "organizations"}, {"action", "insert"}, {"values", Json{{"id", "x"}, {"name", "Fake"}}}}, other.token);
    EXPECT_EQ(direct.status, 403);
    auto upsert = client->query(Json{{"table", "org_devices"},
                                     {"action", "upsert"},
                                     {"values", Json{{"id", "d"}, {"org_id", orgId}, {"user_id", other.id}}}},
                                other.token);
    // Naming oneself as the user and a real organisation doesn't help: a device row comes from
    // enrolling with a code, which is also where the seat limit is checked.
    EXPECT_EQ(upsert.status, 403);
}

TEST_P(OrganizationsTest, DeletingTheCreatorsAccountTakesItsOrganisationsWithIt) {
    auto admin = createAccount(*server, *client, "leaving@example.org");
    auto member = createAccount(*server, *client, "staying@example.org");
    Json org = createOrg(admin, "Short-lived");
    createSession(admin, org["id"], "Only");
    // Gives the organisation a device and an assignment of another user, so that the counts below
    // show rows being taken and not tables that were always empty.
    ASSERT_EQ(rpc(member, "enroll_device_for_session", Json{{"p_code", org["enroll_code"]}, {"p_device_name", "PC"}}).status, 200);
    // The account's own address is sent along with the token as the confirmation.
    auto del = client->post("/api/v1/functions/delete-account", Json{{"confirm_email", admin.email}}, admin.token);
    ASSERT_EQ(del.json()["success"], true) << del.body;
    // No violation was reported in this test, so the table of reports is left out: its zero would
    // prove nothing.
    for (const char* t : {"organizations", "org_devices", "org_events", "org_event_devices"})
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
    // The member's own account and sign-in live on: the select is accepted and finds no device.
    EXPECT_TRUE(selectRows(member, "org_devices").empty());
}

// A member under an exam session deletes her account: her profile, sign-ins, device rows and
// assignments go; the organisation keeps her enforcement events, with nothing that names her, and no
// account, a new one with her address among them, reads them as its own.
TEST_P(OrganizationsTest, AMemberWhoDeletesHerAccountLeavesTheOrganisationItsRecordWithoutHerName) {
    auto admin = createAccount(*server, *client, "admin@example.org");
    auto ada = createAccount(*server, *client, "ada.lovelace@example.org");
    auto other = createAccount(*server, *client, "other@example.org");
    Json org = createOrg(admin, "Riverside");
    const std::string orgId = org["id"];
    Json exam = createSession(admin, orgId, "Exam");
    const std::string examId = exam["id"];
    // Sends the session's id together with the session's own code, a pair that fits, unlike the
    // mixed pair refused in the seat test.
    auto enrol = [&](const Account& a, const std::string& device) {
        Json row = data(
            rpc(a, "enroll_device_for_session",
                Json{{"p_event_id", examId}, {"p_code", exam["enroll_code"]}, {"p_device_name", device}}));
        return row[0]["device_id"].get<std::string>();
    };
    // The name of the device holds her name too, so it is one more text that must not survive in
    // the events.
    const std::string adaDevice = enrol(ada, "Ada Lovelace's laptop");
    const std::string otherDevice = enrol(other, "Lab PC 2");
    using Report = std::tuple<const Account*, std::string, Json, Json>;
    // Her three reports cover a Unix path, a Windows path and no program at all; both paths
    // contain her user name. The fourth is another member's and must come through unchanged.
    const std::vector<Report> reports = {{&ada, adaDevice, "steam.exe", "/home/ada/.local/share/Steam/steam"},
                                         {&ada, adaDevice, "Discord", "C:\\Users\\ada\\AppData\\Discord.exe"},
                                         {&ada, adaDevice, nullptr, nullptr},
                                         {&other, otherDevice, "steam.exe", "steam.exe"}};
    for (const auto& [a, device, app, package] : reports) {
        auto r = report(*a, orgId, device, examId, app, package);
        EXPECT_EQ(r.status, 200) << r.body;
    }
    // Her own data besides: a profile row.
    ASSERT_EQ(client
                  ->query(Json{{"table", "profiles"},
                               {"action", "upsert"},
                               {"values", Json{{"id", ada.id}, {"name", "Ada Lovelace"}}}},
                          ada.token)
                  .status,
              200);
    // Nobody marks an event as a deleted member's, nor writes one in another's name.
    auto marked = client->query(Json{{"table", "org_enforcement_events"},
                                     {"action", "insert"},
                                     {"values", Json{{"org_id", orgId},
                                                     {"device_id", otherDevice},
                                                     {"user_id", other.id},
                                                     {"event_type", "terminated"},
                                                     {"member_deleted", true}}}},
                                other.token);
    // Only the server sets this mark; a client that sends it is refused even for its own device.
    EXPECT_EQ(marked.status, 400) << marked.body;
    // An empty user_id is what the events of a deleted member carry, so accepting it here would
    // let a live member's report pass for one of those.
    auto forged = client->query(Json{{"table", "org_enforcement_events"},
                                     {"action", "insert"},
                                     {"values", Json{{"org_id", orgId},
                                                     {"device_id", otherDevice},
                                                     {"user_id", ""},
                                                     {"event_type", "terminated"}}}},
                                other.token);
    EXPECT_GE(forged.status, 400) << forged.body;
    EXPECT_LT(forged.status, 500);

    auto del =
        client->post("/api/v1/functions/delete-account", Json{{"confirm_email", ada.email}}, ada.token);
    ASSERT_EQ(del.json()["success"], true) << del.body;
    // Bound as a parameter in the counts below. It is her id from before the deletion, as nothing
    // in the store holds it afterwards.
    const server::Cell id = server::Cell::of(ada.id);
    auto countOf = [&](const std::string& sql) {
        auto lease = server->server().context().store->acquire();
        return lease->exec(sql, {id}).rows[0][0].asInt();
    };
    EXPECT_EQ(countOf("SELECT COUNT(*) FROM users WHERE id = ?"), 0);
    EXPECT_EQ(countOf("SELECT COUNT(*) FROM sessions WHERE user_id = ?"), 0);
    EXPECT_EQ(countOf("SELECT COUNT(*) FROM profiles WHERE id = ?"), 0);
    EXPECT_EQ(countOf("SELECT COUNT(*) FROM org_devices WHERE user_id = ?"), 0);
    EXPECT_EQ(countOf("SELECT COUNT(*) FROM org_event_devices WHERE user_id = ?"), 0);
    // No event carries her id any more, while the admin still finds all four below: the rows were
    // kept and their user_id was changed.
    EXPECT_EQ(countOf("SELECT COUNT(*) FROM org_enforcement_events WHERE user_id = ?"), 0);
    EXPECT_EQ(select(ada, "profiles").status, 401) << "her sign-in ended with her account";

    // The admin: one device left, all four events, hers marked and without her.
    Json devices = selectRows(admin, "org_devices");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["id"], otherDevice);
    Json events = selectRows(admin, "org_enforcement_events",
                             Json::array({Json{{"column", "org_id"}, {"op", "eq"}, {"value", orgId}}}));
    ASSERT_EQ(events.size(), 4u);
    // The order of the events isn't relied on. A multiset, unlike a set, also shows if one name
    // turned up twice.
    std::multiset<std::string> packages;
    int deleted = 0;
    for (const Json& e : events) {
        // For events of living members the mark is null, which doesn't equal true, so those take
        // the branch below.
        const bool hers = e["member_deleted"] == true;
        deleted += hers;
        if (!hers) {
            EXPECT_EQ(e["user_id"], other.id);
            EXPECT_TRUE(e["member_deleted"].is_null()) << e.dump();
            continue;
        }
        // Empty text rather than null, and no account has an empty id, so nobody can match these
        // events as their own.
        EXPECT_EQ(e["user_id"], "");
        // The session ids name no person and must stay, or the admin's filter by session would
        // lose her events.
        EXPECT_EQ(e["managed_session_ids"], Json::array({examId}));
        // Searches the whole row as text, so that a column not thought of here is covered as well.
        // "home" and "Users" would give away a path that was kept whole.
        const std::string text = e.dump();
        for (const std::string& personal : {std::string("Ada"), std::string("Lovelace"), std::string("home"),
                                            std::string("Users"), ada.id, ada.email})
            EXPECT_EQ(text.find(personal), std::string::npos) << personal << " in " << text;
        // A missing program is noted as the word "null", so that the comparison below also covers
        // the report without one.
        packages.insert(e["package_name"].is_null() ? "null" : e["package_name"].get<std::string>());
    }
    EXPECT_EQ(deleted, 3);
    // Both paths are reduced to a bare program name in lower case: the one ending in Steam/steam
    // becomes steam.exe, the one ending in Discord.exe becomes discord.exe. The missing one stays
    // missing.
    EXPECT_EQ(packages, (std::multiset<std::string>{"steam.exe", "discord.exe", "null"}));
    Json analytics =
        selectRows(admin, "org_enforcement_events",
                   Json::array({Json{{"column", "managed_session_ids"}, {"op", "cs"}, {"value", {examId}}}}));
    EXPECT_EQ(analytics.size(), 4u);

    // A new account with her address reads nothing of it, and cannot enrol into her old row.
    auto again = createAccount(*server, *client, ada.email);
    // Ownership hangs on the id and not on the address, so the same address with a new id must
    // find nothing of the old account.
    EXPECT_NE(again.id, ada.id);
    EXPECT_TRUE(selectRows(again, "org_enforcement_events").empty());
    EXPECT_TRUE(selectRows(again, "org_devices").empty());
    // The other member still reads its one report, so clearing her events left those of others
    // alone.
    EXPECT_TRUE(selectRows(other, "org_enforcement_events").size() == 1u);
    // The admin still deletes the organisation with all of it.
    ASSERT_EQ(remove(admin, "organizations", orgId).status, 200);
    // The events without a user belong to the organisation and go with it, just as the rest do.
    EXPECT_EQ(count("SELECT COUNT(*) FROM org_enforcement_events"), 0);
}

// The bodies of TEST_P run only where their suite is instantiated, so without this line none of
// these tests would run. It has to stay after the class.
TAVIX_ON_BOTH_STORAGES(OrganizationsTest);

}  // namespace
}  // namespace tavix::testsupport
