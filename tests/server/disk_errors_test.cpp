// A full disk (or quota) that SQLite meets is PostgreSQL's disk_full (53100), which the server
// answers with 503 and Retry-After, whether SQLite says SQLITE_FULL or an I/O error whose errno is
// ENOSPC or EDQUOT, whichever call met it; any other I/O error is no full disk. SQLite's calls are
// failed on purpose by a VFS that wraps the default one.
#include <sqlite3.h>

#include <cerrno>

#include "tests/server/server_fixture.h"
#include "tests/support/failing_vfs.h"

namespace tavix::testsupport {
namespace {

using server::Cell;
using Call = FailingVfs::Call;

// The SQLSTATE of the first failure of a write to a table of the file, "" when none failed.
std::string writeState(const std::string& file) {
    try {
        auto store = server::openSqliteStore(file, 1, 1);
        server::inTransaction(*store, [](server::Connection& c) {
            c.exec("INSERT INTO t (x) VALUES (?)", {Cell::of(std::string(5000, 'x'))});
        });
        return "";
    } catch (const server::StoreError& e) {
        return e.sqlState().empty() ? "(none)" : e.sqlState();
    }
}

TEST(SqliteDiskErrors, AFullDiskIsDiskFullWhicheverCallMetIt) {
    FailingVfs& vfs = FailingVfs::instance();
    struct Case {
        const char* what;
        Call call;
        int resultCode, systemErrno;
        bool full;
    } cases[] = {
        {"SQLITE_FULL", Call::Write, SQLITE_FULL, 0, true},
        {"IOERR_WRITE with ENOSPC", Call::Write, SQLITE_IOERR_WRITE, ENOSPC, true},
        {"IOERR_FSYNC with EDQUOT", Call::Sync, SQLITE_IOERR_FSYNC, EDQUOT, true},
        {"CANTOPEN with ENOSPC", Call::Open, SQLITE_CANTOPEN, ENOSPC, true},
        {"IOERR_WRITE with EDQUOT", Call::Write, SQLITE_IOERR_WRITE, EDQUOT, true},
        {"IOERR with EIO", Call::Write, SQLITE_IOERR, EIO, false},
        {"IOERR_FSYNC with EIO", Call::Sync, SQLITE_IOERR_FSYNC, EIO, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir{"tavix-disk"};
        const std::string file = (dir.path() / "t.db").string();
        {
            auto store = server::openSqliteStore(file, 1, 1);
            store->acquire()->exec("CREATE TABLE t (x TEXT)");
        }
        // A write meets the failure as it commits; an open, as a new connection opens the log.
        vfs.fail(c.call, c.resultCode, c.systemErrno, c.call == Call::Open ? file + "-wal" : file);
        const std::string state = writeState(file);
        EXPECT_GT(vfs.failed(), 0) << "the call was never made";
        vfs.clear();
        EXPECT_NE(state, "") << "the write did not fail";
        EXPECT_EQ(state == "53100", c.full) << state;
        // Nothing failed stays broken: the next write is stored.
        EXPECT_EQ(writeState(file), "");
    }
}

// End to end: the real server on a disk whose writes fail with ENOSPC answers 503, with Retry-After
// and the word that it cannot store data now, while reads go on; and stores again once they work.
TEST(SqliteDiskErrors, TheServerAnswersAWriteThatMeetsENOSPCWith503) {
    FailingVfs& vfs = FailingVfs::instance();
    TestServer s(Storage::Sqlite);
    HttpsClient c(s.url(), s.caFile());
    const Account a = createAccount(s, c, "enospc@example.org");
    auto insert = [&](const std::string& id) {
        return c.query(Json{{"table", "focus_sessions"},
                            {"action", "insert"},
                            {"values", Json{{"id", id}, {"user_id", a.id}, {"duration_minutes", 25}}}},
                       a.token);
    };
    ASSERT_EQ(insert("before").status, 200);
    vfs.fail(Call::Write, SQLITE_IOERR_WRITE, ENOSPC, s.dataDir().string());
    auto refused = insert("refused");
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(refused.json()["code"], "53100") << refused.body;
    EXPECT_NE(refused.body.find("cannot store data now"), std::string::npos) << refused.body;
    EXPECT_FALSE(refused.headers["retry-after"].empty());
    EXPECT_EQ(c.request("GET", "/api/auth/get-session", std::nullopt, a.token).status, 200);
    vfs.clear();
    EXPECT_EQ(insert("after").status, 200);
    auto rows = c.query(Json{{"table", "focus_sessions"}, {"action", "select"}, {"columns", "id"}}, a.token);
    EXPECT_EQ(rows.json()["data"].size(), 2u) << rows.body;
}

}  // namespace
}  // namespace tavix::testsupport
