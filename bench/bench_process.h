#pragma once
// Shared by the benchmarks that run the app's stores in this process: a wall clock that stands
// still at one afternoon while monotonic time runs, and the process set up once (its Qt
// application, that clock, and private data folders under /tmp that go at exit).
#include <QCoreApplication>

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/clock.h"

namespace benchprocess {

// 18 June 2025, 14:00 local time.
class FixedClock final : public tavix::Clock {
  public:
    std::int64_t nowMicros() const override { return tavix::fromLocalTime(2025, 6, 18, 14, 0, 0) * 1000000; }
    std::int64_t monotonicNanos() const override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

// Makes the Qt application called `name`, installs the fixed clock and a new folder
// /tmp/<prefix>-XXXXXX (removed at exit), with APPDATA at <folder>/<appData> and the documents in
// <folder>/documents; gives the folder. Once per process.
inline std::filesystem::path startProcess(const char* name, const std::string& prefix,
                                          const std::filesystem::path& appData = {}) {
    static int argc = 1;
    static std::string programName = name;
    static char* argv[] = {programName.data(), nullptr};
    new QCoreApplication(argc, argv);
    static FixedClock clock;
    tavix::Clock::setInstance(&clock);
    static std::filesystem::path root;
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    root = mkdtemp(pattern.data());
    setenv("APPDATA", (appData.empty() ? root : root / appData).c_str(), 1);
    setenv("XDG_DOCUMENTS_DIR", (root / "documents").c_str(), 1);
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    });
    return root;
}

}  // namespace benchprocess
