/*
 * Stores the focus history in five local boxes, derives statistics from it, and keeps it in step
 * with the cloud tables. An insert goes through writeRecord to its box; once it has landed, a
 * detached upload starts, and pushAndQueue turns the outcome into a change of a per-user queue in
 * the preferences, which a later success or a reachable backend flushes. Session and entry queries
 * pick positions from the history tables, then decode the chosen values; the other kinds are read
 * decoded from their boxes. Merges reconcile pulled rows with local records and write each kind at
 * once. Await getInstance first, since it waits for the boxes to open.
 */
#include "app/services/database/database_service.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <QByteArray>
#include <QCryptographicHash>

#include "app/services/database/box_records.h"
#include "app/services/database/box_store.h"
#include "app/services/database/history_tables.h"
#include "app/services/database/hive_storage.h"
#include "app/services/database/kept_writes.h"
#include "app/services/storage/storage_service.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/text.h"
#include "engine/async.h"
#include "engine/async_lock.h"

namespace tavix {

namespace {

using namespace std::chrono_literals;
// A fixed 24 hours, used for rolling windows such as the last 7 days. The end of a calendar day
// comes from dayEndOf instead, because a local day can last 23 or 25 hours.
constexpr Micros kDay = std::chrono::duration_cast<Micros>(std::chrono::hours(24));

// These names open the boxes and also form the table part of the digest slots in KnownRows, so a
// merge and a full push have to use the same constant for one kind.
constexpr const char* kSessions = "focus_sessions";
constexpr const char* kDaily = "daily_stats";
constexpr const char* kActivity = "activity_logs";
constexpr const char* kScheduled = "scheduled_sessions";
constexpr const char* kStreaks = "streak_events";

// Throws BoxError when the box is not open, so the callers below need no null check.
Box& box(const char* name) {
    return BoxStore::instance().box(name);
}

// Readable records of a box in enumeration order (ascending key).
template <class T>
std::vector<const T*> readable(const char* name) {
    // The pointers are borrowed from the records the box holds. Copy what is needed before any
    // write to the box or any suspension, as a replaced record may be released.
    const Box& b = box(name);
    std::vector<const T*> out;
    out.reserve(b.size());
    for (const auto& [key, entry] : b.entries())
        if (const T* r = boxrec::get<T>(entry)) out.push_back(r);
    return out;
}

// Null stands for two cases, a key that is absent and a value that could not be decoded. The
// pointer is borrowed from the box and lasts only as long as that record stays in it.
template <class T>
const T* stored(const char* name, const std::string& key) {
    const BoxEntry* e = box(name).find(key);
    return e ? boxrec::get<T>(*e) : nullptr;
}

// Writes one record; `after` runs once it is on disk. A write the disk refuses is kept and lands
// later (kept_writes.h): `after`, then `landed`, run then.
template <class T>
QCoro::Task<> writeRecord(const char* name, std::string key, T record, std::function<void()> after,
                          std::function<void()> landed = {}) {
    // The text has to be made first, because the next line moves the record into the shared copy.
    std::string text = boxrec::encode(record);
    BoxRecord shared = std::make_shared<const T>(std::move(record));
    auto write = keptwrites::write(name, std::move(key), std::move(text), std::move(shared), std::move(after),
                                   std::move(landed));
    co_await write;
}

// Sorts pointers and copies only the records that are returned, so a long list cut to a short
// limit copies little. The sort is stable: records that compare equal keep the order they came in,
// which is key order for lists read straight from a box.
template <class T, class Less>
std::vector<T> sortedCopies(std::vector<const T*> items, Less less, std::size_t limit) {
    // With a limit of 2000 and 150 items this gives 150; a limit of SIZE_MAX means everything.
    const std::size_t n = std::min(limit, items.size());
    std::stable_sort(items.begin(), items.end(), [&](const T* a, const T* b) { return less(*a, *b); });
    std::vector<T> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(*items[i]);
    return out;
}

// Splits from the right, so that a leading minus sign stays with the year: "-0044-03-15" is cut at
// its last two dashes into "-0044", "03" and "15".
std::optional<DateTime> dateFromKey(const std::string& key) {
    // "<year>-MM-DD"; the year may carry a sign.
    const std::size_t second = key.rfind('-');
    // A dash at position 0 can only be a sign. Ruling it out here also keeps second - 1 below from
    // wrapping around.
    if (second == std::string::npos || second == 0) return std::nullopt;
    const std::size_t first = key.rfind('-', second - 1);
    if (first == std::string::npos || first == 0) return std::nullopt;
    auto y = json::parseDecimalInt(std::string_view(key).substr(0, first));
    auto m = json::parseDecimalInt(std::string_view(key).substr(first + 1, second - first - 1));
    auto d = json::parseDecimalInt(std::string_view(key).substr(second + 1));
    if (!y || !m || !d) return std::nullopt;
    return localMidnight(*y, *m, *d);
}

// ---- Rows known to be in the cloud ----
// For the signed-in user, per table and key: a digest of the row last pulled or uploaded during
// this run. A full push leaves out the records whose row is still that one.
struct KnownRows {
    // The user all the digests belong to; cloudDigest empties the map as soon as it sees another
    // one.
    std::string user;
    // Keyed by table name, a 0x1f separator and the record's key. It lives in memory only, so
    // after a restart nothing counts as known and the first full push sends everything that has
    // not been pulled since.
    std::unordered_map<std::string, QByteArray> digests;
};

KnownRows& knownRows() {
    static KnownRows rows;
    return rows;
}

// Gives the map slot and the digest for one record, or none when nobody is signed in or the
// backend makes no row text of it. It also has a side effect both callers count on: it resets the
// known rows when the user has changed.
template <class T>
std::optional<std::pair<std::string, QByteArray>> cloudDigest(std::string_view table, const std::string& key,
                                                              const T& record) {
    BackendService& backend = BackendService::instance();
    const auto user = backend.userId();
    if (!user) return std::nullopt;
    const std::optional<std::string> text = backend.cloudRowText(record);
    if (!text) return std::nullopt;
    KnownRows& known = knownRows();
    // Without this reset, a row known to be in one user's cloud would be left out of the next
    // user's push.
    if (known.user != *user) {
        known.digests.clear();
        known.user = *user;
    }
    std::string slot;
    slot.reserve(table.size() + 1 + key.size());
    // The separator keeps table and key apart: without it, table "ab" with key "c" and table "a"
    // with key "bc" would share a slot.
    slot.append(table).append(1, '\x1f').append(key);
    return std::make_pair(
        std::move(slot),
        QCryptographicHash::hash(QByteArrayView(text->data(), static_cast<qsizetype>(text->size())),
                                 QCryptographicHash::Sha256));
}

// The record's row is now in the cloud.
template <class T>
void noteInCloud(std::string_view table, const std::string& key, const T& record) {
    // A later note for the same slot replaces the earlier one. When no digest can be made nothing
    // is noted, and the next full push simply sends the record again.
    if (auto d = cloudDigest(table, key, record))
        knownRows().digests[std::move(d->first)] = std::move(d->second);
}

// The record's row is the one last pulled or uploaded.
template <class T>
bool unchangedInCloud(std::string_view table, const std::string& key, const T& record) {
    // The digest is made before the map is searched, because making it may empty the map for a new
    // user. False means "send it", which is also the answer when there is no digest to compare.
    auto d = cloudDigest(table, key, record);
    if (!d) return false;
    auto it = knownRows().digests.find(d->first);
    return it != knownRows().digests.end() && it->second == d->second;
}

// ---- Pending-upload queues ----
// One queue per record kind and user in the preferences: the keys of the records whose upload
// failed in a way worth retrying, in the order queued, each once. The focus sessions' queue is
// "pending_focus_uploads_v2_<user>"; the other kinds follow it under keys of their own.
constexpr std::string_view kActivityQueuePrefix = "pending_activity_uploads_v1_";
constexpr std::string_view kStreakQueuePrefix = "pending_streak_uploads_v1_";
constexpr std::string_view kDailyQueuePrefix = "pending_daily_uploads_v1_";
// The order in which flushAllQueues works. A prefix added here also needs a branch in resendQueue,
// which takes a prefix it does not match for the sessions' queue.
constexpr std::string_view kQueuePrefixes[] = {DatabaseService::kPendingUploadsKeyPrefix,
                                               kActivityQueuePrefix, kStreakQueuePrefix, kDailyQueuePrefix};

// State shared by every queue change.
struct QueueState {
    // Held only around the change of the stored list. A flush lets go of it while it uploads, so
    // pushes can alter the same queue in the meantime.
    AsyncLock lock;  // every read-change-write of a queue
    // One flush at a time per queue prefix.
    std::map<std::string, std::unique_ptr<AsyncLock>, std::less<>> flushLocks;
    // Per queue key: the ids asked to stay queued since the running flush read the queue.
    std::map<std::string, std::set<std::string>> requeued;
    // Queue key prefix + id of the records whose push has started and not yet changed the queue.
    std::multiset<std::string> inFlight;

    // Makes the lock of a prefix at first use. Entries are not removed again, so the returned
    // reference stays good while a flush waits on it.
    AsyncLock& flushLock(std::string_view prefix) {
        auto it = flushLocks.find(prefix);
        if (it == flushLocks.end())
            it = flushLocks.emplace(std::string(prefix), std::make_unique<AsyncLock>()).first;
        return *it->second;
    }
    // True while a flush of any kind holds its lock, including the time it spends uploading, when
    // the shared queue lock is free.
    bool flushing() const {
        return std::any_of(flushLocks.begin(), flushLocks.end(),
                           [](const auto& entry) { return entry.second->isLocked(); });
    }
};

QueueState& queueState() {
    static QueueState state;
    return state;
}

// The same text must be built when a push is marked and when a merge looks for the mark, so both
// go through this function.
std::string inFlightSlot(std::string_view prefix, const std::string& id) {
    std::string slot(prefix);
    slot.append(1, '\x1f').append(id);
    return slot;
}

// The signed-in user's queue of that kind; none with nobody signed in.
std::optional<std::string> queueKey(std::string_view prefix) {
    // The user id is part of the key, so what one account left unsent is not uploaded under
    // another.
    auto user = BackendService::instance().userId();
    if (!user) return std::nullopt;
    return std::string(prefix) + *user;
}

// No preferences store and no stored list both read as an empty queue.
std::vector<std::string> readQueue(const std::string& key) {
    if (PreferencesStore* p = StorageService::preferences())
        if (auto ids = p->getStringList(key)) return *ids;
    return {};
}

QCoro::Task<> writeQueue(const std::string& key, std::vector<std::string> ids) {
    PreferencesStore* p = StorageService::preferences();
    if (!p) co_return;
    // An emptied queue is removed rather than stored as an empty list, so no leftover key remains
    // for a user with nothing waiting.
    if (ids.empty()) {
        co_await p->remove(key);
    } else {
        co_await p->setStringList(key, std::move(ids));
    }
}

QCoro::Task<> appendPending(std::string_view prefix, const std::string& id) {
    // Worked out before the first suspension, so the id lands in the queue of the user signed in
    // when the append began, even if the account changes during the waits below.
    auto key = queueKey(prefix);
    if (!key) co_return;
    co_await StorageService::getInstance();
    QueueState& q = queueState();
    auto guard = co_await q.lock.lock();
    // Noted even when the id is already in the list, so this has to come before the early return.
    // A running flush may have read that id and be about to take it out; the note tells it that
    // the record failed again and must stay.
    q.requeued[*key].insert(id);
    std::vector<std::string> ids = readQueue(*key);
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) co_return;
    ids.push_back(id);
    co_await writeQueue(*key, std::move(ids));
}

// Takes one id out of the signed-in user's queue. A queue that does not hold the id is left alone,
// so the usual successful push writes nothing to the preferences.
QCoro::Task<> clearPending(std::string_view prefix, const std::string& id) {
    auto key = queueKey(prefix);
    if (!key) co_return;
    co_await StorageService::getInstance();
    QueueState& q = queueState();
    auto guard = co_await q.lock.lock();
    std::vector<std::string> ids = readQueue(*key);
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) co_return;
    std::erase(ids, id);
    co_await writeQueue(*key, std::move(ids));
}

