/*
 * Turns a snapshot of session and rule state into a refusal text or none, testing the session
 * first, so its text wins when both apply.
 */
#include "app/services/block_messages/mode_switch_guard.h"

namespace tavix {

std::optional<std::string> ModeSwitchGuard::blockedReason(const Inputs& inputs) {
    // A running or paused state counts only while a session exists.
    if (inputs.hasSession &&
        (inputs.focusState == FocusState::running || inputs.focusState == FocusState::paused)) {
        return "Mode switching is locked while a timer session is running. Finish or end the session first.";
    }
    if (inputs.ruleEnforcing) {
        return "Mode switching is locked while a rule is enforcing. Wait for the rule window to end first.";
    }
    return std::nullopt;
}

}  // namespace tavix
