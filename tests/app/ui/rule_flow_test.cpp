// The rule flow driven as a user would, on a manual clock (Monday 08:00, balanced mode): a new
// schedule rule, its sites, the permission gate with the guard stopped and then running, and pausing.
#include <gtest/gtest.h>

#include <QLineEdit>

#include "app/screens/common/permission_gate_sheet.h"
#include "app/screens/common/program_picker.h"
#include "app/screens/rules/rule_detail_sheet.h"
#include "app/screens/rules/rule_overview_sheet.h"
#include "app/screens/rules/rule_pick_sheets.h"
#include "app/screens/rules/type_picker_sheet.h"
#include "app/widgets/picker_kit.h"
#include "app/widgets/text_field.h"
#include "common/app_identity.h"
#include "rule_flow_support.h"
#include "tests/app/ui/a11y_support.h"
#include "platform/paths.h"
#include "tests/support/answering_guard.h"
#include "tests/support/screenshot_dir.h"
#include "tests/support/temp_dir.h"

namespace tavix::ruletest {
namespace {

using platform::ServiceState;

// Holds a whole rule world per test. The tickers are a plain member, so their factory is in place
// before SetUp() builds any sheet and stays until the rest is gone.
class RuleFlowTest : public ::testing::Test {
  protected:
    void SetUp() override { start(DateTime::local(2026, 3, 9, 8, 0)); }  // a Monday
    // The order matters: the window goes first so that no sheet still uses the provider, then
    // background work runs out, then the global pointer to the provider is cleared before the
    // provider is freed. The channel and the stores go after the provider that uses them.
    void TearDown() override {
        win_.reset();
        settle(idle());
        RuleFlow::setEnvironmentForTests(nullptr, nullptr);
        EnterpriseEnforcementService::resetEnvironmentForTests();
        rules_.reset();
        channel_.reset();
        env_.reset();
        ui::MediaInfo::instance().setAnimationsEnabled(true);
    }

    // Builds the world at the given local time. A test may call it again for another date, so the
    // old world is taken down first, users before what they use.
    void start(const DateTime& at) {
        ui::MediaInfo::instance().setAnimationsEnabled(false);
        win_.reset();
        rules_.reset();
        channel_.reset();
        env_.reset();
        env_ = std::make_unique<ProviderEnv>(at);
        channel_ = std::make_unique<AppsChannel>();
        // Installed programs as the channel reports them. The names matter: the default selection
        // of a new rule looks for keywords in them, and the app picker shows them as titles.
        channel_->installed = {{{"packageName", "code.exe"}, {"name", "Visual Studio Code"}},
                               {{"packageName", "firefox.exe"}, {"name", "Firefox"}},
                               {{"packageName", "steam.exe"}, {"name", "Steam"}},
                               {{"packageName", "youtube-music.exe"}, {"name", "YouTube Music"}},
                               {{"packageName", "discord.exe"}, {"name", "Discord"}}};
        // Two entries are there to be left out of a new rule's default apps: steam.exe was opened
        // but has 0 seconds, and gone.exe has 900 seconds but is not in the installed list.
        channel_->usageJson =
            R"({"firefox.exe":{"opens":4,"seconds":1200},"code.exe":{"opens":2,"seconds":5400},)"
            R"("steam.exe":{"opens":1,"seconds":0},"gone.exe":{"opens":1,"seconds":900}})";
        rules_ = std::make_unique<FocusRulesProvider>();
        // The stored rules are loaded, and the work this starts is finished, before the rule flow
        // gets the provider.
        testsupport::runSync(rules_->init());
        settle(idle());
        RuleFlow::setEnvironmentForTests(rules_.get(), [] { return std::string("balanced"); });
        win_ = std::make_unique<RuleWindow>();
    }

    // Counts a missing provider as idle, so TearDown() can wait on it even when start() did not
    // get as far as making one.
    std::function<bool()> idle() {
        return [this] { return !rules_ || rules_->backgroundWork() == 0; };
    }

    // Parses the stored text anew on each call, so it shows what reached the store and not what
    // the provider has in memory. Text that is not a JSON array gives an empty list, the same as
    // having no rules.
    std::vector<FocusRule> stored() const {
        std::vector<FocusRule> out;
        const auto parsed = json::parse(env_->storage->focusRulesJson());
        if (!parsed || !parsed->is_array()) return out;
        for (const auto& item : *parsed) out.push_back(FocusRule::fromJson(item));
        return out;
    }

    // Presses, moves the animation clock by ms in ticks of 10, and releases. The clock stands
    // still otherwise, so the length of the hold does not depend on how fast the machine is: 1100
    // gives 110 ticks.
    void hold(HoldToCommit* button, double ms) {
        QTest::mousePress(button, Qt::LeftButton, {}, button->rect().center());
        tickers_.advance(ms, 10);
        QTest::mouseRelease(button, Qt::LeftButton, {}, button->rect().center());
        settle();
    }

    // Opens the flow for a new schedule rule and returns its detail sheet.
    RuleDetailSheet* newScheduleRule() {
        // Not awaited, because the flow ends only once its sheets are closed, and the test has to
        // work those sheets in the meantime.
        fireAndForget(RuleFlow::start(win_->page), "test flow");
        auto* picker = win_->waitTop<TypePickerSheet>();
        // An EXPECT with a return, since the ASSERT macros need a function that returns void.
        // Callers check the returned sheet for null themselves.
        EXPECT_NE(picker, nullptr);
        if (!picker) return nullptr;
        click(buttonNamed(picker, QStringLiteral("Schedule")));
        return win_->waitTop<RuleDetailSheet>();
    }

