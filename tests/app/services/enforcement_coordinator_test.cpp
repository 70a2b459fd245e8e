/*
 * Checks how the slots of focus, rules and managed mode are merged into one syncEnforcement
 * request and how the coordinator reports the plugin's answer. The tests fill slots through the
 * fixture's helpers, which run one update to its end, and then read the arguments the scripted
 * plugin recorded. A table covers the merge case by case; the later tests cover app attribution,
 * failed sends and overlapping updates. The coordinator is one process-wide instance, so its slots
 * outlive a test unless they are reset.
 */
#include "app/services/enforcement/enforcement_coordinator.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/app/services/device_control_test_env.h"

namespace tavix::devicetest {
namespace {

using Strings = std::vector<std::string>;
using Opt = std::optional<std::string>;

class CoordinatorTest : public ChannelTest {
  public:
    void SetUp() override {
        ChannelTest::SetUp();
        // Without this, apps, modes and reasons left by an earlier test would be merged into the
        // first request here.
        coordinator().resetForTests();
        // The standing answer: an update returns true unless a test queues something else for a
        // single call.
        plugin.on("syncEnforcement", ScriptedChannelPlugin::value(true));
    }
    void TearDown() override {
        coordinator().resetForTests();
        ChannelTest::TearDown();
    }
    static EnforcementCoordinator& coordinator() { return EnforcementCoordinator::instance(); }