// Sends the queued records again: per id given, the upload's result, or none when the record is no
// longer stored (or no longer readable).
using Resend =
    std::function<QCoro::Task<std::vector<std::optional<CloudSyncResult>>>(std::vector<std::string>)>;

// Works in three steps: read the list under the lock, upload without it, then subtract the settled
// ids from the list as it is by then. Say a and b are read, a succeeds, b fails in a retryable way
// and c is queued meanwhile: the list is now a, b, c, only a is dropped, and b, c are written
// back.
QCoro::Task<> flushQueue(std::string_view prefix, std::optional<std::string> exceptId, Resend resend) {
    QueueState& q = queueState();
    // Held for the whole flush, so two flushes of one kind never send the same list twice at the
    // same time. The second waits and then reads what the first left behind.
    auto flushGuard = co_await q.flushLock(prefix).lock();
    const auto key = queueKey(prefix);
    if (!key) co_return;
    co_await StorageService::getInstance();

    std::vector<std::string> ids;
    {
        auto guard = co_await q.lock.lock();
        ids = readQueue(*key);
        // Cleared in the same locked section that reads the list, so from here on the set names
        // exactly the ids queued after this flush took its copy.
        q.requeued.erase(*key);
    }
    if (ids.empty()) co_return;

    std::vector<std::string> dropped, send;
    for (const std::string& id : ids) {
        // The excepted id has just been uploaded by the push that started this flush, so it leaves
        // the queue without being sent again.
        if (exceptId && id == *exceptId) {
            dropped.push_back(id);
        } else {
            send.push_back(id);
        }
    }
    // Gets a copy of the list: `send` is needed afterwards to match each result to its id by
    // position.
    auto resending = resend(send);
    const std::vector<std::optional<CloudSyncResult>> results = co_await resending;
    for (std::size_t i = 0; i < send.size(); ++i) {
        // Only a retryable failure keeps an id. Success, a final failure, and an empty result for
        // a record that is no longer stored all count as settled, which is how ids of deleted
        // records leave the queue.
        const bool kept = i < results.size() && results[i] == CloudSyncResult::retryableFailure;
        if (!kept) dropped.push_back(send[i]);
    }

    // Other pushes may have changed the queue meanwhile: take out only what this flush settled,
    // and keep any id that was queued again after the flush read the queue.
    auto guard = co_await q.lock.lock();
    // Read afresh, because writing back the list from the start of the flush would lose the ids
    // queued during the uploads.
    std::vector<std::string> current = readQueue(*key);
    const auto& requeued = q.requeued[*key];
    std::vector<std::string> remaining;
    for (const std::string& id : current) {
        const bool settled = std::find(dropped.begin(), dropped.end(), id) != dropped.end();
        if (!settled || requeued.count(id)) remaining.push_back(id);
    }
    if (remaining != current) co_await writeQueue(*key, std::move(remaining));
}

// Sends what waits in every queue, leaving out (and dropping) the id in the queue of that prefix.
QCoro::Task<> flushAllQueues(std::string_view exceptPrefix, std::optional<std::string> exceptId);

// One record's upload after its local store: a failure worth retrying queues its key, any other
// result takes it out; a success then sends what waits in the queues.
QCoro::Task<> pushAndQueue(std::string_view prefix, std::string id, QCoro::Task<CloudSyncResult> upload) {
    QueueState& q = queueState();
    // A multiset, since the same record may be pushed twice at once. Erasing by iterator later
    // removes this push's mark alone and leaves the other one standing.
    auto inFlight = q.inFlight.insert(inFlightSlot(prefix, id));
    CloudSyncResult result = CloudSyncResult::retryableFailure;
    try {
        result = co_await upload;
        if (result == CloudSyncResult::retryableFailure) {
            co_await appendPending(prefix, id);
        } else {
            co_await clearPending(prefix, id);
        }
    } catch (...) {
        // The mark must go on the failing path too. Left behind, it would keep cloudWorkPending
        // true and make mergeFocusSessionsFromCloud skip the session's cloud row from then on.
        q.inFlight.erase(inFlight);
        throw;
    }
    // Erased only after the queue has been changed. A record whose upload failed is therefore
    // marked in flight or queued at every moment, with no gap in which a merge could overwrite the
    // local version.
    q.inFlight.erase(inFlight);
    // A success shows that the backend answers, so the waiting records get their turn. The flush
    // is detached and outlives this call, so the prefix has to view text with static lifetime, as
    // the queue prefix constants do.
    if (result == CloudSyncResult::success)
        fireAndForget(flushAllQueues(prefix, std::move(id)), "[Database] flushPendingUploads");
}

// The first result of a batch of one.
QCoro::Task<CloudSyncResult> firstOf(QCoro::Task<std::vector<CloudSyncResult>> batch) {
    // An empty answer says nothing about the record, so it counts as retryable and the record is
    // queued.
    const std::vector<CloudSyncResult> results = co_await batch;
    co_return results.empty() ? CloudSyncResult::retryableFailure : results.front();
}

bool blank(const std::optional<std::string>& s) {
    return !s || text::trimBlanks(*s).empty();
}

const json::Json& column(const CloudRow& row, std::string_view name) {
    return json::field(row, name);
}
// Tells whether the row has the column at all; a column holding null counts as present.
bool present(const CloudRow& row, std::string_view name) {
    return row.is_object() && row.contains(name);
}

std::optional<DateTime> dateColumn(const CloudRow& row, std::string_view name) {
    const json::Json& v = column(row, name);
    if (!v.is_string()) return std::nullopt;
    return DateTime::tryParseRecordTime(v.get_ref<const std::string&>());
}

// A row's id as text; none when the column is missing or null.
std::optional<std::string> idColumn(const CloudRow& row) {
    const json::Json& v = column(row, "id");
    if (v.is_null()) return std::nullopt;
    return json::toText(v);
}

// None for a value that is not text. The row readers supply their own fallback through value_or.
template <class E>
std::optional<E> enumByName(const json::Json& v) {
    if (!v.is_string()) return std::nullopt;
    return enumFromName<E>(v.get_ref<const std::string&>());
}

// ---- Days ----
// The day queries read the tables that keep the two large boxes (history_tables.h), and for the
// stored day records an index by date that follows the "daily_stats" box's change notices. Either
// costs a binary search plus the rows of the days asked for, whatever the size of the history.
using history::ActivityRow;
using history::ActivityTable;
using history::SessionRow;
using history::SessionTable;

SessionTable& sessionTable() {
    box(kSessions);  // fails as every use of a box that is not open does
    return SessionTable::instance();
}

ActivityTable& activityTable() {
    box(kActivity);
    return ActivityTable::instance();
}

// Stored day records by date (equal dates in box-key order).
struct DailyEntry {
    DateTime at;
    const std::string* key;  // the box's own key (stable while the entry exists)
    // Borrowed from the box entry. The box reports a change before it releases the replaced
    // record, which gives DailyIndex the chance to drop the pointer in time.
    const DailyStatsModel* record;
};

// Date first, then box key. This is the order rebuild produces as well, since it visits the
// entries by ascending key and sorts them stably by date, so entries inserted one by one land
// where a full rebuild would put them.
bool dailyLess(const DailyEntry& a, const DailyEntry& b) {
    if (a.at < b.at) return true;
    if (b.at < a.at) return false;
    return *a.key < *b.key;
}

// A sorted list of the stored days, built when first asked for. Single changes are patched in
// through the box's observer; a reset or a reopened box leads to a rebuild at the next get.
class DailyIndex {
  public:
    const std::vector<DailyEntry>& get() {
        // A reopened box has a new serial. Its entries are new objects, so keys and records
        // pointed to from the old box must not be used, and the list is built again.
        const std::uint64_t serial = box(kDaily).serial();
        if (!m_valid || serial != m_serial) {
            rebuild();
            m_serial = serial;
        }
        return m_list;
    }

  private:
    void rebuild() {
        m_list.clear();
        for (const auto& [key, entry] : box(kDaily).entries())
            if (const auto* r = boxrec::get<DailyStatsModel>(entry)) m_list.push_back({r->date, &key, r});
        std::stable_sort(m_list.begin(), m_list.end(),
                         [](const DailyEntry& a, const DailyEntry& b) { return a.at < b.at; });
        m_valid = true;
        // The callbacks capture this object's address, so the index must not be moved or copied
        // once it has been built; dailyIndex keeps it in a function-local static.
        BoxObserver observer;
        observer.changed = [this](const std::string& key, const BoxRecord& before, const BoxRecord& after) {
            // An invalid list is rebuilt before its next use, so there is nothing to gain from
            // patching it, and its pointers may already be stale.
            if (!m_valid) return;
            // The old entry is found in two steps: a binary search for its date, then a walk over
            // the entries of that same date, comparing record addresses. Several box keys can
            // carry the same date, so the date alone would not single it out.
            if (const auto* b = static_cast<const DailyStatsModel*>(before.get())) {
                auto it = std::lower_bound(m_list.begin(), m_list.end(), b->date,
                                           [](const DailyEntry& e, const DateTime& t) { return e.at < t; });
                for (; it != m_list.end() && !(b->date < it->at); ++it) {
                    if (it->record == b) {
                        m_list.erase(it);
                        break;
                    }
                }
            }
            if (const auto* a = static_cast<const DailyStatsModel*>(after.get())) {
                // Keeps the address of the key it is handed, not a copy. The notice must therefore
                // pass the box's own map key; a temporary would leave a dangling pointer in the
                // list.
                const DailyEntry item{a->date, &key, a};
                m_list.insert(std::upper_bound(m_list.begin(), m_list.end(), item, dailyLess), item);
            }
        };
        // Only marks the list. The old entries stay until the next get, which rebuilds before it
        // hands anything out.
        observer.reset = [this] { m_valid = false; };
        // A box has room for one observer, and this index takes it for the daily box. Setting
        // another one elsewhere would leave the list out of date without any sign of it.
        box(kDaily).setObserver(std::move(observer));
    }

