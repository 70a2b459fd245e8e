/*
 * Gives the screens one lazily filled set of state objects and a user state they can observe.
 * ShellUserState works on the preferences alone, while UserProviderState forwards the same
 * operations to UserProvider and mirrors its profile into user_. Each AppStateScope getter takes
 * an installed object if there is one, otherwise the app's own, and keeps that choice. Installing
 * must therefore come before the first read. Both kinds of user state publish a new profile
 * through setUser, which emits changed().
 */
#include "app/providers/app_state.h"

#include <algorithm>

#include "app/providers/auth_provider.h"
#include "app/providers/behavior_ui_provider.h"
#include "app/providers/focus_provider.h"
#include "app/providers/focus_rules_provider.h"
#include "app/providers/managed_mode_provider.h"
#include "app/providers/user_provider.h"
#include "app/services/backend/backend_service.h"
#include "app/services/managed/managed_mode_service.h"
#include "app/services/storage/storage_service.h"
#include "common/log.h"

namespace tavix {

// Fills a fresh model and publishes it once at the end, so listeners see no half-read profile. A
// field not read here falls back to the model's default instead of keeping its earlier value.
QCoro::Task<> ShellUserState::loadUser(StorageService& s) {
    UserModel u;
    u.name = s.userName();
    u.goal = s.userGoal();
    u.disciplineMode = s.disciplineMode();
    u.motivationType = s.motivationType();
    u.totalXP = s.totalXP();
    u.currentStreak = s.currentStreak();
    u.longestStreak = s.longestStreak();
    u.streakFreezesRemaining = s.streakFreezesRemaining();
    u.lastActiveDate = s.lastActiveDate();
    u.onboardingComplete = s.onboardingComplete();
    u.earnedBadges = s.earnedBadges();
    u.themeMode = s.themeMode();
    u.minimalistMode = s.minimalistMode();
    u.highContrast = s.highContrast();
    u.fontScale = s.fontScale();
    u.voiceEnabled = s.voiceEnabled();
    u.nudgesEnabled = s.nudgesEnabled();
    u.rewardVolatility = s.rewardVolatility();
    u.emergencyBypassMinutes = s.emergencyBypassMinutes();
    u.dailyFocusGoalMinutes = s.dailyFocusGoalMinutes();
    u.enforcementEnabled = s.enforcementEnabled();
    u.externalAppLockEnabled = s.externalAppLockEnabled();
    u.launcherModeEnabled = s.launcherModeEnabled();
    u.blockedApps = s.blockedApps();
    u.blockedSites = s.blockedSites();
    u.neverAllowedApps = s.neverAllowedApps();
    u.alwaysAllowedApps = s.alwaysAllowedApps();
    u.neverAllowedSites = s.neverAllowedSites();
    u.alwaysAllowedSites = s.alwaysAllowedSites();
    u.frictionSites = s.frictionSites();
    u.distractingSites = s.distractingSites();
    u.blockAdultSites = s.blockAdultSites();
    setUser(std::move(u));
    co_return;
}

QCoro::Task<> ShellUserState::retryProfileSyncIfPending() {
    co_return;
}

QCoro::Task<> ShellUserState::updateMinimalistPhoneSettings(bool enabled, StorageService& storage) {
    // Stored before the model changes: if the write throws, user_ stays as it was and nobody is
    // notified.
    co_await storage.setLauncherModeEnabled(enabled);
    // Copied after the await, so profile changes made while the write was pending are kept.
    UserModel u = user_;
    u.launcherModeEnabled = enabled;
    setUser(std::move(u));
}

QCoro::Task<> ShellUserState::onSignedIn(DatabaseService&) {
    co_return;
}

QCoro::Task<> ShellUserState::updateOnboarding(std::string disciplineMode, std::string goal, std::string name,
                                               StorageService& storage, OnboardingAnswers answers) {
    // This runs before the completed flag is stored, so a refused name or goal throws here and
    // leaves the onboarding unfinished.
    const OnboardingTexts texts = co_await storeOnboardingAnswers(storage, disciplineMode, goal, name, answers);
    co_await storage.setOnboardingComplete(true);
    UserModel u = user_;
    // The name and goal come from the texts the storing step returned, not from the raw arguments,
    // so memory follows its result.
    u.name = texts.name;
    u.goal = texts.goal;
    u.disciplineMode = disciplineMode;
    // Set to this fixed value for each finished onboarding; the answers do not influence it.
    u.motivationType = "achievement";
    u.onboardingComplete = true;
    u.nudgesEnabled = answers.nudgesEnabled;
    setUser(std::move(u));
}

QCoro::Task<> ShellUserState::saveProfile(std::string disciplineMode, std::string name,
                                          StorageService& storage) {
    // The returned name goes into the model, and onboardingComplete is left as it was because the
    // conversation still has to finish it.
    const std::string cleanName = co_await storeProfile(storage, disciplineMode, name);
    UserModel u = user_;
    u.name = cleanName;
    u.disciplineMode = disciplineMode;
    setUser(std::move(u));
}

// Emits even when the new profile equals the old one, so listeners must tolerate repeated
// notifications.
void ShellUserState::setUser(UserModel user) {
    user_ = std::move(user);
    emit changed();
}

namespace {

// The user state of the run: the app's UserProvider, seen through the operations the shell uses.
class UserProviderState final : public ShellUserState {
  public:
    explicit UserProviderState(UserProvider& provider) : provider_(provider) {
        // Takes the profile the provider already holds; without this, user() would show defaults
        // until the provider's next change.
        user_ = provider_.user();
        connect(&provider_, &UserProvider::changed, this, [this] { setUser(provider_.user()); });
    }
    // Copies nothing into user_ itself: the new profile arrives through the provider's changed
    // signal. The same holds for the other forwarded operations.
    QCoro::Task<> loadUser(StorageService& storage) override {
        auto pending = provider_.loadUser(storage);
        co_await pending;
    }
    QCoro::Task<> retryProfileSyncIfPending() override {
        auto pending = provider_.retryProfileSyncIfPending();
        co_await pending;
    }
    QCoro::Task<> updateMinimalistPhoneSettings(bool enabled, StorageService& storage) override {
        auto pending = provider_.updateMinimalistPhoneSettings(enabled, storage);
        co_await pending;
    }
    QCoro::Task<> onSignedIn(DatabaseService& database) override {
        auto pending = provider_.onSignedIn(database);
        co_await pending;
    }
    QCoro::Task<> updateOnboarding(std::string disciplineMode, std::string goal, std::string name,
                                   StorageService& storage, OnboardingAnswers answers) override {
        // The strings and answers are this coroutine's own parameters, so they can be moved on;
        // storage is a reference and must outlive the await.
        auto pending = provider_.updateOnboarding(std::move(disciplineMode), std::move(goal), std::move(name),
                                                  storage, std::move(answers));
        co_await pending;
    }
    QCoro::Task<> saveProfile(std::string disciplineMode, std::string name,
                              StorageService& storage) override {
        auto pending = provider_.saveProfile(std::move(disciplineMode), std::move(name), storage);
        co_await pending;
    }
    // Asked of the provider on each call, so the overlays read its present status without a copy
    // here that could go stale.
    AccountSyncStatus accountSyncStatus() const override { return provider_.accountSyncStatus(); }
    std::optional<std::string> accountSyncMessage() const override { return provider_.accountSyncMessage(); }

