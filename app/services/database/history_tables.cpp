/*
 * Fills, updates and searches the in-memory rows of sessions and activities. Rows stay at their
 * positions in m_rows; two index vectors list those positions by key and by time. Text views in
 * the rows point into the table's arena, so rows and arena must be swapped and emptied together. A
 * load runs beginLoad, loadChunk, finishLoad, adoptLoad, and only the last changes the live rows.
 * Later writes become rows through rowOf and enter by put or putMany; an unreadable value removes
 * its key's row. Sessions also keep decoded records by row position, so these must follow the
 * rows.
 */
#include "app/services/database/history_tables.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "app/services/database/box_records.h"
#include "app/services/database/database_service.h"

namespace tavix::history {

namespace {

// The usual block size in bytes; a longer text gets a block of exactly its own size.
constexpr std::size_t kArenaBlock = 256 * 1024;

// Many rows changed at once are sorted again rather than placed one by one.
constexpr std::size_t kReindexAbove = 256;

}  // namespace

// ---- TextArena ----

std::string_view TextArena::add(std::string_view text) {
    if (text.empty()) return {};
    // With no block yet both numbers are 0, so the first text that is not empty opens one. A text
    // is not split: with 44 bytes left, one of 60 starts a new block and the 44 stay unused.
    if (text.size() > m_capacity - m_used) {
        const std::size_t size = std::max(kArenaBlock, text.size());
        m_blocks.push_back(std::make_unique<char[]>(size));
        m_capacity = size;
        m_used = 0;
    }
    // The blocks are separate heap arrays, so growing m_blocks moves the pointers but not the
    // characters, and earlier views stay valid.
    char* at = m_blocks.back().get() + m_used;
    std::memcpy(at, text.data(), text.size());
    m_used += text.size();
    return {at, text.size()};
}

void TextArena::clear() {
    m_blocks.clear();
    // With both at 0 the next add has to open a block before it reads m_blocks.back(), which would
    // be undefined on the empty vector.
    m_used = m_capacity = 0;
}

void TextArena::take(TextArena&& other) {
    if (other.m_blocks.empty()) return;
    // The other's last block stays the one that is filled; ours are kept before it.
    std::vector<std::unique_ptr<char[]>> blocks = std::move(other.m_blocks);
    if (!m_blocks.empty()) {
        blocks.insert(blocks.begin(), std::make_move_iterator(m_blocks.begin()),
                      std::make_move_iterator(m_blocks.end()));
    }
    m_blocks = std::move(blocks);
    // These two numbers describe the last block, which is now the other's. The free space at the
    // end of our former last block is given up.
    m_used = other.m_used;
    m_capacity = other.m_capacity;
    other.clear();
}

// ---- RowTable ----

template <class Row>
bool RowTable<Row>::timeLess(std::uint32_t a, std::uint32_t b) const {
    const Row& x = m_rows[a];
    const Row& y = m_rows[b];
    // Unique keys break ties between equal times, so no two rows compare equal. That lets a binary
    // search find one exact row in m_byTime.
    if (x.time() != y.time()) return x.time() < y.time();
    return x.key < y.key;
}

// Gives the place of the key in m_byKey or, if it is absent, the place where it would be inserted,
// which may be the end. Callers have to compare the key found there themselves.
template <class Row>
std::size_t RowTable<Row>::keyPosition(std::string_view key) const {
    return static_cast<std::size_t>(
        std::lower_bound(m_byKey.begin(), m_byKey.end(), key,
                         [this](std::uint32_t at, std::string_view k) { return m_rows[at].key < k; }) -
        m_byKey.begin());
}

template <class Row>
std::optional<std::uint32_t> RowTable<Row>::positionOf(std::string_view key) const {
    const std::size_t pos = keyPosition(key);
    if (pos == m_byKey.size() || m_rows[m_byKey[pos]].key != key) return std::nullopt;
    return m_byKey[pos];
}

template <class Row>
const Row* RowTable<Row>::find(std::string_view key) const {
    const auto at = positionOf(key);
    return at ? &m_rows[*at] : nullptr;
}

// Together with firstAfter this bounds a range of times. For times 10, 20, 20, 30 and t = 20, this
// gives 1 and firstAfter gives 3, so places 1 and 2 hold the rows at 20.
template <class Row>
std::size_t RowTable<Row>::firstAtOrAfter(std::int64_t t) const {
    return static_cast<std::size_t>(
        std::lower_bound(m_byTime.begin(), m_byTime.end(), t,
                         [this](std::uint32_t at, std::int64_t x) { return m_rows[at].time() < x; }) -
        m_byTime.begin());
}

template <class Row>
std::size_t RowTable<Row>::firstAfter(std::int64_t t) const {
    return static_cast<std::size_t>(
        std::upper_bound(m_byTime.begin(), m_byTime.end(), t,
                         [this](std::int64_t x, std::uint32_t at) { return x < m_rows[at].time(); }) -
        m_byTime.begin());
}

// Keeps both orders sorted at each call by binary search and a shift of the index vectors.
// Removing an absent key changes nothing. The text of a removed row stays in the arena until the
// table is emptied or replaced.
template <class Row>
std::optional<std::uint32_t> RowTable<Row>::put(std::string_view key, std::optional<Row> row) {
    const std::size_t keyPos = keyPosition(key);
    const bool present = keyPos < m_byKey.size() && m_rows[m_byKey[keyPos]].key == key;
    std::string_view storedKey;
    if (present) {
        const std::uint32_t old = m_byKey[keyPos];
        // The arena's copy of the key is used again, so rewriting a row does not store its key
        // twice.
        storedKey = m_rows[old].key;
        // Keys are unique, so the row's place in the time order is found exactly.
        auto it = std::lower_bound(m_byTime.begin(), m_byTime.end(), old,
                                   [this](std::uint32_t a, std::uint32_t b) { return timeLess(a, b); });
        if (it != m_byTime.end() && *it == old) m_byTime.erase(it);
        // The time entry is taken out first, while the old row still holds the time it is sorted
        // by. The position goes to the end of m_free, where place takes it from, so a replaced row
        // keeps its position.
        m_free.push_back(old);
        if (!row) {
            m_byKey.erase(m_byKey.begin() + static_cast<std::ptrdiff_t>(keyPos));
            return std::nullopt;
        }
    } else if (!row) {
        return std::nullopt;
    } else {
        storedKey = m_texts.add(key);
    }
    // The caller's view may point to a string that ends with the call, so the row gets the view
    // into the arena before it is stored.
    row->key = storedKey;
    const std::uint32_t at = place(std::move(*row));
    if (present) {
        m_byKey[keyPos] = at;
    } else {
        m_byKey.insert(m_byKey.begin() + static_cast<std::ptrdiff_t>(keyPos), at);
    }
    // The new position is not in m_byTime yet, and its row must already be in m_rows because
    // timeLess reads it from there.
    auto it = std::upper_bound(m_byTime.begin(), m_byTime.end(), at,
                               [this](std::uint32_t a, std::uint32_t b) { return timeLess(a, b); });
    m_byTime.insert(it, at);
    return at;
}

// Takes the position freed last, else appends. It leaves both orders alone; the caller has to
// enter the position in them.
template <class Row>
std::uint32_t RowTable<Row>::place(Row row) {
    if (!m_free.empty()) {
        const std::uint32_t at = m_free.back();
        m_free.pop_back();
        m_rows[at] = std::move(row);
        return at;
    }
    m_rows.push_back(std::move(row));
    return static_cast<std::uint32_t>(m_rows.size() - 1);
}

template <class Row>
std::vector<std::optional<std::uint32_t>> RowTable<Row>::putMany(
    std::vector<std::pair<std::string_view, std::optional<Row>>> rows) {
    std::vector<std::optional<std::uint32_t>> out(rows.size());
    // A batch of 256 still goes through put one by one, and 257 takes the path below. Each put
    // shifts entries in both index vectors, which grows costly over many rows.
    if (rows.size() <= kReindexAbove) {
        for (std::size_t i = 0; i < rows.size(); ++i) out[i] = put(rows[i].first, std::move(rows[i].second));
        return out;
    }
    // Rows replaced in place or added, the orders left stale, then sorted once.
    std::vector<char> dead(m_rows.size(), 0);
    for (std::uint32_t f : m_free) dead[f] = 1;
    std::unordered_map<std::string_view, std::uint32_t> added;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto& [key, row] = rows[i];
        std::optional<std::uint32_t> at;
        if (auto a = added.find(key); a != added.end()) {
            at = a->second;
        } else if (auto p = positionOf(key); p && !dead[*p]) {
            at = p;
        }
        if (!row) {
            if (at && !dead[*at]) {
                dead[*at] = 1;
                m_free.push_back(*at);
            }
            continue;
        }
        if (at && !dead[*at]) {
            row->key = m_rows[*at].key;
            m_rows[*at] = std::move(*row);
        } else {
            row->key = m_texts.add(key);
            if (!m_free.empty() && dead[m_free.back()]) {
                at = m_free.back();
                m_free.pop_back();
                dead[*at] = 0;
                m_rows[*at] = std::move(*row);
            } else {
                m_rows.push_back(std::move(*row));
                dead.push_back(0);
                at = static_cast<std::uint32_t>(m_rows.size() - 1);
            }
            added[m_rows[*at].key] = *at;
        }
        out[i] = at;
    }
    // A key written and then removed in the same batch leaves no position behind.
    for (auto& at : out)
        if (at && dead[*at]) at.reset();
    reindex();
    return out;
}

