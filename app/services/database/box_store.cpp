/*
 * Keeps each box in an SQLite file worked on by the box's own thread, while callers stay on the
 * event loop. A call such as put wraps its work in an operation held by the awaiting coroutine,
 * queues its address and suspends; the thread runs the batch, leaves results or the error in the
 * operations and posts each resume back. The entries in memory, or the keeper, are changed after
 * that, so they do not run ahead of the disk. Opening a box reads its whole table, either into the
 * map of entries or through worker threads into a keeper. A damaged file is put aside and its box
 * filled again from the rows that can still be read.
 */
#include "app/services/database/box_store.h"

#include <sqlite3.h>

#include <QMetaObject>
#include <QObject>

#include <algorithm>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "app/services/database/box_salvage.h"
#include "common/log.h"
#include "engine/async.h"
#include "platform/paths.h"

namespace tavix {

namespace fs = std::filesystem;

namespace {

struct CommittedHook {
    std::mutex mutex;
    std::function<void(const std::string&)> hook;
};
CommittedHook& committedHook() {
    static CommittedHook slot;
    return slot;
}
// Runs on the thread of the box that committed, with the slot's mutex held: hooks of different
// boxes do not overlap, and a hook that sets the hook would wait for itself.
void tellCommitted(const std::string& box) {
    CommittedHook& slot = committedHook();
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.hook) slot.hook(box);
}

// The record the decoder makes of a stored text; null without a decoder or when it refuses the text.
BoxRecord decodeRecord(const BoxDecoder& decoder, const std::string& text) {
    if (!decoder) return nullptr;
    try {
        return decoder(text);
    } catch (...) {
        return nullptr;
    }
}

// To be called before anything else uses the connection, as the message is that of its latest
// failure. With rc 0 the code is fetched from the connection too. A null db is what SQLite leaves
// when it had no memory for one.
[[noreturn]] void throwSqlite(sqlite3* db, const std::string& what, int rc = 0) {
    if (!db) throw BoxError(what + ": out of memory", SQLITE_NOMEM);
    if (rc == 0) rc = sqlite3_extended_errcode(db);
    throw BoxError(what + ": " + sqlite3_errmsg(db), rc, sqlite3_system_errno(db));
}

// Owns one prepared statement, which has to go before its connection is closed; closeDb and Reader
// see to that order.
class Statement {
  public:
    Statement(sqlite3* db, const char* sql) : m_db(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) throwSqlite(db, "prepare");
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return m_stmt; }
    void bind(int index, const std::string& text) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string need not outlive the
        // call. Indexes start at 1.
        if (sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
            SQLITE_OK)
            throwSqlite(m_db, "bind");
    }
    // Runs a statement that gives no rows, then resets it for another use.
    void run() {
        // The result is judged last, so a failed write also leaves the statement reset and without
        // bindings, ready for the next one.
        int rc = sqlite3_step(m_stmt);
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
        if (rc != SQLITE_DONE) throwSqlite(m_db, "write", rc);
    }

  private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
};

void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err); rc != SQLITE_OK) {
        // Copied first, since SQLite's own message has to be freed before the throw.
        std::string message = err ? err : sqlite3_errmsg(db);
        sqlite3_free(err);
        throw BoxError(std::string("sql: ") + message, sqlite3_extended_errcode(db),
                       sqlite3_system_errno(db));
    }
}

// The low byte is the plain code under an extended one: SQLITE_CORRUPT_INDEX is 779, and 779 &
// 0xff = 11, SQLITE_CORRUPT.
bool isDamage(int rc) {
    rc &= 0xff;
    return rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT;
}

}  // namespace

// The box's disk side: one SQLite connection used only by the box's own thread.
struct Box::Backend {
    enum class Kind { Load, Put, PutAll, Remove, Clear, Read };
    // One shape for all kinds. key, text, many and keys carry the input; found, count, loaded and
    // salvage the outcome. The box's thread gets a pointer to it and fills it in place.
    struct Op {
        explicit Op(Kind k) : kind(k) {}
        Kind kind;
        std::string key;
        std::string text;
        std::vector<std::pair<std::string, std::string>> many;
        std::vector<std::string> keys;
        std::vector<std::optional<std::string>> found;
        int count = 0;
        std::map<std::string, BoxEntry> loaded;
        std::optional<BoxSalvage> salvage;
        std::exception_ptr error;
        std::coroutine_handle<> handle;
    };

