#pragma once
// One background thread that runs jobs in the order they were given, for disk work that must not
// hold up the UI thread. `co_await worker.run(fn)` runs fn there and resumes the awaiting
// coroutine on the thread that created the worker (through its event loop), giving fn's result or
// rethrowing its exception. Await only from that thread.
#include <QMetaObject>
#include <QObject>

#include <condition_variable>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace tavix::storage {

class SerialWorker {
  public:
    explicit SerialWorker(std::string name);
    // Runs every job already given, then stops the thread.
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    // Queues a job for the thread (callable from any thread).
    void post(std::function<void()> job);
    // Object whose thread receives completions.
    QObject* context() const { return m_context.get(); }

    template <class Fn>
    class JobAwaiter {
      public:
        using Result = std::invoke_result_t<Fn&>;
        JobAwaiter(SerialWorker* worker, Fn fn) : m_worker(worker), m_fn(std::move(fn)) {}
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) {
            QObject* context = m_worker->context();
            m_worker->post([this, handle, context] {
                try {
                    if constexpr (std::is_void_v<Result>) {
                        m_fn();
                    } else {
                        m_value.emplace(m_fn());
                    }
                } catch (...) {
                    m_error = std::current_exception();
                }
                QMetaObject::invokeMethod(
                    context, [handle] { handle.resume(); }, Qt::QueuedConnection);
            });
        }
        Result await_resume() {
            if (m_error) std::rethrow_exception(m_error);
            if constexpr (!std::is_void_v<Result>) return std::move(*m_value);
        }

      private:
        struct Empty {};
        SerialWorker* m_worker;
        Fn m_fn;
        std::conditional_t<std::is_void_v<Result>, std::optional<Empty>, std::optional<Result>> m_value;
        std::exception_ptr m_error;
    };

    template <class Fn>
    JobAwaiter<std::decay_t<Fn>> run(Fn&& fn) {
        return JobAwaiter<std::decay_t<Fn>>(this, std::forward<Fn>(fn));
    }

  private:
    void loop();

    std::string m_name;
    std::unique_ptr<QObject> m_context;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace tavix::storage
