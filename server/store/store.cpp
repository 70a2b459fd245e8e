/*
 * Converts cells between owned, borrowed, integer and text forms, keeps two per-thread leasing
 * settings, and picks the database from the address. Each setting changes only through a scope
 * object that saves the value it found and puts it back, so scopes nest on a thread.
 */
#include "server/store/store.h"

#include <charconv>

namespace tavix::server {

std::int64_t Cell::asInt() const {
    return CellRef(*this).asInt();
}

std::int64_t CellRef::asInt() const {
    switch (kind) {
        case Cell::Kind::Int:
            return i;
        case Cell::Kind::Real:
            return static_cast<std::int64_t>(r);
        case Cell::Kind::Text: {
            std::int64_t v = 0;
            // Parsing stops at the first character that doesn't fit, so "12.7" gives 12; v stays 0
            // for text without a leading number or out of range.
            std::from_chars(s.data(), s.data() + s.size(), v);
            return v;
        }
        default:
            return 0;
    }
}

Cell CellRef::cell() const {
    Cell c;
    c.kind = kind;
    c.i = i;
    c.r = r;
    c.s = s;
    return c;
}

void Connection::each(const std::string& sql, const std::vector<Cell>& params, RowSink& sink) {
    const Result result = exec(sql, params);
    std::vector<CellRef> cells;
    for (const Row& row : result.rows) {
        // These cells point into result, which therefore has to outlive the sink's call; assign
        // reuses the vector's storage between rows.
        cells.assign(row.begin(), row.end());
        sink.row(cells.data(), cells.size());
    }
}

std::string Cell::asText() const {
    switch (kind) {
        case Kind::Int:
            return std::to_string(i);
        case Kind::Real: {
            char buf[64];
            // Writes the shortest digits that read back as the same double, with no terminating
            // zero, so res.ptr marks the end.
            auto res = std::to_chars(buf, buf + sizeof buf, r);
            return std::string(buf, res.ptr);
        }
        case Kind::Text:
            return s;
        default:
            return {};
    }
}

namespace {
thread_local StoreUse threadUse = StoreUse::Write;
thread_local bool threadNoWait = false;
}  // namespace

NoWaitScope::NoWaitScope() : previous_(threadNoWait) {
    threadNoWait = true;
}
NoWaitScope::~NoWaitScope() {
    threadNoWait = previous_;
}
bool NoWaitScope::active() {
    return threadNoWait;
}

StoreUse currentStoreUse() {
    return threadUse;
}
StoreUseScope::StoreUseScope(StoreUse use) : previous_(threadUse) {
    threadUse = use;
}
StoreUseScope::~StoreUseScope() {
    threadUse = previous_;
}

std::unique_ptr<Store> openStore(const std::string& url, int connections) {
    return openStore(url, connections, connections);
}

std::unique_ptr<Store> openStore(const std::string& url, int readConnections, int writeConnections) {
    if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0)
        return openPostgresStore(url, readConnections, writeConnections);
    // Cuts off the 7-character prefix: "sqlite:data.db" opens "data.db".
    if (url.rfind("sqlite:", 0) == 0) return openSqliteStore(url.substr(7), readConnections, writeConnections);
    return openSqliteStore(url, readConnections, writeConnections);
}

}  // namespace tavix::server
