/*
 * Keeps settings as one JSON object in memory and saves them by replacing the whole file. A setter
 * passes through apply, which edits m_data and raises m_changeGen, and then sync, which serialises
 * the object under m_saveLock and hands the text to the worker thread. m_savedGen records which
 * generation has reached the disk, so a waiter whose change went out with an earlier save returns
 * without writing. The worker gets copies of the path and text, while the members stay with the
 * thread that opened the store. When saving fails, the changes go to UnsavedChanges and, at
 * program end, to a kept copy that open compares with the file's digest.
 */
#include "app/services/storage/preferences_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <system_error>

#include "app/services/storage/data_notices.h"
#include "app/services/storage/kept_for_next_start.h"
#include "app/services/storage/unsaved_changes.h"
#include "app/utils/json_read.h"
#include "common/log.h"
#include "common/preferences_file.h"
#include "platform/paths.h"

namespace tavix {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Reads errno as the failed call left it, so a caller that runs another system call in between has
// to put the value back first.
[[noreturn]] void throwErrno(const std::string& what, const fs::path& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// One write may take fewer bytes than asked, so the loop moves on by what was taken: of 10000
// bytes with 4096 accepted, 5904 are left for the next call.
void writeAll(int fd, const std::string& text, const fs::path& path) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            // A signal arrived before anything was written; the same bytes are simply tried again.
            if (errno == EINTR) continue;
            throwErrno("write", path);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// The hook is set on one thread and called on the saving thread, so both go through the mutex.
struct SavedHook {
    std::mutex mutex;
    std::function<void(const std::string&)> hook;
};
SavedHook& savedHookSlot() {
    static SavedHook slot;
    return slot;
}
// The hook runs with the slot's mutex held, so it must not call setSavedHookForTests itself: the
// mutex is not recursive.
void tellSaved(const std::string& text) {
    SavedHook& slot = savedHookSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.hook) slot.hook(text);
}

// Temp file in the same folder, fsync, rename over the target, fsync the folder.
void writeFileAtomically(const fs::path& file, const std::string& text) {
    const fs::path dir = file.parent_path();
    if (!paths::ensurePrivateDir(dir)) {
        // A folder refused without a system error leaves errno at 0, which would read as success
        // in the exception; EACCES stands in for it.
        errno = errno ? errno : EACCES;
        throwErrno("cannot prepare folder", dir);
    }
    // The temporary file has to share the target's folder because rename replaces a file in one
    // step only within a single filesystem.
    std::string tmpl = (dir / (file.filename().string() + ".tmp-XXXXXX")).string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) throwErrno("create", tmpl);
    // mkostemp writes the real name over the X characters of tmpl, so the path can be taken from
    // it only after that call.
    const fs::path tmp(tmpl);
    try {
        if (::fchmod(fd, 0600) != 0) throwErrno("chmod", tmp);
        writeAll(fd, text, tmp);
        // The contents must be on disk before the rename; otherwise a power loss could leave the
        // final name pointing at a file whose data never arrived.
        if (::fsync(fd) != 0) throwErrno("fsync", tmp);
        if (::close(fd) != 0) {
            // Linux releases the descriptor even when close reports an error. Marking it gone
            // keeps the handler below from closing a number that another thread may already have
            // been given.
            fd = -1;
            throwErrno("close", tmp);
        }
        fd = -1;
        // Until this call succeeds the old file is untouched, so a failure in an earlier step
        // costs nothing but the temporary file.
        if (::rename(tmp.c_str(), file.c_str()) != 0) throwErrno("rename", file);
    } catch (...) {
        // The exception already carries its error code, so the cleanup calls are free to change
        // errno.
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    // Syncing the folder makes the rename itself last through a power loss, as syncing the file
    // covers only its contents.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// What the worker thread hands back to open. loadFile records damage here instead of reporting it,
// so that the notice is raised on the thread that owns the store.
struct Loaded {
    Json data = Json::object();
    bool corrupt = false;
    fs::path keptAs;
    std::string digest;               // of the text read
    std::optional<std::string> kept;  // changes an earlier run could not save
};

// The kept store: the file it belongs to, the digest of that file's text when the changes were
// made on it, and the whole store.
std::string keptText(const fs::path& file, const std::string& base, const Json& data) {
    // The path and digest travel with the data so that keptData can tell whether the copy still
    // fits the file. Invalid UTF-8 is replaced during the dump, where the default handler would
    // throw.
    Json kept = Json::object();
    kept["file"] = file.string();
    kept["base"] = base;
    kept["data"] = data;
    return kept.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The kept store's data when it belongs to this file as it is now; none otherwise.
std::optional<Json> keptData(const std::string& text, const fs::path& file, const std::string& digest) {
    std::optional<Json> kept = json::parse(text);
    if (!kept || !kept->is_object()) return std::nullopt;
    // The pointers lead into the parsed object and hold only while it lives, which is why the data
    // is returned as a copy.
    const auto at = [&](const char* key) -> const Json* {
        auto it = kept->find(key);
        return it == kept->end() ? nullptr : &*it;
    };
    const Json* f = at("file");
    const Json* base = at("base");
    const Json* data = at("data");
    // A digest that differs means the file was rewritten after these changes were made, and taking
    // the copy back would undo that newer state. A path or digest that is not text compares
    // unequal and is turned down too.
    if (!f || !base || !data || !data->is_object() || *f != file.string() || *base != digest)
        return std::nullopt;
    return *data;
}

// Runs on the worker thread. A missing or empty file gives an empty object, text that does not
// parse to an object is moved aside, and failures to open or read are thrown.
Loaded loadFile(const fs::path& file) {
    Loaded out;
    // Set before the file is opened so that a missing file also has a digest to compare kept
    // changes with.
    out.digest = nextstart::digest("");
    const fs::path dir = file.parent_path();
    paths::ensurePrivateDir(dir);
    // O_NOFOLLOW refuses a symbolic link as the file itself, and O_NONBLOCK keeps the open from
    // hanging on a named pipe until the type check below can reject it.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return out;
        throwErrno("open", file);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // Set after the close, which could change errno, and needed because a successful fstat on
        // a folder or pipe leaves no error of its own.
        errno = EINVAL;
        throwErrno("not a regular file:", file);
    }
    // Takes away access for group and others: 0644 & 077 is 044, so the mode becomes 0600, while a
    // file already at 0600 gives 0 and is left alone. The owner check is there because changing
    // the mode is normally the owner's right.
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
    std::string text;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may overwrite errno, and the exception must name the failed read.
            int saved = errno;
            ::close(fd);
            errno = saved;
            throwErrno("read", file);
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Taken from the raw bytes, since that is what sync also digests; parsing and dumping again
    // could give different text for the same values.
    out.digest = nextstart::digest(text);
    if (text.empty()) return out;
    // Nesting deeper than any value the store writes counts as damage: writing it back out would
    // recurse through every level.
    std::optional<Json> parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) {
        // Keep the damaged file for the user, beside any kept before; the next save writes a fresh one.
        const fs::path aside = file.string() + paths::damagedCopyTag(file);
        std::error_code ec;
        fs::rename(file, aside, ec);
        out.corrupt = true;
        out.keptAs = aside;
        return out;
    }
    out.data = std::move(*parsed);
    return out;
}

}  // namespace

