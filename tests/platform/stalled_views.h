#pragma once
// A stand-in for what processes' memory shows: reads of one account's processes wait until the
// test lets them go, as with a FUSE file mapped over their arguments whose daemon is silent.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/linux/proc_dir.h"
#include "tests/platform/guard_test_util.h"

namespace tavix::testing_util {

class StalledViews {
  public:
    // Reads of the account's processes wait from now on.
    explicit StalledViews(uid_t account) {
        State& s = state();
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.account = account;
            s.letGo = false;
            s.held = s.reads = 0;
        }
        platform::SetProgramViewSource(Read);
    }
    // Lets the reads go, puts the system's source back and waits until the readers it held are free.
    ~StalledViews() {
        LetGo();
        platform::SetProgramViewSource(nullptr);
        WaitUntil([&] { return platform::BusyViewReaders(account()) == 0; }, std::chrono::seconds(10));
    }
    StalledViews(const StalledViews&) = delete;
    StalledViews& operator=(const StalledViews&) = delete;

    void LetGo() {
        State& s = state();
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.letGo = true;
        }
        s.released.notify_all();
    }
    // Reads waiting now.
    int Held() {
        std::lock_guard<std::mutex> lock(state().mutex);
        return state().held;
    }
    // Reads of the account's processes made so far.
    int Reads() {
        std::lock_guard<std::mutex> lock(state().mutex);
        return state().reads;
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable released;
        uid_t account = 0;
        bool letGo = true;
        int held = 0, reads = 0;
    };
    // Never freed: a reader may still be let go after the test.
    static State& state() {
        static auto* s = new State;
        return *s;
    }
    static uid_t account() {
        std::lock_guard<std::mutex> lock(state().mutex);
        return state().account;
    }
    static bool Read(int procFd, const std::string& dir, bool withArgs, std::size_t mappingLimit,
                     platform::ProgramView& out) {
        State& s = state();
        struct stat st {};
        if (::fstatat(procFd, dir.c_str(), &st, 0) == 0) {
            std::unique_lock<std::mutex> lock(s.mutex);
            if (st.st_uid == s.account) ++s.reads;
            if (st.st_uid == s.account && !s.letGo) {
                ++s.held;
                s.released.wait(lock, [&] { return s.letGo; });
                --s.held;
            }
        }
        return platform::ReadProgramView(procFd, dir, withArgs, mappingLimit, out);
    }
};

}  // namespace tavix::testing_util
