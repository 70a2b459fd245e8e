/*
 * Keeps a process-wide table of reset callbacks and a count of account switches in progress. State
 * objects add and remove their resets by handle, resetAll awaits them one after another, and
 * syncAllowed combines the count with the stored owner id to decide whether local data may be
 * sent.
 */
#include "app/providers/account_switch.h"

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/services/backend/backend_service.h"
#include "app/services/storage/storage_service.h"
#include "common/log.h"

namespace tavix {

namespace {
std::map<std::uint64_t, AccountSwitch::Reset>& resets() {
    static std::map<std::uint64_t, AccountSwitch::Reset> r;
    return r;
}
std::uint64_t nextHandle = 1;
// A count instead of a flag, so with overlapping Switching objects the switch ends when the last
// is destroyed.
int switching = 0;
}  // namespace

AccountSwitch::Switching::Switching() {
    ++switching;
}

AccountSwitch::Switching::~Switching() {
    --switching;
}

bool AccountSwitch::underWay() {
    return switching > 0;
}

bool AccountSwitch::syncAllowed() {
    if (switching > 0) return false;
    const std::optional<std::string> user = BackendService::instance().userId();
    PreferencesStore* prefs = StorageService::preferences();
    if (!user || !prefs) return true;
    const std::optional<std::string> owner = prefs->getString("local_data_owner_id");
    // A missing or empty owner id means the data is not recorded as anyone's, which permits
    // syncing.
    return !owner || owner->empty() || *owner == *user;
}

std::uint64_t AccountSwitch::add(Reset reset) {
    const std::uint64_t handle = nextHandle++;
    resets().emplace(handle, std::move(reset));
    return handle;
}

void AccountSwitch::remove(std::uint64_t handle) {
    resets().erase(handle);
}

QCoro::Task<> AccountSwitch::resetAll() {
    // Resets may add or remove entries while awaited, so the loop walks a copy of the handles; one
    // added meanwhile waits for the next resetAll.
    std::vector<std::uint64_t> handles;
    for (const auto& [handle, reset] : resets()) handles.push_back(handle);
    for (std::uint64_t handle : handles) {
        auto it = resets().find(handle);  // a reset may have removed another one meanwhile
        if (it == resets().end()) continue;
        // The copy keeps the callable and its captures alive across the await, even if its entry
        // is erased.
        Reset reset = it->second;
        try {
            co_await reset();
        } catch (const std::exception& e) {
            log::debug(std::string("[UserProvider] account reset error: ") + e.what());
        }
    }
}

}  // namespace tavix
