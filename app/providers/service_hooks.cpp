/*
 * Gives FocusProvider a callback that passes a session title to AiService and returns its local
 * guess.
 */
#include "app/providers/service_hooks.h"

#include "app/providers/focus_provider.h"
#include "app/services/ai/ai_service.h"

namespace tavix {

void installServiceHooks() {
    FocusProvider::setCategoryInference(
        [](const std::string& title) { return AiService::inferCategoryLocally(title); });
}

}  // namespace tavix
