/*
 * Gives the app's settings typed getters and setters over one shared PreferencesStore. getInstance
 * opens the store once, and the small helpers at the top reach it through openStore. Getters
 * answer from the loaded copy and fall back to a default when the store is not open, the key is
 * missing or its type differs. Setters change the loaded copy at once and return a task for the
 * disk write, in which NotSavedError is absorbed because the store goes on retrying. Values that
 * must not part in a crash go through setAll as one save.
 */
#include "app/services/storage/storage_service.h"

#include "app/services/storage/unsaved_changes.h"
#include "app/utils/app_constants.h"
#include "common/preferences_file.h"
#include "common/text.h"
#include "engine/async_lock.h"
#include "platform/paths.h"

namespace tavix {

namespace {

// The device's managed-mode enrolment and its state.
constexpr const char* kFocusViolationInboxKey = "focus_violations_inbox_json";
constexpr const char* kManagedViolationInboxKey = "managed_violations_inbox_json";
// Shared by clearManagedEnrollment, which removes these keys, and clearAll, which carries them
// over. A new enrolment key belongs here, or it would outlive the first and be lost in the second.
constexpr const char* kManagedKeys[] = {
    "managed_org_id",        "managed_org_name",        "managed_device_id",      "managed_user_id",
    "managed_sessions_json", "managed_violations_json", kManagedViolationInboxKey};
// Device rows left while the leave could not be sent; they outlive the enrolment.
constexpr const char* kPendingLeavesKey = "managed_pending_leaves";

// The service object has no state of its own here; this pointer is the single place that holds the
// store, and it is null until getInstance has opened it.
std::shared_ptr<PreferencesStore>& handle() {
    static std::shared_ptr<PreferencesStore> store;
    return store;
}

AsyncLock& openLock() {
    static AsyncLock lock;
    return lock;
}

// The pointer is borrowed from handle() and is null before the store is opened, so the helpers
// below test it on each use.
PreferencesStore* openStore() {
    return handle().get();
}

// Gives setters a finished task to return when there is nothing to write.
QCoro::Task<> done() {
    co_return;
}

// A write the disk refused stays in the store's loaded copy and is tried again until it lands
// (UnsavedChanges says so on the screen that made it); the setter completes as for a saved one.
QCoro::Task<> kept(QCoro::Task<> write) {
    // Other exceptions still reach the caller; a refused save alone is swallowed.
    try {
        co_await write;
    } catch (const NotSavedError&) {
    }
}

// The fallback covers three cases alike: no open store, no such key, and a value that is not text.
// A stored empty text is a value and is returned as it is.
std::string textOr(std::string_view key, std::string_view fallback) {
    if (auto* p = openStore())
        if (auto v = p->getString(key)) return *v;
    return std::string(fallback);
}
// For callers that must tell a missing value from an empty one, which textOr cannot show.
std::optional<std::string> textOpt(std::string_view key) {
    if (auto* p = openStore()) return p->getString(key);
    return std::nullopt;
}
bool boolOr(std::string_view key, bool fallback) {
    if (auto* p = openStore())
        if (auto v = p->getBool(key)) return *v;
    return fallback;
}
std::int64_t intOr(std::string_view key, std::int64_t fallback) {
    if (auto* p = openStore())
        if (auto v = p->getInt(key)) return *v;
    return fallback;
}
double doubleOr(std::string_view key, double fallback) {
    if (auto* p = openStore())
        if (auto v = p->getDouble(key)) return *v;
    return fallback;
}
// Reads a real JSON array, unlike commaList, which cuts up a single text. The two formats do not
// mix: a list stored as comma text reads as empty here.
std::vector<std::string> listOr(std::string_view key) {
    if (auto* p = openStore())
        if (auto v = p->getStringList(key)) return *v;
    return {};
}
std::vector<std::string> commaList(std::string_view key) {
    return StorageService::splitCommaList(textOr(key, ""));
}
// Text that tryParse turns down gives none, just as a missing key does, so callers handle one
// case.
std::optional<DateTime> dateOpt(std::string_view key) {
    if (auto v = textOpt(key)) return DateTime::tryParse(*v);
    return std::nullopt;
}

// setString has already changed the loaded copy when this returns, and the task stands for the
// disk write. With no open store nothing is stored and the task is complete from the start.
QCoro::Task<> putText(const char* key, std::string value) {
    if (auto* p = openStore()) return kept(p->setString(key, std::move(value)));
    return done();
}
QCoro::Task<> putBool(const char* key, bool value) {
    if (auto* p = openStore()) return kept(p->setBool(key, value));
    return done();
}
QCoro::Task<> putInt(const char* key, std::int64_t value) {
    if (auto* p = openStore()) return kept(p->setInt(key, value));
    return done();
}
QCoro::Task<> putDouble(const char* key, double value) {
    if (auto* p = openStore()) return kept(p->setDouble(key, value));
    return done();
}
QCoro::Task<> putList(const char* key, std::vector<std::string> value) {
    if (auto* p = openStore()) return kept(p->setStringList(key, std::move(value)));
    return done();
}
// Several texts in one save: a crash keeps all of them or none.
QCoro::Task<> putTexts(std::vector<std::pair<const char*, std::string>> values) {
    auto* p = openStore();
    // An empty list returns before setAll, which would otherwise wait for unrelated changes still
    // being saved.
    if (!p || values.empty()) return done();
    std::vector<std::pair<std::string, nlohmann::ordered_json>> all;
    for (auto& [key, value] : values) all.emplace_back(key, nlohmann::ordered_json(std::move(value)));
    return kept(p->setAll(std::move(all)));
}
QCoro::Task<> removeKey(const char* key) {
    if (auto* p = openStore()) return kept(p->remove(key));
    return done();
}
// None removes the key, so textOpt gives none again; an empty text is stored and comes back as an
// empty text.
QCoro::Task<> putTextOrRemove(const char* key, std::optional<std::string> value) {
    if (value) return putText(key, std::move(*value));
    return removeKey(key);
}
// Stored as ISO 8601 text, which dateOpt parses back.
QCoro::Task<> putDateOrRemove(const char* key, std::optional<DateTime> value) {
    if (value) return putText(key, value->toIso8601String());
    return removeKey(key);
}
QCoro::Task<> putCommaList(const char* key, const std::vector<std::string>& items) {
    return putText(key, StorageService::joinCommaList(items));
}

// Compares item by item in order. The same six names in another order, or with one more added,
// count as the user's own list.
bool isLegacyDefault(const std::vector<std::string>& items) {
    return items == StorageService::legacyDefaultBlockedApps();
}

}  // namespace

// Hands out the service once the store is open. Every later call finds the handle set and does not
// suspend on the lock.
QCoro::Task<StorageService*> StorageService::getInstance() {
    static StorageService instance;
    if (!handle()) {
        // Two callers at startup can both find the handle empty. The first opens the file while
        // the second waits here, and the second check then stops it from opening a second store
        // over the same file. If the open throws, the handle stays empty and the next call tries
        // again.
        auto guard = co_await openLock().lock();
        if (!handle())
            handle() = co_await PreferencesStore::open(prefs::preferencesFile(paths::appDataDir()));
    }
    co_return &instance;
}

// Null until getInstance has completed once.
PreferencesStore* StorageService::preferences() {
    return openStore();
}

// Drops this reference, and the store goes away when its last holder does. The next getInstance
// then reads the file again.
void StorageService::resetForTests() {
    handle().reset();
}

// Kept in one exact order because isLegacyDefault compares whole lists; changing a name or its
// position would stop old stored lists from being recognised.
const std::vector<std::string>& StorageService::legacyDefaultBlockedApps() {
    static const std::vector<std::string> items{"TikTok", "Instagram", "YouTube", "X", "Facebook", "Chrome"};
    return items;
}

// Nothing is escaped, so an item must not contain a comma: "a,b" as one item would come back from
// splitCommaList as two. An empty list gives an empty text.
std::string StorageService::joinCommaList(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        out += items[i];
    }
    return out;
}

