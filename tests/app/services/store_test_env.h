#pragma once
// Shared by the store tests: a Qt event loop, a private temporary APPDATA with the stores opened on
// it, and a clock the test sets.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/services/database/box_store.h"
#include "app/services/database/database_service.h"
#include "app/services/database/hive_storage.h"
#include "app/services/storage/data_notices.h"
#include "app/services/storage/storage_service.h"
#include "app/services/storage/unsaved_changes.h"
#include "common/clock.h"
#include "tests/support/fake_backend.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scoped_env.h"
#include "tests/support/task_wait.h"
#include "tests/support/temp_dir.h"

namespace tavix::storetest {

namespace fs = std::filesystem;

using testsupport::ensureCoreApp;
using testsupport::runSync;
using testsupport::runUntil;

// Lets detached work (cloud pushes, flushes, queue changes and the disk writes they wait for) run
// until none is left. The deadline only stops a hung test.
inline void drainEvents() {
    ensureCoreApp();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int idleTurns = 0;
    while (idleTurns < 3 && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        idleTurns = DatabaseService::cloudWorkPending() ? 0 : idleTurns + 1;
    }
}

// A fresh APPDATA and documents folder per test; the preferences store and the boxes opened on
// them; a fake backend installed (signed out); the clock fixed at a known local time.
class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ensureCoreApp();
        clock.set(DateTime::local(2025, 3, 12, 15, 0));
        Clock::setInstance(&clock);
        StorageService::resetForTests();
        BoxStore::instance().closeAllForTests();
        DataNotices::instance().resetForTests();
        if (openStores) {
            storage = runSync(StorageService::getInstance());
            runSync(initializeHiveStorage());
            runSync(openHiveBoxes());
            db = runSync(DatabaseService::getInstance());
        }
    }

    void TearDown() override {
        drainEvents();
        if (PreferencesStore* prefs = StorageService::preferences()) runSync(prefs->flush());
        BoxStore::instance().closeAllForTests();
        StorageService::resetForTests();
        UnsavedChanges::instance().resetForTests();
        DataNotices::instance().resetForTests();
        Clock::setInstance(nullptr);
    }

    // Closes and reopens every store from disk, as a new run would.
    void reopen() {
        drainEvents();
        if (PreferencesStore* prefs = StorageService::preferences()) runSync(prefs->flush());
        BoxStore::instance().closeAllForTests();
        StorageService::resetForTests();
        storage = runSync(StorageService::getInstance());
        runSync(initializeHiveStorage());
        runSync(openHiveBoxes());
    }

    fs::path appDir() const { return root / "appdata" / "Tavix" / "Tavix"; }

    bool openStores = true;
    testsupport::ScopedTimeZone tz{"Europe/Berlin"};
    testsupport::TempDir tmp{"tavix-store"};
    fs::path root = tmp.path();
    testsupport::ScopedEnv appDataEnv{"APPDATA", (root / "appdata").string()};
    testsupport::ScopedEnv documentsEnv{"XDG_DOCUMENTS_DIR", (root / "documents").string()};
    testsupport::ManualClock clock{testsupport::ManualClock::Monotonic::FollowsWall};
    test::FakeBackend backend;
    test::FakeBackend::Installed installed{backend};
    StorageService* storage = nullptr;
    DatabaseService* db = nullptr;
};

// A session that started at `start` and ran `minutes` to completion.
inline FocusSessionModel completedSession(std::string id, DateTime start, std::int64_t minutes) {
    FocusSessionModel s;
    s.id = std::move(id);
    s.durationMinutes = minutes;
    s.startedAt = start;
    s.completedAt = start.plusMinutes(minutes);
    s.wasCompleted = true;
    s.sessionMode = SessionMode::blocking;
    return s;
}

}  // namespace tavix::storetest
