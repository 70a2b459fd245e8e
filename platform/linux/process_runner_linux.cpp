/*
 * Runs a program to completion, capturing its two output streams through pipes under one deadline.
 * run() spawns the child, drains both pipes until they close or time runs out, then reaps the
 * child and records its exit code or signal. A failure before the child starts goes into
 * result.failure with started left unset. The deadline covers reading and waiting together, and a
 * child that outlives it is killed.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process_runner.h"

extern char** environ;

namespace tavix::platform {

namespace {

class PosixProcessRunner final : public ProcessRunner {
public:
    ProcessResult run(const ProcessRequest& request) override {
        ProcessResult result;
        // posix_spawn does no PATH search, so a bare name would be looked up in the current
        // directory.
        if (request.program.empty() || request.program.front() != '/') {
            result.failure = "program must be an absolute path";
            return result;
        }
        int outPipe[2], errPipe[2];
        // O_CLOEXEC keeps the original pipe descriptors out of the new program; the copies made by
        // dup2 on 1 and 2 lose the flag and stay open.
        if (pipe2(outPipe, O_CLOEXEC) != 0) {
            result.failure = std::strerror(errno);
            return result;
        }
        if (pipe2(errPipe, O_CLOEXEC) != 0) {
            result.failure = std::strerror(errno);
            close(outPipe[0]);
            close(outPipe[1]);
            return result;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // Blocked and ignored signals survive exec, so the child gets an empty mask and default
        // handlers instead of this process's settings.
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        // The pointers borrow from request, which must stay unchanged until posix_spawn returns.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(request.program.c_str()));
        for (const auto& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);

        pid_t pid = -1;
        int rc = posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        // While the parent holds a write end, read can never report end of file and the loop below
        // would run to the deadline.
        close(outPipe[1]);
        close(errPipe[1]);
        // posix_spawn returns the error number itself, so errno is not consulted.
        if (rc != 0) {
            result.failure = std::strerror(rc);
            close(outPipe[0]);
            close(errPipe[0]);
            return result;
        }
        result.started = true;

        const auto deadline = std::chrono::steady_clock::now() + request.timeout;
        pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
        std::string* sinks[2] = {&result.output, &result.error};
        int open = 2;
        char buf[4096];
        while (open > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            // Durations are cut to whole milliseconds, so 0.6 ms left counts as expired.
            if (left.count() <= 0) {
                result.timedOut = true;
                break;
            }
            int n = poll(fds, 2, static_cast<int>(left.count()));
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t got = read(fds[i].fd, buf, sizeof buf);
                if (got > 0) {
                    // Bytes past the cap are read but dropped, so the child never blocks on a full
                    // pipe. With a cap of 5000 and 4096 stored, a 4096-byte read appends 904. The
                    // inner min keeps the unsigned subtraction from wrapping.
                    std::size_t room = request.outputCap - std::min(request.outputCap, sinks[i]->size());
                    sinks[i]->append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
                } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                    close(fds[i].fd);
                    // poll skips negative descriptors, so the other stream can go on alone.
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        for (auto& f : fds)
            if (f.fd >= 0) close(f.fd);
        if (result.timedOut) kill(pid, SIGKILL);

        int status = 0;
        while (true) {
            if (!result.timedOut) {
                // Output closed; the child may still run (it closed its streams). Wait with the deadline.
                pid_t w = waitpid(pid, &status, WNOHANG);
                if (w == pid) break;
                if (w < 0 && errno != EINTR) break;
                if (std::chrono::steady_clock::now() >= deadline) {
                    result.timedOut = true;
                    kill(pid, SIGKILL);
                    // The next pass takes the blocking branch, which reaps the killed child.
                    continue;
                }
                usleep(2000);
            } else {
                if (waitpid(pid, &status, 0) >= 0 || errno != EINTR) break;
            }
        }
        if (WIFEXITED(status)) {
            result.exitCode = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            result.signal = WTERMSIG(status);
        }
        return result;
    }
};

}  // namespace

ProcessRunner& systemProcessRunner() {
    static PosixProcessRunner runner;
    return runner;
}

}  // namespace tavix::platform