// The free positions must go with the rows, or place would write past the end of the emptied
// vector. Clearing the arena ends every view the rows gave out.
template <class Row>
void RowTable<Row>::clearRows() {
    m_rows.clear();
    m_rows.shrink_to_fit();
    m_free.clear();
    m_byKey.clear();
    m_byKey.shrink_to_fit();
    m_byTime.clear();
    m_byTime.shrink_to_fit();
    m_texts.clear();
}

// Rebuilds both orders from m_rows and m_free alone, so it does not matter how stale they were.
// Free positions still hold old rows and have to be left out.
template <class Row>
void RowTable<Row>::reindex() {
    std::vector<bool> unused(m_rows.size(), false);
    for (std::uint32_t f : m_free) unused[f] = true;
    m_byKey.clear();
    for (std::uint32_t i = 0; i < m_rows.size(); ++i)
        if (!unused[i]) m_byKey.push_back(i);
    std::sort(m_byKey.begin(), m_byKey.end(),
              [this](std::uint32_t a, std::uint32_t b) { return m_rows[a].key < m_rows[b].key; });
    m_byTime = m_byKey;
    std::sort(m_byTime.begin(), m_byTime.end(),
              [this](std::uint32_t a, std::uint32_t b) { return timeLess(a, b); });
}

// Joins the rows in the order of the parts without sorting them, and finishLoad of the session
// table relies on this to work out positions. Keys must differ across all parts, as nothing here
// merges equal ones.
template <class Row>
void RowTable<Row>::build(std::vector<Part>& parts) {
    clearRows();
    std::size_t total = 0;
    for (const Part& p : parts) total += p.rows.size();
    m_rows.reserve(total);
    for (Part& p : parts) {
        m_rows.insert(m_rows.end(), std::make_move_iterator(p.rows.begin()),
                      std::make_move_iterator(p.rows.end()));
        // The rows just moved hold views into this part's arena, so its blocks must pass to the
        // table before the part goes away.
        m_texts.take(std::move(p.texts));
        // Each part's row memory is given back before the next part is joined, which keeps the
        // peak lower.
        p.rows.clear();
        p.rows.shrink_to_fit();
    }
    reindex();
}