// Trims the items and drops blank ones. For "TikTok, ,X" the cuts are at 6 and 8: "TikTok" is
// kept, the blank between the commas is dropped, and the last item runs from 9 to the end at 10.
std::vector<std::string> StorageService::splitCommaList(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        // With no comma left, the end of the text acts as one. start then becomes size + 1, which
        // ends the loop; this also holds for an empty text, which yields no items.
        if (comma == std::string_view::npos) comma = text.size();
        std::string item = text::trimBlanks(text.substr(start, comma - start));
        if (!item.empty()) out.push_back(std::move(item));
        start = comma + 1;
    }
    return out;
}

// Profile and progress.
std::string StorageService::userName() const {
    return textOr("user_name", "");
}
QCoro::Task<> StorageService::setUserName(std::string v) {
    return putText("user_name", std::move(v));
}
std::string StorageService::userGoal() const {
    return textOr("user_goal", "");
}
QCoro::Task<> StorageService::setUserGoal(std::string v) {
    return putText("user_goal", std::move(v));
}
// Normalised on reading, because setDisciplineMode stores its argument as given; the raw stored
// text may therefore differ from what this returns.
std::string StorageService::disciplineMode() const {
    return AppConstants::normalizeMode(textOr("discipline_mode", "balanced"));
}
QCoro::Task<> StorageService::setDisciplineMode(std::string v) {
    return putText("discipline_mode", std::move(v));
}
std::string StorageService::motivationType() const {
    return textOr("motivation_type", "achievement");
}
QCoro::Task<> StorageService::setMotivationType(std::string v) {
    return putText("motivation_type", std::move(v));
}
std::int64_t StorageService::dailyFocusGoalMinutes() const {
    return intOr("daily_focus_goal_minutes", 90);
}
QCoro::Task<> StorageService::setDailyFocusGoalMinutes(std::int64_t v) {
    return putInt("daily_focus_goal_minutes", v);
}
std::int64_t StorageService::totalXP() const {
    return intOr("total_xp", 0);
}
QCoro::Task<> StorageService::setTotalXP(std::int64_t v) {
    return putInt("total_xp", v);
}
// The total and its flag go out in one save. With two, a crash in between could leave the new
// total on disk without the flag that belongs to it.
QCoro::Task<> StorageService::setTotalXPAndFlag(std::int64_t total, std::string flagKey) {
    if (auto* p = openStore())
        return kept(p->setAll({{"total_xp", nlohmann::ordered_json(total)},
                               {std::move(flagKey), nlohmann::ordered_json(true)}}));
    return done();
}
// Same single save as setTotalXPAndFlag, for several flags. A flag of true or false is stored as
// that value, while none removes the key.
QCoro::Task<> StorageService::setTotalXPAndFlags(
    std::int64_t total, std::vector<std::pair<std::string, std::optional<bool>>> flags) {
    auto* p = openStore();
    if (!p) return done();
    std::vector<std::pair<std::string, nlohmann::ordered_json>> values{
        {"total_xp", nlohmann::ordered_json(total)}};
    // A default-built JSON value is null, which setAll takes as a removal; storing false instead
    // would leave the key present.
    for (auto& [key, flag] : flags)
        values.emplace_back(std::move(key), flag ? nlohmann::ordered_json(*flag) : nlohmann::ordered_json());
    return kept(p->setAll(std::move(values)));
}
std::int64_t StorageService::currentStreak() const {
    return intOr("current_streak", 0);
}
QCoro::Task<> StorageService::setCurrentStreak(std::int64_t v) {
    return putInt("current_streak", v);
}
std::int64_t StorageService::longestStreak() const {
    return intOr("longest_streak", 0);
}
QCoro::Task<> StorageService::setLongestStreak(std::int64_t v) {
    return putInt("longest_streak", v);
}
// None when no date was stored or the stored text cannot be parsed.
std::optional<DateTime> StorageService::lastActiveDate() const {
    return dateOpt("last_active_date");
}
QCoro::Task<> StorageService::setLastActiveDate(std::optional<DateTime> v) {
    return putDateOrRemove("last_active_date", v);
}
std::vector<std::string> StorageService::earnedBadges() const {
    // Split only; items keep their blanks.
    std::vector<std::string> out;
    const std::string text = textOr("earned_badges", "");
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        // Drops empty pieces but does not trim: "a,, b" gives "a" and " b", where splitCommaList
        // would give "a" and "b".
        if (comma > start) out.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}
