#pragma once
// App identifiers the app never offers for blocking and strips from rules when it loads them
// (system processes, the shell, the product itself, phone system packages). The programs the
// desktop program and the guard never end or shield (common/app_identity.h) are among them.
#include <functional>
#include <ranges>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavix {

// Compared after trimming blanks and lower-casing; the empty text is never blockable.
bool isNeverBlockable(std::string_view appId);

// The line a screen shows when someone tries to block one of them by its name.
std::string neverBlockableMessage(std::string_view appId);

// The "packageName" of an app map, the empty text when missing or not a text.
std::string packageNameOf(const nlohmann::ordered_json& app);

// The apps whose package name is blockable, in their order, filtered lazily as the range is walked.
// packageName(app) gives the identifier of one element.
template <std::ranges::viewable_range R, class Proj>
auto withoutNeverBlockable(R&& apps, Proj packageName) {
    return std::views::filter(std::forward<R>(apps), [packageName](const auto& app) {
        return !isNeverBlockable(std::invoke(packageName, app));
    });
}

// For ranges of JSON app maps.
template <std::ranges::viewable_range R>
auto withoutNeverBlockable(R&& apps) {
    return withoutNeverBlockable(std::forward<R>(apps),
                                 [](const nlohmann::ordered_json& app) { return packageNameOf(app); });
}

}  // namespace tavix