template <class Row>
void RowTable<Row>::swapRows(RowTable& other) {
    std::swap(m_rows, other.m_rows);
    std::swap(m_free, other.m_free);
    std::swap(m_byKey, other.m_byKey);
    std::swap(m_byTime, other.m_byTime);
    // The arenas change sides with the rows that point into them; the blocks themselves do not
    // move.
    std::swap(m_texts, other.m_texts);
}

// The template's methods are defined in this source file, so a table of another row type needs its
// own line here to link.
template class RowTable<SessionRow>;
template class RowTable<ActivityRow>;

// ---- Sessions ----

std::int64_t SessionRow::effectiveXp() const {
    // Stored points of zero or less count as none: a session with 0 points gets the points of its
    // credited minutes if it is a rule session, else 0.
    if (xpEarned > 0) return xpEarned;
    if (rule) return DatabaseService::xpForCreditedFocusMinutes(creditedMinutes);
    return 0;
}

// The tables are never destroyed: a box that still opens when the program ends fills its table on
// the box's own thread, and that thread may outlive the static objects.
SessionTable& SessionTable::instance() {
    static SessionTable& table = *new SessionTable;
    return table;
}

// The key is kept as the view passed in, so it must already lie in the table's arena or be
// replaced by put or putMany. The id is stored only when it differs from the key.
SessionRow SessionTable::rowOf(const FocusSessionModel& s, std::string_view key, TextArena& texts) {
    SessionRow r;
    r.key = key;
    r.idIsKey = s.id == key;
    if (!r.idIsKey) r.otherId = texts.add(s.id);
    r.startMicros = s.startedAt.microsecondsSinceEpoch();
    r.startUtc = s.startedAt.isUtc();
    r.hasEnd = s.completedAt.has_value();
    if (s.completedAt) r.endMicros = s.completedAt->microsecondsSinceEpoch();
    r.durationMinutes = s.durationMinutes;
    // Credited minutes and rounds are worked out once here, so queries need not decode the record
    // for them.
    r.creditedMinutes = s.creditedFocusMinutes();
    r.creditedRounds = s.creditedPomodoroRounds();
    r.xpEarned = s.xpEarned;
    r.mode = s.sessionMode;
    r.phase = s.phase;
    r.completed = s.wasCompleted;
    r.rule = isRuleGeneratedFocusSession(s);
    return r;
}

