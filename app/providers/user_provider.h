#pragma once
// The user's profile and settings for every screen, their progress (streaks, points, badges) and
// the account side: the sync after a sign-in, the manual retry, the sync status, and the isolation
// that keeps one account's local data from ever reaching another account.
//
// An observable state object: changed() is emitted after every change. instance() makes it on
// first use; tests make their own. Time comes from Clock::instance() and the status timer from
// TimerSource::instance().
#include <qcoro/qcorotask.h>
#include <QObject>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/models/streak_event.h"
#include "app/models/user_model.h"
#include "app/providers/timer_source.h"
#include "app/services/backend/backend_service.h"
#include "app/utils/date_time.h"
#include "engine/async.h"

namespace tavix {

class AiService;
class DatabaseService;
class StorageService;

// A name or goal refused by the content check; what() is the sentence to show.
class FormatError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The settings a change gives; the rest stay.
struct UserSettingsUpdate {
    std::optional<std::string> name{};
    std::optional<std::string> goal{};
    std::optional<bool> nudgesEnabled{};
    std::optional<std::string> themeMode{};
    std::optional<std::int64_t> dailyFocusGoalMinutes{};
    std::optional<std::vector<std::string>> blockedApps{};
    std::optional<std::vector<std::string>> blockedSites{};
};
// The onboarding answers; each optional one is stored only when given.
struct OnboardingAnswers {
    std::optional<std::vector<std::string>> targets{};
    std::optional<std::string> q1Answer{};
    std::optional<std::string> q2Answer{};
    std::optional<std::string> screenTimeBand{};  // a ScreenTimeBand key
    std::optional<std::int64_t> age{};
    std::optional<std::string> occupation{};
    std::optional<std::vector<DistractingApp>> distractingApps{};
    bool nudgesEnabled = true;
    bool externalAppLockEnabled = false;
};
// Checks the name (a refusal throws FormatError before anything is stored), then stores it with
// the discipline mode; the result is the name as stored.
QCoro::Task<std::string> storeProfile(StorageService& storage, const std::string& disciplineMode,
                                      const std::string& name);
// The name and goal as the content check cleaned them.
struct OnboardingTexts {
    std::string name;
    std::string goal;
};
// Checks the name and goal (a refusal throws FormatError before anything is stored), then stores
// them with the discipline mode, the motivation "achievement", the answers given and whether
// notices are wanted. The caller marks the onboarding complete.
QCoro::Task<OnboardingTexts> storeOnboardingAnswers(StorageService& storage,
                                                    const std::string& disciplineMode,
                                                    const std::string& goal, const std::string& name,
                                                    const OnboardingAnswers& answers);
enum class AccountSyncStatus { idle, syncing, synced, needsAttention };

class UserProvider : public QObject {
    Q_OBJECT
  public:
    explicit UserProvider(QObject* parent = nullptr);
    ~UserProvider() override;

    static UserProvider& instance();
    // Cancels the status reset timer.
    void dispose();

    // ---- Read-outs ----
    const UserModel& user() const { return m_user; }
    const std::optional<std::string>& adaptiveRecommendation() const { return m_adaptiveRecommendation; }
    const std::optional<std::string>& recommendedMode() const { return m_recommendedMode; }
    bool adaptiveLoading() const { return m_adaptiveLoading; }
    AccountSyncStatus accountSyncStatus() const { return m_accountSyncStatus; }
    const std::optional<std::string>& accountSyncMessage() const { return m_accountSyncMessage; }
    const std::optional<DateTime>& lastAccountSyncAt() const { return m_lastAccountSyncAt; }
    bool pendingAccountSync() const { return m_pendingAccountSync; }
    bool adultSitesBlockedHere() const { return m_adultSitesBlockedHere.value_or(false); }
    std::string lastAccountSyncLabel() const;

