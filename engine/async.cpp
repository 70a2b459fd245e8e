/*
 * The parts of the coroutine helpers that need no template: logging an escaped exception, and
 * whenAll and withTimeout for tasks without a value.
 */
#include "engine/async.h"

#include <string>

#include "common/log.h"

namespace tavix {

namespace async_detail {

void logEscaped(std::string_view tag, std::exception_ptr error) noexcept {
    // The function is noexcept, so a failed allocation escaping it would end the program.
    try {
        std::string line(tag);
        line += " error: ";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            line += e.what();
        } catch (...) {
            line += "unknown exception";
        }
        log::debug(line);
    } catch (...) {
        // Nothing sensible is left to do when even the log line cannot be built.
    }
}

}  // namespace async_detail

QCoro::Task<> whenAll(std::vector<QCoro::Task<>> tasks) {
    std::exception_ptr first;
    for (auto& task : tasks) {
        try {
            co_await task;
        } catch (...) {
            // Keeps the loop going, so the remaining tasks are awaited before the rethrow.
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

QCoro::Task<bool> withTimeout(QCoro::Task<> task, std::chrono::milliseconds timeout) {
    // The task is a parameter, not a capture: the lambda is gone after this statement, while
    // parameters live in the coroutine's frame.
    auto wrapped = [](QCoro::Task<> t) -> QCoro::Task<bool> {
        co_await t;
        co_return true;
    }(std::move(task));
    auto result = co_await withTimeout(std::move(wrapped), timeout);
    co_return result.has_value();
}

}  // namespace tavix