// Each worker writes to its own part, so the parts have to exist before the first chunk and their
// number must not change during the load. A count of 0 still gives one part.
void SessionTable::beginLoad(int workers) {
    m_parts.clear();
    m_parts.resize(static_cast<std::size_t>(std::max(1, workers)));
}

void SessionTable::loadChunk(int worker, std::vector<std::pair<std::string, std::string>>& rows) {
    LoadPart& part = m_parts[static_cast<std::size_t>(worker)];
    // The standard heap functions put the greatest element in front; with the comparison turned
    // round, that is the earliest start.
    const auto later = [](const Newest& a, const Newest& b) { return a.start > b.start; };
    for (auto& [key, text] : rows) {
        auto record =
            std::static_pointer_cast<const FocusSessionModel>(boxrec::decode<FocusSessionModel>(text));
        if (!record) continue;
        // The position counts within this part only; finishLoad turns it into one for the joined
        // table.
        const auto at = static_cast<std::uint32_t>(part.rows.size());
        part.rows.push_back(rowOf(*record, part.texts.add(key), part.texts));
        const std::int64_t start = part.rows.back().startMicros;
        if (part.newest.size() < kDecodedNewest) {
            part.newest.push_back({start, at, std::move(record)});
            std::push_heap(part.newest.begin(), part.newest.end(), later);
        } else if (start > part.newest.front().start) {
            std::pop_heap(part.newest.begin(), part.newest.end(), later);
            part.newest.back() = {start, at, std::move(record)};
            std::push_heap(part.newest.begin(), part.newest.end(), later);
        }
    }
    rows.clear();
}