    std::vector<DailyEntry> m_list;
    bool m_valid = false;
    std::uint64_t m_serial = 0;
};

// The list and the records it points to hold only until the next change of the daily box, so
// finish with them before suspending.
const std::vector<DailyEntry>& dailyIndex() {
    static DailyIndex index;
    return index.get();
}

std::int64_t micros(const DateTime& t) {
    return t.microsecondsSinceEpoch();
}

// The decoded sessions of the rows at the given positions, in that order: those kept decoded as
// they are, the others read from the box file. A value that no longer decodes is left out.
std::vector<FocusSessionModel> sessionsAt(const std::vector<std::uint32_t>& positions) {
    // Goes over the positions twice and relies on the table staying the same in between, which
    // holds because nothing here suspends. Undecoded rows are collected first and read in one call
    // instead of one read per row.
    const SessionTable& table = sessionTable();
    std::vector<std::string> missing;
    for (std::uint32_t at : positions)
        if (!table.decoded(at)) missing.emplace_back(table.row(at).key);
    std::vector<std::optional<std::string>> texts;
    if (!missing.empty()) texts = box(kSessions).getMany(missing);
    std::vector<FocusSessionModel> out;
    out.reserve(positions.size());
    // Index into the texts, which follow the order of `missing`. If the first of three rows is
    // kept decoded and the other two are not, texts[0] belongs to the second row and texts[1] to
    // the third.
    std::size_t next = 0;
    for (std::uint32_t at : positions) {
        if (auto kept = table.decoded(at)) {
            out.push_back(*kept);
            continue;
        }
        // The index moves on before the text is tested; otherwise one absent value would shift
        // every later text to the wrong row.
        const std::optional<std::string>& text = texts[next++];
        if (!text) continue;
        if (auto record = boxrec::decode<FocusSessionModel>(*text))
            out.push_back(*std::static_pointer_cast<const FocusSessionModel>(record));
    }
    return out;
}

// Sessions in time order (equal starts in key order), newest first with equal starts still in
// key order, at most `limit`.
std::vector<FocusSessionModel> newestFirst(std::vector<FocusSessionModel> sessions, std::size_t limit) {
    std::stable_sort(
        sessions.begin(), sessions.end(),
        [](const FocusSessionModel& a, const FocusSessionModel& b) { return a.startedAt > b.startedAt; });
    // Cut only after sorting. The caller may pass more than `limit` rows that share the oldest
    // time, and the sort decides which of them come first.
    if (sessions.size() > limit) sessions.resize(limit);
    return sessions;
}

