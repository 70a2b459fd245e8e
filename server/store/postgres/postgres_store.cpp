// PostgreSQL through libpq: text parameters, statements prepared once per connection.
#include <libpq-fe.h>

#include <unordered_map>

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
    explicit PgConnection(const std::string& conninfo) {
        conn_ = PQconnectdb(conninfo.c_str());
        if (PQstatus(conn_) != CONNECTION_OK) {
            std::string msg = PQerrorMessage(conn_);
            PQfinish(conn_);
            throw StoreError("08006", "cannot connect to PostgreSQL: " + msg);
        }
        PQclear(PQexec(conn_, "SET client_min_messages = warning"));
    }
    ~PgConnection() override { PQfinish(conn_); }
    Dialect dialect() const override { return Dialect::Postgres; }
    bool healthy() const override { return PQstatus(conn_) == CONNECTION_OK; }

    Result exec(const std::string& sql, const std::vector<Cell>& params) override {
        std::vector<std::string> texts;
        texts.reserve(params.size());
        std::vector<const char*> values;
        values.reserve(params.size());
        for (const Cell& p : params) texts.push_back(p.asText());
        for (size_t k = 0; k < params.size(); ++k)
            values.push_back(params[k].isNull() ? nullptr : texts[k].c_str());

        const std::string& name = prepared(sql);
        PGresult* res = PQexecPrepared(conn_, name.c_str(), static_cast<int>(values.size()), values.data(),
                                       nullptr, nullptr, 0);
        return take(res);
    }
    void begin() override { simple("BEGIN"); }
    void commit() override { simple("COMMIT"); }
    void rollback() override { simple("ROLLBACK"); }

  private:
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

    PGconn* conn_ = nullptr;
    std::unordered_map<std::string, std::string> names_;
};

}  // namespace

std::unique_ptr<Store> openPostgresStore(const std::string& conninfo, int readConnections, int writeConnections) {
    { PgConnection probe(conninfo); }
    return std::make_unique<PooledStore>(Dialect::Postgres, readConnections, writeConnections,
                                         [conninfo] { return std::make_unique<PgConnection>(conninfo); });
}

}  // namespace tavix::server
