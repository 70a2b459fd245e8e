/*
 * Derives the accent from the shared app state afresh on each call, caching nothing.
 */
#include "app/screens/common/current_mode.h"

#include "app/providers/app_state.h"
#include "app/widgets/mode_accent.h"

namespace tavix {

QColor currentModeAccent() {
    return shieldModeAccent(AppStateScope::instance().user().user().disciplineMode);
}

}  // namespace tavix
