#pragma once
// A clock whose time moves only when the test says so, and the same clock installed as the
// process-wide one for a scope.
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>

#include "common/clock.h"

namespace tavix::testsupport {

// Anything that tells its instant as microseconds since the epoch (the app's DateTime).
template <typename T>
concept EpochInstant = requires(const T& t) {
    { t.microsecondsSinceEpoch() } -> std::convertible_to<std::int64_t>;
};

// Wall and monotonic time that move only when told; safe to read from other threads.
//
// advance() moves both. set() moves only the wall time, as when the user changes the computer's
// clock, unless the monotonic time follows the wall time (it then reads wall time * 1000, so a set()
// moves it too, also backwards).
class ManualClock : public Clock {
  public:
    enum class Monotonic { Own, FollowsWall };
    static constexpr std::int64_t kStartMicros = 1'767'225'600'000'000;  // 2026-01-01T00:00:00Z

    explicit ManualClock(std::int64_t wallMicros = kStartMicros, Monotonic monotonic = Monotonic::Own)
        : wall_(wallMicros), followsWall_(monotonic == Monotonic::FollowsWall) {}
    explicit ManualClock(Monotonic monotonic) : ManualClock(kStartMicros, monotonic) {}

    std::int64_t nowMicros() const override { return wall_.load(); }
    std::int64_t monotonicNanos() const override { return followsWall_ ? wall_.load() * 1000 : mono_.load(); }

    std::int64_t micros() const { return wall_.load(); }
    void setMicros(std::int64_t us) { wall_ = us; }
    void setMillis(std::int64_t ms) { setMicros(ms * 1000); }
    template <EpochInstant T>
    void set(const T& at) {
        setMicros(at.microsecondsSinceEpoch());
    }

    void advance(std::chrono::microseconds d) {
        wall_ += d.count();
        mono_ += d.count() * 1000;
    }
    void advanceMillis(std::int64_t ms) { advance(std::chrono::milliseconds(ms)); }

  private:
    std::atomic<std::int64_t> wall_;
    std::atomic<std::int64_t> mono_{1'000'000'000'000};
    const bool followsWall_;
};

// A ManualClock that is Clock::instance() for its life.
class ScopedClock : public ManualClock {
  public:
    explicit ScopedClock(std::int64_t wallMicros = kStartMicros) : ManualClock(wallMicros) {
        Clock::setInstance(this);
    }
    template <EpochInstant T>
    explicit ScopedClock(const T& at) : ScopedClock(at.microsecondsSinceEpoch()) {}
    ~ScopedClock() override { Clock::setInstance(nullptr); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace tavix::testsupport