    ManualTickers tickers_;
    std::unique_ptr<ProviderEnv> env_;
    std::unique_ptr<AppsChannel> channel_;
    std::unique_ptr<FocusRulesProvider> rules_;
    std::unique_ptr<RuleWindow> win_;
};

// One long path on purpose: the refused save and the later successful one work on the same open
// sheet, and the pause works on the rule that save stored.
TEST_F(RuleFlowTest, NewScheduleRuleThroughGateSitesAndPause) {
    RuleDetailSheet* detail = newScheduleRule();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->title(), QStringLiteral("Morning focus"));
    // These defaults come back as minutes of the day in the stored rule below: 9:00 AM is 540 and
    // 12:00 PM is 720.
    EXPECT_EQ(detail->findChild<TimeRow*>(QStringLiteral("From"))->pill()->value(),
              QStringLiteral("9:00 AM"));
    EXPECT_EQ(detail->findChild<TimeRow*>(QStringLiteral("To"))->pill()->value(), QStringLiteral("12:00 PM"));
    // Today's used apps, most used first (a 0-second and an uninstalled app are left out), then the
    // installed names that hold a well-known keyword, in keyword order.
    EXPECT_EQ(detail->draft().apps.items(),
              (std::vector<std::string>{"code.exe", "firefox.exe", "youtube-music.exe", "discord.exe"}));
    // Days count from Sunday as 0, so 1 to 5 is Monday to Friday.
    EXPECT_EQ(detail->draft().days, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(detail->draft().difficulty, RuleDifficulty::easy);
    EXPECT_EQ(detail->findChild<ValueRow*>(QStringLiteral("Selected Apps"))->value(),
              QStringLiteral("4 apps"));

    // Websites: a full address is stored as its bare domain; a word without a dot stays in the field.
    click(detail->findChild<ValueRow*>(QStringLiteral("Websites")));
    auto* sites = win_->waitTop<SiteEditorSheet>();
    ASSERT_NE(sites, nullptr);
    QTest::keyClicks(sites->field()->edit(), QStringLiteral("HTTPS://www.Example.com/a?b"));
    QTest::keyClick(sites->field()->edit(), Qt::Key_Return);
    settle();
    EXPECT_EQ(sites->shownChips(), QStringList{QStringLiteral("example.com")});
    EXPECT_TRUE(sites->field()->text().isEmpty());
    // The second entry goes through the Add button instead of Return, and is refused: the text
    // stays for correction and the chip count remains 1.
    QTest::keyClicks(sites->field()->edit(), QStringLiteral("localhost"));
    click(buttonNamed(sites, QStringLiteral("Add")));
    EXPECT_EQ(sites->field()->text(), QStringLiteral("localhost"));
    EXPECT_EQ(sites->shownChips().size(), 1);
    sites->confirm();
    settle();
    // The same sheet object must be back on top, not a new one, since the rest of the test goes on
    // using this pointer.
    ASSERT_EQ(win_->top<RuleDetailSheet>(), detail);
    EXPECT_EQ(detail->draft().sites.items(), std::vector<std::string>{"example.com"});

    // Guard stopped: the hold opens the gate; its way out says that the new rule is not created, and
    // it stores nothing.
    env_->service.setState(ServiceState::Stopped);
    // Listens from here on, so the single heavy pulse counted below belongs to this hold.
    HapticLog haptics;
    hold(detail->commitButton(), 1100);
    auto* gate = win_->waitTop<PermissionGateSheet>();
    ASSERT_NE(gate, nullptr);
    EXPECT_FALSE(gate->asDialog());  // 390 wide: a bottom sheet
    EXPECT_EQ(gate->titleText(), QStringLiteral("Blocking needs permission"));
    ASSERT_NE(gate->buttonFor(EnforcementPermission::desktopProtection), nullptr);
    EXPECT_EQ(gate->buttonFor(EnforcementPermission::desktopProtection)->accessibleName(),
              QStringLiteral("Enable"));
    EXPECT_EQ(static_cast<TextAction*>(gate->footButton())->label(), QStringLiteral("Don't create the rule"));
    // Exactly one: a completed hold gives its heavy pulse once, not on each later tick of the 1100
    // ms.
    EXPECT_EQ(std::count(haptics.kinds.begin(), haptics.kinds.end(), HapticKind::heavy), 1);
    click(gate->footButton());
    settle([&] { return !snackText(win_->window).isEmpty(); });
    EXPECT_EQ(snackText(win_->window),
              QStringLiteral("Rule not created \u2014 app blocking permission is required."));
    // Refusing the gate returns to the same editor with its hold button ready again, so the draft
    // is not lost and the second hold below can use it.
    EXPECT_EQ(win_->top<RuleDetailSheet>(), detail);
    EXPECT_FALSE(detail->saving());
    EXPECT_EQ(detail->commitButton()->label(), QStringLiteral("Hold to Commit"));
    // Checked in the store and in the provider's memory, since a rule left in either one would
    // count as created.
    EXPECT_TRUE(stored().empty());
    EXPECT_TRUE(rules_->rules().empty());

    // Guard running: the same hold stores the rule and pushes it to the desktop program.
    env_->service.setState(ServiceState::Running);
    // Earlier work may have pushed rules already, so the test compares with a count taken just
    // before the hold.
    const int pushesBefore = channel_->count("syncRules");
    hold(detail->commitButton(), 1100);
    // Waits for both the closed sheets and the stored rule, then for the provider's remaining
    // work, which includes the push counted below.
    settle([&] { return win_->overlays()->count() == 0 && !stored().empty(); });
    settle(idle());
    ASSERT_EQ(stored().size(), 1u);
    const FocusRule rule = stored()[0];
    EXPECT_EQ(rule.name, "Morning focus");
    EXPECT_EQ(rule.startMinutes, 540);
    EXPECT_EQ(rule.endMinutes, 720);
    EXPECT_EQ(rule.sites, std::vector<std::string>{"example.com"});
    EXPECT_EQ(rule.apps,
              (std::vector<std::string>{"code.exe", "firefox.exe", "youtube-music.exe", "discord.exe"}));
    // A new rule carries the platform it was made on.
    EXPECT_EQ(rule.platform, std::optional<std::string>("windows"));
    EXPECT_GT(channel_->count("syncRules"), pushesBefore);

    // "For today" pauses until the next local midnight.
    fireAndForget(RuleFlow::open(win_->page, rule), "test open");
    auto* overview = win_->waitTop<RuleOverviewSheet>();
    ASSERT_NE(overview, nullptr);
    // It is 08:00 and the rule starts at 09:00, so it is switched on but not running.
    EXPECT_EQ(overview->statusLabel(), QStringLiteral("Standing by"));
    EXPECT_EQ(overview->countLine(), QStringLiteral("Block 4 apps"));
    click(overview->pauseButton());
    auto* pause = win_->waitTop<PauseSheet>();
    ASSERT_NE(pause, nullptr);
    EXPECT_EQ(pause->options().size(), 6u);
    // The second choice is preselected, so the test has to move to index 3 to get "For today".
    EXPECT_EQ(pause->selected(), 1);
    pause->select(3);
    EXPECT_EQ(pause->options()[3].label, QStringLiteral("For today"));
    click(buttonNamed(pause, QStringLiteral("Pause")));
    // The pause sheet must be gone and the overview below it must have taken over the changed
    // rule. Waiting for one of the two alone could look too early.
    settle([&] {
        return win_->top<RuleOverviewSheet>() == overview && overview->rule().pausedUntil.has_value();
    });
    settle(idle());
    ASSERT_EQ(stored().size(), 1u);
    ASSERT_TRUE(stored()[0].pausedUntil.has_value());
    // Monday 9 March at 08:00 gives Tuesday 10 March at 00:00, which is 16 hours away and matches
    // the label "Paused 16h" below.
    EXPECT_EQ(*stored()[0].pausedUntil, DateTime::local(2026, 3, 10, 0, 0));
    // A pause leaves the rule's switch on; it is the stored end time that holds the rule back.
    EXPECT_TRUE(stored()[0].enabled);
    EXPECT_EQ(overview->statusLabel(), QStringLiteral("Paused 16h"));
    EXPECT_EQ(static_cast<TextAction*>(overview->pauseButton())->label(), QStringLiteral("Resume rule"));
}

// The same road by keyboard alone: Tab reaches the type card and Space opens the editor, Enter
// opens the websites row, the site is typed into the field that has the focus, the check closes
// the sheet with the focus back on the row, and a held Space commits. The ring shows at every stop.
TEST_F(RuleFlowTest, ANewRuleByKeyboardAlone) {
    // Set before the flow starts, so that the commit at the end goes through without the
    // permission gate.
    env_->service.setState(ServiceState::Running);
    QWidget* window = &win_->window;
    fireAndForget(RuleFlow::start(win_->page), "test flow");
    ASSERT_NE(win_->waitTop<TypePickerSheet>(), nullptr);
    QWidget* schedule = a11ytest::tabTo(window, QStringLiteral("Schedule"));
    ASSERT_NE(schedule, nullptr) << "Tab never reached the Schedule card";
    a11ytest::keyOnFocus(Qt::Key_Space);
    RuleDetailSheet* detail = win_->waitTop<RuleDetailSheet>();
    ASSERT_NE(detail, nullptr) << "Space on the Schedule card opened no editor";
    QWidget* row = a11ytest::tabTo(window, QStringLiteral("Websites"));
    ASSERT_NE(row, nullptr) << "Tab never reached the Websites row";
    a11ytest::keyOnFocus(Qt::Key_Return);
    auto* sites = win_->waitTop<SiteEditorSheet>();
    ASSERT_NE(sites, nullptr) << "Enter on the Websites row opened nothing";
    // A fatal check, because the keys below go to whatever has the focus and would otherwise end
    // up in another widget.
    ASSERT_EQ(QApplication::focusWidget(), sites->field()->edit()) << "the sheet opened without focus in its field";
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("example.com"));
    // Return in the field adds the typed site as a chip and leaves the sheet open. Closing it
    // takes the Done button.
    a11ytest::keyOnFocus(Qt::Key_Return);
    settle();
    EXPECT_EQ(sites->shownChips(), QStringList{QStringLiteral("example.com")});
    ASSERT_NE(a11ytest::tabTo(window, QStringLiteral("Done")), nullptr);
    a11ytest::keyOnFocus(Qt::Key_Enter);
    settle([&] { return win_->top<RuleDetailSheet>() == detail; });
    ASSERT_EQ(win_->top<RuleDetailSheet>(), detail);
    EXPECT_EQ(detail->draft().sites.items(), std::vector<std::string>{"example.com"});
    // The editor built its rows again with the new count: the focus is on the Websites row again.
    settle([] { return a11ytest::readerName(QApplication::focusWidget()) == QStringLiteral("Websites"); });
    EXPECT_EQ(a11ytest::readerName(QApplication::focusWidget()), QStringLiteral("Websites"))
        << "the focus did not go back to the row that opened the sheet";
    // Found by its name through Tab, then compared with the button itself, so another control with
    // the same name would not pass.
    QWidget* commit = a11ytest::tabTo(window, detail->commitButton()->accessibleName());
    ASSERT_EQ(commit, detail->commitButton());
    // Press and release are sent apart with the animation clock moved in between; a plain key
    // click would end the hold at 0 ms.
    QTest::keyPress(commit, Qt::Key_Space);
    tickers_.advance(1100, 10);
    QTest::keyRelease(commit, Qt::Key_Space);
    settle([&] { return win_->overlays()->count() == 0 && !stored().empty(); });
    settle(idle());
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored()[0].startMinutes, 540);
    EXPECT_EQ(stored()[0].sites, std::vector<std::string>{"example.com"});
}

