#pragma once
// Shared by the store tests: a Qt event loop, a private temporary APPDATA with the stores opened on
// it, a clock the test sets, and a blocking wait for a coroutine that rethrows its failure.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "app/services/database/box_store.h"
#include "app/services/database/database_service.h"
#include "app/services/database/hive_storage.h"
#include "app/services/storage/storage_service.h"
#include "common/clock.h"
#include "tests/support/fake_backend.h"

namespace tavix::storetest {

namespace fs = std::filesystem;

inline void ensureCoreApp() {
    if (QCoreApplication::instance()) return;
    static int argc = 1;
    static char name[] = "app_services_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

// Runs the task to its end on the event loop; rethrows what it threw.
template <class T>
T runSync(QCoro::Task<T> task) {
    ensureCoreApp();
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
    auto wrapper = [&]() -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await task;
                value.emplace();
            } else {
                value.emplace(co_await task);
            }
        } catch (...) {
            error = std::current_exception();
        }
    };
    QCoro::waitFor(wrapper());
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
}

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

// Runs the event loop until the condition holds (the deadline only stops a hung test).
template <class Condition>
bool runUntil(Condition condition) {
    ensureCoreApp();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!condition() && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    return condition();
}

class SettableClock final : public Clock {
  public:
    std::int64_t micros = 0;
    std::int64_t nowMicros() const override { return micros; }
    std::int64_t monotonicNanos() const override { return micros * 1000; }
    void set(const DateTime& t) { micros = t.microsecondsSinceEpoch(); }
};

inline void setTimeZone(const char* tz) {
    setenv("TZ", tz, 1);
    reloadTimeZone();
}

// A fresh APPDATA and documents folder per test; the preferences store and the boxes opened on
// them; a fake backend installed (signed out); the clock fixed at a known local time.
class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ensureCoreApp();
        setTimeZone("Europe/Berlin");
        char tmpl[] = "/tmp/tavix-store-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        setenv("APPDATA", (root / "appdata").c_str(), 1);
        setenv("XDG_DOCUMENTS_DIR", (root / "documents").c_str(), 1);
        clock.set(DateTime::local(2025, 3, 12, 15, 0));
        Clock::setInstance(&clock);
        StorageService::resetForTests();
        BoxStore::instance().closeAllForTests();
        if (openStores) {
            storage = runSync(StorageService::getInstance());
            runSync(initializeHiveStorage());
            runSync(openHiveBoxes());
            db = runSync(DatabaseService::getInstance());
        }
    }

    void TearDown() override {
        drainEvents();
        BoxStore::instance().closeAllForTests();
        StorageService::resetForTests();
        Clock::setInstance(nullptr);
        std::error_code ec;
        fs::remove_all(root, ec);
        unsetenv("APPDATA");
        unsetenv("XDG_DOCUMENTS_DIR");
    }

    // Closes and reopens every store from disk, as a new run would.
    void reopen() {
        drainEvents();
        BoxStore::instance().closeAllForTests();
        StorageService::resetForTests();
        storage = runSync(StorageService::getInstance());
        runSync(initializeHiveStorage());
        runSync(openHiveBoxes());
    }

    fs::path appDir() const { return root / "appdata" / "Tavix" / "Tavix"; }

    bool openStores = true;
    fs::path root;
    SettableClock clock;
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
