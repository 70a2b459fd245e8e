#pragma once
// The app-wide state objects as the screens reach them: each is made on its first read and kept
// for the rest of the run. Tests install their own objects before anything reads them.
//
// The user state is reached through ShellUserState, the few operations of the user state that the
// shell, the splash and the root view call: in the app it is UserProvider, tests give their own.
#include <qcoro/qcorotask.h>
#include <QObject>

#include <string>
#include <vector>

#include "app/models/user_model.h"
#include "app/providers/user_provider.h"
#include "engine/async.h"

namespace tavix {

class AuthProvider;
class BehaviorUiProvider;
class DatabaseService;
class FocusProvider;
class FocusRulesProvider;
class ManagedModeProvider;
class StorageService;

class ShellUserState : public QObject {
    Q_OBJECT
  public:
    explicit ShellUserState(QObject* parent = nullptr) : QObject(parent) {}
    const UserModel& user() const { return user_; }

    // Reads the profile from the preferences; notifies. (This base reads the stored fields only.)
    virtual QCoro::Task<> loadUser(StorageService& storage);
    // Uploads the profile when an earlier upload failed (nothing without a backend user).
    virtual QCoro::Task<> retryProfileSyncIfPending();
    // Stores "launcher_mode_enabled" and notifies.
    virtual QCoro::Task<> updateMinimalistPhoneSettings(bool enabled, StorageService& storage);
    // The account sync after a sign-in.
    virtual QCoro::Task<> onSignedIn(DatabaseService& database);
    // Stores a finished onboarding (name, goal, mode, answers); throws FormatError when the content
    // check refuses the name or the goal, and then stores nothing. (This base stores the fields
    // the splash and the screens read.)
    virtual QCoro::Task<> updateOnboarding(std::string disciplineMode, std::string goal, std::string name,
                                           StorageService& storage, OnboardingAnswers answers = {});
    // Stores the name and discipline mode of profile completion without finishing the onboarding
    // (the conversation that follows finishes it); throws FormatError like updateOnboarding.
    virtual QCoro::Task<> saveProfile(std::string disciplineMode, std::string name, StorageService& storage);
    // The account sync's progress after a sign-in, for the sync overlays.
    virtual AccountSyncStatus accountSyncStatus() const { return AccountSyncStatus::idle; }
    virtual std::optional<std::string> accountSyncMessage() const { return std::nullopt; }

    // Replaces the profile and notifies (tests, and the user state's own updates).
    void setUser(UserModel user);

  signals:
    void changed();

  protected:
    UserModel user_;
};

// The onboarding answers from the preferences with the discipline mode (empty without a store).
OnboardingProfile onboardingProfileFrom(const StorageService* storage, const std::string& disciplineMode);

class AppStateScope {
  public:
    static AppStateScope& instance();

    AuthProvider& auth();
    ShellUserState& user();
    FocusProvider& focus();
    // Made on first read; its start-up (loading the rules, the 30 s evaluation) begins then.
    FocusRulesProvider& rules();
    // Made with the focus state of this scope.
    BehaviorUiProvider& behavior();
    // Made on first read; its init (the stored enrolment and blocking, then the 60 s refresh) begins then.
    ManagedModeProvider& managed();
    // At app start, before the first page: makes the managed-mode state when an enrolment is stored,
    // so managed blocking runs from start-up; its stored blocking is in the managed slot on return.
    QCoro::Task<> startManagedModeIfEnrolled();

    bool hasUser() const { return user_ != nullptr; }
    bool hasFocus() const { return focus_ != nullptr; }
    bool hasRules() const { return rules_ != nullptr; }
    bool hasBehavior() const { return behavior_ != nullptr; }
    bool hasManaged() const { return managed_ != nullptr; }
    // Names of the objects in the order they were made ("user", "focus", "rules", "behavior").
    const std::vector<std::string>& creationOrder() const { return order_; }

    // Work the shell, the splash and the root view start without waiting (tests wait for it).
    template <typename T>
    static void startWork(QCoro::Task<T>&& task, std::string tag) {
        work().start([](QCoro::Task<T> t) -> QCoro::Task<> { co_await t; }(std::move(task)), std::move(tag));
    }
    static int pendingWork() { return work().pending(); }

    // Tests: objects to hand out instead of making them (not owned), and a clean scope.
    void install(ShellUserState* user, FocusProvider* focus, FocusRulesProvider* rules,
                 BehaviorUiProvider* behavior);
    void resetForTests();
    // Tests: the sign-in state to hand out (not owned).
    void installAuth(AuthProvider* auth) { givenAuth_ = auth; }
    // Tests: the managed-mode state to hand out (not owned); its init is begun on the first read.
    void installManaged(ManagedModeProvider* managed) { givenManaged_ = managed; }

  private:
    AppStateScope() = default;
    static BackgroundWork& work() {
        static BackgroundWork w;
        return w;
    }
    AuthProvider* auth_ = nullptr;
    ShellUserState* user_ = nullptr;
    FocusProvider* focus_ = nullptr;
    FocusRulesProvider* rules_ = nullptr;
    BehaviorUiProvider* behavior_ = nullptr;
    ShellUserState* givenUser_ = nullptr;
    FocusProvider* givenFocus_ = nullptr;
    FocusRulesProvider* givenRules_ = nullptr;
    BehaviorUiProvider* givenBehavior_ = nullptr;
    AuthProvider* givenAuth_ = nullptr;
    ManagedModeProvider* managed_ = nullptr;
    ManagedModeProvider* givenManaged_ = nullptr;
    std::vector<std::string> order_;
};

}  // namespace tavix