// Rules made with the default name can be told apart: the second and third are numbered.
// The open limit's steps say what they change and, after the name, the value; a step by the keyboard
// keeps the focus on it while the editor builds its rows again.
TEST_F(RuleFlowTest, TheOpenLimitStepsSayWhatTheyChangeAndTheirValue) {
    QWidget* window = &win_->window;
    fireAndForget(RuleFlow::start(win_->page), "test flow");
    ASSERT_NE(win_->waitTop<TypePickerSheet>(), nullptr);
    ASSERT_NE(a11ytest::tabTo(window, QStringLiteral("Open limit")), nullptr);
    a11ytest::keyOnFocus(Qt::Key_Space);
    RuleDetailSheet* detail = win_->waitTop<RuleDetailSheet>();
    ASSERT_NE(detail, nullptr);
    // The starting values are read from the draft instead of written out, so the test holds for
    // other defaults too.
    const std::int64_t opens = detail->draft().openLimit;
    const std::int64_t minutes = detail->draft().limitMinutes;
    QWidget* fewer = a11ytest::tabTo(window, QStringLiteral("Decrease App opens"));
    ASSERT_NE(fewer, nullptr);
    // The value is carried by the description and the action by the name, so a screen reader says
    // what the button does and then where the limit stands.
    EXPECT_EQ(fewer->accessibleDescription(), QString::number(opens));
    ASSERT_NE(a11ytest::tabTo(window, QStringLiteral("Increase For this long")), nullptr);
    a11ytest::keyOnFocus(Qt::Key_Space);
    // One step adds five minutes: a limit of 15 would have to read "20m" afterwards.
    const QString longer = QStringLiteral("%1m").arg(minutes + 5);
    // The focused widget is looked up on each poll, since the step makes the editor build its rows
    // again and an older pointer would no longer be the shown button.
    settle([&] {
        QWidget* f = QApplication::focusWidget();
        return f && f->accessibleDescription() == longer;
    });
    EXPECT_EQ(detail->draft().limitMinutes, minutes + 5);
    // The two limits are independent: a step on the minutes leaves the number of opens alone.
    EXPECT_EQ(detail->draft().openLimit, opens);
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    EXPECT_EQ(a11ytest::readerName(focus), QStringLiteral("Increase For this long"));
    EXPECT_EQ(focus->accessibleDescription(), longer);
}

