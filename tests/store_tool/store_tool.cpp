// A second process for the store tests: writes to or reads from the stores of the APPDATA it is
// given, the way the app would.
//   store_tool write <discipline mode>   preferences and three sessions, then "done"
//   store_tool burst <round>             writes without end, "ack pref|session <round>-<n>" once durable
//   store_tool dump                      every preference and session id as one JSON object
#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QTimer>

#include <cstdio>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "app/services/database/database_service.h"
#include "app/services/database/hive_storage.h"
#include "app/services/storage/storage_service.h"

using namespace tavix;

namespace {

// Output to a pipe is buffered in blocks. Without the flush, a line could still sit in the buffer
// when the process is killed, and a finished write would go unreported.
void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The minute wraps at 60, so 61 gives 9:01. The reflection is made from the id ("w0" gives "from
// w0"), so a dump shows whether a session still has its own content.
FocusSessionModel session(const std::string& id, int minute) {
    FocusSessionModel s;
    s.id = id;
    s.startedAt = DateTime::local(2025, 3, 12, 9, minute % 60);
    s.completedAt = s.startedAt.plusMinutes(25);
    s.wasCompleted = true;
    s.reflection = "from " + id;
    return s;
}

// The storage service comes back through the reference because the task returns only the database.
// The caller's variable must live until the task ends. The boxes are opened before the database
// service is asked for.
QCoro::Task<DatabaseService*> open(StorageService*& storage) {
    storage = co_await StorageService::getInstance();
    co_await initializeHiveStorage();
    co_await openHiveBoxes();
    co_return co_await DatabaseService::getInstance();
}

// The mode is taken by value: a coroutine keeps its own copy across suspensions, where a reference
// could outlive its string. The writes run one after another, so "done" follows the last.
QCoro::Task<> write(std::string mode) {
    StorageService* storage = nullptr;
    DatabaseService* db = co_await open(storage);
    co_await storage->setUserName("Ann");
    co_await storage->setDisciplineMode(mode);
    co_await storage->setDailyFocusGoalMinutes(45);
    for (int i = 0; i < 3; ++i) co_await db->insertFocusSession(session("w" + std::to_string(i), i));
    say("done");
}

// The line is printed after the await and never before it, so a reader of the output can expect
// this key in the store.
QCoro::Task<> ackPref(PreferencesStore* prefs, std::string tag, int n) {
    co_await prefs->setInt("burst_" + tag, n);
    say("ack pref " + tag);
}

QCoro::Task<> ackXp(StorageService* storage, int n) {
    co_await storage->setTotalXP(n);
    say("ack xp " + std::to_string(n));
}

QCoro::Task<> ackSession(DatabaseService* db, std::string tag, int n) {
    co_await db->insertFocusSession(session("b" + tag, n));
    say("ack session " + tag);
}

// This has no end of its own; the process has to be stopped from outside. The round is part of
// each tag, which keeps the keys of different rounds apart.
QCoro::Task<> burst(std::string round) {
    StorageService* storage = nullptr;
    DatabaseService* db = co_await open(storage);
    say("ready");
    // Counting goes on from the stored total, so the value keeps rising from one run to the next.
    int xp = static_cast<int>(storage->totalXP());
    for (int n = 0;; ++n) {
        // Several writes in flight at once, of both stores.
        std::vector<QCoro::Task<>> inFlight;
        // A QCoro task starts running when it is called, so 4 turns put 12 writes in flight. For n
        // = 2 and k = 3 the number is 2 * 4 + 3 = 11.
        for (int k = 0; k < 4; ++k) {
            const int i = n * 4 + k;
            const std::string tag = round + "-" + std::to_string(i);
            inFlight.push_back(ackPref(StorageService::preferences(), tag, i));
            inFlight.push_back(ackSession(db, tag, i));
            inFlight.push_back(ackXp(storage, ++xp));
        }
        // The next batch waits for the whole of this one, which keeps the number of open writes at
        // 12.
        for (auto& t : inFlight) co_await t;
    }
}

QCoro::Task<> dump() {
    StorageService* storage = nullptr;
    DatabaseService* db = co_await open(storage);
    nlohmann::ordered_json out;
    out["discipline_mode"] = storage->disciplineMode();
    out["user_name"] = storage->userName();
    out["daily_focus_goal_minutes"] = storage->dailyFocusGoalMinutes();
    out["total_xp"] = storage->totalXP();
    nlohmann::ordered_json keys = nlohmann::ordered_json::array();
    for (const std::string& key : StorageService::preferences()->keys()) keys.push_back(key);
    out["keys"] = keys;
    nlohmann::ordered_json sessions = nlohmann::ordered_json::object();
    for (const FocusSessionModel& s : db->getFocusSessions(1000000))
        sessions[s.id] = s.reflection.value_or("");
    out["sessions"] = sessions;
    say(out.dump());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::string verb = argc > 1 ? argv[1] : "";
    const std::string arg = argc > 2 ? argv[2] : "";
    int code = 0;
    // A coroutine lambda reads its captures from the lambda object, so run must outlive the task.
    // It does, as a local of main that lives until exec() returns.
    auto run = [&]() -> QCoro::Task<> {
        // An exception that got past this point would skip app.exit, and the event loop would run
        // on without end.
        try {
            if (verb == "write") {
                co_await write(arg);
            } else if (verb == "burst") {
                co_await burst(arg);
            } else if (verb == "dump") {
                co_await dump();
            } else {
                std::fputs("usage: store_tool write <mode> | burst <round> | dump\n", stderr);
                code = 2;
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "store_tool: %s\n", e.what());
            code = 1;
        }
        app.exit(code);
    };
    // The work starts from within the event loop, because an exit() called before exec() would
    // have no effect.
    QTimer::singleShot(0, &app, [&] { run(); });
    return app.exec() == 0 ? code : 1;
}
