#include "app/services/database/kept_writes.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <vector>

#include "app/services/storage/kept_for_next_start.h"
#include "app/services/storage/unsaved_changes.h"
#include "app/utils/json_read.h"
#include "common/log.h"

namespace tavix::keptwrites {

namespace {

struct Kept {
    std::string box;
    std::uint64_t boxSerial = 0;  // the box it was meant for; a reopened box is another one
    std::string key;
    std::string text;
    BoxRecord record;
    std::function<void()> after;
    std::function<void()> landed;
    std::uint64_t serial = 0;
    bool writing = false;  // a retry is writing it now
};

struct State {
    std::vector<Kept> list;
    std::uint64_t serial = 0;
    bool takenBack = false;  // the list holds writes an earlier run kept for this one
};

constexpr const char* kKeptName = "history.json";

State& state() {
    static State s;
    return s;
}

// A failure of the disk under the box, worth trying again; other failures are the writer's.
bool refusedByDisk(const BoxError& e) {
    switch (e.code() & 0xff) {
        case SQLITE_FULL:
        case SQLITE_READONLY:
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
            return true;
        default:
            return false;
    }
}

WriteFault faultOf(const BoxError& e) {
    if (e.systemErrno() != 0) {
        const WriteFault f = writeFaultOf(std::error_code(e.systemErrno(), std::generic_category()));
        if (f != WriteFault::other) return f;
    }
    return writeFaultOfSqlite(e.code());
}

void drop(const std::string& box, const std::string& key) {
    auto& list = state().list;
    list.erase(
        std::remove_if(list.begin(), list.end(), [&](const Kept& k) { return k.box == box && k.key == key; }),
        list.end());
}

QCoro::Task<bool> retry();

// Every kept write, oldest first, for the next start.
bool keepForNextStart() {
    nlohmann::json list = nlohmann::json::array();
    for (const Kept& k : state().list)
        list.push_back(nlohmann::json{{"box", k.box}, {"key", k.key}, {"text", k.text}});
    return nextstart::keep(kKeptName, list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void reportFailing(WriteFault fault) {
    UnsavedChanges::instance().failed(kSource, fault, [] { return retry(); }, [] { return keepForNextStart(); });
}

// Everything kept has landed: what an earlier run kept is on disk now.
void allLanded() {
    State& s = state();
    if (!s.takenBack) return;
    s.takenBack = false;
    nextstart::forget(kKeptName);
}

QCoro::Task<> put(Box& box, std::string key, std::string text, BoxRecord record) {
    if (record) {
        auto write = box.put(std::move(key), std::move(text), std::move(record));
        co_await write;
    } else {
        auto write = box.put(std::move(key), std::move(text));  // decoded by the box
        co_await write;
    }
}

Kept* findKept(std::uint64_t serial) {
    auto& list = state().list;
    auto it = std::find_if(list.begin(), list.end(), [&](const Kept& x) { return x.serial == serial; });
    return it == list.end() ? nullptr : &*it;
}

void eraseKept(std::uint64_t serial) {
    auto& list = state().list;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Kept& x) { return x.serial == serial; }),
               list.end());
}

// Writes the kept values again, oldest first; true once none is left. A write that an earlier retry
// (one that has not finished) is still writing is left to it.
QCoro::Task<bool> retry() {
    State& s = state();
    for (;;) {
        auto next = std::find_if(s.list.begin(), s.list.end(), [](const Kept& k) { return !k.writing; });
        if (next == s.list.end()) {
            if (s.list.empty()) allLanded();
            co_return s.list.empty();
        }
        BoxStore& store = BoxStore::instance();
        if (!store.isBoxOpen(next->box) || store.box(next->box).serial() != next->boxSerial) {
            // The box it was meant for is gone: nothing left to write it to.
            s.list.erase(next);
            continue;
        }
        next->writing = true;
        Kept k = *next;
        try {
            auto written = put(store.box(k.box), k.key, k.text, k.record);
            co_await written;
        } catch (const BoxError& e) {
            if (refusedByDisk(e)) {
                if (Kept* still = findKept(k.serial)) still->writing = false;
                reportFailing(faultOf(e));
                co_return false;
            }
            // Not the disk: trying again would not help.
            log::debug("[Database] kept write to " + k.box + " dropped: " + e.what());
            eraseKept(k.serial);
            continue;
        }
        // Landed, unless a newer write of the key replaced it meanwhile (that one then wrote last).
        eraseKept(k.serial);
        if (k.after) k.after();
        if (k.landed) k.landed();
    }
}

}  // namespace

QCoro::Task<> write(std::string box, std::string key, std::string text, BoxRecord record,
                    std::function<void()> after, std::function<void()> landed) {
    Box& b = BoxStore::instance().box(box);
    // This write is newer than any kept one of the key.
    drop(box, key);
    try {
        auto written = put(b, key, text, record);
        co_await written;
    } catch (const BoxError& e) {
        if (!refusedByDisk(e)) throw;
        State& s = state();
        drop(box, key);
        s.list.push_back(Kept{std::move(box), b.serial(), std::move(key), std::move(text), std::move(record),
                              std::move(after), std::move(landed), ++s.serial});
        reportFailing(faultOf(e));
        co_return;
    }
    if (after) after();
    // A write that lands shows there is room again.
    if (state().list.empty()) {
        allLanded();
        UnsavedChanges::instance().succeeded(kSource);
    } else {
        UnsavedChanges::instance().retryNow();
    }
}

QCoro::Task<> takeBack() {
    std::optional<std::string> text = nextstart::kept(kKeptName);
    if (!text) co_return;
    auto list = json::parse(*text);
    if (!list || !list->is_array()) {
        nextstart::forget(kKeptName);
        co_return;
    }
    log::debug("[Database] writes the last run could not make are taken back");
    State& s = state();
    BoxStore& store = BoxStore::instance();
    for (const auto& item : *list) {
        if (!item.is_object()) continue;
        const auto box = item.find("box");
        const auto key = item.find("key");
        const auto value = item.find("text");
        if (box == item.end() || key == item.end() || value == item.end() || !box->is_string() ||
            !key->is_string() || !value->is_string() || !store.isBoxOpen(box->get<std::string>()))
            continue;
        try {
            auto written = write(box->get<std::string>(), key->get<std::string>(), value->get<std::string>(),
                                 nullptr, {});
            co_await written;
        } catch (const std::exception& e) {
            log::debug(std::string("[Database] a write of the last run dropped: ") + e.what());
        }
    }
    // The kept file goes once all of it is on disk.
    s.takenBack = true;
    if (s.list.empty()) allLanded();
}

bool pending() {
    return !state().list.empty();
}

void forgetAll() {
    state().list.clear();
    state().takenBack = false;
    nextstart::forget(kKeptName);
    UnsavedChanges::instance().succeeded(kSource);
}

void resetForTests() {
    state().list.clear();
    state().takenBack = false;
}

}  // namespace tavix::keptwrites
