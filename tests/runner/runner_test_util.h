/*
 * Helpers that give a test its own files, environment and time. The folder and environment objects
 * undo their work in their destructors, so a test's scope sets how long each lasts. Overrides of
 * the same variable must end in reverse order, as nested scopes do, to bring back the first value.
 */
#pragma once
// Small helpers of the desktop program's tests: temporary folders, environment overrides, a clock
// that only moves when told.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/clock.h"

namespace tavix::runner::testing {

namespace fs = std::filesystem;

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "tavix-runner-XXXXXX").string();
        char* made = ::mkdtemp(tmpl.data());
        // mkdtemp replaces the X's in tmpl in place; on failure it returns null and the path stays
        // empty.
        path_ = made ? fs::path(made) : fs::path();
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& rel) const { return path_ / rel; }

  private:
    fs::path path_;
};

inline void WriteFile(const fs::path& path, const std::string& content, bool executable = false) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the mode changes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    if (executable) ::chmod(path.c_str(), 0755);
}

inline std::string ReadFile(const fs::path& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets (or unsets) an environment variable for the object's life.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // Copied, since setenv may invalidate the pointer from getenv.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// Wall and monotonic time that move only when the test says so.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(std::int64_t wallMicros = 1'767'225'600'000'000)  // 2026-01-01T00:00:00Z
        : wall_(wallMicros) {}
    std::int64_t nowMicros() const override { return wall_.load(); }
    std::int64_t monotonicNanos() const override { return mono_.load(); }
    void advanceMillis(std::int64_t ms) {
        // Microseconds here, nanoseconds below: 1500 ms adds 1'500'000 and 1'500'000'000.
        wall_ += ms * 1000;
        mono_ += ms * 1'000'000;
    }
    // Monotonic time stays put, as when a system clock is reset.
    void setWallMicros(std::int64_t us) { wall_ = us; }

  private:
    std::atomic<std::int64_t> wall_;
    std::atomic<std::int64_t> mono_{1'000'000'000'000};
};

}  // namespace tavix::runner::testing
