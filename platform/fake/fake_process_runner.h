#pragma once
// A scripted process runner for tests: answers in order, records every request.
#include <deque>
#include <functional>
#include <mutex>

#include "platform/process_runner.h"
#include "platform/service_control.h"

namespace tavix::platform {

class FakeProcessRunner final : public ProcessRunner {
public:
    using Handler = std::function<ProcessResult(const ProcessRequest&)>;

    // Queued answers are used first, in order; then the handler; then a successful empty run.
    void push(ProcessResult result);
    void setHandler(Handler handler);
    std::vector<ProcessRequest> requests() const;

    ProcessResult run(const ProcessRequest& request) override;

    static ProcessResult exited(int code, std::string output = {}, std::string error = {});
    static ProcessResult notStarted(std::string why = "No such file or directory");

private:
    mutable std::mutex mutex_;
    std::deque<ProcessResult> queue_;
    Handler handler_;
    std::vector<ProcessRequest> requests_;
};

class FakeServiceControl final : public ServiceControl {
public:
    void setState(ServiceState state) { state_ = state; }
    ServiceState query(std::string_view) override {
        ++queries;
        return state_;
    }
    int queries = 0;

private:
    ServiceState state_ = ServiceState::NotInstalled;
};

}  // namespace tavix::platform
