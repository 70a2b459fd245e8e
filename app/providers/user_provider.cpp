// UserProvider: the object, loading, settings and onboarding, the app and site categories, the
// profile retry and the adaptive discipline-mode recommendation.
#include "app/providers/user_provider.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "app/models/focus_rule.h"
#include "app/services/ai/ai_service.h"
#include "app/services/content_safety/content_safety_service.h"
#include "app/services/database/database_service.h"
#include "app/services/device_control/tavix_device_control_service.h"
#include "app/services/notifications/notification_service.h"
#include "app/services/storage/storage_service.h"
#include "app/services/storage/unsaved_changes.h"
#include "common/log.h"

namespace tavix {

// Keeps the user's profile in memory in step with the local store, the backend and the desktop
// program. A change here follows one path: the store is written first, then m_user is replaced by
// a changed copy, then changed() tells the watchers. Most changes also start a profile upload, and
// those to lists the desktop program uses start a category push; both run in the background and
// read m_user, so they must come after the replacement. The methods are coroutines that may
// outlive the provider, so they test an AliveGuard after waiting and before touching members
// again. loadUser fills m_user from the store and hands over the StorageService that storage()
// then returns without a wait.
UserProvider::UserProvider(QObject* parent) : QObject(parent) {}

UserProvider::~UserProvider() {
    dispose();
}

UserProvider& UserProvider::instance() {
    static UserProvider* p = new UserProvider();  // lives for the rest of the run
    return *p;
}

void UserProvider::dispose() {
    // The destructor calls dispose() too, so the flag turns a second call into a no-op after an
    // explicit one.
    if (m_disposed) return;
    m_disposed = true;
    if (m_statusResetTimer) m_statusResetTimer->stop();
    m_statusResetTimer.reset();
}

// The store is returned even when the provider went away during the wait; only the caching in
// m_storage needs a living object. Callers must therefore test their own guard before they use a
// member.
QCoro::Task<StorageService*> UserProvider::storage() {
    if (m_storage) co_return m_storage;
    AliveGuard<UserProvider> alive(this);
    StorageService* store = co_await StorageService::getInstance();
    if (alive) m_storage = store;
    co_return store;
}

QCoro::Task<DatabaseService*> UserProvider::database() {
    co_return co_await DatabaseService::getInstance();
}

void UserProvider::startProfileUpload() {
    // The coroutine lambda captures nothing and takes the profile as a by-value parameter. The
    // closure is a temporary that is gone when this statement ends, while the coroutine may still
    // be running, so a capture would dangle; a parameter lives in the coroutine's own frame. The
    // copy also fixes what is uploaded to m_user as it is at this call.
    track(
        [](UserModel user) -> QCoro::Task<> {
            co_await BackendService::instance().upsertProfile(std::move(user));
        }(m_user),
        "[UserProvider] profile upload");
}

// These go through fireAndForget and not track(), so backgroundWork() does not count them. Only
// the weekly nudge replaces an empty name with "Operator"; the check-ins get the name as it is.
void UserProvider::scheduleNudges(const std::string& disciplineMode, const std::string& name) {
    fireAndForget(NotificationService::scheduleDailyCheckins(disciplineMode, name), "[Notifications]");
    fireAndForget(NotificationService::scheduleWeeklyMomentumNudge(name.empty() ? "Operator" : name),
                  "[Notifications]");
    // Registering the device for push does nothing on the desktop.
}

// ---- Loading ----

QCoro::Task<> UserProvider::loadUser(StorageService& storage) {
    AliveGuard<UserProvider> alive(this);
    m_storage = &storage;
    // Watchers are told before anything is read, so at this signal user() still gives the profile
    // held before the load.
    notify();
    // The purge and the isolation repair must both end before the fields below are read, so that
    // the profile is built from the store as they leave it.
    co_await storage.purgeLegacyBlockedAppsIfNeeded();
    if (!alive) co_return;
    co_await repairIsolationIfNeeded(storage);
    if (!alive) co_return;

    // The profile is built in a local and moved into m_user in one step, with no wait in between.
    // Nobody can see a mix of old and new fields.
    UserModel u;
    // With no user id from the backend the profile carries the id "local_user".
    u.id = BackendService::instance().userId().value_or("local_user");
    u.name = storage.userName();
    u.goal = storage.userGoal();
    u.disciplineMode = storage.disciplineMode();
    u.motivationType = storage.motivationType();
    u.totalXP = storage.totalXP();
    u.currentStreak = storage.currentStreak();
    u.streakFreezesRemaining = storage.streakFreezesRemaining();
    u.longestStreak = storage.longestStreak();
    u.lastActiveDate = storage.lastActiveDate();
    u.onboardingComplete = storage.onboardingComplete();
    u.avatarUrl.reset();
    u.nudgesEnabled = storage.nudgesEnabled();
    u.voiceEnabled = storage.voiceEnabled();
    u.earnedBadges = storage.earnedBadges();
    u.fontScale = storage.fontScale();
    u.highContrast = storage.highContrast();
    u.minimalistMode = storage.minimalistMode();
    u.themeMode = storage.themeMode();
    u.rewardVolatility = storage.rewardVolatility();
    u.enforcementEnabled = storage.enforcementEnabled();
    u.externalAppLockEnabled = storage.externalAppLockEnabled();
    u.emergencyBypassMinutes = storage.emergencyBypassMinutes();
    u.dailyFocusGoalMinutes = storage.dailyFocusGoalMinutes();
    u.blockedApps = storage.blockedApps();
    u.blockedSites = storage.blockedSites();
    u.launcherModeEnabled = storage.launcherModeEnabled();
    u.distractingApps = AppLockSchedule::parseDistractingApps(json::Json(storage.distractingAppsJson()));
    u.frictionApps = AppLockSchedule::parseDistractingApps(json::Json(storage.frictionAppsJson()));
    u.alwaysAllowedApps = storage.alwaysAllowedApps();
    u.neverAllowedApps = storage.neverAllowedApps();
    u.distractingSites = storage.distractingSites();
    u.frictionSites = storage.frictionSites();
    u.alwaysAllowedSites = storage.alwaysAllowedSites();
    u.neverAllowedSites = storage.neverAllowedSites();
    u.blockAdultSites = storage.blockAdultSites();
    u.appLockSchedules = AppLockSchedule::parseSchedules(json::Json(storage.appLockSchedulesJson()));
    m_user = std::move(u);

    // Must follow the move into m_user, because the push takes its app and site lists from there.
    pushAppCategoriesToNative();

    m_pendingAccountSync = storage.pendingAccountSync();
    m_lastAccountSyncAt = storage.lastAccountSyncAt();
    // A reset left over from before is stopped first, as the status is now set afresh from the
    // stored pending flag. A sync still pending when the program last ended thus shows as
    // needsAttention again.
    if (m_statusResetTimer) m_statusResetTimer->stop();
    if (m_pendingAccountSync) {
        m_accountSyncStatus = AccountSyncStatus::needsAttention;
        m_accountSyncMessage = "Sync needs connection. Your data on this computer is safe.";
    } else {
        m_accountSyncStatus = AccountSyncStatus::idle;
        m_accountSyncMessage.reset();
    }

    // Runs on the freshly loaded profile and before the points are reconciled.
    co_await checkStreakOnLoad(storage);
    if (!alive) co_return;
    // Reconciling is optional for a load: when the database cannot be had or the step throws a
    // std::exception, it is logged and the load still reaches its final notify() with the profile
    // as read from the store.
    try {
        DatabaseService* db = co_await database();
        if (!alive) co_return;
        co_await reconcileEarnedProgress(*db, storage);
    } catch (const std::exception& e) {
        log::debug(std::string("[UserProvider] XP reconcile skipped: ") + e.what());
    }
    if (!alive) co_return;
    notify();
}

// ---- Settings and onboarding ----

QCoro::Task<> UserProvider::updateSettings(StorageService& storage, UserSettingsUpdate update) {
    AliveGuard<UserProvider> alive(this);
    std::optional<std::string> name, goal;
    // Only a given text is cleaned. One that is not given stays empty here, is not written and
    // leaves the field in m_user alone.
    if (update.name) name = ContentSafetyService::clean(*update.name, 40);
    if (update.goal) goal = ContentSafetyService::clean(*update.goal, 180);
    // Both texts are checked before the first write, so a good name given with a refused goal is
    // not stored either.
    if (auto refusal = ContentSafetyService::validateMany({{"Name", name}, {"Focus goal", goal}}))
        throw FormatError(*refusal);

    // Copied before the first wait: the provider may be gone by the time the nudges are scheduled,
    // and m_user must not be read then.
    const std::string heldMode = m_user.disciplineMode;
    const std::string heldName = m_user.name;
    if (name) co_await storage.setUserName(*name);
    if (goal) co_await storage.setUserGoal(*goal);
    // Three cases: true stores the flag and schedules, false stores it and cancels, and no value
    // leaves both the flag and the scheduled nudges untouched.
    if (update.nudgesEnabled) {
        co_await storage.setNudgesEnabled(*update.nudgesEnabled);
        if (*update.nudgesEnabled)
            scheduleNudges(heldMode, heldName);
        else
            fireAndForget(NotificationService::cancelNudges(), "[Notifications]");
    }
    if (update.themeMode) co_await storage.setThemeMode(*update.themeMode);
    if (update.dailyFocusGoalMinutes)
        co_await storage.setDailyFocusGoalMinutes(*update.dailyFocusGoalMinutes);
    if (update.blockedApps) co_await storage.setBlockedApps(*update.blockedApps);
    if (update.blockedSites) co_await storage.setBlockedSites(*update.blockedSites);
    // Tested only after the last write, so the given settings all reach the store even if the
    // provider goes away midway; only the in-memory part is dropped then.
    if (!alive) co_return;
    noteSettingsChange();

    UserModel::Changes c;
    // The cleaned texts go into the profile, not the raw ones from update, so that m_user matches
    // what was stored.
    c.name = name;
    c.goal = goal;
    c.nudgesEnabled = update.nudgesEnabled;
    c.themeMode = update.themeMode;
    c.dailyFocusGoalMinutes = update.dailyFocusGoalMinutes;
    c.blockedApps = update.blockedApps;
    c.blockedSites = update.blockedSites;
    m_user = m_user.copyWith(c);
    startProfileUpload();
    notify();
}

// The goal comes before the name here, while OnboardingTexts holds the name first; all are
// strings, so a swap would compile. The arguments are references read after waits, so the caller
// must keep them alive until the task ends.
QCoro::Task<OnboardingTexts> storeOnboardingAnswers(StorageService& storage, const std::string& disciplineMode,
                                                    const std::string& goal, const std::string& name,
                                                    const OnboardingAnswers& answers) {
    OnboardingTexts texts{ContentSafetyService::clean(name, 40), ContentSafetyService::clean(goal, 180)};
    // Nothing is written above this check, so a refused text leaves the earlier answers in the
    // store as they were.
    if (auto refusal = ContentSafetyService::validateMany({{"Name", texts.name}, {"Focus goal", texts.goal}}))
        throw FormatError(*refusal);
    co_await storage.setUserName(texts.name);
    co_await storage.setUserGoal(texts.goal);
    co_await storage.setDisciplineMode(disciplineMode);
    co_await storage.setMotivationType("achievement");
    if (answers.targets) co_await storage.setOnboardingTargets(*answers.targets);
    if (answers.q1Answer) co_await storage.setOnboardingQ1(answers.q1Answer);
    if (answers.q2Answer) co_await storage.setOnboardingQ2(answers.q2Answer);
    if (answers.screenTimeBand) co_await storage.setOnboardingScreenTime(answers.screenTimeBand);
    if (answers.age) co_await storage.setOnboardingAge(answers.age);
    if (answers.occupation) co_await storage.setOnboardingOccupation(answers.occupation);
    // Kept like every other answer, so a restart schedules the check-ins the user asked for, or none.
    co_await storage.setNudgesEnabled(answers.nudgesEnabled);
    co_return texts;
}

// The references are read again after the first write, so the caller has to keep the arguments
// alive until the task has ended.
QCoro::Task<std::string> storeProfile(StorageService& storage, const std::string& disciplineMode,
                                      const std::string& name) {
    std::string cleanName = ContentSafetyService::clean(name, 40);
    if (auto refusal = ContentSafetyService::validateMany({{"Name", cleanName}})) throw FormatError(*refusal);
    co_await storage.setUserName(cleanName);
    co_await storage.setDisciplineMode(disciplineMode);
    co_return cleanName;
}

// The texts and answers are taken by value, so they live in this coroutine's frame and can be lent
// by reference to storeOnboardingAnswers across its waits. storage is only referenced and must
// outlive the task.
QCoro::Task<> UserProvider::updateOnboarding(std::string disciplineMode, std::string goal, std::string name,
                                             StorageService& storage, OnboardingAnswers answers) {
    AliveGuard<UserProvider> alive(this);
    const OnboardingTexts texts = co_await storeOnboardingAnswers(storage, disciplineMode, goal, name, answers);
    // An empty list counts as no answer: the stored list is kept, not cleared.
    if (answers.distractingApps && !answers.distractingApps->empty())
        co_await storage.setDistractingAppsJson(distractingAppsToJsonText(*answers.distractingApps));
    // Set only after the answers are stored, so a stop partway through leaves the onboarding
    // unfinished, not complete with answers lacking.
    co_await storage.setOnboardingComplete(true);
    // Telling the push service that the user is onboarded does nothing on the desktop.
    // Nor a last active day: the next start would count the setup day as a day of the streak.

    // No streak for finishing the onboarding: a new account shows none until a day of focus counts.
    const std::int64_t streak = std::max<std::int64_t>(storage.currentStreak(), 0);
    const std::int64_t freezes = storage.streakFreezesRemaining();
    // The longest streak can never be below the current one: with 4 stored as current and 2 as
    // longest, 4 is written as longest.
    const std::int64_t longest = std::max(storage.longestStreak(), streak);
    co_await storage.setCurrentStreak(streak);
    co_await storage.setStreakFreezesRemaining(freezes);
    co_await storage.setLongestStreak(longest);
    if (!alive) co_return;

    UserModel::Changes c;
    c.name = texts.name;
    c.goal = texts.goal;
    c.disciplineMode = disciplineMode;
    c.motivationType = std::string("achievement");
    c.onboardingComplete = true;
    c.currentStreak = streak;
    c.streakFreezesRemaining = freezes;
    c.longestStreak = longest;
    c.nudgesEnabled = answers.nudgesEnabled;
    c.externalAppLockEnabled = answers.externalAppLockEnabled;
    c.enforcementEnabled = false;
    m_user = m_user.copyWith(c);
    // Uses the cleaned name, the same one that was stored, and not the parameter as typed.
    if (answers.nudgesEnabled) scheduleNudges(disciplineMode, texts.name);
    startProfileUpload();
    notify();
}

QCoro::Task<> UserProvider::saveProfile(std::string disciplineMode, std::string name,
                                        StorageService& storage) {
    AliveGuard<UserProvider> alive(this);
    // A refused name throws out of this wait, so m_user stays unchanged and neither the upload nor
    // the signal happens.
    const std::string cleanName = co_await storeProfile(storage, disciplineMode, name);
    if (!alive) co_return;
    noteSettingsChange();
    m_user = m_user.copyWith({.name = cleanName, .disciplineMode = disciplineMode});
    startProfileUpload();
    notify();
}

// Also the last step of an accepted recommendation, through applyAdaptiveRecommendation. The mode
// is not checked here; it is stored as given.
QCoro::Task<> UserProvider::updateDisciplineMode(std::string mode, StorageService& storage) {
    AliveGuard<UserProvider> alive(this);
    co_await storage.setDisciplineMode(mode);
    if (!alive) co_return;
    noteSettingsChange();
    m_user = m_user.copyWith({.disciplineMode = mode});
    startProfileUpload();
    notify();
}

// Unlike updateDisciplineMode, this starts no profile upload.
QCoro::Task<> UserProvider::updateMinimalistPhoneSettings(bool enabled, StorageService& storage) {
    AliveGuard<UserProvider> alive(this);
    co_await storage.setLauncherModeEnabled(enabled);
    if (!alive) co_return;
    noteSettingsChange();
    m_user = m_user.copyWith({.launcherModeEnabled = enabled});
    notify();
}

// ---- Categories ----

QCoro::Task<> UserProvider::updateNeverAllowedApps(std::vector<std::string> apps, StorageService& storage) {
    // The write is called while apps still holds the list; only then is the list moved into the
    // change. In the other order an empty list would be stored. The other list updates below
    // follow the same order.
    auto write = storage.setNeverAllowedApps(apps);
    // A named local, since applyStoredList takes it by reference and reads it after its own wait;
    // this frame keeps it alive until then.
    const UserModel::Changes change{.neverAllowedApps = std::move(apps)};
    co_await applyStoredList(std::move(write), change, Categories::changed);
}

QCoro::Task<> UserProvider::updateAlwaysAllowedApps(std::vector<std::string> apps, StorageService& storage) {
    auto write = storage.setAlwaysAllowedApps(apps);
    const UserModel::Changes change{.alwaysAllowedApps = std::move(apps)};
    co_await applyStoredList(std::move(write), change, Categories::changed);
}

QCoro::Task<> UserProvider::updateFrictionApps(std::vector<DistractingApp> apps, StorageService& storage) {
    auto write = storage.setFrictionAppsJson(distractingAppsToJsonText(apps));
    const UserModel::Changes change{.frictionApps = std::move(apps)};
    co_await applyStoredList(std::move(write), change, Categories::changed);
}

QCoro::Task<> UserProvider::updateDistractingApps(std::vector<DistractingApp> apps, StorageService& storage) {
    auto write = storage.setDistractingAppsJson(distractingAppsToJsonText(apps));
    const UserModel::Changes change{.distractingApps = std::move(apps)};
    // Marked unchanged because pushCategories() does not send the distracting apps. A list added
    // to that push must be marked changed in its update method, or the desktop program would keep
    // the old one.
    co_await applyStoredList(std::move(write), change, Categories::unchanged);
}

QCoro::Task<> UserProvider::updateNeverAllowedSites(std::vector<std::string> sites, StorageService& storage) {
    auto write = storage.setNeverAllowedSites(sites);
    const UserModel::Changes change{.neverAllowedSites = std::move(sites)};
    co_await applyStoredList(std::move(write), change, Categories::changed);
}

QCoro::Task<> UserProvider::updateAlwaysAllowedSites(std::vector<std::string> sites,
                                                     StorageService& storage) {
    auto write = storage.setAlwaysAllowedSites(sites);
    const UserModel::Changes change{.alwaysAllowedSites = std::move(sites)};
    co_await applyStoredList(std::move(write), change, Categories::changed);
}

QCoro::Task<> UserProvider::updateFrictionSites(std::vector<std::string> sites, StorageService& storage) {
    auto write = storage.setFrictionSites(sites);
    const UserModel::Changes change{.frictionSites = std::move(sites)};
    // Friction sites are not part of the push, although friction apps are, so no push is needed.
    co_await applyStoredList(std::move(write), change, Categories::unchanged);
}

QCoro::Task<> UserProvider::updateDistractingSites(std::vector<std::string> sites, StorageService& storage) {
    auto write = storage.setDistractingSites(sites);
    const UserModel::Changes change{.distractingSites = std::move(sites)};
    co_await applyStoredList(std::move(write), change, Categories::unchanged);
}

// Does not use applyStoredList: the flag for this computer is held in m_adultSitesBlockedHere,
// apart from blockAdultSites in m_user, so there is no profile change to take in or upload.
QCoro::Task<> UserProvider::updateBlockAdultSites(bool flag, StorageService& storage) {
    AliveGuard<UserProvider> alive(this);
    co_await storage.setBlockAdultSitesOnDesktop(flag);
    if (!alive) co_return;
    noteSettingsChange();
    // Set before the push, so pushCategories() finds its stored value equal and does not signal
    // the same change a second time.
    m_adultSitesBlockedHere = flag;
    pushAppCategoriesToNative();
    notify();
}

// A write that throws leaves m_user as it was, with no push, upload or signal, so memory does not
// run ahead of the store.
QCoro::Task<> UserProvider::applyStoredList(QCoro::Task<> write, const UserModel::Changes& change,
                                            Categories categories) {
    AliveGuard<UserProvider> alive(this);
    co_await write;
    if (!alive) co_return;
    noteSettingsChange();
    // Has to come before the push and the upload, as both take their data from m_user.
    m_user = m_user.copyWith(change);
    if (categories == Categories::changed) pushAppCategoriesToNative();
    startProfileUpload();
    notify();
}

// A setting the disk refused is kept in the store and saved when it allows; the settings say so.
void UserProvider::noteSettingsChange() {
    UnsavedChanges::instance().noteChange(ChangePlace::settings, PreferencesStore::kSource, u"Your change");
}

void UserProvider::pushAppCategoriesToNative() {
    track(pushCategories(), "[UserProvider] categories push");
}

QCoro::Task<> UserProvider::pushCategories() {
    AliveGuard<UserProvider> alive(this);
    StorageService* store = co_await storage();
    if (!alive) co_return;
    // Read from the store and not from m_user, whose blockAdultSites is a different setting.
    const bool adult = store->blockAdultSitesOnDesktop();
    // An empty optional differs from true and from false alike, so the first push records the
    // value and signals even when it is false. Later pushes signal only when the value has
    // changed.
    if (m_adultSitesBlockedHere != adult) {
        m_adultSitesBlockedHere = adult;
        notify();
    }
    // The friction entries are filtered by hand because they are DistractingApp objects, while the
    // other app lists are plain strings and go through appsForHere. Apps of other platforms stay
    // in the profile and are just not sent; the site lists are sent whole.
    std::vector<DistractingApp> friction;
    for (const DistractingApp& app : m_user.frictionApps)
        if (RulePlatform::appBelongsHere(app.packageName)) friction.push_back(app);
    co_await TavixDeviceControlService::syncAppCategories(
        RulePlatform::appsForHere(m_user.alwaysAllowedApps), m_user.alwaysAllowedSites, adult,
        std::move(friction), RulePlatform::appsForHere(m_user.neverAllowedApps), m_user.neverAllowedSites);
}

// ---- Profile retry and recommendation ----

QCoro::Task<> UserProvider::retryProfileSyncIfPending() {
    AliveGuard<UserProvider> alive(this);
    StorageService* store = co_await storage();
    // The guard comes first in the test, so the task ends without asking the store once the
    // provider is gone. Past this line m_user may be read.
    if (!alive || !store->profileSyncPending()) co_return;
    co_await BackendService::instance().upsertProfile(m_user);
}

QCoro::Task<> UserProvider::refreshAdaptiveDisciplineRecommendation(AiService& ai,
                                                                    DatabaseService& database) {
    AliveGuard<UserProvider> alive(this);
    // Raised and signalled before the figures are gathered, so watchers can show the wait; both
    // branches below end by lowering it.
    m_adaptiveLoading = true;
    notify();

    const std::vector<DailyStatsModel> stats = database.getRecentStats(7);
    // Without any recent day both figures stay 0, which also avoids a division by zero.
    double average = 0;
    double risk = 0;
    if (!stats.empty()) {
        double scores = 0;
        double minutes = 0;
        int busyDays = 0;
        for (const DailyStatsModel& day : stats) {
            scores += day.executionScore();
            minutes += static_cast<double>(day.focusMinutes);
            if (day.activityLevel() > 2) ++busyDays;
        }
        // The divisor is the number of days returned, not a fixed 7, so days without a record do
        // not pull the average down.
        const double n = static_cast<double>(stats.size());
        average = scores / n;
        risk = static_cast<double>(busyDays) / n;
        // The risk is the share of busy days, plus 0.2 when the mean focus time is above 180
        // minutes. With 6 busy days of 7 and a mean of 200 minutes it is 0.86 + 0.2 = 1.06, which
        // the clamp brings down to 1.
        if (minutes / n > 180) risk += 0.2;
        risk = std::clamp(risk, 0.0, 1.0);
    }
    const std::int64_t interruptions = database.getInterruptedSessionsLast7Days();
    // A copy, so the comparison and the request use the same mode even if m_user is replaced
    // during the wait.
    const std::string mode = m_user.disciplineMode;
    const auto target =
        AiService::adaptiveTargetMode(mode, interruptions, m_user.currentStreak, risk, average);
    // The AI service is asked for a sentence only when the target differs from the present mode.
    // Otherwise the old recommendation is cleared, so advice that no longer applies does not
    // linger.
    if (target && *target != mode) {
        // Arguments as named values: temporaries inside a co_await expression are unsafe with GCC 12.
        std::string name = m_user.name.empty() ? std::string("Operator") : m_user.name;
        const std::int64_t streak = m_user.currentStreak;
        std::optional<std::string> sentence = co_await ai.getAdaptiveModeRecommendation(
            mode, interruptions, streak, std::move(name), risk, average);
        if (!alive) co_return;
        // Mode and sentence are set together after the wait, so watchers do not see a new mode
        // beside an old sentence. The sentence may be none; the mode then stands alone.
        m_recommendedMode = *target;
        m_adaptiveRecommendation = std::move(sentence);
    } else {
        m_recommendedMode.reset();
        m_adaptiveRecommendation.reset();
    }
    m_adaptiveLoading = false;
    notify();
}

QCoro::Task<> UserProvider::applyAdaptiveRecommendation(StorageService& storage) {
    AliveGuard<UserProvider> alive(this);
    if (!m_recommendedMode) co_return;
    // The mode is passed by value, so the task has its own copy. Clearing comes after it: if
    // storing throws, the recommendation is still there to be accepted again.
    co_await updateDisciplineMode(*m_recommendedMode, storage);
    if (!alive) co_return;
    clearAdaptiveRecommendation();
}

// Signals even when there was nothing to clear. After an accepted recommendation watchers
// therefore get two signals, one for the new mode and one from here.
void UserProvider::clearAdaptiveRecommendation() {
    m_adaptiveRecommendation.reset();
    m_recommendedMode.reset();
    m_adaptiveLoading = false;
    notify();
}

}  // namespace tavix