    // The queue keeps the address of op, so the awaiter must stay where it is until the coroutine
    // resumes; callers hold it in a named local of their coroutine.
    struct Awaiter {
        Backend* backend;
        Op op;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) {
            // Set before the operation is queued, because the box's thread may finish it before
            // enqueue returns.
            op.handle = h;
            backend->enqueue(&op);
        }
        Op await_resume() {
            // A failure on the box's thread comes out of the caller's co_await.
            if (op.error) std::rethrow_exception(op.error);
            return std::move(op);
        }
    };

    Backend(fs::path file, std::string name, BoxDecoder decoder, BoxKeeper* keeper)
        : file(std::move(file)),
          name(std::move(name)),
          decoder(std::move(decoder)),
          keeper(keeper),
          context(std::make_unique<QObject>()) {
        // Started last, when the members that loop uses are ready. context belongs to the thread
        // that constructs the backend, which is where the coroutines are resumed.
        thread = std::thread([this] { loop(); });
    }

    // loop ends when the queue is empty, so operations queued before this are still carried out.
    // The connection is closed after the join, when no other thread can be using it.
    ~Backend() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        if (thread.joinable()) thread.join();
        closeDb();
    }

    Awaiter submit(Op op) { return Awaiter{this, std::move(op)}; }

    void enqueue(Op* op) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(op);
        }
        wake.notify_one();
    }

    void loop() {
        std::string threadName = "box-" + name;
        // Linux allows 15 characters for a thread's name, which leaves 11 of the box's name after
        // "box-".
        pthread_setname_np(pthread_self(), threadName.substr(0, 15).c_str());
        for (;;) {
            std::deque<Op*> batch;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [this] { return stopping || !queue.empty(); });
                // The wait ends with an empty queue only when stopping.
                if (queue.empty()) return;
                // Takes all that gathered while the last batch ran, which is how separate puts
                // come to share a commit.
                batch.swap(queue);
            }
            process(batch);
            for (Op* op : batch) {
                // Copied out because the operation lives in the coroutine: once the resume is
                // posted, the event loop may run it and destroy the operation, so nothing here
                // touches op afterwards.
                auto handle = op->handle;
                QMetaObject::invokeMethod(
                    context.get(), [handle] { handle.resume(); }, Qt::QueuedConnection);
            }
        }
    }

    void process(std::deque<Op*>& batch) {
        // Writes that arrived together commit together; a load runs on its own.
        std::vector<Op*> writes;
        for (Op* op : batch) {
            if (op->kind == Kind::Load || op->kind == Kind::Read) {
                // Writes queued earlier go first so that the read sees them: put, read, put
                // becomes a commit, the read and another commit.
                flushWrites(writes);
                try {
                    if (op->kind == Kind::Load) {
                        load(*op);
                    } else {
                        readKeys(*op);
                    }
                } catch (...) {
                    op->error = std::current_exception();
                }
            } else {
                writes.push_back(op);
            }
        }
        flushWrites(writes);
    }

    void flushWrites(std::vector<Op*>& writes) {
        if (writes.empty()) return;
        try {
            commit(writes);
        } catch (...) {
            // Try them one by one so that one bad write does not fail the others.
            if (writes.size() == 1) {
                writes[0]->error = std::current_exception();
            } else {
                // The joint transaction was rolled back, so nothing is applied twice. Of three
                // writes with one bad, two land and the third keeps its error. A PutAll is one
                // operation and still lands whole or not at all.
                for (Op* op : writes) {
                    std::vector<Op*> one{op};
                    try {
                        commit(one);
                    } catch (...) {
                        op->error = std::current_exception();
                    }
                }
            }
        }
        writes.clear();
    }

    void commit(const std::vector<Op*>& ops) {
        // Comes before the check of db: after a failed reopen there is no connection, and this is
        // what can bring it back.
        reopenIfReadOnly();
        if (!db) throw BoxError("box " + name + " is closed");
        // IMMEDIATE takes the write lock at once, so waiting for another connection happens here
        // and not halfway through the writes.
        exec(db, "BEGIN IMMEDIATE");
        try {
            for (Op* op : ops) apply(*op);
            exec(db, "COMMIT");
        } catch (...) {
            // Its own result is ignored, so that the caller gets the error that caused it.
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
        tellCommitted(name);
    }

    void apply(Op& op) {
        switch (op.kind) {
            case Kind::Put:
                putStmt->bind(1, op.key);
                putStmt->bind(2, op.text);
                putStmt->run();
                break;
            case Kind::PutAll:
                for (const auto& [key, text] : op.many) {
                    putStmt->bind(1, key);
                    putStmt->bind(2, text);
                    putStmt->run();
                }
                break;
            case Kind::Remove:
                removeStmt->bind(1, op.key);
                removeStmt->run();
                break;
            case Kind::Clear:
                clearStmt->run();
                // Counts the rows of the latest statement, so it is read before another write
                // runs.
                op.count = sqlite3_changes(db);
                break;
            // process handles these itself and does not pass them to commit.
            case Kind::Load:
            case Kind::Read:
                break;
        }
    }

    // SQLite keeps a connection it had to open read-only (the folder was read-only then) read-only
    // for good: it is opened again before a write, so that the write lands once the folder allows.
    // A reopen that fails leaves the box without a connection, tried again on the next write.
    void reopenIfReadOnly() {
        // A working connection is left alone. Without one, this goes on only after a failed
        // reopen; otherwise commit reports the box as closed.
        if (db ? sqlite3_db_readonly(db, "main") != 1 : !reopenPending) return;
        closeDb();
        // Set before the attempt and taken back at the end, so a throw in between leaves it set
        // for the next write.
        reopenPending = true;
        try {
            openDb();
            prepareDb();
        } catch (...) {
            closeDb();
            throw;
        }
        reopenPending = false;
    }

    void openDb() {
        int rc = sqlite3_open_v2(
            file.c_str(), &db,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
        // SQLite can hand out a connection even when opening fails. The message and codes belong
        // to it, so they are copied before closeDb lets it go.
        if (rc != SQLITE_OK) {
            std::string message = db ? sqlite3_errmsg(db) : "out of memory";
            const int code = db ? sqlite3_extended_errcode(db) : rc;
            const int systemErrno = db ? sqlite3_system_errno(db) : 0;
            closeDb();
            throw BoxError("open box " + name + ": " + message, code, systemErrno);
        }
        sqlite3_extended_result_codes(db, 1);
        // A lock held by another connection is waited for up to five seconds before a call fails
        // as busy.
        sqlite3_busy_timeout(db, 5000);
    }

    void prepareDb() {
        // WAL lets Reader read while this thread writes. FULL syncs the log at each commit, so
        // that a finished put outlasts a loss of power.
        exec(db, "PRAGMA journal_mode=WAL");
        exec(db, "PRAGMA synchronous=FULL");
        // salvageBoxRows depends on this layout: WITHOUT ROWID keeps the rows in index pages, each
        // as a record of two texts. Another column or a table with row ids would leave it nothing
        // to find.
        exec(db,
             "CREATE TABLE IF NOT EXISTS box (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT "
             "ROWID");
        // Prepared after the table is there, since preparing checks its name. REPLACE makes a put
        // of a known key overwrite its value.
        putStmt = std::make_unique<Statement>(db, "INSERT OR REPLACE INTO box (key, value) VALUES (?1, ?2)");
        getStmt = std::make_unique<Statement>(db, "SELECT value FROM box WHERE key = ?1");
        removeStmt = std::make_unique<Statement>(db, "DELETE FROM box WHERE key = ?1");
        clearStmt = std::make_unique<Statement>(db, "DELETE FROM box");
    }

    // Statements go before the connection they belong to. May be called again, or after a failed
    // open, as it copes with what is already gone.
    void closeDb() {
        putStmt.reset();
        getStmt.reset();
        removeStmt.reset();
        clearStmt.reset();
        if (db) sqlite3_close_v2(db);
        db = nullptr;
    }

    // Reads every row into the sink; gives the SQLite result code of the read (SQLITE_DONE when all
    // was read).
    template <class Sink>
    int readRows(Sink&& sink) {
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v2(db, "SELECT key, value FROM box", -1, &stmt, nullptr);
        if (rc != SQLITE_OK) return rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            auto col = [stmt](int i) {
                // The pointer holds until the next step, so the text is copied. The length comes
                // from SQLite and not from a closing zero, which keeps zero bytes inside a text.
                const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)))
                         : std::string();
            };
            sink(col(0), col(1));
        }
        sqlite3_finalize(stmt);
        return rc;
    }
    // Rows read before an error stay in the vector; load goes on from them when the file is
    // damaged.
    int readRows(std::vector<std::pair<std::string, std::string>>& rows) {
        return readRows([&rows](std::string key, std::string value) {
            rows.emplace_back(std::move(key), std::move(value));
        });
    }

    // Hands rows to the keeper's workers in chunks; the reader waits while enough chunks are queued.
    class Feeder {
      public:
        explicit Feeder(BoxKeeper& keeper) : m_keeper(keeper) {
            // Half the cores, from one to four: 1 core gives 1 worker, 6 give 3, 16 give 4.
            // hardware_concurrency may answer 0, which counts as 1.
            const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
            const int workers = static_cast<int>(std::clamp(cores / 2, 1u, 4u));
            // Before the threads start, so the keeper knows how many there are when the first
            // chunk comes. Workers are numbered from 0.
            m_keeper.beginLoad(workers);
            for (int i = 0; i < workers; ++i) m_threads.emplace_back([this, i] { work(i); });
        }
        // Also joins when reading throws; destroying a thread that was not joined would end the
        // program.
        ~Feeder() { finish(); }
        void add(std::string key, std::string value) {
            m_chunk.emplace_back(std::move(key), std::move(value));
            if (m_chunk.size() >= kChunkRows) flushChunk();
        }
        // Waits until every chunk was handed over.
        void finish() {
            // Nothing is left to do the second time, as when the destructor follows an explicit
            // call.
            if (m_threads.empty()) return;
            // The last chunk is seldom full and must be queued before the workers are told to
            // close.
            flushChunk();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_closed = true;
            }
            m_wake.notify_all();
            for (std::thread& t : m_threads) t.join();
            m_threads.clear();
        }

      private:
        static constexpr std::size_t kChunkRows = 1024;
        using Chunk = std::vector<std::pair<std::string, std::string>>;
        void flushChunk() {
            if (m_chunk.empty()) return;
            std::unique_lock<std::mutex> lock(m_mutex);
            // At most two chunks wait for each worker: with 4 workers 8 chunks, or 8192 rows,
            // which bounds the memory a large box needs.
            m_room.wait(lock, [this] { return m_queue.size() < 2 * m_threads.size(); });
            m_queue.push_back(std::move(m_chunk));
            m_chunk = Chunk();
            lock.unlock();
            m_wake.notify_one();
        }
        void work(int worker) {
            for (;;) {
                Chunk chunk;
                {
                    std::unique_lock<std::mutex> lock(m_mutex);
                    m_wake.wait(lock, [this] { return m_closed || !m_queue.empty(); });
                    // Closing alone does not end a worker; it leaves once the queue is empty as
                    // well, so no chunk is left behind.
                    if (m_queue.empty()) return;
                    chunk = std::move(m_queue.front());
                    m_queue.pop_front();
                }
                m_room.notify_one();
                // Outside the lock, so workers decode side by side. The keeper must bear calls
                // from several threads at once, and chunks may arrive in another order than they
                // were read.
                m_keeper.loadChunk(worker, chunk);
            }
        }
        BoxKeeper& m_keeper;
        Chunk m_chunk;
        std::mutex m_mutex;
        std::condition_variable m_wake, m_room;
        std::deque<Chunk> m_queue;
        bool m_closed = false;
        std::vector<std::thread> m_threads;
    };

    // Runs on the box's thread. A healthy file is read once; damage leads through salvage, a new
    // file and a restore. Any other error closes the connection and fails the open, leaving the
    // file where it is.
    void load(Op& op) {
        std::vector<std::pair<std::string, std::string>> rows;
        openDb();
        int rc = SQLITE_OK;
        try {
            prepareDb();
            if (keeper) {
                Feeder feeder(*keeper);
                rc = readRows([&feeder](std::string key, std::string value) {
                    feeder.add(std::move(key), std::move(value));
                });
                feeder.finish();
                // A damaged file is read again below, whole, before the keeper is given it anew.
                if (rc != SQLITE_DONE && isDamage(sqlite3_extended_errcode(db))) rc = readRows(rows);
            } else {
                rc = readRows(rows);
            }
        } catch (const BoxError&) {
            // SQLite reads the file when first asked for something, so a broken header shows up in
            // prepareDb and not in openDb.
            rc = sqlite3_extended_errcode(db);
            if (!isDamage(rc)) {
                closeDb();
                throw;
            }
        }
        if (rc != SQLITE_DONE) {
            if (!isDamage(rc)) {
                std::string message = sqlite3_errmsg(db);
                closeDb();
                throw BoxError("read box " + name + ": " + message);
            }
            // A damaged file: keep it aside and start again with what could be read, through the
            // tree and then page by page.
            closeDb();
            // Rows found through the tree come first and win over salvaged ones with the same key.
            std::set<std::string> keys;
            for (const auto& row : rows) keys.insert(row.first);
            // Has to happen before keepDamaged, which moves the file away from this name.
            for (auto& row : salvageBoxRows(file))
                if (keys.insert(row.first).second) rows.push_back(std::move(row));
            const fs::path keptAs = keepDamaged();
            log::debug("[Database] box " + name + " was damaged; kept as " + keptAs.filename().string() +
                       ", " + std::to_string(rows.size()) + " values recovered");
            // Noted before the rows are moved on to a keeper, while rows still has its full size.
            op.salvage = BoxSalvage{name, rows.size(), keptAs};
            openDb();
            prepareDb();
            if (!rows.empty()) {
                // Committed directly rather than queued: this is the thread that empties the
                // queue, so waiting for it here would not end.
                Op restore{Kind::PutAll};
                restore.many = rows;
                std::vector<Op*> ops{&restore};
                commit(ops);
            }
            if (keeper) {
                // If the first feeding hit damage, the keeper now sees beginLoad a second time and
                // gets again the rows it had been handed before.
                Feeder feeder(*keeper);
                for (auto& [key, text] : rows) feeder.add(std::move(key), std::move(text));
                feeder.finish();
                rows.clear();
            }
        }
        if (keeper) {
            // Called after the workers are joined and still on the box's thread; adoptLoad follows
            // on the event loop.
            keeper->finishLoad();
            return;
        }
        for (auto& [key, text] : rows) {
            // Decoded here to spare the event loop the work, and before the text is moved away. A
            // text that cannot be decoded keeps its entry, with a null record.
            BoxRecord record = decodeRecord(decoder, text);
            op.loaded.emplace(std::move(key), BoxEntry{std::move(text), std::move(record)});
        }
    }

    // Moves the damaged file (and its log) to the first ".corrupt" name no earlier damage holds.
    fs::path keepDamaged() {
        // One tag for all three files, so they stay recognisable as a set and the new box does not
        // start beside the old log.
        const std::string tag = paths::damagedCopyTag(file, {"", "-wal", "-shm"});
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::error_code ec;
            const fs::path from = file.string() + suffix;
            // Looks at a link itself, not at its target, so a dangling link counts as present.
            if (fs::symlink_status(from, ec).type() != fs::file_type::not_found)
                fs::rename(from, from.string() + tag, ec);
        }
        return file.string() + tag;
    }

    // Answers in the order of the keys, with none for a key that is not stored. Unlike commit, it
    // does not try to reopen a missing connection.
    void readKeys(Op& op) {
        if (!db) throw BoxError("box " + name + " is closed");
        op.found.reserve(op.keys.size());
        for (const std::string& key : op.keys) op.found.push_back(readValue(*getStmt, key));
    }

    // One stored value by key, through a prepared "SELECT value FROM box WHERE key = ?1".
    static std::optional<std::string> readValue(Statement& stmt, const std::string& key) {
        stmt.bind(1, key);
        std::optional<std::string> out;
        const int rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_ROW) {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
            out = p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 0)))
                    : std::string();
        }
        // The reset ends the read begun by the step. Left open, it would hold Reader to an old
        // state of the file and keep the log from being reused. The value has been copied by then.
        sqlite3_reset(stmt.get());
        sqlite3_clear_bindings(stmt.get());
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw BoxError("read: " + std::string(sqlite3_errstr(rc)));
        return out;
    }

    fs::path file;
    std::string name;
    BoxDecoder decoder;
    BoxKeeper* keeper;
    std::unique_ptr<QObject> context;
    sqlite3* db = nullptr;
    bool reopenPending = false;  // a reopen failed: the next write tries again
    std::unique_ptr<Statement> putStmt, removeStmt, clearStmt, getStmt;
    // Guards queue and stopping, the two things both threads change.
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Op*> queue;
    bool stopping = false;
    std::thread thread;
};