// Joined with commas like the other lists, so a badge name must not contain one.
QCoro::Task<> StorageService::setEarnedBadges(std::vector<std::string> v) {
    return putCommaList("earned_badges", v);
}
// Reads as 2 until a number is stored. A stored 0 is a value like others and is returned as 0.
std::int64_t StorageService::streakFreezesRemaining() const {
    return intOr("streak_freezes_remaining", 2);
}
QCoro::Task<> StorageService::setStreakFreezesRemaining(std::int64_t v) {
    return putInt("streak_freezes_remaining", v);
}
bool StorageService::onboardingComplete() const {
    return boolOr("onboarding_complete", false);
}
QCoro::Task<> StorageService::setOnboardingComplete(bool v) {
    return putBool("onboarding_complete", v);
}

// Settings.
namespace {
// Used on both reading and writing, so callers see one of these three words whatever the file
// holds.
bool validTheme(std::string_view v) {
    return v == "device" || v == "dark" || v == "light";
}
}  // namespace
std::string StorageService::themeMode() const {
    std::string v = textOr("theme_mode", "device");
    // An unknown value reads as "device", but the stored text is left as it is.
    return validTheme(v) ? v : "device";
}
QCoro::Task<> StorageService::setThemeMode(std::string v) {
    // The check runs before the move, so v is still whole when it is compared.
    return putText("theme_mode", validTheme(v) ? std::move(v) : std::string("device"));
}
bool StorageService::minimalistMode() const {
    return boolOr("minimalist_mode", false);
}
QCoro::Task<> StorageService::setMinimalistMode(bool v) {
    return putBool("minimalist_mode", v);
}
bool StorageService::highContrast() const {
    return boolOr("high_contrast", false);
}
QCoro::Task<> StorageService::setHighContrast(bool v) {
    return putBool("high_contrast", v);
}
// A scale stored as a whole number, such as 1, is read as 1.0. The value is handed on as stored,
// with no limits applied.
double StorageService::fontScale() const {
    return doubleOr("font_scale", 1.0);
}
QCoro::Task<> StorageService::setFontScale(double v) {
    return putDouble("font_scale", v);
}
bool StorageService::voiceEnabled() const {
    return boolOr("voice_enabled", false);
}
QCoro::Task<> StorageService::setVoiceEnabled(bool v) {
    return putBool("voice_enabled", v);
}
// On by default: a missing or mistyped value reads as true, so switching nudges off means storing
// false rather than removing the key.
bool StorageService::nudgesEnabled() const {
    return boolOr("nudges_enabled", true);
}
QCoro::Task<> StorageService::setNudgesEnabled(bool v) {
    return putBool("nudges_enabled", v);
}
double StorageService::rewardVolatility() const {
    return doubleOr("reward_volatility", 0.65);
}
QCoro::Task<> StorageService::setRewardVolatility(double v) {
    return putDouble("reward_volatility", v);
}
std::int64_t StorageService::emergencyBypassMinutes() const {
    return intOr("emergency_bypass_minutes", 10);
}
QCoro::Task<> StorageService::setEmergencyBypassMinutes(std::int64_t v) {
    return putInt("emergency_bypass_minutes", v);
}
// Off until true has been stored; a missing key and a value of another type read as off too.
bool StorageService::enforcementEnabled() const {
    return boolOr("enforcement_enabled", false);
}
QCoro::Task<> StorageService::setEnforcementEnabled(bool v) {
    return putBool("enforcement_enabled", v);
}
bool StorageService::externalAppLockEnabled() const {
    return boolOr("external_app_lock_enabled", false);
}
QCoro::Task<> StorageService::setExternalAppLockEnabled(bool v) {
    return putBool("external_app_lock_enabled", v);
}
bool StorageService::launcherModeEnabled() const {
    return boolOr("launcher_mode_enabled", false);
}
QCoro::Task<> StorageService::setLauncherModeEnabled(bool v) {
    return putBool("launcher_mode_enabled", v);
}
// Defaults to on, while the desktop switch below has its own key and defaults to off. Setting one
// leaves the other unchanged.
bool StorageService::blockAdultSites() const {
    return boolOr("block_adult_sites", true);
}
QCoro::Task<> StorageService::setBlockAdultSites(bool v) {
    return putBool("block_adult_sites", v);
}
bool StorageService::blockAdultSitesOnDesktop() const {
    return boolOr("block_adult_sites_desktop", false);
}
QCoro::Task<> StorageService::setBlockAdultSitesOnDesktop(bool v) {
    return putBool("block_adult_sites_desktop", v);
}

