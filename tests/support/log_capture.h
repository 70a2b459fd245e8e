#pragma once
// Debug lines captured instead of printed, for a scope: tests look at them, and tests that expect
// lines keep them out of the output.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace tavix::testsupport {

class LogCapture {
  public:
    LogCapture() {
        log::setSink([](std::string_view line,
                        void* self) { static_cast<LogCapture*>(self)->lines.emplace_back(line); },
                     this);
    }
    ~LogCapture() { stop(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Prints again from now on; the lines captured so far stay.
    void stop() {
        if (!active_) return;
        active_ = false;
        log::setSink(nullptr, nullptr);
    }

    bool contains(std::string_view part) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }

    // Appended under the log's own lock; read them once the code that logs has stopped.
    std::vector<std::string> lines;

  private:
    bool active_ = true;
};

}  // namespace tavix::testsupport
