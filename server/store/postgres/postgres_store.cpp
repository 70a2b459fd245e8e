// PostgreSQL through libpq: text parameters, statements prepared once per connection. A connection
// that the database ended (a restart, a lost link) is replaced when it is next leased, and a
// transaction's BEGIN or a read outside one is tried once more on a new link before the request fails.
#include <libpq-fe.h>
#include <poll.h>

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
    ~PgConnection() override {
        if (pending_) PQclear(pending_);
        PQfinish(conn_);
    }
    Dialect dialect() const override { return Dialect::Postgres; }
    bool healthy() const override { return PQstatus(conn_) == CONNECTION_OK; }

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
    // A statement not yet prepared on this connection is prepared first, in the same way.
    bool startRead(const std::string& sql, const std::vector<Cell>& params) override {
        if (inTransaction_ || !healthy() || PQisBusy(conn_)) return false;
        read_.sql = &sql;
        read_.params = &params;
        if (auto it = names_.find(sql); it != names_.end()) return sendRead(it->second);
        read_.name = "s" + std::to_string(names_.size());
        read_.preparing = true;
        return PQsendPrepare(conn_, read_.name.c_str(), numberPlaceholders(sql).c_str(), 0, nullptr) == 1;
    }
    int readSocket() const override { return PQsocket(conn_); }
    int collectRead(Result& out) override {
        if (PQconsumeInput(conn_) != 1) return -1;
        for (;;) {
            if (PQisBusy(conn_)) return 0;
            PGresult* res = PQgetResult(conn_);
            if (!res) break;
            if (pending_) PQclear(pending_);
            pending_ = res;
        }
        PGresult* res = std::exchange(pending_, nullptr);
        if (!res) return -1;
        const ExecStatusType st = PQresultStatus(res);
        if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK && !healthy()) {
            PQclear(res);
            return -1;
        }
        if (read_.preparing) {
            read_.preparing = false;
            take(res);  // a refused statement throws
            const std::string& name = names_.emplace(*read_.sql, read_.name).first->second;
            return sendRead(name) ? 0 : -1;
        }
        out = take(res);
        return 1;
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
    void reconnect() {
        PQfinish(conn_);
        conn_ = nullptr;
        names_.clear();  // prepared statements live in the old session
        connect();
    }

    bool sendRead(const std::string& name) {
        Values v(*read_.params);
        // The link's socket is non-blocking; a statement this small is sent at once.
        return PQsendQueryPrepared(conn_, name.c_str(), v.count(), v.values.data(), nullptr, nullptr, 0) == 1;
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
            throw StoreError(code.empty() && !healthy() ? "08006" : code, msg);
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
        std::string name = "s";
        name += std::to_string(names_.size());
        take(PQprepare(conn_, name.c_str(), numberPlaceholders(sql).c_str(), 0, nullptr));
        return names_.emplace(sql, std::move(name)).first->second;
    }

    std::string conninfo_;
    PGconn* conn_ = nullptr;
    bool inTransaction_ = false;
    std::unordered_map<std::string, std::string> names_;
    PGresult* pending_ = nullptr;  // the last result of a read being collected
    struct {
        const std::string* sql = nullptr;  // the caller's, while its read is in progress
        const std::vector<Cell>* params = nullptr;
        std::string name;
        bool preparing = false;
    } read_;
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