void SessionTable::finishLoad() {
    auto loaded = std::unique_ptr<SessionTable>(new SessionTable());
    // Positions of each part's rows once the parts are joined.
    std::vector<Newest> newest;
    std::uint32_t offset = 0;
    std::vector<Part> parts;
    parts.reserve(m_parts.size());
    for (LoadPart& p : m_parts) {
        for (Newest& n : p.newest) {
            // Parts of 3 and 2 rows give offsets 0 and 3, so position 1 in the second part becomes
            // 4. This holds only while the parts are joined in the same order.
            n.at += offset;
            newest.push_back(std::move(n));
        }
        offset += static_cast<std::uint32_t>(p.rows.size());
        Part plain;
        plain.rows = std::move(p.rows);
        plain.texts.take(std::move(p.texts));
        parts.push_back(std::move(plain));
    }
    m_parts.clear();
    loaded->build(parts);
    // Each part may bring up to 2048 records. Only the newest 2048 overall are moved to the front,
    // in no particular order, which is enough here and cheaper than a full sort.
    if (newest.size() > kDecodedNewest) {
        std::nth_element(newest.begin(), newest.begin() + static_cast<std::ptrdiff_t>(kDecodedNewest),
                         newest.end(), [](const Newest& a, const Newest& b) { return a.start > b.start; });
        newest.resize(kDecodedNewest);
    }
    loaded->m_decoded.reserve(newest.size());
    for (Newest& n : newest) loaded->keep(n.at, std::move(n.record));
    m_loaded = std::move(loaded);
}

// Rows and decoded records are swapped together because the records are found by row position. The
// former contents end with m_loaded, and views into them with it.
void SessionTable::adoptLoad() {
    if (!m_loaded) return;
    swapRows(*m_loaded);
    std::swap(m_decoded, m_loaded->m_decoded);
    m_loaded.reset();
}

void SessionTable::keep(std::uint32_t at, std::shared_ptr<const FocusSessionModel> record) {
    if (record)
        m_decoded[at] = std::move(record);
    else
        m_decoded.erase(at);
}

void SessionTable::forget(std::string_view key) {
    if (const auto at = positionOf(key)) keep(*at, nullptr);
}

// Nothing is dropped at 4096 records; at 4097 the walk goes from the newest row back and leaves
// 2048. The gap between the two limits spares most writes the walk over the time order.
void SessionTable::trimDecoded() {
    // Sessions written during the run stay decoded; past twice the number, only the newest are kept.
    if (m_decoded.size() <= 2 * kDecodedNewest) return;
    const Index& order = byTime();
    std::size_t kept = 0;
    for (std::size_t i = order.size(); i-- > 0;) {
        if (!m_decoded.count(order[i])) continue;
        if (kept < kDecodedNewest) {
            ++kept;
        } else {
            keep(order[i], nullptr);
        }
    }
}

// A record handed in saves decoding the text again. The old decoded record is forgotten before
// put, while the key still leads to its position.
void SessionTable::written(const std::string& key, const std::string& text, const BoxRecord& record) {
    auto session = std::static_pointer_cast<const FocusSessionModel>(
        record ? record : boxrec::decode<FocusSessionModel>(text));
    forget(key);
    std::optional<SessionRow> r;
    if (session) r = rowOf(*session, key, texts());
    if (const auto at = put(key, std::move(r))) {
        keep(*at, std::move(session));
        trimDecoded();
    }
}

void SessionTable::writtenMany(const std::vector<std::pair<std::string, std::string>>& values) {
    std::vector<std::shared_ptr<const FocusSessionModel>> decoded;
    // The keys are views into values, so values has to stay unchanged until putMany has copied the
    // ones it needs.
    std::vector<std::pair<std::string_view, std::optional<SessionRow>>> changes;
    decoded.reserve(values.size());
    changes.reserve(values.size());
    for (const auto& [key, text] : values) {
        forget(key);
        decoded.push_back(
            std::static_pointer_cast<const FocusSessionModel>(boxrec::decode<FocusSessionModel>(text)));
        std::optional<SessionRow> r;
        if (decoded.back()) r = rowOf(*decoded.back(), key, texts());
        changes.emplace_back(key, std::move(r));
    }
    const auto placed = putMany(std::move(changes));
    // Entry i of placed, decoded and values belongs to the same write, which is why an unreadable
    // value still adds an empty entry to both lists.
    for (std::size_t i = 0; i < placed.size(); ++i)
        if (placed[i]) keep(*placed[i], std::move(decoded[i]));
    trimDecoded();
}

