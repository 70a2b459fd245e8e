/*
 * Exercises the calculations and text forms a focus session rests on, with no provider or timer
 * involved. A manual clock and a fixed time zone are installed for each test, so instants and
 * offsets in the expected values are exact. Most tests are tables of inputs with their results;
 * the snapshot and violation tests feed the encoder's text back into the decoder, then damage that
 * text to see what is refused and what is merely skipped.
 */
#include "app/providers/focus_logic.h"

#include <gtest/gtest.h>

#include "provider_test_support.h"

namespace tavix {
namespace {

using namespace providertest;

// Puts a manual clock in place of the global one for the length of a test. Time stands still
// unless a test moves it, so several calls of DateTime::now() in one test give the same instant.
class FocusLogicTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Members are built before SetUp runs, so the zone is already in force when this local
        // time is made: 10:00 in Berlin, at offset +01:00 on this date.
        clock_.set(DateTime::local(2026, 3, 11, 10, 0));
        Clock::setInstance(&clock_);
    }
    // The global pointer must let go of clock_ before the fixture destroys it.
    void TearDown() override { Clock::setInstance(nullptr); }

    ScopedTimeZone tz_{"Europe/Berlin"};
    ManualClock clock_;
};

TEST_F(FocusLogicTest, RoundsFromDurationAndBlock) {
    // Whole blocks, then one shorter round with the rest of the length.
    const struct {
        // The block is held between 1 and the whole length: 30/40 runs one round of 30, and 60/0
        // runs 60 rounds of 1. Rounds stop at 99, and the last one takes the rest: 500/1 gives 98
        // rounds of 1 and a last round of 500 - 98 = 402. 90/40 gives 40 + 40 + 10.
        std::int64_t duration, block, effective, rounds, last;
    } cases[] = {{25, 25, 25, 1, 25}, {100, 25, 25, 4, 25}, {125, 25, 25, 5, 25}, {30, 40, 30, 1, 30},
                 {500, 1, 1, 99, 402}, {60, 0, 1, 60, 1},   {90, 40, 40, 3, 10},  {45, 25, 25, 2, 20},
                 {175, 60, 60, 3, 55}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.duration) + "/" + std::to_string(c.block));
        EXPECT_EQ(focus::effectiveBlockMinutes(c.duration, c.block), c.effective);
        EXPECT_EQ(focus::totalRoundsPlanned(c.duration, c.block), c.rounds);
        EXPECT_EQ(focus::roundMinutes(c.duration, c.block, c.rounds - 1), c.last);
        // Whatever the split, the rounds must add up to the length set, and the index just past
        // the last round has length 0.
        std::int64_t sum = 0;
        for (std::int64_t i = 0; i < c.rounds; ++i) sum += focus::roundMinutes(c.duration, c.block, i);
        EXPECT_EQ(sum, c.duration);
        EXPECT_EQ(focus::roundMinutes(c.duration, c.block, c.rounds), 0);
    }
    // A length of zero still plans one round, so callers never have to deal with a plan of no
    // rounds.
    EXPECT_EQ(focus::totalRoundsPlanned(0, 25), 1);
}

TEST_F(FocusLogicTest, TimeDisplay) {
    EXPECT_EQ(focus::timeDisplay(65), "01:05");
    EXPECT_EQ(focus::timeDisplay(0), "00:00");
    // Minutes do not roll over into hours: 6000 seconds are 100 full minutes. A negative count
    // shows as zero.
    EXPECT_EQ(focus::timeDisplay(6000), "100:00");
    EXPECT_EQ(focus::timeDisplay(-3), "00:00");
}