    // ---- Loading and settings ----
    QCoro::Task<> loadUser(StorageService& storage);
    // Throws FormatError when a given name or goal is refused; nothing is stored then.
    QCoro::Task<> updateSettings(StorageService& storage, UserSettingsUpdate update);
    QCoro::Task<> updateOnboarding(std::string disciplineMode, std::string goal, std::string name,
                                   StorageService& storage, OnboardingAnswers answers = {});
    // Profile completion: the name and mode, stored and uploaded; the onboarding stays unfinished.
    QCoro::Task<> saveProfile(std::string disciplineMode, std::string name, StorageService& storage);
    QCoro::Task<> updateDisciplineMode(std::string mode, StorageService& storage);
    QCoro::Task<> updateMinimalistPhoneSettings(bool enabled, StorageService& storage);

    // ---- App and site categories ----
    QCoro::Task<> updateNeverAllowedApps(std::vector<std::string> apps, StorageService& storage);
    QCoro::Task<> updateAlwaysAllowedApps(std::vector<std::string> apps, StorageService& storage);
    QCoro::Task<> updateFrictionApps(std::vector<DistractingApp> apps, StorageService& storage);
    QCoro::Task<> updateDistractingApps(std::vector<DistractingApp> apps, StorageService& storage);
    QCoro::Task<> updateNeverAllowedSites(std::vector<std::string> sites, StorageService& storage);
    QCoro::Task<> updateAlwaysAllowedSites(std::vector<std::string> sites, StorageService& storage);
    QCoro::Task<> updateFrictionSites(std::vector<std::string> sites, StorageService& storage);
    QCoro::Task<> updateDistractingSites(std::vector<std::string> sites, StorageService& storage);
    QCoro::Task<> updateBlockAdultSites(bool flag, StorageService& storage);
    // Starts the push of the categories to the desktop program; does not wait for it.
    void pushAppCategoriesToNative();

    // ---- Profile upload and recommendation ----
    QCoro::Task<> retryProfileSyncIfPending();
    QCoro::Task<> refreshAdaptiveDisciplineRecommendation(AiService& ai, DatabaseService& database);
    QCoro::Task<> applyAdaptiveRecommendation(StorageService& storage);
    void clearAdaptiveRecommendation();

    // ---- Streaks, points and badges ----
    // The daily activity step; ruleActiveDays are local midnights of days a rule session ran. at: when
    // the activity was (now when none); an activity on a day before the last active one changes
    // nothing.
    QCoro::Task<> recordActivity(StorageService& storage, std::set<DateTime> ruleActiveDays = {},
                                 std::optional<DateTime> at = std::nullopt);
    QCoro::Task<> addXP(std::int64_t amount, StorageService& storage);
    // Pays a completed focus session once: its points and the streak step of the day it started on
    // (the day its statistics count it on, also when it ran past midnight), marked paid under
    // sessionRewardKey. False (and nothing paid) when the session was already paid.
    QCoro::Task<bool> awardCompletedSession(std::string sessionId, std::int64_t xp, StorageService& storage,
                                            std::optional<DateTime> startedAt = std::nullopt);
    // "completed_focus_rewarded_" followed by the session's id.
    static std::string sessionRewardKey(const std::string& sessionId);
    QCoro::Task<bool> awardBadge(std::string badgeId, StorageService& storage);
    QCoro::Task<> checkStreakBadges(StorageService& storage);
    // Raises the points to what the recorded history shows; never lowers them.
    QCoro::Task<> reconcileEarnedProgress(DatabaseService& database, StorageService& storage);
    // Whole local calendar days from a's date to b's date.
    static std::int64_t dayDifference(const DateTime& a, const DateTime& b);
    // 3, 7, 14, 21, 30, 60, 90, 180, 365 and every multiple of 30 above 30.
    static bool isCelebratedStreak(std::int64_t days);

    // ---- Account ----
    // The account sync after a sign-in; nothing when nobody (or an unverified e-mail) is signed in.
    QCoro::Task<> onSignedIn(DatabaseService& database);
    QCoro::Task<> retryPendingSync(DatabaseService& database);
    // The running program's pull: the account's records of every device and the streak of its
    // profile, then the points the history gives. False when nothing was pulled (nobody to sync
    // with, a sync or a pull under way).
    QCoro::Task<bool> pullAccountFigures(DatabaseService& database);

