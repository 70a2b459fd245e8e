/*
 * Drives the device-control service through a scripted channel plugin and checks what each kind of
 * answer becomes, which arguments are sent, and how installed-app fetches are shared and cached. A
 * table of operations turns differently typed results into text through the show overloads, so
 * that one loop can put the same set of answers to each of them. The service is static and keeps
 * its cache, running fetch and learnt names between calls, so a case that must start clean resets
 * it first. A held answer comes only from a release on the event loop, so releaseSoon has to be
 * called before runSync waits for a held call.
 */
#include <gtest/gtest.h>

#include <set>

#include "tests/app/services/device_control_test_env.h"
#include "tests/support/log_capture.h"

namespace tavix::devicetest {
namespace {

using Svc = TavixDeviceControlService;
using Answer = ScriptedChannelPlugin::Answer;

// The overloads are chosen by the exact result type, so a bool lands here and prints as a word
// instead of taking the integer form.
std::string show(bool v) {
    return v ? "true" : "false";
}
// The quotes keep an empty or blank text apart from an absent one: "" gives '' and nullopt gives
// none.
std::string show(const std::optional<std::string>& v) {
    return v ? "'" + *v + "'" : "none";
}
std::string show(const std::optional<std::int64_t>& v) {
    return v ? std::to_string(*v) : "none";
}
std::string show(std::int64_t v) {
    return std::to_string(v);
}
// The opening bracket already makes the size 1, so the comma is left out before the first entry
// and added before later ones.
std::string show(const std::vector<InstalledApp>& apps) {
    std::string out = "[";
    for (const auto& a : apps) out += (out.size() > 1 ? "," : "") + a.at("packageName");
    return out + "]";
}
// Each entry reads opens before seconds, so 1 opening and 2 seconds of a.exe give {a.exe=1/2}. The
// map iterates in key order, which makes the text stable enough to compare.
std::string show(const std::map<std::string, AppUsage>& usage) {
    std::string out = "{";
    for (const auto& [k, v] : usage)
        out +=
            (out.size() > 1 ? "," : "") + k + "=" + std::to_string(v.opens) + "/" + std::to_string(v.seconds);
    return out + "}";
}
// The count is enough for the table; UsageAndViolationAnswersAreDecodedDefensively looks at the
// items themselves.
std::string show(const std::vector<json::Json>& items) {
    return std::to_string(items.size()) + " items";
}

using Op = QCoro::Task<std::string> (*)();

// One row of the policy table: how to call a method, what to script as its answer, and the text
// expected for each outcome.
struct OpCase {
    const char* method;
    char policy;  // 'C': channel failures are neutral, a wrong type reaches the caller; 'A': all neutral
    // A plain function pointer takes only lambdas without captures. That matters for coroutines:
    // captures live in the lambda object, which could be gone by the time a suspended body
    // resumes.
    Op run;
    // The text expected when the call fails in the channel; for policy 'A' also when the answer
    // has the wrong type or can't be decoded.
    std::string neutral;
    EncodableValue value;
    std::string valueResult;
    // Null is a successful answer and takes another path than a failure, so it has its own column
    // even though it equals neutral in the current rows.
    std::string nullResult;
    // A value of a kind the method doesn't expect, often a near miss such as the text "15" where
    // the number 15 is wanted, so a silent conversion would show up as a failed row.
    EncodableValue wrongType;
};

// Some answers are picked to show more than the plain path. getDeviceName gets " PC-1 " and must
// return it trimmed, while activeBreakRemainingSeconds gets 1 << 40 (1099511627776), which doesn't
// fit 32 bits and would come back changed if it were narrowed. A new service method needs a row
// here to be covered by the policy test.
std::vector<OpCase> allOperations() {
    EncodableList apps{EncodableMap{{"name", "Chrome"}, {"packageName", "chrome.exe"}, {"iconBase64", ""}}};
    return {
        {"getInstalledApps", 'C',
         []() -> QCoro::Task<std::string> { co_return show(co_await Svc::getInstalledApps()); }, "[]", apps,
         "[chrome.exe]", "[]", "apps"},
        {"getUsageToday", 'A',
         []() -> QCoro::Task<std::string> { co_return show(co_await Svc::getUsageToday()); }, "{}",
         "{\"a.exe\":{\"opens\":1,\"seconds\":2}}", "{a.exe=1/2}", "{}", 5},
        {"consumePendingFocusViolations", 'C',
         []() -> QCoro::Task<std::string> { co_return show(co_await Svc::consumePendingFocusViolations()); },
         "0 items", "[{\"appName\":\"x.exe\"}]", "1 items", "0 items", true},
        {"syncEnforcement", 'C',
         []() -> QCoro::Task<std::string> {
             // Default arguments do here, since the table judges results; the argument maps are
             // checked in ArgumentMapsKeepTheirKeysOrderAndKinds.
             co_return show(co_await Svc::syncEnforcement(EnforcementRequest()));
         },
         "false", true, "true", "false", "yes"},
        {"syncRules", 'A',
         []() -> QCoro::Task<std::string> { co_return show(co_await Svc::syncRules({}, 0)); }, "false", true,
         "true", "false", 1},
        {"syncAppCategories", 'C',
         []() -> QCoro::Task<std::string> {
             co_return show(co_await Svc::syncAppCategories({}, {}, false, {}, {}, {}));
         },
         "false", true, "true", "false", 1},
        {"isDesktopProtectionEnabled", 'C',
         []() -> QCoro::Task<std::string> { co_return show(co_await Svc::isDesktopProtectionEnabled()); },
         "false", true, "true", "false", "true"},
        {"consumePendingChallenge", 'A',
         []() -> QCoro::Task<std::string> { co_return show(co_await Svc::consumePendingChallenge()); },
         "none", "steam.exe", "'steam.exe'", "none", 3},
        {"grantChallengeBreak", 'A',
         []() -> QCoro::Task<std::string> {
             co_return show(co_await Svc::grantChallengeBreak(15, "steam.exe"));
         },
         "false", true, "true", "false", "ok"},
        {"getDeviceName", 'A',
         []() -> QCoro::Task<std::string> { co_return show(co_await Svc::getDeviceName()); }, "none",
         " PC-1 ", "'PC-1'", "none", 7},
        {"getTimeZoneName", 'C',
         []() -> QCoro::Task<std::string> { co_return show(co_await Svc::getTimeZoneName()); }, "none",
         "Europe/Berlin", "'Europe/Berlin'", "none", 7},
        {"isDefaultLauncher", 'C',
         []() -> QCoro::Task<std::string> { co_return show(co_await Svc::isDefaultLauncher()); }, "false",
         true, "true", "false", 1},
        {"setLauncherEnabled", 'C',
         []() -> QCoro::Task<std::string> { co_return show(co_await Svc::setLauncherEnabled(true)); },
         "false", true, "true", "false", 1},
        {"openDefaultHomeSettings", 'C',
         []() -> QCoro::Task<std::string> { co_return show(co_await Svc::openDefaultHomeSettings()); },
         "false", true, "true", "false", 1},
        {"openAccessibilitySettings", 'C',
         []() -> QCoro::Task<std::string> { co_return show(co_await Svc::openAccessibilitySettings()); },
         "false", true, "true", "false", 1},
        {"openUsageAccessSettings", 'C',
         []() -> QCoro::Task<std::string> { co_return show(co_await Svc::openUsageAccessSettings()); },
         "false", true, "true", "false", 1},
        {"openNotificationSettings", 'A',
         []() -> QCoro::Task<std::string> { co_return show(co_await Svc::openNotificationSettings()); },
         "false", true, "true", "false", 1},
        {"openOverlaySettings", 'A',
         []() -> QCoro::Task<std::string> { co_return show(co_await Svc::openOverlaySettings()); }, "false",
         true, "true", "false", 1},
        {"consumePendingBreakRequest", 'C',
         []() -> QCoro::Task<std::string> { co_return show(co_await Svc::consumePendingBreakRequest()); },
         "none", 15, "15", "none", "15"},
        {"activeBreakPackageName", 'A',
         []() -> QCoro::Task<std::string> { co_return show(co_await Svc::activeBreakPackageName()); }, "none",
         "steam.exe", "'steam.exe'", "none", false},
        {"activeBreakRemainingSeconds", 'A',
         []() -> QCoro::Task<std::string> { co_return show(co_await Svc::activeBreakRemainingSeconds()); },
         "0", std::int64_t{1} << 40, std::to_string(std::int64_t{1} << 40), "0", "30"},
        {"syncFocusSessionState", 'C',
         []() -> QCoro::Task<std::string> {
             co_return show(co_await Svc::syncFocusSessionState(FocusSessionReport()));
         },
         "false", true, "true", "false", 0},
        {"syncShieldMetrics", 'C',
         []() -> QCoro::Task<std::string> { co_return show(co_await Svc::syncShieldMetrics(80, 45, 3)); },
         "false", true, "true", "false", 0},
        {"syncDistractingApps", 'C',
         []() -> QCoro::Task<std::string> { co_return show(co_await Svc::syncDistractingApps({}, {})); },
         "false", true, "true", "false", 0},
        {"syncBlockMessages", 'A',
         []() -> QCoro::Task<std::string> {
             co_return show(co_await Svc::syncBlockMessages("[]", std::nullopt));
         },
         "false", true, "true", "false", 0},
    };
}

// Puts each operation through eight situations: an immediate value, a delayed value, null, a
// channel error, not implemented, no plugin at all, a wrong type and undecodable bytes. The first
// six have the same rules for both policies; the last two are where 'C' and 'A' part.
TEST_F(DeviceControlTest, EveryCallEndsInTheResultItsPolicyGives) {
    testsupport::LogCapture quiet;  // openDefaultHomeSettings logs its failures
    // Nothing is registered on this messenger, so a call sent through it finds no handler. It is
    // installed by pointer and must outlive the loop.
    engine::InProcessMessenger empty;
    // The methods that send an argument map. A method that gains arguments has to be added here,
    // otherwise the null check below fails for it. getInstalledApps belongs here because it sends
    // includeIcons.
    const std::set<std::string> argumentMethods = {"getInstalledApps",
                                                   "syncEnforcement",
                                                   "syncRules",
                                                   "syncAppCategories",
                                                   "grantChallengeBreak",
                                                   "setLauncherEnabled",
                                                   "activeBreakRemainingSeconds",
                                                   "syncFocusSessionState",
                                                   "syncShieldMetrics",
                                                   "syncDistractingApps",
                                                   "syncBlockMessages"};
    for (const auto& op : allOperations()) {
        SCOPED_TRACE(op.method);
        // The reset keeps one answer from leaking into the next. Without it, the app list cached
        // by the "value" case would be returned in the "error" case and the channel would not be
        // asked.
        auto run = [&](Answer answer) {
            Svc::resetForTests();
            plugin.on(op.method, std::move(answer));
            return runSync(op.run());
        };
        EXPECT_EQ(run(ScriptedChannelPlugin::value(op.value)), op.valueResult) << "value";
        // Methods without arguments send none, not an empty map.
        if (!argumentMethods.count(op.method)) {
            // lastCall can be dereferenced because the "value" case just above has made a call of
            // this method.
            EXPECT_TRUE(plugin.lastCall(op.method)->arguments.isNull()) << "arguments";
        }

        // A slow native side: the answer arrives after the caller has waited.
        Svc::resetForTests();
        plugin.on(op.method, ScriptedChannelPlugin::value(op.value));
        // Holding has to be on before the operation starts, as the plugin would otherwise answer
        // at once and the delayed path would not be taken.
        plugin.hold(true);
        auto delayed = op.run();
        // The task has started and is now suspended on the channel. A ready task here would mean
        // that the operation gave a result without waiting for the answer.
        EXPECT_FALSE(delayed.isReady()) << "delayed";
        releaseSoon();
        EXPECT_EQ(runSync(std::move(delayed)), op.valueResult) << "delayed";
        // Later cases schedule no release, so they would wait for their answers if holding stayed
        // on.
        plugin.hold(false);

        // The empty braces make a null value: the call succeeds and carries nothing.
        EXPECT_EQ(run(ScriptedChannelPlugin::value({})), op.nullResult) << "null";
        EXPECT_EQ(run(ScriptedChannelPlugin::error("E", "failed")), op.neutral) << "error";
        EXPECT_EQ(run(ScriptedChannelPlugin::notImplemented()), op.neutral) << "not implemented";

        // This case does without run(), which would only script a plugin that the call can't
        // reach.
        Svc::resetForTests();
        engine::setDefaultBinaryMessenger(&empty);
        EXPECT_EQ(runSync(op.run()), op.neutral) << "missing plugin";
        // Put back before the remaining cases, which need the scripted plugin again.
        engine::setDefaultBinaryMessenger(&messenger);

        // Under 'C' the caller can tell the two bad answers apart: one that decodes to the wrong
        // kind throws DeviceControlTypeError, one that can't be decoded throws CodecError.
        if (op.policy == 'C') {
            EXPECT_THROW(run(ScriptedChannelPlugin::value(op.wrongType)), DeviceControlTypeError)
                << "wrong type";
            EXPECT_THROW(run(ScriptedChannelPlugin::rawReply({0, 7, 99})), engine::CodecError)
                << "unreadable";
        } else {
            // The same two answers are swallowed under 'A', and the caller sees what it would see
            // after a channel error.
            EXPECT_EQ(run(ScriptedChannelPlugin::value(op.wrongType)), op.neutral) << "wrong type";
            EXPECT_EQ(run(ScriptedChannelPlugin::rawReply({0, 7, 99})), op.neutral) << "unreadable";
        }
    }
}

// Keys are compared as vectors, so a changed order fails as well as a missing or extra key. Most
// of these calls ignore the result, because what counts is the argument map that the plugin
// recorded.
TEST_F(DeviceControlTest, ArgumentMapsKeepTheirKeysOrderAndKinds) {
    plugin.on("syncEnforcement", ScriptedChannelPlugin::value(true));
    // Fields not set here keep their defaults, and the checks for null, "balanced" and the empty
    // list below rest on that.
    EnforcementRequest req;
    req.enabled = true;
    req.blockedApps = {"chrome.exe"};
    req.bypassMinutes = 10;
    req.focusSessionActive = true;
    EXPECT_TRUE(runSync(Svc::syncEnforcement(req)));
    EncodableMap sent = lastArgs("syncEnforcement");
    // These eleven keys are sent even when their values are unset. blockSources and appNames are
    // absent because both maps are empty in this request.
    EXPECT_EQ(sent.keys(),
              (std::vector<std::string>{"enabled", "blockedApps", "blockedSites", "bypassMinutes",
                                        "activeTaskId", "activeTaskTitle", "reason", "disciplineMode",
                                        "bypassUntilEpochMs", "focusSessionActive", "managedActive"}));
    EXPECT_EQ(*sent.find("disciplineMode"), EncodableValue("balanced"));  // none is sent as "balanced"
    // An unset optional is sent as a key with a null value; the key is not dropped.
    EXPECT_TRUE(sent.find("activeTaskId")->isNull());
    EXPECT_TRUE(sent.find("activeTaskTitle")->isNull());
    EXPECT_TRUE(sent.find("bypassUntilEpochMs")->isNull());
    EXPECT_TRUE(sent.find("bypassMinutes")->isInt32());
    // No sites means an empty list on the wire, not null.
    EXPECT_EQ(*sent.find("blockedSites"), EncodableValue(EncodableList{}));
    // What blocks each app and the names the user knows them by follow when there are any.
    req.blockSources = {{"chrome.exe", "focus"}};
    req.appNames = {{"chrome.exe", "Chrome"}};
    EXPECT_TRUE(runSync(Svc::syncEnforcement(req)));
    sent = lastArgs("syncEnforcement");
    // The eleven keys from before plus the two optional ones make 13. With the fixed keys at
    // indexes 0 to 10, blockSources comes at 11.
    EXPECT_EQ(sent.keys().size(), 13u);
    EXPECT_EQ(sent.keys()[11], "blockSources");
    EXPECT_EQ(*sent.find("blockSources"), EncodableValue(EncodableMap{{"chrome.exe", "focus"}}));
    EXPECT_EQ(*sent.find("appNames"), EncodableValue(EncodableMap{{"chrome.exe", "Chrome"}}));

    runSync(Svc::syncRules({{{1, 2}, 540, 1020, {"steam.exe"}, true}}, std::int64_t{1'700'000'000'000}));
    sent = lastArgs("syncRules");
    EXPECT_EQ(sent.keys(), (std::vector<std::string>{"rules", "suspendedUntilEpochMs"}));
    // 1700000000000 is far beyond the 32-bit maximum of 2147483647, so the time has to travel as
    // int64.
    EXPECT_TRUE(sent.find("suspendedUntilEpochMs")->isInt64());
    const auto& rule = sent.find("rules")->get<EncodableList>().at(0).get<EncodableMap>();
    EXPECT_EQ(rule.keys(), (std::vector<std::string>{"days", "start", "end", "apps", "allowOnly"}));
    EXPECT_TRUE(rule.find("days")->get<EncodableList>().at(0).isInt32());  // days are read as int32 only
    EXPECT_EQ(*rule.find("end"), EncodableValue(1020));
    EXPECT_EQ(*rule.find("allowOnly"), EncodableValue(true));
    runSync(Svc::syncRules({}));
    // Leaving out the suspension sends 0, whereas an unset bypassUntilEpochMs in syncEnforcement
    // is sent as null.
    EXPECT_EQ(*lastArgs("syncRules").find("suspendedUntilEpochMs"), EncodableValue(0));

    DistractingApp steam{"Steam", "steam.exe", 30};
    // Five of the six parameters are lists, which makes them easy to swap. Distinct entries let
    // the checks below tell which list went to which key.
    runSync(Svc::syncAppCategories({"code.exe"}, {"docs.example.com"}, true, {steam}, {"game.exe"},
                                   {"bad.example"}));
    sent = lastArgs("syncAppCategories");
    EXPECT_EQ(sent.keys(), (std::vector<std::string>{"frictionAppsJson", "frictionApps", "alwaysAllowedApps",
                                                     "neverAllowedApps", "alwaysAllowedSites",
                                                     "neverAllowedSites", "blockAdultSites"}));
    // One friction app is sent in two forms: as JSON text with its name and delay, and as a bare
    // identifier in frictionApps.
    EXPECT_EQ(*sent.find("frictionAppsJson"),
              EncodableValue("[{\"name\":\"Steam\",\"packageName\":\"steam.exe\",\"delaySeconds\":30}]"));
    EXPECT_EQ(*sent.find("frictionApps"), texts({"steam.exe"}));
    // The last parameter ends up here, and not in neverAllowedApps, which takes its entries from
    // the list before it.
    EXPECT_EQ(*sent.find("neverAllowedSites"), texts({"bad.example"}));

    runSync(Svc::setLauncherEnabled(true, true));
    // With the third parameter left at its default, the map has no persistentMode key; passing
    // true, as in the next call, adds it.
    EXPECT_EQ(lastArgs("setLauncherEnabled").keys(), (std::vector<std::string>{"enabled", "openHome"}));
    runSync(Svc::setLauncherEnabled(false, false, true));
    EXPECT_EQ(lastArgs("setLauncherEnabled"),
              (EncodableMap{{"enabled", false}, {"openHome", false}, {"persistentMode", true}}));

    runSync(Svc::grantChallengeBreak(15, "steam.exe"));
    EXPECT_EQ(lastArgs("grantChallengeBreak").keys(), (std::vector<std::string>{"minutes", "packageName"}));

    runSync(Svc::activeBreakRemainingSeconds());
    // Asking without naming a package still sends a map, with packageName set to null.
    EXPECT_TRUE(lastArgs("activeBreakRemainingSeconds").find("packageName")->isNull());

    // One of the two end times is set and the other left out, so that both the int64 form and the
    // null form are seen in a single call.
    FocusSessionReport report;
    report.active = true;
    report.taskTitle = "Write";
    report.phaseEndsAtEpochMs = std::int64_t{1'700'000'000'000};
    runSync(Svc::syncFocusSessionState(report));
    sent = lastArgs("syncFocusSessionState");
    EXPECT_EQ(sent.keys(), (std::vector<std::string>{"active", "taskTitle", "disciplineMode", "phase",
                                                     "remainingSeconds", "totalSeconds", "phaseEndsAtEpochMs",
                                                     "sessionEndsAtEpochMs", "paused", "blockedApps"}));
    EXPECT_TRUE(sent.find("sessionEndsAtEpochMs")->isNull());
    EXPECT_TRUE(sent.find("phaseEndsAtEpochMs")->isInt64());

    runSync(Svc::syncShieldMetrics(80, 45, 3));
    EXPECT_EQ(lastArgs("syncShieldMetrics").keys(),
              (std::vector<std::string>{"streakDays", "executionScore", "focusMinutesToday"}));

    runSync(Svc::syncDistractingApps({steam}, {}));
    // An empty schedule list becomes the JSON text "[]", not an empty string or null.
    EXPECT_EQ(lastArgs("syncDistractingApps"),
              (EncodableMap{{"distractingAppsJson",
                             "[{\"name\":\"Steam\",\"packageName\":\"steam.exe\",\"delaySeconds\":30}]"},
                            {"schedulesJson", "[]"}}));

    runSync(Svc::syncBlockMessages("[\"a\"]", std::nullopt));
    // The messages text is passed on unchanged, and a missing personal line is sent as an empty
    // string.
    EXPECT_EQ(lastArgs("syncBlockMessages"),
              (EncodableMap{{"messagesJson", "[\"a\"]"}, {"personalLine", ""}}));
}

// The methods treat blanks differently. A pending challenge of two spaces is returned as it is,
// and only the empty text counts as none. A blank time zone or device name counts as none.
TEST_F(DeviceControlTest, TextAnswersKeepOrDropBlanksAsEachMethodSays) {
    plugin.on("consumePendingChallenge", ScriptedChannelPlugin::value("  "));
    plugin.on("getTimeZoneName", ScriptedChannelPlugin::value("  "));
    plugin.on("getDeviceName", ScriptedChannelPlugin::value("  "));
    plugin.on("activeBreakPackageName", ScriptedChannelPlugin::value(""));
    EXPECT_EQ(runSync(Svc::consumePendingChallenge()), std::optional<std::string>("  "));
    EXPECT_EQ(runSync(Svc::getTimeZoneName()), std::nullopt);
    EXPECT_EQ(runSync(Svc::getDeviceName()), std::nullopt);
    EXPECT_EQ(runSync(Svc::activeBreakPackageName()), std::nullopt);
    plugin.on("consumePendingChallenge", ScriptedChannelPlugin::value(""));
    EXPECT_EQ(runSync(Svc::consumePendingChallenge()), std::nullopt);
    plugin.on("getTimeZoneName", ScriptedChannelPlugin::value(" Europe/Berlin "));
    // The blank test for the time zone doesn't trim the result: the outer spaces survive here,
    // while getDeviceName removes them.
    EXPECT_EQ(runSync(Svc::getTimeZoneName()), std::optional<std::string>(" Europe/Berlin "));
}

TEST_F(DeviceControlTest, UsageAndViolationAnswersAreDecodedDefensively) {
    struct Case {
        const char* answer;
        const char* usage;
    } usage[] = {
        {R"({"chrome.exe":{"opens":3,"seconds":120.7},"steam.exe":5})", "{chrome.exe=3/120}"},
        {R"({"a.exe":{},"b.exe":{"opens":null,"seconds":-2.9}})", "{a.exe=0/0,b.exe=0/-2}"},
        {R"({"a.exe":{"opens":"3"}})", "{}"},  // a count that is not a number fails the whole answer
        {R"({"a.exe":{"opens":1},"b.exe":{"seconds":true}})", "{}"},
        {"[1,2]", "{}"},
        {"not json", "{}"},
        {"", "{}"},
        {R"({"big.exe":{"opens":1e300,"seconds":18446744073709551615}})",
         "{big.exe=9223372036854775807/9223372036854775807}"},
    };
    // No reset is needed between the cases: usage answers aren't cached, so each call sees the
    // answer scripted just before it.
    for (const auto& c : usage) {
        plugin.on("getUsageToday", ScriptedChannelPlugin::value(c.answer));
        EXPECT_EQ(show(runSync(Svc::getUsageToday())), c.usage) << c.answer;
    }

    // Text that isn't a JSON list gives no items. In the mixed list of four entries, the number
    // and the string are dropped and the two objects remain.
    struct VCase {
        const char* answer;
        std::size_t count;
    } violations[] = {
        {"not json", 0}, {"  ", 0}, {"{}", 0}, {R"([1, {"appName":"a.exe"}, "x", {"appName":"b.exe"}])", 2},
        {"[]", 0},
    };
    for (const auto& c : violations) {
        plugin.on("consumePendingFocusViolations", ScriptedChannelPlugin::value(c.answer));
        auto items = runSync(Svc::consumePendingFocusViolations());
        EXPECT_EQ(items.size(), c.count) << c.answer;
        for (const auto& item : items) EXPECT_TRUE(item.is_object());
    }
}

// Follows the app list through its whole life on a settable clock: two requests share a fetch, the
// names are learnt and stored, and the cache serves until it is 10 minutes old or lacks the icons
// asked for.
TEST_F(DeviceControlTest, OverlappingInstalledAppRequestsMakeOneChannelCall) {
    // One entry to keep, with a name that needs trimming, one that must not be offered for
    // blocking, and one without a packageName.
    EncodableList apps{
        EncodableMap{{"name", " Chrome "}, {"packageName", "chrome.exe"}, {"iconBase64", ""}},
        EncodableMap{{"name", "Explorer"}, {"packageName", "explorer.exe"}, {"iconBase64", ""}},
        EncodableMap{{"name", "No id"}, {"iconBase64", ""}}};
    plugin.on("getInstalledApps", ScriptedChannelPlugin::value(apps));
    plugin.hold(true);  // a slow native scan
    // Both requests start before any answer exists. The second finds the first fetch still running
    // and waits for it, so a single release finishes both.
    auto first = Svc::getInstalledApps();
    auto second = Svc::getInstalledApps();
    releaseSoon();
    auto a = runSync(std::move(first));
    auto b = runSync(std::move(second));
    EXPECT_EQ(plugin.callCount("getInstalledApps"), 1);
    EXPECT_EQ(show(a), "[chrome.exe]");  // never-blockable and id-less entries removed
    EXPECT_EQ(a, b);
    // The default request states that it wants no icons; the key is not left out.
    EXPECT_EQ(*lastArgs("getInstalledApps").find("includeIcons"), EncodableValue(false));

    // Names were learnt (trimmed) and persisted.
    EXPECT_EQ(Svc::displayName("chrome.exe"), "Chrome");
    // The names are written to the preferences from the event loop, so it has to run before the
    // stored text is read. The removed explorer.exe doesn't appear in that text either.
    storetest::drainEvents();
    EXPECT_EQ(storage->appNamesJson(), R"({"chrome.exe":"Chrome"})");

    // Within 10 minutes: without icons from the cache; with icons asks again.
    clock.advance(std::chrono::minutes(9));
    // Holding is still on and no release is scheduled, so this call can finish only if the cache
    // serves it.
    runSync(Svc::getInstalledApps());
    EXPECT_EQ(plugin.callCount("getInstalledApps"), 1);
    plugin.hold(false);
    // The cached list is still fresh but was fetched without icons, so it can't answer this
    // request.
    runSync(Svc::getInstalledApps(true));
    EXPECT_EQ(plugin.callCount("getInstalledApps"), 2);
    EXPECT_EQ(*lastArgs("getInstalledApps").find("includeIcons"), EncodableValue(true));
    // A fetch with icons serves requests without icons.
    runSync(Svc::getInstalledApps(false));
    EXPECT_EQ(plugin.callCount("getInstalledApps"), 2);
    // After 10 minutes the list is fetched again.
    clock.advance(std::chrono::minutes(10));
    // The icon fetch happened at minute 9 and the clock now stands at minute 19, exactly 10
    // minutes later. The limit itself therefore already counts as expired.
    runSync(Svc::getInstalledApps(false));
    EXPECT_EQ(plugin.callCount("getInstalledApps"), 3);
}

// Repeated reads guard against a cached list that is handed over to its first reader and leaves
// nothing for the next.
TEST_F(DeviceControlTest, CachedInstalledAppsServeEveryLaterRequest) {
    plugin.on("getInstalledApps",
              ScriptedChannelPlugin::value(EncodableList{
                  EncodableMap{{"name", "Chrome"}, {"packageName", "chrome.exe"}, {"iconBase64", "aWNvbg=="}}}));
    // Fetching with icons fills the cache with a list that can serve both kinds of request.
    EXPECT_EQ(show(runSync(Svc::getInstalledApps(true))), "[chrome.exe]");
    // Served from the cache, one after another: each caller gets the whole list.
    for (const bool icons : {false, true, false, true}) {
        const auto apps = runSync(Svc::getInstalledApps(icons));
        EXPECT_EQ(show(apps), "[chrome.exe]") << icons;
        // Stops the test here if the list is empty, since the next line indexes it.
        ASSERT_EQ(apps.size(), 1u);
        // Cached icons aren't stripped for callers that didn't ask for them.
        EXPECT_EQ(apps[0].at("iconBase64"), "aWNvbg==");
    }
    EXPECT_EQ(plugin.callCount("getInstalledApps"), 1);
}

// A running fetch can be joined only if it brings at least what the new request needs: the icon
// fetch serves both kinds, the plain one serves only plain requests.
TEST_F(DeviceControlTest, RequestsJoinAFetchWithIconsButNotTheOtherWayRound) {
    EncodableList apps{
        EncodableMap{{"name", "Chrome"}, {"packageName", "chrome.exe"}, {"iconBase64", "icon"}}};
    plugin.on("getInstalledApps", ScriptedChannelPlugin::value(apps));
    plugin.hold(true);
    auto withIcons = Svc::getInstalledApps(true);
    auto without = Svc::getInstalledApps(false);  // joins the fetch with icons
    releaseSoon();
    // The icon in the joiner's result shows that it received the answer of the icon fetch.
    EXPECT_EQ(runSync(std::move(without)).at(0).at("iconBase64"), "icon");
    runSync(std::move(withIcons));
    EXPECT_EQ(plugin.callCount("getInstalledApps"), 1);

    // Drops the cached list, which would otherwise answer both requests below. The plugin's call
    // count is not reset and continues from 1.
    Svc::resetForTests();
    auto plain = Svc::getInstalledApps(false);
    auto icons = Svc::getInstalledApps(true);  // a fetch without icons does not serve it
    releaseSoon();
    runSync(std::move(plain));
    // A second release covers the icon fetch in case it is still held after the plain one has
    // finished.
    releaseSoon();
    runSync(std::move(icons));
    // One call from the first half and two separate ones from the second.
    EXPECT_EQ(plugin.callCount("getInstalledApps"), 3);
}

// A queued answer is used once and before the standing one set with on(), which lets a single bad
// answer be followed by normal ones.
TEST_F(DeviceControlTest, AFailedFetchIsNotCachedAndJoinersShareTheFailure) {
    plugin.queue("getInstalledApps", ScriptedChannelPlugin::error("scan", "failed"));
    EXPECT_TRUE(runSync(Svc::getInstalledApps()).empty());
    plugin.queue("getInstalledApps", ScriptedChannelPlugin::value({}));
    EXPECT_TRUE(runSync(Svc::getInstalledApps()).empty());  // null: empty, cache untouched
    plugin.on("getInstalledApps", ScriptedChannelPlugin::value(EncodableList{
                                      EncodableMap{{"name", "Chrome"}, {"packageName", "chrome.exe"}}}));
    EXPECT_EQ(show(runSync(Svc::getInstalledApps())), "[chrome.exe]");
    // Three requests made three calls, so neither the error nor the null answer was kept as a
    // cached list.
    EXPECT_EQ(plugin.callCount("getInstalledApps"), 3);

    // A wrong answer reaches every caller of the shared fetch, and the next request tries again.
    Svc::resetForTests();
    // The name is a number. That is a wrong type inside an entry, and it fails the whole fetch
    // instead of dropping the entry.
    plugin.queue("getInstalledApps", ScriptedChannelPlugin::value(EncodableList{EncodableMap{{"name", 5}}}));
    plugin.hold(true);
    auto a = Svc::getInstalledApps();
    auto b = Svc::getInstalledApps();
    releaseSoon();
    EXPECT_THROW(runSync(std::move(a)), DeviceControlTypeError);
    // The error has to be delivered a second time: the joiner must not get an empty list just
    // because the first caller has already received the exception.
    EXPECT_THROW(runSync(std::move(b)), DeviceControlTypeError);
    plugin.hold(false);
    // The failed fetch must not stay behind as the running one, or this request would join it and
    // fail too.
    EXPECT_EQ(show(runSync(Svc::getInstalledApps())), "[chrome.exe]");
}

// Names come from two sources: the stored preference is read first-hand and a fetch adds the names
// of installed apps. Calling it again must repeat neither.
TEST_F(DeviceControlTest, PrimingLoadsRememberedNamesOnceAndFetchesOnce) {
    // One usable name with outer spaces, one blank name and one value that isn't text; only the
    // first is taken over.
    runSync(storage->setAppNamesJson(R"({"steam.exe":" Steam ","blank.exe":"   ","num.exe":5})"));
    plugin.on("getInstalledApps", ScriptedChannelPlugin::value(EncodableList{
                                      EncodableMap{{"name", "Chrome"}, {"packageName", "chrome.exe"}}}));
    runSync(Svc::primeAppNameCache());
    runSync(Svc::primeAppNameCache());
    // Lets work that priming left on the event loop finish before the calls and names are checked.
    storetest::drainEvents();
    EXPECT_EQ(plugin.callCount("getInstalledApps"), 1);
    auto names = Svc::cachedAppNames();
    EXPECT_EQ(names.at("steam.exe"), " Steam ");  // kept as stored
    EXPECT_EQ(names.count("blank.exe"), 0u);
    EXPECT_EQ(names.count("num.exe"), 0u);
    EXPECT_EQ(names.at("chrome.exe"), "Chrome");
    EXPECT_EQ(Svc::displayName("steam.exe"), " Steam ");

    // A damaged preference is skipped.
    Svc::resetForTests();
    // The reset has emptied the names in memory, so steam.exe could come back only from this text,
    // which doesn't parse.
    runSync(storage->setAppNamesJson("{not json"));
    runSync(Svc::primeAppNameCache());
    storetest::drainEvents();
    EXPECT_EQ(Svc::cachedAppNames().count("steam.exe"), 0u);
}

// The name is built from a segment of the identifier, usually the last, though "free" is passed
// over for the one before it. Separators and a capital after a small letter or digit start a new
// word: myCoolApp becomes "My Cool App" and HTTPClient2Go becomes "HTTPClient2 Go", its run of
// capitals left whole. If nothing usable remains, the name is "App".
TEST_F(DeviceControlTest, ReadableNamesForIdentifiersWithoutACachedName) {
    struct Case {
        const char* id;
        const char* name;
    } cases[] = {
        {"com.example.myCoolApp", "My Cool App"},
        {"app.main", "Main"},
        {"", "App"},
        {"__", "App"},
        {" . . ", "App"},
        {"chrome.exe", "Exe"},
        {"org.some_thing-here.free", "Some Thing Here"},
        {"com.android.HTTPClient2Go", "HTTPClient2 Go"},
        {"ümlaut.éditeur", "Éditeur"},
    };
    for (const auto& c : cases) EXPECT_EQ(Svc::prettifyPackage(c.id), c.name) << c.id;

    plugin.on("getInstalledApps", ScriptedChannelPlugin::value(EncodableList{
                                      EncodableMap{{"name", "   "}, {"packageName", "code.exe"}}}));
    runSync(Svc::getInstalledApps());
    // displayName doesn't simply pass the identifier to prettifyPackage: there chrome.exe gives
    // "Exe", while here the ending is removed and "code" remains.
    EXPECT_EQ(Svc::displayName("code.exe"), "code");  // a blank name is not learnt
}

// Both failures return false to the caller, so the log line is the only place where a refused call
// and a missing plugin can be told apart.
TEST_F(DeviceControlTest, LauncherSettingsFailuresAreLogged) {
    testsupport::LogCapture log;
    plugin.on("openDefaultHomeSettings", ScriptedChannelPlugin::error("E", "denied"));
    EXPECT_FALSE(runSync(Svc::openDefaultHomeSettings()));
    plugin.on("openDefaultHomeSettings", ScriptedChannelPlugin::notImplemented());
    EXPECT_FALSE(runSync(Svc::openDefaultHomeSettings()));
    ASSERT_EQ(log.lines.size(), 2u);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(log.lines[0].rfind("Failed to open launcher settings: ", 0), 0u) << log.lines[0];
    EXPECT_NE(log.lines[0].find("denied"), std::string::npos);
    EXPECT_EQ(log.lines[1].rfind("Launcher settings plugin unavailable: ", 0), 0u) << log.lines[1];
}

}  // namespace
}  // namespace tavix::devicetest
