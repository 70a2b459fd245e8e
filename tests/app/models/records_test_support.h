#pragma once
// Helpers for the record tests: a settable clock and a scoped time zone.
#include "app/utils/date_time.h"
#include "common/clock.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace tavix::testing {

class SettableClock final : public Clock {
  public:
    std::int64_t nowMicros() const override { return micros; }
    std::int64_t monotonicNanos() const override { return micros * 1000; }
    std::int64_t micros = 0;
};

// Installs a clock standing at the given instant for the scope.
class ScopedClock {
  public:
    explicit ScopedClock(const DateTime& at) {
        clock_.micros = at.microsecondsSinceEpoch();
        Clock::setInstance(&clock_);
    }
    ~ScopedClock() { Clock::setInstance(nullptr); }
    void set(const DateTime& at) { clock_.micros = at.microsecondsSinceEpoch(); }

  private:
    SettableClock clock_;
};

// Sets TZ for the scope and restores the previous value.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        setenv("TZ", tz, 1);
        reloadTimeZone();
    }
    ~ScopedTimeZone() {
        if (previous_) {
            setenv("TZ", previous_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        reloadTimeZone();
    }

  private:
    std::optional<std::string> previous_;
};

}  // namespace tavix::testing