// The number is already in the title before anything is saved, so the editor shows the name that
// will be stored.
TEST_F(RuleFlowTest, ARuleMadeWithATakenDefaultNameIsNumbered) {
    env_->service.setState(ServiceState::Running);
    // Each pass stores its rule before the next editor opens. The waits are needed for that,
    // because a name counts as taken only once its rule exists.
    for (const char* expected : {"Morning focus", "Morning focus 2", "Morning focus 3"}) {
        RuleDetailSheet* detail = newScheduleRule();
        ASSERT_NE(detail, nullptr);
        EXPECT_EQ(detail->title(), QLatin1String(expected));
        hold(detail->commitButton(), 1100);
        settle([&] { return win_->overlays()->count() == 0; });
        settle(idle());
    }
    std::vector<std::string> names;
    for (const FocusRule& r : stored()) names.push_back(r.name);
    // Sorted so that the check concerns the names and not the order in which rules are stored.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Morning focus", "Morning focus 2", "Morning focus 3"}));
}

// Readiness at a rule save: the guard service active under systemd, or a guard answering on its
// socket without any unit (a console guard from a checkout), stores the rule without the gate;
// with neither, the gate comes and continuing without blocking stores nothing.
class RuleReadinessTest : public RuleFlowTest, public ::testing::WithParamInterface<int> {};

// Each parameter is an index into the table below. The two sources of readiness are set apart, so
// the middle row passes by the socket alone.
TEST_P(RuleReadinessTest, SavingARuleFollowsTheGuard) {
    struct Case {
        const char* name;
        ServiceState unit;
        bool guardAnswers;
        bool ready;
    } const cases[] = {
        {"unit active", ServiceState::Running, false, true},
        {"no unit, the guard answers on its socket", ServiceState::NotInstalled, true, true},
        {"neither", ServiceState::NotInstalled, false, false},
    };
    const Case& c = cases[GetParam()];
    SCOPED_TRACE(c.name);
    env_->service.setState(c.unit);  // the desktop program's own answer is no (AppsChannel)
    // Lives until the end of the test, so it still answers when the hold checks readiness a second
    // time.
    std::optional<testsupport::AnsweringGuard> guard;
    if (c.guardAnswers) guard.emplace(paths::guardSocketPath());
    // The provider was initialised before the service state was set here, so it has to look again
    // before canEnforce() is read.
    testsupport::runSync(rules_->refreshEnforcementReadiness());
    EXPECT_EQ(rules_->canEnforce(), c.ready);

    RuleDetailSheet* detail = newScheduleRule();
    ASSERT_NE(detail, nullptr);
    hold(detail->commitButton(), 1100);
    if (c.ready) {
        settle([&] { return win_->overlays()->count() == 0 && !stored().empty(); });
        settle(idle());
        EXPECT_EQ(win_->top<PermissionGateSheet>(), nullptr);
        EXPECT_EQ(stored().size(), 1u);
    } else {
        // Leaving by the foot button must leave nothing behind, the same result as with an
        // installed but stopped service.
        auto* gate = win_->waitTop<PermissionGateSheet>();
        ASSERT_NE(gate, nullptr);
        click(gate->footButton());
        settle([&] { return !snackText(win_->window).isEmpty(); });
        EXPECT_EQ(snackText(win_->window),
                  QStringLiteral("Rule not created \u2014 app blocking permission is required."));
        EXPECT_TRUE(stored().empty());
    }
}

// One number per row of the table in the test. A new row needs its index added here to run, and an
// index past the last row would read outside the array.
INSTANTIATE_TEST_SUITE_P(Guard, RuleReadinessTest, ::testing::Values(0, 1, 2));

