// One device of an account for the two-device tests: the app's state objects on the stores of the
// APPDATA it is given, its own backend client (its sign-in kept in its preferences and key file)
// against the server it is given, on a clock it is given. It reads one command a line from stdin,
// lets the work it started run out, and answers one line on stdout:
//   device_tool <server url> <CA file> <e-mail> <password> <Unix ms>
// The first start signs in and runs the account sync; a later start restores the saved sign-in and
// loads as the app's start does. Then it answers "ready <figures>". Commands:
//   complete             a 25-minute session, completed and paid as the completed view pays it
//   abandon              a 25-minute session, ended 10 minutes in
//   rule <from> <to>     the rule window from..to (minutes of the local day, today) logged as the
//                        overview logs it, and its points counted
//   violation <exe> [source]
//                        the desktop program reports a blocked program, blocked by a focus session
//                        (the default), a rule ("rule") or a managed session ("managed")
//   tick                 30 s pass and the rules' periodic timer fires
//   activate             the window goes to the background and is activated again
//   figures              only the figures
//   quit                 the work is written out and the program ends
// Every answer is "ok <figures>" (or "error <text>"), the figures a JSON object: focusToday,
// sessions, xp, level, streak, violationsToday, the hits of today as insights tags them ("<tag> ·
// <program>", sorted; the rule "Evening wind down" blocks chat.exe all day) and the clock (ms).
#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QTimer>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/providers/account_figures.h"
#include "app/providers/focus_provider.h"
#include "app/providers/timer_source.h"
#include "app/providers/user_provider.h"
#include "app/screens/insights/insights_figures.h"
#include "app/services/backend/backend_auth.h"
#include "app/services/backend/backend_client.h"
#include "app/services/backend/cloud_backend_service.h"
#include "app/services/database/database_service.h"
#include "app/services/database/hive_storage.h"
#include "app/services/sound/audio_output.h"
#include "app/services/storage/preferences_store.h"
#include "app/services/storage/storage_service.h"
#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "engine/ui/lifecycle.h"
#include "platform/paths.h"
#include "tests/support/manual_clock.h"
#include "tests/support/second_process.h"

using namespace tavix;

namespace {

using testsupport::say;
using testsupport::SilentAudio;

// Timers that fire only when the driver says so: "tick" fires those of the rules' 30 s period.
class DriverTimers final : public TimerSource {
  public:
    class Timer final : public PeriodicTimer {
      public:
        explicit Timer(DriverTimers& owner) : owner_(owner) { owner_.timers_.push_back(this); }
        ~Timer() override { std::erase(owner_.timers_, this); }
        void start(std::chrono::milliseconds interval, std::function<void()> callback) override {
            interval_ = interval;
            callback_ = std::move(callback);
            active_ = true;
            // The short waits of the work itself (a sync's next try, a status that goes) run on
            // real time; only the periods the driver names wait for it.
            if (interval < kDriven) {
                real_.setInterval(interval);
                QObject::connect(
                    &real_, &QTimer::timeout, &real_,
                    [this] {
                        if (active_ && callback_) callback_();
                    },
                    Qt::UniqueConnection);
                real_.start();
            }
        }
        void stop() override {
            active_ = false;
            real_.stop();
        }
        bool isActive() const override { return active_; }

        DriverTimers& owner_;
        std::chrono::milliseconds interval_{0};
        std::function<void()> callback_;
        bool active_ = false;
        QTimer real_;
    };
    static constexpr std::chrono::seconds kDriven{30};

    std::unique_ptr<PeriodicTimer> createTimer() override { return std::make_unique<Timer>(*this); }

    void fire(std::chrono::milliseconds interval) {
        const std::vector<Timer*> due = timers_;
        for (Timer* t : due) {
            if (std::find(timers_.begin(), timers_.end(), t) == timers_.end()) continue;
            if (t->active_ && t->interval_ == interval && t->callback_) t->callback_();
        }
    }

  private:
    std::vector<Timer*> timers_;
};

// The desktop program's side of "tavix/device_control": the violations it queued, success otherwise.
class DeviceChannel {
  public:
    DeviceChannel() : channel_(&messenger_, "tavix/device_control") {
        engine::setDefaultBinaryMessenger(&messenger_);
        channel_.setMethodCallHandler(
            [this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
                if (call.method == "consumePendingFocusViolations") {
                    std::string text = pending_.dump();
                    pending_ = nlohmann::json::array();
                    return result->success(text);
                }
                if (call.method == "getUsageToday") return result->success(std::string("{}"));
                if (call.method == "setLauncherEnabled") return result->success(false);
                result->success(true);
            });
    }
    ~DeviceChannel() {
        channel_.setMethodCallHandler({});
        engine::setDefaultBinaryMessenger(nullptr);
    }
    void queueViolation(nlohmann::json v) { pending_.push_back(std::move(v)); }

