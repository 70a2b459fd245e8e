/*
 * Runs small system programs through the real process runner to check argument passing, captured
 * output, start failures and timeouts. The service query is tested without systemd: a fake runner
 * is loaded with one answer, the control asks through it, and the request it recorded is checked
 * afterwards.
 */
#include "platform/process_runner.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_process_runner.h"
#include "platform/service_control.h"

namespace tavix::platform {
namespace {

TEST(ProcessRunner, RunsByArgvAndCapturesOutput) {
    // Writes different text to each stream and exits with 3, so mixed-up streams or a lost exit
    // code would show. It also pins that a program which started but exited non-zero has not
    // succeeded.
    ProcessRequest req{"/bin/sh", {"-c", "printf 'a b'; printf err >&2; exit 3"}};
    ProcessResult r = systemProcessRunner().run(req);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.output, "a b");
    EXPECT_EQ(r.error, "err");
    EXPECT_FALSE(r.succeeded());
}

TEST(ProcessRunner, ArgumentsAreNotInterpretedByAShell) {
    // A shell would run id twice and split at the semicolon; echo only joins its arguments with
    // spaces.
    ProcessResult r = systemProcessRunner().run({"/bin/echo", {"$(id)", ";", "`x`"}});
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.output, "$(id) ; `x`\n");
}

TEST(ProcessRunner, RelativeOrMissingProgramDoesNotStart) {
    // A bare name is refused although echo exists on the PATH, so no PATH search takes place.
    EXPECT_FALSE(systemProcessRunner().run({"echo", {"x"}}).started);
    ProcessResult r = systemProcessRunner().run({"/nonexistent/tool", {}});
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.failure.empty());
}

TEST(ProcessRunner, TimeoutKillsTheChild) {
    ProcessRequest req{"/bin/sleep", {"30"}};
    // Far below the 30 seconds of sleep, so the run can end this early only by the timeout.
    req.timeout = std::chrono::milliseconds(200);
    ProcessResult r = systemProcessRunner().run(req);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.succeeded());
}

TEST(ServiceControl, ReadsSystemctlProperties) {
    struct Case {
        ProcessResult answer;
        ServiceState expected;
    };
    const Case cases[] = {
        {FakeProcessRunner::exited(0, "LoadState=loaded\nActiveState=active\n"), ServiceState::Running},
        {FakeProcessRunner::exited(0, "LoadState=loaded\nActiveState=inactive\n"), ServiceState::Stopped},
        {FakeProcessRunner::exited(0, "LoadState=loaded\nActiveState=failed\n"), ServiceState::Stopped},
        {FakeProcessRunner::exited(0, "LoadState=loaded\nActiveState=reloading\n"), ServiceState::Running},
        // Starting or stopping is not running yet, or any more.
        {FakeProcessRunner::exited(0, "LoadState=loaded\nActiveState=activating\n"), ServiceState::Stopped},
        {FakeProcessRunner::exited(0, "LoadState=loaded\nActiveState=deactivating\n"), ServiceState::Stopped},
        {FakeProcessRunner::exited(0, "LoadState=not-found\nActiveState=inactive\n"), ServiceState::NotInstalled},
        {FakeProcessRunner::exited(1, "", "Failed to connect to bus"), ServiceState::QueryFailed},
        {FakeProcessRunner::exited(0, "garbage"), ServiceState::QueryFailed},
        {FakeProcessRunner::notStarted(), ServiceState::QueryFailed},
    };
    // The fake runner is new for each case, so the count of one request proves that a query runs
    // systemctl once, even when the answer is a failure.
    for (const auto& c : cases) {
        FakeProcessRunner runner;
        runner.push(c.answer);
        SystemdServiceControl control(runner);
        EXPECT_EQ(control.query(kGuardServiceUnit), c.expected) << c.answer.output;
        ASSERT_EQ(runner.requests().size(), 1u);
        EXPECT_EQ(runner.requests()[0].program, "/usr/bin/systemctl");
        EXPECT_EQ(runner.requests()[0].args.back(), "TavixGuard.service");
    }
}

}  // namespace
}  // namespace tavix::platform
