/*
 * Checks the coroutine helpers for detached work, waiting on several tasks, timeouts, shared
 * results and background threads. Most tests hold a task at an AsyncResult gate and open it by
 * hand, so the order of events is fixed by the test and not by timing. Copies of a gate share one
 * state, and setting it resumes the waiting coroutine within the call, which is why results can be
 * checked on the next line. runSync() is used where a result has to be fetched or the event loop
 * has to turn.
 */
#include "engine/async.h"

#include <gtest/gtest.h>

#include <QThread>
#include <QTimer>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/task_wait.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;

using testsupport::LogCapture;
using testsupport::runSync;

// Work that ends when the test says so.
QCoro::Task<int> gated(AsyncResult<int> gate, int* runs = nullptr) {
    // Counted before the wait, so it tells how often the work was started, not how often it
    // finished.
    if (runs) ++*runs;
    co_return co_await gate;
}

class AsyncTest : public ::testing::Test {
  protected:
    // Timers and the return from a worker thread need an application object and its event loop.
    void SetUp() override { testsupport::ensureCoreApp(); }
};

TEST_F(AsyncTest, FireAndForgetLogsAnEscapedFailureWithItsTag) {
    LogCapture log;
    AsyncResult<int> gate;
    bool finished = false;
    // The gate and the flag are passed as parameters, not captured: parameters are copied into the
    // coroutine's frame, while captures would die with the temporary lambda at the end of this
    // statement.
    fireAndForget(
        [](AsyncResult<int> g, bool* done) -> QCoro::Task<> {
            int v = co_await g;
            *done = true;
            if (v < 0) throw std::runtime_error("negative");
        }(gate, &finished),
        "[Rules] sync");
    EXPECT_FALSE(finished);
    // The failure surfaces at the co_await inside the work. Nobody awaits that work, so the log
    // line, made of tag and message, is the only trace it leaves.
    gate.setException(std::make_exception_ptr(std::runtime_error("disk full")));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "[Rules] sync error: disk full");

    AsyncResult<int> ok;
    fireAndForget(gated(ok), "[Rules] other");
    ok.setValue(3);
    EXPECT_EQ(log.lines.size(), 1u);  // success logs nothing

    fireAndForget(
        []() -> QCoro::Task<int> {
            // An int has no what(), hence the fixed text in the log. The co_return after it is
            // never reached but makes the lambda a coroutine; without it the exception would
            // escape before fireAndForget was even called.
            throw 42;
            co_return 0;
        }(),
        "[Events] odd");
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[1], "[Events] odd error: unknown exception");
}

TEST_F(AsyncTest, BackgroundWorkCountsUntilTheWorkEndsAlsoWhenItFailsOrItsOwnerIsGone) {
    LogCapture log;
    auto waitFor = [](AsyncResult<int> g) -> QCoro::Task<> { co_await g; };
    AsyncResult<int> first, second;
    auto work = std::make_unique<BackgroundWork>();
    work->start(waitFor(first), "[Focus] report");
    work->start(waitFor(second), "[Focus] resume");
    EXPECT_EQ(work->pending(), 2);
    first.setValue(1);
    EXPECT_EQ(work->pending(), 1);
    // A failure must lower the count just as success does, or whoever waits for pending() to reach
    // 0 would wait forever.
    second.setException(std::make_exception_ptr(std::runtime_error("offline")));
    EXPECT_EQ(work->pending(), 0);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "[Focus] resume error: offline");

    // Work still running when its owner is destroyed ends without touching it.
    AsyncResult<int> late;
    work->start(waitFor(late), "[Rules] tick");
    // The owner goes while its work is still suspended; the work then has to finish without
    // lowering a counter that no longer exists.
    work.reset();
    late.setValue(2);
    EXPECT_EQ(log.lines.size(), 1u);
}