// The order matters: after put the key no longer leads to a position, and the decoded record would
// stay under one that another row may take.
void SessionTable::removed(const std::string& key) {
    forget(key);
    put(key, std::nullopt);
}

void SessionTable::cleared() {
    clearRows();
    m_decoded = {};
}

// ---- Activity ----

ActivityTable& ActivityTable::instance() {
    static ActivityTable& table = *new ActivityTable;  // never destroyed, as the session table
    return table;
}

ActivityRow ActivityTable::rowOf(const ActivityLogModel& e, std::string_view key, TextArena& texts) {
    ActivityRow r;
    r.key = key;
    r.atMicros = e.timestamp.microsecondsSinceEpoch();
    r.atUtc = e.timestamp.isUtc();
    r.xpEarned = e.xpEarned;
    // Kept apart from the text because an empty related id and a missing one both give an empty
    // view.
    r.hasRelated = e.relatedEntityId.has_value();
    if (e.relatedEntityId) r.related = texts.add(*e.relatedEntityId);
    return r;
}

namespace {

// Turns any failure to decode into an empty result, so one bad entry is skipped and the rest of a
// load or batch goes on.
std::optional<ActivityLogModel> decodeEntry(const std::string& text) {
    try {
        return boxrec::decodeOrThrow<ActivityLogModel>(text);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

void ActivityTable::beginLoad(int workers) {
    m_parts.clear();
    m_parts.resize(static_cast<std::size_t>(std::max(1, workers)));
}

void ActivityTable::loadChunk(int worker, std::vector<std::pair<std::string, std::string>>& rows) {
    Part& part = m_parts[static_cast<std::size_t>(worker)];
    for (auto& [key, text] : rows)
        if (auto entry = decodeEntry(text))
            part.rows.push_back(rowOf(*entry, part.texts.add(key), part.texts));
    rows.clear();
}

// The new table is built aside, and the live rows stay as they are until adoptLoad.
void ActivityTable::finishLoad() {
    auto loaded = std::unique_ptr<ActivityTable>(new ActivityTable());
    loaded->build(m_parts);
    m_parts.clear();
    m_loaded = std::move(loaded);
}

void ActivityTable::adoptLoad() {
    if (!m_loaded) return;
    swapRows(*m_loaded);
    m_loaded.reset();
}

// The entry is needed only to make the row, as this table keeps no decoded records. If it cannot
// be read, put receives no row and removes the one the key had.
void ActivityTable::written(const std::string& key, const std::string& text, const BoxRecord& record) {
    std::optional<ActivityLogModel> entry =
        record ? std::optional<ActivityLogModel>(*std::static_pointer_cast<const ActivityLogModel>(record))
               : decodeEntry(text);
    std::optional<ActivityRow> r;
    if (entry) r = rowOf(*entry, key, texts());
    put(key, std::move(r));
}

void ActivityTable::writtenMany(const std::vector<std::pair<std::string, std::string>>& values) {
    std::vector<std::pair<std::string_view, std::optional<ActivityRow>>> changes;
    changes.reserve(values.size());
    for (const auto& [key, text] : values) {
        std::optional<ActivityRow> r;
        if (auto entry = decodeEntry(text)) r = rowOf(*entry, key, texts());
        // An unreadable entry still goes into the batch without a row, so that putMany removes the
        // key's former row.
        changes.emplace_back(key, std::move(r));
    }
    putMany(std::move(changes));
}

void ActivityTable::removed(const std::string& key) {
    put(key, std::nullopt);
}

void ActivityTable::cleared() {
    clearRows();
}

}  // namespace tavix::history
