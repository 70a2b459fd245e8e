/*
 * Keeps the text of a hosts file in a string and answers with errno values, so that code under
 * test can meet a missing file or a failing read or write. A test sets the text or an error, runs
 * the code and then looks at the content and the write count; one mutex guards all of this. Cache
 * flushes are counted separately in an atomic.
 */
#pragma once
// An in-memory hosts file and a counting resolver cache for tests.
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include "platform/hosts_file.h"

namespace tavix::platform {

class FakeHostsFile final : public HostsFile {
  public:
    explicit FakeHostsFile(std::string content = {}, bool exists = true)
        : content_(std::move(content)), exists_(exists) {}

    // A set read error wins over a missing file. On either failure out is left as it was.
    int Read(std::string& out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++reads_;
        if (readError_) return readError_;
        if (!exists_) return ENOENT;
        out = content_;
        return 0;
    }
    // Attempts are counted before the checks, so failed ones show in Writes() too. A missing file
    // is not created here: ENOENT comes back until SetContent makes it exist.
    int Replace(std::string_view content) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++writes_;
        if (!exists_) return ENOENT;
        if (writeError_) return writeError_;
        content_ = std::string(content);
        return 0;
    }

    std::string Content() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return content_;
    }
    void SetContent(std::string content) {
        std::lock_guard<std::mutex> lock(mutex_);
        content_ = std::move(content);
        exists_ = true;
    }
    // The error stays in force for every later read until 0 is set.
    void SetReadError(int e) {
        std::lock_guard<std::mutex> lock(mutex_);
        readError_ = e;
    }
    void SetWriteError(int e) {
        std::lock_guard<std::mutex> lock(mutex_);
        writeError_ = e;
    }
    int Writes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return writes_;
    }

  private:
    mutable std::mutex mutex_;
    std::string content_;
    bool exists_;
    int readError_ = 0;
    int writeError_ = 0;
    int reads_ = 0;
    int writes_ = 0;
};

class FakeDnsCache final : public DnsCache {
  public:
    void Flush() override { ++flushes; }
    std::atomic<int> flushes{0};
};

}  // namespace tavix::platform
