// A second process for the focus session's crash tests: runs the focus state on the stores of the
// APPDATA it is given, on a clock it is given, and can be killed right after any write reaches the
// disk.
//   focus_tool run <n> <ms> [abandon]
//                             at <ms> (Unix ms): restore, start a 25-minute session, complete it 25
//                             minutes later, pay its points as the completed view does and leave
//                             the completed view; with "abandon", end it 10 minutes in instead. With
//                             n > 0 the process kills itself (SIGKILL) right after its n-th write to
//                             disk (a box's commit or a save of the preferences). Prints
//                             "done <writes>".
//   focus_tool recover <ms>   at <ms>: the start-up's load and restore, then pays and leaves a
//                             completed view.
//   focus_tool signin <server url> <CA file> <e-mail> <password>
//                             signs in as the app does (its sign-in kept where the app keeps it),
//                             runs the account sync and marks the onboarding done, so that the
//                             real program starts signed in on these stores. Prints "signed in".
//   focus_tool dump           the sessions, the activity entries, the snapshot, the points and the
//                             sessions marked paid as one JSON object.
#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/models/enum_names.h"
#include "app/providers/focus_provider.h"
#include "app/providers/timer_source.h"
#include "app/providers/user_provider.h"
#include "app/services/auth/auth_service.h"
#include "app/services/backend/backend_service.h"
#include "app/services/database/box_store.h"
#include "app/services/database/database_service.h"
#include "app/services/database/hive_storage.h"
#include "app/services/sound/audio_output.h"
#include "app/services/storage/preferences_store.h"
#include "app/services/storage/storage_service.h"
#include "app/utils/env_config.h"
#include "tests/support/manual_clock.h"
#include "tests/support/second_process.h"

using namespace tavix;

