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
#include "app/services/storage/unsaved_changes.h"
#include "engine/ui/lifecycle.h"
#include "platform/fake/fake_process_runner.h"
#include "provider_test_support.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_dir.h"

namespace tavix::providertest {

// Small file systems under the app's data folder (root only): the preferences on one, the boxes on
// another, so that the preferences can be made read-only while the boxes stay open for writing.
struct SmallDisks {
    std::size_t appData = 0;  // bytes; 0 for none
    std::size_t hive = 0;
};

class ProviderEnv {
  public:
    // monotonic: Own for a test that moves the wall clock alone (as a user or the network would).
    explicit ProviderEnv(const DateTime& start = DateTime::local(2026, 3, 11, 10, 0), SmallDisks disks = {},
                         ManualClock::Monotonic monotonic = ManualClock::Monotonic::FollowsWall)
        : clock(monotonic) {
        ensureCoreApp();
        if (disks.appData > 0)
            appDisk_ =
                std::make_unique<testsupport::SmallDisk>(dir_.path() / "Tavix" / "Tavix", disks.appData);
        if (disks.hive > 0)
            hiveDisk_ = std::make_unique<testsupport::SmallDisk>(dir_.path() / "Tavix" / "Tavix" / "hive",
                                                                 disks.hive);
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

    ProviderEnv(const DateTime& start, ManualClock::Monotonic monotonic) : ProviderEnv(start, {}, monotonic) {}

    ~ProviderEnv() {
        settle([] { return !DatabaseService::cloudWorkPending(); });
        if (PreferencesStore* prefs = StorageService::preferences()) runSync(prefs->flush());
        BoxStore::instance().closeAllForTests();
        StorageService::resetForTests();
        UnsavedChanges::instance().resetForTests();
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

    // The small disks asked for; null without them (or when they could not be mounted).
    testsupport::SmallDisk* appDisk() const {
        return appDisk_ && appDisk_->available() ? appDisk_.get() : nullptr;
    }
    testsupport::SmallDisk* hiveDisk() const {
        return hiveDisk_ && hiveDisk_->available() ? hiveDisk_.get() : nullptr;
    }
    std::string smallDiskProblem() const {
        for (const auto* d : {appDisk_.get(), hiveDisk_.get()})
            if (d && !d->available()) return d->whyNot();
        return {};
    }
    std::filesystem::path appDataDir() const { return dir_.path() / "Tavix" / "Tavix"; }

  private:
    testsupport::TempDir dir_{"tavix-providers"};
    testsupport::ScopedEnv appData_{"APPDATA", dir_.path().string()};
    testsupport::ScopedEnv documents_{"XDG_DOCUMENTS_DIR", (dir_.path() / "Documents").string()};
    // The guard's socket folder: no guard of the machine answers a test.
    testsupport::ScopedEnv runDir_{"TAVIX_RUN_DIR", (dir_.path() / "run").string()};
    // Declared after the folder: unmounted before it is removed.
    std::unique_ptr<testsupport::SmallDisk> appDisk_;
    std::unique_ptr<testsupport::SmallDisk> hiveDisk_;
};

}  // namespace tavix::providertest
