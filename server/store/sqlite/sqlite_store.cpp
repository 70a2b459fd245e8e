// SQLite: one WAL file; each pooled connection waits up to 10 s for the write lock.
#include <pthread.h>

#include <sqlite3.h>
#include <cerrno>

#include <memory>
#include <mutex>
#include <unordered_map>

#include "server/store/pool.h"

// The mutex type that sqlite3.h leaves to its implementation (see spinningMutexes).
struct sqlite3_mutex {
    pthread_mutex_t m;
};

namespace tavix::server {
namespace {

// The SQLSTATE of a failure; a full disk is PostgreSQL's disk_full, whichever call met it.
std::string stateFor(int code, int systemErrno) {
    const bool io = (code & 0xff) == SQLITE_IOERR || (code & 0xff) == SQLITE_CANTOPEN;
    if ((code & 0xff) == SQLITE_FULL || (io && (systemErrno == ENOSPC || systemErrno == EDQUOT)))
        return "53100";
    switch (code & 0xff) {
        case SQLITE_CONSTRAINT:
            if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY) return "23505";
            if (code == SQLITE_CONSTRAINT_NOTNULL) return "23502";
            return "23514";
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return "40001";
        default:
            return "";
    }
}

// The errno of the failed call. SQLite keeps it for a failure inside a statement but not for one
// of its commit, so then the VFS is asked, as SQLite itself asks it.
int systemErrnoOf(sqlite3* db) {
    if (const int e = sqlite3_system_errno(db)) return e;
    const int code = sqlite3_extended_errcode(db) & 0xff;
    if (code != SQLITE_IOERR && code != SQLITE_CANTOPEN) return 0;
    sqlite3_vfs* vfs = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK || !vfs ||
        !vfs->xGetLastError)
        return 0;
    return vfs->xGetLastError(vfs, 0, nullptr);
}

std::string stateOf(sqlite3* db) {
    return stateFor(sqlite3_extended_errcode(db), systemErrnoOf(db));
}

class SqliteConnection : public Connection {
  public:
    // Writers of this process queue on writeLock instead of SQLite's sleeping busy handler, which
    // stays for other processes on the same file.
    SqliteConnection(const std::string& file, std::shared_ptr<std::mutex> writeLock)
        : writeLock_(std::move(writeLock)) {
        int rc = sqlite3_open_v2(file.c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
            const std::string state = db_ ? stateOf(db_) : "";
            sqlite3_close(db_);
            throw StoreError(state, "cannot open " + file + ": " + msg);
        }
        sqlite3_busy_timeout(db_, 10000);
        sqlite3_extended_result_codes(db_, 1);
        try {
            exec("PRAGMA journal_mode=WAL");
            // Every acknowledged commit is on disk before the reply goes out.
            exec("PRAGMA synchronous=FULL");
            exec("PRAGMA foreign_keys=ON");
        } catch (...) {
            // No destructor runs for a constructor that throws (a full disk can fail opening the log).
            closeAll();
            throw;
        }
    }
    ~SqliteConnection() override { closeAll(); }
    Dialect dialect() const override { return Dialect::Sqlite; }

    Result exec(const std::string& sql, const std::vector<Cell>& params) override {
        Run run(*this, sql, params);
        Result out;
        const int n = sqlite3_column_count(run.st);
        for (int c = 0; c < n; ++c) out.columns.emplace_back(sqlite3_column_name(run.st, c));
        while (run.step()) {
            Row row;
            row.reserve(n);
            for (int c = 0; c < n; ++c) row.push_back(run.cell(c).cell());
            out.rows.push_back(std::move(row));
        }
        out.affected = sqlite3_changes(db_);
        return out;
    }
    void each(const std::string& sql, const std::vector<Cell>& params, RowSink& sink) override {
        Run run(*this, sql, params);
        const int n = sqlite3_column_count(run.st);
        cells_.resize(n);
        while (run.step()) {
            for (int c = 0; c < n; ++c) cells_[c] = run.cell(c);
            sink.row(cells_.data(), cells_.size());
        }
    }
    void begin() override {
        std::unique_lock lock(*writeLock_);
        exec("BEGIN IMMEDIATE");
        held_ = std::move(lock);
    }
    void commit() override {
        exec("COMMIT");
        if (held_.owns_lock()) held_.unlock();
    }
    void rollback() override {
        if (!sqlite3_get_autocommit(db_)) exec("ROLLBACK");
        if (held_.owns_lock()) held_.unlock();
    }

  private:
    void closeAll() {
        for (auto& [sql, st] : cache_) sqlite3_finalize(st);
        cache_.clear();
        sqlite3_close(db_);
        db_ = nullptr;
    }
    Result exec(const std::string& sql) { return exec(sql, {}); }

    // One run of a cached statement: its values bound (not copied: they outlive the run), and
    // the statement reset and its values let go at the end, however the run ends.
    struct Run {
        Run(SqliteConnection& c, const std::string& sql, const std::vector<Cell>& params)
            : conn(c), st(c.prepare(sql)) {
            for (size_t k = 0; k < params.size(); ++k) {
                const Cell& p = params[k];
                const int idx = static_cast<int>(k + 1);
                switch (p.kind) {
                    case Cell::Kind::Null:
                        sqlite3_bind_null(st, idx);
                        break;
                    case Cell::Kind::Int:
                        sqlite3_bind_int64(st, idx, p.i);
                        break;
                    case Cell::Kind::Real:
                        sqlite3_bind_double(st, idx, p.r);
                        break;
                    case Cell::Kind::Text:
                        sqlite3_bind_text(st, idx, p.s.data(), static_cast<int>(p.s.size()), SQLITE_STATIC);
                        break;
                }
            }
        }
        ~Run() {
            sqlite3_reset(st);
            sqlite3_clear_bindings(st);
        }
        Run(const Run&) = delete;
        Run& operator=(const Run&) = delete;

