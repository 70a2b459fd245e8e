/*
 * Answers process requests from a script instead of starting anything. Each request is recorded
 * first, then answered by the oldest queued result, else by the handler, else by a plain exit with
 * code 0.
 */
#include "platform/fake/fake_process_runner.h"

namespace tavix::platform {

void FakeProcessRunner::push(ProcessResult result) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(result));
}

void FakeProcessRunner::setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<ProcessRequest> FakeProcessRunner::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

ProcessResult FakeProcessRunner::run(const ProcessRequest& request) {
    // The handler is copied under the lock and called after it is released, so it may itself use
    // push() or requests() without deadlocking on the mutex.
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (!queue_.empty()) {
            ProcessResult r = std::move(queue_.front());
            queue_.pop_front();
            return r;
        }
        handler = handler_;
    }
    if (handler) return handler(request);
    return exited(0);
}

ProcessResult FakeProcessRunner::exited(int code, std::string output, std::string error) {
    ProcessResult r;
    r.started = true;
    r.exitCode = code;
    r.output = std::move(output);
    r.error = std::move(error);
    return r;
}

ProcessResult FakeProcessRunner::notStarted(std::string why) {
    ProcessResult r;
    r.failure = std::move(why);
    return r;
}

}  // namespace tavix::platform
