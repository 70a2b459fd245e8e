#pragma once
// Helpers for QCoro coroutines on an event loop. Tasks start at once when called (they run up to
// their first suspension), so "starting work" means calling the coroutine; these helpers decide
// who waits for it and how.
//
//   fireAndForget(save(), "[Rules] sync");            // nobody waits; a failure is logged
//   AliveGuard alive(this);                             // after every co_await: if (!alive) co_return;
//   auto [a, b] = co_await whenAll(loadA(), loadB());   // waits for both, first failure rethrown
//   auto r = co_await withTimeout(fetch(), 2s);         // std::nullopt when 2 s pass first
//   SharedTask<List> t(fetch()); co_await t;            // several callers await one piece of work
//   auto v = co_await runInBackground([] { return blockingCall(); });  // off the UI thread
//   BackgroundWork work; work.start(save(), "[Rules] save"); work.pending();  // counted fireAndForget
//
// GCC 12: keep braced temporaries ({...}, initializer lists, aggregates) out of co_await
// expressions; build them in a named local first (see engine/method_channel.h).
//
// Everything here is for one thread (the one whose event loop runs the coroutines), except the
// body passed to runInBackground, which runs on a pool thread.
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <chrono>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tavix {

namespace async_detail {
// Logs "<tag> error: <what>" for an exception that nobody awaited.
void logEscaped(std::string_view tag, std::exception_ptr error) noexcept;

template <typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
}  // namespace async_detail

// A one-shot result that any number of coroutines may await. The first setValue/setException
// wins; later ones are ignored. Completing it resumes the waiters at once, in the order they began
// waiting; each waiter gets its own copy of the value (or the exception rethrown). Copies of an
// AsyncResult share one state.
template <typename T>
class AsyncResult {
    struct State {
        std::optional<async_detail::Stored<T>> value;
        std::exception_ptr error;
        bool done = false;
        std::vector<std::coroutine_handle<>> waiters;
    };

  public:
    AsyncResult() : state_(std::make_shared<State>()) {}

    bool isDone() const { return state_->done; }
    bool sameAs(const AsyncResult& other) const { return state_ == other.state_; }

    template <typename U = T>
    requires(!std::is_void_v<T> && std::is_constructible_v<T, U&&>) void setValue(U&& value) {
        if (state_->done) return;
        state_->value.emplace(std::forward<U>(value));
        complete();
    }
    void setValue() requires std::is_void_v<T> {
        if (state_->done) return;
        state_->value.emplace();
        complete();
    }
    void setException(std::exception_ptr error) {
        if (state_->done) return;
        state_->error = std::move(error);
        complete();
    }

    class Awaiter {
      public:
        explicit Awaiter(std::shared_ptr<State> state) : state_(std::move(state)) {}
        bool await_ready() const noexcept { return state_->done; }
        void await_suspend(std::coroutine_handle<> handle) { state_->waiters.push_back(handle); }
        T await_resume() const {
            if (state_->error) std::rethrow_exception(state_->error);
            if constexpr (!std::is_void_v<T>) return *state_->value;
        }

      private:
        std::shared_ptr<State> state_;
    };
    Awaiter operator co_await() const noexcept { return Awaiter(state_); }

  private:
    void complete() {
        auto keep = state_;  // a resumed waiter may drop the last other reference
        keep->done = true;
        auto waiters = std::move(keep->waiters);
        keep->waiters.clear();
        for (auto handle : waiters) handle.resume();
    }

    std::shared_ptr<State> state_;
};

// One piece of work that several callers may await; each gets a copy of its result, or its
// exception rethrown. An empty SharedTask (default-constructed) must not be awaited.
template <typename T>
class SharedTask {
  public:
    SharedTask() = default;
    explicit SharedTask(QCoro::Task<T>&& task) : result_(AsyncResult<T>()) {
        drive(std::move(task), *result_);
    }

    bool isValid() const { return result_.has_value(); }
    bool isDone() const { return result_ && result_->isDone(); }
    // True when both refer to the same piece of work.
    bool sameAs(const SharedTask& other) const {
        return result_ && other.result_ && result_->sameAs(*other.result_);
    }
    auto operator co_await() const noexcept { return result_->operator co_await(); }

  private:
    static QCoro::Task<> drive(QCoro::Task<T> task, AsyncResult<T> out) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await task;
                out.setValue();
            } else {
                out.setValue(co_await task);
            }
        } catch (...) {
            out.setException(std::current_exception());
        }
    }

    std::optional<AsyncResult<T>> result_;
};

// Runs the task to its end with nobody waiting. An exception that escapes it is logged as
// "<tag> error: <what>", e.g. fireAndForget(sync(), "[Rules] sync").
template <typename T>
void fireAndForget(QCoro::Task<T>&& task, std::string tag) {
    [](QCoro::Task<T> t, std::string label) -> QCoro::Task<> {
        try {
            co_await t;
        } catch (...) {
            async_detail::logEscaped(label, std::current_exception());
        }
    }(std::move(task), std::move(tag));
}