// Reads of a box kept by its owner on the event loop's thread: a connection of its own, which
// sees every committed write (the file is in WAL mode).
struct Box::Reader {
    // Opened without CREATE, so the file must be there already; the box's load has made it.
    explicit Reader(const fs::path& file) {
        if (sqlite3_open_v2(file.c_str(), &db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                            nullptr) != SQLITE_OK) {
            std::string message = db ? sqlite3_errmsg(db) : "out of memory";
            sqlite3_close_v2(db);
            db = nullptr;
            throw BoxError("open box reader: " + message);
        }
        sqlite3_busy_timeout(db, 5000);
        get = std::make_unique<Statement>(db, "SELECT value FROM box WHERE key = ?1");
    }
    ~Reader() {
        get.reset();
        if (db) sqlite3_close_v2(db);
    }
    sqlite3* db = nullptr;
    std::unique_ptr<Statement> get;
};

Box::Box(std::string name, BoxDecoder decoder, BoxKeeper* keeper)
    : m_name(std::move(name)), m_decoder(std::move(decoder)), m_keeper(keeper) {
    // Counts from 1, so a box opened again under the same name has another serial. There is no
    // lock, so boxes are to be constructed on one thread.
    static std::uint64_t lastSerial = 0;
    m_serial = ++lastSerial;
}

