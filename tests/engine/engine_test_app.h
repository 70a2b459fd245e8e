#pragma once
// Helpers for engine tests that run coroutines on an event loop.
#include <QCoreApplication>

#include "engine/async.h"

namespace tavix::enginetest {

inline void ensureCoreApp() {
    if (QCoreApplication::instance()) return;
    static int argc = 1;
    static char name[] = "engine_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

// Runs the event loop until the task ends; its exception is rethrown here (QCoro::waitFor alone
// would wait forever on a task that throws).
template <typename T>
T wait(QCoro::Task<T> task) {
    auto outcome = QCoro::waitFor(async_detail::capture(std::move(task)));
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome.value);
}

}  // namespace tavix::enginetest
