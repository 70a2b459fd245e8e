// A small program that the guard's tests and benchmarks copy under the names a policy blocks.
//   guard_probe lead-exits             its first thread ends while a second one runs on (for ever)
//   guard_probe write FILE [PAUSE_US]  from the start of main on, appends a line with the monotonic
//                                      time in nanoseconds to FILE, then pauses (1,000 us unless
//                                      told; 0: none), for ever
// Built statically and without sanitizers, so that its own code starts right after the exec.
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void* SleepForEver(void*) {
    while (true) ::pause();
    return nullptr;
}

int LeadExits() {
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, SleepForEver, nullptr) != 0) return 2;
    ::pthread_exit(nullptr);
}

int Write(const char* file, long pauseMicros) {
    const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return 3;
    const timespec pause{pauseMicros / 1000000, (pauseMicros % 1000000) * 1000};
    while (true) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        char line[32];
        const int n = std::snprintf(line, sizeof line, "%lld\n",
                                    static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        if (::write(fd, line, static_cast<size_t>(n)) != n) return 4;
        if (pauseMicros > 0) ::nanosleep(&pause, nullptr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "write") == 0)
        return Write(argv[2], argc >= 4 ? std::strtol(argv[3], nullptr, 10) : 1000);
    if (argc >= 2 && std::strcmp(argv[1], "lead-exits") == 0) return LeadExits();
    std::fprintf(stderr, "usage: guard_probe lead-exits | write FILE [PAUSE_US]\n");
    return 1;
}