// The readable session stored under a key.
std::optional<FocusSessionModel> storedSession(const std::string& key) {
    // None for a key that is not in the table and also for a value that no longer decodes.
    const SessionTable& table = sessionTable();
    const auto at = table.positionOf(key);
    if (!at) return std::nullopt;
    std::vector<FocusSessionModel> found = sessionsAt({*at});
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

// The same, reading on the box's thread and decoding off the event loop; for long lists.
QCoro::Task<std::vector<FocusSessionModel>> sessionsAtAsync(const std::vector<std::uint32_t>& positions) {
    // Takes everything it needs from the table before the first suspension, as rows may move or
    // change while the read runs. `positions` is a reference and callers pass a temporary, so it
    // must not be touched after that point either.
    const SessionTable& table = sessionTable();
    std::vector<std::shared_ptr<const FocusSessionModel>> kept;
    std::vector<std::string> missing;
    kept.reserve(positions.size());
    for (std::uint32_t at : positions) {
        // A shared pointer rather than a copy: the record stays alive for the background step even
        // if the table drops it. A null marks a row whose text is to be read.
        kept.push_back(table.decoded(at));
        if (!kept.back()) missing.emplace_back(table.row(at).key);
    }
    auto reading = box(kSessions).read(std::move(missing));
    std::vector<std::optional<std::string>> texts = co_await reading;
    // Runs off the event loop, so it works only on the values moved into it and touches neither
    // table nor box.
    auto decoding = runInBackground([kept = std::move(kept), texts = std::move(texts)] {
        std::vector<FocusSessionModel> out;
        out.reserve(kept.size());
        std::size_t next = 0;
        for (const auto& record : kept) {
            if (record) {
                out.push_back(*record);
                continue;
            }
            const std::optional<std::string>& text = texts[next++];
            if (!text) continue;
            if (auto decoded = boxrec::decode<FocusSessionModel>(*text))
                out.push_back(*std::static_pointer_cast<const FocusSessionModel>(decoded));
        }
        return out;
    });
    co_return co_await decoding;
}

QCoro::Task<std::vector<ActivityLogModel>> entriesAtAsync(const std::vector<std::uint32_t>& positions) {
    // The rows carry no decoded entry, so every entry is read from the file. The keys are copied
    // out before the first suspension, for the same reason as in sessionsAtAsync.
    const ActivityTable& table = activityTable();
    std::vector<std::string> keys;
    keys.reserve(positions.size());
    for (std::uint32_t at : positions) keys.emplace_back(table.row(at).key);
    auto reading = box(kActivity).read(std::move(keys));
    std::vector<std::optional<std::string>> texts = co_await reading;
    auto decoding = runInBackground([texts = std::move(texts)] {
        std::vector<ActivityLogModel> out;
        out.reserve(texts.size());
        for (const std::optional<std::string>& text : texts) {
            if (!text) continue;
            // An entry that does not decode is left out and the others are still returned.
            try {
                out.push_back(boxrec::decodeOrThrow<ActivityLogModel>(*text));
            } catch (...) {
            }
        }
        return out;
    });
    co_return co_await decoding;
}

// The positions of the newest rows: at most `count`, widened to every row that shares the oldest
// time taken, in time order (so that a stable sort by time, newest first, keeps equal times in key
// order as a sort of the whole box would).
template <class Table>
std::vector<std::uint32_t> newestPositions(const Table& table, std::size_t count) {
    const auto& order = table.byTime();
    if (count == 0 || order.empty()) return {};
    // With times 1, 2, 2, 3 and a count of 2, this first gives index 2, the second row of time 2.
    // The next line steps back to index 1, so three rows are returned, and after sorting the
    // caller keeps time 3 and the row of time 2 with the smaller key.
    std::size_t first = order.size() - std::min(count, order.size());
    first = table.firstAtOrAfter(table.row(order[first]).time());
    return std::vector<std::uint32_t>(order.begin() + static_cast<std::ptrdiff_t>(first), order.end());
}

// The local midnight that ends the day of t's own calendar date: 23 or 25 hours after its start
// on the days the clock changes.
DateTime dayEndOf(const DateTime& t) {
    const DateTime::Fields f = t.fields();
    // The day may be one past the end of the month, such as 32 January, so localMidnight has to
    // carry it over into the next month.
    return localMidnight(f.year, f.month, f.day + 1);
}

// Adds up a day from the history, then raises the figures to those of the existing record where
// that has more. Sessions count by their start within [dayStart, dayEnd), so one that runs past
// midnight belongs wholly to the day it began.
DailyStatsModel buildDay(const DateTime& dayTime, const std::optional<DailyStatsModel>& given) {
    const DateTime dayStart = DatabaseService::dateOnlyValue(dayTime);
    const DateTime dayEnd = dayEndOf(dayTime);
    const SessionTable& sessions = sessionTable();
    const ActivityTable& activity = activityTable();

    // A record passed in is preferred; without one, the day's stored record is looked up by date
    // key.
    std::optional<DailyStatsModel> existing = given;
    if (!existing) {
        if (const DailyStatsModel* r = stored<DailyStatsModel>(kDaily, DatabaseService::dateKey(dayStart)))
            existing = *r;
    }

    // Holds views into the table's rows instead of copies, which is valid because nothing in this
    // function suspends or changes the table.
    std::unordered_set<std::string_view> sessionIds;
    DailyStatsModel out;
    out.id = DatabaseService::dateKey(dayStart);
    out.date = dayStart;
    const auto& byTime = sessions.byTime();
    for (std::size_t i = sessions.firstAtOrAfter(micros(dayStart)); i < byTime.size(); ++i) {
        const SessionRow& s = sessions.row(byTime[i]);
        if (s.startMicros >= micros(dayEnd)) break;
        // A session without credit is not put into sessionIds either, so the XP of entries that
        // refer to it still counts below.
        if (!s.credited()) continue;
        sessionIds.insert(s.id());
        out.focusMinutes += s.creditedMinutes;
        out.focusSessions += 1;
        // Rule sessions count twice on purpose: in the day's totals above and in the separate rule
        // figures.
        if (s.rule) {
            out.ruleFocusMinutes += s.creditedMinutes;
            out.ruleFocusSessions += 1;
        }
        out.xpEarned += s.effectiveXp();
    }
    const auto& entries = activity.byTime();
    for (std::size_t i = activity.firstAtOrAfter(micros(dayStart)); i < entries.size(); ++i) {
        const ActivityRow& e = activity.row(entries[i]);
        if (e.atMicros >= micros(dayEnd)) break;
        // The session's XP is already in the total. With a session worth 30 XP and a linked entry
        // of 30 XP, the day earns 30, not 60.
        if (e.hasRelated && sessionIds.count(e.related)) continue;
        out.xpEarned += e.xpEarned;
    }
    if (existing) {
        // These four cannot be derived from sessions or entries, so they are carried over from the
        // existing record; building the day without it would reset them.
        out.tasksCompleted = existing->tasksCompleted;
        out.tasksTotal = existing->tasksTotal;
        out.avgExecutionConfidence = existing->avgExecutionConfidence;
        out.aiInsight = existing->aiInsight;
        // Figures pulled from the cloud may cover sessions this device does not hold.
        out.focusMinutes = std::max(out.focusMinutes, existing->focusMinutes);
        // If 90 minutes were counted here and the record says 120, the day keeps 120. It follows
        // that building a day again never lowers the focus and XP figures of its record.
        out.focusSessions = std::max(out.focusSessions, existing->focusSessions);
        out.ruleFocusMinutes = std::max(out.ruleFocusMinutes, existing->ruleFocusMinutes);
        out.ruleFocusSessions = std::max(out.ruleFocusSessions, existing->ruleFocusSessions);
        out.xpEarned = std::max(out.xpEarned, existing->xpEarned);
    }
    return out;
}

// The id depends on the start time alone, so the same window always gets the same id and is
// overwritten rather than stored twice. A start of 1700000000000 ms is 18bcfe56800 in hex, padded
// to 018bcfe56800, and the id ends in "-018bcfe56800".
std::string ruleSessionId(std::int64_t startMillis) {
    char hex[40];
    // A start before 1970 is written as a minus sign and its magnitude. The subtraction is done
    // unsigned, so it is defined even for the smallest 64-bit value.
    if (startMillis < 0) {
        std::snprintf(hex, sizeof hex, "-%" PRIx64,
                      static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(startMillis));
    } else {
        std::snprintf(hex, sizeof hex, "%" PRIx64, static_cast<std::uint64_t>(startMillis));
    }
    std::string digits(hex);
    if (digits.size() < 12) digits.insert(0, 12 - digits.size(), '0');
    return "00000000-0000-4000-8000-" + digits.substr(0, 12);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

QCoro::Task<DatabaseService*> DatabaseService::getInstance() {
    static DatabaseService instance;
    // What waits in the upload queues goes out as soon as the backend answers again.
    static const bool listening = [] {
        BackendService::setReachableAgainHandler([] {
            // The handler is installed before the boxes have opened and stays for the life of the
            // process. It may therefore run while the sessions box is closed, when a flush would
            // throw on its first lookup.
            if (BoxStore::instance().isBoxOpen(kSessions))
                fireAndForget(instance.flushPendingUploads(), "[Database] flushPendingUploads");
        });
        return true;
    }();
    (void)listening;
    // The app opens the stores off the event loop while its first page shows.
    co_await hiveStorageOpened();
    co_return &instance;
}

std::string DatabaseService::dateKey(const DateTime& t) {
    return tavix::dateKey(t);
}

DateTime DatabaseService::dateOnlyValue(const DateTime& t) {
    // Takes the calendar date as the value itself carries it and gives local midnight of that
    // date. The value is not converted to local time first, which is the difference from
    // startOfLocalDay.
    const DateTime::Fields f = t.fields();
    return localMidnight(f.year, f.month, f.day);
}

// ---- Records ----

// A session or entry that lands late was left out of its day's statistics: the day is built again.
std::function<void()> DatabaseService::rebuildDayWhenLanded(const DateTime& at) {
    // The day is worked out now and captured, so the callback does not depend on the record, which
    // has been moved away by the time it runs.
    return [this, day = dateOnlyValue(at)] {
        fireAndForget(recomputeDailyFocusStats(day), "[Database] recomputeDailyFocusStats");
    };
}

// (Named locals: GCC 12 mishandles non-trivial temporaries inside a co_await expression.)
QCoro::Task<> DatabaseService::insertFocusSession(FocusSessionModel session) {
    // The key, the copy for the upload and the day to rebuild are all taken before the session is
    // moved into the write. The upload starts only once the session is on disk and is not waited
    // for, so a slow network does not hold up the caller.
    const std::string key = session.id;
    std::function<void()> push = [this, session] {
        fireAndForget(pushFocusSessionToCloud(session), "[Database] pushFocusSessionToCloud");
    };
    std::function<void()> rebuild = rebuildDayWhenLanded(session.startedAt);
    auto write = writeRecord(kSessions, key, std::move(session), std::move(push), std::move(rebuild));
    co_await write;
}

QCoro::Task<> DatabaseService::insertActivityLog(ActivityLogModel entry) {
    const std::string key = entry.id;
    std::function<void()> upload = [this, entry] {
        fireAndForget(pushActivityLogToCloud(entry), "[Backend] insertActivityLog");
    };
    std::function<void()> rebuild = rebuildDayWhenLanded(entry.timestamp);
    auto write = writeRecord(kActivity, key, std::move(entry), std::move(upload), std::move(rebuild));
    co_await write;
}

QCoro::Task<> DatabaseService::insertStreakEvent(StreakEventModel event) {
    const std::string key = event.id;
    std::function<void()> upload = [this, event] {
        fireAndForget(pushStreakEventToCloud(event), "[Backend] insertStreakEvent");
    };
    // No rebuild callback here: buildDay reads only sessions and entries, so a streak event that
    // lands late changes no day's figures.
    auto write = writeRecord(kStreaks, key, std::move(event), std::move(upload));
    co_await write;
}

std::vector<FocusSessionModel> DatabaseService::getFocusSessions(std::size_t maxCount) const {
    return newestFirst(sessionsAt(newestPositions(sessionTable(), maxCount)), maxCount);
}

std::optional<FocusSessionModel> DatabaseService::getFocusSession(const std::string& id) const {
    return storedSession(id);
}

std::vector<ActivityLogModel> DatabaseService::getActivityLogsAbout(const std::string& relatedId,
                                                                    const DateTime& since) const {
    // Filters on the table's rows, so only the matching entries are read and decoded. They come
    // back oldest first, starting with those exactly at `since`.
    const ActivityTable& table = activityTable();
    const auto& order = table.byTime();
    std::vector<std::string> keys;
    for (std::size_t i = table.firstAtOrAfter(micros(since)); i < order.size(); ++i) {
        const ActivityRow& e = table.row(order[i]);
        if (e.hasRelated && e.related == relatedId) keys.emplace_back(e.key);
    }
    std::vector<ActivityLogModel> out;
    for (const std::optional<std::string>& text : box(kActivity).getMany(keys)) {
        if (!text) continue;
        try {
            out.push_back(boxrec::decodeOrThrow<ActivityLogModel>(*text));
        } catch (...) {
        }
    }
    return out;
}

std::vector<FocusSessionModel> DatabaseService::getTodayFocusSessions() const {
    const DateTime now = DateTime::now();
    // Both ends come from the same `now`, so a call made right at midnight cannot mix two days.
    const std::int64_t start = micros(startOfLocalDay(now));
    const std::int64_t end = micros(dayEndOf(now.toLocal()));
    const SessionTable& table = sessionTable();
    const auto& order = table.byTime();
    std::vector<std::uint32_t> today;
    for (std::size_t i = table.firstAtOrAfter(start);
         i < order.size() && table.row(order[i]).startMicros < end; ++i)
        today.push_back(order[i]);
    return newestFirst(sessionsAt(today), SIZE_MAX);
}

int DatabaseService::getInterruptedSessionsLast7Days() const {
    // A rolling window of seven times 24 hours, not seven calendar days. A session that began
    // exactly at its edge is not counted.
    const DateTime since = DateTime::now() - 7 * kDay;
    const SessionTable& table = sessionTable();
    const auto& order = table.byTime();
    int count = 0;
    // Goes by the completed mark alone, so a session that is still running counts as well.
    for (std::size_t i = table.firstAfter(micros(since)); i < order.size(); ++i)
        if (!table.row(order[i]).completed) ++count;
    return count;
}

std::vector<ActivityLogModel> DatabaseService::getActivityLogs() const {
    constexpr std::size_t kMax = 10000;
    const ActivityTable& table = activityTable();
    const std::vector<std::uint32_t> newest = newestPositions(table, kMax);
    std::vector<std::string> keys;
    keys.reserve(newest.size());
    for (std::uint32_t at : newest) keys.emplace_back(table.row(at).key);
    std::vector<ActivityLogModel> entries;
    entries.reserve(keys.size());
    for (const std::optional<std::string>& text : box(kActivity).getMany(keys)) {
        if (!text) continue;
        try {
            entries.push_back(boxrec::decodeOrThrow<ActivityLogModel>(*text));
        } catch (...) {
        }
    }
    // The pointers are taken only after the vector has its final size, as growing it could move
    // the entries.
    std::vector<const ActivityLogModel*> refs;
    refs.reserve(entries.size());
    for (const ActivityLogModel& e : entries) refs.push_back(&e);
    // newestPositions may have given more than kMax rows when several share the oldest time; the
    // limit here removes the surplus after sorting.
    return sortedCopies(
        std::move(refs),
        [](const ActivityLogModel& a, const ActivityLogModel& b) { return a.timestamp > b.timestamp; }, kMax);
}

std::vector<StreakEventModel> DatabaseService::getStreakEvents() const {
    // The newest 2000 events; events of the same date stay in key order.
    return sortedCopies(
        readable<StreakEventModel>(kStreaks),
        [](const StreakEventModel& a, const StreakEventModel& b) { return a.date > b.date; }, 2000);
}

std::vector<ScheduledSessionModel> DatabaseService::getScheduledSessions() const {
    std::vector<const ScheduledSessionModel*> all;
    for (const auto& [key, entry] : box(kScheduled).entries()) {
        const ScheduledSessionModel* r = boxrec::get<ScheduledSessionModel>(entry);
        // One unreadable value fails the whole read with its decoding error.
        if (!r) boxrec::decodeOrThrow<ScheduledSessionModel>(entry.text);
        if (r) all.push_back(r);
    }
    // Ascending, unlike the other lists: the earliest planned session comes first, and no limit
    // applies.
    return sortedCopies(
        std::move(all),
        [](const ScheduledSessionModel& a, const ScheduledSessionModel& b) {
            return a.scheduledAt < b.scheduledAt;
        },
        SIZE_MAX);
}

QCoro::Task<std::array<int, 5>> DatabaseService::clearAll() {
    // All clears are collected before any is awaited, so the boxes work side by side. The returned
    // counts follow the order of the list below: sessions, daily, activity, scheduled, streaks.
    std::vector<QCoro::Task<int>> clears;
    for (const char* name : {kSessions, kDaily, kActivity, kScheduled, kStreaks})
        clears.push_back(box(name).clear());
    // Writes still waiting for room belong to the data being removed.
    keptwrites::forgetAll();
    std::vector<int> counts = co_await whenAll(std::move(clears));
    // The digests describe records that are gone. Kept, they would make the next full push leave
    // out any record that is stored again unchanged.
    knownRows().digests.clear();
    co_return std::array<int, 5>{counts[0], counts[1], counts[2], counts[3], counts[4]};
}

// ---- Daily statistics and rule windows ----

std::int64_t DatabaseService::xpForCreditedFocusMinutes(std::int64_t minutes) {
    if (minutes < 1) return 0;
    // Each 25-minute block that was begun earns 30 XP, with at most 96 blocks. So 25 minutes give
    // 30, 26 minutes give 60, and from 2376 minutes on the result stays at 2880.
    const std::int64_t blocks = std::clamp<std::int64_t>(minutes / 25 + (minutes % 25 != 0 ? 1 : 0), 1, 96);
    return 30 * blocks;
}

std::int64_t DatabaseService::effectiveSessionXp(const FocusSessionModel& session) {
    // A stored XP value above zero is final. Only a rule session without one has its XP worked out
    // from its credited minutes; any other session without XP earns 0.
    if (session.xpEarned > 0) return session.xpEarned;
    if (isRuleGeneratedFocusSession(session))
        return xpForCreditedFocusMinutes(session.creditedFocusMinutes());
    return 0;
}

DailyStatsModel DatabaseService::buildCombinedDailyStats(
    const DateTime& dayTime, const std::optional<DailyStatsModel>& existing) const {
    return buildDay(dayTime, existing);
}

QCoro::Task<> DatabaseService::recomputeDailyFocusStats(DateTime dayTime) {
    // The stored day is one of the inputs, so running this again without new history gives the
    // same figures. It still writes the record and starts another upload.
    co_await upsertDailyStats(buildCombinedDailyStats(dayTime));
}

QCoro::Task<> DatabaseService::upsertDailyStats(DailyStatsModel stats) {
    // The box key comes from the date and not from the record's id, so writing a day again
    // replaces its earlier record.
    const std::string key = dateKey(stats.date);
    std::function<void()> upload = [this, stats] {
        fireAndForget(pushDailyStatsToCloud(stats), "[Backend] upsertDailyStats");
    };
    auto write = writeRecord(kDaily, key, std::move(stats), std::move(upload));
    co_await write;
}

std::vector<DailyStatsModel> DatabaseService::getRecentStats(int days) const {
    // A moment and not a midnight: at 15:00 with 7 days, the window opens at 15:00 a week ago.
    // Records, sessions and entries count only when they lie strictly after it.
    const DateTime cutoff = DateTime::now() - static_cast<std::int64_t>(days) * kDay;
    const std::vector<DailyEntry>& daily = dailyIndex();
    // A stored record per date key; of several, the one with the greatest box key.
    std::map<std::string, const DailyEntry*> storedByKey;
    auto d = std::upper_bound(daily.begin(), daily.end(), cutoff,
                              [](const DateTime& t, const DailyEntry& e) { return t < e.at; });
    for (; d != daily.end(); ++d) {
        // A reference into the map, null when the date key is new. The pointers lead into the
        // daily index, which stays unchanged because nothing in this function writes to the box or
        // suspends.
        const DailyEntry*& slot = storedByKey[dateKey(d->record->date)];
        if (!slot || *slot->key < *d->key) slot = &*d;
    }
    std::set<std::string> keys;
    for (const auto& [key, record] : storedByKey) keys.insert(key);
    // Days of instants are their local days, whatever zone the stored text carried; the local date
    // of one instant serves every instant up to the day's end.
    const auto addDays = [&keys, &cutoff](const auto& table) {
        const auto& order = table.byTime();
        // Starts below every possible time so that the first row always computes its day. Further
        // rows of that day are then skipped by one comparison: 200 sessions on one day cost one
        // calendar conversion.
        std::int64_t dayEnd = INT64_MIN;
        for (std::size_t i = table.firstAfter(micros(cutoff)); i < order.size(); ++i) {
            const std::int64_t t = table.row(order[i]).time();
            if (t < dayEnd) continue;
            const DateTime local = DateTime::fromMicrosecondsSinceEpoch(t);
            keys.insert(dateKey(local));
            dayEnd = micros(dayEndOf(local));
        }
    };
    addDays(sessionTable());
    addDays(activityTable());

    std::vector<DailyStatsModel> out;
    out.reserve(keys.size());
    for (const std::string& key : keys) {
        auto it = storedByKey.find(key);
        if (it != storedByKey.end()) {
            out.push_back(buildDay(it->second->record->date, *it->second->record));
        } else if (auto day = dateFromKey(key)) {
            // With no record given, buildDay looks for a stored one itself. That matters for the
            // day the cutoff falls in: its record is dated midnight and so lies before the cutoff,
            // while a session later that day still brings the day in.
            out.push_back(buildDay(*day, std::nullopt));
        }
    }
    // The set is in text order, which matches date order only while years have the same number of
    // digits and no sign, so the days are sorted by their real dates.
    std::stable_sort(out.begin(), out.end(),
                     [](const DailyStatsModel& a, const DailyStatsModel& b) { return a.date < b.date; });
    return out;
}

QCoro::Task<std::int64_t> DatabaseService::computeEarnedXpFromHistory() const {
    const SessionTable& sessions = sessionTable();
    const ActivityTable& activity = activityTable();
    // A session's id is almost always its key: those are found by key, the few others by id.
    std::unordered_set<std::string_view> otherIds;
    // Sums the XP of completed sessions and then that of the entries, leaving out entries that
    // refer to a completed session. An entry linked to an unfinished session still counts. Nothing
    // suspends here, so the views into the rows stay valid throughout.
    std::int64_t total = 0;
    for (std::uint32_t at : sessions.byKey()) {
        const SessionRow& s = sessions.row(at);
        if (!s.completed) continue;
        if (!s.idIsKey) otherIds.insert(s.id());
        total += s.effectiveXp();
    }
    const auto completedId = [&](std::string_view id) {
        // The table is searched by key, so a hit proves something about the id only when the
        // session's id is its key. Sessions where the two differ are matched through otherIds.
        const SessionRow* s = sessions.find(id);
        return (s && s->completed && s->idIsKey) || otherIds.count(id) != 0;
    };
    for (std::uint32_t at : activity.byKey()) {
        const ActivityRow& e = activity.row(at);
        if (e.hasRelated && completedId(e.related)) continue;
        total += e.xpEarned;
    }
    co_return total;
}

QCoro::Task<int> DatabaseService::materializeRuleFocusWindows(DateTime from, std::vector<FocusRule> rules,
                                                              DateTime to) {
    const std::vector<FocusRuleWindow> windows = focusRuleWindowsForRange(rules, from, to);
    std::vector<DateTime> touchedDays;
    int written = 0;
    for (const FocusRuleWindow& window : windows) {
        // Whole minutes, rounded down: a window of 90 seconds counts as 1, and one of less than a
        // minute is skipped by the next line.
        const std::int64_t minutes = (window.end - window.start).count() / 60'000'000;
        if (minutes < 1) continue;
        const std::int64_t startMillis = window.start.millisecondsSinceEpoch();
        FocusSessionModel session;
        // Derived from the window's start, so a repeated run finds the session it wrote earlier.
        // If only the window's end has moved, that record is replaced by the longer or shorter
        // one.
        session.id = ruleSessionId(startMillis);
        session.taskId = "rule:" + std::to_string(startMillis);
        session.taskTitle = "Automatic rule protection";
        session.category = "Rules";
        session.durationMinutes = minutes;
        session.focusBlockMinutes = std::clamp<std::int64_t>(minutes, 1, 1440);
        session.shortBreakMinutes = 5;
        session.longBreakMinutes = 15;
        session.sessionMode = SessionMode::blocking;
        session.pomodoroRoundIndex = 0;
        session.phase = FocusPhase::focus;
        session.startedAt = window.start;
        session.completedAt = window.end;
        session.wasCompleted = true;
        session.wasInterrupted = false;
        session.xpEarned = xpForCreditedFocusMinutes(minutes);

        // A window already stored with the same length, XP and end is passed over, which saves a
        // write, an upload and the pool credit on every repeated run. The row pointer is used only
        // before the awaits below, as the insert may change the table.
        if (const SessionRow* old = sessionTable().find(session.id)) {
            // Rounds towards minus infinity, while plain division rounds towards zero: -1500
            // microseconds become -2 milliseconds, not -1. The end is compared in milliseconds, so
            // a difference below one does not cause a rewrite.
            const auto floorMillis = [](std::int64_t us) { return us / 1000 - (us % 1000 < 0 ? 1 : 0); };
            if (old->durationMinutes == session.durationMinutes && old->xpEarned == session.xpEarned &&
                old->hasEnd && floorMillis(old->endMicros) == session.completedAt->millisecondsSinceEpoch())
                continue;
        }
        co_await insertFocusSession(session);
        co_await syncRuleSessionToPools(session);
        // The day the window starts in, the same rule buildDay uses to assign a session to a day.
        const DateTime day = startOfLocalDay(window.start);
        if (std::find(touchedDays.begin(), touchedDays.end(), day) == touchedDays.end())
            touchedDays.push_back(day);
        ++written;
    }
    // Done after all windows are stored, once per day: ten windows on one day lead to one rebuild,
    // which then sees all of them.
    for (const DateTime& day : touchedDays) co_await recomputeDailyFocusStats(day);
    co_return written;
}

namespace {

// Credits a session to each of the pools whose days it started on.
QCoro::Task<> creditToPools(const FocusSessionModel& session, const std::vector<CloudRow>& pools) {
    // Both arguments are references used across suspensions, so the caller has to keep them alive
    // until the task has finished, as the callers here do by awaiting it directly.
    BackendService& backend = BackendService::instance();
    for (const CloudRow& pool : pools) {
        const std::optional<DateTime> start = dateColumn(pool, "start_date");
        const std::optional<DateTime> end = dateColumn(pool, "end_date");
        // A pool without a readable start or end date is passed over, since the session cannot be
        // placed in it.
        if (!start || !end) continue;
        if (session.startedAt < *start) continue;
        // The end date counts to its last instant: up to the next midnight in the date's own zone.
        if (addCalendarDays(*end, 1) < session.startedAt) continue;
        co_await backend.addSessionToPool(session.creditedFocusMinutes(), json::toText(column(pool, "id")),
                                          session.startedAt, session.id);
    }
}

}  // namespace

QCoro::Task<> DatabaseService::syncRuleSessionToPools(FocusSessionModel session) {
    // Fetches the pools anew for each call. syncLocalToSupabase calls creditToPools directly
    // instead, so that one fetch serves many sessions.
    const std::vector<CloudRow> pools = co_await BackendService::instance().fetchMyPools();
    co_await creditToPools(session, pools);
}

QCoro::Task<std::set<DateTime>> DatabaseService::ruleActiveDays() const {
    // Counted back in calendar days from the local date and then taken to midnight, so a clock
    // change in between does not shift the edge by an hour.
    const DateTime from = startOfLocalDay(addCalendarDays(DateTime::now().toLocal(), -60));
    std::set<DateTime> days;
    const SessionTable& table = sessionTable();
    const auto& order = table.byTime();
    for (std::size_t i = table.firstAtOrAfter(micros(from)); i < order.size(); ++i) {
        const SessionRow& s = table.row(order[i]);
        if (!s.completed || !s.rule) continue;
        const DateTime day = startOfLocalDay(s.startedAt());
        if (day >= from) days.insert(day);
    }
    co_return days;
}

// ---- Pending uploads ----

std::optional<std::string> DatabaseService::pendingFocusUploadsKey() {
    return queueKey(kPendingUploadsKeyPrefix);
}

std::vector<std::string> DatabaseService::pendingFocusUploads() const {
    auto key = pendingFocusUploadsKey();
    return key ? readQueue(*key) : std::vector<std::string>{};
}

// (Named locals: GCC 12 mishandles non-trivial temporaries inside a co_await expression.)
QCoro::Task<> DatabaseService::pushFocusSessionToCloud(FocusSessionModel session) {
    // Copied out first, because the session is moved into the upload on the next line.
    std::string id = session.id;
    auto upload = BackendService::instance().upsertFocusSession(std::move(session));
    auto push = pushAndQueue(kPendingUploadsKeyPrefix, std::move(id), std::move(upload));
    co_await push;
}

QCoro::Task<> DatabaseService::pushActivityLogToCloud(ActivityLogModel entry) {
    std::string id = entry.id;
    auto upload = BackendService::instance().insertActivityLog(std::move(entry));
    auto push = pushAndQueue(kActivityQueuePrefix, std::move(id), std::move(upload));
    co_await push;
}

// The kinds whose single upload tells no result go as a batch of one, which does.
QCoro::Task<> DatabaseService::pushStreakEventToCloud(StreakEventModel event) {
    std::string id = event.id;
    std::vector<StreakEventModel> one{std::move(event)};
    auto upload = firstOf(BackendService::instance().insertStreakEvents(std::move(one)));
    auto push = pushAndQueue(kStreakQueuePrefix, std::move(id), std::move(upload));
    co_await push;
}

QCoro::Task<> DatabaseService::pushDailyStatsToCloud(DailyStatsModel stats) {
    // This queue holds date keys, not record ids: a flush reads the day back from the box, and the
    // box is keyed by date.
    std::string key = dateKey(stats.date);
    std::vector<DailyStatsModel> one{std::move(stats)};
    auto upload = firstOf(BackendService::instance().upsertDailyStatsMany(std::move(one)));
    auto push = pushAndQueue(kDailyQueuePrefix, std::move(key), std::move(upload));
    co_await push;
}

QCoro::Task<> DatabaseService::clearPendingFocusUpload(std::string id) {
    // `id` belongs to this coroutine's frame, so the reference clearPending takes stays valid
    // across its waits.
    co_await clearPending(kPendingUploadsKeyPrefix, id);
}

namespace {

// Sessions one at a time, as stored now.
QCoro::Task<std::vector<std::optional<CloudSyncResult>>> resendSessions(std::vector<std::string> ids) {
    std::vector<std::optional<CloudSyncResult>> out;
    for (const std::string& id : ids) {
        const std::optional<FocusSessionModel> session = storedSession(id);
        // An empty result tells flushQueue that there is nothing left to send, and the id is
        // dropped from the queue.
        if (!session) {
            out.emplace_back();
            continue;
        }
        auto upload = BackendService::instance().upsertFocusSession(*session);
        out.emplace_back(co_await upload);
    }
    co_return out;
}

// The stored records of the keys in one batch; a key whose record is gone gives none.
template <class T, class Read, class Upload>
QCoro::Task<std::vector<std::optional<CloudSyncResult>>> resendBatch(std::vector<std::string> ids, Read read,
                                                                     Upload upload) {
    std::vector<T> records;
    // For each record in the batch, the position of its id in the request. With ids a, b, c and b
    // no longer stored, the batch is a, c and `at` is 0, 2, so the second result goes to out[2]
    // and out[1] stays empty.
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (std::optional<T> r = read(ids[i])) {
            records.push_back(std::move(*r));
            at.push_back(i);
        }
    }
    std::vector<std::optional<CloudSyncResult>> out(ids.size());
    // Nothing is left to send, so the backend is not called; every result stays empty and the ids
    // leave the queue.
    if (records.empty()) co_return out;
    auto sending = upload(std::move(records));
    const std::vector<CloudSyncResult> sent = co_await sending;
    // When the backend answers for fewer records than were sent, the rest count as retryable and
    // stay queued. The empty results are kept for records that are gone.
    for (std::size_t k = 0; k < at.size(); ++k)
        out[at[k]] = k < sent.size() ? sent[k] : CloudSyncResult::retryableFailure;
    co_return out;
}

std::optional<ActivityLogModel> storedEntry(const std::string& id) {
    // Read from the box file on the calling thread, which has to be the event loop's. A missing
    // and an undecodable entry both give none, so either one is dropped from the queue.
    const std::vector<std::optional<std::string>> texts = box(kActivity).getMany({id});
    if (texts.empty() || !texts.front()) return std::nullopt;
    try {
        return boxrec::decodeOrThrow<ActivityLogModel>(*texts.front());
    } catch (...) {
        return std::nullopt;
    }
}

template <class T>
std::optional<T> storedCopy(const char* name, const std::string& key) {
    // Gives a copy, as the box's record may be replaced while the upload is under way.
    if (const T* r = stored<T>(name, key)) return *r;
    return std::nullopt;
}

QCoro::Task<std::vector<std::optional<CloudSyncResult>>> resendQueue(std::string_view prefix,
                                                                     std::vector<std::string> ids) {
    BackendService& backend = BackendService::instance();
    if (prefix == kActivityQueuePrefix) {
        auto upload = [&backend](std::vector<ActivityLogModel> r) {
            return backend.insertActivityLogs(std::move(r));
        };
        auto sent = resendBatch<ActivityLogModel>(std::move(ids), storedEntry, upload);
        co_return co_await sent;
    }
    if (prefix == kStreakQueuePrefix) {
        auto read = [](const std::string& id) { return storedCopy<StreakEventModel>(kStreaks, id); };
        auto upload = [&backend](std::vector<StreakEventModel> r) {
            return backend.insertStreakEvents(std::move(r));
        };
        auto sent = resendBatch<StreakEventModel>(std::move(ids), read, upload);
        co_return co_await sent;
    }
    if (prefix == kDailyQueuePrefix) {
        auto read = [](const std::string& key) { return storedCopy<DailyStatsModel>(kDaily, key); };
        auto upload = [&backend](std::vector<DailyStatsModel> r) {
            return backend.upsertDailyStatsMany(std::move(r));
        };
        auto sent = resendBatch<DailyStatsModel>(std::move(ids), read, upload);
        co_return co_await sent;
    }
    // What remains is the sessions' queue; those records go up one by one and not as a batch.
    auto sent = resendSessions(std::move(ids));
    co_return co_await sent;
}

QCoro::Task<> flushAllQueues(std::string_view exceptPrefix, std::optional<std::string> exceptId) {
    for (std::string_view prefix : kQueuePrefixes) {
        // The exception applies to its own queue only, because the same id text in another queue
        // would mean a different record. The queues run one after another, so an exception from
        // one ends the round and the later queues keep their ids for the next.
        std::optional<std::string> except = prefix == exceptPrefix ? exceptId : std::nullopt;
        auto flush = flushQueue(prefix, std::move(except), [prefix](std::vector<std::string> ids) {
            return resendQueue(prefix, std::move(ids));
        });
        co_await flush;
    }
}

}  // namespace

QCoro::Task<> DatabaseService::flushPendingFocusUploads(std::optional<std::string> exceptId) {
    auto flush = flushQueue(kPendingUploadsKeyPrefix, std::move(exceptId),
                            [](std::vector<std::string> ids) { return resendSessions(std::move(ids)); });
    co_await flush;
}

QCoro::Task<> DatabaseService::flushPendingUploads() {
    // An empty prefix equals none of the queue prefixes, so no id is left out.
    auto flush = flushAllQueues({}, std::nullopt);
    co_await flush;
}

std::vector<std::string> DatabaseService::pendingUploadQueueKeys() {
    // Stays empty when nobody is signed in, since each key contains the user's id.
    std::vector<std::string> out;
    for (std::string_view prefix : kQueuePrefixes)
        if (auto key = queueKey(prefix)) out.push_back(*key);
    return out;
}

QCoro::Task<> DatabaseService::clearAllPendingFocusUploads() {
    co_await StorageService::getInstance();
    QueueState& q = queueState();
    auto guard = co_await q.lock.lock();
    PreferencesStore* p = StorageService::preferences();
    if (!p) co_return;
    co_await p->remove(std::string(kLegacyPendingUploadsKey));
    for (const std::string& key : p->keys()) {
        // Matches by prefix, without the user id, so the queues of every account on this device
        // are removed and not just those of the signed-in one.
        const bool queue =
            std::any_of(std::begin(kQueuePrefixes), std::end(kQueuePrefixes),
                        [&](std::string_view prefix) { return text::startsWith(key, prefix); });
        if (queue) co_await p->remove(key);
    }
    // A flush still uploading at this point later reads an empty queue, finds nothing to take out
    // and writes nothing back, so the cleared ids do not return.
    q.requeued.clear();
}

bool DatabaseService::cloudWorkPending() {
    const QueueState& q = queueState();
    // Counts work that is running: pushes, queue changes and flushes. Ids that merely wait in a
    // queue for the backend do not make this true.
    return !q.inFlight.empty() || q.lock.isLocked() || q.flushing();
}

// ---- Cloud ----

namespace {

// The records whose rows are not in the cloud as they are, in the list's order.
template <class T, class Key>
std::vector<T> notInCloud(std::string_view table, std::vector<T> records, Key key) {
    std::vector<T> out;
    // The list is taken by value, so the records to send are moved out of it and not copied.
    out.reserve(records.size());
    for (T& r : records)
        if (!unchangedInCloud(table, key(r), r)) out.push_back(std::move(r));
    return out;
}

template <class T, class Key>
void noteSent(std::string_view table, const std::vector<T>& records,
              const std::vector<CloudSyncResult>& results, Key key) {
    // Results match records by position. Anything without a success is not noted, so the next full
    // push sends it again.
    for (std::size_t i = 0; i < records.size() && i < results.size(); ++i)
        if (results[i] == CloudSyncResult::success) noteInCloud(table, key(records[i]), records[i]);
}

}  // namespace

QCoro::Task<> DatabaseService::syncLocalToSupabase() {
    BackendService& backend = BackendService::instance();
    const auto user = backend.userId();
    if (!user) co_return;
    StorageService* storage = co_await StorageService::getInstance();
    // Stops before anything is sent when the local data belongs to another account, which keeps
    // one user's history out of another user's cloud tables.
    if (storage->localDataOwnerId() != user) throw StateError(kForeignOwnerMessage);

    // Each kind in turn, in batches of many rows; a record whose row was just pulled (or sent)
    // as it is now is left out.
    const auto id = [](const auto& r) -> const std::string& { return r.id; };
    auto reading = sessionsAtAsync(newestPositions(sessionTable(), 10000));
    std::vector<FocusSessionModel> read = co_await reading;
    // The positions may include extra rows that share the oldest start; sorting and cutting leaves
    // the 10000 newest sessions.
    std::vector<FocusSessionModel> all = newestFirst(std::move(read), 10000);
    std::vector<FocusSessionModel> sessions = notInCloud(kSessions, std::move(all), id);
    std::vector<CloudSyncResult> sent = co_await backend.upsertFocusSessions(sessions);
    noteSent(kSessions, sessions, sent, id);
    // Rule sessions are credited to the pools they fall in (the pools are read once).
    std::optional<std::vector<CloudRow>> pools;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        if (!isRuleGeneratedFocusSession(sessions[i])) continue;
        // Fetched only when the first rule session turns up, so a push without any makes no such
        // request.
        if (!pools) pools = co_await backend.fetchMyPools();
        co_await creditToPools(sessions[i], *pools);
    }

    // Days are known under their date key here and in mergeDailyStatsFromCloud. With a different
    // key on one side, the digests would not be found and every day would be sent each time.
    const auto date = [](const DailyStatsModel& d) { return dateKey(d.date); };
    // Covers about ten years. The days are built from the present history, so a day that gained a
    // session since it was last sent has another digest and goes up again.
    std::vector<DailyStatsModel> stats = notInCloud(kDaily, getRecentStats(3650), date);
    sent = co_await backend.upsertDailyStatsMany(stats);
    noteSent(kDaily, stats, sent, date);

    auto readingEntries = entriesAtAsync(newestPositions(activityTable(), 10000));
    std::vector<ActivityLogModel> entries = co_await readingEntries;
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const ActivityLogModel& a, const ActivityLogModel& b) { return a.timestamp > b.timestamp; });
    if (entries.size() > 10000) entries.resize(10000);
    entries = notInCloud(kActivity, std::move(entries), id);
    sent = co_await backend.insertActivityLogs(entries);
    noteSent(kActivity, entries, sent, id);

    std::vector<ScheduledSessionModel> scheduled = notInCloud(kScheduled, getScheduledSessions(), id);
    sent = co_await backend.upsertScheduledSessions(scheduled);
    noteSent(kScheduled, scheduled, sent, id);

    std::vector<StreakEventModel> events = notInCloud(kStreaks, getStreakEvents(), id);
    sent = co_await backend.insertStreakEvents(events);
    noteSent(kStreaks, events, sent, id);
}

