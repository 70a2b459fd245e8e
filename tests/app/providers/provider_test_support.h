#pragma once
// Fixtures for the state-object tests: a manual timer source that fires the timers as the manual
// clock moves, a fake device-control channel that records every call, a recording
// sound output, a scriptable rule-sync service, and stores on a temporary APPDATA.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/models/focus_rule.h"
#include "app/providers/timer_source.h"
#include "app/services/rules_sync/focus_rules_sync_service.h"
#include "app/services/sound/audio_output.h"
#include "app/utils/date_time.h"
#include "common/clock.h"
#include "engine/async.h"
#include "engine/method_channel.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scoped_env.h"
#include "tests/support/task_wait.h"

namespace tavix::providertest {

// Every test of this program runs in one time zone with clock changes (set before any test reads
// the time; a test may still choose another for its scope).
inline const bool kTimeZoneSet = [] {
    setenv("TZ", "Europe/Berlin", 1);
    reloadTimeZone();
    return true;
}();

using testsupport::ensureCoreApp;
using testsupport::LogCapture;
using testsupport::ManualClock;
using testsupport::runSync;
using testsupport::ScopedTimeZone;

// Lets queued events, channel replies and store writes run until `done` holds (or a generous
// timeout passes: a stuck test fails on its assertions instead of hanging).
inline void settle(const std::function<bool()>& done = {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int quietRounds = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (!done || done()) {
            if (++quietRounds >= 3) return;
            continue;
        }
        quietRounds = 0;
        QThread::usleep(200);
    }
}

// Timers that fire only when the test moves the clock with advance().
class ManualTimerSource final : public TimerSource {
  public:
    explicit ManualTimerSource(ManualClock& clock) : clock_(clock) {}

    class Timer final : public PeriodicTimer {
      public:
        explicit Timer(ManualTimerSource* owner) : owner_(owner) { owner_->timers_.push_back(this); }
        ~Timer() override {
            auto& v = owner_->timers_;
            v.erase(std::remove(v.begin(), v.end(), this), v.end());
        }
        void start(std::chrono::milliseconds interval, std::function<void()> callback) override {
            interval_ = interval.count() * 1000;
            callback_ = std::move(callback);
            due_ = owner_->now() + interval_;
            active_ = true;
        }
        void stop() override { active_ = false; }
        bool isActive() const override { return active_; }

      private:
        friend class ManualTimerSource;
        ManualTimerSource* owner_;
        std::int64_t interval_ = 0;
        std::int64_t due_ = 0;
        bool active_ = false;
        std::function<void()> callback_;
    };

    std::unique_ptr<PeriodicTimer> createTimer() override { return std::make_unique<Timer>(this); }

    // Moves the clock by d, firing every timer that comes due on the way, in time order; after each
    // firing the event loop settles (with `idle` as the condition to wait for). Timers run on the
    // clock's monotonic time, as Qt's do: a change of the wall time alone (ManualClock::set with its
    // own monotonic time) fires none.
    void advance(std::chrono::microseconds d, const std::function<bool()>& idle = {}) {
        const std::int64_t target = now() + d.count();
        for (;;) {
            Timer* next = nullptr;
            for (Timer* t : timers_) {
                if (t->active_ && t->due_ <= target && (!next || t->due_ < next->due_)) next = t;
            }
            if (!next) break;
            moveClockTo(std::max(now(), next->due_));
            next->due_ += next->interval_;
            auto cb = next->callback_;
            if (cb) cb();
            settle(idle);
        }
        moveClockTo(target);
        settle(idle);
    }

    // The clock jumps (the computer slept); every active timer then fires once, as a Qt timer
    // does after missed intervals.
    void jump(std::chrono::microseconds d, const std::function<bool()>& idle = {}) {
        clock_.advance(d);
        std::vector<Timer*> due;
        for (Timer* t : timers_) {
            if (t->active_ && t->due_ <= now()) due.push_back(t);
        }
        for (Timer* t : due) {
            if (std::find(timers_.begin(), timers_.end(), t) == timers_.end() || !t->active_) continue;
            t->due_ = now() + t->interval_;
            auto cb = t->callback_;
            if (cb) cb();
            settle(idle);
        }
        settle(idle);
    }

    std::size_t activeTimers() const {
        return std::count_if(timers_.begin(), timers_.end(), [](Timer* t) { return t->active_; });
    }

  private:
    // The clock's monotonic time in microseconds.
    std::int64_t now() const { return clock_.monotonicNanos() / 1000; }
    void moveClockTo(std::int64_t micros) { clock_.advance(std::chrono::microseconds(micros - now())); }

