#pragma once
// Storage behind one interface: a pool of connections to SQLite or PostgreSQL. Statements use "?"
// placeholders; the PostgreSQL connection numbers them. Every value is bound, never spliced.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::server {

enum class Dialect { Sqlite, Postgres };

// A bound value or a result cell.
struct Cell {
    enum class Kind { Null, Int, Real, Text };
    Kind kind = Kind::Null;
    std::int64_t i = 0;
    double r = 0;
    std::string s;

    static Cell null() { return {}; }
    static Cell of(std::int64_t v) {
        Cell c;
        c.kind = Kind::Int;
        c.i = v;
        return c;
    }
    static Cell of(double v) {
        Cell c;
        c.kind = Kind::Real;
        c.r = v;
        return c;
    }
    static Cell of(std::string v) {
        Cell c;
        c.kind = Kind::Text;
        c.s = std::move(v);
        return c;
    }
    bool isNull() const { return kind == Kind::Null; }
    // Integer value of an Int cell or of a decimal Text cell (PostgreSQL answers in text).
    std::int64_t asInt() const;
    std::string asText() const;
};

using Row = std::vector<Cell>;

// A cell as a statement hands it over, its text not copied: valid only during the handover.
struct CellRef {
    Cell::Kind kind = Cell::Kind::Null;
    std::int64_t i = 0;
    double r = 0;
    std::string_view s;

    CellRef() = default;
    CellRef(const Cell& c) : kind(c.kind), i(c.i), r(c.r), s(c.s) {}
    bool isNull() const { return kind == Cell::Kind::Null; }
    std::int64_t asInt() const;  // as Cell::asInt
    Cell cell() const;           // an owned copy
};

// Takes the rows of a statement one by one (Connection::each).
class RowSink {
  public:
    virtual void row(const CellRef* cells, std::size_t count) = 0;

  protected:
    ~RowSink() = default;
};

struct Result {
    std::vector<std::string> columns;
    std::vector<Row> rows;
    std::int64_t affected = 0;
};

// A failed statement. sqlState is the PostgreSQL SQLSTATE, or the nearest one for SQLite
// ("23505" unique violation); empty when unknown.
class StoreError : public std::runtime_error {
  public:
    StoreError(std::string sqlState, const std::string& what)
        : std::runtime_error(what), sqlState_(std::move(sqlState)) {}
    const std::string& sqlState() const { return sqlState_; }

  private:
    std::string sqlState_;
};

class Connection {
  public:
    virtual ~Connection() = default;
    virtual Dialect dialect() const = 0;
    virtual Result exec(const std::string& sql, const std::vector<Cell>& params = {}) = 0;
    // Runs the statement and hands each row to the sink as it comes, without a Result (SQLite
    // reads the cells straight from the statement; the default runs exec). A throw from the sink
    // ends the statement and passes on.
    virtual void each(const std::string& sql, const std::vector<Cell>& params, RowSink& sink);
    // A write transaction (SQLite takes its write lock at once).
    virtual void begin() = 0;
    virtual void commit() = 0;
    virtual void rollback() = 0;
    // False after the link to the database broke; the pool then closes it instead of keeping it.
    virtual bool healthy() const { return true; }

    // Reads sent one after another without waiting for each answer (PostgreSQL's pipeline mode), on
    // a link that one reader owns for good. enterPipeline() switches the link (false: not here).
    // queueRead() sends a statement, prepared on first use (false: the link failed). flushReads():
    // 0 all sent, 1 more to send once readSocket() is writable, -1 failed. takeReads() hands each
    // read that has finished, in the order queued, to done: its rows, or none when it failed (the
    // caller runs it again elsewhere); consume first reads what has arrived on the socket. False
    // when the link failed: the reads still queued will not finish.
    virtual bool enterPipeline() { return false; }
    virtual bool queueRead(const std::string& sql, const std::vector<Cell>& params) { return false; }
    virtual int flushReads() { return -1; }
    virtual int readSocket() const { return -1; }
    virtual bool takeReads(bool consume, const std::function<void(std::optional<Result>)>& done) {
        return false;
    }
};

// What the calling thread leases connections for. Reads have connections of their own, so that a
// reader never waits for a connection behind writers (the server's read lane sets Read).
enum class StoreUse { Read, Write };
StoreUse currentStoreUse();
class StoreUseScope {
  public:
    explicit StoreUseScope(StoreUse use);
    ~StoreUseScope();
    StoreUseScope(const StoreUseScope&) = delete;
    StoreUseScope& operator=(const StoreUseScope&) = delete;

  private:
    StoreUse previous_;
};

// While one lives on a thread, leases do not wait: with every connection of the set in use,
// Store::acquire() throws LeaseUnavailable instead (the server's I/O threads, which must not wait,
// then hand the request to its lane).
struct LeaseUnavailable {
    bool full;  // every connection of the set is open (else one could be opened)
};
class NoWaitScope {
  public:
    NoWaitScope();
    ~NoWaitScope();
    NoWaitScope(const NoWaitScope&) = delete;
    NoWaitScope& operator=(const NoWaitScope&) = delete;
    static bool active();

  private:
    bool previous_;
};

class Store {
  public:
    virtual ~Store() = default;
    virtual Dialect dialect() const = 0;

    // A connection for the length of the lease, from the calling thread's set (see StoreUse); waits
    // while all of that set are in use.
    class Lease {
      public:
        Lease(Store* store, std::unique_ptr<Connection> c, int set = 0)
            : store_(store), conn_(std::move(c)), set_(set) {}
        Lease(Lease&& o) noexcept = default;
        ~Lease() {
            if (conn_) store_->release(std::move(conn_), set_);
        }
        Connection* operator->() const { return conn_.get(); }
        Connection& operator*() const { return *conn_; }
        // A connection that failed at the transport level is closed instead of returned.
        void discard() {
            conn_.reset();
            store_->discarded(set_);
        }

      private:
        Store* store_;
        std::unique_ptr<Connection> conn_;
        int set_;
    };
    virtual Lease acquire() = 0;

  protected:
    virtual void release(std::unique_ptr<Connection> c, int set) = 0;
    virtual void discarded(int) {}
};

// Runs fn inside a transaction on one leased connection; rolls back when fn throws.
template <class Fn>
auto inTransaction(Store& store, Fn&& fn) {
    auto lease = store.acquire();
    lease->begin();
    try {
        if constexpr (std::is_void_v<decltype(fn(*lease))>) {
            fn(*lease);
            lease->commit();
        } else {
            auto r = fn(*lease);
            lease->commit();
            return r;
        }
    } catch (...) {
        try {
            lease->rollback();
        } catch (...) {
            lease.discard();
        }
        throw;
    }
}

// "sqlite:<file>" or a file path opens SQLite; "postgresql://..." / "postgres://..." opens PostgreSQL.
// Each of the two sets (reads, the rest) holds up to `connections`, or the given numbers.
std::unique_ptr<Store> openStore(const std::string& url, int connections);
std::unique_ptr<Store> openStore(const std::string& url, int readConnections, int writeConnections);
std::unique_ptr<Store> openSqliteStore(const std::string& file, int readConnections, int writeConnections);
std::unique_ptr<Store> openPostgresStore(const std::string& conninfo, int readConnections, int writeConnections);

}  // namespace tavix::server
