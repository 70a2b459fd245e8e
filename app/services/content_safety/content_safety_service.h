#pragma once
// Guards the texts users type before they are stored, synced or shown to others: clean normalises
// and cuts a text; validate and validateMany refuse five categories of unwanted content and, for a
// text other users will see, contact details and links. A refusal carries a ready-to-show sentence
// that starts with the field's label. Static, stateless, never throws.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavix {

// What a refused text is answered with when its check gives no reason of its own.
inline constexpr const char* kUnsafeContentMessage =
    "Please keep shared TAVIX content safe and respectful. Remove explicit, violent, hateful, illegal, or "
    "personal-contact content before continuing.";

struct ContentSafetyResult {
    bool ok = true;
    std::optional<std::string> reason{};
};

class ContentSafetyService {
  public:
    // White-space runs become one blank, control characters (U+0000..U+001F, U+007F) go, the ends
    // are trimmed; a text longer than maxLength (UTF-16 code units) is cut and trimmed again.
    static std::string clean(std::string_view text, std::size_t maxLength);
    static ContentSafetyResult validate(std::string_view text, std::string_view label,
                                        bool publicSurface = false);
    // (label, text) pairs checked in order; a missing text passes. The first refusal's sentence, or
    // none when all pass.
    static std::optional<std::string> validateMany(
        const std::vector<std::pair<std::string, std::optional<std::string>>>& labelledTexts,
        bool publicSurface = false);
};

}  // namespace tavix