QCoro::Task<int> DatabaseService::mergeFocusSessionsFromCloud() {
    BackendService& backend = BackendService::instance();
    const std::vector<CloudRow> rows = co_await backend.fetchFocusSessions();
    // A session whose local id is no UUID (rule sessions, older records) was sent under a derived
    // cloud id; its row comes back under that id and must land on the local record, not beside it.
    std::map<std::string, std::string> localIdOfCloudId;
    if (const auto user = backend.userId(); user && !rows.empty()) {
        const SessionTable& table = sessionTable();
        for (std::uint32_t at : table.byKey()) {
            const SessionRow& row = table.row(at);
            // Only the id and the start are filled in, so the derived cloud id must depend on
            // nothing else in the session; otherwise the lookup below would miss the local record.
            FocusSessionModel s;
            s.id = std::string(row.id());
            if (BackendService::isUuid(s.id)) continue;
            s.startedAt = row.startedAt();
            localIdOfCloudId[BackendService::focusSessionCloudId(s, *user)] = s.id;
        }
    }
    // Every row merged first, then all written at once.
    std::vector<std::pair<std::string, std::string>> values;
    for (const CloudRow& row : rows) {
        std::optional<FocusSessionModel> cloud = focusSessionFromSupabase(row);
        if (!cloud) continue;
        if (auto known = localIdOfCloudId.find(cloud->id); known != localIdOfCloudId.end()) cloud->id = known->second;
        // Noted after the id has been mapped back and before the merge changes any figures. The
        // digest thus describes what the cloud holds, and a merged record that differs from it
        // goes up with the next full push.
        noteInCloud(kSessions, cloud->id, *cloud);
        FocusSessionModel merged = *cloud;
        if (const std::optional<FocusSessionModel> local = storedSession(cloud->id)) {
            // Local changes not yet uploaded win, and a finished session never goes back.
            const std::vector<std::string> queued = pendingFocusUploads();
            if (std::find(queued.begin(), queued.end(), cloud->id) != queued.end()) continue;
            // Covers the time between the start of an upload and the change of the queue, when a
            // newer local version is not yet listed as pending.
            if (queueState().inFlight.count(inFlightSlot(kPendingUploadsKeyPrefix, cloud->id))) continue;
            if (local->wasCompleted && !cloud->wasCompleted) continue;
            if (blank(merged.category)) merged.category = local->category;
            if (blank(merged.reflection)) merged.reflection = local->reflection;
            // The larger value wins, so a pull cannot lower the XP a session has already earned on
            // this device.
            merged.xpEarned = std::max(cloud->xpEarned, local->xpEarned);
            // The rows carry neither title nor review, nor the "rule:" task ids.
            merged.taskTitle = local->taskTitle;
            merged.aiReviewPrompt = local->aiReviewPrompt;
            // The row's task id is used when it has one; the local one only fills the gap.
            if (!merged.taskId) merged.taskId = local->taskId;
            if (isRuleGeneratedFocusSession(merged) && merged.xpEarned == 0)
                merged.xpEarned = xpForCreditedFocusMinutes(merged.creditedFocusMinutes());
        }
        values.emplace_back(merged.id, boxrec::encode(merged));
    }
    const int written = static_cast<int>(values.size());
    // Written straight to the box and not through writeRecord, so no upload starts for rows that
    // have just been pulled. The count is taken above because the list is moved away here.
    if (!values.empty()) co_await box(kSessions).putAll(std::move(values));
    co_return written;
}

