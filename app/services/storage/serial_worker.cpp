/*
 * Runs queued jobs one at a time on a single thread, in the order posted. The mutex guards the
 * queue and the stop flag, and the destructor sets that flag and joins after the queue has
 * drained.
 */
#include "app/services/storage/serial_worker.h"

#include <pthread.h>

namespace tavix::storage {

SerialWorker::SerialWorker(std::string name)
    : m_name(std::move(name)), m_context(std::make_unique<QObject>()) {
    m_thread = std::thread([this] { loop(); });
}

SerialWorker::~SerialWorker() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void SerialWorker::post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void SerialWorker::loop() {
    // Linux thread names hold 15 characters plus the terminator, and a longer one would be
    // refused.
    pthread_setname_np(pthread_self(), m_name.substr(0, 15).c_str());
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty()) return;  // stopping and drained
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // Run with the mutex released, so other threads, or the job itself, can post meanwhile.
        job();
    }
}

}  // namespace tavix::storage