// This local day has 23 hours, so its midnight plus 24 hours would be 01:00 on the 30th. The pause
// has to be worked out from the calendar date.
TEST_F(RuleFlowTest, ForTodayOnAClockChangeDayEndsAtTheNextMidnight) {
    // Replaces the Monday world made by SetUp(); the window, provider and stores used below are
    // the new ones.
    start(DateTime::local(2026, 3, 29, 8, 0));  // Europe/Berlin moves to summer time at 02:00
    FocusRule rule;
    rule.id = "r1";
    rule.name = "Evenings";
    rule.apps = {"steam.exe"};
    testsupport::runSync(rules_->addRule(rule));
    settle(idle());
    fireAndForget(RuleFlow::open(win_->page, rules_->rules()[0]), "test open");
    auto* overview = win_->waitTop<RuleOverviewSheet>();
    ASSERT_NE(overview, nullptr);
    click(overview->pauseButton());
    auto* pause = win_->waitTop<PauseSheet>();
    ASSERT_NE(pause, nullptr);
    pause->select(3);
    click(buttonNamed(pause, QStringLiteral("Pause")));
    settle([&] { return overview->rule().pausedUntil.has_value(); });
    settle(idle());
    ASSERT_TRUE(stored()[0].pausedUntil.has_value());
    const DateTime until = *stored()[0].pausedUntil;
    EXPECT_EQ(until, DateTime::local(2026, 3, 30, 0, 0));
    // Hour and day are checked as local time as well, which names the wrong part at once: an end
    // one hour late would show as hour 1.
    EXPECT_EQ(until.toLocal().hour(), 0);
    EXPECT_EQ(until.toLocal().day(), 30);
}

// Covers the gate's way forward: Enable runs the installer, the service comes up, and the save
// that opened the gate carries on by itself.
TEST_F(RuleFlowTest, GateEnableInstallsTheGuardAndClosesWhenItRuns) {
    testsupport::TempDir dir("tavix-gate");
    const auto installDir = dir.path() / "opt";
    std::filesystem::create_directories(installDir);
    // A file under the guard's name has to be in the install folder for there to be something to
    // install. Its content is not run, as the runner is a fake.
    std::ofstream(installDir / std::string(kGuardBinaryName)) << "guard";
    platform::FakeProcessRunner runner;
    // Stands in for the privileged install: no process is started, the service state turns to
    // running, and the call reports exit code 0.
    runner.setHandler([this](const platform::ProcessRequest&) {
        env_->service.setState(ServiceState::Running);  // the install starts the service
        return platform::FakeProcessRunner::exited(0);
    });
    EnterpriseEnforcementService::Environment e;
    e.runner = &runner;
    e.installDir = installDir;
    // Accepts any path as it is and returns an empty message, so the test does not depend on who
    // owns the temporary folder or who can write to it.
    e.checkTarget = [](const std::filesystem::path& p, std::filesystem::path* resolved) {
        *resolved = p;
        return std::string();
    };
    EnterpriseEnforcementService::setEnvironmentForTests(e);

    env_->service.setState(ServiceState::Stopped);
    RuleDetailSheet* detail = newScheduleRule();
    ASSERT_NE(detail, nullptr);
    hold(detail->commitButton(), 1100);
    auto* gate = win_->waitTop<PermissionGateSheet>();
    ASSERT_NE(gate, nullptr);
    click(gate->buttonFor(EnforcementPermission::desktopProtection));
    // No second hold is made: the gate closes by itself once the service runs, and the commit that
    // was waiting on it stores the rule.
    settle([&] { return !stored().empty() && win_->overlays()->count() == 0; });
    // Exactly one request, so the click neither repeats the install nor starts another program
    // beside it.
    ASSERT_EQ(runner.requests().size(), 1u);
    EXPECT_EQ(runner.requests()[0].program, "/usr/bin/pkexec");
    EXPECT_EQ(runner.requests()[0].args.back(), "install");
    EXPECT_EQ(stored().size(), 1u);
    EXPECT_EQ(win_->overlays()->count(), 0);
}

// Renaming a rule paused for another hour keeps it paused, and keeps the platform it was made for.
TEST_F(RuleFlowTest, AnEditKeepsTheRulesPauseAndPlatform) {
    env_->service.setState(ServiceState::Running);
    testsupport::runSync(rules_->refreshEnforcementReadiness());
    FocusRule rule;
    rule.id = "r1";
    rule.name = "Work hours";
    // 07:00 to 18:00 contains the test's 08:00, so the pause is the one thing that keeps this rule
    // out of activeRules().
    rule.startMinutes = 7 * 60;
    rule.endMinutes = 18 * 60;
    rule.apps = {"steam.exe"};
    rule.pausedUntil = DateTime::now().plusMinutes(60);
    rule.platform = std::string("windows");
    testsupport::runSync(rules_->addRule(rule));
    settle(idle());
    ASSERT_TRUE(rules_->activeRules().empty());  // in its window, but paused

    // Passing an existing rule opens its editor directly, without the type picker that a new rule
    // starts with.
    fireAndForget(RuleFlow::start(win_->page, rules_->rules()[0]), "test edit");
    auto* detail = win_->waitTop<RuleDetailSheet>();
    ASSERT_NE(detail, nullptr);
    // Editing the name lasts until its sheet closes, so it is started without waiting and finished
    // through the sheet below.
    fireAndForget(detail->editName(), "test name");
    auto* name = win_->waitTop<NameSheet>();
    ASSERT_NE(name, nullptr);
    name->field()->setText(QStringLiteral("Deep work"));
    name->submit();
    settle();
    hold(detail->commitButton(), 1100);
    settle([&] { return win_->top<RuleDetailSheet>() == nullptr; });
    settle(idle());
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored()[0].name, "Deep work");
    ASSERT_TRUE(stored()[0].pausedUntil.has_value());
    // Nothing moves the manual clock in this test, so now plus 60 minutes is still the 09:00 that
    // was set at the start.
    EXPECT_EQ(*stored()[0].pausedUntil, DateTime::now().plusMinutes(60));
    EXPECT_EQ(stored()[0].platform, std::optional<std::string>("windows"));
    // The rule would be running at 08:00 had the edit dropped its pause.
    EXPECT_TRUE(rules_->activeRules().empty());
}