// App and site categories.
std::vector<std::string> StorageService::blockedApps() const {
    std::vector<std::string> items = commaList("blocked_apps");
    // The old built-in list is not treated as a choice the user made, so it reads as no blocked
    // apps at all. The stored text stays until it is overwritten or purged.
    if (isLegacyDefault(items)) return {};
    return items;
}
QCoro::Task<> StorageService::setBlockedApps(std::vector<std::string> v) {
    // Mirrors the getter: this list would read back as empty, so an empty text is stored in its
    // place.
    if (isLegacyDefault(v)) return putText("blocked_apps", "");
    return putCommaList("blocked_apps", v);
}
std::vector<std::string> StorageService::blockedSites() const {
    return commaList("blocked_sites");
}
QCoro::Task<> StorageService::setBlockedSites(std::vector<std::string> v) {
    return putCommaList("blocked_sites", v);
}
std::vector<std::string> StorageService::neverAllowedApps() const {
    return commaList("never_allowed_apps");
}
QCoro::Task<> StorageService::setNeverAllowedApps(std::vector<std::string> v) {
    return putCommaList("never_allowed_apps", v);
}
std::vector<std::string> StorageService::alwaysAllowedApps() const {
    return commaList("always_allowed_apps");
}
QCoro::Task<> StorageService::setAlwaysAllowedApps(std::vector<std::string> v) {
    return putCommaList("always_allowed_apps", v);
}
std::vector<std::string> StorageService::neverAllowedSites() const {
    return commaList("never_allowed_sites");
}
QCoro::Task<> StorageService::setNeverAllowedSites(std::vector<std::string> v) {
    return putCommaList("never_allowed_sites", v);
}
std::vector<std::string> StorageService::alwaysAllowedSites() const {
    return commaList("always_allowed_sites");
}
QCoro::Task<> StorageService::setAlwaysAllowedSites(std::vector<std::string> v) {
    return putCommaList("always_allowed_sites", v);
}
std::vector<std::string> StorageService::frictionSites() const {
    return commaList("friction_sites");
}
QCoro::Task<> StorageService::setFrictionSites(std::vector<std::string> v) {
    return putCommaList("friction_sites", v);
}
std::vector<std::string> StorageService::distractingSites() const {
    return commaList("distracting_sites");
}
QCoro::Task<> StorageService::setDistractingSites(std::vector<std::string> v) {
    return putCommaList("distracting_sites", v);
}
// Handed over as raw JSON text and not parsed here. The default is an empty array, so a caller can
// parse the result without a special case for a first start.
std::string StorageService::frictionAppsJson() const {
    return textOr("friction_apps_json", "[]");
}
QCoro::Task<> StorageService::setFrictionAppsJson(std::string v) {
    return putText("friction_apps_json", std::move(v));
}
std::string StorageService::distractingAppsJson() const {
    return textOr("distracting_apps_json", "[]");
}
QCoro::Task<> StorageService::setDistractingAppsJson(std::string v) {
    return putText("distracting_apps_json", std::move(v));
}
std::string StorageService::appLockSchedulesJson() const {
    return textOr("app_lock_schedules_json", "[]");
}
QCoro::Task<> StorageService::setAppLockSchedulesJson(std::string v) {
    return putText("app_lock_schedules_json", std::move(v));
}