  private:
    engine::InProcessMessenger messenger_;
    engine::MethodChannel channel_;
    nlohmann::json pending_ = nlohmann::json::array();
};

struct Device {
    testsupport::ManualClock& clock;
    DriverTimers& timers;
    DeviceChannel& channel;
    StorageService* storage = nullptr;
    DatabaseService* db = nullptr;
    std::unique_ptr<BackendClient> client{};
    std::unique_ptr<CloudBackendService> cloud{};
    std::unique_ptr<UserProvider> user{};
    std::unique_ptr<FocusProvider> focus{};
    std::unique_ptr<AccountFigures> figures{};
};

// Lets the work started without waiting run out: the state's, the uploads', the preferences'.
QCoro::Task<> settle(Device& d) {
    for (int idle = 0; idle < 5;) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(10));
        const bool quiet = d.focus->backgroundWork() == 0 && d.user->backgroundWork() == 0 &&
                           (!d.figures || d.figures->backgroundWork() == 0) &&
                           !DatabaseService::cloudWorkPending();
        idle = quiet ? idle + 1 : 0;
    }
    if (PreferencesStore* p = StorageService::preferences()) co_await p->flush();
}

// The account's rules as insights knows them, the same on every device.
const std::vector<FocusRule>& accountRules() {
    static const std::vector<FocusRule> rules = [] {
        FocusRule evening{
            .id = "rule-evening", .name = "Evening wind down", .startMinutes = 0, .endMinutes = 0};
        evening.apps = {"chat.exe"};
        return std::vector<FocusRule>{evening};
    }();
    return rules;
}

std::string figuresOf(const Device& d) {
    const DateTime dayStart = startOfLocalDay(DateTime::now().toLocal());
    int violations = 0;
    std::vector<std::string> hits;
    for (const FocusViolationModel& v : d.focus->focusViolations()) {
        if (v.timestamp.toLocal().isBefore(dayStart)) continue;
        ++violations;
        hits.push_back(violationSourceLabel(v, accountRules()) + " \u00b7 " + violationProgramName(v));
    }
    std::sort(hits.begin(), hits.end());
    nlohmann::ordered_json out;
    out["focusToday"] = d.focus->todayFocusMinutes() + d.focus->liveFocusMinutes();
    out["sessions"] = d.focus->todaySessions().size();
    out["xp"] = d.user->user().totalXP;
    out["level"] = d.user->user().level();
    out["streak"] = d.user->user().currentStreak;
    out["violationsToday"] = violations;
    out["hits"] = hits;
    out["clock"] = d.clock.micros() / 1000;
    return out.dump();
}

// The completed view: pays the session's points (once per session), then is left.
QCoro::Task<> leaveCompleted(Device& d) {
    if (d.focus->state() != FocusState::completed) co_return;
    if (const auto& s = d.focus->session(); s && s->wasCompleted) {
        const FocusSessionModel session = *s;
        co_await d.user->awardCompletedSession(session.id, session.xpEarned, *d.storage, session.startedAt);
        co_await settle(d);
    }
    co_await d.focus->finishCompletedSession();
}

QCoro::Task<> startUp(Device& d, const std::string& url, const std::string& caFile, const std::string& email,
                      const std::string& password) {
    d.storage = co_await StorageService::getInstance();
    co_await initializeHiveStorage();
    co_await openHiveBoxes();
    d.db = co_await DatabaseService::getInstance();

    BackendClientOptions options;
    options.caFile = caFile;
    d.client = std::make_unique<BackendClient>(url + "/", options);
    d.client->auth().setStore([] { return StorageService::preferences(); });
    d.client->auth().setKeyFile(paths::appDataDir() / "device.key");
    co_await d.client->auth().restore();
    d.cloud = std::make_unique<CloudBackendService>(d.client.get());
    BackendService::setInstance(d.cloud.get());

    d.user = std::make_unique<UserProvider>();
    d.focus = std::make_unique<FocusProvider>();
    co_await d.user->loadUser(*d.storage);
    if (!BackendService::instance().userId()) {
        co_await d.client->auth().signInWithPassword(email, password);
        co_await d.user->onSignedIn(*d.db);
    }
    co_await d.focus->loadTodaySessions(*d.db);
    co_await d.focus->restoreActiveSession(*d.storage, *d.db);
    d.figures = std::make_unique<AccountFigures>(*d.user, *d.focus);
    d.figures->start();
    co_await settle(d);
}

