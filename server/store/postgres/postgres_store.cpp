// PostgreSQL through libpq: text parameters, statements prepared once per connection. A connection
// that the database ended (a restart, a lost link) is replaced when it is next leased, and a
// transaction's BEGIN or a read outside one is tried once more on a new link before the request fails.
#include <libpq-fe.h>
#include <poll.h>

#include <deque>
#include <unordered_map>
#include <utility>

#include "server/store/pool.h"

namespace tavix::server {
namespace {

// "?" placeholders become $1, $2, ... (outside quoted literals).
std::string numberPlaceholders(const std::string& sql) {
    std::string out;
    out.reserve(sql.size() + 16);
    int n = 0;
    bool quoted = false;
    for (char ch : sql) {
        if (ch == '\'') quoted = !quoted;
        if (ch == '?' && !quoted) {
            out += '$';
            out += std::to_string(++n);
        } else {
            out += ch;
        }
    }
    return out;
}

class PgConnection : public Connection {
  public:
    explicit PgConnection(const std::string& conninfo) : conninfo_(conninfo) { connect(); }
    ~PgConnection() override { PQfinish(conn_); }
    Dialect dialect() const override { return Dialect::Postgres; }
    // A link in pipeline mode belongs to its reader and never goes back to the pool.
    bool healthy() const override { return linked() && !pipelined_; }

    // False when the database ended this idle connection: an idle link (this server listens for no
    // notifications) has nothing to read unless the server sent its termination notice or closed it.
    bool alive() {
        if (PQstatus(conn_) != CONNECTION_OK) return false;
        pollfd p{PQsocket(conn_), POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

    Result exec(const std::string& sql, const std::vector<Cell>& params) override {
        try {
            return run(sql, params);
        } catch (const StoreError&) {
            // A read outside a transaction changed nothing, so it may go again on a new link.
            if (inTransaction_ || healthy() || sql.rfind("SELECT", 0) != 0) throw;
            reconnect();
            return run(sql, params);
        }
    }
    bool enterPipeline() override {
        if (inTransaction_ || !healthy() || PQsetnonblocking(conn_, 1) != 0) return false;
        if (PQenterPipelineMode(conn_) != 1) {
            PQsetnonblocking(conn_, 0);
            return false;
        }
        pipelined_ = true;
        return true;
    }
    // Reads queued together go out in one segment, ended by the sync that flushReads() adds: one
    // write and one wake-up of the database for them all. A read that fails there ends the ones
    // after it in the segment too (each caller then runs its own elsewhere).
    bool queueRead(const std::string& sql, const std::vector<Cell>& params) override {
        if (!pipelined_ || !linked()) return false;
        auto it = names_.find(sql);
        const bool preparing = it == names_.end();
        if (preparing) {
            std::string name = nextName();
            if (PQsendPrepare(conn_, name.c_str(), numberPlaceholders(sql).c_str(), 0, nullptr) != 1) return false;
            it = names_.emplace(sql, std::move(name)).first;
        }
        Values v(params);
        // The flush request has the database send this read's rows as soon as they are found, not
        // only at the segment's end.
        if (PQsendQueryPrepared(conn_, it->second.c_str(), v.count(), v.values.data(), nullptr, nullptr, 0) != 1 ||
            PQsendFlushRequest(conn_) != 1)
            return false;
        queued_.push_back({preparing ? &it->first : nullptr, preparing ? 2 : 1});
        unsynced_ = true;
        return true;
    }
    int flushReads() override {
        if (!pipelined_ || !linked()) return -1;
        if (unsynced_) {
            if (PQpipelineSync(conn_) != 1) return -1;
            queued_.push_back({nullptr, 0});
            unsynced_ = false;
        }
        return PQflush(conn_);
    }
    int readSocket() const override { return PQsocket(conn_); }
    bool takeReads(bool consume, const std::function<void(std::optional<Result>)>& done) override {
        if (!pipelined_ || (consume && PQconsumeInput(conn_) != 1)) return false;
        // Each command's results end in a null: a read's statement (after its preparation, when it
        // was prepared with it); a segment ends in its sync.
        while (!queued_.empty() && !PQisBusy(conn_)) {
            Queued& q = queued_.front();
            PGresult* res = PQgetResult(conn_);
            if (q.commands == 0) {  // the segment's sync
                if (!res) break;
                const bool synced = PQresultStatus(res) == PGRES_PIPELINE_SYNC;
                PQclear(res);
                if (!synced) return false;
                queued_.pop_front();
                continue;
            }
            if (res) {
                const ExecStatusType st = PQresultStatus(res);
                if (st == PGRES_TUPLES_OK)
                    q.rows = take(res);
                else
                    PQclear(res);
                if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) q.failed = true;
                continue;
            }
            if (--q.commands > 0) continue;
            std::optional<Result> rows = std::move(q.rows);
            if (q.failed) {
                rows.reset();
                if (q.prepared) names_.erase(*q.prepared);  // prepared again by the next read
            }
            queued_.pop_front();
            done(std::move(rows));
        }
        return linked();
    }
    void begin() override {
        try {
            simple("BEGIN");
        } catch (const StoreError&) {
            if (healthy()) throw;
            reconnect();
            simple("BEGIN");
        }
        inTransaction_ = true;
    }
    void commit() override {
        inTransaction_ = false;
        simple("COMMIT");
    }
    void rollback() override {
        inTransaction_ = false;
        simple("ROLLBACK");
    }

  private:
    void connect() {
        conn_ = PQconnectdb(conninfo_.c_str());
        if (PQstatus(conn_) != CONNECTION_OK) {
            std::string msg = PQerrorMessage(conn_);
            PQfinish(conn_);
            conn_ = nullptr;
            throw StoreError("08006", "cannot connect to PostgreSQL: " + msg);
        }
        PQclear(PQexec(conn_, "SET client_min_messages = warning"));
    }
    bool linked() const { return PQstatus(conn_) == CONNECTION_OK; }
    std::string nextName() {
        std::string name(1, 's');
        name += std::to_string(named_++);
        return name;
    }

    void reconnect() {
        PQfinish(conn_);
        conn_ = nullptr;
        names_.clear();  // prepared statements live in the old session
        named_ = 0;
        connect();
    }

    // Parameters as the text libpq sends (a null stays a null pointer).
    struct Values {
        explicit Values(const std::vector<Cell>& params) {
            texts.reserve(params.size());
            values.reserve(params.size());
            for (const Cell& p : params) texts.push_back(p.kind == Cell::Kind::Text ? std::string() : p.asText());
            for (size_t k = 0; k < params.size(); ++k)
                values.push_back(params[k].isNull()                     ? nullptr
                                 : params[k].kind == Cell::Kind::Text ? params[k].s.c_str()
                                                                      : texts[k].c_str());
        }
        int count() const { return static_cast<int>(values.size()); }
        std::vector<std::string> texts;
        std::vector<const char*> values;
    };

    Result run(const std::string& sql, const std::vector<Cell>& params) {
        Values v(params);
        const std::string& name = prepared(sql);
        PGresult* res = PQexecPrepared(conn_, name.c_str(), v.count(), v.values.data(), nullptr, nullptr, 0);
        return take(res);
    }
    void simple(const char* sql) { take(PQexec(conn_, sql)); }

    Result take(PGresult* res) {
        ExecStatusType st = PQresultStatus(res);
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
            const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
            std::string msg = res ? PQresultErrorMessage(res) : PQerrorMessage(conn_);
            std::string code = state ? state : "";
            PQclear(res);
            while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
            throw StoreError(code.empty() && !linked() ? "08006" : code, msg);
        }
        Result out;
        int nf = PQnfields(res);
        int nt = PQntuples(res);
        for (int c = 0; c < nf; ++c) out.columns.emplace_back(PQfname(res, c));
        out.rows.reserve(nt);
        for (int r = 0; r < nt; ++r) {
            Row row;
            row.reserve(nf);
            for (int c = 0; c < nf; ++c) {
                if (PQgetisnull(res, r, c))
                    row.push_back(Cell::null());
                else
                    row.push_back(Cell::of(std::string(PQgetvalue(res, r, c), PQgetlength(res, r, c))));
            }
            out.rows.push_back(std::move(row));
        }
        const char* tuples = PQcmdTuples(res);
        out.affected = tuples && *tuples ? std::atoll(tuples) : nt;
        PQclear(res);
        return out;
    }