// Rules and rule escapes.
std::string StorageService::focusRulesJson() const {
    return textOr("focus_rules_json", "[]");
}
QCoro::Task<> StorageService::setFocusRulesJson(std::string v) {
    return putText("focus_rules_json", std::move(v));
}
// Stored as a JSON array, so entries keep commas and blanks that a comma list would lose. If one
// entry is not text, the whole list reads as empty.
std::vector<std::string> StorageService::pendingRuleDeletes() const {
    return listOr("rules_pending_deletes");
}
QCoro::Task<> StorageService::setPendingRuleDeletes(std::vector<std::string> v) {
    return putList("rules_pending_deletes", std::move(v));
}
bool StorageService::rulesSeeded() const {
    return boolOr("rules_seeded_v1", false);
}
// Takes no argument because the mark goes one way: no setter here puts it back to false, though
// clearAll removes it with the rest.
QCoro::Task<> StorageService::setRulesSeeded() {
    return putBool("rules_seeded_v1", true);
}
// Zero when nothing is stored. The number passes through unconverted in both directions, so reader
// and writer must agree on its unit.
std::int64_t StorageService::vacationUntil() const {
    return intOr("vacation_until", 0);
}
QCoro::Task<> StorageService::setVacationUntil(std::int64_t v) {
    return putInt("vacation_until", v);
}
std::int64_t StorageService::emergencyPassUntil() const {
    return intOr("emergency_pass_until", 0);
}
QCoro::Task<> StorageService::setEmergencyPassUntil(std::int64_t v) {
    return putInt("emergency_pass_until", v);
}
// Has a key apart from emergencyPassUntil, so writing the one does not touch the other.
std::int64_t StorageService::emergencyPassUsedAt() const {
    return intOr("emergency_pass_used_at", 0);
}
QCoro::Task<> StorageService::setEmergencyPassUsedAt(std::int64_t v) {
    return putInt("emergency_pass_used_at", v);
}

