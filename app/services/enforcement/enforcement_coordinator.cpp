/*
 * Each update method overwrites one slot with a freshly built Source and then calls send(), which
 * folds the three slots through merge(), adds the known app names and hands the result to
 * syncEnforcement. Because a request carries the union of the active slots, switching one source
 * off leaves the apps and sites of the others blocked. The slots live in one shared instance,
 * while merge() and executableAliases() are static and work from their arguments, so the merging
 * rules can be read and checked without touching that state.
 */
#include "app/services/enforcement/enforcement_coordinator.h"

#include <QString>

#include <unordered_set>

#include "app/models/focus_rule.h"

namespace tavix {

namespace {

// Appends the items not seen yet, in order.
void addUnique(std::vector<std::string>& out, std::unordered_set<std::string>& seen,
               const std::vector<std::string>& items) {
    for (const auto& item : items) {
        // The caller passes the same set for several sources, so an item named by an earlier one
        // is dropped here. The comparison is exact: "Game.exe" and "game.exe" both get through,
        // and for apps executableAliases() folds them later.
        if (seen.insert(item).second) out.push_back(item);
    }
}

std::string trimmedLower(const std::string& text) {
    return QString::fromStdString(text).trimmed().toLower().toStdString();
}

// A source's lists, mode and reason; the rest of the slot keeps its defaults.
EnforcementCoordinator::Source listSource(bool active, std::vector<std::string> blockedApps,
                                          std::vector<std::string> blockedSites,
                                          std::optional<std::string> disciplineMode,
                                          std::optional<std::string> reason) {
    EnforcementCoordinator::Source s;
    s.active = active;
    s.blockedApps = std::move(blockedApps);
    s.blockedSites = std::move(blockedSites);
    s.disciplineMode = std::move(disciplineMode);
    s.reason = std::move(reason);
    return s;
}

}  // namespace

EnforcementCoordinator& EnforcementCoordinator::instance() {
    static EnforcementCoordinator coordinator;
    return coordinator;
}

QCoro::Task<bool> EnforcementCoordinator::updateFocus(bool active, std::vector<std::string> blockedApps,
                                                      std::vector<std::string> blockedSites,
                                                      std::int64_t bypassMinutes,
                                                      std::optional<std::string> disciplineMode,
                                                      std::optional<std::string> reason, bool sessionActive,
                                                      std::optional<std::string> taskTitle) {
    Source s = listSource(active, std::move(blockedApps), std::move(blockedSites), std::move(disciplineMode),
                          std::move(reason));
    // Set even when active is false: during a break the session still exists, and merge() reports
    // it through focusSessionActive.
    s.sessionActive = sessionActive;
    s.bypassMinutes = bypassMinutes;
    s.taskTitle = std::move(taskTitle);
    focus_ = std::move(s);
    return send();
}

QCoro::Task<bool> EnforcementCoordinator::updateRules(bool active, std::vector<std::string> blockedApps,
                                                      std::vector<std::string> blockedSites,
                                                      std::optional<std::string> disciplineMode,
                                                      std::optional<std::string> reason) {
    // The slot is replaced whole, so a call with only active = false also clears the old lists,
    // mode and reason.
    rules_ = listSource(active, std::move(blockedApps), std::move(blockedSites), std::move(disciplineMode),
                        std::move(reason));
    return send();
}

QCoro::Task<bool> EnforcementCoordinator::updateManaged(bool active, std::vector<std::string> blockedApps,
                                                        std::vector<std::string> blockedSites,
                                                        std::optional<std::string> disciplineMode,
                                                        std::optional<std::string> reason) {
    managed_ = listSource(active, std::move(blockedApps), std::move(blockedSites), std::move(disciplineMode),
                          std::move(reason));
    return send();
}

// Not a coroutine itself: the request is built from the slots as they are now, then sent.
QCoro::Task<bool> EnforcementCoordinator::resend() {
    return send();
}

EnforcementRequest EnforcementCoordinator::mergedRequest() const {
    EnforcementRequest req = merge(focus_, managed_, rules_);
    // The names the user picked the apps by, where the app knows them.
    const auto names = TavixDeviceControlService::cachedAppNames();
    // Names are looked up by the final alias. An app with no name, or a blank one, is left out of
    // appNames but stays blocked.
    for (const auto& app : req.blockedApps) {
        auto it = names.find(app);
        if (it != names.end() && !QString::fromStdString(it->second).trimmed().isEmpty())
            req.appNames.emplace_back(app, it->second);
    }
    return req;
}

QCoro::Task<bool> EnforcementCoordinator::send() {
    return TavixDeviceControlService::syncEnforcement(mergedRequest());
}

std::vector<std::string> EnforcementCoordinator::executableAliases(
    const std::vector<std::string>& identifiers) {
    static constexpr std::string_view kRootSuffix = ".root.exe";
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& id : RulePlatform::appsForHere(identifiers)) {
        std::string name = trimmedLower(id);
        if (name.empty()) continue;
        if (seen.insert(name).second) out.push_back(name);
        // The length test comes first because the subtraction is unsigned and would wrap for a
        // short name. For "tool.root.exe" the offset is 13 - 9 = 4, the tail matches, and
        // "tool.exe" is added after it.
        if (name.size() >= kRootSuffix.size() &&
            name.compare(name.size() - kRootSuffix.size(), kRootSuffix.size(), kRootSuffix) == 0) {
            std::string plain = name.substr(0, name.size() - kRootSuffix.size()) + ".exe";
            if (seen.insert(plain).second) out.push_back(std::move(plain));
        }
    }
    return out;
}

