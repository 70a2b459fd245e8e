#pragma once
// The box store: named boxes, each mapping text keys to text values, kept as one SQLite file per box
// ("<name>.hive" in the box folder, WAL journal, synchronous writes). A box is loaded whole when it
// is opened and kept in memory in ascending key order, so reads never touch the disk. A write
// completes once it is committed to disk, and only then shows in memory. Each box has a thread of
// its own for its disk work; writes to one box commit in the order they were made (writes queued
// together share one transaction).
//
// Every value is also kept decoded (by the decoder the box was opened with) so that queries do not
// parse text again; a value the decoder rejects is kept with no record.
//
// A large box can instead be kept by its owner (a BoxKeeper): the box then holds nothing in memory,
// hands the stored values to the keeper while it opens (decoded on several threads at once), tells
// it of every committed write, and reads values from the file when asked.
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/async.h"

namespace tavix {

// A decoded value: the record the box's decoder made of the text, or null when it could not.
using BoxRecord = std::shared_ptr<const void>;
// Turns a stored text into a record; returns null (or throws) when the text cannot be read.
// Runs on the box's thread while the box is opened.
using BoxDecoder = std::function<BoxRecord(const std::string& text)>;

struct BoxEntry {
    std::string text;
    BoxRecord record;  // null when the value is unreadable
};

// Told of every change a box makes in memory, synchronously and before the replaced record is
// released: the key, the record it held (null when new or unreadable) and the record it holds now
// (null when removed or unreadable). A reset (clear, or many values written at once) means "read
// the box again".
struct BoxObserver {
    std::function<void(const std::string& key, const BoxRecord& before, const BoxRecord& after)> changed;
    std::function<void()> reset;
};

// The memory side of a box kept by its owner.
class BoxKeeper {
  public:
    virtual ~BoxKeeper() = default;
    // While the box opens: beginLoad on the box's thread; then the stored values in chunks, each
    // chunk on one of `workers` threads (worker 0..workers-1; one worker's chunks one at a time, the
    // workers at the same time, in no particular order); then finishLoad on the box's thread. A
    // load may begin again (a damaged file read anew): the new one replaces the old.
    virtual void beginLoad(int workers) = 0;
    virtual void loadChunk(int worker, std::vector<std::pair<std::string, std::string>>& rows) = 0;
    virtual void finishLoad() = 0;
    // On the event loop once the box is open: the loaded values become the kept ones.
    virtual void adoptLoad() = 0;
    // On the event loop after each committed change: a value (with its record when the writer gave
    // one, else null), several values, a removal, or the box emptied.
    virtual void written(const std::string& key, const std::string& text, const BoxRecord& record) = 0;
    virtual void writtenMany(const std::vector<std::pair<std::string, std::string>>& values) = 0;
    virtual void removed(const std::string& key) = 0;
    virtual void cleared() = 0;
};

class BoxError : public std::runtime_error {
  public:
    // `code`: SQLite's (extended) result code, 0 when SQLite did not fail; `systemErrno`: the
    // operating system's error behind it, 0 when none.
    explicit BoxError(const std::string& what, int code = 0, int systemErrno = 0)
        : std::runtime_error(what), m_code(code), m_systemErrno(systemErrno) {}
    int code() const { return m_code; }
    int systemErrno() const { return m_systemErrno; }

  private:
    int m_code;
    int m_systemErrno;
};

class Box {
  public:
    ~Box();
    const std::string& name() const { return m_name; }

    // The kept entries (none for a box kept by its owner).
    const BoxEntry* find(const std::string& key) const;
    bool containsKey(const std::string& key) const { return m_entries.count(key) != 0; }
    // Every entry in ascending key order (byte order of the UTF-8 keys).
    const std::map<std::string, BoxEntry>& entries() const { return m_entries; }
    std::size_t size() const { return m_entries.size(); }
    bool keptByOwner() const { return m_keeper != nullptr; }

    // The stored text of a key; a box kept by its owner reads it from the file (on the calling
    // thread, which must be the event loop's).
    std::optional<std::string> get(const std::string& key) const;
    std::vector<std::optional<std::string>> getMany(const std::vector<std::string>& keys) const;
    // The same read on the box's own thread, after the writes made before it.
    QCoro::Task<std::vector<std::optional<std::string>>> read(std::vector<std::string> keys);
    // A number no other box opened in this process has; a reopened box gets a new one.
    std::uint64_t serial() const { return m_serial; }
    // One observer at a time; a new one replaces the last.
    void setObserver(BoxObserver observer) { m_observer = std::move(observer); }

    // Writes one value (decoded with the box's decoder, or given already decoded).
    QCoro::Task<> put(std::string key, std::string text);
    QCoro::Task<> put(std::string key, std::string text, BoxRecord record);
    // Writes several values in one transaction.
    QCoro::Task<> putAll(std::vector<std::pair<std::string, std::string>> values);
    QCoro::Task<> remove(std::string key);
    // Removes every value; gives how many there were.
    QCoro::Task<int> clear();

  private:
    friend class BoxStore;
    struct Backend;
    struct Reader;
    Box(std::string name, BoxDecoder decoder, BoxKeeper* keeper);

    std::string m_name;
    BoxDecoder m_decoder;
    void store(std::string key, std::string text, BoxRecord record);
    void notifyReset();

    std::map<std::string, BoxEntry> m_entries;
    BoxKeeper* m_keeper = nullptr;
    std::unique_ptr<Backend> m_backend;
    mutable std::unique_ptr<Reader> m_reader;
    std::uint64_t m_serial;
    BoxObserver m_observer;
};

// A damaged box file found while a box opened: what could be read went into the fresh file.
struct BoxSalvage {
    std::string box;
    std::size_t recovered = 0;
    // The damaged file, kept under a name no earlier damage used.
    std::filesystem::path keptAs;
};

class BoxStore {
  public:
    // The process-wide store.
    static BoxStore& instance();

    // Sets the folder of the box files (created when missing). Boxes already open stay open.
    void init(std::filesystem::path folder);
    bool isInitialized() const { return !m_folder.empty(); }
    const std::filesystem::path& folder() const { return m_folder; }

    // Opens a box (a second open of an open box gives the same box). A damaged file is kept as
    // "<name>.hive.corrupt" ("<name>.hive.corrupt-2" ... when that name is taken) and the box starts
    // again with every value that could still be read from it.
    QCoro::Task<Box*> openBox(std::string name, BoxDecoder decoder = {});
    // Opens a box kept by its owner (the keeper outlives the box).
    QCoro::Task<Box*> openBox(std::string name, BoxKeeper& keeper);
    bool isBoxOpen(const std::string& name) const;
    // The open box; throws BoxError when it is not open.
    Box& box(const std::string& name) const;

    // The damaged files found since the last call, once each.
    std::vector<BoxSalvage> takeSalvages();

    // Closes every box (their queued writes finish first) and forgets the folder. Tests only.
    void closeAllForTests();
    // Tests: told on a box's thread after each transaction of that box is committed to disk (the
    // states a crash can leave behind). Empty removes it.
    static void setCommittedHookForTests(std::function<void(const std::string& box)> hook);

  private:
    QCoro::Task<Box*> open(std::string name, BoxDecoder decoder, BoxKeeper* keeper);
    QCoro::Task<Box*> load(std::string name, BoxDecoder decoder, BoxKeeper* keeper);

    std::filesystem::path m_folder;
    std::map<std::string, std::unique_ptr<Box>> m_boxes;
    std::map<std::string, SharedTask<Box*>> m_opening;
    std::vector<BoxSalvage> m_salvages;
};

}  // namespace tavix