QCoro::Task<> runSession(Device& d, bool abandon) {
    d.focus->setFocusDuration(25);
    d.focus->setFocusBlockMinutes(25);
    co_await d.focus->startSession({}, {}, 5, *d.db, "balanced");
    co_await settle(d);
    if (abandon) {
        d.clock.advance(std::chrono::minutes(10));
        co_await d.focus->abandonSession(*d.db, "balanced");
    } else {
        d.clock.advance(std::chrono::minutes(25) + std::chrono::seconds(1));
        co_await d.focus->reconcileOnResume();
        co_await settle(d);
        co_await leaveCompleted(d);
    }
}

// A rule made at the start of the day (a rule's windows count from its making on).
std::vector<FocusRule> workRule(std::int64_t from, std::int64_t to, const DateTime& made) {
    FocusRule rule{
        .id = "rule-work", .name = "Work", .startMinutes = from, .endMinutes = to, .apps = {"game"}};
    rule.createdAt = made;
    return {rule};
}

// The overview's step for rule windows: the window logged as a session, its points counted.
QCoro::Task<> logRuleWindow(Device& d, std::int64_t from, std::int64_t to) {
    const DateTime at = DateTime::now();
    const DateTime dayStart = startOfLocalDay(at.toLocal());
    std::vector<FocusRule> rules = workRule(from, to, dayStart);
    co_await d.db->materializeRuleFocusWindows(dayStart, std::move(rules), at);
    co_await d.focus->loadTodaySessions(*d.db);
    co_await d.user->reconcileEarnedProgress(*d.db, *d.storage);
}

// As the desktop program queues it: the path it ran from, the name the user knows it by.
nlohmann::json violationEntry(const std::string& exe, const std::string& source) {
    std::string name = exe.substr(0, exe.rfind(".exe"));
    if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    nlohmann::json v = {{"timestamp", DateTime::now().millisecondsSinceEpoch()},
                        {"packageName", "/usr/bin/" + exe.substr(0, exe.rfind(".exe"))},
                        {"appName", name},
                        {"disciplineMode", "balanced"},
                        {"reason", "Blocked during focus"}};
    if (!source.empty()) v["source"] = source;
    return v;
}

QCoro::Task<> reportViolation(Device& d, const std::string& exe, const std::string& source) {
    d.channel.queueViolation(violationEntry(exe, source));
    co_await d.focus->refreshFocusViolations(*d.db);
}

QCoro::Task<bool> command(Device& d, const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "complete" || verb == "abandon") {
        co_await runSession(d, verb == "abandon");
    } else if (verb == "rule") {
        std::int64_t from = 0, to = 0;
        in >> from >> to;
        co_await logRuleWindow(d, from, to);
    } else if (verb == "violation") {
        std::string exe, source;
        in >> exe >> source;
        co_await reportViolation(d, exe, source);
    } else if (verb == "tick") {
        d.clock.advance(std::chrono::seconds(30));
        d.timers.fire(std::chrono::seconds(30));
    } else if (verb == "activate") {
        ui::AppLifecycle::instance().handleApplicationState(Qt::ApplicationInactive);
        ui::AppLifecycle::instance().handleApplicationState(Qt::ApplicationActive);
    } else if (verb == "quit") {
        co_await settle(d);
        co_return false;
    } else if (verb != "figures") {
        throw std::runtime_error("unknown command: " + line);
    }
    co_await settle(d);
    say("ok " + figuresOf(d));
    co_return true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 6) {
        std::fputs("usage: device_tool <server url> <CA file> <e-mail> <password> <Unix ms>\n", stderr);
        return 2;
    }
    testsupport::ManualClock clock(testsupport::ManualClock::Monotonic::FollowsWall);
    clock.setMillis(std::stoll(argv[5]));
    Clock::setInstance(&clock);
    DriverTimers timers;
    TimerSource::setInstance(&timers);
    SilentAudio audio;
    AudioOutput::setInstance(&audio);
    DeviceChannel channel;
    // The first activation is the start, not a return.
    ui::AppLifecycle::instance().handleApplicationState(Qt::ApplicationActive);
    Device device{clock, timers, channel};
    int code = 0;
    auto body = [&]() -> QCoro::Task<> {
        try {
            co_await startUp(device, argv[1], argv[2], argv[3], argv[4]);
            say("ready " + figuresOf(device));
            std::string line;
            while (std::getline(std::cin, line)) {
                if (line.empty()) continue;
                try {
                    if (!co_await command(device, line)) break;
                } catch (const std::exception& e) {
                    say(std::string("error ") + e.what());
                }
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "device_tool: %s\n", e.what());
            code = 1;
        }
        device.figures.reset();
        device.focus.reset();
        device.user.reset();
        BackendService::setInstance(nullptr);
        app.exit(code);
    };
    QTimer::singleShot(0, &app, [&] { body(); });
    const int status = app.exec() == 0 ? code : 1;
    TimerSource::setInstance(nullptr);
    AudioOutput::setInstance(nullptr);
    Clock::setInstance(nullptr);
    return status;
}
