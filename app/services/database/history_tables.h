#pragma once
// The memory side of the two large boxes, "focus_sessions" and "activity_logs": one compact row per
// readable value with what the day queries, the statistics and the wrap read (times, minutes,
// points, flags, ids), in two orders (by key, and by time then key). The full records are read
// from the box file when a query returns them; the sessions keep the newest ones decoded as well.
//
// Each table is the keeper of its box (BoxKeeper): it is filled while the box opens, on the store's
// threads, and then follows every committed write on the event loop.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/models/activity_log.h"
#include "app/models/focus_session.h"
#include "app/services/database/box_store.h"

namespace tavix::history {

// Texts kept for the life of a table: the views it hands out stay valid until the table is
// emptied or filled anew.
class TextArena {
  public:
    std::string_view add(std::string_view text);
    void clear();
    // Takes over the other's texts (their views stay valid).
    void take(TextArena&& other);

  private:
    std::vector<std::unique_ptr<char[]>> m_blocks;
    std::size_t m_used = 0;
    std::size_t m_capacity = 0;
};

struct SessionRow {
    std::string_view key;
    std::string_view otherId;  // the record's id when it is not the key
    std::int64_t startMicros = 0;
    std::int64_t endMicros = 0;  // with hasEnd
    std::int64_t durationMinutes = 0;
    std::int64_t creditedMinutes = 0;
    std::int64_t creditedRounds = 0;
    std::int64_t xpEarned = 0;
    SessionMode mode = SessionMode::none;
    FocusPhase phase = FocusPhase::focus;
    bool startUtc = false;
    bool hasEnd = false;
    bool completed = false;
    bool rule = false;
    bool idIsKey = true;

    std::string_view id() const { return idIsKey ? key : otherId; }
    std::int64_t time() const { return startMicros; }
    DateTime startedAt() const { return DateTime::fromMicrosecondsSinceEpoch(startMicros, startUtc); }
    // Completed in the focus phase: the sessions the daily figures count.
    bool credited() const { return completed && phase == FocusPhase::focus; }
    // The stored points, else for a rule session the points of its minutes.
    std::int64_t effectiveXp() const;
};

struct ActivityRow {
    std::string_view key;
    std::string_view related;  // with hasRelated
    std::int64_t atMicros = 0;
    std::int64_t xpEarned = 0;
    bool atUtc = false;
    bool hasRelated = false;

    std::int64_t time() const { return atMicros; }
    DateTime timestamp() const { return DateTime::fromMicrosecondsSinceEpoch(atMicros, atUtc); }
};

// Rows with a key and a time (Row::time()), looked up by key and listed by time, then key.
template <class Row>
class RowTable {
  public:
    using Index = std::vector<std::uint32_t>;

    const Row* find(std::string_view key) const;
    // The position of a key's row.
    std::optional<std::uint32_t> positionOf(std::string_view key) const;
    // Row positions by time, then key (equal times in key order).
    const Index& byTime() const { return m_byTime; }
    // Row positions in key order.
    const Index& byKey() const { return m_byKey; }
    const Row& row(std::uint32_t at) const { return m_rows[at]; }
    std::size_t size() const { return m_byKey.size(); }
    // The first position in byTime whose time is at or after t.
    std::size_t firstAtOrAfter(std::int64_t t) const;
    // The first position in byTime whose time is after t.
    std::size_t firstAfter(std::int64_t t) const;

  protected:
    // The rows of one worker while a box opens.
    struct Part {
        std::vector<Row> rows;
        TextArena texts;
    };

    // Replaces the row of a key (none removes it); gives the position of the new row. The row's
    // own key is set to the table's copy of the key.
    std::optional<std::uint32_t> put(std::string_view key, std::optional<Row> row);
    // The same for many keys (a later one of the same key wins), sorting both orders once; gives
    // the position of each new row, or none.
    std::vector<std::optional<std::uint32_t>> putMany(
        std::vector<std::pair<std::string_view, std::optional<Row>>> rows);
    void clearRows();
    // Builds the table from the parts of a load (the rows' texts are in the parts' arenas).
    void build(std::vector<Part>& parts);
    // Swaps in a table built elsewhere.
    void swapRows(RowTable& other);
    // Sorts both orders again (after many changes at once).
    void reindex();
    TextArena& texts() { return m_texts; }
    std::vector<Row>& rows() { return m_rows; }

  private:
    std::uint32_t place(Row row);
    bool timeLess(std::uint32_t a, std::uint32_t b) const;
    std::size_t keyPosition(std::string_view key) const;

    std::vector<Row> m_rows;
    std::vector<std::uint32_t> m_free;
    Index m_byKey;
    Index m_byTime;
    TextArena m_texts;
};

class SessionTable : public RowTable<SessionRow>, public BoxKeeper {
  public:
    // The newest sessions kept decoded beside their rows.
    static constexpr std::size_t kDecodedNewest = 2048;

    static SessionTable& instance();
    // The row of a record; its texts other than the key go to texts.
    static SessionRow rowOf(const FocusSessionModel& s, std::string_view key, TextArena& texts);

    // The decoded record of a row when it is kept; null otherwise.
    std::shared_ptr<const FocusSessionModel> decoded(std::uint32_t at) const {
        const auto it = m_decoded.find(at);
        return it == m_decoded.end() ? nullptr : it->second;
    }

    void beginLoad(int workers) override;
    void loadChunk(int worker, std::vector<std::pair<std::string, std::string>>& rows) override;
    void finishLoad() override;
    void adoptLoad() override;
    void written(const std::string& key, const std::string& text, const BoxRecord& record) override;
    void writtenMany(const std::vector<std::pair<std::string, std::string>>& values) override;
    void removed(const std::string& key) override;
    void cleared() override;

  private:
    struct Newest {
        std::int64_t start;
        std::uint32_t at;
        std::shared_ptr<const FocusSessionModel> record;
    };
    struct LoadPart : Part {
        std::vector<Newest> newest;  // a min-heap by start, at most kDecodedNewest
    };
    void keep(std::uint32_t at, std::shared_ptr<const FocusSessionModel> record);
    void forget(std::string_view key);
    void trimDecoded();

    // By row position; few of many rows, so not a slot for every row.
    std::unordered_map<std::uint32_t, std::shared_ptr<const FocusSessionModel>> m_decoded;
    std::vector<LoadPart> m_parts;
    // A load finished on the box's thread, waiting to be adopted.
    std::unique_ptr<SessionTable> m_loaded;
};

class ActivityTable : public RowTable<ActivityRow>, public BoxKeeper {
  public:
    static ActivityTable& instance();
    static ActivityRow rowOf(const ActivityLogModel& e, std::string_view key, TextArena& texts);

    void beginLoad(int workers) override;
    void loadChunk(int worker, std::vector<std::pair<std::string, std::string>>& rows) override;
    void finishLoad() override;
    void adoptLoad() override;
    void written(const std::string& key, const std::string& text, const BoxRecord& record) override;
    void writtenMany(const std::vector<std::pair<std::string, std::string>>& values) override;
    void removed(const std::string& key) override;
    void cleared() override;

  private:
    std::vector<Part> m_parts;
    std::unique_ptr<ActivityTable> m_loaded;
};

}  // namespace tavix::history
