#pragma once
// Refuses a change of discipline mode while a timer session runs or a rule enforces. It reads the
// focus state and the rule state through the few values it needs, so the state objects (which sit
// above the services) pass them in:
//   ModeSwitchGuard::blockedReason({focus.session().has_value(), focus.state(),
//   !rules.activeRules().empty()})
#include <optional>
#include <string>

#include "app/models/session_enums.h"

namespace tavix {

class ModeSwitchGuard {
  public:
    struct Inputs {
        bool hasSession = false;  // a focus session exists
        FocusState focusState = FocusState::idle;
        bool ruleEnforcing = false;  // at least one rule is active now
    };

    // The refusal text, or none when the mode may change.
    static std::optional<std::string> blockedReason(const Inputs& inputs);
};

}  // namespace tavix
