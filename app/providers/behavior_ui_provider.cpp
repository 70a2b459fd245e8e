/*
 * Reduces the focus session to a two-valued state and signals only its flips. Each FocusProvider
 * change runs onStateChange, which recomputes the value and compares it with m_state.
 */
#include "app/providers/behavior_ui_provider.h"

#include "app/providers/focus_provider.h"

namespace tavix {

BehaviorUiProvider::BehaviorUiProvider(FocusProvider& focus, QObject* parent)
    : QObject(parent), m_focus(&focus) {
    m_connection = connect(m_focus, &FocusProvider::changed, this, &BehaviorUiProvider::onStateChange);
}

BehaviorUiProvider::~BehaviorUiProvider() {
    dispose();
}

BehaviorUiProvider& BehaviorUiProvider::instance() {
    static BehaviorUiProvider* p = new BehaviorUiProvider(FocusProvider::instance());
    return *p;
}

void BehaviorUiProvider::dispose() {
    // Safe to repeat: the destructor calls this again, and disconnecting an ended connection does
    // nothing.
    disconnect(m_connection);
}

BehavioralState BehaviorUiProvider::calculateState(const FocusProvider& focus) {
    // Any state other than running, not just an ended session, counts as onTrack.
    return focus.state() == FocusState::running ? BehavioralState::focus : BehavioralState::onTrack;
}

void BehaviorUiProvider::onStateChange() {
    const BehavioralState next = calculateState(*m_focus);
    if (next == m_state) return;
    m_state = next;
    emit changed();
}

}  // namespace tavix