// Called after the write has committed. A box with a keeper has no entries of its own: the keeper
// alone is told.
void Box::store(std::string key, std::string text, BoxRecord record) {
    if (m_keeper) {
        m_keeper->written(key, text, record);
        return;
    }
    auto [it, inserted] = m_entries.try_emplace(std::move(key));
    // Taken out before the entry is overwritten, so the observer gets both records; for a new key
    // the old one is null.
    BoxRecord before = std::move(it->second.record);
    it->second = BoxEntry{std::move(text), std::move(record)};
    if (m_observer.changed) m_observer.changed(it->first, before, it->second.record);
}

void Box::notifyReset() {
    if (m_observer.reset) m_observer.reset();
}

Box::~Box() = default;

// Null for any key when there is a keeper, as the map then stays empty.
const BoxEntry* Box::find(const std::string& key) const {
    auto it = m_entries.find(key);
    return it == m_entries.end() ? nullptr : &it->second;
}

// get and getMany call each other, on opposite sides of the keeper check, so neither goes round
// twice. With a keeper this reads the disk on the calling thread.
std::optional<std::string> Box::get(const std::string& key) const {
    if (m_keeper) return getMany({key}).front();
    if (const BoxEntry* e = find(key)) return e->text;
    return std::nullopt;
}

std::vector<std::optional<std::string>> Box::getMany(const std::vector<std::string>& keys) const {
    std::vector<std::optional<std::string>> out;
    out.reserve(keys.size());
    if (!m_keeper) {
        for (const std::string& key : keys) out.push_back(get(key));
        return out;
    }
    // Opened at the first read and kept. It sees committed values, so a put still in the queue is
    // not visible here.
    if (!m_reader) m_reader = std::make_unique<Reader>(m_backend->file);
    for (const std::string& key : keys) out.push_back(Backend::readValue(*m_reader->get, key));
    return out;
}

