// The focus screens' label and mapping tables.
#include <gtest/gtest.h>

#include "app/screens/focus/focus_labels.h"
#include "app/utils/app_constants.h"
#include "tests/support/scoped_env.h"

namespace tavix::focus_ui {
namespace {

// Under an hour the value is plain minutes and whole hours take "hour" or "hours". A mixed length
// puts the hours into the value and keeps "min" as the unit: 90 becomes "1h 30" and "min".
TEST(FocusLabels, SessionLengthValueAndUnit) {
    const std::vector<std::tuple<int, std::string, std::string>> cases = {
        {5, "5", "min"},      {45, "45", "min"},   {59, "59", "min"},    {60, "1", "hour"},
        {90, "1h 30", "min"}, {120, "2", "hours"}, {125, "2h 5", "min"}, {180, "3", "hours"}};
    for (const auto& [m, v, u] : cases) {
        EXPECT_EQ(sessionLengthLabel(m), (LengthLabel{v, u})) << m;
    }
}

// A step adds or takes 5 from the given length and is then held within 5 and 180: 7 - 5 = 2
// becomes 5, and 178 + 5 = 183 becomes 180. Lengths are not moved onto the grid of fives, so 2
// steps up to 7.
TEST(FocusLabels, LengthStepsStayWithinFiveAndOneEighty) {
    EXPECT_FALSE(canStepDown(5));
    EXPECT_TRUE(canStepDown(10));
    EXPECT_FALSE(canStepUp(180));
    EXPECT_TRUE(canStepUp(175));
    EXPECT_EQ(stepDown(5), 5);
    EXPECT_EQ(stepDown(7), 5);
    EXPECT_EQ(stepUp(178), 180);
    EXPECT_EQ(stepUp(180), 180);
    EXPECT_EQ(stepUp(2), 7);
}

// The long break length, the second argument, shows only from four rounds on, since the long break
// comes with every fourth. With fewer rounds it is left out of the text.
TEST(FocusLabels, RoundSummaries) {
    EXPECT_EQ(roundSummary(1, 15), "One focus round");
    EXPECT_EQ(roundSummary(2, 15), "Runs as 2 focus rounds");
    EXPECT_EQ(roundSummary(3, 15), "Runs as 3 focus rounds");
    EXPECT_EQ(roundSummary(4, 15), "Runs as 4 rounds \u00b7 15m long break every 4th");
    EXPECT_EQ(roundSummary(7, 20), "Runs as 7 rounds \u00b7 20m long break every 4th");
}

TEST(FocusLabels, PlanCardValues) {
    EXPECT_EQ(planRhythmValue(25, 5), "25m focus  -  5m break");
    // No mode set reads the same as blocking.
    EXPECT_EQ(planModeValue(SessionMode::none), "Blocking");
    EXPECT_EQ(planModeValue(SessionMode::blocking), "Blocking");
    EXPECT_EQ(planModeValue(SessionMode::minimalist), "Minimalist");
    EXPECT_EQ(planModeValue(SessionMode::both), "Both");
    EXPECT_EQ(sessionModeCaps(SessionMode::blocking), "BLOCKING");
    EXPECT_EQ(restrictedAppsMessage(1), "1 app will be restricted during this focus session.");
    EXPECT_EQ(restrictedAppsMessage(3), "3 apps will be restricted during this focus session.");
}

// The arguments are the session length, the block length, the break length and the number of
// rounds. A remainder is written apart as a shorter last block, 45 - 25 = 20, while 100 divides
// evenly into 4 x 25.
TEST(FocusLabels, RhythmHintTellsWhatTheStateRuns) {
    // 45 minutes at 25-minute blocks runs a 25-minute block and a 20-minute one: the hint says so.
    EXPECT_EQ(rhythmHints(45, 25, 5, 2), (std::vector<std::string>{"1 x 25m + 20m focus  -  5m breaks"}));
    // A single block gives two lines: first that it has no breaks, then the usual pattern line,
    // which still names the break length.
    EXPECT_EQ(rhythmHints(25, 25, 5, 1),
              (std::vector<std::string>{"A single 25m block has no breaks.", "1 x 25m focus  -  5m breaks"}));
    EXPECT_EQ(rhythmHints(45, 45, 5, 1),
              (std::vector<std::string>{"A single 45m block has no breaks.", "1 x 45m focus  -  5m breaks"}));
    EXPECT_EQ(rhythmHints(100, 25, 5, 4), (std::vector<std::string>{"4 x 25m focus  -  5m breaks"}));
    EXPECT_EQ(rhythmHints(50, 25, 10, 2), (std::vector<std::string>{"2 x 25m focus  -  10m breaks"}));
}

// The stepper does not snap to fives either: 27 goes to 22 or 32. It stops at 5 below and at the
// second argument above, so 28 + 5 = 33 is held at 30.
TEST(FocusLabels, StepperMovesByFiveFromWhereItIs) {
    EXPECT_EQ(stepperMinus(27, 60), 22);
    EXPECT_EQ(stepperPlus(27, 60), 32);
    EXPECT_EQ(stepperMinus(5, 60), 5);
    EXPECT_EQ(stepperPlus(30, 30), 30);
    EXPECT_EQ(stepperPlus(28, 30), 30);
}

TEST(FocusLabels, RulerCells) {
    RulerGeometry g;
    // Ticks run from 5 to 180 in fives: (180 - 5) / 5 + 1 = 36, and the value at index i is 5 + 5
    // * i. An index past the end gives the last value.
    EXPECT_EQ(g.tickCount(), 36);
    EXPECT_EQ(g.valueForIndex(0), 5);
    EXPECT_EQ(g.valueForIndex(35), 180);
    EXPECT_EQ(g.valueForIndex(40), 180);
    // Ticks are 14 apart, so 25, at index 4, lies at 56, and 180, at index 35, lies at 490. A
    // value below the first tick stays at offset 0.
    EXPECT_EQ(g.offsetFor(25), 56);
    EXPECT_EQ(g.offsetFor(27), 56);  // off the grid: the tick of 25
    EXPECT_EQ(g.offsetFor(1), 0);
    EXPECT_EQ(g.offsetFor(180), 490);
    // 62.9 / 14 is just under 4.5 and rounds down, while 63 / 14 is exactly 4.5 and rounds up.
    EXPECT_EQ(g.indexAtOffset(62.9), 4);
    EXPECT_EQ(g.indexAtOffset(63.0), 5);  // halves away from zero
    EXPECT_EQ(g.indexAtOffset(-40), 0);   // pulled past the start
    EXPECT_EQ(g.indexAtOffset(900), 35);  // pulled past the end
    // Goes to the nearest tick's own offset: 60 / 14 is about 4.3, so index 4, at 56.
    EXPECT_EQ(g.snapTarget(60), 56);
    std::vector<std::int64_t> majors;
    for (int i = 0; i < g.tickCount(); ++i) {
        if (g.isMajor(i)) majors.push_back(i);
    }
    // Major ticks are the half hours: index 5 is 30 minutes, index 11 is 60, and so on up to index
    // 35 at 180.
    EXPECT_EQ(majors, (std::vector<std::int64_t>{5, 11, 17, 23, 29, 35}));
}

// Focus rounds and the breaks between them take turns, with no break after the last round, so n
// rounds give 2n - 1 segments. Focus round r, counted from 0, sits at position 2r and a break at
// 2r - 1.
TEST(FocusLabels, RhythmSegments) {
    using T = RhythmSegment::Tone;
    // Writes each segment as one letter: d for done, C for current and a dot for one still to
    // come.
    auto tones = [](const std::vector<RhythmSegment>& segs) {
        std::string s;
        for (const auto& x : segs) s += x.tone == T::done ? 'd' : x.tone == T::current ? 'C' : '.';
        return s;
    };
    // Four rounds, second focus round running: seven segments, position 2 current.
    auto segs = rhythmSegments(4, 1, false);
    // An ASSERT, because the checks after it index into the list.
    ASSERT_EQ(segs.size(), 7u);
    EXPECT_EQ(tones(segs), "ddC....");
    EXPECT_TRUE(segs[2].focus);
    EXPECT_FALSE(segs[1].focus);
    // A requested break in the first round: position -1, nothing highlighted.
    EXPECT_EQ(tones(rhythmSegments(4, 0, true)), ".......");
    // Position 2 * 2 - 1 = 3: two focus rounds and one break lie behind, and the second break is
    // current.
    EXPECT_EQ(tones(rhythmSegments(4, 2, true)), "dddC...");
    EXPECT_EQ(tones(rhythmSegments(1, 0, false)), "C");
}

TEST(FocusLabels, LiveLabels) {
    // The round index counts from 0 and the label from 1. Break labels leave both numbers out.
    EXPECT_EQ(phaseLabel(FocusPhase::focus, 0, 4), "FOCUS BLOCK 1 OF 4");
    EXPECT_EQ(phaseLabel(FocusPhase::shortBreak, 0, 4), "SHORT BREAK");
    EXPECT_EQ(phaseLabel(FocusPhase::longBreak, 4, 8), "LONG BREAK");
    EXPECT_EQ(phaseSubtitle(FocusPhase::focus, true), "paused");
    EXPECT_EQ(phaseSubtitle(FocusPhase::focus, false), "deep work");
    // Being paused changes the subtitle of a focus phase only; a paused break keeps its own text.
    EXPECT_EQ(phaseSubtitle(FocusPhase::shortBreak, true), "step away, breathe");
    // Whole hours keep their "0m" here, unlike minutesLabel(), which turns 120 into "2h".
    EXPECT_EQ(focusTodayLabel(125), "2h 5m");
    EXPECT_EQ(focusTodayLabel(120), "2h 0m");
    EXPECT_EQ(focusTodayLabel(59), "59m");
    // The paused state decides before the phase does: a paused break offers RESUME too.
    EXPECT_EQ(primaryLabel(FocusState::paused, FocusPhase::shortBreak), "RESUME");
    EXPECT_EQ(primaryLabel(FocusState::running, FocusPhase::focus), "REQUEST BREAK");
    EXPECT_EQ(primaryLabel(FocusState::running, FocusPhase::longBreak), "PAUSE BREAK");
    // A total of 0 gives 0 and not a division by zero, and a first value above the total also
    // gives 0, not a full dial.
    EXPECT_DOUBLE_EQ(dialProgress(0, 0), 0);
    EXPECT_DOUBLE_EQ(dialProgress(750, 1500), 0.5);
    EXPECT_DOUBLE_EQ(dialProgress(2000, 1500), 0);
}

// The number counts the earlier tries, so 0 is the first refusal. Counts beyond the last line,
// such as 4 and 9 here, keep getting that line instead of running off the list; title and rule
// depend on the mode.
TEST(FocusLabels, RefusalLinesHardenAndStayOnTheFourth) {
    EXPECT_EQ(refusalFor("strict", 0).line,
              "Ending now would make the excuse the final result. Strict mode refuses.");
    EXPECT_EQ(refusalFor("strict", 1).line, "Again? Repetition does not turn quitting into a strategy.");
    EXPECT_EQ(refusalFor("strict", 4).line,
              "The exit stays locked. Reach the planned break and earn the decision.");
    EXPECT_EQ(refusalFor("strict", 0).title, "Strict mode says no");
    EXPECT_EQ(refusalFor("beast", 2).title, "Beast mode says no");
    EXPECT_EQ(refusalFor("beast", 9).line,
              "The button is not broken. Your old pattern is. Finish what you started.");
    EXPECT_EQ(refusalFor("beast", 0).rule, "Beast sessions cannot be ended early.");
}

TEST(FocusLabels, RoastTitlesAndFallbacks) {
    EXPECT_EQ(roastTitle("gentle"), "Hold on.");
    EXPECT_EQ(roastTitle("balanced"), "Not yet.");
    EXPECT_EQ(roastTitle("strict"), "You're quitting?");
    EXPECT_EQ(roastTitle("beast"), "Seriously?");
    // The mode is matched with its case, so "Strict" counts as unknown. Titles then fall back to
    // the gentle one, while the lines below fall back to those of balanced.
    EXPECT_EQ(roastTitle("Strict"), "Hold on.");
    EXPECT_FALSE(roastTitleAlert("Strict"));
    EXPECT_TRUE(roastTitleAlert("beast"));
    EXPECT_EQ(roastFallbacks("Strict"), roastFallbacks("balanced"));
    EXPECT_EQ(roastFallbacks("gentle").size(), 3u);
}

// Modes are lowered in case, two other names are mapped onto known modes, and an unknown one such
// as "custom" is passed through and not replaced.
TEST(FocusLabels, StoredModeInAnotherCaseIsNormalised) {
    EXPECT_EQ(AppConstants::normalizeMode("Strict"), "strict");
    EXPECT_EQ(AppConstants::normalizeMode("BEAST"), "beast");
    EXPECT_EQ(AppConstants::normalizeMode("Restrictive"), "strict");
    EXPECT_EQ(AppConstants::normalizeMode("lenient"), "gentle");
    EXPECT_EQ(AppConstants::normalizeMode("custom"), "custom");
}

TEST(FocusLabels, CompletionLabels) {
    // A streak of 0 reads as the first day and not as "0 days".
    EXPECT_EQ(streakLabel(0), "Day 1");
    EXPECT_EQ(streakLabel(1), "1 day");
    EXPECT_EQ(streakLabel(12), "12 days");
    // Minutes up to 59 take "min"; from 60 on the hours lead and a zero remainder is dropped.
    EXPECT_EQ(minutesLabel(0), "0 min");
    EXPECT_EQ(minutesLabel(25), "25 min");
    EXPECT_EQ(minutesLabel(60), "1h");
    EXPECT_EQ(minutesLabel(90), "1h 30m");
    EXPECT_EQ(minutesLabel(120), "2h");
}

// A completed session on a fixed day. The default hour of 10 keeps the early-start line out of the
// cases that don't test it, and the phase is left at its default, which counts as focus.
FocusSessionModel done(const std::string& id, int minutes, int hour = 10) {
    FocusSessionModel s;
    s.id = id;
    s.durationMinutes = minutes;
    s.wasCompleted = true;
    s.startedAt = DateTime::local(2026, 3, 2, hour, 0);
    return s;
}

TEST(FocusLabels, SessionHighlights) {
    // The early line is for starts before 8:00; a start at 8:00 sharp gets the ordinary
    // first-session line.
    EXPECT_EQ(sessionHighlight(done("a", 25, 7), {}), "Early start. Your day's first win landed before 8am.");
    EXPECT_EQ(sessionHighlight(done("a", 25, 8), {}), "First session of the day is in the bag.");
    // Counted once whether or not the day's list holds it already.
    EXPECT_EQ(sessionHighlight(done("a", 25, 8), {done("a", 25, 8)}),
              "First session of the day is in the bag.");
    EXPECT_EQ(sessionHighlight(done("b", 50), {done("a", 25)}), "Your longest session today.");
    // Second of the day, shorter than the first and 75 minutes in total: no line fits, so there is
    // none.
    EXPECT_EQ(sessionHighlight(done("b", 25), {done("a", 50)}), std::nullopt);
    // The total has to cross 120 with this very session: 100 before it and 130 after. It is also
    // the third session, and the two-hour line wins over the one for the third.
    EXPECT_EQ(sessionHighlight(done("c", 30), {done("a", 50), done("b", 50)}),
              "That pushed you past 2 hours of deep focus today.");
    EXPECT_EQ(sessionHighlight(done("c", 50), {done("a", 50), done("b", 30)}),
              "That pushed you past 2 hours of deep focus today.");
    // Four times 15 makes 60 minutes and none is longer than the others, so the count alone
    // chooses the line.
    EXPECT_EQ(sessionHighlight(done("d", 15), {done("a", 15), done("b", 15), done("c", 15)}),
              "Session 4 today. You're on a roll.");
    EXPECT_EQ(sessionHighlight(done("c", 15), {done("a", 15), done("b", 15)}),
              "Third session today. That's a strong day.");
    // Neither a break nor an unfinished session counts, even at 60 minutes each, so the session at
    // 9:00 is still the first.
    auto brk = done("x", 60);
    brk.phase = FocusPhase::shortBreak;
    auto open = done("y", 60);
    open.wasCompleted = false;
    EXPECT_EQ(sessionHighlight(done("a", 25, 9), {brk, open}), "First session of the day is in the bag.");
}

TEST(FocusLabels, RailOrderLabelsAndBreaks) {
    const std::vector<std::pair<std::string, RailEntry>> installed = {
        {"zoom.exe", {"Zoom", ""}}, {"discord.exe", {"discord", ""}}, {"x.exe", {"  ", ""}}};
    // Four names give three entries: the repeated zoom.exe is merged, and the installed x.exe is
    // left out because it is not among the blocked names.
    auto apps = railApps({"discord.exe", "zoom.exe", "zoom.exe", "unknown.exe"}, installed, 0, std::nullopt);
    ASSERT_EQ(apps.size(), 3u);
    EXPECT_EQ(apps[0].label, "Zoom");  // upper case sorts first
    EXPECT_EQ(apps[1].label, "discord");
    EXPECT_EQ(apps[2].label, "unknown");  // the exe name without ".exe"
    EXPECT_EQ(railSummary(apps, 0), "3 active");
    EXPECT_EQ(railStatus(false, 0), "Blocked");

    // None of these is installed, so their labels are a, b and c, and index 1 is b.exe, the one
    // app on break. Seconds left are rounded up to minutes: 90 reads as 2m, and 30 further down as
    // 1m.
    apps = railApps({"a.exe", "b.exe", "c.exe"}, installed, 90, std::string("b.exe"));
    EXPECT_EQ(railSummary(apps, 90), "1 open - 2m left");
    EXPECT_TRUE(apps[1].onBreak);
    EXPECT_FALSE(apps[0].onBreak);
    EXPECT_EQ(railStatus(true, 90), "Open \u00b7 2m");
    // A break without a package marks every app.
    apps = railApps({"a.exe", "b.exe"}, installed, 30, std::nullopt);
    EXPECT_EQ(railSummary(apps, 30), "2 open - 1m left");
}

// Entries that end in .exe are replaced by the new choice and the others keep their place in
// front. So steam.exe goes, as it is not chosen again, and discord.exe comes back behind the kept
// ones.
TEST(FocusLabels, BlockingStartReplacesOnlyThisPlatformsApps) {
    EXPECT_EQ(replacePlatformApps({"com.whatsapp", "steam.exe", "com.instagram.android", "discord.exe"},
                                  {"discord.exe", "zoom.exe"}),
              (std::vector<std::string>{"com.whatsapp", "com.instagram.android", "discord.exe", "zoom.exe"}));
    EXPECT_EQ(replacePlatformApps({}, {"a.exe"}), (std::vector<std::string>{"a.exe"}));
}

// A pool takes a completed session from its first day's midnight up to the midnight after its last
// day, also when that day has 25 hours (the autumn change) or 23 (the spring change) in Berlin.
TEST(FocusLabels, APoolTakesSessionsUpToTheMidnightAfterItsLastDay) {
    // Has to stand before the table, since the times in it are built as local times of this zone.
    testsupport::ScopedTimeZone tz{"Europe/Berlin"};
    // The table catches an end worked out as midnight plus 24 hours. On the 25-hour day that would
    // be 23:00, losing the session at 23:30; on the 23-hour day it would be 1:00 the next morning,
    // wrongly taking the one at 00:30.
    const struct {
        const char* what;
        const char* start;
        const char* end;
        DateTime at;
        bool taken;
    } cases[] = {
        {"23:30 on a last day of 25 hours", "2025-10-01", "2025-10-26", DateTime::local(2025, 10, 26, 23, 30),
         true},
        {"00:30 after it", "2025-10-01", "2025-10-26", DateTime::local(2025, 10, 27, 0, 30), false},
        {"23:30 on a last day of 23 hours", "2025-03-01", "2025-03-30", DateTime::local(2025, 3, 30, 23, 30),
         true},
        {"00:30 after the 23-hour day", "2025-03-01", "2025-03-30", DateTime::local(2025, 3, 31, 0, 30),
         false},
        {"the first day's midnight", "2025-03-30", "2025-04-30", DateTime::local(2025, 3, 30, 0, 0), true},
        {"just before the first day", "2025-03-30", "2025-04-30", DateTime::local(2025, 3, 29, 23, 59),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The end date is the last day itself, not the day after. Both results of tryParse() are
        // used without a check, so dates added to the table must parse.
        EXPECT_EQ(poolTakesSessionAt(*DateTime::tryParse(c.start), *DateTime::tryParse(c.end), c.at),
                  c.taken);
    }
}

}  // namespace
}  // namespace tavix::focus_ui