  private:
    UserProvider& provider_;
};

}  // namespace

AppStateScope& AppStateScope::instance() {
    static AppStateScope scope;
    return scope;
}

ShellUserState& AppStateScope::user() {
    if (!user_) {
        // The installed object is looked at on the first read only. If user() has already run, a
        // later install() changes nothing until resetForTests clears user_.
        user_ = givenUser_ ? givenUser_ : new UserProviderState(UserProvider::instance());
        order_.push_back("user");
    }
    return *user_;
}

AuthProvider& AppStateScope::auth() {
    if (!auth_) {
        auth_ = givenAuth_ ? givenAuth_ : &AuthProvider::instance();
        order_.push_back("auth");
    }
    return *auth_;
}

FocusProvider& AppStateScope::focus() {
    if (!focus_) {
        focus_ = givenFocus_ ? givenFocus_ : &FocusProvider::instance();
        order_.push_back("focus");
    }
    return *focus_;
}

FocusRulesProvider& AppStateScope::rules() {
    if (!rules_) {
        rules_ = givenRules_ ? givenRules_ : &FocusRulesProvider::instance();
        order_.push_back("rules");
    }
    return *rules_;
}

BehaviorUiProvider& AppStateScope::behavior() {
    if (!behavior_) {
        // Read even when a behavior object was installed, so the focus state exists first: a scope
        // whose first read is behavior() records "focus", then "behavior".
        FocusProvider& f = focus();
        behavior_ = givenBehavior_ ? givenBehavior_ : new BehaviorUiProvider(f);
        order_.push_back("behavior");
    }
    return *behavior_;
}

ManagedModeProvider& AppStateScope::managed() {
    if (!managed_) {
        // Assigned before init starts, so a managed() call made while init runs gets this object
        // and does not begin a second init.
        managed_ = givenManaged_ ? givenManaged_ : &ManagedModeProvider::instance();
        order_.push_back("managed");
        startWork(managed_->init(), "[Managed] init");
    }
    return *managed_;
}

QCoro::Task<> AppStateScope::startManagedModeIfEnrolled() {
    StorageService* storage = nullptr;
    try {
        // A store that fails to open is logged and ends this step only, so app start continues
        // without managed mode.
        storage = co_await StorageService::getInstance();
    } catch (const std::exception& e) {
        log::debug(std::string("[Managed] start-up error: ") + e.what());
        co_return;
    }
    // Device rows left while the leave could not be sent go as soon as their account is signed in.
    startWork(ManagedModeService::leavePendingDevices(), "[Managed] pending leaves");
    // Both ids are required; with just one stored, the state is not made here and waits for its
    // first reader.
    if (!storage || !storage->managedOrgId() || !storage->managedDeviceId()) co_return;
    // The store is open, so the state's init puts the stored blocking in the slot before returning.
    (void)managed();
}

// A null argument means the scope falls back to the app's own object for that slot, so a test can
// replace just some of them.
void AppStateScope::install(ShellUserState* user, FocusProvider* focus, FocusRulesProvider* rules,
                            BehaviorUiProvider* behavior) {
    givenUser_ = user;
    givenFocus_ = focus;
    givenRules_ = rules;
    givenBehavior_ = behavior;
}

// Drops the pointers without deleting the objects, so references handed out earlier are not ended
// by this call. The next read of each getter chooses again and creationOrder() starts empty.
void AppStateScope::resetForTests() {
    user_ = nullptr;
    auth_ = nullptr;
    focus_ = nullptr;
    rules_ = nullptr;
    behavior_ = nullptr;
    givenUser_ = nullptr;
    givenFocus_ = nullptr;
    givenRules_ = nullptr;
    givenBehavior_ = nullptr;
    givenAuth_ = nullptr;
    managed_ = nullptr;
    givenManaged_ = nullptr;
    order_.clear();
}

OnboardingProfile onboardingProfileFrom(const StorageService* s, const std::string& disciplineMode) {
    OnboardingProfile p;
    p.disciplineMode = disciplineMode;
    // Without a store, only the discipline mode is filled in and the other answers keep their
    // defaults.
    if (!s) return p;
    p.occupation = s->onboardingOccupation();
    p.targets = s->onboardingTargets();
    p.screenTimeBand = s->onboardingScreenTime();
    p.q1Answer = s->onboardingQ1();
    p.q2Answer = s->onboardingQ2();
    p.age = s->onboardingAge();
    return p;
}

}  // namespace tavix