PreferencesStore::PreferencesStore(fs::path file)
    : m_file(std::move(file)), m_worker(std::make_unique<storage::SerialWorker>("tavix-prefs")) {}

// m_worker is the last member declared and so the first destroyed. Its destructor runs the jobs
// still queued and joins the thread while the other members still exist.
PreferencesStore::~PreferencesStore() = default;

QCoro::Task<std::shared_ptr<PreferencesStore>> PreferencesStore::open(fs::path file) {
    // The constructor is private, which rules out make_shared.
    std::shared_ptr<PreferencesStore> store(new PreferencesStore(file));
    // Named awaiters: GCC 12 mishandles non-trivial temporaries inside a co_await expression.
    auto job = store->m_worker->run([file] {
        // Both reads are disk work and happen on the worker; the lambda has its own copy of the
        // path.
        Loaded loaded = loadFile(file);
        loaded.kept = nextstart::kept(PreferencesStore::kKeptName);
        return loaded;
    });
    // Execution comes back to the creating thread here, and an exception from loadFile is
    // rethrown, so open then yields no store.
    Loaded loaded = co_await job;
    if (loaded.corrupt) {
        log::debug("[Storage] preferences file was unreadable; kept as " + loaded.keptAs.filename().string() +
                   ", starting empty");
        DataNotices::instance().add(
            QStringLiteral(
                "Your settings file was damaged, so TAVIX started with its settings reset. The damaged "
                "file is kept as %1. Sign in to bring back what your account holds.")
                .arg(QString::fromStdString(loaded.keptAs.filename().string())));
    }
    store->m_data = std::move(loaded.data);
    store->m_fileDigest = loaded.digest;
    if (loaded.kept) {
        if (std::optional<Json> data = keptData(*loaded.kept, file, loaded.digest)) {
            // The last run ended before the disk took its changes: they are the newest.
            log::debug("[Storage] preferences the last run could not save are taken back");
            store->m_data = std::move(*data);
            // Without this step both counters would be 0 and the sync below would return at once,
            // leaving the recovered data unsaved.
            ++store->m_changeGen;
            // Set before the sync, which drops the kept copy once the file holds the data. If the
            // disk refuses, the copy stays for another start.
            store->m_takenBack = true;
            try {
                co_await store->sync();
            } catch (const NotSavedError&) {
                // Kept in the store and tried again, as any refused change.
            }
        } else {
            log::debug("[Storage] kept preferences of another state of the file dropped");
            nextstart::forget(kKeptName);
        }
    }
    co_return store;
}