// Focus session.
std::string StorageService::activeFocusSessionJson() const {
    // Empty text means no session, which is also what a reader gets after clearActiveFocusSession
    // has removed the key.
    return textOr("active_focus_session_json", "");
}
QCoro::Task<> StorageService::setActiveFocusSessionJson(std::string v) {
    return putText("active_focus_session_json", std::move(v));
}
QCoro::Task<> StorageService::clearActiveFocusSession() {
    return removeKey("active_focus_session_json");
}
std::string StorageService::focusViolationsJson() const {
    return textOr("focus_violations_json", "[]");
}
QCoro::Task<> StorageService::setFocusViolationsJson(std::string v) {
    return putText("focus_violations_json", std::move(v));
}
std::string StorageService::focusViolationInboxJson() const {
    return textOr(kFocusViolationInboxKey, "[]");
}
// Both texts go out in one save. With two, a crash in between could leave an entry that moves from
// the inbox to the list in both places or in neither.
QCoro::Task<> StorageService::setFocusViolationsAndInbox(std::string violations, std::string inbox) {
    return putTexts(
        {{"focus_violations_json", std::move(violations)}, {kFocusViolationInboxKey, std::move(inbox)}});
}

// Account and sync.
std::optional<std::string> StorageService::localDataOwnerId() const {
    auto v = textOpt("local_data_owner_id");
    // An empty id is treated as no owner, so callers need to test for none only.
    if (v && v->empty()) return std::nullopt;
    return v;
}
// An empty id removes the key instead of storing an empty text, which matches how localDataOwnerId
// reads it.
QCoro::Task<> StorageService::setLocalDataOwnerId(std::string v) {
    if (v.empty()) {
        co_await removeKey("local_data_owner_id");
    } else {
        co_await putText("local_data_owner_id", std::move(v));
    }
}
// Zero when no version has been recorded; the setter below can store nothing but the current
// constant.
std::int64_t StorageService::accountIsolationVersion() const {
    return intOr("account_isolation_version", 0);
}
QCoro::Task<> StorageService::setAccountIsolationVersion() {
    return putInt("account_isolation_version", kAccountIsolationVersion);
}
std::optional<DateTime> StorageService::lastAccountSyncAt() const {
    return dateOpt("last_account_sync_at");
}
QCoro::Task<> StorageService::setLastAccountSyncAt(std::optional<DateTime> v) {
    return putDateOrRemove("last_account_sync_at", v);
}
bool StorageService::pendingAccountSync() const {
    return boolOr("pending_account_sync", false);
}
QCoro::Task<> StorageService::setPendingAccountSync(bool v) {
    return putBool("pending_account_sync", v);
}
// Separate from pendingAccountSync, with a key of its own: clearing one flag leaves the other
// standing.
bool StorageService::profileSyncPending() const {
    return boolOr("profile_sync_pending", false);
}
QCoro::Task<> StorageService::setProfileSyncPending(bool v) {
    return putBool("profile_sync_pending", v);
}
std::string StorageService::rememberedAuthEmail() const {
    return textOr("remembered_auth_email", "");
}
QCoro::Task<> StorageService::setRememberedAuthEmail(std::string v) {
    // Blanks around the address are dropped before the test, so input of blanks alone removes the
    // key and the getter gives an empty text again.
    std::string trimmed = text::trimBlanks(v);
    if (trimmed.empty()) return removeKey("remembered_auth_email");
    return putText("remembered_auth_email", std::move(trimmed));
}
bool StorageService::rememberAuthEmail() const {
    return boolOr("remember_auth_email", true);
}
// Stores the switch alone. An address saved earlier stays until setRememberedAuthEmail is called
// with an empty text.
QCoro::Task<> StorageService::setRememberAuthEmail(bool v) {
    return putBool("remember_auth_email", v);
}