QCoro::Task<int> DatabaseService::mergeDailyStatsFromCloud() {
    BackendService& backend = BackendService::instance();
    const std::vector<CloudRow> rows = co_await backend.fetchRecentStats();
    // Merged in order (a later row of the same day merges with the earlier result), written at
    // once; only the days whose merged figures differ from the cloud's go back up.
    std::map<std::string, DailyStatsModel> merged;
    std::vector<std::string> order;
    for (const CloudRow& row : rows) {
        std::optional<DailyStatsModel> cloud = dailyStatsFromSupabase(row);
        if (!cloud) continue;
        const std::string key = dateKey(cloud->date);
        noteInCloud(kDaily, key, *cloud);
        // Points either to the result merged so far for that day or to the stored record. In the
        // first case it leads into `merged` itself, so the new result is built as a separate copy
        // and assigned only at the end of the loop.
        const DailyStatsModel* local = nullptr;
        if (auto it = merged.find(key); it != merged.end()) {
            local = &it->second;
        } else {
            local = stored<DailyStatsModel>(kDaily, key);
            // Added only when the day is first met, so each day is written once however many rows
            // it had.
            order.push_back(key);
        }
        DailyStatsModel result = *cloud;
        if (local) {
            // Starts from the local day so that its id, date and insight are kept, then raises
            // each figure. Local 50 minutes and 120 XP against 80 minutes and 90 XP in the cloud
            // give 80 minutes and 120 XP.
            result = *local;
            result.tasksCompleted = std::max(local->tasksCompleted, cloud->tasksCompleted);
            result.tasksTotal = std::max(local->tasksTotal, cloud->tasksTotal);
            result.focusMinutes = std::max(local->focusMinutes, cloud->focusMinutes);
            result.focusSessions = std::max(local->focusSessions, cloud->focusSessions);
            result.ruleFocusMinutes = std::max(local->ruleFocusMinutes, cloud->ruleFocusMinutes);
            result.ruleFocusSessions = std::max(local->ruleFocusSessions, cloud->ruleFocusSessions);
            result.xpEarned = std::max(local->xpEarned, cloud->xpEarned);
            result.avgExecutionConfidence =
                std::max(local->avgExecutionConfidence, cloud->avgExecutionConfidence);
            if (!result.aiInsight) result.aiInsight = cloud->aiInsight;
        }
        merged[key] = std::move(result);
    }
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<DailyStatsModel> larger;
    for (const std::string& key : order) {
        const DailyStatsModel& day = merged[key];
        values.emplace_back(key, boxrec::encode(day));
        // The digest noted above is that of the cloud's own row, so a day where the local side had
        // more does not match it and is sent back.
        if (!unchangedInCloud(kDaily, key, day)) larger.push_back(day);
    }
    const int written = static_cast<int>(values.size());
    if (!values.empty()) co_await box(kDaily).putAll(std::move(values));
    // The upload comes after the local write, so the merged days are already stored should it
    // fail. A day that is not sent successfully gets no new digest and is tried again by the next
    // full push.
    if (!larger.empty()) {
        const std::vector<CloudSyncResult> sent = co_await backend.upsertDailyStatsMany(larger);
        noteSent(kDaily, larger, sent, [](const DailyStatsModel& d) { return dateKey(d.date); });
    }
    co_return written;
}

