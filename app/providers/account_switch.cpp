#include "app/providers/account_switch.h"

#include <exception>
#include <map>
#include <string>
#include <vector>

#include "common/log.h"

namespace tavix {

namespace {
std::map<std::uint64_t, AccountSwitch::Reset>& resets() {
    static std::map<std::uint64_t, AccountSwitch::Reset> r;
    return r;
}
std::uint64_t nextHandle = 1;
}  // namespace

std::uint64_t AccountSwitch::add(Reset reset) {
    const std::uint64_t handle = nextHandle++;
    resets().emplace(handle, std::move(reset));
    return handle;
}

void AccountSwitch::remove(std::uint64_t handle) {
    resets().erase(handle);
}

QCoro::Task<> AccountSwitch::resetAll() {
    std::vector<std::uint64_t> handles;
    for (const auto& [handle, reset] : resets()) handles.push_back(handle);
    for (std::uint64_t handle : handles) {
        auto it = resets().find(handle);  // a reset may have removed another one meanwhile
        if (it == resets().end()) continue;
        Reset reset = it->second;
        try {
            co_await reset();
        } catch (const std::exception& e) {
            log::debug(std::string("[UserProvider] account reset error: ") + e.what());
        }
    }
}

}  // namespace tavix