namespace {

using testsupport::say;
using testsupport::SilentAudio;

std::atomic<int> g_writes{0};
UserProvider* g_user = nullptr;
int g_killAt = 0;

void countWrite() {
    if (++g_writes == g_killAt) std::raise(SIGKILL);
}

QCoro::Task<DatabaseService*> open(StorageService*& storage) {
    storage = co_await StorageService::getInstance();
    co_await initializeHiveStorage();
    co_await openHiveBoxes();
    co_return co_await DatabaseService::getInstance();
}

// Lets the work started without waiting run out: the state's, the uploads', the preferences'.
QCoro::Task<> settle(FocusProvider& focus) {
    for (int idle = 0; idle < 5;) {
        co_await screenDelay(std::chrono::milliseconds(10));
        const bool userIdle = !g_user || g_user->backgroundWork() == 0;
        idle = focus.backgroundWork() == 0 && userIdle && !DatabaseService::cloudWorkPending() ? idle + 1 : 0;
    }
    if (PreferencesStore* p = StorageService::preferences()) co_await p->flush();
}

QCoro::Task<> restoreAtStart(FocusProvider& focus, StorageService& storage, DatabaseService& db) {
    co_await focus.loadTodaySessions(db);
    co_await focus.restoreActiveSession(storage, db);
    co_await settle(focus);
}

// The completed view: pays the session's points (once per session), then is left.
QCoro::Task<> leaveCompleted(FocusProvider& focus, UserProvider& user, StorageService& storage) {
    if (focus.state() != FocusState::completed) co_return;
    if (const auto& s = focus.session(); s && s->wasCompleted) {
        const FocusSessionModel session = *s;
        co_await user.awardCompletedSession(session.id, session.xpEarned, storage, session.startedAt);
        co_await settle(focus);
    }
    co_await focus.finishCompletedSession();
    co_await settle(focus);
}

QCoro::Task<> run(testsupport::ManualClock& clock, bool abandon) {
    StorageService* storage = nullptr;
    DatabaseService* db = co_await open(storage);
    UserProvider user;
    g_user = &user;
    co_await user.loadUser(*storage);
    FocusProvider focus;
    co_await restoreAtStart(focus, *storage, *db);
    co_await leaveCompleted(focus, user, *storage);
    if (focus.state() == FocusState::idle) {
        focus.setFocusDuration(25);
        focus.setFocusBlockMinutes(25);
        co_await focus.startSession({}, {}, 5, *db, "balanced");
        co_await settle(focus);
    }
    if (abandon) {
        clock.advance(std::chrono::minutes(10));
        co_await focus.abandonSession(*db, "balanced");
        co_await settle(focus);
    } else {
        clock.advance(std::chrono::minutes(25) + std::chrono::seconds(1));
        co_await focus.reconcileOnResume();
        co_await settle(focus);
        co_await leaveCompleted(focus, user, *storage);
    }
    say("done " + std::to_string(g_writes.load()));
    g_user = nullptr;
}

QCoro::Task<> recover() {
    StorageService* storage = nullptr;
    DatabaseService* db = co_await open(storage);
    UserProvider user;
    g_user = &user;
    co_await user.loadUser(*storage);
    FocusProvider focus;
    co_await restoreAtStart(focus, *storage, *db);
    const std::string state(enumName(focus.state()));
    co_await leaveCompleted(focus, user, *storage);
    say("recovered " + state);
    g_user = nullptr;
}

QCoro::Task<> signIn(const std::string& url, const std::string& caFile, const std::string& email,
                     const std::string& password) {
    StorageService* storage = nullptr;
    DatabaseService* db = co_await open(storage);
    EnvConfig::loadFromString("BACKEND_URL=" + url + "\nBACKEND_CA_FILE=" + caFile + "\n");
    co_await BackendService::initialize();
    UserProvider user;
    g_user = &user;
    co_await user.loadUser(*storage);
    if (const std::optional<std::string> error = co_await AuthService::instance().signIn(email, password))
        throw std::runtime_error("sign-in: " + *error);
    co_await user.onSignedIn(*db);
    co_await storage->setOnboardingComplete(true);
    FocusProvider focus;
    co_await settle(focus);
    say(user.accountSyncStatus() == AccountSyncStatus::synced ? "signed in" : "signed in, not synced");
    g_user = nullptr;
}

QCoro::Task<> dump() {
    StorageService* storage = nullptr;
    DatabaseService* db = co_await open(storage);
    nlohmann::ordered_json out;
    nlohmann::ordered_json sessions = nlohmann::ordered_json::array();
    for (const FocusSessionModel& s : db->getFocusSessions(1000)) sessions.push_back(s.toJson());
    out["sessions"] = sessions;
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const ActivityLogModel& e : db->getActivityLogs()) entries.push_back(e.toJson());
    out["activity"] = entries;
    out["snapshot"] = storage->activeFocusSessionJson();
    out["totalXP"] = storage->totalXP();
    nlohmann::ordered_json paid = nlohmann::ordered_json::array();
    for (const FocusSessionModel& s : db->getFocusSessions(1000))
        if (StorageService::preferences()->getBool(UserProvider::sessionRewardKey(s.id)).value_or(false))
            paid.push_back(s.id);
    out["paid"] = paid;
    say(out.dump());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::string verb = argc > 1 ? argv[1] : "";
    const auto number = [&](int at) { return argc > at ? std::stoll(argv[at]) : 0LL; };
    testsupport::ManualClock clock(testsupport::ManualClock::Monotonic::FollowsWall);
    Clock::setInstance(&clock);
    SilentAudio audio;
    AudioOutput::setInstance(&audio);
    int code = 0;
    auto body = [&]() -> QCoro::Task<> {
        try {
            if (verb == "run") {
                g_killAt = static_cast<int>(number(2));
                clock.setMillis(number(3));
                PreferencesStore::setSavedHookForTests([](const std::string&) { countWrite(); });
                BoxStore::setCommittedHookForTests([](const std::string&) { countWrite(); });
                const bool abandon = argc > 4 && std::string_view(argv[4]) == "abandon";
                co_await run(clock, abandon);
            } else if (verb == "recover") {
                clock.setMillis(number(2));
                co_await recover();
            } else if (verb == "signin" && argc > 5) {
                co_await signIn(argv[2], argv[3], argv[4], argv[5]);
            } else if (verb == "dump") {
                co_await dump();
            } else {
                std::fputs(
                    "usage: focus_tool run <n> <ms> [abandon] | recover <ms> | signin <url> <ca> <e-mail> "
                    "<password> | "
                    "dump\n",
                    stderr);
                code = 2;
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "focus_tool: %s\n", e.what());
            code = 1;
        }
        app.exit(code);
    };
    QTimer::singleShot(0, &app, [&] { body(); });
    const int status = app.exec() == 0 ? code : 1;
    PreferencesStore::setSavedHookForTests({});
    BoxStore::setCommittedHookForTests({});
    Clock::setInstance(nullptr);
    AudioOutput::setInstance(nullptr);
    return status;
}
