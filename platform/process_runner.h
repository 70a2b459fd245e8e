#pragma once
// Runs a program by absolute path with an argument vector (never through a shell) and waits for it.
#include <chrono>
#include <string>
#include <vector>

namespace tavix::platform {

struct ProcessRequest {
    std::string program;  // absolute path
    std::vector<std::string> args;
    std::chrono::milliseconds timeout{30000};
    std::size_t outputCap = 1 << 20;  // bytes kept of stdout and of stderr each
};

struct ProcessResult {
    bool started = false;   // false: the program could not be started (see failure)
    bool timedOut = false;  // killed after the timeout
    int exitCode = -1;      // exit status when it exited normally
    int signal = 0;         // terminating signal, 0 when it exited
    std::string output;
    std::string error;
    std::string failure;  // why it did not start

    bool succeeded() const { return started && !timedOut && signal == 0 && exitCode == 0; }
};

class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    // Blocks until the program ends or times out; call it off the UI thread.
    virtual ProcessResult run(const ProcessRequest& request) = 0;
};

// The real runner (posix_spawn, stdin from /dev/null, stdout and stderr captured).
ProcessRunner& systemProcessRunner();

}  // namespace tavix::platform