TEST_F(FocusLogicTest, ProjectedEndCountsLaterBlocksAndBreaks) {
    // The projection starts from the end of the running phase, so every expected value is that
    // instant plus what follows it.
    const DateTime end = DateTime::now();
    // 125 minutes in blocks of 25: after round 1 come short, short, short, long breaks.
    const focus::ProjectionInput in{.phaseEnd = end,
                                    .completedRounds = 0,
                                    .inFocus = true,
                                    .focusDurationMinutes = 125,
                                    .focusBlockMinutes = 25,
                                    .shortBreakMinutes = 5,
                                    .longBreakMinutes = 15};
    // Round 1 is running and ends at phaseEnd. After it come 15 minutes of short breaks, one long
    // break of 15 and four blocks of 25, which makes 130 minutes.
    EXPECT_EQ(focus::projectedSessionEnd(in), end.plusMinutes(3 * 5 + 15 + 4 * 25));
    // In the last break, one block remains.
    auto lastBreak = in;
    // Four rounds are done and the fourth break is running, so only the fifth block follows its
    // end.
    lastBreak.completedRounds = 4;
    lastBreak.inFocus = false;
    EXPECT_EQ(focus::projectedSessionEnd(lastBreak), end.plusMinutes(25));
    // In the last block, its end is the session's end.
    auto lastBlock = in;
    lastBlock.completedRounds = 4;
    EXPECT_EQ(focus::projectedSessionEnd(lastBlock), end);
    // 45 minutes in blocks of 25: after the first round, a break and the 20 minutes left.
    auto shortLast = in;
    // The second block is not a full one: 45 - 25 leaves 20 minutes, and the break before it adds
    // 5.
    shortLast.focusDurationMinutes = 45;
    EXPECT_EQ(focus::projectedSessionEnd(shortLast), end.plusMinutes(5 + 20));
}

// Needs the fixture's clock, as its times are relative to now. Mode, bypass minutes and discipline
// differ from the decoder's defaults, so a key that got lost on the way would show up in the round
// trip. The task has a title but no id, which covers an absent value.
focus::FocusSnapshot sampleSnapshot() {
    focus::FocusSnapshot s;
    s.session.id = "s1";
    s.session.startedAt = DateTime::now().plusMinutes(-10);
    s.session.durationMinutes = 100;
    s.state = FocusState::running;
    s.phase = FocusPhase::shortBreak;
    s.phaseEndsAt = DateTime::now().plusSeconds(200);
    s.remainingSeconds = 200;
    s.totalSeconds = 300;
    s.focusDurationMinutes = 100;
    s.completedRounds = 2;
    s.sessionMode = SessionMode::both;
    s.blockedApps = {"game.exe"};
    s.blockedSites = {"news.com"};
    s.bypassMinutes = 3;
    s.disciplineMode = "strict";
    s.activeTaskTitle = "Essay";
    return s;
}

TEST_F(FocusLogicTest, SnapshotRoundTripAndKeyOrder) {
    const focus::FocusSnapshot s = sampleSnapshot();
    const std::string text = focus::encodeSnapshot(s);
    const auto parsed = json::parse(text);
    ASSERT_TRUE(parsed);
    // The JSON type keeps the order in which keys were added, so the order itself can be compared.
    // Keys without a value, such as activeTaskId here, are written too.
    std::vector<std::string> keys;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "session", "state", "phase", "phaseEndsAt", "remainingSeconds", "totalSeconds",
                        "focusDurationMinutes", "focusBlockMinutes", "shortBreakMinutes", "longBreakMinutes",
                        "sessionMode", "pomodoroRoundIndex", "blockedApps", "blockedSites", "bypassMinutes",
                        "disciplineMode", "activeTaskId", "activeTaskTitle"}));
    // A local date-time with its UTC offset (read back as the same instant, in local time).
    EXPECT_EQ((*parsed)["phaseEndsAt"], "2026-03-11T10:03:20.000+01:00");

    // Read 50 seconds after it was written: the phase had 200 seconds left, so 150 remain.
    const auto back = focus::decodeSnapshot(text, {}, DateTime::now().plusSeconds(50));
    ASSERT_EQ(back.status, focus::DecodedSnapshot::Status::ok) << back.error;
    EXPECT_EQ(back.snapshot.session, s.session);
    EXPECT_EQ(back.snapshot.phase, FocusPhase::shortBreak);
    EXPECT_EQ(back.snapshot.remainingSeconds, 150);  // follows the phase end, not the stored count
    EXPECT_EQ(back.snapshot.completedRounds, 2);
    EXPECT_EQ(back.snapshot.sessionMode, SessionMode::both);
    EXPECT_EQ(back.snapshot.blockedSites, std::vector<std::string>{"news.com"});
    EXPECT_EQ(back.snapshot.activeTaskTitle, std::optional<std::string>("Essay"));
    EXPECT_EQ(back.snapshot.activeTaskId, std::nullopt);
}