        // True with a row, false when done; throws the statement's failure.
        bool step() {
            const int rc = sqlite3_step(st);
            if (rc == SQLITE_ROW) return true;
            if (rc == SQLITE_DONE) return false;
            std::string msg = sqlite3_errmsg(conn.db_);
            const std::string state = stateOf(conn.db_);
            sqlite3_reset(st);
            throw StoreError(state, msg);
        }
        // The cell of the current row; its text lives until the next step.
        CellRef cell(int c) const {
            CellRef out;
            switch (sqlite3_column_type(st, c)) {
                case SQLITE_INTEGER:
                    out.kind = Cell::Kind::Int;
                    out.i = sqlite3_column_int64(st, c);
                    break;
                case SQLITE_FLOAT:
                    out.kind = Cell::Kind::Real;
                    out.r = sqlite3_column_double(st, c);
                    break;
                case SQLITE_NULL:
                    break;
                default: {
                    out.kind = Cell::Kind::Text;
                    auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
                    if (t) out.s = std::string_view(t, sqlite3_column_bytes(st, c));
                }
            }
            return out;
        }

        SqliteConnection& conn;
        sqlite3_stmt* st;
    };

    sqlite3_stmt* prepare(const std::string& sql) {
        // A connection mostly runs the statement it ran last; its text is compared, not hashed.
        if (last_ != cache_.end() && last_->first == sql) return last_->second;
        auto it = cache_.find(sql);
        if (it != cache_.end()) {
            last_ = it;
            return it->second;
        }
        sqlite3_stmt* st = nullptr;
        // Preparing reads the schema, and so may meet a full or failing disk too.
        if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK)
            throw StoreError(stateOf(db_), sqlite3_errmsg(db_));
        if (cache_.size() > 256) {
            for (auto& [s, old] : cache_) sqlite3_finalize(old);
            cache_.clear();
        }
        last_ = cache_.emplace(sql, st).first;
        return st;
    }

    std::shared_ptr<std::mutex> writeLock_;
    std::unique_lock<std::mutex> held_;
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> cache_;
    std::unordered_map<std::string, sqlite3_stmt*>::iterator last_ = cache_.end();
    std::vector<CellRef> cells_;  // the row that each() hands over
};

}  // namespace

namespace {

// SQLite's mutexes as its own unix ones, but spinning a moment before they sleep: every read
// transaction takes the mutex of the database's shared memory twice for a few instructions, and
// with the I/O threads all reading, sleeping on it and being woken cost more than the reads.

sqlite3_mutex* newMutex(int type) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, type == SQLITE_MUTEX_RECURSIVE ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_ADAPTIVE_NP);
    auto* p = new (std::nothrow) sqlite3_mutex;
    if (p) pthread_mutex_init(&p->m, &attr);
    pthread_mutexattr_destroy(&attr);
    return p;
}

sqlite3_mutex* allocMutex(int type) {
    if (type == SQLITE_MUTEX_FAST || type == SQLITE_MUTEX_RECURSIVE) return newMutex(type);
    // The static ones, one per id, made once and kept.
    static sqlite3_mutex* statics[SQLITE_MUTEX_STATIC_VFS3 + 1] = {};
    static std::once_flag made;
    std::call_once(made, [] {
        for (int id = SQLITE_MUTEX_STATIC_MAIN; id <= SQLITE_MUTEX_STATIC_VFS3; ++id) statics[id] = newMutex(id);
    });
    return type >= SQLITE_MUTEX_STATIC_MAIN && type <= SQLITE_MUTEX_STATIC_VFS3 ? statics[type] : nullptr;
}

const sqlite3_mutex_methods spinningMutexes = {
    [] { return SQLITE_OK; },
    [] { return SQLITE_OK; },
    allocMutex,
    [](sqlite3_mutex* p) {
        pthread_mutex_destroy(&p->m);
        delete p;
    },
    [](sqlite3_mutex* p) { pthread_mutex_lock(&p->m); },
    [](sqlite3_mutex* p) { return pthread_mutex_trylock(&p->m) == 0 ? SQLITE_OK : SQLITE_BUSY; },
    [](sqlite3_mutex* p) { pthread_mutex_unlock(&p->m); },
    // Only debug builds of SQLite ask.
    [](sqlite3_mutex*) { return 1; },
    [](sqlite3_mutex*) { return 1; },
};

}  // namespace

std::unique_ptr<Store> openSqliteStore(const std::string& file, int readConnections, int writeConnections) {
    // SQLite counts every allocation under one mutex of the process (memory status), which the I/O
    // threads' key lookups all queued on; nothing here reads those counts. It can be switched off
    // only before SQLite's first use in the process; afterwards the call fails and changes nothing.
    static std::once_flag memoryStatus;
    std::call_once(memoryStatus, [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        sqlite3_config(SQLITE_CONFIG_MUTEX, &spinningMutexes);
    });
    // Opening once here fails early on a bad path and switches the file to WAL.
    auto writeLock = std::make_shared<std::mutex>();
    { SqliteConnection probe(file, writeLock); }
    return std::make_unique<PooledStore>(Dialect::Sqlite, readConnections, writeConnections, [file, writeLock] {
        return std::make_unique<SqliteConnection>(file, writeLock);
    });
}

}  // namespace tavix::server