// The pointer leads into m_data and holds until the next change, since adding or removing an entry
// can move the others.
const Json* PreferencesStore::find(std::string_view key) const {
    auto it = m_data.find(prefs::storedKeyName(key));
    if (it == m_data.end()) return nullptr;
    return &*it;
}

// insert reports whether the key was new, which limits the log to one line for each key. apply and
// clear take the key out again, so a fresh value can be reported anew.
void PreferencesStore::noteTypeMismatch(std::string_view key) const {
    if (m_mismatchLogged.insert(std::string(key)).second)
        log::debug("[Storage] read error: stored value of " + std::string(key) + " has another type");
}

std::optional<std::string> PreferencesStore::getString(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) {
        noteTypeMismatch(key);
        return std::nullopt;
    }
    return v->get<std::string>();
}

std::optional<bool> PreferencesStore::getBool(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) {
        noteTypeMismatch(key);
        return std::nullopt;
    }
    return v->get<bool>();
}

std::optional<std::int64_t> PreferencesStore::getInt(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    if (v->is_number_integer()) {
        // The JSON parser stores non-negative numbers as unsigned, so an ordinary 90 passes
        // through here. 9223372036854775808 is one above INT64_MAX and would turn negative in the
        // conversion, so it reads as none.
        if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            noteTypeMismatch(key);
            return std::nullopt;
        }
        return v->get<std::int64_t>();
    }
    noteTypeMismatch(key);
    return std::nullopt;
}

// Integers are accepted too: a stored 1 reads as 1.0. getInt is stricter and turns down a stored
// 1.0.
std::optional<double> PreferencesStore::getDouble(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_number()) {
        noteTypeMismatch(key);
        return std::nullopt;
    }
    return v->get<double>();
}

