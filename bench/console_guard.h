#pragma once
// Shared by the benchmarks of the real guard: the guard in console mode on temporary roots (its
// ProgramData, hosts file and run folder under one folder), and children that run as a spare user.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace benchguard {

namespace fs = std::filesystem;

inline fs::path GuardProgram() {
    if (const char* bin = std::getenv("TAVIX_BIN_DIR"); bin && *bin) return fs::path(bin) / "tavix_guard";
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "tavix_guard";
}

inline const char* SleepProgram() {
    return ::access("/usr/bin/sleep", X_OK) == 0 ? "/usr/bin/sleep" : "/bin/sleep";
}

// Drops every group and becomes the user; ends the process when it cannot.
inline void BecomeUser(uid_t user) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
        ::setresuid(user, user, user) != 0)
        ::_exit(1);
}

// A child that runs body and ends; it is killed when this process ends.
inline pid_t ForkChild(const std::function<void()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        body();
        ::_exit(0);
    }
    return pid;
}

// The load average over the last minute, or -1.
inline double LoadAverage() {
    double load = -1;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

class ConsoleGuard {
  public:
    // Makes the roots under the temporary folder, in <name>-<pid>, open to every user; program is the
    // guard to run.
    explicit ConsoleGuard(const std::string& name, fs::path program = GuardProgram())
        : root_(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))),
          program_(std::move(program)) {
        fs::create_directories(root_ / "pd");
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        std::ofstream(root_ / "hosts") << "127.0.0.1 localhost\n";
    }
    ~ConsoleGuard() {
        stop();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    ConsoleGuard(const ConsoleGuard&) = delete;
    ConsoleGuard& operator=(const ConsoleGuard&) = delete;

    const fs::path& root() const { return root_; }
    // Runs the guard through this program and its arguments (the guard's own command line follows
    // them), with these variables added to its environment.
    void setWrapper(std::vector<std::string> wrapper, std::vector<std::string> extraEnv) {
        wrapper_ = std::move(wrapper);
        extraEnv_ = std::move(extraEnv);
    }
    fs::path socket() const { return root_ / "run" / "TavixGuard.sock"; }
    pid_t pid() const { return pid_; }

    // Starts the guard (its output to /dev/null, and its errors too when quietErrors) and waits up
    // to five seconds for its socket; false when it did not start.
    bool start(bool quietErrors) {
        int in[2];
        if (::pipe(in) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        if (quietErrors) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args = wrapper_;
        args.push_back(program_.string());
        args.push_back("console");
        std::vector<std::string> env = {"ProgramData=" + (root_ / "pd").string(),
                                        "TAVIX_HOSTS_FILE=" + (root_ / "hosts").string(),
                                        "TAVIX_RUN_DIR=" + (root_ / "run").string()};
        env.insert(env.end(), extraEnv_.begin(), extraEnv_.end());
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const bool started =
            posix_spawn(&pid_, args.front().c_str(), &fa, nullptr, argv.data(), envp.data()) == 0;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        if (!started) {
            ::close(in[1]);
            pid_ = -1;
            return false;
        }
        input_ = in[1];
        for (int i = 0; i < 500 && !fs::exists(socket()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return true;
    }

    // Asks the guard to stop (a line on its input) and waits until it has.
    void stop() {
        if (input_ < 0) return;
        ssize_t ignored = ::write(input_, "\n", 1);
        (void)ignored;
        ::close(input_);
        input_ = -1;
        ::waitpid(pid_, nullptr, 0);
    }

  private:
    fs::path root_;
    fs::path program_;
    std::vector<std::string> wrapper_, extraEnv_;
    pid_t pid_ = -1;
    int input_ = -1;
};

}  // namespace benchguard
