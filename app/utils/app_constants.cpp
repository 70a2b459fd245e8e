/*
 * Maps discipline-mode names to the current vocabulary and converts between experience points and
 * levels. Both level functions rest on exactThreshold, which works in 128 bits, so the curve has a
 * single definition and overflow is handled only where a result is narrowed.
 */
#include "app/utils/app_constants.h"

#include "common/text.h"

#include <limits>

namespace tavix {

namespace {

using i128 = __int128;

constexpr std::int64_t kThresholds[] = {0, 200, 500, 1000, 1750, 2750, 4000, 5500, 7500, 10000};

i128 exactThreshold(std::int64_t level) {
    if (level <= 1) return 0;
    if (level <= 10) return kThresholds[level - 1];
    // Far beyond any int64 point count; keeps the square below the 128-bit limit.
    if (level > (std::int64_t{1} << 40)) return static_cast<i128>(1) << 100;
    // Level 12 gives k = 2 and 10000 + 5500 + 1000 = 16500; k = 0 would give the table's last
    // value, so the curve joins without a step.
    const i128 k = static_cast<i128>(level) - 10;
    return 10000 + 2750 * k + 250 * k * k;
}

}  // namespace

std::string AppConstants::migrateMode(std::string_view mode) {
    if (mode == "lenient") return "gentle";
    if (mode == "restrictive") return "strict";
    return std::string(mode);
}

std::string AppConstants::normalizeMode(std::string_view mode) {
    const std::string lower = text::toLowerAscii(mode);
    const std::string migrated = migrateMode(lower);
    if (migrated == "gentle" || migrated == "balanced" || migrated == "strict" || migrated == "beast") {
        return migrated;
    }
    // Lower case served only for matching, so an unknown name such as "Custom" keeps its letter
    // case.
    return migrateMode(mode);
}

std::string AppConstants::disciplineModeDescription(std::string_view mode) {
    const std::string m = text::toLowerAscii(migrateMode(mode));
    if (m == "gentle") return "Pauses apps, but you can override it easily.";
    if (m == "strict") return "Requires effort to bypass blocked apps.";
    if (m == "beast") return "No bypasses until your session or run ends.";
    // Balanced and every unrecognised mode share this text.
    return "Limits distractions while allowing scheduled breaks.";
}

std::int64_t AppConstants::xpForLevel(std::int64_t level) {
    const i128 t = exactThreshold(level);
    constexpr i128 kMax = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(t > kMax ? kMax : t);
}

std::int64_t AppConstants::levelForXp(std::int64_t points) {
    if (points < 1) return 1;
    // Thresholds rise monotonically; level 2^31 needs far more than INT64_MAX points.
    std::int64_t lo = 1, hi = std::int64_t{1} << 31;
    // Invariant: lo's threshold is at most the points and hi's is above them. 600 points end at lo
    // = 3, as 500 <= 600 < 1000.
    while (hi - lo > 1) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (exactThreshold(mid) <= points) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return lo;
}

}  // namespace tavix