TEST_F(RuleFlowTest, EditorValidatesAndEditsInPlace) {
    RuleDetailSheet* detail = newScheduleRule();
    ASSERT_NE(detail, nullptr);
    // Days: deselecting all reads "Every day"; Sunday and Saturday read "Weekends".
    for (int d = 1; d <= 5; ++d) click(detail->findChild<QAbstractButton*>(QStringLiteral("day%1").arg(d)));
    EXPECT_EQ(detail->daysText(), QStringLiteral("Every day"));
    // No chosen day is stored as an empty list and means the rule applies daily, not that it never
    // applies.
    EXPECT_TRUE(detail->draft().days.empty());
    click(detail->findChild<QAbstractButton*>(QStringLiteral("day6")));
    click(detail->findChild<QAbstractButton*>(QStringLiteral("day0")));
    EXPECT_EQ(detail->daysText(), QStringLiteral("Weekends"));
    // Days are kept in the order they were clicked, Saturday before Sunday, and the "Weekends"
    // text does not depend on that order.
    EXPECT_EQ(detail->draft().days, (std::vector<std::int64_t>{6, 0}));
    // Hard mode on and off in balanced mode leaves easy.
    detail->draft().difficulty = RuleDifficulty::harder;
    // The draft starts from harder here to show that switching hard mode off goes to the mode's
    // own default, not back to the earlier level.
    click(detail->findChild<QAbstractButton*>(QStringLiteral("hardMode")));
    EXPECT_EQ(detail->draft().difficulty, RuleDifficulty::hardcore);
    click(detail->findChild<QAbstractButton*>(QStringLiteral("hardMode")));
    EXPECT_EQ(detail->draft().difficulty, RuleDifficulty::easy);
    // Validation, in order.
    detail->draft().endMinutes = detail->draft().startMinutes;
    EXPECT_EQ(detail->blocker(), QStringLiteral("Start and end cannot match."));
    detail->draft().apps = OrderedSet();
    // The times still match at this point, so this message shows that the missing target is
    // reported before the time check.
    EXPECT_EQ(detail->blocker(), QStringLiteral("Pick at least one app or website first."));
    detail->draft().sites.add("example.com");
    // 600 is 10:00 AM, after the 9:00 AM start. One website is enough to satisfy the first check
    // without any app.
    detail->draft().endMinutes = 600;
    EXPECT_EQ(detail->blocker(), std::nullopt);
    // A blocked commit shows its message and keeps the sheet.
    detail->draft().sites = OrderedSet();
    hold(detail->commitButton(), 1100);
    settle([&] { return !snackText(win_->window).isEmpty(); });
    EXPECT_EQ(snackText(win_->window), QStringLiteral("Pick at least one app or website first."));
    EXPECT_EQ(win_->top<RuleDetailSheet>(), detail);
    // Clearing the name shows the summary as the title.
    fireAndForget(detail->editName(), "test name");
    auto* name = win_->waitTop<NameSheet>();
    ASSERT_NE(name, nullptr);
    // Spaces alone count as no name. The times were left at 540 and 600, which gives the summary
    // "9:00 AM - 10:00 AM".
    name->field()->setText(QStringLiteral("   "));
    name->submit();
    settle();
    EXPECT_EQ(detail->title(), QStringLiteral("9:00 AM - 10:00 AM"));
    EXPECT_EQ(detail->draft().toRule().name, "9:00 AM - 10:00 AM");
    // The wheel for a time limit starts at the current value; backing out changes nothing.
    detail->draft().limitMinutes = 50;
    fireAndForget(detail->editWheel(QStringLiteral("For this long")), "test wheel");
    auto* wheel = win_->waitTop<WheelSheet>();
    ASSERT_NE(wheel, nullptr);
    EXPECT_EQ(wheel->wheel()->selected(), 0);  // 50 is not listed: the first entry
    win_->overlays()->dismissTop();
    settle();
    // Showing the first entry for an unlisted value must not write it back: the limit stays 50
    // until an entry is confirmed.
    EXPECT_EQ(detail->draft().limitMinutes, 50);
}

TEST_F(RuleFlowTest, AppPickerLoadsAddsAndBacksOutWithoutChanges) {
    RuleDetailSheet* detail = newScheduleRule();
    ASSERT_NE(detail, nullptr);
    click(detail->findChild<ValueRow*>(QStringLiteral("Selected Apps")));
    auto* picker = win_->waitTop<AppPickerSheet>();
    ASSERT_NE(picker, nullptr);
    // The list arrives over the channel after the sheet is shown, so titles and usage are read
    // only once loading has ended.
    settle([&] { return !picker->loading(); });
    EXPECT_EQ(picker->titleFor("code.exe"), QStringLiteral("Visual Studio Code"));
    // code.exe was used for 5400 seconds, which is 90 minutes. steam.exe was opened once but has 0
    // seconds, so it reads as not used.
    EXPECT_EQ(picker->usageLabel("code.exe"), QStringLiteral("1h 30m today"));
    EXPECT_EQ(picker->usageLabel("steam.exe"), QStringLiteral("Not used today"));
    // Allow only, a removal, then backing out: the draft keeps its values.
    QTest::mouseClick(picker->tabs(), Qt::LeftButton, {}, picker->tabs()->tabRect(1).center());
    EXPECT_TRUE(picker->allowOnly());
    picker->removeApp("code.exe");
    win_->overlays()->dismissTop();
    settle();
    // The picker edits its own copy of the selection. Dismissing it drops both the changed mode
    // and the removed app, so all four defaults are still there.
    EXPECT_FALSE(detail->draft().isAllowOnly);
    EXPECT_EQ(detail->draft().apps.size(), 4u);

    click(detail->findChild<ValueRow*>(QStringLiteral("Selected Apps")));
    picker = win_->waitTop<AppPickerSheet>();
    ASSERT_NE(picker, nullptr);
    settle([&] { return !picker->loading(); });
    click(picker->addRow());
    auto* sheet = win_->waitTop<ProgramPickerSheet>();
    ASSERT_NE(sheet, nullptr);
    ProgramPicker* add = sheet->picker();
    // Five programs are installed and four of them are selected already, which leaves one to
    // offer.
    EXPECT_EQ(add->listed(), std::vector<std::string>{"steam.exe"});  // selected apps are not offered
    // The add button appears only once something is ticked, and its label then carries the number.
    EXPECT_FALSE(add->addButton()->isVisible());
    QTest::keyClicks(add->search()->edit(), QStringLiteral("tea"));
    settle();
    EXPECT_TRUE(add->listed().empty());  // "tea" inside Steam does not match
    // With the search cleared the row is listed again, which the click below needs.
    add->search()->setText(QString());
    settle();
    click(add->rowFor("steam.exe"));
    EXPECT_EQ(add->addButton()->label(), QStringLiteral("Add 1 app"));
    click(add->addButton());
    settle([&] { return win_->top<AppPickerSheet>() == picker; });
    // A new choice goes to the end of the list and leaves the order of the earlier ones as it was.
    EXPECT_EQ(picker->apps().items().back(), "steam.exe");
    QTest::mouseClick(picker->tabs(), Qt::LeftButton, {}, picker->tabs()->tabRect(1).center());
    click(buttonNamed(picker, QStringLiteral("Done")));
    EXPECT_TRUE(detail->draft().isAllowOnly);
    // Done hands the picker's copy over to the draft: the four earlier apps plus steam.exe.
    EXPECT_EQ(detail->draft().apps.size(), 5u);
    bool allowCard = false;
    // The editor rebuilds its cards for the mode, so the card is searched for by its title and not
    // taken from an earlier pointer.
    for (auto* c : detail->findChildren<SheetCard*>())
        allowCard |= c->title() == QStringLiteral("Only these are allowed");
    EXPECT_TRUE(allowCard);
}

