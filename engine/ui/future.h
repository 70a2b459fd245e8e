#pragma once
// An awaitable result that may never come: pages and overlays complete with a value, dismissal
// completes with none. Await it from a QCoro task, or attach a callback with then().
#include <QObject>
#include <QPointer>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tavix::ui {

template <typename T>
class Future;

namespace detail {
template <typename T>
struct FutureState {
    bool done = false;
    std::optional<T> value;
    std::vector<std::coroutine_handle<>> waiters;
    std::vector<std::function<void(const std::optional<T>&)>> callbacks;

    void finish(std::optional<T> v) {
        if (done) return;
        done = true;
        value = std::move(v);
        // Take the lists first: a resumed waiter may attach new callbacks or drop the last reference.
        auto ws = std::move(waiters);
        auto cbs = std::move(callbacks);
        waiters.clear();
        callbacks.clear();
        for (auto& cb : cbs) cb(value);
        for (auto h : ws) h.resume();
    }
};
}  // namespace detail

// The completing side. Completes at most once; later calls are ignored. A promise dropped
// without completing leaves its future pending (owners complete with none on teardown).
template <typename T>
class Promise {
  public:
    Promise() : state_(std::make_shared<detail::FutureState<T>>()) {}
    Future<T> future() const { return Future<T>(state_); }
    void complete(T value) const {
        auto keep = state_;
        keep->finish(std::optional<T>(std::move(value)));
    }
    void completeWith(std::optional<T> value) const {
        auto keep = state_;
        keep->finish(std::move(value));
    }
    void dismiss() const {
        auto keep = state_;
        keep->finish(std::nullopt);
    }
    // Completes with none once owner's children are gone (at once without an owner): for objects
    // torn down with owner, whose waiters must not run among widgets half destroyed. Owner is
    // being destroyed, or about to be: the completion comes with a last child of owner.
    void dismissAfterChildrenOf(QObject* owner) const {
        auto keep = state_;
        if (keep->done) return;
        if (!owner) {
            keep->finish(std::nullopt);
            return;
        }
        // A child added while owner deletes its children is deleted after all the others.
        auto* last = new QObject(owner);
        QObject::connect(last, &QObject::destroyed, [keep] { keep->finish(std::nullopt); });
    }
    bool isDone() const { return state_->done; }

  private:
    std::shared_ptr<detail::FutureState<T>> state_;
};

template <typename T>
class Future {
  public:
    Future() = default;  // an empty future counts as already dismissed
    explicit Future(std::shared_ptr<detail::FutureState<T>> s) : state_(std::move(s)) {}

    bool isDone() const { return !state_ || state_->done; }
    std::optional<T> result() const { return state_ ? state_->value : std::nullopt; }

    // Runs fn once with the result; at once when already done. With a context object the
    // callback is skipped when the context is gone by then.
    void then(std::function<void(const std::optional<T>&)> fn) const {
        if (isDone()) {
            fn(result());
            return;
        }
        state_->callbacks.push_back(std::move(fn));
    }
    void then(QObject* context, std::function<void(const std::optional<T>&)> fn) const {
        QPointer<QObject> guard(context);
        then([guard, fn = std::move(fn)](const std::optional<T>& v) {
            if (guard) fn(v);
        });
    }

    // Awaitable: co_await gives std::optional<T>.
    bool await_ready() const noexcept { return isDone(); }
    void await_suspend(std::coroutine_handle<> h) const { state_->waiters.push_back(h); }
    std::optional<T> await_resume() const { return result(); }

    // A future whose result is converted by fn.
    template <typename U>
    Future<U> map(std::function<std::optional<U>(const std::optional<T>&)> fn) const {
        Promise<U> p;
        then([p, fn = std::move(fn)](const std::optional<T>& v) { p.completeWith(fn(v)); });
        return p.future();
    }

  private:
    std::shared_ptr<detail::FutureState<T>> state_;
};

}  // namespace tavix::ui