    ManualClock& clock_;
    std::vector<Timer*> timers_;
};

// Sounds that are only written down.
class RecordingAudio final : public AudioOutput {
  public:
    struct Play {
        bool chime = false;
        std::string asset;
        double volume = 0;
    };
    void playChime(const std::string& asset, double volume, ErrorHandler) override {
        plays.push_back({true, asset, volume});
    }
    void playOneShot(const std::string& asset, double volume, ErrorHandler) override {
        plays.push_back({false, asset, volume});
    }
    std::vector<Play> plays;
};

// The desktop program's side of "tavix/device_control", recording every call.
class FakeDeviceChannel {
  public:
    struct Call {
        std::string method;
        engine::EncodableValue arguments;
    };

    FakeDeviceChannel() : channel_(&messenger_, "tavix/device_control") {
        engine::setDefaultBinaryMessenger(&messenger_);
        channel_.setMethodCallHandler(
            [this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
                calls.push_back({call.method, call.arguments});
                if (onCall) onCall(calls.back());
                if (call.method == "getUsageToday") return result->success(usageJson);
                if (call.method == "consumePendingFocusViolations") {
                    std::string text = "[]";
                    if (!violationBatches.empty()) {
                        text = violationBatches.front();
                        violationBatches.pop_front();
                    }
                    return result->success(text);
                }
                if (call.method == "isDesktopProtectionEnabled") return result->success(protectionEnabled);
                if (call.method == "getInstalledApps" && installedApps)
                    return result->success(*installedApps);
                if (call.method == "setLauncherEnabled") return result->success(false);
                result->success(true);
            });
    }
    ~FakeDeviceChannel() {
        channel_.setMethodCallHandler({});
        engine::setDefaultBinaryMessenger(nullptr);
    }

    std::vector<Call> callsOf(const std::string& method) const {
        std::vector<Call> out;
        for (const auto& c : calls) {
            if (c.method == method) out.push_back(c);
        }
        return out;
    }
    std::size_t count(const std::string& method) const { return callsOf(method).size(); }
    void clear() { calls.clear(); }

    std::vector<Call> calls;
    // Runs as each call arrives, before it is answered (a test can move the clock here).
    std::function<void(const Call&)> onCall;
    std::string usageJson = "{}";
    std::deque<std::string> violationBatches;
    bool protectionEnabled = true;
    // The answer to "getInstalledApps" (a list of maps); unset answers true like the rest.
    std::optional<engine::EncodableValue> installedApps;

  private:
    engine::InProcessMessenger messenger_;
    engine::MethodChannel channel_;
};

// Helpers to read recorded arguments.
inline const engine::EncodableValue* arg(const engine::EncodableValue& args, std::string_view key) {
    const auto* map = args.getIf<engine::EncodableMap>();
    return map ? map->find(key) : nullptr;
}
inline std::vector<std::string> textListArg(const engine::EncodableValue& args, std::string_view key) {
    std::vector<std::string> out;
    const auto* v = arg(args, key);
    if (!v || !v->isList()) return out;
    for (const auto& item : v->get<engine::EncodableList>()) out.push_back(item.asString().value_or("?"));
    return out;
}
inline std::optional<bool> boolArg(const engine::EncodableValue& args, std::string_view key) {
    const auto* v = arg(args, key);
    return v ? v->asBool() : std::nullopt;
}
inline std::optional<std::int64_t> intArg(const engine::EncodableValue& args, std::string_view key) {
    const auto* v = arg(args, key);
    return v ? v->asInt() : std::nullopt;
}

// A cloud mirror kept in memory. A gate, when set, holds fetchAll until the test opens it.
class FakeRulesSync final : public FocusRulesSyncService {
  public:
    bool ready() const override { return signedIn; }
    QCoro::Task<> upsert(FocusRule rule) override {
        upserts.push_back(rule);
        co_return;
    }
    QCoro::Task<bool> deleteRule(std::string id) override {
        deleteCalls.push_back(id);
        if (!signedIn || failDeletes) co_return false;
        deletedIds.insert(id);
        co_return true;
    }
    QCoro::Task<std::optional<std::vector<FocusRule>>> fetchAll() override {
        ++fetchCount;
        if (gate) {
            AsyncResult<bool> g = *gate;
            co_await g;
        }
        if (!signedIn || failFetch) co_return std::nullopt;
        // A copy: QCoro moves from an lvalue given to co_return when the types differ.
        std::optional<std::vector<FocusRule>> rows = cloud;
        co_return rows;
    }
    QCoro::Task<std::set<std::string>> fetchDeletedIds() override {
        co_return signedIn ? deletedIds : std::set<std::string>{};
    }
    QCoro::Task<> pushAll(std::vector<FocusRule> rules) override {
        pushes.push_back(std::move(rules));
        co_return;
    }

    bool signedIn = false;
    bool failFetch = false;
    bool failDeletes = false;
    std::optional<AsyncResult<bool>> gate;
    std::vector<FocusRule> cloud;
    std::set<std::string> deletedIds;
    std::vector<FocusRule> upserts;
    std::vector<std::string> deleteCalls;
    std::vector<std::vector<FocusRule>> pushes;
    int fetchCount = 0;
};

}  // namespace tavix::providertest
