#pragma once
// Waiting for coroutines and for conditions from a test, on the Qt event loop of the test program.
#include <errno.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

namespace tavix::testsupport {

// A QCoreApplication for programs that do not make their own (named after the test program).
inline void ensureCoreApp() {
    if (QCoreApplication::instance()) return;
    static int argc = 1;
    static char* argv[] = {program_invocation_short_name, nullptr};
    static QCoreApplication app(argc, argv);
}

// Runs the event loop until the task ends and returns its value, or rethrows what it threw.
// (QCoro::waitFor alone would wait forever on a task that throws.)
template <typename T>
T runSync(QCoro::Task<T>& task) {
    ensureCoreApp();
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
    auto wrapper = [&]() -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await task;
                value.emplace();
            } else {
                value.emplace(co_await task);
            }
        } catch (...) {
            error = std::current_exception();
        }
    };
    QCoro::waitFor(wrapper());
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
}
template <typename T>
T runSync(QCoro::Task<T>&& task) {
    return runSync(task);
}

// Runs the event loop until the condition holds; false when the deadline passed first (it only
// stops a hung test, nothing measures it).
template <typename Condition>
bool runUntil(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(120)) {
    ensureCoreApp();
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition() && std::chrono::steady_clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    return condition();
}

}  // namespace tavix::testsupport