// Goes through the question twice, first declining and then agreeing, to show that declining
// leaves both the rule and the pause sheet as they were.
TEST_F(RuleFlowTest, DeletingFromThePauseSheetAsksFirst) {
    FocusRule rule;
    rule.id = "del";
    rule.name = "Gaming";
    rule.apps = {"steam.exe"};
    rule.difficulty = RuleDifficulty::hardcore;
    testsupport::runSync(rules_->addRule(rule));
    settle(idle());
    fireAndForget(RuleFlow::open(win_->page, rules_->rules()[0]), "test open");
    auto* overview = win_->waitTop<RuleOverviewSheet>();
    ASSERT_NE(overview, nullptr);
    // The rule is hardcore, which the summary gives in its last line as allowing no breaks.
    EXPECT_EQ(overview->summary().back(),
              std::make_pair(QStringLiteral("Breaks allowed"), QStringLiteral("No")));
    EXPECT_EQ(overview->countLine(), QStringLiteral("Block 1 app"));
    click(overview->pauseButton());
    auto* pause = win_->waitTop<PauseSheet>();
    ASSERT_NE(pause, nullptr);
    click(buttonNamed(pause, QStringLiteral("Delete rule")));
    // Waits for the answer button itself, because the pause sheet stays the top content until the
    // question has opened above it.
    settle([&] { return buttonNamed(win_->overlays()->topContent(), QStringLiteral("Keep it")) != nullptr; });
    click(buttonNamed(win_->overlays()->topContent(), QStringLiteral("Keep it")));
    EXPECT_EQ(win_->top<PauseSheet>(), pause);
    EXPECT_EQ(rules_->rules().size(), 1u);
    click(buttonNamed(pause, QStringLiteral("Delete rule")));
    settle([&] { return buttonNamed(win_->overlays()->topContent(), QStringLiteral("Delete")) != nullptr; });
    click(buttonNamed(win_->overlays()->topContent(), QStringLiteral("Delete")));
    // Agreeing closes the question, the pause sheet and the overview together, since none of them
    // has a rule left to show.
    settle([&] { return rules_->rules().empty() && win_->overlays()->count() == 0; });
    EXPECT_TRUE(rules_->rules().empty());
    EXPECT_EQ(win_->overlays()->count(), 0);
}

}  // namespace
}  // namespace tavix::ruletest

namespace tavix::ruletest {
namespace {

// Tests the permission gate by itself: there are stores and a service state but no rules provider
// and no channel, and the gate's answer is read straight from its task.
class GateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ui::MediaInfo::instance().setAnimationsEnabled(false);
        env_ = std::make_unique<ProviderEnv>(DateTime::local(2026, 3, 9, 8, 0));
        env_->service.setState(ServiceState::Stopped);
    }
    void TearDown() override {
        win_.reset();
        env_.reset();
        ui::MediaInfo::instance().setAnimationsEnabled(true);
    }
    // Opens the gate in a window of the given width; the answer lands in result_.
    PermissionGateSheet* open(int width, std::vector<EnforcementPermission> missing) {
        // Assigning the new window destroys the one from an earlier call, along with any gate
        // still open in it.
        win_ = std::make_unique<RuleWindow>(QSize(width, 800));
        // Cleared after the old window has gone, so an answer given by a gate closing with it is
        // not taken for the new gate's.
        result_.reset();
        // The lambda captures nothing and gets what it needs as parameters, which a coroutine
        // keeps in its own frame. Captures would be gone once the temporary lambda is destroyed,
        // while the gate is still open.
        fireAndForget(
            [](QWidget* page, std::vector<EnforcementPermission> m,
               std::optional<bool>* out) -> QCoro::Task<> {
                auto pending = PermissionGateSheet::show(page, std::move(m));
                *out = co_await pending;
            }(win_->page, std::move(missing), &result_),
            "test gate");
        return win_->waitTop<PermissionGateSheet>();
    }
    std::unique_ptr<ProviderEnv> env_;
    std::unique_ptr<RuleWindow> win_;
    // No value means that the gate has not answered yet, which is different from the answer no.
    std::optional<bool> result_;
};

// With an empty list the answer comes without user input, so it can be awaited directly, and no
// overlay may appear on the way.
TEST_F(GateTest, NothingMissingAnswersYesWithoutAGate) {
    win_ = std::make_unique<RuleWindow>();
    EXPECT_TRUE(testsupport::runSync(PermissionGateSheet::show(win_->page, {})));
    EXPECT_EQ(win_->overlays()->count(), 0);
}