namespace {

// Reads the rows into records and writes them all at once, replacing what is stored.
template <class T>
QCoro::Task<int> replaceFromCloud(const char* name, const std::vector<CloudRow>& rows,
                                  std::optional<T> (*read)(const CloudRow&)) {
    // The stored record is not consulted: a pulled row replaces it, and stored records that no row
    // mentions stay as they are. A row that cannot be read is skipped and is not part of the
    // returned count.
    std::vector<std::pair<std::string, std::string>> values;
    for (const CloudRow& row : rows) {
        auto record = read(row);
        if (!record) continue;
        noteInCloud(name, record->id, *record);
        values.emplace_back(record->id, boxrec::encode(*record));
    }
    const int written = static_cast<int>(values.size());
    if (!values.empty()) co_await box(name).putAll(std::move(values));
    co_return written;
}

}  // namespace

QCoro::Task<int> DatabaseService::mergeActivityLogsFromCloud() {
    const std::vector<CloudRow> rows = co_await BackendService::instance().fetchActivityLogs();
    co_return co_await replaceFromCloud<ActivityLogModel>(kActivity, rows, &activityLogFromSupabase);
}

QCoro::Task<int> DatabaseService::mergeScheduledSessionsFromCloud() {
    const std::vector<CloudRow> rows = co_await BackendService::instance().fetchScheduledSessions();
    co_return co_await replaceFromCloud<ScheduledSessionModel>(kScheduled, rows,
                                                               &scheduledSessionFromSupabase);
}

QCoro::Task<int> DatabaseService::mergeStreakEventsFromCloud() {
    const std::vector<CloudRow> rows = co_await BackendService::instance().fetchStreakEvents();
    co_return co_await replaceFromCloud<StreakEventModel>(kStreaks, rows, &streakEventFromSupabase);
}

// ---- Row readers ----

std::optional<FocusSessionModel> DatabaseService::focusSessionFromSupabase(const CloudRow& row) {
    if (!present(row, "started_at")) return std::nullopt;
    // Renames the columns to the keys of the local JSON form, so that FocusSessionModel::fromJson
    // does all the reading and checking. Two pairs differ in more than spelling:
    // pomodoroRoundIndex comes from pomodoro_rounds and completedAt from ended_at.
    static const std::pair<const char*, const char*> kColumns[] = {
        {"id", "id"},
        {"taskId", "task_id"},
        {"category", "category"},
        {"reflection", "reflection"},
        {"durationMinutes", "duration_minutes"},
        {"focusBlockMinutes", "focus_block_minutes"},
        {"shortBreakMinutes", "short_break_minutes"},
        {"longBreakMinutes", "long_break_minutes"},
        {"sessionMode", "session_mode"},
        {"pomodoroRoundIndex", "pomodoro_rounds"},
        {"phase", "phase"},
        {"startedAt", "started_at"},
        {"completedAt", "ended_at"},
        {"wasCompleted", "was_completed"},
        {"wasInterrupted", "was_interrupted"},
        {"xpEarned", "xp_earned"},
    };
    auto session = json::tryRead([&] {
        json::Json local = json::Json::object();
        for (const auto& [localKey, col] : kColumns) local[localKey] = column(row, col);
        return FocusSessionModel::fromJson(local);
    });
    if (!session) return std::nullopt;
    // A rule session whose row carries no XP gets it from its credited minutes, for example 60 XP
    // for 50 minutes, so that it matches one created on this device.
    if (isRuleGeneratedFocusSession(*session) && session->xpEarned == 0)
        session->xpEarned = xpForCreditedFocusMinutes(session->creditedFocusMinutes());
    return session;
}