// With a keeper the read waits its turn in the queue, so unlike getMany it sees a put queued just
// before it, and the calling thread is not held up by the disk. Without one the answer comes from
// memory at once.
QCoro::Task<std::vector<std::optional<std::string>>> Box::read(std::vector<std::string> keys) {
    if (!m_keeper) co_return getMany(keys);
    Backend::Op op{Backend::Kind::Read};
    op.keys = std::move(keys);
    auto job = m_backend->submit(std::move(op));
    Backend::Op done = co_await job;
    co_return std::move(done.found);
}

QCoro::Task<> Box::put(std::string key, std::string text) {
    Backend::Op op{Backend::Kind::Put};
    // Copied, not moved: both are needed again once the write is done.
    op.key = key;
    op.text = text;
    auto write = m_backend->submit(std::move(op));
    // Throws when the write failed, and the entry in memory then keeps its old value.
    co_await write;
    BoxRecord record = m_keeper ? nullptr : decodeRecord(m_decoder, text);
    store(std::move(key), std::move(text), std::move(record));
}

// Spares the decoding when the caller already has the record. It must match the text, since the
// text is what the next load decodes.
QCoro::Task<> Box::put(std::string key, std::string text, BoxRecord record) {
    Backend::Op op{Backend::Kind::Put};
    op.key = key;
    op.text = text;
    auto write = m_backend->submit(std::move(op));
    co_await write;
    store(std::move(key), std::move(text), std::move(record));
}

