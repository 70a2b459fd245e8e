#pragma once
// Statement texts built once per query shape (table, columns, filters, order) and kept for the life
// of the server, so that a request of a known shape only binds its values. At most `limit` shapes are
// kept; texts of shapes past that are built for each request.
#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace tavix::server {

class ShapeCache {
  public:
    explicit ShapeCache(std::size_t limit = 4096) : limit_(limit) {}

    // The text for the key: build() the first time, then the kept text. A text that is not kept is
    // built into scratch.
    template <class Build>
    const std::string& text(const std::string& key, std::string& scratch, Build&& build) {
        {
            std::shared_lock lock(mutex_);
            if (auto it = texts_.find(key); it != texts_.end()) return it->second;
        }
        scratch = build();
        std::unique_lock lock(mutex_);
        if (texts_.size() >= limit_) return scratch;
        // Entries are never removed, so the reference stays valid.
        return texts_.try_emplace(key, std::move(scratch)).first->second;
    }

    std::size_t size() const {
        std::shared_lock lock(mutex_);
        return texts_.size();
    }

  private:
    std::size_t limit_;
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, std::string> texts_;
};

}  // namespace tavix::server
