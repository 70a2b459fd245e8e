// The onboarding conversation: the values it derives (recommended mode, lost hours, progress), a
// walk through all thirteen pages by clicks on the manual clock with a step back on every page,
// the finish with its analytics event (and no rule), SKIP's required steps, and screenshots.
#include <gtest/gtest.h>

#include <climits>

#include <QDir>
#include <QScrollArea>
#include <QTest>

#include "app/screens/common/program_picker.h"
#include "app/screens/onboarding/onboarding_logic.h"
#include "app/screens/onboarding/onboarding_screen.h"
#include "app/services/notifications/notification_service.h"
#include "app/theme/app_theme.h"
#include "app/widgets/buttons.h"
#include "app/widgets/input_box.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/text_field.h"
#include "engine/ui/fonts.h"
#include "engine/ui/plain_text.h"
#include "primary_in_view.h"
#include "shell_world.h"

namespace tavix {
namespace {

using namespace shelltest;
namespace ob = onboarding;
using O = std::optional<std::string>;

TEST(OnboardingLogic, RecommendedModeLostHoursAndProgress) {
    struct ModeCase {
        O q1, q2;
        const char* mode;
    } modes[] = {
        {"I stay focused", "Almost done", "strict"},    {"I stay focused", "About halfway", "strict"},
        {"I stay focused", "Just starting", "gentle"},  {"< 5 min", "Just starting", "strict"},
        {"5-15 min", "Made some progress", "balanced"}, {std::nullopt, std::nullopt, "balanced"}};
    for (const auto& c : modes) EXPECT_EQ(ob::recommendedMode(c.q1, c.q2), c.mode) << c.q1.value_or("-");

    using B = ScreenTimeBand;
    struct HoursCase {
        O q1, q2;
        std::optional<ScreenTimeBand> band;
        int hours;
    } hours[] = {
        {"5-15 min", "Just starting", B(B::fiveToSeven), 19},
        {"I stay focused", std::nullopt, B(B::under1), 3},
        {"< 5 min", "Just starting", B(B::sevenPlus), 26},
        {std::nullopt, std::nullopt, std::nullopt, 14},
        {std::nullopt, std::nullopt, B(B::unknown), 14},
        {"15-30 min", "Made some progress", std::nullopt, 10},
    };
    for (const auto& c : hours) EXPECT_EQ(ob::lostHours(c.q1, c.q2, c.band), c.hours) << c.q1.value_or("-");
    EXPECT_EQ(ob::lostHours("I stay focused", std::nullopt, B(B::under1)) * 52, 156);

    // The weeks follow from the hours (40 a week), whatever they are: the least and the most a
    // year can read, a whole number of weeks, one week and a little.
    struct WeeksCase {
        int hours;
        const char* line;
    } weeks[] = {{3 * 52, "More than 3 full-time work weeks."},
                 {19 * 52, "More than 24 full-time work weeks."},
                 {14 * 52, "More than 18 full-time work weeks."},
                 {60 * 52, "78 full-time work weeks."},
                 {40, "1 full-time work week."},
                 {41, "More than 1 full-time work week."},
                 {0, "Less than one full-time work week."}};
    for (const auto& c : weeks) EXPECT_EQ(ob::workWeeksLine(c.hours), c.line) << c.hours;

    struct ProgressCase {
        int page;
        const char* label;
    } progress[] = {{0, "Profile 12% built"},       {2, "Profile 27% built"},
                    {4, "Focus pattern 41% built"}, {7, "Execution system 63% built"},
                    {10, "Plan 85% built"},         {12, "Plan 100% built"}};
    for (const auto& c : progress) EXPECT_EQ(ob::progressLabel(c.page), c.label) << c.page;

    EXPECT_EQ(ob::ageFromBand("Under 18"), 16);
    EXPECT_EQ(ob::ageFromBand("45+"), 50);
    EXPECT_EQ(ob::ageFromBand("99"), std::nullopt);
    EXPECT_EQ(ob::derivedGoal({}), "Build disciplined execution across my priorities.");
    EXPECT_EQ(ob::derivedGoal({"Work", "Health"}), "Primary targets: Work, Health");
}

struct OnboardingWorld {
    explicit OnboardingWorld(QSize size = QSize(1280, 720)) : world(size, true) {
        OnboardingScreen::setAnalyticsSink([this](const std::string& e, const nlohmann::ordered_json& p) {
            events.push_back({e, p});
        });
    }
    ~OnboardingWorld() { OnboardingScreen::setAnalyticsSink({}); }
    OnboardingScreen* screen() const { return world.window->findChild<OnboardingScreen*>(); }
    QAbstractButton* button(const QString& name) const {
        for (auto* b : world.window->findChildren<QAbstractButton*>(name))
            if (b->isVisible()) return b;
        return nullptr;
    }
    void click(const QString& name) {
        QAbstractButton* b = button(name);
        ASSERT_NE(b, nullptr) << name.toStdString();
        ASSERT_TRUE(b->isEnabled()) << name.toStdString();
        QTest::mouseClick(b, Qt::LeftButton);
        settle();
    }
    void next(int page) { click(QStringLiteral("OnboardingNext_%1").arg(page)); }
    // With a name and a mode, on the last page once its picker has read the programs.
    ProgramPicker* lastPage(const char* mode) {
        world.go("/onboarding");
        OnboardingScreen* s = screen();
        if (!s) return nullptr;
        s->goTo(2);
        settle();
        QTest::keyClicks(world.window->findChild<TavixTextField*>(QStringLiteral("OnboardingName"))->edit(),
                         "Ana");
        s->goTo(8);
        settle();
        click(QStringLiteral("OnboardingMode_") + QLatin1String(mode));
        pass(std::chrono::milliseconds(900));
        s->goTo(12);
        settle([&] { return s->appPicker() && !s->appPicker()->loading(); });
        return s->appPicker();
    }
    void pass(std::chrono::milliseconds d) { world.env.timers.advance(d); }
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
    ShellWorld world;
};

TEST(Onboarding, WalksAllPagesWithBackOnEachAndFinishesWithoutARule) {
    OnboardingWorld w;
    w.world.go("/onboarding");
    OnboardingScreen* s = w.screen();
    ASSERT_NE(s, nullptr);
    ASSERT_FALSE(w.events.empty());
    EXPECT_EQ(w.events[0].first, "onboarding_started");
    EXPECT_EQ(s->progressLabel(), "Profile 12% built");
    EXPECT_FALSE(s->bottomNavShown());

    // Forward to the page, one BACK, forward again: every page from 1 to 11.
    auto backAndForth = [&](int page, const std::function<void()>& forward) {
        ASSERT_EQ(s->pageIndex(), page);
        EXPECT_TRUE(s->bottomNavShown()) << page;
        w.click("OnboardingBack");
        EXPECT_EQ(s->pageIndex(), page - 1) << page;
        forward();
        ASSERT_EQ(s->pageIndex(), page) << page;
    };
    w.next(0);
    backAndForth(1, [&] { w.next(0); });
    w.next(1);
    // Page 2: the name is required; no SKIP here.
    EXPECT_FALSE(w.button("OnboardingSkip"));
    EXPECT_FALSE(w.button("OnboardingNext_2")->isEnabled());
    auto* name = w.world.window->findChild<TavixTextField*>(QStringLiteral("OnboardingName"));
    QTest::keyClicks(name->edit(), "   ");
    EXPECT_FALSE(w.button("OnboardingNext_2")->isEnabled());
    name->edit()->clear();
    QTest::keyClicks(name->edit(), "Ana");
    backAndForth(2, [&] { w.next(1); });
    w.next(2);
    w.click("Choice_Under 18");
    w.click("Choice_Student");
    backAndForth(3, [&] { w.next(2); });
    w.next(3);
    EXPECT_FALSE(w.button("OnboardingNext_4")->isEnabled());
    w.click("Choice_5-15 min");
    EXPECT_FALSE(w.button("OnboardingNext_4")->isEnabled());
    w.click("Choice_Just starting");
    backAndForth(4, [&] { w.next(3); });
    w.next(4);
    // Targets keep the order of choosing; a removed one comes back at the end.
    w.click("Choice_Health");
    w.click("Choice_Work");
    w.click("Choice_Health");
    w.click("Choice_Health");
    EXPECT_EQ(s->targets(), (std::vector<std::string>{"Work", "Health"}));
    backAndForth(5, [&] { w.next(4); });
    w.next(5);
    // Page 6 moves on by itself 220 ms after a band.
    w.click(QStringLiteral("Choice_5 \u2013 7 hours"));
    EXPECT_EQ(s->pageIndex(), 6);
    w.pass(std::chrono::milliseconds(250));
    EXPECT_EQ(s->pageIndex(), 7);
    w.click("OnboardingBack");
    EXPECT_EQ(s->pageIndex(), 6);
    w.click(QStringLiteral("Choice_5 \u2013 7 hours"));
    w.pass(std::chrono::milliseconds(250));
    ASSERT_EQ(s->pageIndex(), 7);
    // Page 7: its button appears when the 1100 ms run has ended.
    EXPECT_FALSE(s->realityRevealed());
    EXPECT_FALSE(w.button("OnboardingNext_7"));
    w.pass(std::chrono::milliseconds(1200));
    EXPECT_TRUE(s->realityRevealed());
    auto* hours = w.world.window->findChild<KitText*>(QStringLiteral("LostHours"));
    EXPECT_EQ(hours->text(), "19 hours");
    EXPECT_EQ(w.world.window->findChild<KitText*>(QStringLiteral("YearLine"))->text(),
              "That's 988 hours this year.\nMore than 24 full-time work weeks.\nGone.");
    EXPECT_EQ(w.world.window->findChild<KitText*>(QStringLiteral("BandLine"))->text(),
              QStringLiteral("At 5 \u2013 7 hours a day, you'll spend 91 days on screens this year."));
    backAndForth(7, [&] {
        w.click(QStringLiteral("Choice_5 \u2013 7 hours"));
        w.pass(std::chrono::milliseconds(1500));
    });
    w.next(7);
    // Page 8: the recommended mode is in place but not chosen; no SKIP, no button.
    ASSERT_EQ(s->pageIndex(), 8);
    EXPECT_EQ(s->mode(), "balanced");
    EXPECT_FALSE(s->modeChosen());
    EXPECT_FALSE(w.button("OnboardingSkip"));
    w.click("OnboardingMode_beast");
    EXPECT_EQ(s->mode(), "beast");
    EXPECT_TRUE(w.world.window->findChild<QWidget*>(QStringLiteral("ModeFlash"))->isVisible());
    w.pass(std::chrono::milliseconds(900));
    ASSERT_EQ(s->pageIndex(), 9);
    // Back on page 8 the recommended mode comes back in place of the pick.
    w.click("OnboardingBack");
    EXPECT_EQ(s->pageIndex(), 8);
    EXPECT_EQ(s->mode(), "balanced");
    EXPECT_TRUE(s->modeChosen());
    w.click("OnboardingMode_strict");
    w.pass(std::chrono::milliseconds(900));
    ASSERT_EQ(s->pageIndex(), 9);
    w.pass(std::chrono::milliseconds(1000));
    EXPECT_TRUE(s->planRevealed());
    QStringList plan;
    for (auto* v : w.world.window->findChildren<KitText*>(QStringLiteral("PlanValue"))) plan << v->text();
    EXPECT_EQ(plan, (QStringList{"STRICT", "Work, Health", "21 days", "8 AM + 8 PM"}));
    backAndForth(9, [&] {
        w.click("OnboardingMode_strict");
        for (int i = 0; i < 60 && !(s->pageIndex() == 9 && s->planRevealed()); ++i)
            w.pass(std::chrono::milliseconds(100));
    });
    ASSERT_TRUE(s->planRevealed());
    auto* plan9 = qobject_cast<TavixButton*>(w.button("OnboardingNext_9"));
    ASSERT_NE(plan9, nullptr);
    EXPECT_EQ(plan9->label(), QStringLiteral("THIS IS MY PLAN \u2192"));
    w.next(9);
    // Back on page 9 the plan is built again; its button shows when that run has ended.
    backAndForth(10, [&] {
        EXPECT_FALSE(w.button("OnboardingNext_9"));
        for (int i = 0; i < 60 && !w.button("OnboardingNext_9"); ++i) w.pass(std::chrono::milliseconds(100));
        w.next(9);
    });
    w.next(10);
    backAndForth(11, [&] { w.next(10); });
    w.next(11);
    ASSERT_EQ(s->pageIndex(), 12);
    EXPECT_EQ(s->progressLabel(), "Plan 100% built");
    EXPECT_FALSE(s->bottomNavShown());

    const std::size_t rulesBefore = w.world.rules->rules().size();
    w.click("OnboardingSeeRule");
    settle([&] { return appRouter().location() == "/rules"; });
    EXPECT_EQ(appRouter().location(), "/rules");
    ASSERT_EQ(w.events.size(), 2u);
    EXPECT_EQ(w.events[1].first, "onboarding_completed");
    EXPECT_EQ(w.events[1].second.dump(),
              R"({"route":"/rules","skipped":false,"mode":"strict","targets":["Work","Health"],)"
              R"("neural_focus":false,"integrity_tracking":false,"distraction_shield":false})");
    settle([] { return AppStateScope::pendingWork() == 0; });
    EXPECT_EQ(w.world.rules->rules().size(), rulesBefore);  // no rule made
    StorageService* st = w.world.env.storage;
    EXPECT_EQ(st->userName(), "Ana");
    EXPECT_EQ(st->userGoal(), "Primary targets: Work, Health");
    EXPECT_EQ(st->disciplineMode(), "strict");
    EXPECT_EQ(st->onboardingScreenTime(), "5-7");
    EXPECT_EQ(st->onboardingAge(), 16);
    EXPECT_EQ(st->onboardingOccupation(), "Student");
    EXPECT_EQ(st->onboardingQ1(), "5-15 min");
    EXPECT_EQ(st->onboardingQ2(), "Just starting");
    EXPECT_TRUE(st->onboardingComplete());
    EXPECT_TRUE(st->rulesSeeded());
}

TEST(Onboarding, SkipAsksForTheMissingNameAndMode) {
    OnboardingWorld w;
    w.world.go("/onboarding");
    OnboardingScreen* s = w.screen();
    ASSERT_NE(s, nullptr);
    w.next(0);
    w.click("OnboardingSkip");
    EXPECT_EQ(s->pageIndex(), 2);
    EXPECT_EQ(s->requiredMessage(), "First, tell TAVIX what to call you.");
    QTest::keyClicks(w.world.window->findChild<TavixTextField*>(QStringLiteral("OnboardingName"))->edit(),
                     "Bo");
    EXPECT_FALSE(s->requiredMessage());
    w.next(2);
    w.click("OnboardingSkip");
    EXPECT_EQ(s->pageIndex(), 8);
    EXPECT_EQ(s->requiredMessage(), "Pick a mode, then TAVIX can finish setup.");
    EXPECT_FALSE(s->modeChosen());
    w.click("OnboardingMode_gentle");
    w.pass(std::chrono::milliseconds(900));
    w.click("OnboardingSkip");
    settle([&] { return appRouter().location() == "/dashboard"; });
    EXPECT_EQ(appRouter().location(), "/dashboard");
    ASSERT_EQ(w.events.size(), 2u);
    EXPECT_EQ(w.events[1].second["skipped"], true);
    EXPECT_EQ(w.events[1].second["route"], "/dashboard");
    EXPECT_EQ(w.events[1].second["targets"], nlohmann::ordered_json::array());
    EXPECT_EQ(w.world.env.storage->userGoal(), "Build disciplined execution across my priorities.");
}

// The last page is the program picker: the installed programs by name, and a program without a
// desktop entry by the name it runs as (the picker's block-by-name). The ones ticked there become
// the starter rule, which SEE MY RULE shows on Rules; with nothing ticked the button says GO TO
// RULES, since no rule is made (the walk above).
TEST(Onboarding, TheAppsTickedOnTheLastPageBecomeTheStarterRule) {
    OnboardingWorld w;
    w.world.env.channel.installedApps = engine::EncodableValue(
        engine::EncodableList{engine::EncodableMap{{"name", "Chat"}, {"packageName", "chat.exe"}},
                              engine::EncodableMap{{"name", "Calculator"}, {"packageName", "calc.exe"}},
                              engine::EncodableMap{{"name", "Game"}, {"packageName", "game.exe"}}});
    ProgramPicker* picker = w.lastPage("strict");
    ASSERT_NE(picker, nullptr);
    OnboardingScreen* s = w.screen();
    // By name, in the order of their names.
    EXPECT_EQ(picker->listed(), (std::vector<std::string>{"calc.exe", "chat.exe", "game.exe"}));
    auto* see = qobject_cast<TavixButton*>(w.button("OnboardingSeeRule"));
    ASSERT_NE(see, nullptr);
    EXPECT_EQ(see->label(), QStringLiteral("GO TO RULES \u2192"));  // nothing ticked: no rule comes
    QTest::mouseClick(picker->rowFor("calc.exe"), Qt::LeftButton);
    QTest::mouseClick(picker->rowFor("game.exe"), Qt::LeftButton);
    QTest::mouseClick(picker->rowFor("game.exe"), Qt::LeftButton);
    settle();
    // A program without a desktop entry, by the name it runs as.
    picker->search()->setText(QStringLiteral("xcalc"));
    settle();
    QAbstractButton* byName = picker->rowFor("xcalc.exe");
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(byName->objectName(), QStringLiteral("BlockByName"));
    QTest::mouseClick(byName, Qt::LeftButton);
    settle();
    EXPECT_EQ(s->starterApps(), (std::vector<std::string>{"calc.exe", "xcalc.exe"}));
    EXPECT_EQ(see->label(), QStringLiteral("SEE MY RULE \u2192"));
    const std::size_t before = w.world.rules->rules().size();
    w.click("OnboardingSeeRule");
    settle([&] { return appRouter().location() == "/rules" && AppStateScope::pendingWork() == 0; });
    EXPECT_EQ(appRouter().location(), "/rules");
    ASSERT_EQ(w.world.rules->rules().size(), before + 1);
    const FocusRule& rule = w.world.rules->rules().back();
    EXPECT_EQ(rule.apps, (std::vector<std::string>{"calc.exe", "xcalc.exe"}));
    EXPECT_EQ(rule.type, FocusRuleType::schedule);
    EXPECT_TRUE(rule.enabled);
    EXPECT_EQ(rule.id.rfind("onboarding-", 0), 0u) << rule.id;
    EXPECT_TRUE(w.world.env.storage->onboardingComplete());
}

// With no desktop entries at all the last page still makes a starter rule: a program by its name.
TEST(Onboarding, WithoutDesktopEntriesAProgramByItsNameMakesTheStarterRule) {
    OnboardingWorld w;
    w.world.env.channel.installedApps = engine::EncodableValue(engine::EncodableList{});
    ProgramPicker* picker = w.lastPage("gentle");
    ASSERT_NE(picker, nullptr);
    EXPECT_TRUE(picker->listed().empty());
    picker->search()->setText(QStringLiteral("xterm"));
    settle();
    ASSERT_NE(picker->rowFor("xterm.exe"), nullptr);
    QTest::mouseClick(picker->rowFor("xterm.exe"), Qt::LeftButton);
    settle();
    w.click("OnboardingSeeRule");
    settle([&] { return appRouter().location() == "/rules" && AppStateScope::pendingWork() == 0; });
    ASSERT_FALSE(w.world.rules->rules().empty());
    EXPECT_EQ(w.world.rules->rules().back().apps, std::vector<std::string>{"xterm.exe"});
}

// The permission pages say what happens on this desktop: two things are needed (check-ins and the
// guard, which the gate asks for when blocking first needs it), and without a notification service
// ALLOW ends as "UNAVAILABLE" with a line that says so, never "ALLOWED"; check-ins stay off.
TEST(Onboarding, ThePermissionPagesSayWhatHappensHere) {
    OnboardingWorld w;
    w.world.go("/onboarding");
    OnboardingScreen* s = w.screen();
    ASSERT_NE(s, nullptr);
    s->goTo(10);
    settle();
    QStringList page10;
    for (auto* t :
         w.world.window->findChild<QWidget*>(QStringLiteral("OnboardingPage_10"))->findChildren<KitText*>())
        page10 << t->text();
    EXPECT_TRUE(page10.contains(QStringLiteral("A few things\nTAVIX needs\nto work.")))
        << page10.join("|").toStdString();
    EXPECT_FALSE(page10.join(' ').contains(QStringLiteral("nothing else to grant")));
    auto* needs = w.world.window->findChild<KitText*>(QStringLiteral("OnboardingNeeds"));
    ASSERT_NE(needs, nullptr);
    EXPECT_TRUE(needs->text().contains(QStringLiteral("TAVIX guard"))) << needs->text().toStdString();

    s->goTo(11);
    settle();
    ASSERT_FALSE(NotificationService::isInitialized());  // no notification service in this world
    auto* note = w.world.window->findChild<KitText*>(QStringLiteral("OnboardingNoNotices"));
    ASSERT_NE(note, nullptr);
    EXPECT_FALSE(note->isVisible());
    w.click("OnboardingAllow");
    settle([&] { return s->notificationsUnavailable(); });
    auto* allow = qobject_cast<TavixButton*>(
        w.world.window->findChild<QAbstractButton*>(QStringLiteral("OnboardingAllow")));
    ASSERT_NE(allow, nullptr);
    EXPECT_EQ(allow->label(), QStringLiteral("UNAVAILABLE"));
    EXPECT_FALSE(allow->isEnabled());
    EXPECT_FALSE(s->notificationsAllowed());
    EXPECT_TRUE(note->isVisible());
}

// ---- Screenshots ----

struct ShotCase {
    const char* theme;
    QSize size;
};

class OnboardingScreens : public ::testing::TestWithParam<ShotCase> {
  protected:
    void SetUp() override { ui::FontSet::ensureLoaded(); }
    ThemeData theme() const {
        return QByteArray(GetParam().theme) == "light" ? AppTheme::lightTheme() : AppTheme::darkTheme();
    }
    static QString outDir() {
        QString base = qEnvironmentVariable("TAVIX_TEST_OUT");
        if (base.isEmpty()) base = QDir::tempPath() + QStringLiteral("/tavix-test-out");
        const QString dir = base + QStringLiteral("/onboarding");
        QDir().mkpath(dir);
        return dir;
    }
    QString path(int page) const {
        return outDir() + QStringLiteral("/onboarding_%1_%2_%3x%4.png")
                              .arg(page, 2, 10, QLatin1Char('0'))
                              .arg(GetParam().theme)
                              .arg(GetParam().size.width())
                              .arg(GetParam().size.height());
    }
};

// Walks every page with answers filled in, calling `atPage` once each has settled.
void WalkPages(OnboardingWorld& w, const ThemeData& theme, const std::function<void(int)>& atPage) {
    engine::EncodableList installed;
    for (const char* name :
         {"Calculator", "Chat", "Discord", "Firefox", "Steam", "Terminal games", "Video player"})
        installed.push_back(
            engine::EncodableMap{{"name", name}, {"packageName", std::string(name) + ".exe"}});
    w.world.env.channel.installedApps = engine::EncodableValue(installed);
    Theme::setAppTheme(theme);
    Theme::apply(w.world.window.get(), theme);
    ui::MediaInfo::instance().watchWindow(w.world.window.get());
    w.world.go("/onboarding");
    OnboardingScreen* s = w.screen();
    ASSERT_NE(s, nullptr);
    auto pump = [&] {
        for (int i = 0; i < 4; ++i) {
            QTest::qWait(25);
            QCoreApplication::sendPostedEvents();
            ui::MediaInfo::broadcast(w.world.window.get());
        }
    };
    for (int page = 0; page < 13; ++page) {
        s->goTo(page);
        settle();
        switch (page) {
            case 2:
                QTest::keyClicks(
                    w.world.window->findChild<TavixTextField*>(QStringLiteral("OnboardingName"))->edit(),
                    "Ana");
                break;
            case 3:
                w.click("Choice_25-34");
                w.click("Choice_Student");
                break;
            case 4:
                w.click("Choice_5-15 min");
                w.click("Choice_Just starting");
                break;
            case 5:
                w.click("Choice_Work");
                w.click("Choice_Health");
                break;
            case 12:
                settle([&] { return s->appPicker() && !s->appPicker()->loading(); });
                ASSERT_NE(s->appPicker()->rowFor("Discord.exe"), nullptr);
                QTest::mouseClick(s->appPicker()->rowFor("Discord.exe"), Qt::LeftButton);
                settle();
                break;
            default:
                break;
        }
        // Lets the page's runs and reveals end.
        w.pass(std::chrono::milliseconds(1500));
        if (s->pageIndex() != page) {
            s->goTo(page);
            w.pass(std::chrono::milliseconds(1500));
        }
        pump();
        atPage(page);
    }
}

// Every page with answers filled in, for a person to look at.
TEST_P(OnboardingScreens, EveryPage) {
    OnboardingWorld w(GetParam().size);
    WalkPages(w, theme(), [&](int page) { EXPECT_TRUE(w.world.window->grab().save(path(page))) << page; });
}

// The spans of what must be seen whole under w, in `to`'s coordinates: each line of a text, each
// button or text field as one (its own texts with it), a framed box as one when it takes at most
// half the view.
// A list that scrolls on its own shows only what its viewport holds.
void WholeSpans(QWidget* w, QWidget* to, std::vector<std::pair<int, int>>& out, std::vector<QString>& names,
                std::pair<int, int> clip = {INT_MIN, INT_MAX}) {
    auto add = [&](int top, int bottom, const QString& name) {
        top = std::max(top, clip.first);
        bottom = std::min(bottom, clip.second);
        if (bottom <= top) return;
        out.push_back({top, bottom});
        names.push_back(name);
    };
    for (QWidget* c : w->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!c->isVisible() || c->objectName().startsWith(QLatin1String("OnboardingCut"))) continue;
        const int top = c->mapTo(to, QPoint()).y();
        if (qobject_cast<QAbstractButton*>(c) || qobject_cast<InputBox*>(c)) {
            add(top, top + c->height(), c->objectName());
        } else if (qobject_cast<ObsidianSurface*>(c) && c->height() < to->height() / 2) {
            add(top, top + c->height(), QStringLiteral("a framed box"));
        } else if (auto* t = qobject_cast<ui::PlainText*>(c)) {
            if (t->text().trimmed().isEmpty()) continue;
            const int n = std::max(1, t->lineCountForWidth(t->width()));
            const int h = t->wordWrap() ? t->heightForWidth(t->width()) : t->sizeHint().height();
            for (int i = 0; i < n; ++i) add(top + h * i / n, top + h * (i + 1) / n, t->text().left(40));
        } else if (auto* list = qobject_cast<QAbstractScrollArea*>(c)) {
            const int vTop = list->viewport()->mapTo(to, QPoint()).y();
            WholeSpans(
                list->viewport(), to, out, names,
                {std::max(clip.first, vTop), std::min(clip.second, vTop + list->viewport()->height())});
        } else {
            WholeSpans(c, to, out, names, clip);
        }
    }
}

// Where a page's body meets the button strip fixed below it, no text line or control is cut in
// two: what straddles the strip's top edge is under the page's cover, and what is above the cover
// shows whole.
TEST_P(OnboardingScreens, NoLineIsCutByTheFixedStrip) {
    OnboardingWorld w(GetParam().size);
    int covered = 0;
    WalkPages(w, theme(), [&](int page) {
        SCOPED_TRACE(page);
        QWidget* shown = w.world.window->findChild<QWidget*>(QStringLiteral("OnboardingPage_%1").arg(page));
        ASSERT_NE(shown, nullptr);
        auto* area = shown->findChild<QScrollArea*>();
        ASSERT_NE(area, nullptr);
        QWidget* viewport = area->viewport();
        const int edge = viewport->height();  // the strip's top edge
        QWidget* cover = viewport->findChild<QWidget*>(QStringLiteral("OnboardingCutCover"));
        const int coverTop = cover && cover->isVisible() ? cover->y() : edge;
        if (cover && cover->isVisible()) {
            ++covered;
            EXPECT_EQ(cover->geometry().bottom(), edge - 1);
            EXPECT_EQ(cover->width(), viewport->width());
        }
        std::vector<std::pair<int, int>> spans;
        std::vector<QString> names;
        WholeSpans(area->widget(), viewport, spans, names);
        for (std::size_t i = 0; i < spans.size(); ++i) {
            const auto [top, bottom] = spans[i];
            if (top <= 0 || top >= edge) continue;  // scrolled out above, or wholly below the strip
            // Shown down to the cover, or under it from its top on.
            EXPECT_TRUE(bottom <= coverTop || top >= coverTop)
                << "\"" << names[i].toStdString() << "\" spans " << top << ".." << bottom << ", the strip at "
                << edge << ", the cover from " << coverTop;
        }
    });
    // The sizes with pages longer than their window do cover something.
    if (GetParam().size == QSize(1280, 720)) {
        EXPECT_GT(covered, 0);
    }
}

// A program typed by its name on the last page is offered in view, also below programs typed
// before, at every size: the page brings the picker's rows up.
TEST(Onboarding, AProgramTypedOnTheLastPageIsOfferedInView) {
    for (const QSize size : {QSize(1280, 720), QSize(1366, 768), QSize(640, 844), QSize(1280, 680)}) {
        SCOPED_TRACE(size.height());
        OnboardingWorld w(size);
        ProgramPicker* picker = w.lastPage("balanced");
        ASSERT_NE(picker, nullptr);
        for (const char* name : {"xcalc", "xclock", "xeyes"}) {
            SCOPED_TRACE(name);
            picker->search()->edit()->setFocus();
            QTest::keyClicks(picker->search()->edit(), name);
            settle();
            QWidget* offer = w.button(QStringLiteral("BlockByName"));
            EXPECT_TRUE(inView(offer));
            EXPECT_TRUE(inView(picker->search()));
            // Scrolled so: the line the top edge cuts is under the page's cover there.
            auto* area = w.world.window->findChild<QWidget*>(QStringLiteral("OnboardingPage_12"))
                             ->findChild<QScrollArea*>();
            QWidget* top = area->viewport()->findChild<QWidget*>(QStringLiteral("OnboardingCutTop"));
            std::vector<std::pair<int, int>> spans;
            std::vector<QString> names;
            WholeSpans(area->widget(), area->viewport(), spans, names);
            for (std::size_t i = 0; i < spans.size(); ++i) {
                if (spans[i].first < 0 && spans[i].second > 0) {
                    EXPECT_TRUE(top && top->isVisible() && top->height() >= spans[i].second)
                        << "\"" << names[i].toStdString() << "\" is cut by the top edge";
                }
            }
            ASSERT_NE(offer, nullptr);
            if (std::string_view(name) == "xcalc") {
                const QString base = qEnvironmentVariable("TAVIX_TEST_OUT");
                const QString dir =
                    (base.isEmpty() ? QDir::tempPath() + QStringLiteral("/tavix-test-out") : base) +
                    QStringLiteral("/onboarding_resize");
                QDir().mkpath(dir);
                EXPECT_TRUE(w.world.window->grab().save(
                    dir + QStringLiteral("/page12_typed_%1x%2.png").arg(size.width()).arg(size.height())));
            }
            QTest::mouseClick(offer, Qt::LeftButton);
            settle();
        }
        EXPECT_EQ(w.screen()->starterApps().size(), 3u);
    }
}

// ---- Resizing ----

// The controls that lead on from a page: its fixed button; on the screen-time page its answers, on
// the intensity page its four cards (choosing moves on); on the last page the hand-over button.
std::vector<QWidget*> PrimaryControls(QWidget* window, int page) {
    QWidget* shown = window->findChild<QWidget*>(QStringLiteral("OnboardingPage_%1").arg(page));
    std::vector<QWidget*> out;
    if (!shown) return out;
    if (page == 6) {
        for (auto* c : shown->findChildren<QAbstractButton*>())
            if (c->objectName().startsWith(QLatin1String("Choice_"))) out.push_back(c);
    } else if (page == 8) {
        for (auto* c : shown->findChildren<QAbstractButton*>())
            if (c->objectName().startsWith(QLatin1String("OnboardingMode_"))) out.push_back(c);
    } else if (page == 12) {
        out.push_back(window->findChild<QWidget*>(QStringLiteral("OnboardingSeeRule")));
    } else {
        out.push_back(shown->findChild<QWidget*>(QStringLiteral("OnboardingNext_%1").arg(page)));
    }
    return out;
}

struct ResizeCase {
    QSize from, to;
    bool dark = true;
};

class OnboardingResize : public ::testing::TestWithParam<ResizeCase> {
  protected:
    void SetUp() override { ui::FontSet::ensureLoaded(); }
};

// Every page, shown at one size and then at another: what leads on from it is in view, whole and
// not under anything, as soon as the window has its new size (a table of pages x resizes).
TEST_P(OnboardingResize, EveryPageKeepsWhatLeadsOnInViewAfterTheResize) {
    const ResizeCase& c = GetParam();
    OnboardingWorld w(c.from);
    const auto name = [](QSize s) { return QStringLiteral("%1x%2").arg(s.width()).arg(s.height()); };
    QString base = qEnvironmentVariable("TAVIX_TEST_OUT");
    const QString dir = (base.isEmpty() ? QDir::tempPath() + QStringLiteral("/tavix-test-out") : base) +
                        QStringLiteral("/onboarding_resize");
    QDir().mkpath(dir);
    QStringList table;
    WalkPages(w, c.dark ? AppTheme::darkTheme() : AppTheme::lightTheme(), [&](int page) {
        SCOPED_TRACE(page);
        w.world.window->resize(c.to);
        // The events of one pass of the loop, as a window manager's resize gives them.
        for (int i = 0; i < 3; ++i) {
            QTest::qWait(20);
            QCoreApplication::sendPostedEvents();
        }
        QStringList why;
        const std::vector<QWidget*> controls = PrimaryControls(w.world.window.get(), page);
        if (controls.empty()) why << QStringLiteral("no control found");
        for (QWidget* control : controls) {
            const QString reason = notInView(control);
            if (!reason.isEmpty())
                why << (control ? control->objectName() : QStringLiteral("?")) + QStringLiteral(": ") +
                           reason;
        }
        table << QStringLiteral("page %1  %2 -> %3  %4")
                     .arg(page, 2)
                     .arg(name(c.from), name(c.to),
                          why.isEmpty() ? QStringLiteral("in view") : why.join("; "));
        EXPECT_TRUE(why.isEmpty()) << why.join(QLatin1Char('\n')).toStdString();
        if (page == 8 || page == 9 || page == 12) {
            EXPECT_TRUE(w.world.window->grab().save(
                dir + QStringLiteral("/page%1_%2_to_%3_%4.png")
                          .arg(page, 2, 10, QLatin1Char('0'))
                          .arg(name(c.from), name(c.to),
                               c.dark ? QStringLiteral("dark") : QStringLiteral("light"))));
        }
        // Back to the size the walk goes on at.
        w.world.window->resize(c.from);
        for (int i = 0; i < 3; ++i) {
            QTest::qWait(20);
            QCoreApplication::sendPostedEvents();
        }
    });
    std::printf("%s\n", table.join(QLatin1Char('\n')).toUtf8().constData());
}

INSTANTIATE_TEST_SUITE_P(Sizes, OnboardingResize,
                         ::testing::Values(ResizeCase{{640, 844}, {1280, 720}},
                                           ResizeCase{{1280, 720}, {640, 844}},
                                           ResizeCase{{640, 844}, {1366, 768}},
                                           ResizeCase{{640, 844}, {1280, 720}, false},
                                           ResizeCase{{1280, 720}, {640, 844}, false}),
                         [](const auto& info) {
                             return std::to_string(info.param.from.width()) + "_to_" +
                                    std::to_string(info.param.to.width()) + (info.param.dark ? "" : "_light");
                         });

INSTANTIATE_TEST_SUITE_P(LightAndDark, OnboardingScreens,
                         ::testing::Values(ShotCase{"light", {1280, 720}}, ShotCase{"dark", {1280, 720}},
                                           ShotCase{"light", {1366, 768}}, ShotCase{"dark", {1366, 768}},
                                           ShotCase{"light", {640, 844}}, ShotCase{"dark", {640, 844}},
                                           ShotCase{"light", {390, 844}}, ShotCase{"dark", {390, 844}},
                                           // A window a little lower than 720 (a panel, a title bar).
                                           ShotCase{"light", {1280, 680}}),
                         [](const auto& info) {
                             return std::string(info.param.theme) + "_" +
                                    std::to_string(info.param.size.width()) +
                                    (info.param.size.height() == 680 ? "x680" : "");
                         });

}  // namespace
}  // namespace tavix
