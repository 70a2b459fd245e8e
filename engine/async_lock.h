#pragma once
// An asynchronous mutex for coroutines on one thread's event loop.
//
//   auto guard = co_await lock.lock();   // suspends while another holder is inside
//   ...                                   // released when guard goes out of scope
//
// Waiters get the lock in the order they asked for it (FIFO); an unlock hands it straight to the
// next waiter, whose resumption is posted to the event loop of the thread that created the lock,
// so no caller ever runs another's continuation inside its own call stack and no nested event
// loop is needed. Use one lock from one thread only.
#include <coroutine>
#include <cstddef>
#include <deque>
#include <memory>

class QObject;

namespace tavix {

class AsyncLock {
  public:
    // Holds the lock until destroyed, moved from or unlocked explicitly.
    class Guard {
      public:
        Guard() = default;
        Guard(Guard&& other) noexcept : m_lock(other.m_lock) { other.m_lock = nullptr; }
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }
        void unlock();
        bool ownsLock() const { return m_lock != nullptr; }

      private:
        friend class AsyncLock;
        explicit Guard(AsyncLock* lock) : m_lock(lock) {}
        AsyncLock* m_lock = nullptr;
    };

    class LockAwaiter {
      public:
        bool await_ready() noexcept;
        void await_suspend(std::coroutine_handle<> handle);
        Guard await_resume() noexcept { return Guard(m_lock); }

      private:
        friend class AsyncLock;
        explicit LockAwaiter(AsyncLock* lock) : m_lock(lock) {}
        AsyncLock* m_lock;
    };

    AsyncLock();
    ~AsyncLock();
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;

    // Awaitable that gives a Guard once the lock is held by the caller.
    [[nodiscard]] LockAwaiter lock() { return LockAwaiter(this); }
    // Takes the lock when free; an empty guard otherwise.
    [[nodiscard]] Guard tryLock();

    bool isLocked() const { return m_locked; }
    std::size_t waiterCount() const { return m_waiters.size(); }

  private:
    void release();

    bool m_locked = false;
    std::deque<std::coroutine_handle<>> m_waiters;
    std::unique_ptr<QObject> m_context;  // resumptions are posted to its thread
};

}  // namespace tavix
