/*
 * Checks a promise and the future it hands out, which carry one optional result: complete delivers
 * a value, dismiss delivers none, and the first completion stands against later calls. Waiters, by
 * co_await or by then, run inside the settling call, so the tests read results on the next line
 * without an event loop.
 */
#include "engine/ui/future.h"

#include <gtest/gtest.h>

#include <QCoroTask>
#include <QObject>
#include <memory>

namespace tavix::ui {
namespace {

// f is taken by value, so the coroutine keeps its own handle while suspended; out and resumed are
// plain pointers and must outlive the task.
QCoro::Task<> awaitInto(Future<int> f, std::optional<int>* out, bool* resumed) {
    *out = co_await f;
    *resumed = true;
}

TEST(Future, AwaitResumesWithValueOrNone) {
    Promise<int> p;
    std::optional<int> got;
    bool resumed = false;
    auto task = awaitInto(p.future(), &got, &resumed);
    EXPECT_FALSE(resumed);
    p.complete(7);
    EXPECT_TRUE(resumed);
    EXPECT_EQ(got, 7);

    Promise<int> q;
    resumed = false;
    // got still holds 7 from above, so the empty check below shows that the dismissal wrote none
    // over it.
    auto task2 = awaitInto(q.future(), &got, &resumed);
    q.dismiss();
    EXPECT_TRUE(resumed);
    EXPECT_FALSE(got.has_value());
}

TEST(Future, CompletesOnceAndCallbacksRespectTheirContext) {
    Promise<int> p;
    int calls = 0;
    std::optional<int> seen;
    auto ctx = std::make_unique<QObject>();
    p.future().then([&](const std::optional<int>& v) { ++calls, seen = v; });
    p.future().then(ctx.get(), [&](const std::optional<int>&) { ++calls; });
    ctx.reset();  // the second callback's context is gone
    p.complete(1);
    p.complete(2);
    p.dismiss();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, 1);
    // A callback attached after completion runs at once with the first result.
    p.future().then([&](const std::optional<int>& v) { seen = v ? *v + 10 : -1; });
    EXPECT_EQ(seen, 11);
    // An empty future counts as dismissed.
    Future<int> empty;
    EXPECT_TRUE(empty.isDone());
    EXPECT_FALSE(empty.result().has_value());
}

TEST(Future, MapConvertsTheResult) {
    Promise<int> p;
    Future<QString> s = p.future().map<QString>([](const std::optional<int>& v) -> std::optional<QString> {
        if (!v) return std::nullopt;
        return QString::number(*v * 2);
    });
    p.complete(21);
    ASSERT_TRUE(s.isDone());
    EXPECT_EQ(s.result(), QStringLiteral("42"));
}

}  // namespace
}  // namespace tavix::ui