// Onboarding answers.
std::optional<std::string> StorageService::onboardingQ1() const {
    return textOpt("onboarding_q1");
}
// None removes the key, so a question left open stays distinct from one answered with an empty
// text.
QCoro::Task<> StorageService::setOnboardingQ1(std::optional<std::string> v) {
    return putTextOrRemove("onboarding_q1", std::move(v));
}
std::optional<std::string> StorageService::onboardingQ2() const {
    return textOpt("onboarding_q2");
}
QCoro::Task<> StorageService::setOnboardingQ2(std::optional<std::string> v) {
    return putTextOrRemove("onboarding_q2", std::move(v));
}
// Asks the store directly because intOr needs a fallback number, and a made-up age could not be
// told from a real answer.
std::optional<std::int64_t> StorageService::onboardingAge() const {
    if (auto* p = openStore()) return p->getInt("onboarding_age");
    return std::nullopt;
}
QCoro::Task<> StorageService::setOnboardingAge(std::optional<std::int64_t> v) {
    if (v) return putInt("onboarding_age", *v);
    return removeKey("onboarding_age");
}
std::optional<std::string> StorageService::onboardingOccupation() const {
    return textOpt("onboarding_occupation");
}
QCoro::Task<> StorageService::setOnboardingOccupation(std::optional<std::string> v) {
    return putTextOrRemove("onboarding_occupation", std::move(v));
}
std::optional<std::string> StorageService::onboardingScreenTime() const {
    return textOpt("onboarding_screen_time");
}
QCoro::Task<> StorageService::setOnboardingScreenTime(std::optional<std::string> v) {
    return putTextOrRemove("onboarding_screen_time", std::move(v));
}
std::vector<std::string> StorageService::onboardingTargets() const {
    return listOr("onboarding_targets");
}
QCoro::Task<> StorageService::setOnboardingTargets(std::vector<std::string> v) {
    return putList("onboarding_targets", std::move(v));
}