    // A cloud "profiles" row read as a user with the given id; none when a value has the wrong type.
    static std::optional<UserModel> userFromProfileRow(const CloudRow& row, const std::string& id);
    struct StreakState {
        std::int64_t streak = 0;
        std::int64_t freezes = 0;
        std::optional<DateTime> lastActive{};
    };
    static StreakState mergeStreakState(const UserModel& local, const UserModel& cloud);
    // The local user (with the signed-in id) merged with the cloud one (none keeps it unchanged).
    static UserModel mergeProfiles(const UserModel& local, const std::optional<UserModel>& cloud,
                                   bool localOnboardingDone);

    // Work started without waiting that has not ended yet (tests wait for it to reach 0).
    int backgroundWork() const { return m_background.pending(); }

  signals:
    void changed();

  private:
    void noteSettingsChange();
    void notify() { emit changed(); }
    void track(QCoro::Task<> task, const char* tag) { m_background.start(std::move(task), tag); }
    DateTime now() const { return DateTime::now(); }
    QCoro::Task<StorageService*> storage();
    QCoro::Task<DatabaseService*> database();

    void startProfileUpload();
    // After `write` has stored a list: takes the change into the profile, sends the app categories
    // to the desktop program when they changed, uploads the profile and tells the watchers.
    enum class Categories { unchanged, changed };
    QCoro::Task<> applyStoredList(QCoro::Task<> write, const UserModel::Changes& change,
                                  Categories categories);
    QCoro::Task<> pushCategories();
    void scheduleNudges(const std::string& disciplineMode, const std::string& name);
    QCoro::Task<> checkStreakOnLoad(StorageService& storage);
    QCoro::Task<> checkXpBadges(std::int64_t total, StorageService& storage);
    // The points total just stored: the state, the badges, the notice and the profile upload.
    QCoro::Task<> xpStored(std::int64_t amount, std::int64_t total, StorageService& storage);
    QCoro::Task<> logStreakEvent(StreakEventType type, std::int64_t before, std::int64_t after,
                                 std::int64_t freezes, DateTime at);
    QCoro::Task<> applyDayOneStreak(StorageService& storage);
    QCoro::Task<> repairIsolationIfNeeded(StorageService& storage);
    QCoro::Task<> pullFromCloud(DatabaseService& database);
    // The cloud profile row, asked again a few times when the fetch fails; read false when it
    // could not be fetched at all (which is not the same as an account without a profile).
    struct ProfileFetch {
        bool read = false;
        std::optional<CloudRow> row{};
    };
    QCoro::Task<ProfileFetch> fetchProfileQuietly();
    // The streak of the cloud profile merged into the local one, as at a sign-in.
    QCoro::Task<> takeCloudStreak(StorageService& storage, const UserModel& cloud);
    QCoro::Task<> wipeForAccount(const std::string& userId, StorageService& storage,
                                 DatabaseService& database);
    QCoro::Task<> writeWholeUser(StorageService& storage, const UserModel& user);
    QCoro::Task<> setAccountStatus(AccountSyncStatus status, std::optional<std::string> message,
                                   bool pending);
    // The signed-in user's id when the account may be synced (an unverified e-mail may not).
    static std::optional<std::string> syncableUserId();

    UserModel m_user;
    // The last sign-in's sync could not read the cloud profile: the retry merges it first.
    bool m_cloudProfileUnread = false;
    std::optional<std::string> m_adaptiveRecommendation;
    std::optional<std::string> m_recommendedMode;
    bool m_adaptiveLoading = false;
    AccountSyncStatus m_accountSyncStatus = AccountSyncStatus::idle;
    std::optional<std::string> m_accountSyncMessage;
    std::optional<DateTime> m_lastAccountSyncAt;
    bool m_pendingAccountSync = false;
    bool m_figuresPulling = false;
    std::unique_ptr<PeriodicTimer> m_statusResetTimer;
    std::optional<bool> m_adultSitesBlockedHere;
    bool m_disposed = false;
    StorageService* m_storage = nullptr;
    BackgroundWork m_background;
};

}  // namespace tavix
