#pragma once
// Merges the three sources that want apps and sites blocked (a focus session, managed mode and the
// blocking rules) into the one enforcement request the desktop program holds. Each update replaces
// its source's slot, builds the merged request at once (before anything is awaited) and sends it
// with syncEnforcement; the result is whether the desktop program accepted it.
#include <QCoro/QCoroTask>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/services/device_control/tavix_device_control_service.h"

namespace tavix {

class EnforcementCoordinator {
  public:
    // The latest wish of one source; replaced whole on every update.
    struct Source {
        bool active = false;         // wants its apps and sites blocked now
        bool sessionActive = false;  // a focus session exists, breaks included (focus slot only)
        std::vector<std::string> blockedApps{};
        std::vector<std::string> blockedSites{};
        std::int64_t bypassMinutes = 0;          // focus slot only
        std::optional<std::string> taskTitle{};  // focus slot only
        std::optional<std::string> disciplineMode{};
        std::optional<std::string> reason{};

        bool operator==(const Source&) const = default;
    };

    static EnforcementCoordinator& instance();

    QCoro::Task<bool> updateFocus(bool active, std::vector<std::string> blockedApps,
                                  std::vector<std::string> blockedSites, std::int64_t bypassMinutes,
                                  std::optional<std::string> disciplineMode,
                                  std::optional<std::string> reason, bool sessionActive,
                                  std::optional<std::string> taskTitle);
    QCoro::Task<bool> updateRules(bool active, std::vector<std::string> blockedApps = {},
                                  std::vector<std::string> blockedSites = {},
                                  std::optional<std::string> disciplineMode = std::nullopt,
                                  std::optional<std::string> reason = std::nullopt);
    QCoro::Task<bool> updateManaged(bool active, std::vector<std::string> blockedApps = {},
                                    std::vector<std::string> blockedSites = {},
                                    std::optional<std::string> disciplineMode = std::nullopt,
                                    std::optional<std::string> reason = std::nullopt);

    // Sends the merged request of the three slots again, unchanged. A caller that sent its own
    // request on the channel (which replaces the merged one) calls this right after, so the
    // blocking stays as the slots say.
    QCoro::Task<bool> resend();

    const Source& focusSource() const { return focus_; }
    const Source& managedSource() const { return managed_; }
    const Source& rulesSource() const { return rules_; }

    // The request the three slots make now, with the names the app knows the blocked apps by.
    EnforcementRequest mergedRequest() const;
    static EnforcementRequest merge(const Source& focus, const Source& managed, const Source& rules);
    // The executable names sent for the given identifiers: identifiers of this platform only,
    // trimmed and lower-cased, each "x.root.exe" followed by "x.exe", without repeats.
    static std::vector<std::string> executableAliases(const std::vector<std::string>& identifiers);

    // Empties the three slots (tests only).
    void resetForTests();

  private:
    EnforcementCoordinator() = default;
    QCoro::Task<bool> send();

    Source focus_;
    Source managed_;
    Source rules_;
};

}  // namespace tavix