std::optional<DailyStatsModel> DatabaseService::dailyStatsFromSupabase(const CloudRow& row) {
    if (!present(row, "date")) return std::nullopt;
    return json::tryRead([&] {
        // The rule figures and the insight are not read from the row and keep the model's
        // defaults; the merge then takes them from the local day where there is one.
        DailyStatsModel r;
        const json::Json& date = column(row, "date");
        r.date = json::requireDateTime(date, "date");
        auto id = idColumn(row);
        // A row without an id falls back to the text of its date. The merge does not depend on it,
        // as it keys days by date.
        r.id = id ? *id : json::toText(date);
        r.tasksCompleted = json::truncatedOr(column(row, "tasks_completed"), 0, "tasks_completed");
        r.tasksTotal = json::truncatedOr(column(row, "tasks_total"), 0, "tasks_total");
        r.focusMinutes = json::truncatedOr(column(row, "focus_minutes"), 0, "focus_minutes");
        r.focusSessions = json::truncatedOr(column(row, "focus_sessions"), 0, "focus_sessions");
        r.xpEarned = json::truncatedOr(column(row, "xp_earned"), 0, "xp_earned");
        r.avgExecutionConfidence =
            json::realOr(column(row, "avg_execution_confidence"), 0.0, "avg_execution_confidence");
        return r;
    });
}

std::optional<ActivityLogModel> DatabaseService::activityLogFromSupabase(const CloudRow& row) {
    if (!present(row, "timestamp") || !column(row, "type").is_string()) return std::nullopt;
    // Here an id is required: the record is stored under it, and there is no other column to take
    // its place.
    auto id = idColumn(row);
    if (!id) return std::nullopt;
    return json::tryRead([&] {
        ActivityLogModel r;
        r.id = *id;
        r.timestamp = json::requireDateTime(column(row, "timestamp"), "timestamp");
        // A type name this build does not know becomes `other`, so the entry and its XP are kept.
        r.type = enumByName<ActivityType>(column(row, "type")).value_or(ActivityType::other);
        r.relatedEntityId = json::optionalText(column(row, "related_entity_id"), "related_entity_id");
        r.details = json::optionalText(column(row, "details"), "details");
        r.xpEarned = json::truncatedOr(column(row, "xp_earned"), 0, "xp_earned");
        return r;
    });
}

std::optional<ScheduledSessionModel> DatabaseService::scheduledSessionFromSupabase(const CloudRow& row) {
    if (!present(row, "scheduled_at")) return std::nullopt;
    auto id = idColumn(row);
    if (!id) return std::nullopt;
    return json::tryRead([&] {
        ScheduledSessionModel r;
        r.id = *id;
        r.scheduledAt = json::requireDateTime(column(row, "scheduled_at"), "scheduled_at");
        r.durationMinutes = json::truncatedOr(column(row, "duration_minutes"), 25, "duration_minutes");
        r.focusBlockMinutes =
            json::truncatedOr(column(row, "focus_block_minutes"), 25, "focus_block_minutes");
        r.shortBreakMinutes = json::truncatedOr(column(row, "short_break_minutes"), 5, "short_break_minutes");
        r.longBreakMinutes = json::truncatedOr(column(row, "long_break_minutes"), 15, "long_break_minutes");
        const json::Json& mode = column(row, "session_mode");
        // A missing mode, a value that is not text and an unknown name all end up as blocking.
        r.sessionMode = mode.is_null() ? SessionMode::blocking
                                       : enumByName<SessionMode>(mode).value_or(SessionMode::blocking);
        r.blockedApps = json::textListConverted(column(row, "blocked_apps"), "blocked_apps");
        r.taskId = json::optionalText(column(row, "task_id"), "task_id");
        r.taskTitle = json::optionalText(column(row, "task_title"), "task_title");
        r.note = json::optionalText(column(row, "note"), "note");
        r.wasLaunched = json::boolOr(column(row, "was_launched"), false, "was_launched");
        return r;
    });
}

std::optional<StreakEventModel> DatabaseService::streakEventFromSupabase(const CloudRow& row) {
    if (!present(row, "occurred_at") || !column(row, "type").is_string()) return std::nullopt;
    auto id = idColumn(row);
    if (!id) return std::nullopt;
    return json::tryRead([&] {
        StreakEventModel r;
        r.id = *id;
        r.date = json::requireDateTime(column(row, "occurred_at"), "occurred_at");
        // An unknown type name is read as `gained` and the event is kept; the counts before and
        // after still come from the row.
        r.type = enumByName<StreakEventType>(column(row, "type")).value_or(StreakEventType::gained);
        r.streakBefore = json::truncatedOr(column(row, "streak_before"), 0, "streak_before");
        r.streakAfter = json::truncatedOr(column(row, "streak_after"), 0, "streak_after");
        r.freezesRemaining = json::truncatedOr(column(row, "freezes_remaining"), 0, "freezes_remaining");
        return r;
    });
}

// ---- Focus wrap ----

QCoro::Task<FocusWrapModel> DatabaseService::computeFocusWrap(WrapPeriod period) const {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const DateTime now = DateTime::now();
    const DateTime::Fields f = now.fields();
    DateTime cutoff;
    std::string label;
    switch (period) {
        case WrapPeriod::week:
            // The week is a rolling 168 hours, while month and year below begin at local midnight
            // of their first day. On the 3rd of a month the week therefore reaches further back
            // than the month.
            cutoff = now - 7 * kDay;
            label = "Last 7 days";
            break;
        case WrapPeriod::month:
            cutoff = localMidnight(f.year, f.month, 1);
            label = std::string(kMonths[f.month - 1]) + " " + std::to_string(f.year);
            break;
        case WrapPeriod::year:
            cutoff = localMidnight(f.year, 1, 1);
            label = std::to_string(f.year);
            break;
        case WrapPeriod::allTime:
            // A fixed early start stands for "everything"; sessions dated before the year 2000 are
            // not part of it.
            cutoff = localMidnight(2000, 1, 1);
            label = "All time";
            break;
    }

    // The sessions in box-key order, as the tie-breaks below count on.
    const SessionTable& table = sessionTable();
    // Pointers into the table's rows. They stay valid because this coroutine never suspends
    // between here and its result.
    std::vector<const SessionRow*> inPeriod, completed, ended;
    for (std::uint32_t at : table.byKey()) {
        const SessionRow* s = &table.row(at);
        if (s->startMicros < micros(cutoff)) continue;
        inPeriod.push_back(s);
        if (s->completed) completed.push_back(s);
        if (s->hasEnd) ended.push_back(s);
    }
    if (inPeriod.empty()) co_return FocusWrapModel::empty(label);

    // With no completed session the wrap falls back to weaker evidence. Of three sessions, none
    // completed and two with an end, the minutes come from the two, the active days, mode and peak
    // hour from all three, and the rounds stay 0.
    const auto& minutesBase = completed.empty() ? ended : completed;
    const auto& dayBase = completed.empty() ? inPeriod : completed;

    FocusWrapModel wrap;
    wrap.periodLabel = label;
    for (const SessionRow* s : minutesBase) wrap.focusMinutes += s->creditedMinutes;
    for (const SessionRow* s : completed) wrap.pomodoroRounds += s->creditedRounds;
    wrap.completedSessions = static_cast<std::int64_t>(completed.size());
    wrap.totalSessions = static_cast<std::int64_t>(inPeriod.size());

    // Calendar fields of the local day, also for starts stored with a zone; computed once each.
    std::set<std::int64_t> dayNumbers;
    // Indexed by the numeric value of SessionMode, so those values have to stay within 0 to 3; a
    // further mode needs a larger array.
    std::array<int, 4> modeCounts{};
    std::array<int, 24> hourCounts{};
    std::vector<int> hours;
    hours.reserve(dayBase.size());
    for (const SessionRow* s : dayBase) {
        const DateTime::Fields f = DateTime::fromMicrosecondsSinceEpoch(s->startMicros).fields();
        // A set of day numbers, so several sessions on one day count as one active day.
        dayNumbers.insert(daysFromCivil(f.year, f.month, f.day));
        ++modeCounts[static_cast<std::size_t>(s->mode)];
        ++hourCounts[static_cast<std::size_t>(f.hour)];
        // Kept in step with dayBase, so the tie-break loop can use the hour again without
        // converting the start a second time.
        hours.push_back(f.hour);
    }
    std::vector<DateTime> days;
    days.reserve(dayNumbers.size());
    for (std::int64_t n : dayNumbers) days.push_back(localMidnightOfDayNumber(n));
    wrap.activeDays = static_cast<std::int64_t>(days.size());
    wrap.longestStreakDays = computeLongestStreak(std::move(days));

    // Highest count wins; a tie goes to the one met first in the day base's order.
    int bestMode = -1, bestHour = -1;
    for (std::size_t i = 0; i < dayBase.size(); ++i) {
        const SessionMode mode = dayBase[i]->mode;
        if (modeCounts[static_cast<std::size_t>(mode)] > bestMode) {
            bestMode = modeCounts[static_cast<std::size_t>(mode)];
            wrap.topMode = mode;
        }
        const int hour = hours[i];
        // Strictly greater, so an equal count does not displace the earlier hour. If 9 and 14
        // o'clock both have two sessions and the first in key order began at 14, the label is
        // "Afternoon". It names the single busiest hour, not the busiest part of the day; 21 to 4
        // o'clock is "Night".
        if (hourCounts[static_cast<std::size_t>(hour)] > bestHour) {
            bestHour = hourCounts[static_cast<std::size_t>(hour)];
            wrap.peakTimeLabel = hour >= 5 && hour <= 11    ? "Morning"
                                 : hour >= 12 && hour <= 16 ? "Afternoon"
                                 : hour >= 17 && hour <= 20 ? "Evening"
                                                            : "Night";
        }
    }
    co_return wrap;
}

int DatabaseService::computeLongestStreak(std::vector<DateTime> dates) {
    if (dates.empty()) return 0;
    std::sort(dates.begin(), dates.end());
    // Both start at 1, since a single day is already a streak of one. For the days 1, 2, 2, 3, 5
    // the run goes 2, 2, 3 and back to 1, and the result is 3.
    int run = 1, best = 1;
    for (std::size_t i = 1; i < dates.size(); ++i) {
        // Calendar days, so a day of 23 or 25 hours still counts as one.
        const std::int64_t gap = calendarDaysBetween(dates[i - 1], dates[i]);
        // A gap of 0, the same day twice, matches neither branch and leaves the run as it is.
        // Negative gaps cannot occur after the sort.
        if (gap == 1) {
            ++run;
            best = std::max(best, run);
        } else if (gap > 1) {
            run = 1;
        }
    }
    return best;
}

}  // namespace tavix
