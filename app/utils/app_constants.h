#pragma once
// The discipline-mode vocabulary and the experience-point level curve.
#include <cstdint>
#include <string>
#include <string_view>

namespace tavix {

struct AppConstants {
    static constexpr std::string_view kDefaultDisciplineMode = "balanced";

    // Exactly "lenient" -> "gentle", exactly "restrictive" -> "strict"; any other text unchanged.
    static std::string migrateMode(std::string_view mode);
    // A stored or received mode as the app keeps it: migrated, and one of the four names written in
    // another letter case ("Strict") in lower case; any other text unchanged.
    static std::string normalizeMode(std::string_view mode);
    // One-line description of a mode (migrated, then compared lower-cased).
    static std::string disciplineModeDescription(std::string_view mode);
    // Points needed to reach a level: 0 up to level 1, the table to level 10, then
    // 10000 + 2750 (L-10) + 250 (L-10)^2 (saturating at INT64_MAX).
    static std::int64_t xpForLevel(std::int64_t level);
    // The highest level whose threshold is at most the points; 1 below 1 point.
    static std::int64_t levelForXp(std::int64_t points);
};

}  // namespace tavix