TEST_F(GateTest, DialogFrom720WideCriticalRowsFirstAndTheCrossRefuses) {
    // The notification permission is passed first on purpose, so the row check below shows that
    // the gate sorts the critical one above it.
    auto* gate = open(720, {EnforcementPermission::notifications, EnforcementPermission::desktopProtection});
    ASSERT_NE(gate, nullptr);
    EXPECT_TRUE(gate->asDialog());
    ASSERT_NE(gate->buttonFor(EnforcementPermission::notifications), nullptr);
    EXPECT_EQ(gate->buttonFor(EnforcementPermission::notifications)->accessibleName(),
              QStringLiteral("Allow"));
    // Both positions are mapped to the gate's own coordinates, because the buttons sit in
    // different rows and their own y values cannot be compared.
    EXPECT_LT(gate->buttonFor(EnforcementPermission::desktopProtection)->mapTo(gate, QPoint()).y(),
              gate->buttonFor(EnforcementPermission::notifications)->mapTo(gate, QPoint()).y());
    click(gate->closeButton());
    settle([&] { return result_.has_value(); });
    // Closing with the cross has to give a definite no. A gate that closed without any answer
    // would fail here.
    EXPECT_EQ(result_, false);

    // One pixel below the limit the same gate comes as a bottom sheet.
    gate = open(719, {EnforcementPermission::desktopProtection});
    ASSERT_NE(gate, nullptr);
    EXPECT_FALSE(gate->asDialog());
}

// With nothing critical missing the foot button means yes, although the notification permission
// was not granted.
TEST_F(GateTest, NonCriticalFormAnswersYesOnDone) {
    auto* gate = open(390, {EnforcementPermission::notifications});
    ASSERT_NE(gate, nullptr);
    EXPECT_EQ(gate->titleText(), QStringLiteral("Almost there"));
    EXPECT_EQ(static_cast<TextAction*>(gate->footButton())->label(), QStringLiteral("Done"));
    click(gate->footButton());
    settle([&] { return result_.has_value(); });
    EXPECT_EQ(result_, true);
}

// The user may start the guard outside the app, so coming back to the foreground has to check
// again without a click on Enable.
TEST_F(GateTest, AReturnToTheForegroundRechecksAndClosesOnceGranted) {
    auto* gate = open(390, {EnforcementPermission::desktopProtection});
    ASSERT_NE(gate, nullptr);
    // The first return is made with the service still stopped, to show that the recheck alone does
    // not close the gate.
    env_->leaveAndReturn();
    settle();
    EXPECT_FALSE(result_.has_value());  // still stopped: the row stays
    EXPECT_NE(gate->buttonFor(EnforcementPermission::desktopProtection), nullptr);
    env_->service.setState(ServiceState::Running);
    env_->leaveAndReturn();
    settle([&] { return result_.has_value(); });
    EXPECT_EQ(result_, true);
    EXPECT_EQ(win_->overlays()->count(), 0);
}

// Enable in a source checkout: the refusal names the folder others can write and the way that
// works there; the snack fits at the desktop and the narrow sizes, in both themes.
TEST_F(GateTest, EnableInACheckoutNamesTheCauseAndTheWayThatWorks) {
    testsupport::TempDir tree("tavix-checkout");
    const auto bin = tree / "build" / "release" / "bin";
    // Lays out a small build tree: an executable guard in the bin folder and a CMake cache file
    // one level above it.
    testsupport::WriteFile(bin / "tavix_guard", "#!/bin/sh\n", 0755);
    testsupport::WriteFile(tree / "build" / "release" / "CMakeCache.txt", "");
    ::chmod(tree.path().c_str(), 0777);  // a parent folder every user can write
    // Only the folder is replaced. The check of the install target keeps its default, as it
    // produces the refusal under test.
    EnterpriseEnforcementService::Environment e;
    e.installDir = bin;
    EnterpriseEnforcementService::setEnvironmentForTests(e);
    for (bool light : {true, false}) {
        for (QSize size : {QSize(1280, 720), QSize(640, 844)}) {
            win_ = std::make_unique<RuleWindow>(size, light);
            // The gate's answer does not matter here: the refusal is shown as a notice, and the
            // gate goes away with its window.
            fireAndForget(PermissionGateSheet::show(win_->page, {EnforcementPermission::desktopProtection}),
                          "test gate");
            auto* gate = win_->waitTop<PermissionGateSheet>();
            ASSERT_NE(gate, nullptr);
            click(gate->buttonFor(EnforcementPermission::desktopProtection));
            settle([&] { return !snackText(win_->window).isEmpty(); });
            const QString text = snackText(win_->window);
            // The first thing at fault on the way up from the program: its own file belongs to this
            // user, or (run as root) the folder every user can write.
            EXPECT_TRUE(text.startsWith(QStringLiteral("Blocking can't be set up from here: the ")))
                << text.toStdString();
            EXPECT_TRUE(text.endsWith(QStringLiteral("From a source checkout, start Tavix with ./tavix.sh run: it "
                                                     "runs the guard while Tavix runs.")))
                << text.toStdString();
            // Run as root, the files belong to root and ownership is no reason to refuse, so the
            // folder with mode 0777 must be the one named.
            if (::geteuid() == 0) {
                EXPECT_TRUE(text.contains(QString::fromStdString(tree.path().string()) +
                                          QStringLiteral(" is writable by every user")))
                    << text.toStdString();
            }
            // Gives the notice time to be laid out and painted before the window is grabbed.
            QTest::qWait(60);
            settle();
            // Size and theme are part of the name, so the four runs do not overwrite each other:
            // gate_enable_checkout_light_1280x720.png is the first.
            EXPECT_TRUE(win_->window.grab().save(
                testsupport::screenshotDir(QStringLiteral("rules")) +
                QStringLiteral("/gate_enable_checkout_%1_%2x%3.png")
                    .arg(light ? QStringLiteral("light") : QStringLiteral("dark"))
                    .arg(size.width())
                    .arg(size.height())));
            win_.reset();
        }
    }
    // This fixture's TearDown() does not touch the enforcement environment, so it is put back
    // here. Otherwise later tests would keep the temporary folder as their install folder.
    EnterpriseEnforcementService::resetEnvironmentForTests();
}

}  // namespace
}  // namespace tavix::ruletest