QCoro::Task<> Box::putAll(std::vector<std::pair<std::string, std::string>> values) {
    Backend::Op op{Backend::Kind::PutAll};
    // One operation, so one transaction: the values land together or not at all.
    op.many = values;
    auto write = m_backend->submit(std::move(op));
    co_await write;
    if (m_keeper) {
        m_keeper->writtenMany(values);
        co_return;
    }
    // Many values at once: observers read the box again rather than follow each one.
    constexpr std::size_t kFollowedOneByOne = 32;
    // 32 values give 32 calls of changed; 33 give a single reset.
    const bool many = values.size() > kFollowedOneByOne;
    for (auto& [key, text] : values) {
        BoxRecord record = decodeRecord(m_decoder, text);
        if (many) {
            m_entries[std::move(key)] = BoxEntry{std::move(text), std::move(record)};
        } else {
            store(std::move(key), std::move(text), std::move(record));
        }
    }
    if (many) notifyReset();
}

QCoro::Task<> Box::remove(std::string key) {
    Backend::Op op{Backend::Kind::Remove};
    op.key = key;
    auto write = m_backend->submit(std::move(op));
    co_await write;
    if (m_keeper) {
        m_keeper->removed(key);
        co_return;
    }
    auto it = m_entries.find(key);
    if (it == m_entries.end()) co_return;
    BoxRecord before = std::move(it->second.record);
    // Told before the erase, because the key passed is the entry's own. During the call the entry
    // is still in the map, its record already moved out.
    if (m_observer.changed) m_observer.changed(it->first, before, nullptr);
    m_entries.erase(it);
}

