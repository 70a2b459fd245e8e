/*
 * Builds a blank focus summary for a given period label and formats its minutes through the shared
 * focusTimeLabel function.
 */
#include "app/models/focus_wrap.h"

#include "app/models/focus_pool.h"

namespace tavix {

FocusWrapModel FocusWrapModel::empty(std::string periodLabel) {
    FocusWrapModel w;
    w.periodLabel = std::move(periodLabel);
    w.peakTimeLabel = "None yet";  // no session, no peak window
    return w;
}

std::string FocusWrapModel::focusTimeLabel() const {
    return tavix::focusTimeLabel(focusMinutes);
}

}  // namespace tavix
