// Retrying sources of unsaved changes: one source whose retry never finishes, or fails in a way of
// its own, stops neither the retries of the other sources nor its own later ones.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/services/storage/unsaved_changes.h"
#include "engine/async.h"
#include "tests/support/task_wait.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;
using testsupport::ensureCoreApp;
using testsupport::runUntil;

enum class BadRetry { neverEnds, throwsNonException };

class UnsavedRetryTest : public ::testing::TestWithParam<BadRetry> {
  protected:
    void SetUp() override {
        ensureCoreApp();
        UnsavedChanges::instance().resetForTests();
        UnsavedChanges::instance().setRetryTimeoutForTests(200ms);
    }
    void TearDown() override {
        // Lets the stuck retry end, so that nothing waits past the test.
        never_.setValue(false);
        UnsavedChanges::instance().resetForTests();
    }

    // The first source in retry order: its retry misbehaves every time it is called.
    UnsavedChanges::Retry badRetry() {
        return [this]() -> QCoro::Task<bool> {
            ++badCalls_;
            if (GetParam() == BadRetry::throwsNonException) throw 7;
            AsyncResult<bool> wait = never_;
            co_return co_await wait;
        };
    }
    // A source whose retry lands once `room_` is true.
    UnsavedChanges::Retry goodRetry() {
        return [this]() -> QCoro::Task<bool> {
            ++goodCalls_;
            co_return room_;
        };
    }

    AsyncResult<bool> never_;
    int badCalls_ = 0;
    int goodCalls_ = 0;
    bool room_ = false;
};

TEST_P(UnsavedRetryTest, AStuckRetryStopsNoOtherRetryNorItsOwnLaterOnes) {
    UnsavedChanges& changes = UnsavedChanges::instance();
    changes.failed("a-stuck", WriteFault::diskFull, badRetry());
    changes.failed("b-prefs", WriteFault::diskFull, goodRetry());
    changes.show(ChangePlace::rules, "b-prefs", notSavedLine(u"Your rule change", WriteFault::diskFull));

    changes.retryNow();
    ASSERT_TRUE(runUntil([&] { return goodCalls_ >= 1; })) << "the second source was never tried";
    EXPECT_TRUE(changes.failing("b-prefs"));

    // The disk has room again: the next round lands the second source and its line goes, though
    // the first still hangs.
    room_ = true;
    ASSERT_TRUE(runUntil([&] { return !changes.failing("b-prefs"); }));
    EXPECT_TRUE(changes.line(ChangePlace::rules).isEmpty());
    EXPECT_TRUE(changes.failing("a-stuck"));

    // A later refusal of the second source is tried again too.
    room_ = false;
    const int before = goodCalls_;
    changes.failed("b-prefs", WriteFault::readOnly, goodRetry());
    changes.noteChange(ChangePlace::settings, "b-prefs", u"Your change");
    EXPECT_EQ(changes.line(ChangePlace::settings),
              QStringLiteral("Your change is not saved yet: the data folder is read-only. Retrying."));
    ASSERT_TRUE(runUntil([&] { return goodCalls_ > before; }));
    room_ = true;
    ASSERT_TRUE(runUntil([&] { return !changes.failing("b-prefs"); }));
    EXPECT_TRUE(changes.line(ChangePlace::settings).isEmpty());
    // The misbehaving source itself was called again in later rounds.
    EXPECT_GE(badCalls_, 2);
}

INSTANTIATE_TEST_SUITE_P(BadRetries, UnsavedRetryTest,
                         ::testing::Values(BadRetry::neverEnds, BadRetry::throwsNonException),
                         [](const auto& info) {
                             return info.param == BadRetry::neverEnds ? "neverEnds" : "throwsNonException";
                         });

}  // namespace
}  // namespace tavix
