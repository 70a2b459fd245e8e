#include "app/services/database/kept_writes.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <vector>

#include "app/services/storage/unsaved_changes.h"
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
};

struct State {
    std::vector<Kept> list;
    std::uint64_t serial = 0;
};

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

void reportFailing(WriteFault fault) {
    UnsavedChanges::instance().failed(kSource, fault, [] { return retry(); });
}

// Writes the kept values again, oldest first; true once none is left.
QCoro::Task<bool> retry() {
    State& s = state();
    while (!s.list.empty()) {
        Kept k = s.list.front();
        BoxStore& store = BoxStore::instance();
        if (!store.isBoxOpen(k.box) || store.box(k.box).serial() != k.boxSerial) {
            // The box it was meant for is gone: nothing left to write it to.
            s.list.erase(s.list.begin());
            continue;
        }
        try {
            auto put = store.box(k.box).put(k.key, k.text, k.record);
            co_await put;
        } catch (const BoxError& e) {
            if (refusedByDisk(e)) {
                reportFailing(faultOf(e));
                co_return false;
            }
            // Not the disk: trying again would not help.
            log::debug("[Database] kept write to " + k.box + " dropped: " + e.what());
            auto it = std::find_if(s.list.begin(), s.list.end(),
                                   [&](const Kept& x) { return x.serial == k.serial; });
            if (it != s.list.end()) s.list.erase(it);
            continue;
        }
        // Landed, unless a newer write of the key replaced it meanwhile (that one then wrote last).
        auto it =
            std::find_if(s.list.begin(), s.list.end(), [&](const Kept& x) { return x.serial == k.serial; });
        if (it != s.list.end()) s.list.erase(it);
        if (k.after) k.after();
        if (k.landed) k.landed();
    }
    co_return true;
}

}  // namespace

QCoro::Task<> write(std::string box, std::string key, std::string text, BoxRecord record,
                    std::function<void()> after, std::function<void()> landed) {
    Box& b = BoxStore::instance().box(box);
    // This write is newer than any kept one of the key.
    drop(box, key);
    try {
        auto put = b.put(key, text, record);
        co_await put;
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
        UnsavedChanges::instance().succeeded(kSource);
    } else {
        UnsavedChanges::instance().retryNow();
    }
}

bool pending() {
    return !state().list.empty();
}

void forgetAll() {
    state().list.clear();
    UnsavedChanges::instance().succeeded(kSource);
}

}  // namespace tavix::keptwrites