std::optional<std::vector<std::string>> PreferencesStore::getStringList(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_array()) {
        noteTypeMismatch(key);
        return std::nullopt;
    }
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const Json& item : *v) {
        // One item of another type rejects the whole list, so a caller does not mistake a
        // shortened list for the stored one.
        if (!item.is_string()) {
            noteTypeMismatch(key);
            return std::nullopt;
        }
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Tells whether the key is there whatever its type, so it can be true where a typed getter gives
// none.
bool PreferencesStore::containsKey(std::string_view key) const {
    return find(key) != nullptr;
}

std::vector<std::string> PreferencesStore::keys() const {
    std::vector<std::string> out;
    const std::string_view prefix = prefs::kPreferenceKeyPrefix;
    for (auto it = m_data.begin(); it != m_data.end(); ++it) {
        const std::string& k = it.key();
        // Entries without the prefix are skipped, and the prefix is cut from the others so that
        // the names can go straight back into the getters.
        if (k.size() >= prefix.size() && k.compare(0, prefix.size(), prefix) == 0)
            out.push_back(k.substr(prefix.size()));
    }
    return out;
}

QCoro::Task<> PreferencesStore::setString(std::string key, std::string value) {
    return change(std::move(key), Json(std::move(value)));
}
QCoro::Task<> PreferencesStore::setBool(std::string key, bool value) {
    return change(std::move(key), Json(value));
}
QCoro::Task<> PreferencesStore::setInt(std::string key, std::int64_t value) {
    return change(std::move(key), Json(value));
}
QCoro::Task<> PreferencesStore::setDouble(std::string key, double value) {
    return change(std::move(key), Json(value));
}
QCoro::Task<> PreferencesStore::setStringList(std::string key, std::vector<std::string> value) {
    return change(std::move(key), Json(std::move(value)));
}
QCoro::Task<> PreferencesStore::remove(std::string key) {
    return change(std::move(key), std::nullopt);
}

// Counts as a change even when the store is already empty, so it leads to a save. Mismatch records
// go too, as they spoke of values that no longer exist.
QCoro::Task<> PreferencesStore::clear() {
    m_data = Json::object();
    m_mismatchLogged.clear();
    ++m_changeGen;
    return sync();
}

bool PreferencesStore::apply(const std::string& key, std::optional<Json> value) {
    const std::string stored = prefs::storedKeyName(key);
    auto it = m_data.find(stored);
    // Removing what is not there, or storing what is already there (same kind and value), changes
    // nothing.
    const auto kind = [](const Json& j) {
        // A 90 loaded from the file is unsigned and one from setInt is signed; treating them as
        // one kind avoids a needless save. The kind still matters because JSON compares 1 and 1.0
        // as equal, and storing 1.0 over 1 has to count as a change.
        return j.is_number_integer() ? Json::value_t::number_integer : j.type();  // signed or not
    };
    const bool unchanged =
        value ? it != m_data.end() && kind(*it) == kind(*value) && *it == *value : it == m_data.end();
    if (unchanged) return false;
    if (value) {
        // An existing key keeps its place in the object and a new one goes to the end, which is
        // the order keys() reports.
        m_data[stored] = std::move(*value);
    } else {
        m_data.erase(it);
    }
    m_mismatchLogged.erase(key);
    ++m_changeGen;
    return true;
}

// Not a coroutine itself: apply has finished by the time the task is returned, so a getter sees
// the new value even if the task is not awaited.
QCoro::Task<> PreferencesStore::change(std::string key, std::optional<Json> value) {
    // An unchanged value completes once earlier changes are saved.
    apply(key, std::move(value));
    return sync();
}

QCoro::Task<> PreferencesStore::setAll(std::vector<std::pair<std::string, Json>> values) {
    // Nothing suspends inside this loop, so no save can start halfway. Three real changes may take
    // m_changeGen from 4 to 7, and the single sync after them waits for 7.
    for (auto& [key, value] : values)
        apply(key, value.is_null() ? std::nullopt : std::optional<Json>(std::move(value)));
    return sync();
}

void PreferencesStore::setSavedHookForTests(std::function<void(const std::string& text)> hook) {
    SavedHook& slot = savedHookSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.hook = std::move(hook);
}

// Example: change 1 is being written while changes 2 and 3 wait for the lock. The waiter for 2
// gets it, finds m_savedGen at 1 and writes the store as of generation 3; the waiter for 3 then
// finds its change saved and returns.
QCoro::Task<> PreferencesStore::sync() {
    const std::uint64_t wanted = m_changeGen;
    if (m_savedGen >= wanted) co_return;
    auto guard = co_await m_saveLock.lock();
    // A save that started after our change was made already carried it.
    if (m_savedGen >= wanted) co_return;
    // Taken together with the dump, with no suspension between them, so the number describes
    // exactly the text being written. m_changeGen may move on while the job runs.
    const std::uint64_t gen = m_changeGen;
    std::string text = m_data.dump(-1, ' ', false, Json::error_handler_t::replace);
    text.push_back('\n');
    // Must come before the job is built, as the text is moved into it.
    std::string digest = nextstart::digest(text);
    auto job = m_worker->run([file = m_file, text = std::move(text)] {
        writeFileAtomically(file, text);
        tellSaved(text);
    });
    try {
        co_await job;
    } catch (const std::system_error& e) {
        // The changes stay in the loaded copy; the file keeps the last complete save.
        const WriteFault fault = writeFaultOf(e.code());
        m_failing = true;
        // UnsavedChanges holds these callbacks, and a weak pointer keeps them from prolonging the
        // store's life.
        std::weak_ptr<PreferencesStore> weak = weak_from_this();
        UnsavedChanges::instance().failed(
            kSource, fault, [weak] { return retrySave(weak); },
            [weak] {
                std::shared_ptr<PreferencesStore> store = weak.lock();
                return !store || store->keepForNextStart();
            });
        throw NotSavedError(kSource, fault, e.what());
    }
    // Updated only after a successful write: it has to describe the file on disk, because
    // keepForNextStart uses it as the base of the kept copy.
    m_fileDigest = std::move(digest);
    // The recovered changes are in the file now, so the kept copy may go. Dropping it before the
    // write could lose both.
    if (m_takenBack) {
        m_takenBack = false;
        nextstart::forget(kKeptName);
    }
    // keepForNextStart may have moved m_savedGen further while this save was suspended, and the
    // counter must not go back.
    if (gen > m_savedGen) m_savedGen = gen;
    // If change 6 arrived while generation 5 was being written, the store still counts as failing
    // until a save carries 6 as well.
    if (m_failing && m_savedGen >= m_changeGen) {
        m_failing = false;
        UnsavedChanges::instance().succeeded(kSource);
    }
}

// The shared pointer taken here keeps the store alive across the await. A refused save leaves as
// the exception from sync, not as false.
QCoro::Task<bool> PreferencesStore::retrySave(std::weak_ptr<PreferencesStore> weak) {
    std::shared_ptr<PreferencesStore> store = weak.lock();
    if (!store) co_return true;  // closed: nothing left to save
    co_await store->sync();
    co_return true;
}

bool PreferencesStore::keepForNextStart() {
    if (m_savedGen >= m_changeGen && !m_failing) return true;
    std::string text = m_data.dump(-1, ' ', false, Json::error_handler_t::replace);
    text.push_back('\n');
    // The last save goes on the store's thread, after the saves queued before it.
    auto result = std::make_shared<std::promise<bool>>();
    // The job shares ownership of the promise because it may finish after the wait below has given
    // up and this function has returned.
    std::future<bool> saved = result->get_future();
    // Posted rather than awaited: an awaited job resumes through the event loop, which cannot run
    // while this thread is blocked.
    m_worker->post([file = m_file, text, result] {
        try {
            writeFileAtomically(file, text);
            tellSaved(text);
            result->set_value(true);
        } catch (const std::exception&) {
            result->set_value(false);
        }
    });
    // get is reached only when the result is ready; on a job still running it would block past the
    // five seconds.
    if (saved.wait_for(std::chrono::seconds(5)) == std::future_status::ready && saved.get()) {
        // This thread was blocked since the dump, so m_changeGen still matches the text that was
        // written.
        m_savedGen = m_changeGen;
        m_failing = false;
        m_fileDigest = nextstart::digest(text);
        if (m_takenBack) nextstart::forget(kKeptName);
        m_takenBack = false;
        return true;
    }
    return nextstart::keep(kKeptName, keptText(m_file, m_fileDigest, m_data));
}

// sync returns at once when everything is saved, though earlier callers may still be queued for
// the lock; taking the lock afterwards waits for them.
QCoro::Task<> PreferencesStore::flush() {
    co_await sync();
    // The lock is handed on in order: once we hold it, every earlier waiter has run.
    auto guard = co_await m_saveLock.lock();
}

}  // namespace tavix