    const std::string& prepared(const std::string& sql) {
        auto it = names_.find(sql);
        if (it != names_.end()) return it->second;
        std::string name = nextName();
        take(PQprepare(conn_, name.c_str(), numberPlaceholders(sql).c_str(), 0, nullptr));
        return names_.emplace(sql, std::move(name)).first->second;
    }

    std::string conninfo_;
    PGconn* conn_ = nullptr;
    bool inTransaction_ = false;
    std::unordered_map<std::string, std::string> names_;
    int named_ = 0;  // statements prepared on this session so far
    bool pipelined_ = false;
    struct Queued {
        const std::string* prepared;  // the statement prepared with this read, if it was
        int commands;                 // whose results are still to come; 0: a segment's sync
        std::optional<Result> rows{};
        bool failed = false;
    };
    std::deque<Queued> queued_;  // reads and syncs sent in pipeline mode, oldest first
    bool unsynced_ = false;      // reads were queued since the last sync
};

class PgStore : public PooledStore {
  public:
    using PooledStore::PooledStore;

  protected:
    std::unique_ptr<Connection> revive(std::unique_ptr<Connection> c, int) override {
        if (static_cast<PgConnection*>(c.get())->alive()) return c;
        c.reset();
        if (NoWaitScope::active()) throw LeaseUnavailable{false};  // connecting waits
        return make();
    }
};

// A connection attempt gives up after a few seconds unless the address says otherwise.
std::string withConnectTimeout(const std::string& url) {
    if (url.find("connect_timeout") != std::string::npos) return url;
    return url + (url.find('?') == std::string::npos ? "?" : "&") + "connect_timeout=5";
}

}  // namespace

std::unique_ptr<Store> openPostgresStore(const std::string& url, int readConnections, int writeConnections) {
    const std::string conninfo = withConnectTimeout(url);
    { PgConnection probe(conninfo); }
    return std::make_unique<PgStore>(Dialect::Postgres, readConnections, writeConnections,
                                     [conninfo] { return std::make_unique<PgConnection>(conninfo); });
}

}  // namespace tavix::server
