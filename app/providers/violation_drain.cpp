/*
 * Moves pending violations from the desktop program into two stored inboxes, then lets one
 * registered callback per consumer collect them. drain() and dropHistory() both go through run(),
 * and its flag decides whether the history inbox gains the new entries or is emptied. Under one
 * lock, run() fetches the storage, takes the queue, merges, saves, and only then calls runTake()
 * for the consumers. entries() and without() do the parsing and trimming of an inbox's text.
 */
#include "app/providers/violation_drain.h"

#include <QUuid>

#include <algorithm>
#include <exception>

#include "app/providers/account_switch.h"
#include "app/providers/device_bridge.h"
#include "app/services/storage/storage_service.h"
#include "common/log.h"

namespace tavix {

namespace {

// Keeps the newest `cap` entries of a list kept oldest first.
void capInbox(json::Json& inbox, const char* whose) {
    if (inbox.size() <= ViolationDrain::kInboxCap) return;
    const std::size_t dropped = inbox.size() - ViolationDrain::kInboxCap;
    inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(dropped));
    log::debug(std::string("[Violations] ") + whose + " inbox full: dropped the " + std::to_string(dropped) +
               " oldest");
}

json::Json inboxList(const std::string& text) {
    json::Json list = json::Json::array();
    for (auto& e : ViolationDrain::entries(text)) list.push_back(std::move(e));
    return list;
}

}  // namespace

ViolationDrain& ViolationDrain::instance() {
    static ViolationDrain* d = new ViolationDrain();  // lives for the rest of the run
    return *d;
}

std::uint64_t ViolationDrain::addConsumer(Consumer consumer, Take take) {
    const std::uint64_t handle = m_next++;
    m_consumers.emplace(handle, std::make_pair(consumer, std::move(take)));
    return handle;
}

void ViolationDrain::removeConsumer(std::uint64_t handle) {
    m_consumers.erase(handle);
}

bool ViolationDrain::forOrganization(const json::Json& entry) {
    const json::Json& source = json::field(entry, "source");
    return source.is_string() && source.get<std::string>() == "managed";
}

std::vector<json::Json> ViolationDrain::entries(const std::string& inboxText) {
    std::vector<json::Json> out;
    // With exceptions turned off, a failed parse gives a discarded value, which is not an array,
    // so broken text ends in an empty list.
    const json::Json list = json::Json::parse(inboxText, nullptr, false);
    if (!list.is_array()) return out;
    for (const auto& e : list)
        if (e.is_object()) out.push_back(e);
    return out;
}

// Goes through entries(), so elements that are not objects vanish as well, while an entry without
// a string id is kept. Removing "a" from [{"id":"a"},{"id":"b"},7] leaves [{"id":"b"}].
std::string ViolationDrain::without(const std::string& inboxText, const std::vector<std::string>& ids) {
    json::Json kept = json::Json::array();
    for (auto& e : entries(inboxText)) {
        const json::Json& id = json::field(e, "id");
        if (id.is_string() && std::find(ids.begin(), ids.end(), id.get<std::string>()) != ids.end()) continue;
        kept.push_back(std::move(e));
    }
    return kept.dump();
}

QCoro::Task<> ViolationDrain::drain(std::uint64_t requester) {
    auto running = run(true, requester);
    co_await running;
}

QCoro::Task<> ViolationDrain::dropHistory() {
    auto running = run(false, 0);
    co_await running;
}

QCoro::Task<> ViolationDrain::run(bool keepHistory, std::uint64_t requester) {
    // The guard lives until run() ends, so it covers the takes below too, and a second drain
    // starts only after they finish.
    auto guard = co_await m_lock.lock();
    StorageService* storage = nullptr;
    try {
        storage = co_await StorageService::getInstance();
    } catch (const std::exception& e) {
        // Nothing is taken from the desktop program while nothing could keep it.
        log::debug(std::string("[Violations] drain error: ") + e.what());
        co_return;
    }
    const std::vector<json::Json> taken = co_await bridge::consumePendingFocusViolations();

    // Nothing is awaited from here to the inboxes' save: what a later reader sees holds the entries.
    json::Json history = inboxList(storage->focusViolationInboxJson());
    json::Json managed = inboxList(storage->managedViolationInboxJson());
    bool historyChanged = false, managedChanged = false;
    if (!keepHistory && !history.empty()) {
        log::debug("[Violations] account switch: " + std::to_string(history.size()) +
                   " violations of the previous account dropped");
        history = json::Json::array();
        historyChanged = true;
    }
    const bool enrolled = storage->managedDeviceId().has_value() && storage->managedOrgId().has_value();
    for (const json::Json& item : taken) {
        json::Json entry = item;
        const json::Json& id = json::field(entry, "id");
        // without() finds entries by id, so one lacking an id could not be removed from an inbox.
        // The id is made before the entry is copied, so both inboxes hold the same one.
        if (!id.is_string() || id.get<std::string>().empty())
            entry["id"] = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        if (enrolled && forOrganization(entry)) {
            // This has to copy, because the same entry may be moved into the history just below.
            managed.push_back(entry);
            managedChanged = true;
        }
        if (keepHistory) {
            history.push_back(std::move(entry));
            historyChanged = true;
        }
    }
    // Capping after the merge lets the entries just taken, which sit at the end, outlast those
    // already waiting.
    capInbox(history, "history");
    capInbox(managed, "organization");
    if (historyChanged || managedChanged) {
        std::optional<std::string> historyText, managedText;
        if (historyChanged) historyText = history.dump();
        if (managedChanged) managedText = managed.dump();
        auto save = storage->setViolationInboxes(std::move(historyText), std::move(managedText));
        co_await save;
    }
    // During an account switch the member's inbox may hold the previous account's entries, which the
    // switch's own drop empties.
    if (keepHistory && !AccountSwitch::underWay()) {
        auto historyTake = runTake(Consumer::history, requester);
        co_await historyTake;
    }
    // Runs even if the queue gave nothing, so entries left in the inbox earlier still get their
    // turn.
    auto organizationTake = runTake(Consumer::organization, requester);
    co_await organizationTake;
}

QCoro::Task<> ViolationDrain::runTake(Consumer consumer, std::uint64_t requester) {
    Take take;
    // A requester counts only for its own consumer: the history's handle finds no match in the
    // organization's turn. Nor does 0, since handles start at 1.
    if (auto asked = m_consumers.find(requester); asked != m_consumers.end() && asked->second.first == consumer)
        take = asked->second.second;
    // The map is sorted by handle, so walking it backwards meets the newest first: with history at
    // 1 and 3 and organization at 2, history gets 3.
    for (auto it = m_consumers.rbegin(); !take && it != m_consumers.rend(); ++it) {
        if (it->second.first != consumer) continue;
        take = it->second.second;
        break;
    }
    if (!take) co_return;
    try {
        // `take` is a copy, so the callable stays alive if its consumer is removed while this is
        // suspended.
        auto running = take();
        co_await running;
    } catch (const std::exception& e) {
        // Caught here so that a failing history take does not keep the organization's from
        // running.
        log::debug(std::string("[Violations] hand-off error: ") + e.what());
    }
}

}  // namespace tavix
