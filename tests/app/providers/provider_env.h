#pragma once
// One test's world for the state objects: a temporary APPDATA with the real preferences store and
// boxes, a manual clock and timers, the fake device-control channel, recorded sounds, the guard
// service reported as unknown to systemd and no guard on the (temporary) guard socket (so the
// channel's answer decides), and a scriptable rule-sync service.
#include "app/services/backend/backend_service.h"
#include "app/services/database/box_store.h"
#include "app/services/database/database_service.h"
#include "app/services/database/hive_storage.h"
#include "app/services/device_control/tavix_device_control_service.h"
#include "app/services/enforcement/device_protection.h"
#include "app/services/enforcement/enforcement_coordinator.h"
#include "app/services/storage/storage_service.h"
#include "engine/ui/lifecycle.h"
#include "platform/fake/fake_process_runner.h"
#include "provider_test_support.h"
#include "tests/support/temp_dir.h"

namespace tavix::providertest {

class ProviderEnv {
  public:
    // monotonic: Own for a test that moves the wall clock alone (as a user or the network would).
    explicit ProviderEnv(const DateTime& start = DateTime::local(2026, 3, 11, 10, 0),
                         ManualClock::Monotonic monotonic = ManualClock::Monotonic::FollowsWall)
        : clock(monotonic) {
        ensureCoreApp();
        clock.set(start);
        Clock::setInstance(&clock);
        TimerSource::setInstance(&timers);
        AudioOutput::setInstance(&audio);
        service.setState(platform::ServiceState::NotInstalled);
        EnforcementReadiness::setServiceControlForTests(&service);
        TavixDeviceControlService::resetForTests();
        EnforcementCoordinator::instance().resetForTests();
        BackendService::setInstance(nullptr);
        FocusRulesSyncService::setInstance(&sync);
        StorageService::resetForTests();
        BoxStore::instance().closeAllForTests();
        runSync(initializeHiveStorage());
        runSync(openHiveBoxes());
        storage = runSync(StorageService::getInstance());
        database = runSync(DatabaseService::getInstance());
        // The lifecycle counts the first activation as the start, not as a return.
        ui::AppLifecycle::instance().handleApplicationState(Qt::ApplicationActive);
    }

    ~ProviderEnv() {
        settle([] { return !DatabaseService::cloudWorkPending(); });
        if (PreferencesStore* prefs = StorageService::preferences()) runSync(prefs->flush());
        BoxStore::instance().closeAllForTests();
        StorageService::resetForTests();
        FocusRulesSyncService::setInstance(nullptr);
        EnforcementReadiness::setServiceControlForTests(nullptr);
        AudioOutput::setInstance(nullptr);
        TimerSource::setInstance(nullptr);
        Clock::setInstance(nullptr);
    }

    // The app went to the background and came back.
    void leaveAndReturn() {
        ui::AppLifecycle::instance().handleApplicationState(Qt::ApplicationInactive);
        ui::AppLifecycle::instance().handleApplicationState(Qt::ApplicationActive);
    }

    int chimes(const std::string& asset) const {
        return static_cast<int>(std::count_if(audio.plays.begin(), audio.plays.end(),
                                              [&](const auto& p) { return p.chime && p.asset == asset; }));
    }

    ScopedTimeZone tz{"Europe/Berlin"};
    ManualClock clock;
    ManualTimerSource timers{clock};
    RecordingAudio audio;
    FakeDeviceChannel channel;
    platform::FakeServiceControl service;
    FakeRulesSync sync;
    StorageService* storage = nullptr;
    DatabaseService* database = nullptr;

  private:
    testsupport::TempDir dir_{"tavix-providers"};
    testsupport::ScopedEnv appData_{"APPDATA", dir_.path().string()};
    testsupport::ScopedEnv documents_{"XDG_DOCUMENTS_DIR", (dir_.path() / "Documents").string()};
    // The guard's socket folder: no guard of the machine answers a test.
    testsupport::ScopedEnv runDir_{"TAVIX_RUN_DIR", (dir_.path() / "run").string()};
};

}  // namespace tavix::providertest
