#pragma once
// The state objects that hold an account's data in memory register a reset here. When another
// account signs in and the local stores are wiped, the account sync runs every reset before
// anything is pulled or pushed, so nothing of the previous account stays in memory to be synced to
// the new one.
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>

namespace tavix {

class AccountSwitch {
  public:
    using Reset = std::function<QCoro::Task<>()>;

    // Registers a reset; the handle removes it again.
    static std::uint64_t add(Reset reset);
    static void remove(std::uint64_t handle);
    // Runs every registered reset in registration order, each to its end. A reset that throws is
    // logged and the others still run.
    static QCoro::Task<> resetAll();

    // Marks a switch under way: from the start of the wipe until every reset has run.
    class Switching {
      public:
        Switching();
        ~Switching();
        Switching(const Switching&) = delete;
        Switching& operator=(const Switching&) = delete;
    };
    // True from the start of a wipe for another account until every reset has run.
    static bool underWay();
    // False while a switch is under way, or while the local data is recorded as another account's
    // than the signed-in one: nothing held locally may then be sent to the cloud.
    static bool syncAllowed();
};

}  // namespace tavix