TEST_F(AsyncTest, AliveGuardSeesAnObjectDeletedDuringTheWait) {
    auto* screen = new QObject;
    AsyncResult<int> gate;
    bool touched = false, sawGone = false;
    auto task = [](QObject* self, AsyncResult<int> g, bool* touchedOut, bool* goneOut) -> QCoro::Task<> {
        AliveGuard alive(self);
        co_await g;
        // The guard has to be asked after the wait, since the object can go at any point during
        // it; self itself would still hold the old address.
        if (!alive) {
            *goneOut = true;
            co_return;
        }
        alive->setObjectName("updated");
        *touchedOut = true;
    }(screen, gate, &touched, &sawGone);
    // Deleted while the task is suspended, so the resume on the next line meets an empty guard.
    delete screen;
    gate.setValue(1);
    EXPECT_TRUE(task.isReady());
    EXPECT_TRUE(sawGone);
    EXPECT_FALSE(touched);

    // The counterpart: the object outlives the wait, and the guard gives access to it as before.
    QObject kept;
    AsyncResult<int> gate2;
    bool touched2 = false, gone2 = false;
    auto task2 = [](QObject* self, AsyncResult<int> g, bool* t, bool* gone) -> QCoro::Task<> {
        AliveGuard alive(self);
        co_await g;
        if (!alive) {
            *gone = true;
            co_return;
        }
        alive->setObjectName("updated");
        *t = true;
    }(&kept, gate2, &touched2, &gone2);
    gate2.setValue(1);
    EXPECT_TRUE(touched2);
    EXPECT_FALSE(gone2);
    EXPECT_EQ(kept.objectName(), "updated");
}

TEST_F(AsyncTest, WhenAllKeepsTaskOrderAndRethrowsTheFirstFailureAfterAllEnd) {
    AsyncResult<int> a, b, c;
    std::vector<QCoro::Task<int>> tasks;
    tasks.push_back(gated(a));
    tasks.push_back(gated(b));
    tasks.push_back(gated(c));
    auto all = whenAll(std::move(tasks));
    // The gates open in the order c, a, b, yet the values come back as 1, 2, 3: results follow the
    // position of the task, not the time it ended.
    c.setValue(3);  // out of order
    a.setValue(1);
    EXPECT_FALSE(all.isReady());
    b.setValue(2);
    ASSERT_TRUE(all.isReady());
    auto values = runSync(all);
    EXPECT_EQ(values, (std::vector<int>{1, 2, 3}));

    AsyncResult<int> x, y, z;
    std::vector<QCoro::Task<int>> failing;
    failing.push_back(gated(x));
    failing.push_back(gated(y));
    failing.push_back(gated(z));
    auto failed = whenAll(std::move(failing));
    // The third task fails before the second, but the second comes earlier in the list, so its
    // exception is the one rethrown.
    z.setException(std::make_exception_ptr(std::runtime_error("third")));
    y.setException(std::make_exception_ptr(std::runtime_error("second")));
    EXPECT_FALSE(failed.isReady());  // still waits for x
    x.setValue(1);
    ASSERT_TRUE(failed.isReady());
    try {
        runSync(failed);
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "second");
    }

    AsyncResult<int> p;
    AsyncResult<std::string> q;
    // Given separate tasks instead of a vector, whenAll may mix result types and yields a
    // tuple-like value that can be unpacked.
    auto pair = whenAll(
        gated(p), [](AsyncResult<std::string> g) -> QCoro::Task<std::string> { co_return co_await g; }(q));
    q.setValue(std::string("text"));
    p.setValue(7);
    auto [n, s] = runSync(pair);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(s, "text");

    std::vector<QCoro::Task<>> voids;
    AsyncResult<int> v1;
    voids.push_back([](AsyncResult<int> g) -> QCoro::Task<> { co_await g; }(v1));
    auto allVoid = whenAll(std::move(voids));
    EXPECT_FALSE(allVoid.isReady());
    v1.setValue(0);
    EXPECT_TRUE(allVoid.isReady());
}

