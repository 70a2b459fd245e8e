// Reads sent one after another on a PostgreSQL link in pipeline mode: each gets its own rows in the
// order sent; a read that fails ends the reads after it in its segment only, and a statement whose
// preparation failed is prepared again; such a link never goes back to the pool.
#include <poll.h>

#include <optional>
#include <vector>

#include "server/store/store.h"
#include "tests/support/pg_cluster.h"

#include <gtest/gtest.h>

namespace tavix::testsupport {
namespace {

using server::Cell;
using server::Result;

TEST(PostgresPipeline, AFailedReadEndsOnlyTheRestOfItsSegment) {
    const std::string url = PgCluster::instance().createDatabase();
    {
        auto store = server::openStore(url, 1, 1);
        server::StoreUseScope use(server::StoreUse::Read);
        auto lease = store->acquire();
        ASSERT_TRUE(lease->enterPipeline());
        EXPECT_FALSE(lease->healthy());  // a pipelined link is not the pool's any more

        const std::string number = "SELECT ?::int";
        const std::string divide = "SELECT 10 / ?::int";
        const std::string broken = "SELECT no_such_column";
        const std::string plusOne = "SELECT ?::int + 1";
        struct Sent {
            const std::string& sql;
            std::vector<Cell> params;
            std::optional<std::string> expected;  // the one cell, or none for a read that fails
        };
        const std::vector<std::vector<Sent>> segments = {
            {{number, {Cell::of(std::int64_t{1})}, "1"},
             {divide, {Cell::of(std::int64_t{0})}, std::nullopt},  // division by zero
             {number, {Cell::of(std::int64_t{3})}, std::nullopt}},  // ended with it
            {{divide, {Cell::of(std::int64_t{5})}, "2"}},
            {{broken, {}, std::nullopt}, {number, {Cell::of(std::int64_t{7})}, std::nullopt}},
            {{broken, {}, std::nullopt}},  // prepared again, and refused again
            {{number, {Cell::of(std::int64_t{9})}, "9"}},
            // A statement whose preparation an earlier failure ended is prepared with its next read.
            {{divide, {Cell::of(std::int64_t{0})}, std::nullopt}, {plusOne, {Cell::of(std::int64_t{1})}, std::nullopt}},
            {{plusOne, {Cell::of(std::int64_t{4})}, "5"}},
        };
        std::vector<std::optional<std::string>> expected, got;
        auto take = [&](std::optional<Result> rows) {
            if (!rows) return got.push_back(std::nullopt);
            ASSERT_EQ(rows->rows.size(), 1u);
            got.push_back(rows->rows[0][0].asText());
        };
        // The first two segments go out together; each later one once the answers before it are in.
        for (std::size_t n = 0; n < segments.size(); ++n) {
            for (const auto& read : segments[n]) {
                ASSERT_TRUE(lease->queueRead(read.sql, read.params));
                expected.push_back(read.expected);
            }
            int flushed = 1;
            for (int k = 0; k < 1000 && flushed == 1; ++k) flushed = lease->flushReads();
            ASSERT_EQ(flushed, 0);
            if (n == 0) continue;
            for (int k = 0; k < 200 && got.size() < expected.size(); ++k) {
                pollfd p{lease->readSocket(), POLLIN, 0};
                ::poll(&p, 1, 50);
                ASSERT_TRUE(lease->takeReads(true, take));
            }
        }
        EXPECT_EQ(got, expected);
        // Nothing more comes.
        ASSERT_TRUE(lease->takeReads(true, take));
        EXPECT_EQ(got.size(), expected.size());
    }
    PgCluster::instance().dropDatabase(url);
}

}  // namespace
}  // namespace tavix::testsupport