// Work started with fireAndForget and counted until it ends (a state object's background work, which
// tests wait to reach 0). The count is shared with the running work, so it may outlive the owner.
class BackgroundWork {
  public:
    void start(QCoro::Task<> task, std::string tag) {
        ++*count_;
        fireAndForget(
            [](QCoro::Task<> t, std::shared_ptr<int> counter) -> QCoro::Task<> {
                struct Done {
                    std::shared_ptr<int> c;
                    ~Done() { --*c; }
                } done{std::move(counter)};
                co_await t;
            }(std::move(task), count_),
            std::move(tag));
    }
    int pending() const { return *count_; }

  private:
    std::shared_ptr<int> count_ = std::make_shared<int>(0);
};

// Tells whether a QObject (a screen, a state object) still exists after a co_await. Take it
// before the first co_await and test it after every one:
//   AliveGuard alive(this);
//   auto data = co_await load();
//   if (!alive) co_return;
template <typename T>
class AliveGuard {
  public:
    explicit AliveGuard(T* object) : object_(object) {}
    bool isAlive() const { return !object_.isNull(); }
    explicit operator bool() const { return isAlive(); }
    T* get() const { return object_.data(); }
    T* operator->() const { return object_.data(); }

  private:
    QPointer<T> object_;
};

namespace async_detail {
template <typename T>
struct Outcome {
    std::optional<Stored<T>> value;
    std::exception_ptr error;
};

template <typename T>
QCoro::Task<Outcome<T>> capture(QCoro::Task<T> task) {
    Outcome<T> out;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            out.value.emplace();
        } else {
            out.value.emplace(co_await task);
        }
    } catch (...) {
        out.error = std::current_exception();
    }
    co_return out;
}
}  // namespace async_detail

// Waits for every task (they are already running). Results keep the order of the tasks. When any
// failed, the first failure in that order is rethrown, after all of them ended.
template <typename T>
requires(!std::is_void_v<T>) QCoro::Task<std::vector<T>> whenAll(std::vector<QCoro::Task<T>> tasks) {
    std::vector<T> results;
    results.reserve(tasks.size());
    std::exception_ptr first;
    for (auto& task : tasks) {
        try {
            results.push_back(co_await task);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
    co_return results;
}

QCoro::Task<> whenAll(std::vector<QCoro::Task<>> tasks);

template <typename... Ts>
requires(sizeof...(Ts) > 0 &&
         (!std::is_void_v<Ts> && ...)) QCoro::Task<std::tuple<Ts...>> whenAll(QCoro::Task<Ts>... tasks) {
    // Braced initialisers are evaluated left to right, so the tasks are awaited in order.
    std::tuple<async_detail::Outcome<Ts>...> outcomes{co_await async_detail::capture(std::move(tasks))...};
    std::exception_ptr first;
    std::apply([&](auto&... o) { ((first = first ? first : o.error), ...); }, outcomes);
    if (first) std::rethrow_exception(first);
    co_return std::apply([](auto&... o) { return std::tuple<Ts...>(std::move(*o.value)...); }, outcomes);
}

// Waits for the task at most `timeout`. Gives the result, or std::nullopt when the time ran out
// first; the work itself goes on (its later result or failure is dropped). A failure before the
// deadline is rethrown.
template <typename T>
requires(!std::is_void_v<T>) QCoro::Task<std::optional<T>> withTimeout(QCoro::Task<T> task,
                                                                       std::chrono::milliseconds timeout) {
    AsyncResult<std::optional<T>> result;
    [](QCoro::Task<T> t, AsyncResult<std::optional<T>> out) -> QCoro::Task<> {
        try {
            out.setValue(std::optional<T>(co_await t));
        } catch (...) {
            out.setException(std::current_exception());
        }
    }(std::move(task), result);
    if (result.isDone()) co_return co_await result;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [result]() mutable { result.setValue(std::optional<T>()); });
    timer.start(timeout);
    co_return co_await result;
}

// The same for work without a value: true when it ended in time.
QCoro::Task<bool> withTimeout(QCoro::Task<> task, std::chrono::milliseconds timeout);

// Runs a blocking function on Qt's global thread pool and resumes the caller on its own thread
// with the function's result; an exception thrown by the function is rethrown to the caller.
template <typename F>
auto runInBackground(F fn) -> QCoro::Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    using Out = async_detail::Outcome<R>;
    QFuture<Out> future = QtConcurrent::run([fn = std::move(fn)]() mutable {
        Out out;
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                out.value.emplace();
            } else {
                out.value.emplace(fn());
            }
        } catch (...) {
            out.error = std::current_exception();
        }
        return out;
    });
    Out out = co_await future;
    if (out.error) std::rethrow_exception(out.error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*out.value);
}

}  // namespace tavix
