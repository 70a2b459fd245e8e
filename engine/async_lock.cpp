#include "engine/async_lock.h"

#include <QMetaObject>
#include <QObject>

namespace tavix {

AsyncLock::Guard& AsyncLock::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        m_lock = other.m_lock;
        other.m_lock = nullptr;
    }
    return *this;
}

void AsyncLock::Guard::unlock() {
    if (AsyncLock* lock = m_lock) {
        m_lock = nullptr;
        lock->release();
    }
}

bool AsyncLock::LockAwaiter::await_ready() noexcept {
    // Free and nobody queued: take it without suspending. Queued waiters keep their turn.
    if (!m_lock->m_locked && m_lock->m_waiters.empty()) {
        m_lock->m_locked = true;
        return true;
    }
    return false;
}

void AsyncLock::LockAwaiter::await_suspend(std::coroutine_handle<> handle) {
    m_lock->m_waiters.push_back(handle);
}

AsyncLock::AsyncLock() : m_context(std::make_unique<QObject>()) {}

AsyncLock::~AsyncLock() = default;

AsyncLock::Guard AsyncLock::tryLock() {
    if (m_locked || !m_waiters.empty()) return Guard();
    m_locked = true;
    return Guard(this);
}

void AsyncLock::release() {
    if (m_waiters.empty()) {
        m_locked = false;
        return;
    }
    // Ownership passes to the first waiter now (m_locked stays set), so nobody can barge in
    // between; it runs on the next turn of the event loop.
    std::coroutine_handle<> next = m_waiters.front();
    m_waiters.pop_front();
    QMetaObject::invokeMethod(
        m_context.get(), [next] { next.resume(); }, Qt::QueuedConnection);
}

}  // namespace tavix
