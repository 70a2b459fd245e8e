#pragma once
// The preferences store: small typed values (text, boolean, 64-bit integer, double, list of texts)
// under text keys, loaded whole when opened and kept in memory. Reads are synchronous and come from
// the loaded copy; a write changes the loaded copy at once and its task completes once the whole
// store is on disk (one JSON object, written to a temporary file in the same folder, synced and
// renamed over the old file, then the folder synced). Several writes in flight share one save; a
// write that changes nothing (removing an absent key, storing the value already there) saves nothing.
//
// A save the disk refuses (a full disk, a read-only folder) throws NotSavedError; the changes stay in
// the loaded copy, and the store is tried again (UnsavedChanges) until a save carries them to disk.
// The file on disk stays the last complete save.
//
// The file is private to the user: mode 0600 in a 0700 folder.
#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/services/storage/serial_worker.h"
#include "engine/async_lock.h"

namespace tavix {

class PreferencesStore : public std::enable_shared_from_this<PreferencesStore> {
  public:
    // The store's name as a source of unsaved changes.
    static constexpr const char* kSource = "preferences";

    // Loads the file; a missing file is an empty store. A file that is not a JSON object is kept
    // beside the store as "<name>.corrupt" (".corrupt-2" ... beside earlier ones), the store starts
    // empty and the user is told once. Other read errors throw.
    static QCoro::Task<std::shared_ptr<PreferencesStore>> open(std::filesystem::path file);
    ~PreferencesStore();

    const std::filesystem::path& file() const { return m_file; }

    // A value of another type than asked for reads as none (logged once per key).
    std::optional<std::string> getString(std::string_view key) const;
    std::optional<bool> getBool(std::string_view key) const;
    std::optional<std::int64_t> getInt(std::string_view key) const;
    std::optional<double> getDouble(std::string_view key) const;
    std::optional<std::vector<std::string>> getStringList(std::string_view key) const;
    bool containsKey(std::string_view key) const;
    // Every key, in stored order.
    std::vector<std::string> keys() const;

    QCoro::Task<> setString(std::string key, std::string value);
    QCoro::Task<> setBool(std::string key, bool value);
    QCoro::Task<> setInt(std::string key, std::int64_t value);
    QCoro::Task<> setDouble(std::string key, double value);
    QCoro::Task<> setStringList(std::string key, std::vector<std::string> value);
    QCoro::Task<> remove(std::string key);
    QCoro::Task<> clear();
    // Stores several values (a null value removes its key) in one save: a crash leaves either all
    // of them on disk or none.
    QCoro::Task<> setAll(std::vector<std::pair<std::string, nlohmann::ordered_json>> values);

    // Tests: told of the text of every save once it is on disk (on the saving thread); the states a
    // crash can leave behind. Empty removes it.
    static void setSavedHookForTests(std::function<void(const std::string& text)> hook);

    // Completes when everything changed so far is on disk; NotSavedError when the disk refused it.
    QCoro::Task<> sync();
    // True while changes the disk refused are waiting for the next save.
    bool unsaved() const { return m_failing; }
    // Like sync, and also waits for every writer queued so far to get its turn and finish (a store
    // about to be closed leaves none suspended).
    QCoro::Task<> flush();

    // The program ends with changes the disk refused: one last save, else the whole store kept for
    // the next start (kept_for_next_start.h), which the next open of this file takes back as long
    // as the file is still the one those changes were made on. True when either worked. Blocks
    // for the saves in flight, a few seconds at most.
    bool keepForNextStart();
    // The name of the kept store.
    static constexpr const char* kKeptName = "preferences.json";

  private:
    explicit PreferencesStore(std::filesystem::path file);
    const nlohmann::ordered_json* find(std::string_view key) const;
    void noteTypeMismatch(std::string_view key) const;
    // Applies one change to the loaded copy; false when it changes nothing.
    bool apply(const std::string& key, std::optional<nlohmann::ordered_json> value);
    QCoro::Task<> change(std::string key, std::optional<nlohmann::ordered_json> value);
    static QCoro::Task<bool> retrySave(std::weak_ptr<PreferencesStore> weak);

    std::filesystem::path m_file;
    nlohmann::ordered_json m_data = nlohmann::ordered_json::object();
    std::uint64_t m_changeGen = 0;
    std::uint64_t m_savedGen = 0;
    bool m_failing = false;
    std::string m_fileDigest;  // of the file's text as last read or written
    bool m_takenBack = false;  // holds changes an earlier run kept, not saved yet
    AsyncLock m_saveLock;
    mutable std::set<std::string, std::less<>> m_mismatchLogged;
    std::unique_ptr<storage::SerialWorker> m_worker;
};

}  // namespace tavix
