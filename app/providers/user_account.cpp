// UserProvider: the account sync after a sign-in, the retry, the sync status, the local-data
// isolation and the merge of the local and the cloud profile.
#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <stdexcept>

#include "app/providers/account_switch.h"
#include "app/providers/timer_source.h"
#include "app/providers/user_provider.h"
#include "app/services/auth/auth_service.h"
#include "app/services/database/database_service.h"
#include "app/services/storage/storage_service.h"
#include "app/utils/app_constants.h"
#include "app/utils/domain.h"
#include "common/log.h"
#include "common/text.h"

namespace tavix {

namespace {

// wipeForAccount reads this preferences entry before it clears the storage and writes it back
// afterwards, so the text has to match the key the sign-in is really saved under.
constexpr const char* kSessionKey = "tavix_backend_session_v1";
// Shown when retryPendingSync catches an exception, whatever the cause was; the details go to the
// log only.
constexpr const char* kSyncNeedsConnection = "Sync needs connection. Your data on this computer is safe.";

// The account sync after a sign-in tries this many times before it tells a failure, waiting a
// little longer before each new try.
constexpr int kSyncAttempts = 3;
// The attempt counts from 1, so the waits are 2 s after the first try and 4 s after the second.
// The third try is the last and is followed by no wait.
std::chrono::milliseconds syncRetryWait(int attempt) {
    return std::chrono::seconds(2) * attempt;
}

// Text list of a cloud row: none empty; an array its items' texts, trimmed, blanks dropped; any
// other value its text split at ",".
std::vector<std::string> rowTextList(const json::Json& value) {
    // Whatever shape the column has, the caller gets a list; a null column gives an empty one and
    // is no error.
    std::vector<std::string> out;
    if (value.is_null()) return out;
    if (value.is_array()) {
        for (const json::Json& item : value) {
            // Items need not be strings: each is turned into text first, so a number in the array
            // becomes its digits instead of failing the row.
            std::string t = text::trimBlanks(json::toText(item));
            if (!t.empty()) out.push_back(std::move(t));
        }
        return out;
    }
    // A column that holds plain text is accepted too: the string "a,b" gives the two entries a and
    // b.
    for (std::string& part : text::splitNonEmpty(json::toText(value), ",")) out.push_back(std::move(part));
    return out;
}

// Sites of a cloud row: its text list as host names; items that are no host name are dropped and
// logged, repeats kept once.
std::vector<std::string> rowSiteList(const json::Json& value) {
    std::vector<std::string> out;
    std::size_t dropped = 0;
    for (const std::string& item : rowTextList(value)) {
        // Repeats are looked for after normalizing, so two spellings that normalize to the same
        // host name count as one. The first one seen keeps its place in the list.
        std::string site = normalizeDomain(item);
        if (site.empty())
            ++dropped;
        else if (std::find(out.begin(), out.end(), site) == out.end())
            out.push_back(std::move(site));
    }
    // Only the number of dropped items is logged, not their text, and repeats are not part of that
    // number.
    if (dropped)
        log::debug("[UserProvider] profile blocked_sites: dropped " + std::to_string(dropped) +
                   " item(s) that are no site");
    return out;
}

}  // namespace

// Gives an id only when there is an account to sync with, which is narrower than being signed in:
// retryPendingSync asks BackendService::userId() as well to tell the two apart. When AuthService
// has no current user, the backend's id alone decides.
std::optional<std::string> UserProvider::syncableUserId() {
    std::optional<std::string> id = BackendService::instance().userId();
    if (!id) return std::nullopt;
    // A session whose e-mail is not verified yet is not an account to sync with.
    if (auto user = AuthService::instance().currentUser(); user && !user->emailVerified) return std::nullopt;
    return id;
}

// ---- Status ----

QCoro::Task<> UserProvider::setAccountStatus(AccountSyncStatus status, std::optional<std::string> message,
                                             bool pending) {
    // This object may be destroyed while a co_await is suspended. The guard is asked after such a
    // point before any member is touched again; the store pointer is not a member and may be used
    // without it.
    AliveGuard<UserProvider> alive(this);
    // A reset left running by an earlier "synced" would otherwise fire into the new status.
    if (m_statusResetTimer) m_statusResetTimer->stop();
    // The three fields change before the first suspension, so calls that arrive while the flag is
    // being saved already see the new status. The "syncing" tests in retryPendingSync and
    // pullAccountFigures depend on that.
    m_accountSyncStatus = status;
    m_accountSyncMessage = std::move(message);
    m_pendingAccountSync = pending;
    StorageService* store = co_await storage();
    // The flag is stored and not only held in memory, so a sync cut off by the end of the program
    // is still known to be pending at the next start.
    co_await store->setPendingAccountSync(pending);
    if (!alive) co_return;
    // The argument says what this call wanted, the member what holds now: another call may have
    // changed the status during the save, and then no sync time is stamped.
    if (status == AccountSyncStatus::synced && m_accountSyncStatus == AccountSyncStatus::synced) {
        const DateTime at = now();
        m_lastAccountSyncAt = at;
        co_await store->setLastAccountSyncAt(at);
        if (!alive) co_return;
        // Asked once more after the second save, for the same reason. The timer is created on
        // first use and used again for later syncs.
        if (!m_disposed && m_accountSyncStatus == AccountSyncStatus::synced) {
            if (!m_statusResetTimer) m_statusResetTimer = TimerSource::instance().createTimer();
            // The success message stays for four seconds, then the status falls back to idle
            // without a message. The timer is stopped first so that it acts once, and a status
            // that has changed meanwhile is left alone. The time of the last sync is kept.
            m_statusResetTimer->start(std::chrono::seconds(4), [this] {
                m_statusResetTimer->stop();
                if (m_accountSyncStatus != AccountSyncStatus::synced) return;
                m_accountSyncStatus = AccountSyncStatus::idle;
                m_accountSyncMessage.reset();
                notify();
            });
        }
    }
    // Reached for each status, and for "synced" after the new time is set, so listeners that read
    // lastAccountSyncLabel() get the fresh value.
    notify();
}

// Units are cut, not rounded: 59 seconds is "just now", 90 minutes is "1h ago" and 47 hours is "1d
// ago". A stored time that lies ahead of the clock gives negative minutes and so also reads "just
// now".
std::string UserProvider::lastAccountSyncLabel() const {
    if (!m_lastAccountSyncAt) return "Account synced.";
    const auto since = now() - *m_lastAccountSyncAt;
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(since).count();
    const auto hours = std::chrono::duration_cast<std::chrono::hours>(since).count();
    const std::int64_t days = hours / 24;
    if (minutes < 1) return "Account synced just now.";
    if (hours < 1) return "Account synced " + std::to_string(minutes) + "m ago.";
    if (days >= 1) return "Account synced " + std::to_string(days) + "d ago.";
    return "Account synced " + std::to_string(hours) + "h ago.";
}

// ---- Isolation ----

QCoro::Task<> UserProvider::pullFromCloud(DatabaseService& database) {
    // The tables are pulled one after the other, and an exception from one skips those behind it.
    // Nothing is returned: onSignedIn and retryPendingSync look at
    // BackendService::syncErrorCount() for failures that were counted but not thrown.
    co_await database.mergeFocusSessionsFromCloud();
    co_await database.mergeDailyStatsFromCloud();
    co_await database.mergeScheduledSessionsFromCloud();
    co_await database.mergeActivityLogsFromCloud();
    co_await database.mergeStreakEventsFromCloud();
}

// Runs its work for a store whose isolation version is below the current one, and only with an
// account to sync with. Without one it leaves the version as it is, so the question comes up again
// at the next call. The local records are cleared and then filled again from the cloud.
QCoro::Task<> UserProvider::repairIsolationIfNeeded(StorageService& storage) {
    const std::optional<std::string> id = syncableUserId();
    if (!id || storage.accountIsolationVersion() >= StorageService::kAccountIsolationVersion) co_return;
    DatabaseService* db = co_await database();
    co_await db->clearAll();
    co_await db->clearAllPendingFocusUploads();
    // Owner and version are written after both clears: if the program stops while clearing, the
    // old version is still stored and the clearing is done again.
    co_await storage.setLocalDataOwnerId(*id);
    co_await storage.setAccountIsolationVersion();
    co_await pullFromCloud(*db);
}

// Makes the local data belong to userId: the records go first, then the settings apart from the
// saved sign-in, then the marks for the new owner are written, the state objects are reset and the
// user is loaded again. onSignedIn calls it when the stored owner is another account.
QCoro::Task<> UserProvider::wipeForAccount(const std::string& userId, StorageService& storage,
                                           DatabaseService& database) {
    AliveGuard<UserProvider> alive(this);
    // Lives until the coroutine returns, so the switch covers the reload of the user as well as
    // the clearing.
    AccountSwitch::Switching switching;
    co_await database.clearAll();
    co_await database.clearAllPendingFocusUploads();
    // The new account's own saved sign-in survives the wipe, or it would be signed out at the next start.
    PreferencesStore* prefs = StorageService::preferences();
    const std::optional<std::string> session = prefs ? prefs->getString(kSessionKey) : std::nullopt;
    co_await storage.clearAll();
    if (session && prefs) co_await prefs->setString(kSessionKey, *session);
    // Both marks come after storage.clearAll(), so that the clearing cannot take them away again.
    co_await storage.setAccountIsolationVersion();
    co_await storage.setLocalDataOwnerId(userId);
    // Nothing the state objects still hold of the previous account may be synced to this one.
    co_await AccountSwitch::resetAll();
    if (!alive) co_return;
    // onSignedIn copies m_user as its local profile right after this, so the user has to be read
    // again from the cleared storage first.
    co_await loadUser(storage);
}

// ---- Profile row and merge ----

std::optional<UserModel> UserProvider::userFromProfileRow(const CloudRow& row, const std::string& id) {
    // An exception from any column gives up the whole row and returns none, so callers never merge
    // a half-filled profile.
    try {
        json::requireObject(row, "profile");
        const auto f = [&](const char* key) -> const json::Json& { return json::field(row, key); };
        UserModel u;
        // The id is the one the caller asked for; the row's own id is not read.
        u.id = id;
        u.name = json::textOr(f("name"), "", "name");
        u.goal = json::textOr(f("goal"), "", "goal");
        // A missing mode becomes "balanced" and then passes through the same normalizing as a mode
        // that was present.
        u.disciplineMode =
            AppConstants::normalizeMode(json::textOr(f("discipline_mode"), "balanced", "discipline_mode"));
        u.motivationType = json::textOr(f("motivation_type"), "achievement", "motivation_type");
        u.totalXP = json::truncatedOr(f("total_xp"), 0, "total_xp");
        u.currentStreak = json::truncatedOr(f("current_streak"), 0, "current_streak");
        u.longestStreak = json::truncatedOr(f("longest_streak"), 0, "longest_streak");
        // The fallback of 2 is the same number recordActivity hands out when a streak starts over.
        u.streakFreezesRemaining =
            json::truncatedOr(f("streak_freezes_remaining"), 2, "streak_freezes_remaining");
        // A date that cannot be parsed leaves lastActiveDate unset and the rest of the row still
        // counts; mergeStreakState then treats the profile as one without a date. Local time is
        // needed because streaks are counted in local calendar days.
        if (auto t = json::optionalText(f("last_active_date"), "last_active_date")) {
            if (auto parsed = DateTime::tryParse(*t)) u.lastActiveDate = parsed->toLocal();
        }
        // Stricter than the flags below: only a JSON true counts, and a missing or differently
        // typed value reads as not complete.
        u.onboardingComplete = f("onboarding_complete").is_boolean() && f("onboarding_complete").get<bool>();
        u.avatarUrl = json::optionalText(f("avatar_url"), "avatar_url");
        u.nudgesEnabled = json::boolOr(f("nudges_enabled"), true, "nudges_enabled");
        u.voiceEnabled = json::boolOr(f("voice_enabled"), false, "voice_enabled");
        u.earnedBadges = rowTextList(f("earned_badges"));
        u.blockedApps = rowTextList(f("blocked_apps"));
        // Sites are the one list here that is normalized and freed of repeats; badges and apps are
        // taken as the texts they are.
        u.blockedSites = rowSiteList(f("blocked_sites"));
        u.fontScale = json::realOr(f("font_scale"), 1.0, "font_scale");
        u.rewardVolatility = json::realOr(f("reward_volatility"), 0.65, "reward_volatility");
        u.highContrast = json::boolOr(f("high_contrast"), false, "high_contrast");
        u.minimalistMode = json::boolOr(f("minimalist_mode"), false, "minimalist_mode");
        u.enforcementEnabled = json::boolOr(f("enforcement_enabled"), false, "enforcement_enabled");
        u.externalAppLockEnabled =
            json::boolOr(f("external_app_lock_enabled"), false, "external_app_lock_enabled");
        const std::string theme = json::textOr(f("theme_mode"), "device", "theme_mode");
        // A theme name other than "dark" or "light" becomes "device", so an unknown value cannot
        // reach the settings.
        u.themeMode = (theme == "dark" || theme == "light") ? theme : "device";
        u.emergencyBypassMinutes =
            json::truncatedOr(f("emergency_bypass_minutes"), 10, "emergency_bypass_minutes");
        u.dailyFocusGoalMinutes =
            json::truncatedOr(f("daily_focus_goal_minutes"), 90, "daily_focus_goal_minutes");
        u.distractingApps = AppLockSchedule::parseDistractingApps(f("distracting_apps"));
        u.appLockSchedules = AppLockSchedule::parseSchedules(f("app_lock_schedules"));
        return u;
    } catch (const std::exception& e) {
        log::debug(std::string("[UserProvider] profile parse error: ") + e.what());
        return std::nullopt;
    }
}

// Joins two streaks by the calendar days between their last active dates, as if the activity of
// both sides had happened in one place. Streak, freezes and date are returned together because
// they are only meaningful as a set.
UserProvider::StreakState UserProvider::mergeStreakState(const UserModel& l, const UserModel& c) {
    // Without any date the sides cannot be put in order: the higher streak and the lower number of
    // freezes are taken, and the date stays empty.
    if (!l.lastActiveDate && !c.lastActiveDate)
        return {std::max(l.currentStreak, c.currentStreak),
                std::min(l.streakFreezesRemaining, c.streakFreezesRemaining), std::nullopt};
    // With a date on one side only, that side wins as a whole, even if the other one shows a
    // higher streak.
    if (!c.lastActiveDate) return {l.currentStreak, l.streakFreezesRemaining, l.lastActiveDate};
    if (!l.lastActiveDate) return {c.currentStreak, c.streakFreezesRemaining, c.lastActiveDate};
    const std::int64_t lc = dayDifference(*c.lastActiveDate, *l.lastActiveDate);  // > 0: local is later
    // Active on the same day. The lower number of freezes is taken, so that a freeze spent on one
    // side does not come back through the merge.
    if (lc == 0)
        return {std::max(l.currentStreak, c.currentStreak),
                std::min(l.streakFreezesRemaining, c.streakFreezesRemaining),
                l.lastActiveDate->isAfter(*c.lastActiveDate) ? l.lastActiveDate : c.lastActiveDate};
    // From here n is the side that was active later and o the earlier one, with d days between
    // them, so the rules below need to be written only once.
    const UserModel& n = lc > 0 ? l : c;
    const UserModel& o = lc > 0 ? c : l;
    const std::int64_t d = lc > 0 ? lc : -lc;
    // The later side carries on the earlier one. Active Monday with a streak of 5 on one side and
    // Tuesday with 1 on the other: max(5 + 1, 1) gives 6.
    if (d == 1)
        return {std::max(o.currentStreak + 1, n.currentStreak),
                std::min(n.streakFreezesRemaining, o.streakFreezesRemaining), n.lastActiveDate};
    // One day was missed and the earlier side has a freeze for it. A streak of 5 with 2 freezes on
    // Monday, and 1 with 2 freezes on Wednesday, give 5 with min(2, 2 - 1) = 1 freeze. The streak
    // is kept but not raised, as in recordActivity.
    if (d == 2 && o.streakFreezesRemaining >= 1)
        return {std::max(o.currentStreak, n.currentStreak),
                std::min(n.streakFreezesRemaining, o.streakFreezesRemaining - 1), n.lastActiveDate};
    // The gap is too long, or no freeze was left for it: the later side stands alone and the
    // earlier streak is lost.
    return {n.currentStreak, n.streakFreezesRemaining, n.lastActiveDate};
}

// Builds one profile from the local and the cloud one without touching storage; saving it is the
// caller's part. Without a cloud profile the local one is returned unchanged.
UserModel UserProvider::mergeProfiles(const UserModel& l, const std::optional<UserModel>& cloud,
                                      bool localOnboardingDone) {
    if (!cloud) return l;
    const UserModel& c = *cloud;
    // This picks the side that supplies every setting not named below: the local one if the
    // onboarding was done on this computer, otherwise the cloud's. A fresh install therefore takes
    // over the account's settings instead of replacing them with its defaults.
    UserModel out = localOnboardingDone ? l : c;
    out.id = l.id;
    // The larger total is taken, not the sum, because both sides usually contain the same points:
    // 300 here and 450 in the cloud give 450. Merging again changes nothing.
    out.totalXP = std::max(l.totalXP, c.totalXP);
    out.longestStreak = std::max(l.longestStreak, c.longestStreak);
    const StreakState s = mergeStreakState(l, c);
    out.currentStreak = s.streak;
    out.streakFreezesRemaining = s.freezes;
    if (s.lastActive) out.lastActiveDate = s.lastActive;
    out.onboardingComplete = l.onboardingComplete || c.onboardingComplete;
    out.avatarUrl = l.avatarUrl ? l.avatarUrl : c.avatarUrl;
    // The badges of both sides are joined, local ones first, each text once. Blank names are
    // dropped.
    std::vector<std::string> badges;
    for (const auto* list : {&l.earnedBadges, &c.earnedBadges}) {
        for (const std::string& b : *list) {
            if (text::trimBlanks(b).empty()) continue;
            if (std::find(badges.begin(), badges.end(), b) == badges.end()) badges.push_back(b);
        }
    }
    out.earnedBadges = std::move(badges);
    // These lists are not joined item by item: a local list with entries replaces the cloud's
    // whole list, and an empty one takes the cloud's.
    out.blockedApps = !l.blockedApps.empty() ? l.blockedApps : c.blockedApps;
    out.blockedSites = !l.blockedSites.empty() ? l.blockedSites : c.blockedSites;
    out.distractingApps = !l.distractingApps.empty() ? l.distractingApps : c.distractingApps;
    out.appLockSchedules = !l.appLockSchedules.empty() ? l.appLockSchedules : c.appLockSchedules;
    return out;
}

// Saves the fields one by one. The profile is read across many suspensions, so the object passed
// in has to outlive the whole call.
QCoro::Task<> UserProvider::writeWholeUser(StorageService& s, const UserModel& u) {
    co_await s.setUserName(u.name);
    co_await s.setUserGoal(u.goal);
    co_await s.setDisciplineMode(u.disciplineMode);
    co_await s.setMotivationType(u.motivationType);
    co_await s.setTotalXP(u.totalXP);
    co_await s.setCurrentStreak(u.currentStreak);
    co_await s.setStreakFreezesRemaining(u.streakFreezesRemaining);
    co_await s.setLongestStreak(u.longestStreak);
    // Without a date the stored one is left as it is, not erased.
    if (u.lastActiveDate) co_await s.setLastActiveDate(u.lastActiveDate);
    co_await s.setOnboardingComplete(u.onboardingComplete);
    co_await s.setNudgesEnabled(u.nudgesEnabled);
    co_await s.setVoiceEnabled(u.voiceEnabled);
    co_await s.setEarnedBadges(u.earnedBadges);
    co_await s.setFontScale(u.fontScale);
    co_await s.setHighContrast(u.highContrast);
    co_await s.setMinimalistMode(u.minimalistMode);
    co_await s.setThemeMode(u.themeMode);
    co_await s.setRewardVolatility(u.rewardVolatility);
    co_await s.setEnforcementEnabled(u.enforcementEnabled);
    co_await s.setExternalAppLockEnabled(u.externalAppLockEnabled);
    co_await s.setEmergencyBypassMinutes(u.emergencyBypassMinutes);
    co_await s.setDailyFocusGoalMinutes(u.dailyFocusGoalMinutes);
    co_await s.setBlockedApps(u.blockedApps);
    co_await s.setBlockedSites(u.blockedSites);
    // App lists and schedules are structured values, so they are stored as JSON text; the plain
    // lists around them are passed as they are.
    co_await s.setDistractingAppsJson(distractingAppsToJsonText(u.distractingApps));
    co_await s.setFrictionAppsJson(distractingAppsToJsonText(u.frictionApps));
    co_await s.setAlwaysAllowedApps(u.alwaysAllowedApps);
    co_await s.setNeverAllowedApps(u.neverAllowedApps);
    co_await s.setDistractingSites(u.distractingSites);
    co_await s.setFrictionSites(u.frictionSites);
    co_await s.setAlwaysAllowedSites(u.alwaysAllowedSites);
    co_await s.setNeverAllowedSites(u.neverAllowedSites);
    co_await s.setBlockAdultSites(u.blockAdultSites);
    co_await s.setAppLockSchedulesJson(appLockSchedulesToJsonText(u.appLockSchedules));
}

// ---- Sync after sign-in and retry ----

QCoro::Task<> UserProvider::onSignedIn(DatabaseService& database) {
    // The order matters: first it is settled whose data is on this computer, then the profiles are
    // merged and saved, then the records are exchanged, and the profile goes up last with the
    // points the records brought.
    AliveGuard<UserProvider> alive(this);
    const std::optional<std::string> signedIn = syncableUserId();
    if (!signedIn) co_return;
    // The id is fixed for the whole run, so owner, wipe and merge all use the same account
    // whatever happens during the waits.
    const std::string u = *signedIn;
    bool failed = false;
    try {
        // The pending flag is set before the work begins, so a run that is cut off leaves it
        // stored for a later retry.
        co_await setAccountStatus(AccountSyncStatus::syncing,
                                  "Syncing this computer with your TAVIX account...", true);
        if (!alive) co_return;
        StorageService& store = *co_await storage();
        if (!alive) co_return;

        std::optional<std::string> owner = store.localDataOwnerId();
        // An empty owner id counts as no owner, both for the wipe below and for the closing
        // message.
        if (owner && owner->empty()) owner.reset();
        // Only data known to belong to another account is wiped. Data without an owner, made
        // before any sign-in, is taken over: no owner and a sign-in as B keeps it, owner A and a
        // sign-in as B wipes it, owner B keeps it.
        const bool wiped = owner && *owner != u;
        if (wiped) {
            co_await wipeForAccount(u, store, database);
        } else {
            co_await store.setLocalDataOwnerId(u);
            co_await store.setAccountIsolationVersion();
        }
        if (!alive) co_return;

        // After a wipe nothing local is worth keeping, so the cloud profile becomes the base in
        // mergeProfiles.
        const bool localOnboardingDone = wiped ? false : store.onboardingComplete();
        UserModel local = m_user;
        local.id = u;
        // A fetch that fails is no answer that the account has no profile: asked again quietly.
        const ProfileFetch fetched = co_await fetchProfileQuietly();
        if (!alive) co_return;
        // Remembered beyond this call: retryPendingSync then fetches and merges the cloud profile
        // before it uploads this one.
        m_cloudProfileUnread = !fetched.read;
        const std::optional<CloudRow>& row = fetched.row;
        std::optional<UserModel> cloud;
        if (row) cloud = userFromProfileRow(*row, u);
        m_user = mergeProfiles(local, cloud, localOnboardingDone);

        // Neither side has a streak or a day of activity, so the sign-in itself counts as the
        // first day.
        if (m_user.currentStreak < 1 && !m_user.lastActiveDate) {
            co_await applyDayOneStreak(store);
            if (!alive) co_return;
            m_user.id = u;
        }

        co_await writeWholeUser(store, m_user);
        // The onboarding answers are taken from the cloud only when the onboarding was not done
        // here; otherwise the local answers stay.
        if (cloud && !localOnboardingDone) {
            const json::Json& r = *row;
            co_await store.setOnboardingTargets(rowTextList(json::field(r, "onboarding_targets")));
            const auto textOf = [&](const char* key) -> std::optional<std::string> {
                const json::Json& v = json::field(r, key);
                if (v.is_string()) return v.get<std::string>();
                return std::nullopt;
            };
            co_await store.setOnboardingQ1(textOf("onboarding_q1"));
            co_await store.setOnboardingQ2(textOf("onboarding_q2"));
            co_await store.setOnboardingScreenTime(textOf("onboarding_screen_time"));
            co_await store.setOnboardingOccupation(textOf("onboarding_occupation"));
            const json::Json& age = json::field(r, "onboarding_age");
            std::optional<std::int64_t> ageValue;
            // Whole numbers are taken as they are and fractions are cut, so 27.9 is stored as 27.
            // Any other type gives no age.
            if (age.is_number_integer() || age.is_number_unsigned())
                ageValue = json::lenientInt(age, 0);
            else if (age.is_number_float())
                ageValue = json::truncateReal(age.get<double>());
            co_await store.setOnboardingAge(ageValue);
        }
        if (!alive) co_return;
        notify();
        // The error count is shared by the whole backend service. Failed tries of the profile
        // fetch above must not count against the first round below.
        BackendService::resetSyncErrorCount();

        // A first answer that comes late (a loaded machine, a slow server) is no reason to tell
        // the user yet: the records are pulled and pushed again, quietly, before a failure shows
        // (once only when the server gave no profile in all its tries: it is not answering).
        const int attempts = fetched.read ? kSyncAttempts : 1;
        for (int attempt = 1;; ++attempt) {
            // Pulling comes before reconcileEarnedProgress so that the points are worked out from
            // a history that already holds the cloud's records.
            co_await pullFromCloud(database);
            if (!alive) co_return;
            co_await reconcileEarnedProgress(database, store);
            if (!alive) co_return;
            co_await database.syncLocalToSupabase();
            if (!alive) co_return;
            // A cloud profile that could not be read is not overwritten with this one.
            if (fetched.read) co_await BackendService::instance().upsertProfile(m_user);
            if (!alive) co_return;
            // A round without errors ends the loop, and so does the last one allowed. The count is
            // reset only when another round follows, so what is left after the loop belongs to the
            // last round.
            if (BackendService::syncErrorCount() == 0 || attempt >= attempts) break;
            co_await screenDelay(syncRetryWait(attempt));
            if (!alive) co_return;
            BackendService::resetSyncErrorCount();
        }
        // Registering the device for push does nothing on the desktop.

        if (!fetched.read) throw std::runtime_error("The cloud profile could not be read.");
        if (BackendService::syncErrorCount() > 0)
            throw std::runtime_error("One or more account sync operations failed.");
        // The owner read at the start decides the wording: data that had none has just been saved
        // to an account for the first time.
        std::optional<std::string> done = owner ? "All set. Your data on this computer is synced."
                                                : "All set. Your progress is now saved to your account.";
        co_await setAccountStatus(AccountSyncStatus::synced, std::move(done), false);
    } catch (const std::exception& e) {
        log::debug(std::string("[UserProvider] onSignedIn sync error: ") + e.what());
        failed = true;
    } catch (...) {
        log::debug("[UserProvider] onSignedIn sync error: unknown error");
        failed = true;
    }
    // A co_await is not allowed inside a catch handler, so the handlers only set a flag and the
    // status is changed here. The pending flag stays on for retryPendingSync.
    if (failed && alive)
        co_await setAccountStatus(AccountSyncStatus::needsAttention,
                                  "Signed in. Some data will retry syncing when connection returns.", true);
}

// Keeps apart two results that both come without a row: read set to true means the server answered
// that there is no profile, read left false means that no try got an answer. Up to three tries are
// made, with waits of 2 s and 4 s between them.
QCoro::Task<UserProvider::ProfileFetch> UserProvider::fetchProfileQuietly() {
    AliveGuard<UserProvider> alive(this);
    for (int attempt = 1;; ++attempt) {
        // Compared with the count just before the fetch and not with zero, since earlier errors
        // may still be in it.
        const int failedBefore = BackendService::syncErrorCount();
        std::optional<CloudRow> row = co_await BackendService::instance().fetchProfile();
        if (!alive) co_return ProfileFetch{};
        // The fetch counts its failure: without one the answer stands, a row or none.
        if (BackendService::syncErrorCount() == failedBefore) co_return ProfileFetch{true, std::move(row)};
        if (attempt >= kSyncAttempts) co_return ProfileFetch{};
        co_await screenDelay(syncRetryWait(attempt));
        if (!alive) co_return ProfileFetch{};
    }
}

QCoro::Task<> UserProvider::retryPendingSync(DatabaseService& database) {
    AliveGuard<UserProvider> alive(this);
    // One sync at a time: a run that is under way, from the sign-in or an earlier retry, is left
    // to finish.
    if (m_accountSyncStatus == AccountSyncStatus::syncing) co_return;
    // Signed out: there is nothing to retry, so the pending flag is cleared along with the status.
    if (!BackendService::instance().userId()) {
        co_await setAccountStatus(AccountSyncStatus::idle, std::nullopt, false);
        co_return;
    }
    // An unverified e-mail is signed in but not an account to sync with yet; the pending flag stays.
    if (!syncableUserId()) co_return;
    bool failed = false;
    try {
        co_await setAccountStatus(AccountSyncStatus::syncing, "Syncing your account\u2026", true);
        if (!alive) co_return;
        BackendService::resetSyncErrorCount();
        StorageService& store = *co_await storage();
        if (!alive) co_return;
        // Here the local records go up before the cloud's come down, and there is a single round:
        // errors that are only counted do not start another.
        co_await database.syncLocalToSupabase();
        if (!alive) co_return;
        co_await pullFromCloud(database);
        if (!alive) co_return;
        co_await reconcileEarnedProgress(database, store);
        if (!alive) co_return;
        // The sign-in could not read the cloud profile: merged now, before this one goes up.
        if (m_cloudProfileUnread) {
            const ProfileFetch fetched = co_await fetchProfileQuietly();
            if (!alive) co_return;
            if (!fetched.read) throw std::runtime_error("The cloud profile could not be read.");
            std::optional<UserModel> cloud;
            if (fetched.row) cloud = userFromProfileRow(*fetched.row, m_user.id);
            // The merge uses the m_user of this moment, with the points and badges the
            // reconciliation just added, so they are part of the merged profile.
            m_user = mergeProfiles(m_user, cloud, store.onboardingComplete());
            co_await writeWholeUser(store, m_user);
            if (!alive) co_return;
            // Cleared only after the merged profile is saved. A failure before this point leaves
            // it set, and the next retry merges again before uploading.
            m_cloudProfileUnread = false;
            notify();
        }
        co_await BackendService::instance().upsertProfile(m_user);
        if (!alive) co_return;
        // Counted errors change only the wording; the status becomes "synced" either way. It takes
        // an exception to end in needsAttention.
        std::optional<std::string> done = BackendService::syncErrorCount() > 0
                                              ? "Account synced. A few records will finish syncing later."
                                              : "Account synced just now.";
        co_await setAccountStatus(AccountSyncStatus::synced, std::move(done), false);
    } catch (const std::exception& e) {
        log::debug(std::string("[UserProvider] retryPendingSync error: ") + e.what());
        failed = true;
    } catch (...) {
        log::debug("[UserProvider] retryPendingSync error: unknown error");
        failed = true;
    }
    if (failed && alive)
        co_await setAccountStatus(AccountSyncStatus::needsAttention, kSyncNeedsConnection, true);
}

// ---- Figures while running ----

QCoro::Task<bool> UserProvider::pullAccountFigures(DatabaseService& database) {
    // The result is false when nothing was started or this object is gone. It is true after an
    // exception too, which is only logged, so it does not say that every pull succeeded.
    AliveGuard<UserProvider> alive(this);
    // The account sync pulls the same rows; a pull already under way is not doubled.
    if (m_figuresPulling || m_accountSyncStatus == AccountSyncStatus::syncing) co_return false;
    const std::optional<std::string> id = syncableUserId();
    if (!id || !AccountSwitch::syncAllowed()) co_return false;
    m_figuresPulling = true;
    // Clears the flag on each way out, early returns and exceptions included. The guard is asked
    // because the object may be gone by then; it was declared earlier, so it is still there when
    // this destructor runs.
    struct Clear {
        AliveGuard<UserProvider>& a;
        ~Clear() {
            if (a) a->m_figuresPulling = false;
        }
    } clear{alive};
    try {
        StorageService& store = *co_await storage();
        if (!alive) co_return false;
        const std::optional<CloudRow> row = co_await BackendService::instance().fetchProfile();
        if (!alive) co_return false;
        // Without a usable row only the streak is left out; the records are pulled all the same.
        if (row) {
            if (const std::optional<UserModel> cloud = userFromProfileRow(*row, *id)) {
                co_await takeCloudStreak(store, *cloud);
                if (!alive) co_return false;
            }
        }
        co_await pullFromCloud(database);
        if (!alive) co_return false;
        co_await reconcileEarnedProgress(database, store);
    } catch (const std::exception& e) {
        log::debug(std::string("[UserProvider] figures pull error: ") + e.what());
    }
    co_return static_cast<bool>(alive);
}

// Takes only the streak figures from the cloud profile and leaves the settings alone, so a change
// the user is making here is not overwritten.
QCoro::Task<> UserProvider::takeCloudStreak(StorageService& store, const UserModel& cloud) {
    AliveGuard<UserProvider> alive(this);
    const StreakState s = mergeStreakState(m_user, cloud);
    // The merged streak is compared too, since it can be longer than both records: 5 on Monday and
    // 1 on Tuesday merge to 6 while both records say at most 5.
    const std::int64_t longest = std::max({m_user.longestStreak, cloud.longestStreak, s.streak});
    const std::optional<DateTime> lastActive = s.lastActive ? s.lastActive : m_user.lastActiveDate;
    // With nothing new there is no save, no upload and no notice, which keeps repeated pulls from
    // causing uploads of their own.
    if (s.streak == m_user.currentStreak && s.freezes == m_user.streakFreezesRemaining &&
        longest == m_user.longestStreak && lastActive == m_user.lastActiveDate)
        co_return;
    co_await store.setCurrentStreak(s.streak);
    co_await store.setStreakFreezesRemaining(s.freezes);
    co_await store.setLongestStreak(longest);
    if (lastActive) co_await store.setLastActiveDate(lastActive);
    if (!alive) co_return;
    m_user = m_user.copyWith({.currentStreak = s.streak,
                              .streakFreezesRemaining = s.freezes,
                              .longestStreak = longest,
                              .lastActiveDate = lastActive});
    // The merged figures may differ from both sides, so the cloud needs them as well.
    startProfileUpload();
    notify();
}

}  // namespace tavix