    bool focus(bool active, Strings apps, Strings sites, std::int64_t bypass, Opt mode, Opt reason,
               bool session, Opt title) {
        return runSync(coordinator().updateFocus(active, std::move(apps), std::move(sites), bypass,
                                                 std::move(mode), std::move(reason), session,
                                                 std::move(title)));
    }
    // A mode or reason left out means this slot offers none, so the merge looks to the other
    // slots, and the mode ends at "balanced" if none has one.
    bool rules(bool active, Strings apps = {}, Strings sites = {}, Opt mode = {}, Opt reason = {}) {
        return runSync(coordinator().updateRules(active, std::move(apps), std::move(sites), std::move(mode),
                                                 std::move(reason)));
    }
    bool managed(bool active, Strings apps = {}, Strings sites = {}, Opt mode = {}, Opt reason = {}) {
        return runSync(coordinator().updateManaged(active, std::move(apps), std::move(sites), std::move(mode),
                                                   std::move(reason)));
    }
};

// The request exactly as the desktop program must receive it, keys in order.
EncodableMap request(bool enabled, std::initializer_list<const char*> apps,
                     std::initializer_list<const char*> sites, int bypass, Opt title, Opt reason,
                     const char* mode, bool focusSessionActive, bool managedActive,
                     std::initializer_list<std::pair<const char*, const char*>> sources = {}) {
    // Keys must be set in this order, because the table test compares the key lists before the
    // values.
    EncodableMap m;
    m.set("enabled", enabled);
    m.set("blockedApps", texts(apps));
    m.set("blockedSites", texts(sites));
    m.set("bypassMinutes", bypass);
    // The task id and bypassUntilEpochMs are expected as present keys with null values, not as
    // missing keys.
    m.set("activeTaskId", EncodableValue());
    m.set("activeTaskTitle", EncodableValue::optionalString(title));
    m.set("reason", EncodableValue::optionalString(reason));
    m.set("disciplineMode", mode);
    m.set("bypassUntilEpochMs", EncodableValue());
    m.set("focusSessionActive", focusSessionActive);
    m.set("managedActive", managedActive);
    // With no blocked app the blockSources key is absent altogether; an empty map would fail the
    // key comparison.
    if (sources.size()) {
        EncodableMap bySource;
        for (const auto& [app, source] : sources) bySource.set(app, source);
        m.set("blockSources", bySource);
    }
    return m;
}

TEST_F(CoordinatorTest, MergedRequestsForEachCombinationOfSources) {
    struct Case {
        const char* name;
        std::function<void(CoordinatorTest&)> updates;
        EncodableMap expected;
    } cases[] = {
        {"focus and rules apps: lower-cased, platform-filtered, .root.exe alias, repeats dropped",
         [](CoordinatorTest& t) {
             // The .root.exe name stays and its alias steam.exe is added after it. From the rules,
             // notes.txt falls out for lacking .exe, and chrome.exe is a repeat of the lower-cased
             // focus entry, so it keeps "focus" as its source.
             t.focus(true, {"Chrome.exe", "steam.root.exe"}, {}, 10, "strict", "Stay on task.", true,
                     "Essay");
             t.rules(true, {"chrome.exe", "notes.txt"}, {}, "gentle", "Blocked by your schedule — Work");
         },
         request(true, {"chrome.exe", "steam.root.exe", "steam.exe"}, {}, 10, "Essay", "Stay on task.",
                 "strict", true, false,
                 {{"chrome.exe", "focus"}, {"steam.root.exe", "focus"}, {"steam.exe", "focus"}})},
        {"managed mode wins over focus mode, the focus reason stays",
         [](CoordinatorTest& t) {
             // Managed is set first, yet the focus app leads blockedApps: the list order comes
             // from the source, not from the order of updates. Here "balanced" from managed beats
             // "beast", while reason, title and bypass come from focus.
             t.managed(true, {"game.exe"}, {}, "balanced", "Managed by Acme");
             t.focus(true, {"chrome.exe"}, {}, 5, "beast", "Beast mode.", true, "Deep work");
         },
         request(true, {"chrome.exe", "game.exe"}, {}, 5, "Deep work", "Beast mode.", "balanced", true,
                 true, {{"game.exe", "managed"}, {"chrome.exe", "focus"}})},
        {"only the rules active",
         [](CoordinatorTest& t) {
             // Active rules are enough to make focusSessionActive true, although no focus session
             // was ever reported.
             t.rules(true, {"steam.exe"}, {"reddit.com"}, "strict",
                     "Blocked by your schedule — 2 rules active");
         },
         request(true, {"steam.exe"}, {"reddit.com"}, 0, std::nullopt,
                 "Blocked by your schedule — 2 rules active", "strict", true, false, {{"steam.exe", "rule"}})},
        {"a focus session in its break, nothing else",
         [](CoordinatorTest& t) {
             // The session flag survives the break, but an inactive focus slot gives no apps,
             // sites, bypass minutes or title, and its reason "Break." is held back too.
             t.focus(false, {"chrome.exe"}, {"news.com"}, 10, "balanced", "Break.", true, std::nullopt);
         },
         request(false, {}, {}, 0, std::nullopt, std::nullopt, "balanced", true, false)},
        {"everything inactive, no mode anywhere",
         [](CoordinatorTest& t) {
             t.rules(false, {"steam.exe"}, {"a.com"});
             t.managed(false);
         },
         request(false, {}, {}, 0, std::nullopt, std::nullopt, "balanced", false, false)},
        {"inactive rules still give their mode and reason",
         [](CoordinatorTest& t) { t.rules(false, {}, {}, "strict", "idle rules"); },
         request(false, {}, {}, 0, std::nullopt, "idle rules", "strict", false, false)},
        {"blanks after .exe drop the app, blanks before it are trimmed, .root.exe alone",
         [](CoordinatorTest& t) {
             // The .exe ending is tested before trimming, so "chrome.exe  " fails it, while "
             // Steam.EXE" passes and becomes steam.exe. Taking ".root" out of ".root.exe" leaves
             // the alias ".exe".
             t.rules(true, {"chrome.exe  ", "  Steam.EXE", ".root.exe", "   "});
         },
         request(true, {"steam.exe", ".root.exe", ".exe"}, {}, 0, std::nullopt, std::nullopt, "balanced",
                 true, false, {{"steam.exe", "rule"}, {".root.exe", "rule"}, {".exe", "rule"}})},
        {"sites are compared exactly",
         [](CoordinatorTest& t) {
             // Unlike apps, sites are not lower-cased: Example.com and example.com both stay, and
             // only the identical a.org is merged.
             t.focus(true, {}, {"Example.com", "a.org"}, 0, "gentle", std::nullopt, true, "Focus session");
             t.rules(true, {}, {"example.com", "a.org"});
         },
         request(true, {}, {"Example.com", "a.org", "example.com"}, 0, "Focus session", std::nullopt,
                 "gentle", true, false)},
        {"focus without a reason takes managed's, even inactive managed",
         [](CoordinatorTest& t) {
             // Inactive managed lends its reason but not x.exe, and its "balanced" does not
             // override the mode of the active focus slot.
             t.managed(false, {"x.exe"}, {}, "balanced", "Managed by your organization");
             t.focus(true, {}, {}, 0, "strict", std::nullopt, true, "Task");
         },
         request(true, {}, {}, 0, "Task", "Managed by your organization", "strict", true, false)},
        {"without focus the managed reason, then the rules'",
         [](CoordinatorTest& t) {
             // Both reason and mode come from managed ahead of the rules, and managed's sites
             // stand before theirs.
             t.managed(true, {}, {"m.com"}, "balanced", "Managed by Acme");
             t.rules(true, {}, {"r.com"}, "beast", "Blocked by your schedule — Evening");
         },
         request(true, {}, {"m.com", "r.com"}, 0, std::nullopt, "Managed by Acme", "balanced", true, true)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from empty slots. Only the last request is compared, which carries the
        // state left by all of the case's updates.
        coordinator().resetForTests();
        c.updates(*this);
        // The loop below walks the expected keys only, so a surplus key in the sent request would
        // be noticed just here.
        EXPECT_EQ(lastArgs("syncEnforcement").keys(), c.expected.keys());
        EncodableMap sent = lastArgs("syncEnforcement");
        for (const auto& [key, value] : c.expected) {
            const EncodableValue* got = sent.find(key);
            // Must be an ASSERT, since the next check dereferences the pointer.
            ASSERT_NE(got, nullptr) << key;
            EXPECT_EQ(*got, value) << key << ": sent " << got->debugString() << ", expected "
                                   << value.debugString();
        }
    }
}

// An app blocked by several sources is told by the firmest one; the names the app knows go along.
TEST_F(CoordinatorTest, EachAppIsAttributedToItsFirmestSourceAndNamedAsTheUserKnowsIt) {
    plugin.on("getInstalledApps",
              ScriptedChannelPlugin::value(EncodableList{
                  EncodableMap{{"name", "Calculator"}, {"packageName", "xcalc.exe"}, {"iconBase64", ""}},
                  EncodableMap{{"name", "  "}, {"packageName", "blank.exe"}, {"iconBase64", ""}}}));
    // Fetching the list is what teaches the app the display names that later requests carry in
    // appNames.
    runSync(TavixDeviceControlService::getInstalledApps());
    // chat.exe is held by rules and focus, game.exe by focus and managed, so each overlap has a
    // firmer source that must win: managed over focus, focus over rule.
    rules(true, {"xcalc.exe", "chat.exe", "blank.exe"});
    focus(true, {"chat.exe", "game.exe"}, {}, 0, "strict", std::nullopt, true, "Essay");
    managed(true, {"game.exe"});
    EncodableMap sent = lastArgs("syncEnforcement");
    EXPECT_EQ(*sent.find("blockSources"), (EncodableValue(EncodableMap{{"game.exe", "managed"},
                                                                        {"chat.exe", "focus"},
                                                                        {"xcalc.exe", "rule"},
                                                                        {"blank.exe", "rule"}})));
    // Of the four blocked apps only xcalc.exe is named: blank.exe has a name of spaces, and the
    // other two were not in the installed list.
    EXPECT_EQ(*sent.find("appNames"), EncodableValue(EncodableMap{{"xcalc.exe", "Calculator"}}));
    // The focus session ends: its apps fall back to what else holds them.
    focus(false, {"chat.exe", "game.exe"}, {}, 0, "strict", std::nullopt, false, std::nullopt);
    // game.exe is still held by managed, and chat.exe drops from "focus" to "rule" instead of
    // being released.
    EXPECT_EQ(*lastArgs("syncEnforcement").find("blockSources"),
              (EncodableValue(EncodableMap{{"game.exe", "managed"}, {"xcalc.exe", "rule"}, {"chat.exe", "rule"},
                                           {"blank.exe", "rule"}})));
}

TEST_F(CoordinatorTest, EveryUpdateSendsAndReportsTheAnswer) {
    EXPECT_TRUE(rules(true, {"steam.exe"}));
    EXPECT_TRUE(rules(true, {"steam.exe"}));  // unchanged, sent again
    EXPECT_EQ(plugin.callCount("syncEnforcement"), 2);

    // A channel failure: false, but the slot keeps the value and the next update sends it all.
    plugin.queue("syncEnforcement", ScriptedChannelPlugin::error("E", "down"));
    // The queued error serves this one call; the update after it gets the standing true again.
    EXPECT_FALSE(managed(true, {"game.exe"}, {}, "balanced", "Managed by Acme"));
    EXPECT_TRUE(coordinator().managedSource().active);
    EXPECT_TRUE(focus(false, {}, {}, 0, "gentle", std::nullopt, false, std::nullopt));
    // The focus update adds nothing itself, so game.exe can only come from the managed slot whose
    // own send failed.
    EXPECT_EQ(*lastArgs("syncEnforcement").find("blockedApps"), texts({"game.exe", "steam.exe"}));
}

TEST_F(CoordinatorTest, EachRequestReflectsTheSlotsWhenItWasBuiltAndArrivesInOrder) {
    // Holding the channel keeps both updates unanswered, so the slots can be inspected while the
    // requests are pending.
    plugin.hold(true);
    auto first = coordinator().updateRules(true, {"a.exe"});
    auto second = coordinator().updateManaged(true, {"b.exe"}, {}, "balanced");
    // The slots change at once, before the desktop program has answered.
    EXPECT_EQ(coordinator().mergedRequest().blockedApps, (Strings{"b.exe", "a.exe"}));
    // Has to come before the waits below, which need the held answers to finish.
    releaseSoon();
    EXPECT_TRUE(runSync(std::move(first)));
    EXPECT_TRUE(runSync(std::move(second)));
    ASSERT_EQ(plugin.calls().size(), 2u);
    // The first request still has a.exe alone, although b.exe was already in the slots before any
    // answer came: a request is a snapshot, not a view of the slots.
    EXPECT_EQ(*plugin.calls()[0].argumentsMap()->find("blockedApps"), texts({"a.exe"}));
    EXPECT_EQ(*plugin.calls()[1].argumentsMap()->find("blockedApps"), texts({"b.exe", "a.exe"}));
}

}  // namespace
}  // namespace tavix::devicetest
