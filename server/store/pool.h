#pragma once
// Two bounded sets of connections made on demand by a factory: one for reads, one for the rest
// (see StoreUse), so that readers never queue behind writers.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "server/store/store.h"

namespace tavix::server {

class PooledStore : public Store {
  public:
    using Factory = std::function<std::unique_ptr<Connection>()>;
    PooledStore(Dialect d, int readSize, int writeSize, Factory f) : dialect_(d), factory_(std::move(f)) {
        sets_[0].size = readSize < 1 ? 1 : readSize;
        sets_[1].size = writeSize < 1 ? 1 : writeSize;
    }
    Dialect dialect() const override { return dialect_; }

    Lease acquire() override {
        const int k = currentStoreUse() == StoreUse::Read ? 0 : 1;
        Set& set = sets_[k];
        std::unique_lock lock(mutex_);
        // Nor is a new connection opened then: that waits on the database.
        if (NoWaitScope::active() && set.idle.empty()) throw LeaseUnavailable{set.open >= set.size};
        set.cv.wait(lock, [&] { return !set.idle.empty() || set.open < set.size; });
        if (!set.idle.empty()) {
            auto c = std::move(set.idle.back());
            set.idle.pop_back();
            lock.unlock();
            try {
                return Lease(this, revive(std::move(c), k), k);
            } catch (...) {
                discarded(k);
                throw;
            }
        }
        ++set.open;
        lock.unlock();
        try {
            return Lease(this, factory_(), k);
        } catch (...) {
            discarded(k);
            throw;
        }
    }

  protected:
    // An idle connection about to be leased again; the store may check it and replace a broken one.
    virtual std::unique_ptr<Connection> revive(std::unique_ptr<Connection> c, int set) {
        (void)set;
        return c;
    }
    std::unique_ptr<Connection> make() { return factory_(); }

    void release(std::unique_ptr<Connection> c, int k) override {
        if (!c->healthy()) {
            c.reset();
            discarded(k);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            sets_[k].idle.push_back(std::move(c));
        }
        sets_[k].cv.notify_one();
    }
    void discarded(int k) override {
        {
            std::lock_guard lock(mutex_);
            --sets_[k].open;
        }
        sets_[k].cv.notify_one();
    }

  private:
    struct Set {
        int size = 1;
        int open = 0;
        std::vector<std::unique_ptr<Connection>> idle;
        std::condition_variable cv;
    };
    Dialect dialect_;
    Factory factory_;
    std::mutex mutex_;
    Set sets_[2];
};

}  // namespace tavix::server