QCoro::Task<int> Box::clear() {
    auto job = m_backend->submit(Backend::Op(Backend::Kind::Clear));
    Backend::Op done = co_await job;
    const int count = done.count;
    if (m_keeper) {
        m_keeper->cleared();
        co_return count;
    }
    // One reset stands for all entries; changed is not called for them.
    m_entries.clear();
    notifyReset();
    co_return count;
}

BoxStore& BoxStore::instance() {
    static BoxStore store;
    return store;
}

void BoxStore::init(fs::path folder) {
    paths::ensurePrivateDir(folder);
    // An empty folder is how open knows that init has not run.
    m_folder = std::move(folder);
}

QCoro::Task<Box*> BoxStore::openBox(std::string name, BoxDecoder decoder) {
    return open(std::move(name), std::move(decoder), nullptr);
}

QCoro::Task<Box*> BoxStore::openBox(std::string name, BoxKeeper& keeper) {
    return open(std::move(name), {}, &keeper);
}

QCoro::Task<Box*> BoxStore::open(std::string name, BoxDecoder decoder, BoxKeeper* keeper) {
    if (m_folder.empty()) throw BoxError("box store is not initialised");
    // A box already open is returned as it is; the decoder or keeper passed now is not used.
    if (auto it = m_boxes.find(name); it != m_boxes.end()) co_return it->second.get();
    // A second open of a box that is opening waits for the first.
    if (auto it = m_opening.find(name); it != m_opening.end()) {
        // Copied, because load erases the map's entry while this call is still waiting.
        SharedTask<Box*> opening = it->second;
        co_return co_await opening;
    }
    SharedTask<Box*> opening(load(name, std::move(decoder), keeper));
    // load runs until it first suspends. If it has failed by then, its entry was already erased,
    // and adding one now would make later opens get that old failure.
    if (!opening.isDone()) m_opening.emplace(name, opening);
    co_return co_await opening;
}

