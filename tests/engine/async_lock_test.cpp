#include "engine/async_lock.h"

#include <gtest/gtest.h>

#include "tests/support/task_wait.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>

#include <coroutine>

#include <stdexcept>
#include <string>
#include <vector>

namespace tavix {
namespace {

// Yields to the event loop once, so that other coroutines get a turn.
struct NextTurn {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};
QCoro::Task<> nextTurn() {
    co_await NextTurn{};
}

QCoro::Task<> critical(AsyncLock& lock, std::vector<std::string>& log, std::string name, int turns,
                       int& inside, int& maxInside) {
    auto guard = co_await lock.lock();
    ++inside;
    maxInside = std::max(maxInside, inside);
    log.push_back(name + "+");
    for (int i = 0; i < turns; ++i) co_await nextTurn();
    log.push_back(name + "-");
    --inside;
}

QCoro::Task<> all(std::vector<QCoro::Task<>> tasks) {
    for (auto& t : tasks) co_await t;
}

TEST(AsyncLock, ExcludesAndServesWaitersInArrivalOrder) {
    testsupport::ensureCoreApp();
    AsyncLock lock;
    std::vector<std::string> log;
    int inside = 0, maxInside = 0;
    std::vector<QCoro::Task<>> tasks;
    // The first holder yields several times; the others queue in the order they asked.
    tasks.push_back(critical(lock, log, "a", 3, inside, maxInside));
    tasks.push_back(critical(lock, log, "b", 1, inside, maxInside));
    tasks.push_back(critical(lock, log, "c", 0, inside, maxInside));
    tasks.push_back(critical(lock, log, "d", 2, inside, maxInside));
    EXPECT_TRUE(lock.isLocked());
    EXPECT_EQ(lock.waiterCount(), 3u);
    // A try while others wait must not jump the queue.
    EXPECT_FALSE(lock.tryLock().ownsLock());
    testsupport::runSync(all(std::move(tasks)));
    EXPECT_EQ(maxInside, 1);
    EXPECT_EQ(log, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-", "d+", "d-"}));
    EXPECT_FALSE(lock.isLocked());
    EXPECT_EQ(lock.waiterCount(), 0u);

    // An exception inside the critical section still releases the lock for the next waiter.
    auto failing = [](AsyncLock& l) -> QCoro::Task<> {
        auto guard = co_await l.lock();
        co_await nextTurn();
        throw std::runtime_error("boom");
    };
    auto caught = [](QCoro::Task<> t) -> QCoro::Task<bool> {
        try {
            co_await t;
        } catch (const std::runtime_error&) {
            co_return true;
        }
        co_return false;
    };
    auto t1 = caught(failing(lock));
    auto t2 = critical(lock, log, "e", 0, inside, maxInside);
    EXPECT_TRUE(testsupport::runSync(t1));
    testsupport::runSync(t2);
    EXPECT_EQ(log.back(), "e-");
    EXPECT_FALSE(lock.isLocked());

    // An explicit unlock hands over at once; a later guard destruction does nothing more.
    {
        auto g = lock.tryLock();
        ASSERT_TRUE(g.ownsLock());
        g.unlock();
        EXPECT_FALSE(g.ownsLock());
        EXPECT_FALSE(lock.isLocked());
        auto g2 = lock.tryLock();
        EXPECT_TRUE(g2.ownsLock());
    }
    EXPECT_FALSE(lock.isLocked());
}

}  // namespace
}  // namespace tavix
