// The insights page: its day figures and panel texts as tables (also on the two days the clocks
// change in Europe/Berlin), and the page offscreen on real store files with a manual clock: day
// steps by clicks, the return to the foreground, the sections, the date picker, and screenshots.
#include <gtest/gtest.h>

#include <QDir>
#include <QTest>
#include <QVBoxLayout>

#include "app/providers/focus_provider.h"
#include "app/providers/focus_rules_provider.h"
#include "app/providers/user_provider.h"
#include "app/screens/insights/insights_figures.h"
#include "app/screens/insights/insights_panels.h"
#include "app/screens/insights/insights_screen.h"
#include "app/services/ai/ai_service.h"
#include "app/theme/app_theme.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/responsive_columns.h"
#include "engine/ui/media.h"
#include "engine/ui/overlay_host.h"
#include "engine/ui/router.h"
#include "tests/app/providers/provider_env.h"
#include "tests/app/ui/provider_page_test.h"

namespace tavix {
namespace {

using namespace providertest;

// Tests the insights page at two levels. The first half calls the functions behind its figures and
// texts directly, with sessions, violations and rules built by the small helpers here, and
// compares the results with tables. The second half writes such sessions to a real store, opens
// the page through InsightsPageTest and drives it by clicks and a clock that is set by hand. There
// the order matters: sessions and queued violations are put in place before open(), and checks
// follow only when the page's background work has ended.
FocusSessionModel session(std::string id, DateTime start, std::int64_t minutes, bool completed = true) {
    FocusSessionModel s;
    s.id = std::move(id);
    s.startedAt = start;
    s.durationMinutes = minutes;
    s.wasCompleted = completed;
    if (completed) s.completedAt = start.plusMinutes(minutes);
    return s;
}

// The "rule:" task id is what makes this a rule session: dayFigures counts it among the day's
// sessions and credited periods but not among the user's own.
FocusSessionModel ruleSession(std::string id, DateTime start, std::int64_t minutes) {
    FocusSessionModel s = session(std::move(id), start, minutes);
    s.taskId = "rule:1";
    return s;
}

// The id is made from the time, so two violations at the same moment would share one. The program
// is game.exe unless a test changes it.
FocusViolationModel violation(DateTime at, std::string app = "Game", std::string source = "focus") {
    FocusViolationModel v;
    v.id = "v" + std::to_string(at.millisecondsSinceEpoch());
    v.timestamp = at;
    v.appName = std::move(app);
    v.packageName = "game.exe";
    v.source = std::move(source);
    return v;
}

class InsightsFiguresTest : public ::testing::Test {
  protected:
    // Set up before each test body and undone after it. DateTime::local() is read in this zone, so
    // the day limits and clock changes in the tables depend on it and not on the machine.
    testsupport::ScopedTimeZone tz{"Europe/Berlin"};
};

TEST_F(InsightsFiguresTest, DayFiguresCountOwnRuleAndProtectedTime) {
    const DateTime day = DateTime::local(2026, 3, 11);
    // The last two entries test the limits of the day: 23:59 the evening before is out, and so is
    // midnight of the next day, because a day includes its start and excludes its end.
    std::vector<FocusSessionModel> sessions = {
        ruleSession("r1", DateTime::local(2026, 3, 11, 8), 60),
        session("own1", DateTime::local(2026, 3, 11, 10), 25),
        session("own2", DateTime::local(2026, 3, 11, 11), 25, false),
        session("yesterday", DateTime::local(2026, 3, 10, 23, 59), 25),
        session("tomorrow", DateTime::local(2026, 3, 12, 0, 0), 25),
    };
    // Entries are changed by position, 1 being own1 and 2 being own2, so the order of the list
    // above must stay as it is.
    sessions[1].reflection = "  went well ";
    sessions[2].wasInterrupted = true;
    // The break belongs to the day's sessions, to the user's own and to the completed ones, but is
    // not credited as focus. That is why 3 own sessions and 2 completed ones stand beside only 2
    // credited periods, r1 and own1.
    auto brk = session("break", DateTime::local(2026, 3, 11, 10, 25), 5);
    brk.phase = FocusPhase::shortBreak;
    sessions.push_back(brk);
    // The later hit comes first, so the check on front() further down shows that the result is
    // sorted by time. The third lies on the next midnight and is not counted, which leaves 2.
    const std::vector<FocusViolationModel> violations = {violation(DateTime::local(2026, 3, 11, 12)),
                                                         violation(DateTime::local(2026, 3, 11, 9)),
                                                         violation(DateTime::local(2026, 3, 12, 0))};
    // The first three fields are inputs and the last three the expected results. Those are written
    // as sums so that their parts can be seen: own minutes, stored rule minutes, then protected
    // minutes that no rule session covers.
    struct Case {
        bool today;
        std::int64_t protectedMinutes, windows;
        std::int64_t focusMinutes, focusPeriods, sessions;
    };
    // Today: 90 protected minutes in two windows, one of them logged (60 minutes, one period).
    // Another day: only the stored rule sessions count.
    // The sessions: the four started that day (the interrupted one and the break phase included)
    // and the protected window no rule session covers.
    for (const Case& c : {Case{true, 90, 2, 25 + 60 + 30, 2 + 1, 4 + 1}, Case{false, 90, 2, 25 + 60, 2, 4},
                          Case{true, 30, 0, 25 + 60, 2, 4}}) {
        // In the first row 90 protected minutes less 60 stored ones add 30, giving 115 minutes, 3
        // periods and 5 sessions. In the last row 30 protected minutes are fewer than the 60
        // stored and there is no window, so nothing is added and nothing is taken away: 85, 2 and
        // 4.
        const DayFigures f = dayFigures(sessions, violations, day, c.today, c.protectedMinutes, c.windows);
        EXPECT_EQ(f.daySessions.size(), 4u);
        EXPECT_EQ(f.daySessions.front().id, "r1");
        EXPECT_EQ(f.ownSessions.size(), 3u);
        EXPECT_EQ(f.creditedPeriods.size(), 2u);
        EXPECT_EQ(f.rulePeriods, 1);
        EXPECT_EQ(f.focusMinutes, c.focusMinutes) << c.today << c.protectedMinutes;
        EXPECT_EQ(f.focusPeriods, c.focusPeriods) << c.today << c.protectedMinutes;
        EXPECT_EQ(f.sessions, c.sessions) << c.today << c.protectedMinutes;
        EXPECT_EQ(f.completedOwn, 2);
        EXPECT_EQ(f.wrappedUpOwn, 1);
        EXPECT_EQ(f.interruptedOwn, 1);
        EXPECT_EQ(f.blockedHits, 2);
        EXPECT_EQ(f.dayViolations.front().timestamp, DateTime::local(2026, 3, 11, 9));
    }
}

TEST_F(InsightsFiguresTest, NextMoveTable) {
    const DateTime day = DateTime::local(2026, 3, 11);
    // The reflection is what counts as a wrap-up. The second session goes without one, so that one
    // of the two is still open.
    auto wrapped = session("a", DateTime::local(2026, 3, 11, 9), 25);
    wrapped.reflection = "ok";
    auto bare = session("b", DateTime::local(2026, 3, 11, 10), 25);
    struct Case {
        std::vector<FocusSessionModel> sessions;
        std::vector<FocusViolationModel> violations;
        std::string text;
    };
    // Without a session the advice is to start one, even when there were hits. With everything
    // wrapped up, a hit changes the advice and the earliest one is named. In the fifth row that is
    // the nameless one at 8:00, not Chat at 11:00, so the text says "a blocked app".
    const Case cases[] = {
        {{}, {}, "Next move: start one 25-minute focus session to build momentum."},
        {{},
         {violation(DateTime::local(2026, 3, 11, 9))},
         "Next move: start one 25-minute focus session to build momentum."},
        {{wrapped, bare}, {}, "Next move: complete your session wrap-ups to strengthen the pattern."},
        {{wrapped}, {}, "Next move: this pattern is working. Protect the next focus block."},
        {{wrapped},
         {violation(DateTime::local(2026, 3, 11, 11), "Chat"),
          violation(DateTime::local(2026, 3, 11, 8), "")},
         "Next move: a blocked app tested the boundary. Tighten the next block."},
        {{wrapped},
         {violation(DateTime::local(2026, 3, 11, 8), "Game")},
         "Next move: Game tested the boundary. Tighten the next block."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nextMoveText(dayFigures(c.sessions, c.violations, day, false, 0, 0)), c.text);
}

TEST_F(InsightsFiguresTest, LabelsAndPanelTexts) {
    // The twelve-hour clock has its special cases at both twelves: hour 0 is written as 12 AM and
    // hour 12 as 12 PM, while hour 13 becomes 1 PM.
    EXPECT_EQ(timeOfDayLabel(DateTime::local(2026, 3, 11, 0, 5)), "12:05 AM");
    EXPECT_EQ(timeOfDayLabel(DateTime::local(2026, 3, 11, 12, 0)), "12:00 PM");
    EXPECT_EQ(timeOfDayLabel(DateTime::local(2026, 3, 11, 13, 7)), "1:07 PM");
    EXPECT_EQ(timeOfDayLabel(DateTime::local(2026, 3, 11, 11, 59)), "11:59 AM");
    // The day comes before the month, so 5/3 is the fifth of March.
    EXPECT_EQ(insightsDayLabel(DateTime::local(2026, 3, 5), false), "5/3");
    EXPECT_EQ(insightsDayLabel(DateTime::local(2026, 3, 5), true), "Today");
    // Today's text leaves out the year; any other day carries it.
    EXPECT_EQ(dateSelectorText(DateTime::local(2026, 3, 5), true), "Today, March 5");
    EXPECT_EQ(dateSelectorText(DateTime::local(2025, 12, 31), false), "December 31, 2025");
    EXPECT_EQ(focusFigureText(45), "45m");
    // From 60 minutes on the hours are split off, and the minutes stay even when they are zero.
    EXPECT_EQ(focusFigureText(60), "1h 0m");
    EXPECT_EQ(focusHeroStatus(0, 0), "No focus yet — start a session to begin.");
    // With 30 minutes done 60 remain, so the goal in these calls is 90 minutes, the amount at
    // which the next line reports it as reached.
    EXPECT_EQ(focusHeroStatus(30, 0), "60 min to go to hit your goal.");
    EXPECT_EQ(focusHeroStatus(90, 90), "Daily goal reached — nice work! 🎉");
    EXPECT_EQ(recoveryLine(0), "Recovery empty: complete one target today to keep the chain active.");
    // One freeze is written in the singular; only the noun changes with the count.
    EXPECT_EQ(recoveryLine(1), "Recovery available: 1 streak freeze remain.");
    EXPECT_EQ(recoveryLine(3), "Recovery available: 3 streak freezes remain.");
    // The time is late in the evening while the selected days below are midnights, so the last
    // streak day is recognised only if the calendar days are compared and not the moments.
    const DateTime last = DateTime::local(2026, 3, 9, 21, 30);
    // Today is decided first: the selected day is also the last streak day here, yet the text for
    // today is used.
    EXPECT_EQ(streakNote(true, DateTime::local(2026, 3, 9), last),
              "Streak totals are account-wide. The day summary above is today only.");
    EXPECT_EQ(streakNote(false, DateTime::local(2026, 3, 9), last),
              "This was your last recorded streak day. Streak totals are account-wide.");
    EXPECT_EQ(streakNote(false, DateTime::local(2026, 3, 8), last),
              "Historical date selected. Streak totals show your current account state.");
    // Without any recorded streak day a past date gets the general text for past dates.
    EXPECT_EQ(streakNote(false, DateTime::local(2026, 3, 8), std::nullopt),
              "Historical date selected. Streak totals show your current account state.");
}

TEST_F(InsightsFiguresTest, CategoriesGroupSortAndColour) {
    auto s = [](std::string id, std::optional<std::string> cat, std::int64_t minutes) {
        auto x = session(std::move(id), DateTime::local(2026, 3, 11, 9), minutes);
        x.category = std::move(cat);
        return x;
    };
    // Names are trimmed but keep their case: " Work " and "Work" form one group of 50 minutes, and
    // "work" is another. A missing and an empty category share "Not classified", 10 + 15 = 25. All
    // six sessions add up to 150 minutes, the divisor of each share.
    const auto rows = categoryBreakdown({s("1", " Work ", 25), s("2", "work", 50), s("3", std::nullopt, 10),
                                         s("4", "Work", 25), s("5", "", 15), s("6", "Health", 25)});
    ASSERT_EQ(rows.size(), 4u);
    // Groups with more minutes come first, and equal ones keep the order in which they first
    // appear: Work before work, and Not classified before Health.
    EXPECT_EQ(rows[0], (CategoryShare{"Work", 2, 50, 50.0 / 150}));
    EXPECT_EQ(rows[1], (CategoryShare{"work", 1, 50, 50.0 / 150}));
    EXPECT_EQ(rows[2], (CategoryShare{"Not classified", 2, 25, 25.0 / 150}));
    EXPECT_EQ(rows[3], (CategoryShare{"Health", 1, 25, 25.0 / 150}));
    EXPECT_EQ(categoryAccent("Work"), 0xFFFF6A3Du);
    EXPECT_EQ(categoryAccent("Personal"), 0xFFFF7F57u);
    EXPECT_EQ(categoryAccent("Finance"), 0xFF27AE60u);
    // Accents are found by the exact name, so a category that differs only in case has none, and
    // the caller has to deal with an empty result.
    EXPECT_EQ(categoryAccent("work"), std::nullopt);
    EXPECT_EQ(categoryAccent("Rules"), std::nullopt);
    EXPECT_TRUE(categoryBreakdown({}).empty());
}

// A blocked hit is tagged with what blocked it: the rule (the one that blocked that program at that
// moment, allow-only rules included), the focus session or the managed session; never the mode. Its
// program is named by its recorded name, else by its exe name without ".exe".
TEST_F(InsightsFiguresTest, ViolationsAreTaggedWithWhatBlockedThem) {
    FocusRule games;
    games.id = "g";
    games.name = "Games at work";
    games.apps = {"game.exe"};  // 9:00 to 17:00 every day
    FocusRule onlyWork;
    onlyWork.id = "w";
    onlyWork.name = "Only work";
    // An allow-only rule turns its list around: within its hour from 12:00 to 13:00 it blocks
    // every program except code.exe.
    onlyWork.isAllowOnly = true;
    onlyWork.apps = {"code.exe"};
    onlyWork.startMinutes = 12 * 60;
    onlyWork.endMinutes = 13 * 60;
    // Names chat.exe but is switched off, and it is placed first in the list. A lookup that
    // ignored the switch would name this rule in the row with chat.exe.
    FocusRule off;
    off.id = "o";
    off.name = "Switched off";
    off.enabled = false;
    off.apps = {"chat.exe"};
    const std::vector<FocusRule> rules = {off, games, onlyWork};
    // The mode is set on every hit, so a label taken from the mode would show up at once as a
    // wrong tag. The name is empty unless given, which leaves the program name to the package.
    auto v = [](int hour, std::string package, std::string source, std::string name = "") {
        FocusViolationModel m = violation(DateTime::local(2026, 3, 11, hour), name, std::move(source));
        m.packageName = std::move(package);
        m.disciplineMode = "beast";
        return m;
    };
    // At 10:00 the games rule applies, also to a full path without ".exe". At 12:00 chat.exe is
    // blocked because it is not on the allow-only list. At 20:00 the games rule has ended, so only
    // the general tag is left. The last two rows would match the games rule as well, but their
    // source is not "rule", so the rules are not asked.
    struct Case {
        FocusViolationModel violation;
        const char* tag;
        const char* name;
    } const cases[] = {
        {v(10, "game.exe", "rule", "Game"), "Games at work", "Game"},
        {v(10, "/usr/games/game", "rule"), "Games at work", "game"},
        {v(12, "chat.exe", "rule"), "Only work", "chat"},
        {v(20, "game.exe", "rule"), "RULE", "game"},  // no rule blocks it any more
        {v(10, "game.exe", "focus"), "FOCUS SESSION", "game"},
        {v(10, "game.exe", "managed"), "MANAGED SESSION", "game"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.violation.packageName + " " + c.violation.source);
        EXPECT_EQ(violationSourceLabel(c.violation, rules), c.tag);
        EXPECT_EQ(violationProgramName(c.violation), c.name);
    }
}

TEST_F(InsightsFiguresTest, RulesPanelTable) {
    // Both rules list game.exe, and the second is switched off. Together they name 3 different
    // programs: the shared one counts once and a disabled rule's programs still count.
    FocusRule a;
    a.id = "a";
    a.apps = {"game.exe", "chat.exe"};
    FocusRule b;
    b.id = "b";
    b.enabled = false;
    b.apps = {"game.exe", "mail.exe"};
    const DateTime day = DateTime::local(2026, 3, 11);
    // Only hits with the source "rule" are counted, which leaves out the one at 10:00. The week is
    // the selected day and the six before it, from 5 March 0:00 up to but not including 12 March
    // 0:00, so the day has 1 hit and the week 2.
    const std::vector<FocusViolationModel> v = {
        violation(DateTime::local(2026, 3, 11, 9), "Game", "rule"),
        violation(DateTime::local(2026, 3, 11, 10), "Game", "focus"),
        violation(DateTime::local(2026, 3, 5, 0, 0), "Game", "rule"),    // six days before: in the week
        violation(DateTime::local(2026, 3, 4, 23, 59), "Game", "rule"),  // seven days before: out
        violation(DateTime::local(2026, 3, 12, 0, 0), "Game", "rule"),   // the next day: out
    };
    struct Case {
        std::vector<FocusRule> rules;
        std::int64_t active;
        bool suspended, today;
        RulesPanelFigures want;
    };
    // The rows also fix which status wins. A suspension comes before the number of active rules,
    // and a past day has its own text even with a rule active. A list with only a disabled rule
    // reads "No rules yet." like an empty one, but only the empty one sets the last flag.
    const Case cases[] = {
        {{a, b}, 1, true, true, {1, 2, 3, "Suspended by an emergency pass or vacation.", false}},
        {{a, b}, 2, false, true, {1, 2, 3, "2 enforcing right now.", false}},
        {{b}, 0, false, true, {1, 2, 2, "No rules yet.", false}},
        {{a}, 0, false, true, {1, 2, 2, "Standing by until the next scheduled window.", false}},
        {{a}, 1, false, false, {1, 2, 2, "Showing rule impact for this selected date.", false}},
        {{}, 0, false, true, {1, 2, 0, "No rules yet.", true}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rulesPanelFigures(c.rules, c.active, c.suspended, v, day, c.today), c.want)
            << c.want.status;
}

TEST_F(InsightsFiguresTest, SelectedDaysOnBothClockChanges) {
    // Spring: 30 March 2025 has 23 hours; autumn: 26 October 2025 has 25.
    struct Case {
        DateTime from;
        DateTime previous;
        DateTime lateSession;  // the last hour of the previous day
    };
    for (const Case& c : {Case{DateTime::local(2025, 3, 31), DateTime::local(2025, 3, 30),
                               DateTime::local(2025, 3, 30, 23, 30)},
                          Case{DateTime::local(2025, 10, 27), DateTime::local(2025, 10, 26),
                               DateTime::local(2025, 10, 26, 23, 30)}}) {
        // A step goes by calendar day and not by 24 hours. From midnight on 31 March 2025, 24
        // hours back is 23:00 on 29 March, and from midnight on 27 October it is 1:00 on the 26th;
        // both would miss the start of the day.
        const DateTime prev = stepSelectedDay(c.from, -1);
        EXPECT_EQ(prev, c.previous);
        EXPECT_EQ(stepSelectedDay(prev, 1), c.from);
        // The end of a day is the start of the next one. A fixed 24 hours would end the spring
        // Sunday at 1:00 on Monday and the autumn Sunday at 23:00.
        EXPECT_EQ(selectedDayEnd(prev), c.from);
        const auto late = session("late", c.lateSession, 20);
        // Begins ten minutes into the next day. In spring a day counted as 24 hours would take
        // this session in, and in autumn it would lose the late one at 23:30.
        const auto next = session("next", c.from.plusMinutes(10), 20);
        const DayFigures f = dayFigures({late, next}, {violation(c.lateSession)}, prev, false, 0, 0);
        ASSERT_EQ(f.daySessions.size(), 1u) << "the session of the next day stays out";
        EXPECT_EQ(f.daySessions[0].id, "late");
        EXPECT_EQ(f.blockedHits, 1);
        // The hit lies exactly on the next midnight, so it belongs neither to the day nor to the
        // week that ends with it.
        const RulesPanelFigures r =
            rulesPanelFigures({}, 0, false, {violation(c.from, "G", "rule")}, prev, false);
        EXPECT_EQ(r.blockedDate, 0);
        EXPECT_EQ(r.lastSevenDays, 0);
    }
}

// ---- The page ----

class InsightsPageTest : public ProviderPageTest {
  protected:
    // The environment comes first, since its clock is set from start() and the state objects are
    // loaded from it. Calling start() here and not in a constructor lets a derived fixture's
    // override take effect.
    void SetUp() override {
        ui::MediaInfo::instance().setAnimationsEnabled(false);
        env_ = std::make_unique<ProviderEnv>(start());
        loadStateObjects();
    }
    // Goes from the outside in: the page is closed, the state objects stop once no page work is
    // outstanding, and only then does the environment with its database go away. In another order,
    // running work could reach objects that are already gone.
    void TearDown() override {
        close();
        stopStateObjects([] { return InsightsScreen::outstandingWork() == 0; });
        env_.reset();
        ui::MediaInfo::instance().setAnimationsEnabled(true);
    }
    // At 18:00 the sessions that seedBusyDay() puts on this same day are all over; the last one
    // ends at 16:25.
    virtual DateTime start() const { return DateTime::local(2026, 3, 11, 18, 0); }

    // Closes any page that is still open, so a test can call it repeatedly with other sizes and
    // themes. Whatever the page is to show must be stored before the call.
    void open(QSize size, bool light = true) {
        close();
        // As at the app's start: the focus state holds today's stored sessions.
        runSync(focus_->loadTodaySessions(*env_->database));
        openRouted(
            size, light, QStringLiteral("/insights"),
            [this] {
                screen_ = new InsightsScreen(*focus_, *users_, *rules_);
                return screen_.data();
            },
            {QStringLiteral("/dashboard")});
        // The page loads in the background. Waiting both for its loading flag and for outstanding
        // work keeps the tests from reading half-filled figures.
        settle([this] { return screen_ && !screen_->loading() && InsightsScreen::outstandingWork() == 0; });
        // An ASSERT inside a helper leaves only the helper, not the test that called it, so after
        // a failure here the test goes on with its next line.
        ASSERT_TRUE(screen_ && !screen_->loading());
    }
    // Waits until the page object is really gone, which the guarded pointer shows by turning null,
    // and until its background work has ended.
    void close() {
        closeRouted(QStringLiteral("/dashboard"),
                    [this] { return !screen_ && InsightsScreen::outstandingWork() == 0; });
    }
    // Hides the base method of the same name to check the target first. Qt ignores a click on a
    // disabled button, and the test would then fail later, at a place that says little about the
    // cause.
    void click(QWidget* w) {
        ASSERT_NE(w, nullptr);
        ASSERT_TRUE(w->isEnabled());
        ProviderPageTest::click(w);
    }
    // Returns only when the row is written, so an open() on the next line finds it.
    void store(const FocusSessionModel& s) { runSync(env_->database->insertFocusSession(s)); }
    // Gives 30 + 45 + 60 = 135 credited minutes in 3 periods and 4 sessions; the interrupted one
    // counts as a session but adds no minutes. Only the first own session has a reflection, so
    // wrap-ups are still open. The ids are fixed, so a test should seed one busy day only.
    void seedBusyDay(const DateTime& day) {
        const auto f = day.fields();
        auto a = session("a", DateTime::local(f.year, f.month, f.day, 9, 50), 30);
        a.category = "Work";
        a.taskTitle = "Quarterly report";
        a.reflection = "Kept the phone away; finished the summary.";
        auto b = session("b", DateTime::local(f.year, f.month, f.day, 14, 10), 45);
        b.category = "Learning";
        b.taskTitle = "Course chapter 4";
        auto c = session("c", DateTime::local(f.year, f.month, f.day, 16, 0), 25, false);
        c.wasInterrupted = true;
        store(a);
        store(b);
        store(c);
        store(ruleSession("rule", DateTime::local(f.year, f.month, f.day, 7, 0), 60));
    }
    bool shows(const QString& text) const { return screen_->shownTexts().contains(text); }

    // A guarded pointer, since the router and not the fixture decides when the page is deleted.
    // close() and the checks in open() rely on its turning null then.
    QPointer<InsightsScreen> screen_;
};

TEST_F(InsightsPageTest, EmptyDayShowsTheStartMoveAndNoSections) {
    open({390, 844});
    EXPECT_TRUE(screen_->isToday());
    // There is no day after today to go to, so the forward button is off.
    EXPECT_FALSE(screen_->dateSelector()->nextButton()->isEnabled());
    EXPECT_EQ(screen_->dateSelector()->dateText(), QStringLiteral("Today, March 11"));
    EXPECT_TRUE(shows(QStringLiteral("Next move: start one 25-minute focus session to build momentum.")));
    EXPECT_TRUE(shows(QStringLiteral("No focused activity was recorded for this date.")));
    EXPECT_TRUE(shows(QStringLiteral("Today: nothing recorded yet.")));
    EXPECT_TRUE(shows(QStringLiteral("No rules yet.")));
    // The headings of optional sections must be missing altogether, not stand above empty lists.
    EXPECT_FALSE(shows(QStringLiteral("Your focus, by app")));
    EXPECT_FALSE(shows(QStringLiteral("Apps we blocked")));
    EXPECT_FALSE(shows(QStringLiteral("Your sessions")));
}

TEST_F(InsightsPageTest, DayStepsByClickAndTheForegroundKeepsAChosenDay) {
    seedBusyDay(DateTime::local(2026, 3, 10));
    open({1280, 720});
    // The sessions were stored for the day before, so today's page has none to list.
    EXPECT_FALSE(shows(QStringLiteral("Your sessions")));
    click(screen_->dateSelector()->previousButton());
    EXPECT_EQ(screen_->selectedDay(), DateTime::local(2026, 3, 10));
    EXPECT_TRUE(screen_->pastDayChosen());
    EXPECT_TRUE(screen_->dateSelector()->nextButton()->isEnabled());
    EXPECT_EQ(screen_->dateSelector()->dateText(), QStringLiteral("March 10, 2026"));
    const DayFigures f = screen_->figures();
    // The 25 interrupted minutes are left out, both here and in the 3 periods below.
    EXPECT_EQ(f.focusMinutes, 30 + 45 + 60);
    EXPECT_EQ(f.focusPeriods, 3);
    EXPECT_TRUE(shows(QStringLiteral("Your sessions")));
    EXPECT_TRUE(shows(QStringLiteral("Your focus, by app")));
    EXPECT_TRUE(shows(QStringLiteral("FOCUS TIME · 10/3")));
    EXPECT_TRUE(
        shows(QStringLiteral("Next move: complete your session wrap-ups to strengthen the pattern.")));
    // The app goes to the background and comes back the next day: the chosen day stays.
    env_->clock.set(DateTime::local(2026, 3, 12, 9, 0));
    // The clock was moved before the app leaves and returns, so the return is the moment at which
    // the page meets a new date.
    env_->leaveAndReturn();
    settle([] { return InsightsScreen::outstandingWork() == 0; });
    EXPECT_EQ(screen_->selectedDay(), DateTime::local(2026, 3, 10));
    // Two steps are needed because today is now 12 March: from the 10th to the 11th, then to the
    // 12th.
    click(screen_->dateSelector()->nextButton());
    click(screen_->dateSelector()->nextButton());
    EXPECT_TRUE(screen_->isToday());
    EXPECT_FALSE(screen_->pastDayChosen());
    EXPECT_FALSE(screen_->dateSelector()->nextButton()->isEnabled());
}

// A day change keeps the cards and the columns they sit in: the cards show the new day's figures in
// place, and only a card that appears or goes changes the set (which deals the cards out again).
TEST_F(InsightsPageTest, ADayChangeKeepsTheCardsAndTheColumns) {
    // The 8th is busy while the 9th, 10th and 11th are empty. The steps below thus go from empty
    // to empty, from empty to busy and back, which covers a change without new cards, cards that
    // join and cards that leave.
    seedBusyDay(DateTime::local(2026, 3, 8));
    open({1280, 720});
    click(screen_->dateSelector()->previousButton());
    ASSERT_EQ(screen_->selectedDay(), DateTime::local(2026, 3, 10));
    ResponsiveColumns* columns = screen_->columns();
    // The pointers are kept to compare identity: equal lists later mean that the same widgets are
    // still there, not just cards that look alike.
    const QList<QWidget*> before = columns->cards();
    ASSERT_EQ(before.size(), 6);
    QList<QWidget*> columnsBefore;
    for (int i = 0; i < columns->columnCount(); ++i) columnsBefore << columns->columnWidget(i);
    DateSelector* selector = screen_->dateSelector();

    // 10 March to 9 March: both past days without sessions.
    click(screen_->dateSelector()->previousButton());
    ASSERT_EQ(screen_->selectedDay(), DateTime::local(2026, 3, 9));
    EXPECT_EQ(columns->cards(), before);
    for (int i = 0; i < columns->columnCount(); ++i)
        EXPECT_EQ(columns->columnWidget(i), columnsBefore[i]) << i;
    EXPECT_EQ(screen_->dateSelector(), selector);
    EXPECT_EQ(screen_->dateSelector()->dateText(), QStringLiteral("March 9, 2026"));
    EXPECT_TRUE(shows(QStringLiteral("FOCUS TIME · 9/3")));
    EXPECT_FALSE(shows(QStringLiteral("FOCUS TIME · 10/3")));
    EXPECT_TRUE(shows(QStringLiteral("No focused activity was recorded for this date.")));

    // On to the busy day: the same first six cards show its figures, and its sections join them.
    click(screen_->dateSelector()->previousButton());
    ASSERT_EQ(screen_->selectedDay(), DateTime::local(2026, 3, 8));
    const QList<QWidget*> busy = columns->cards();
    // The two additional cards come after the first six. The day has no hits, so no section for
    // blocked apps is among them.
    ASSERT_EQ(busy.size(), 8);
    EXPECT_EQ(busy.mid(0, 6), before);
    EXPECT_EQ(screen_->figures().focusPeriods, 3);
    EXPECT_EQ(screen_->figures().sessions, 4) << "the interrupted one is a session of the day";
    EXPECT_EQ(screen_->dateSelector()->dateText(), QStringLiteral("March 8, 2026"));
    EXPECT_TRUE(shows(QStringLiteral("FOCUS TIME · 8/3")));
    EXPECT_TRUE(shows(QStringLiteral("2h 15m")));
    EXPECT_TRUE(shows(QStringLiteral("Focus periods")));
    EXPECT_TRUE(shows(QStringLiteral("Interrupted")));
    EXPECT_TRUE(shows(QStringLiteral("Your sessions")));
    EXPECT_TRUE(
        shows(QStringLiteral("Next move: complete your session wrap-ups to strengthen the pattern.")));
    EXPECT_FALSE(shows(QStringLiteral("No focused activity was recorded for this date.")));
    // Guarded, so that it turns null if the page replaces the heat map; a plain pointer could not
    // show that.
    QPointer<ActivityHeatMap> heat = screen_->findChild<ActivityHeatMap*>();
    ASSERT_TRUE(heat);
    EXPECT_EQ(heat->hours(), dayHours(DateTime::local(2026, 3, 8), screen_->figures().creditedPeriods,
                                      screen_->figures().dayViolations));
    // Work starts at 9:50 for 30 minutes, so some minutes fall into the hour from 9:00, of which
    // ten lie before 10:00.
    EXPECT_GT(heat->hours()[9].minutes, 0);
    EXPECT_EQ(heat->footer(), QString::fromStdString(heatMapFooter(heat->hours())));

    // Back to the empty day: every figure is that day's again.
    click(screen_->dateSelector()->nextButton());
    EXPECT_EQ(screen_->selectedDay(), DateTime::local(2026, 3, 9));
    EXPECT_EQ(columns->cards(), before);
    EXPECT_FALSE(shows(QStringLiteral("Your sessions")));
    EXPECT_FALSE(shows(QStringLiteral("2h 15m")));
    // Widgets dropped with deleteLater() live on until this event is delivered. Without this line
    // the pointer could still be set although the heat map had already been given up.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(heat) << "the heat map is kept";
    EXPECT_TRUE(shows(QStringLiteral("No focused activity was recorded for this date.")));
    EXPECT_TRUE(shows(QStringLiteral("Next move: start one 25-minute focus session to build momentum.")));
    // The same widget now shows the empty day, so the minutes of the busy one were replaced and
    // not kept.
    EXPECT_EQ(heat->hours()[9].minutes, 0);
    EXPECT_EQ(heat->footer(), QString::fromStdString(heatMapFooter(heat->hours())));
}

// Between two days with sessions the category and session sections are kept and show each day's
// rows: no row or card of the other day stays in view.
TEST_F(InsightsPageTest, TheCategoryAndSessionSectionsRefillInPlace) {
    seedBusyDay(DateTime::local(2026, 3, 8));
    auto d = session("d", DateTime::local(2026, 3, 9, 11, 0), 20);
    d.category = "Health";
    d.reflection = "Short walk first.";
    store(d);
    open({1280, 720});
    // Reads only rows that are shown, since a row kept for reuse is still a child while hidden.
    // isVisibleTo() asks about the way up to the page and does not depend on the window.
    // findChildren() returns children in their order, so the comparisons below test the order of
    // rows too.
    auto visible = [this](const QString& name) {
        QStringList out;
        for (auto* t : screen_->findChildren<KitText*>(name))
            if (t->isVisibleTo(screen_)) out << t->text();
        return out;
    };
    auto cards = [this] {
        int n = 0;
        // The bool counts as 0 or 1, so hidden cards add nothing.
        for (auto* c : screen_->findChildren<SessionCard*>()) n += c->isVisibleTo(screen_);
        return n;
    };
    // Two steps lead from 11 March over the empty 10th to the 9th, the day with one session.
    click(screen_->dateSelector()->previousButton());
    click(screen_->dateSelector()->previousButton());
    ASSERT_EQ(screen_->selectedDay(), DateTime::local(2026, 3, 9));
    QPointer<CategoryBreakdown> categories = screen_->findChild<CategoryBreakdown*>();
    QPointer<SessionList> list = screen_->findChild<SessionList*>();
    ASSERT_TRUE(categories && list);
    EXPECT_EQ(visible(QStringLiteral("categoryName")), QStringList{QStringLiteral("Health")});
    EXPECT_EQ(cards(), 1);
    EXPECT_TRUE(shows(QStringLiteral("Short walk first.")));

    // The order follows the minutes: the rule session has no category and brings at least 60 to
    // Not classified, then come Learning with 45 and Work with 30.
    click(screen_->dateSelector()->previousButton());
    EXPECT_EQ(
        visible(QStringLiteral("categoryName")),
        (QStringList{QStringLiteral("Not classified"), QStringLiteral("Learning"), QStringLiteral("Work")}));
    // Three cards for four sessions, because the rule session gets no card of its own in this
    // list.
    EXPECT_EQ(cards(), 3);
    EXPECT_TRUE(shows(QStringLiteral("25 min interrupted")));
    EXPECT_FALSE(shows(QStringLiteral("Short walk first.")));

    click(screen_->dateSelector()->nextButton());
    // Carries out pending deletions first, so the next check proves that the sections were kept
    // and not merely waiting to be deleted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(categories && list) << "the sections are kept";
    EXPECT_EQ(screen_->findChild<CategoryBreakdown*>(), categories.data());
    EXPECT_EQ(screen_->findChild<SessionList*>(), list.data());
    EXPECT_EQ(visible(QStringLiteral("categoryName")), QStringList{QStringLiteral("Health")});
    EXPECT_EQ(cards(), 1);
    EXPECT_TRUE(shows(QStringLiteral("20 min completed")));
    EXPECT_FALSE(shows(QStringLiteral("Course chapter 4")));
    EXPECT_FALSE(shows(QStringLiteral("25 min interrupted")));
}

TEST_F(InsightsPageTest, ATodayPageFollowsTheDateOnReturn) {
    open({390, 844});
    // The opposite of the chosen-day test: nobody has picked a day here, so the page moves on with
    // the date when the app returns.
    env_->clock.set(DateTime::local(2026, 3, 12, 9, 0));
    env_->leaveAndReturn();
    // The wait only gives the page time to change its day. The check after it repeats the
    // condition so that a timeout is reported with both dates.
    settle([this] { return screen_->selectedDay() == DateTime::local(2026, 3, 12); });
    EXPECT_EQ(screen_->selectedDay(), DateTime::local(2026, 3, 12));
    EXPECT_FALSE(screen_->pastDayChosen());
}

TEST_F(InsightsPageTest, ViolationsFillTheBlockedSectionOldestFirst) {
    // The pieces join into one JSON array. The hit at 15:00 comes first and has no name, the one
    // at 9:05 comes second, so the order on the page cannot simply be that of the queue.
    const std::string batch =
        R"([{"id":"v1","timestamp":"2026-03-11T15:00:00.000","packageName":"chat.exe","appName":"",)"
        R"("disciplineMode":"strict","source":"focus"},)"
        R"({"id":"v2","timestamp":"2026-03-11T09:05:00.000","packageName":"game.exe","appName":"Game",)"
        R"("disciplineMode":"beast","source":"focus"}])";
    // The focus state's load and the page's refresh drain the device's queue into the focus state.
    env_->channel.violationBatches.push_back(batch);
    // Without a session of its own the day would get the advice to start one, and the last check
    // would not see the text about the blocked app.
    store(session("own", DateTime::local(2026, 3, 11, 8), 25));
    open({390, 844});
    EXPECT_EQ(screen_->figures().blockedHits, 2);
    EXPECT_TRUE(shows(QStringLiteral("2 blocked-app hits today")));
    EXPECT_TRUE(shows(QStringLiteral("Game - 9:05 AM")));
    EXPECT_TRUE(shows(QStringLiteral("chat - 3:00 PM")));  // no name recorded: its exe name
    // Tagged with what blocked them (both the focus session), not with the modes they ran in.
    QStringList tags;
    // Looks chips up by their object name, so other chips in the window do not get into the list.
    for (auto* chip : window_->findChildren<ObsidianChip*>(QStringLiteral("blockedSource")))
        if (chip->isVisible()) tags << chip->shownText();
    EXPECT_EQ(tags, (QStringList{QStringLiteral("FOCUS SESSION"), QStringLiteral("FOCUS SESSION")}));
    // The stored session has no reflection, so a wrap-up is open as well; a hit takes precedence
    // over it. Game is named because its hit at 9:05 is the earliest.
    EXPECT_TRUE(shows(QStringLiteral("Next move: Game tested the boundary. Tighten the next block.")));
}

TEST_F(InsightsPageTest, DatePickerPicksAnEarlierDay) {
    seedBusyDay(DateTime::local(2026, 2, 20));
    open({1280, 720});
    click(screen_->dateSelector()->dateButton());
    DayPicker* picker = nullptr;
    // The picker opens after the click, so the search is repeated until it succeeds and keeps the
    // pointer it found. On a timeout the pointer is null and the ASSERT below ends the test.
    settle([&] { return (picker = window_->findChild<DayPicker*>()) != nullptr; });
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->dayButton(12), nullptr) << "days after today cannot be picked";
    // The buttons belong to the month on display, so the picker goes back to February first. In
    // March the 20th would lie after today and could not be picked.
    picker->shiftMonth(-1);
    click(picker->dayButton(20));
    settle([this] { return screen_->selectedDay() == DateTime::local(2026, 2, 20); });
    EXPECT_EQ(screen_->selectedDay(), DateTime::local(2026, 2, 20));
    EXPECT_TRUE(screen_->pastDayChosen());
    EXPECT_EQ(screen_->figures().focusPeriods, 3);
}

// The Monday after the spring change: stepping back lands on the 23-hour Sunday, whose last
// session counts there and not on Monday.
class InsightsSpringTest : public InsightsPageTest {
  protected:
    // Noon on the Monday. SetUp reads it when it creates the environment, so the clock is on this
    // day before any state is loaded.
    DateTime start() const override { return DateTime::local(2025, 3, 31, 12, 0); }
};

TEST_F(InsightsSpringTest, SteppingOverTheChangeKeepsEachSessionOnItsDay) {
    // The two sessions are 40 minutes apart but on different days, so each figure below shows
    // which side of midnight was counted.
    store(session("late", DateTime::local(2025, 3, 30, 23, 30), 20));
    store(session("monday", DateTime::local(2025, 3, 31, 0, 10), 20));
    open({390, 844});
    // Monday's page counts only the session that started at 0:10.
    EXPECT_EQ(screen_->figures().focusPeriods, 1);
    click(screen_->dateSelector()->previousButton());
    EXPECT_EQ(screen_->selectedDay(), DateTime::local(2025, 3, 30));
    EXPECT_EQ(screen_->dateSelector()->dateText(), QStringLiteral("March 30, 2025"));
    ASSERT_EQ(screen_->figures().daySessions.size(), 1u);
    EXPECT_EQ(screen_->figures().daySessions[0].id, "late");
    // The second step crosses the short Sunday itself, and the two steps forward have to come back
    // over it to Monday.
    click(screen_->dateSelector()->previousButton());
    EXPECT_EQ(screen_->selectedDay(), DateTime::local(2025, 3, 29));
    click(screen_->dateSelector()->nextButton());
    click(screen_->dateSelector()->nextButton());
    EXPECT_TRUE(screen_->isToday());
}

TEST_F(InsightsPageTest, Screenshots) {
    seedBusyDay(DateTime::local(2026, 3, 11));
    // The streak values go into storage first, and loadUser() then reads them into the user state;
    // the other way round the pictures would show the old values.
    runSync(env_->storage->setCurrentStreak(6));
    runSync(env_->storage->setLongestStreak(14));
    runSync(users_->loadUser(*env_->storage));
    // Queued once and before the first open(), since loading takes the hits out of the queue.
    env_->channel.violationBatches.push_back(
        R"([{"id":"v1","timestamp":"2026-03-11T11:20:00.000","packageName":"game.exe","appName":"Game Center",)"
        R"("disciplineMode":"strict","source":"focus"}])");
    // Two themes and four sizes make eight pictures. Each open() replaces the page before it, and
    // theme and size go into each file name.
    for (const bool light : {true, false}) {
        for (QSize size : {QSize(1280, 720), QSize(1366, 768), QSize(640, 844), QSize(390, 844)}) {
            open(size, light);
            // Gives the page a moment for late layout and painting after its data is there, then
            // lets it settle once more before the picture is taken.
            QTest::qWait(30);
            settle();
            EXPECT_TRUE(testsupport::saveShot(window_.get(), QStringLiteral("insights"),
                                              testsupport::shotName("insights", light ? "light" : "dark", size)));
        }
    }
}

}  // namespace
}  // namespace tavix