TEST_F(FocusLogicTest, SnapshotDefaultsForMissingKeys) {
    const std::string session = json::dump(sampleSnapshot().session.toJson());
    // Only the session and a list of programs are given. The rest comes from the settings passed
    // in, or from fixed defaults where the settings say nothing.
    const auto d =
        focus::decodeSnapshot(R"({"session":)" + session + R"(,"blockedApps":["a.exe",7,"b.exe"]})",
                              {.focusDurationMinutes = 50, .focusBlockMinutes = 20}, DateTime::now());
    ASSERT_EQ(d.status, focus::DecodedSnapshot::Status::ok) << d.error;
    EXPECT_EQ(d.snapshot.state, FocusState::running);
    EXPECT_EQ(d.snapshot.phase, FocusPhase::focus);
    EXPECT_EQ(d.snapshot.phaseEndsAt, std::nullopt);
    // Falls back to one block of the passed settings, 20 x 60 = 1200 seconds, not to the whole
    // length.
    EXPECT_EQ(d.snapshot.totalSeconds, 20 * 60);
    EXPECT_EQ(d.snapshot.remainingSeconds, 20 * 60);
    // Taken from the settings (50), although the session inside the text says 100 minutes.
    EXPECT_EQ(d.snapshot.focusDurationMinutes, 50);
    EXPECT_EQ(d.snapshot.sessionMode, SessionMode::minimalist);
    // The 7 is left out on its own; a value that is no list at all makes the whole snapshot
    // invalid, as the next test shows.
    EXPECT_EQ(d.snapshot.blockedApps, (std::vector<std::string>{"a.exe", "b.exe"}));
    EXPECT_EQ(d.snapshot.bypassMinutes, 5);
    EXPECT_EQ(d.snapshot.disciplineMode, "balanced");
}

TEST_F(FocusLogicTest, SnapshotErrors) {
    const std::string session = json::dump(sampleSnapshot().session.toJson());
    // Two kinds of failure are kept apart. notAMap covers text that is no JSON object, including
    // text that does not parse; invalid is an object with a missing session, a value of the wrong
    // type or a number outside the enum. The provider treats them differently: it drops an invalid
    // snapshot but leaves a notAMap one in storage.
    const struct {
        std::string text;
        focus::DecodedSnapshot::Status status;
    } cases[] = {
        {"[1,2]", focus::DecodedSnapshot::Status::notAMap},
        {"not json", focus::DecodedSnapshot::Status::notAMap},
        {"{}", focus::DecodedSnapshot::Status::invalid},
        {R"({"session":[]})", focus::DecodedSnapshot::Status::invalid},
        {R"({"session":)" + session + R"(,"state":7})", focus::DecodedSnapshot::Status::invalid},
        {R"({"session":)" + session + R"(,"state":0})", focus::DecodedSnapshot::Status::invalid},
        {R"({"session":)" + session + R"(,"phase":"focus"})", focus::DecodedSnapshot::Status::invalid},
        {R"({"session":)" + session + R"(,"phaseEndsAt":12})", focus::DecodedSnapshot::Status::invalid},
        {R"({"session":)" + session + R"(,"blockedSites":"x.com"})", focus::DecodedSnapshot::Status::invalid},
        {R"({"session":)" + session + R"(,"totalSeconds":1.5})", focus::DecodedSnapshot::Status::invalid},
        {R"({"session":{"id":3}})", focus::DecodedSnapshot::Status::invalid},
        // An unreadable phase end is no phase end, not an error.
        {R"({"session":)" + session + R"(,"phaseEndsAt":"soon","state":2})",
         focus::DecodedSnapshot::Status::ok},
    };
    for (const auto& c : cases)
        EXPECT_EQ(focus::decodeSnapshot(c.text, {}, DateTime::now()).status, c.status) << c.text;
}

FocusViolationModel violation(std::string id, std::int64_t minutesAgo) {
    FocusViolationModel v;
    v.id = std::move(id);
    v.timestamp = DateTime::now().plusMinutes(-minutesAgo);
    v.appName = "App";
    return v;
}