TEST_F(AsyncTest, WithTimeoutStopsWaitingButLetsTheWorkGoOn) {
    AsyncResult<int> never;
    bool workEnded = false;
    auto work = [](AsyncResult<int> g, bool* ended) -> QCoro::Task<int> {
        int v = co_await g;
        *ended = true;
        co_return v;
    }(never, &workEnded);
    // Nobody opens the gate, so the 5 ms run out and the optional is empty; that is not an error.
    auto r = runSync(withTimeout(std::move(work), 5ms));
    EXPECT_FALSE(r.has_value());
    EXPECT_FALSE(workEnded);
    never.setValue(9);  // the work was not cancelled
    EXPECT_TRUE(workEnded);

    AsyncResult<int> soon;
    // Opened from the event loop, so the wait has really begun when the value arrives. The 60 s
    // limit is far off and only has to lose the race.
    QTimer::singleShot(0, [soon]() mutable { soon.setValue(5); });
    auto inTime = runSync(withTimeout(gated(soon), 60s));
    ASSERT_TRUE(inTime.has_value());
    EXPECT_EQ(*inTime, 5);

    AsyncResult<int> ready;
    ready.setValue(4);
    EXPECT_EQ(runSync(withTimeout(gated(ready), 60s)), std::optional<int>(4));

    AsyncResult<int> failing;
    QTimer::singleShot(
        0, [failing]() mutable { failing.setException(std::make_exception_ptr(std::runtime_error("x"))); });
    // A failure in time is passed on as an exception, which keeps it apart from a timeout.
    EXPECT_THROW(runSync(withTimeout(gated(failing), 60s)), std::runtime_error);

    AsyncResult<int> voidGate;
    auto voidWork = [](AsyncResult<int> g) -> QCoro::Task<> { co_await g; }(voidGate);
    // Work without a value reports through the result's truth alone: false means the time ran out.
    EXPECT_FALSE(runSync(withTimeout(std::move(voidWork), 5ms)));
    voidGate.setValue(1);
}

TEST_F(AsyncTest, SharedTaskRunsOnceForSeveralCallers) {
    AsyncResult<int> gate;
    int runs = 0;
    SharedTask<int> shared(gated(gate, &runs));
    // Takes the SharedTask by value, so each waiting coroutine keeps its own handle to the one
    // piece of work.
    auto waiter = [](SharedTask<int> t) -> QCoro::Task<int> { co_return co_await t; };
    auto first = waiter(shared);
    auto second = waiter(shared);
    EXPECT_FALSE(shared.isDone());
    gate.setValue(11);
    EXPECT_TRUE(shared.isDone());
    EXPECT_EQ(runSync(first), 11);
    EXPECT_EQ(runSync(second), 11);
    EXPECT_EQ(runSync(waiter(shared)), 11);  // late caller gets the kept result
    EXPECT_EQ(runs, 1);

    AsyncResult<int> failGate;
    SharedTask<int> failing(gated(failGate));
    auto f1 = waiter(failing);
    auto f2 = waiter(failing);
    failGate.setException(std::make_exception_ptr(std::runtime_error("gone")));
    // The failure is kept like a value and rethrown to each of the two waiters, not just to the
    // first.
    EXPECT_THROW(runSync(f1), std::runtime_error);
    EXPECT_THROW(runSync(f2), std::runtime_error);

    // A copy refers to the same work, and sameAs() compares that identity, not the results.
    SharedTask<int> copy = shared;
    EXPECT_TRUE(copy.sameAs(shared));
    EXPECT_FALSE(copy.sameAs(failing));
    EXPECT_FALSE(SharedTask<int>().isValid());
}

TEST_F(AsyncTest, RunInBackgroundLeavesTheCallingThreadAndComesBack) {
    QThread* caller = QThread::currentThread();
    QThread* worker = nullptr;
    // Capturing by reference is fine here because runSync() does not return until the worker is
    // done, so the variable outlives its use on the other thread.
    auto value = runSync(runInBackground([&worker] {
        worker = QThread::currentThread();
        return std::string("done");
    }));
    EXPECT_EQ(value, "done");
    EXPECT_NE(worker, caller);
    EXPECT_EQ(QThread::currentThread(), caller);

    // An exception thrown on the worker thread crosses over with its type intact and is rethrown
    // to the caller.
    EXPECT_THROW(runSync(runInBackground([]() -> int { throw std::logic_error("bad"); })), std::logic_error);
    bool ran = false;
    runSync(runInBackground([&ran] { ran = true; }));
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tavix