EnforcementRequest EnforcementCoordinator::merge(const Source& f, const Source& m, const Source& r) {
    EnforcementRequest req;
    req.enabled = f.active || m.active || r.active;

    std::vector<std::string> apps;
    std::unordered_set<std::string> seenApps;
    std::unordered_set<std::string> seenSites;
    // This order only decides where an item first appears in the lists; which source an app is
    // credited to is settled separately below.
    for (const Source* s : {&f, &m, &r}) {
        if (!s->active) continue;
        addUnique(apps, seenApps, s->blockedApps);
        addUnique(req.blockedSites, seenSites, s->blockedSites);
    }
    // Aliasing the joined list, not each source's own, removes repeats that differ only in case or
    // blanks.
    req.blockedApps = executableAliases(apps);
    // Each app is told by the source that holds it most firmly: a managed session cannot be lifted
    // here, a focus session is what the user is doing now, a rule comes last.
    std::unordered_set<std::string> attributed;
    const std::pair<const Source*, const char*> bySource[] = {{&m, "managed"}, {&f, "focus"}, {&r, "rule"}};
    for (const auto& [s, name] : bySource) {
        if (!s->active) continue;
        // Uses the same aliasing as blockedApps, so the keys match its entries. If managed mode
        // holds "tool.root.exe" and focus holds "tool.exe", managed is credited with both names
        // and focus adds nothing.
        for (auto& app : executableAliases(s->blockedApps))
            if (attributed.insert(app).second) req.blockSources.emplace_back(std::move(app), name);
    }

    // The first active source decides alone: if managed mode is active without a mode, the request
    // has none, even when focus has one.
    if (m.active) {
        req.disciplineMode = m.disciplineMode;
    } else if (f.active) {
        req.disciplineMode = f.disciplineMode;
    } else {
        req.disciplineMode = r.disciplineMode;
    }

    // For the reason, focus comes before managed mode, the reverse of the order used for the mode
    // above.
    if (f.active) {
        req.reason = f.reason ? f.reason : (m.reason ? m.reason : r.reason);
        req.bypassMinutes = f.bypassMinutes;
        req.activeTaskTitle = f.taskTitle;
    } else {
        req.reason = m.active ? m.reason : r.reason;
        // An inactive focus slot may still hold minutes and a title, for example during a break;
        // they must not reach the request.
        req.bypassMinutes = 0;
        req.activeTaskTitle = std::nullopt;
    }

    // Reads sessionActive, not active, so a break keeps this true even while enabled is false.
    req.focusSessionActive = f.sessionActive || m.active || r.active;
    req.managedActive = m.active;
    return req;
}

void EnforcementCoordinator::resetForTests() {
    focus_ = Source();
    managed_ = Source();
    rules_ = Source();
}

}  // namespace tavix