TEST_F(FocusLogicTest, ViolationMergeKeepsTheNewest300) {
    std::vector<FocusViolationModel> stored;
    // Stored entries run from 10 to 319 minutes ago and the pending ones from 0 to 4, so the
    // pending ones are the newest and come first.
    for (int i = 0; i < 310; ++i) stored.push_back(violation("s" + std::to_string(i), 10 + i));
    std::vector<FocusViolationModel> pending;
    for (int i = 0; i < 5; ++i) pending.push_back(violation("p" + std::to_string(i), i));
    pending.push_back(violation("s0", 10));  // already stored: replaces it, is not new
    const auto m = focus::mergeViolations(stored, pending);
    // 310 stored and 5 really new ones make 315. Cut to 300, that leaves p0 to p4 and the 295
    // newest stored, s0 to s294.
    ASSERT_EQ(m.kept.size(), 300u);
    EXPECT_EQ(m.kept.front().id, "p0");
    EXPECT_EQ(m.kept[5].id, "s0");
    EXPECT_EQ(m.kept.back().id, "s294");
    ASSERT_EQ(m.added.size(), 5u);
    EXPECT_EQ(m.added[0].id, "p0");
    EXPECT_EQ(m.added[4].id, "p4");
}

TEST_F(FocusLogicTest, StoredViolationsSkipWhatCannotBeRead) {
    std::vector<FocusViolationModel> list = {violation("a", 1), violation("b", 2)};
    std::string text = focus::encodeViolations(list);
    EXPECT_EQ(focus::decodeViolations(text), list);
    // Damages the list entry by entry. Each bad entry is skipped on its own and the two good ones
    // survive.
    auto j = *json::parse(text);
    j.push_back({{"id", "c"}, {"appName", 5}});  // a wrong type in one entry
    j.push_back({{"id", ""}});                   // no id
    j.push_back("text");
    EXPECT_EQ(focus::decodeViolations(json::dump(j)), list);
    // Text that is no list, or that does not parse, gives an empty result instead of an error.
    EXPECT_TRUE(focus::decodeViolations(R"({"a":1})").empty());
    EXPECT_TRUE(focus::decodeViolations("[").empty());
}

// A violation's entry names what blocked the program, so another device rebuilds the hit; what a
// cloud row carries there is read back only when it is a rule's or a managed session's hit of a
// program identity.
TEST_F(FocusLogicTest, AViolationsEntryNamesItsSourceAndProgram) {
    const std::optional<std::string> session = std::string("session-1");
    struct Made {
        const char* source;
        const char* packageName;
        std::optional<std::string> sessionId;
        std::optional<std::string> related;
    } made[] = {
        {"rule", "/usr/bin/xcalc", session, "rule:xcalc.exe"},  // a rule's hit during a session is the rule's
        {"managed", "mail.exe", std::nullopt, "managed:mail.exe"},
        {"focus", "/usr/bin/xcalc", session, session},
        {"focus", "/usr/bin/xcalc", std::nullopt, std::nullopt},
        {"rule", "", session, session},  // no program to name
    };
    for (const auto& m : made) {
        FocusViolationModel v;
        v.source = m.source;
        v.packageName = m.packageName;
        EXPECT_EQ(focus::violationRelatedId(v, m.sessionId), m.related) << m.source << " " << m.packageName;
    }
    // The prefix alone does not make an origin. After it must come a program identity in the exact
    // form the writer produces: an empty name, a path, capitals, a comma or a trailing line break
    // are all refused, and so is the prefix "focus".
    struct Read {
        std::optional<std::string> related;
        const char* source;  // none: not a rule's or a managed session's hit
        const char* identity;
    } reads[] = {
        {"rule:xcalc.exe", "rule", "xcalc.exe"},
        {"managed:mail.exe", "managed", "mail.exe"},
        {"session-1", nullptr, ""},
        {std::nullopt, nullptr, ""},
        {"rule:", nullptr, ""},
        {"rule:../../etc/passwd", nullptr, ""},
        {"rule:XCALC.EXE", nullptr, ""},
        {"managed:a,b.exe", nullptr, ""},
        {"rule:xcalc.exe\n", nullptr, ""},
        {"focus:xcalc.exe", nullptr, ""},
    };
    for (const auto& r : reads) {
        const auto origin = focus::violationOrigin(r.related);
        if (!r.source) {
            EXPECT_EQ(origin, std::nullopt) << r.related.value_or("(none)");
            continue;
        }
        // Dereferenced in the next two checks, hence the assertion.
        ASSERT_TRUE(origin) << *r.related;
        EXPECT_EQ(origin->source, r.source);
        EXPECT_EQ(origin->identity, r.identity);
    }
}

}  // namespace
}  // namespace tavix