QCoro::Task<Box*> BoxStore::load(std::string name, BoxDecoder decoder, BoxKeeper* keeper) {
    // Erases the name however load ends, so that an open that failed can be tried again.
    struct Done {
        BoxStore* store;
        std::string name;
        ~Done() { store->m_opening.erase(name); }
    } done{this, name};
    std::unique_ptr<Box> box(new Box(name, decoder, keeper));
    box->m_backend = std::make_unique<Box::Backend>(m_folder / (name + ".hive"), name, decoder, keeper);
    // Named awaiters: GCC 12 mishandles non-trivial temporaries inside a co_await expression.
    auto job = box->m_backend->submit(Box::Backend::Op(Box::Backend::Kind::Load));
    Box::Backend::Op loaded = co_await job;
    // Back on the event loop. The box is filled before it enters m_boxes, so box() cannot give one
    // that is still loading.
    box->m_entries = std::move(loaded.loaded);
    if (loaded.salvage) m_salvages.push_back(std::move(*loaded.salvage));
    if (keeper) keeper->adoptLoad();
    // Moving the unique_ptr into the map does not move the box, so this pointer holds until the
    // store lets the box go.
    Box* raw = box.get();
    m_boxes.emplace(name, std::move(box));
    co_return raw;
}

bool BoxStore::isBoxOpen(const std::string& name) const {
    return m_boxes.count(name) != 0;
}

Box& BoxStore::box(const std::string& name) const {
    auto it = m_boxes.find(name);
    if (it == m_boxes.end())
        throw BoxError("Box not found. Did you forget to call openBox(\"" + name + "\")?");
    return *it->second;
}

std::vector<BoxSalvage> BoxStore::takeSalvages() {
    // Leaves the list empty, so each salvage is reported once.
    return std::exchange(m_salvages, {});
}

void BoxStore::setCommittedHookForTests(std::function<void(const std::string& box)> hook) {
    CommittedHook& slot = committedHook();
    // Waits for a hook that is running, so the old one is done when this returns.
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.hook = std::move(hook);
}

void BoxStore::closeAllForTests() {
    m_opening.clear();
    // Destroying a box waits for its thread to finish what is queued. Pointers that openBox gave
    // out end here, and init is needed before the next open.
    m_boxes.clear();
    m_folder.clear();
}

}  // namespace tavix
