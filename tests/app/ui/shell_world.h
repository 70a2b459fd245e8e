#pragma once
// One test's app shell: the state objects' world (temporary APPDATA with the real stores, a manual
// clock and timers, the recorded device-control channel), a user state the test sets, a focus
// state, and the app's router in a window.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>

#include "app/providers/behavior_ui_provider.h"
#include "app/providers/focus_provider.h"
#include "app/providers/focus_rules_provider.h"
#include "app/screens/shell/app_routes.h"
#include "app/providers/app_state.h"
#include "app/screens/shell/back_trail.h"
#include "app/screens/shell/main_shell.h"
#include "engine/ui/frame_scheduler.h"
#include "engine/ui/media.h"
#include "engine/ui/router.h"
#include "tests/app/providers/provider_env.h"

namespace tavix::shelltest {

using namespace providertest;

// The profile is the test's: loading keeps it (and counts the loads).
class TestUser : public ShellUserState {
  public:
    QCoro::Task<> loadUser(StorageService&) override {
        ++loads;
        if (loadGate) co_await *loadGate;
        if (failLoad) throw std::runtime_error("profile store unreadable");
        emit changed();
    }
    void edit(const std::function<void(UserModel&)>& fn) {
        UserModel u = user();
        fn(u);
        setUser(std::move(u));
    }
    int loads = 0;
    bool failLoad = false;
    std::optional<AsyncResult<void>> loadGate;
};

// Somebody signed in.
class SignedInBackend final : public OfflineBackendService {
  public:
    std::optional<std::string> userId() const override { return std::string("user-7"); }
};

struct ShellWorld {
    explicit ShellWorld(QSize size = {1280, 720}, bool withRules = false, SmallDisks disks = {})
        : animationsWereOn(ui::MediaInfo::instance().animationsEnabled()),
          env(DateTime::local(2026, 3, 11, 10, 0), disks) {
        ui::MediaInfo::instance().setAnimationsEnabled(false);
        ui::FrameScheduler::instance().reset();
        AppStateScope::instance().resetForTests();
        if (withRules) rules = std::make_unique<FocusRulesProvider>();
        behavior = std::make_unique<BehaviorUiProvider>(*focus);
        AppStateScope::instance().install(&user, focus.get(), rules.get(), behavior.get());
        AppBackTrail::instance().resetForTests();
        resetAppRouterForTests();
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(appRouter().view());
        window->resize(size);
        window->show();
    }
    ~ShellWorld() {
        settle([this] { return focus->backgroundWork() == 0 && AppStateScope::pendingWork() == 0; });
        resetAppRouterForTests();
        window.reset();
        AppStateScope::instance().resetForTests();
        AppBackTrail::instance().resetForTests();
        BackendService::setInstance(nullptr);
        // Later tests in the same process see the motion setting they would see alone.
        ui::MediaInfo::instance().setAnimationsEnabled(animationsWereOn);
    }

    void go(const QString& location) {
        appRouter().go(location);
        settle([] { return AppStateScope::pendingWork() == 0; });
    }
    MainShell* shell() const { return qobject_cast<MainShell*>(appRouter().shellWidget()); }
    void resize(int w, int h) {
        window->resize(w, h);
        settle();
    }
    // The first shown widget of that type in the window, or null.
    template <typename T>
    T* shown() const {
        for (T* w : window->findChildren<T*>())
            if (w->isVisible()) return w;
        return nullptr;
    }
    // Clicks the last shown button of that object name, which must be enabled.
    void clickButton(const char* name) const {
        QAbstractButton* b = nullptr;
        for (auto* c : window->findChildren<QAbstractButton*>(QLatin1String(name)))
            if (c->isVisible()) b = c;
        ASSERT_NE(b, nullptr) << name;
        ASSERT_TRUE(b->isEnabled()) << name;
        QTest::mouseClick(b, Qt::LeftButton);
    }
    // Waits until one is shown; null when none came.
    template <typename T>
    T* waitShown() const {
        settle([this] { return shown<T>() != nullptr; });
        return shown<T>();
    }

    bool animationsWereOn;
    ProviderEnv env;
    TestUser user;
    std::unique_ptr<FocusProvider> focus = std::make_unique<FocusProvider>();
    std::unique_ptr<FocusRulesProvider> rules;
    std::unique_ptr<BehaviorUiProvider> behavior;
    std::unique_ptr<QWidget> window;
};

}  // namespace tavix::shelltest