// Managed-mode enrolment.
std::optional<std::string> StorageService::managedOrgId() const {
    return textOpt("managed_org_id");
}
std::optional<std::string> StorageService::managedOrgName() const {
    return textOpt("managed_org_name");
}
std::optional<std::string> StorageService::managedDeviceId() const {
    return textOpt("managed_device_id");
}
// Three saves in turn, the device id last. On a first enrolment, a stop after the first or second
// save leaves managedDeviceId at none, so a device id on disk means the organisation was written
// before it.
QCoro::Task<> StorageService::setManagedEnrollment(std::string deviceId, std::string orgId,
                                                   std::string orgName) {
    co_await putText("managed_org_id", std::move(orgId));
    co_await putText("managed_org_name", std::move(orgName));
    co_await putText("managed_device_id", std::move(deviceId));
}
std::optional<std::string> StorageService::managedOwnerId() const {
    return textOpt("managed_user_id");
}
// Saved apart from setManagedEnrollment, though clearManagedEnrollment removes it with the rest.
QCoro::Task<> StorageService::setManagedOwnerId(std::string userId) {
    return putText("managed_user_id", std::move(userId));
}
// None tells that no sessions were stored yet, which a caller can tell from a stored empty array;
// managedViolationsJson below gives "[]" for both.
std::optional<std::string> StorageService::managedSessionsJson() const {
    return textOpt("managed_sessions_json");
}
QCoro::Task<> StorageService::setManagedSessionsJson(std::string value) {
    return putText("managed_sessions_json", std::move(value));
}
std::string StorageService::managedViolationsJson() const {
    return textOr("managed_violations_json", "[]");
}
QCoro::Task<> StorageService::setManagedViolationsJson(std::string value) {
    return putText("managed_violations_json", std::move(value));
}
std::string StorageService::managedViolationInboxJson() const {
    return textOr(kManagedViolationInboxKey, "[]");
}
// One save for both, for the same reason as setFocusViolationsAndInbox.
QCoro::Task<> StorageService::setManagedViolationsAndInbox(std::string queue, std::string inbox) {
    return putTexts(
        {{"managed_violations_json", std::move(queue)}, {kManagedViolationInboxKey, std::move(inbox)}});
}
// None here means leave that inbox as it is, not remove it as in putTextOrRemove. With both at
// none, putTexts gets an empty list and nothing is written.
QCoro::Task<> StorageService::setViolationInboxes(std::optional<std::string> history,
                                                  std::optional<std::string> managed) {
    std::vector<std::pair<const char*, std::string>> values;
    if (history) values.emplace_back(kFocusViolationInboxKey, std::move(*history));
    if (managed) values.emplace_back(kManagedViolationInboxKey, std::move(*managed));
    return putTexts(std::move(values));
}
QCoro::Task<> StorageService::clearManagedEnrollment() {
    // The keys go one after another, and one that is absent adds no change to save. The pending
    // leaves are not in the list and stay, since they have to be sent after the enrolment is gone.
    for (const char* key : kManagedKeys) co_await removeKey(key);
}
std::string StorageService::managedPendingLeavesJson() const {
    return textOr(kPendingLeavesKey, "[]");
}
QCoro::Task<> StorageService::setManagedPendingLeavesJson(std::string value) {
    // The getter gives "[]" for a missing key, so removing it reads the same as storing an empty
    // array. The match is on the exact text: "[ ]" would be stored.
    if (value == "[]") return removeKey(kPendingLeavesKey);
    return putText(kPendingLeavesKey, std::move(value));
}

// Caches.
std::string StorageService::appNamesJson() const {
    return textOr("app_names_v1", "");
}
QCoro::Task<> StorageService::setAppNamesJson(std::string v) {
    return putText("app_names_v1", std::move(v));
}

QCoro::Task<> StorageService::purgeLegacyBlockedAppsIfNeeded() {
    // Reads the raw list through commaList, because blockedApps already shows the old default as
    // empty and would hide what has to be purged.
    if (isLegacyDefault(commaList("blocked_apps"))) co_await setBlockedApps({});
}

// Wipes the store but carries over the managed enrolment and the pending leaves, which belong to
// the device rather than to the person's settings.
QCoro::Task<> StorageService::clearAll() {
    auto* p = openStore();
    if (!p) co_return;
    // Copied out first, as clear empties the loaded copy that getString reads from.
    std::vector<std::pair<std::string, std::string>> managed;
    for (const char* key : kManagedKeys)
        if (auto v = p->getString(key)) managed.emplace_back(key, *v);
    if (auto v = p->getString(kPendingLeavesKey)) managed.emplace_back(kPendingLeavesKey, *v);
    // kept matters here: if the disk refuses the clear, NotSavedError would otherwise leave this
    // function before the managed values are put back.
    co_await kept(p->clear());
    // Keys that were absent are not in the list, so a device without an enrolment or pending
    // leaves has nothing more to write.
    for (auto& [key, value] : managed) co_await kept(p->setString(key, value));
}

}  // namespace tavix
