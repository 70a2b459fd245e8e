#pragma once
// A bounded pool of connections made on demand by a factory.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "server/store/store.h"

namespace tavix::server {

class PooledStore : public Store {
  public:
    using Factory = std::function<std::unique_ptr<Connection>()>;
    PooledStore(Dialect d, int size, Factory f)
        : dialect_(d), size_(size < 1 ? 1 : size), factory_(std::move(f)) {}
    Dialect dialect() const override { return dialect_; }

    Lease acquire() override {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !idle_.empty() || open_ < size_; });
        if (!idle_.empty()) {
            auto c = std::move(idle_.back());
            idle_.pop_back();
            return Lease(this, std::move(c));
        }
        ++open_;
        lock.unlock();
        try {
            return Lease(this, factory_());
        } catch (...) {
            discarded();
            throw;
        }
    }

  protected:
    void release(std::unique_ptr<Connection> c) override {
        if (!c->healthy()) {
            c.reset();
            discarded();
            return;
        }
        {
            std::lock_guard lock(mutex_);
            idle_.push_back(std::move(c));
        }
        cv_.notify_one();
    }
    void discarded() override {
        {
            std::lock_guard lock(mutex_);
            --open_;
        }
        cv_.notify_one();
    }

  private:
    Dialect dialect_;
    int size_;
    Factory factory_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Connection>> idle_;
    int open_ = 0;
};

}  // namespace tavix::server
