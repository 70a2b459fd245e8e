#pragma once
// The one drain of the desktop program's violation queue (the channel hands each entry out once).
//
// Every entry taken is first kept in the inbox of each consumer that needs it: the member's own
// history always, and the organisation's queue when a managed session blocked it while this device
// is enrolled. Both inboxes are written in one save before any consumer sees an entry, so nothing
// the channel handed over is lost to a crash. Each consumer then takes its inbox into its own store
// and empties the inbox of what it took in one save of its own, so an entry reaches each consumer
// exactly once, also across restarts: what a crash leaves in an inbox is taken by the next drain.
#include <qcoro/qcorotask.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "app/utils/json_read.h"
#include "engine/async_lock.h"

namespace tavix {

class ViolationDrain {
  public:
    enum class Consumer { history, organization };
    // A consumer's take: reads its inbox from the preferences, keeps the entries in its own store
    // and removes them from the inbox in the same save. A consumer that is not ready leaves them.
    using Take = std::function<QCoro::Task<>()>;

    // An inbox keeps at most this many entries; beyond that the oldest go (logged). Its consumer
    // takes it at once, so this bounds only an inbox that waits for a consumer not made yet.
    static constexpr std::size_t kInboxCap = 1000;

    static ViolationDrain& instance();

    // Of the takes registered for one consumer, the one that asked for the drain runs, else the
    // newest (the app has one of each; a test's own state object stands in front of the app's).
    std::uint64_t addConsumer(Consumer consumer, Take take);
    void removeConsumer(std::uint64_t handle);

    // Takes the desktop program's queue into the inboxes, then runs the takes. One drain at a time.
    // While an account switch is under way the history's take waits for a later drain. `requester`:
    // the handle of the consumer asking, 0 for none.
    QCoro::Task<> drain(std::uint64_t requester = 0);
    // At an account switch: the member's inbox is emptied (what it held was the previous account's)
    // and what the desktop program still queued goes to the organisation only.
    QCoro::Task<> dropHistory();

    // Whether the organisation needs the entry: a managed session blocked it.
    static bool forOrganization(const json::Json& entry);
    // The inbox text without the entries whose id is in `ids` (an unreadable text reads as empty).
    static std::string without(const std::string& inboxText, const std::vector<std::string>& ids);
    // The inbox's entries (objects only, an unreadable text gives none).
    static std::vector<json::Json> entries(const std::string& inboxText);

  private:
    QCoro::Task<> run(bool keepHistory, std::uint64_t requester);
    QCoro::Task<> runTake(Consumer consumer, std::uint64_t requester);

    AsyncLock m_lock;
    std::uint64_t m_next = 1;
    std::map<std::uint64_t, std::pair<Consumer, Take>> m_consumers;
};

}  // namespace tavix
