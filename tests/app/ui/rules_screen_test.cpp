// The rules tab driven offscreen on a fixed clock with the scripted device channel: the blocked-now
// rail and its title, rule cards and their switches, the banner, the 10 s refresh and the way from
// a blocked app to its detail.
#include <gtest/gtest.h>

#include <QDir>

#include "app/screens/common/permission_gate_sheet.h"
#include "app/screens/rules/app_detail_screen.h"
#include "app/screens/common/challenge_sheet.h"
#include "app/screens/common/friction_countdown_page.h"
#include "app/screens/rules/rules_screen.h"
#include "app/screens/common/sheet_kit.h"
#include "app/widgets/buttons.h"
#include "app/widgets/empty_state.h"
#include "app/widgets/kit_base.h"
#include "app/widgets/picker_kit.h"
#include "rule_flow_support.h"
#include "tests/app/ui/a11y_support.h"
#include "tests/support/screenshot_dir.h"

namespace tavix::ruletest {
namespace {

// The pictures of the parameterised tests at the end go into this one folder, so their file names
// have to differ by shot name, theme and size or one would overwrite another.
QString outDir() {
    return testsupport::screenshotDir(QStringLiteral("rules_screen"));
}

// Builds a rule from what these tests vary and leaves the other fields at FocusRule's defaults.
// Times are minutes after midnight, so 9 * 60 to 17 * 60 means 09:00 to 17:00. A rule built this
// way is switched on: tests that want it off set enabled to false themselves before adding it.
FocusRule rule(std::string id, std::string name, std::int64_t start, std::int64_t end, std::vector<std::string> apps) {
    FocusRule r;
    r.id = std::move(id);
    r.name = std::move(name);
    r.startMinutes = start;
    r.endMinutes = end;
    r.apps = std::move(apps);
    return r;
}

// Holds one live screen in its own window. The window is a direct member and the screen hangs
// below it in the widget tree, so the screen pointer is valid for as long as this object is. Tests
// make one per size, which gives each size a screen built from nothing.
struct ScreenWindow {
    QWidget window;
    FocusRulesScreen* screen = nullptr;
    ScreenWindow(FocusRulesProvider* rules, QSize size = QSize(390, 844), bool light = true) {
        window.resize(size);
        // The theme and the media watcher are in place before the screen is made, so what it
        // builds already uses the right colours and width instead of being corrected later.
        Theme::apply(&window, light ? AppTheme::lightTheme() : AppTheme::darkTheme());
        ui::MediaInfo::instance().watchWindow(&window);
        auto* l = new QVBoxLayout(&window);
        l->setContentsMargins(0, 0, 0, 0);
        // Has no parent here. The layout call below gives it to the window, which then owns and
        // deletes it, so no test may delete it.
        screen = new FocusRulesScreen(rules);
        l->addWidget(screen);
        ui::OverlayHost::install(&window);
        window.show();
        // The short wait lets the show and resize events be handled first. The broadcast after it
        // then reports the final size, and settle() lets the screen react before a test reads
        // anything.
        QTest::qWait(10);
        ui::MediaInfo::broadcast(&window);
        settle();
    }
    // Runs before the window member is destroyed. Sheets and snacks still open are dismissed while
    // the screen and its overlay host exist, and settle() lets their closing finish instead of
    // leaving it to run against a dead window.
    ~ScreenWindow() {
        if (auto* host = ui::OverlayHost::of(screen)) host->dismissAll();
        settle();
    }
    // Lists the widgets of a type that are not hidden inside the window, in the order of the
    // widget tree. A widget scrolled out of view still counts, because isVisibleTo() looks at
    // hidden flags and not at what is on screen. So the counts taken from it are counts of widgets
    // made and shown.
    template <typename T>
    QList<T*> visible() const {
        QList<T*> out;
        for (T* w : window.findChildren<T*>())
            if (w->isVisibleTo(&window)) out << w;
        return out;
    }
    // The newest card of that name (a replaced body goes at the next turn of the event loop, and a
    // loaded machine may show the new one a few turns later: wait for it).
    HorizontalRuleCard* card(const QString& name) const {
        HorizontalRuleCard* found = nullptr;
        auto look = [&] {
            // Cleared on each look, so a pointer found in an earlier pass cannot outlive the card
            // it pointed to. Without a break in the loop, the last match in the tree wins.
            found = nullptr;
            for (auto* c : visible<HorizontalRuleCard>())
                if (c->accessibleName() == name) found = c;
            return found != nullptr;
        };
        // The wait is entered when the first look fails, so a card already there costs no time. If
        // none turns up the result is null, which is why tests check it before using the card.
        if (!look()) settle(look);
        return found;
    }
};

// Gives each test a fixed clock, a scripted channel, a running guard and a provider without rules.
// The members depend on each other: the provider uses the environment and the channel, so it is
// created last and reset first.
class RulesScreenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // MediaInfo is a singleton, so this setting reaches beyond the test and TearDown() turns
        // it back on. Without animations a widget is in its final state once the event loop has
        // settled.
        ui::MediaInfo::instance().setAnimationsEnabled(false);
        env_ = std::make_unique<ProviderEnv>(DateTime::local(2026, 3, 11, 10, 0));  // a Wednesday
        channel_ = std::make_unique<AppsChannel>();
        // These two are the programs with a proper name. Any other identifier used below, such as
        // steam.exe, takes the path for a program that is not installed.
        channel_->installed = {{{"packageName", "game.exe"}, {"name", "Game"}, {"iconBase64", ""}},
                               {{"packageName", "chat.exe"}, {"name", "Chat"}, {"iconBase64", ""}}};
        // Set before the provider's init(), which leaves canEnforce() true for the tests. A test
        // that changes the state later has to call refreshEnforcementReadiness() before the
        // provider knows of it.
        env_->service.setState(platform::ServiceState::Running);  // the guard runs: rules can enforce
        rules_ = std::make_unique<FocusRulesProvider>();
        testsupport::runSync(rules_->init());
        // The mode is passed as a function that reads mode_ when called, so a test can change
        // mode_ after SetUp() and the rule flow sees the new value. It captures this, so it has to
        // be withdrawn before the fixture goes.
        RuleFlow::setEnvironmentForTests(rules_.get(), [this] { return mode_; });
    }
    // The order matters. The opener is static and may hold references to a finished test's locals,
    // so it goes first. Background work is then allowed to end while the provider and channel
    // still exist, and the rule flow lets go of its raw provider pointer before the provider is
    // destroyed.
    void TearDown() override {
        FocusRulesScreen::setAppOpener(nullptr);
        settle([this] { return rules_->backgroundWork() == 0; });
        RuleFlow::setEnvironmentForTests(nullptr, nullptr);
        rules_.reset();
        channel_.reset();
        env_.reset();
        ui::MediaInfo::instance().setAnimationsEnabled(true);
    }
    // Returns when the rule is stored and the listeners have had their turn, so a screen already
    // open shows the change. Rules keep the order in which they are added, which is what lets
    // tests use rules()[1] or back().
    void add(FocusRule r) {
        testsupport::runSync(rules_->addRule(std::move(r)));
        settle();
    }

    std::string mode_ = "balanced";
    std::unique_ptr<ProviderEnv> env_;
    std::unique_ptr<AppsChannel> channel_;
    std::unique_ptr<FocusRulesProvider> rules_;
};

// The vacation is started on purpose: with rules present it would fill the banner, as the
// suspension test shows. Here the banner has to stay empty, because with no rules the empty state
// takes the place of the rest.
TEST_F(RulesScreenTest, NoRulesShowsOnlyTheEmptyState) {
    testsupport::runSync(rules_->startVacation(3));
    ScreenWindow w(rules_.get());
    EXPECT_TRUE(w.screen->showsEmptyState());
    EXPECT_TRUE(w.screen->bannerText().isEmpty());
    const auto empties = w.visible<TavixEmptyState>();
    ASSERT_EQ(empties.size(), 1);
    ASSERT_NE(empties[0]->actionButton(), nullptr);
    EXPECT_EQ(empties[0]->actionButton()->label(), QStringLiteral("Create a custom rule"));
    EXPECT_TRUE(w.visible<HorizontalRuleCard>().isEmpty());
}

// At 10:00 the first rule, 09:00 to 17:00, is in its window and the second, 18:00 to 22:00, is
// not. So game.exe alone is blocked, with 17 - 10 = 7 hours left, and the other card counts 18 -
// 10 = 8 hours to its start.
TEST_F(RulesScreenTest, ActiveRuleBlocksItsAppAndOpensItsDetail) {
    add(rule("a", "Games at work", 9 * 60, 17 * 60, {"game.exe"}));
    add(rule("b", "Evening", 18 * 60, 22 * 60, {"chat.exe"}));
    ScreenWindow w(rules_.get());
    ASSERT_TRUE(rules_->canEnforce());
    EXPECT_EQ(w.screen->blockedNow().apps, std::vector<std::string>{"game.exe"});
    EXPECT_FALSE(w.screen->blockedNow().blockingOff);
    EXPECT_EQ(w.screen->blockedTitle().trailing, "1 active");
    // The name from the installed-app list replaces the readable one made from the identifier.
    settle([&] {
        const auto bubbles = w.visible<BlockedAppBubble>();
        return bubbles.size() == 1 && bubbles[0]->label() == QStringLiteral("Game");
    });
    // Fetched again after the wait, since the list inside the lambda is gone and the bubble shown
    // before the names loaded need not be the one shown now.
    auto bubbles = w.visible<BlockedAppBubble>();
    ASSERT_EQ(bubbles.size(), 1);
    EXPECT_EQ(bubbles[0]->label(), QStringLiteral("Game"));
    EXPECT_EQ(bubbles[0]->status(), QStringLiteral("Unblock"));

    ASSERT_NE(w.card(QStringLiteral("Games at work")), nullptr);
    EXPECT_EQ(w.card(QStringLiteral("Games at work"))->status().label, "7h left");
    EXPECT_EQ(w.card(QStringLiteral("Evening"))->status().label, "Starts in 8h");

    std::string opened;
    QString openedLabel;
    // Replaces the opening of the detail page by a recorder, so the click can be checked without
    // building that page. It captures two locals by reference, which is sound because TearDown()
    // removes the opener before another test can click.
    FocusRulesScreen::setAppOpener([&](QWidget*, std::string id, QString label, std::int64_t) {
        opened = std::move(id);
        openedLabel = std::move(label);
    });
    click(bubbles[0]);
    EXPECT_EQ(opened, "game.exe");
    EXPECT_EQ(openedLabel, QStringLiteral("Game"));

    // A tap on the active rule's card explains instead of opening the editor.
    click(w.card(QStringLiteral("Games at work")));
    // The snack is read from the window because it is shown over the screen and is not part of it.
    EXPECT_EQ(snackText(w.window),
              QStringLiteral("This rule is enforcing right now. Use an emergency pass or wait for the window to end."));
}

// What a reader hears of a node's children: "role name" each, and where they lie on the screen.
struct ReaderChild {
    QAccessible::Role role;
    QString name;
    // In screen coordinates, as accessibility interfaces report them. Compare it with rectangles
    // mapped by mapToGlobal(), not with a widget's own rect().
    QRect rect;
    // Has a meaning for check boxes. For other roles it is just the unset state bit.
    bool checked;
};
// Collects the visible accessible children of a widget and checks the tree in both directions on
// the way: each child names w as its parent, and asking w for the child's index gives the position
// it was found at. A widget without an interface gives an empty list, so callers notice it through
// missing labels.
std::vector<ReaderChild> readerChildren(QWidget* w) {
    std::vector<ReaderChild> out;
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(w);
    for (int k = 0; node && k < node->childCount(); ++k) {
        QAccessibleInterface* c = node->child(k);
        // Skipped children still use up an index. That is why the check below compares with k, the
        // position in the node, and not with the size of the list built so far.
        if (!c || !c->isValid() || c->state().invisible) continue;
        out.push_back({c->role(), c->text(QAccessible::Name), c->rect(), static_cast<bool>(c->state().checked)});
        EXPECT_EQ(c->parent() ? c->parent()->object() : nullptr, w) << c->text(QAccessible::Name).toStdString();
        EXPECT_EQ(node->indexOfChild(c), k) << c->text(QAccessible::Name).toStdString();
    }
    return out;
}
// Keeps the reader's order, so a comparison of the result checks the order in which the texts are
// read as well as their wording.
QStringList labelsOf(const std::vector<ReaderChild>& children) {
    QStringList labels;
    for (const ReaderChild& c : children)
        if (c.role == QAccessible::StaticText) labels << c.name;
    return labels;
}
// For failure messages: the role is printed as its number in the Qt enumeration, followed by the
// name in quotes.
std::string describe(const std::vector<ReaderChild>& children) {
    std::string out;
    for (const ReaderChild& c : children)
        out += std::to_string(static_cast<int>(c.role)) + " \"" + c.name.toStdString() + "\"; ";
    return out;
}

// The cards and bubbles draw their texts themselves: a reader still finds each card as a button
// named by the rule, its status, name and apps line as labels inside the card, its switch as a
// check box named by the rule that says whether the rule is on, and each bubble's name and state.
TEST_F(RulesScreenTest, AReaderFindsEveryCardsTextsAndSwitchAndEveryBubblesTexts) {
    add(rule("a", "Games at work", 9 * 60, 17 * 60, {"game.exe"}));
    FocusRule weekend = rule("c", "Weekend", 18 * 60, 20 * 60, {"chat.exe"});
    // Switched off before it is added, so the list has one card that is on and one that is off,
    // and the check box can be tested in both states. Its app stays out of the rail, which leaves
    // one bubble.
    weekend.enabled = false;
    add(weekend);
    for (const QSize size : {QSize(1280, 720), QSize(390, 844)}) {
        SCOPED_TRACE(size.width());
        ScreenWindow w(rules_.get(), size);
        // The bubble's text changes once the installed-app names arrive. Waiting for it here keeps
        // the labels from changing between the reads below.
        settle([&] {
            const auto b = w.visible<BlockedAppBubble>();
            return b.size() == 1 && b[0]->label() == QStringLiteral("Game");
        });
        const QStringList faults = a11ytest::readerFaults(&w.window);
        EXPECT_TRUE(faults.isEmpty()) << faults.join(QLatin1Char('\n')).toStdString();
        for (const char* id : {"a", "c"}) {
            HorizontalRuleCard* card = w.screen->cardFor(id);
            ASSERT_NE(card, nullptr) << id;
            QAccessibleInterface* node = QAccessible::queryAccessibleInterface(card);
            EXPECT_EQ(node->role(), QAccessible::Button);
            EXPECT_EQ(node->text(QAccessible::Name), QString::fromStdString(card->rule().name));
            const std::vector<ReaderChild> children = readerChildren(card);
            // Moved to screen coordinates, since the children's rectangles are in those. With the
            // card's own rect(), which starts at 0,0, the test for lying inside would compare two
            // different origins.
            const QRect cardRect(card->mapToGlobal(QPoint(0, 0)), card->size());
            QStringList labels;
            int switches = 0;
            for (const ReaderChild& c : children) {
                if (c.role == QAccessible::StaticText) {
                    labels << c.name;
                    EXPECT_FALSE(c.rect.isEmpty()) << c.name.toStdString();
                    EXPECT_TRUE(cardRect.contains(c.rect)) << c.name.toStdString() << " outside its card";
                } else if (c.role == QAccessible::CheckBox) {
                    ++switches;
                    EXPECT_EQ(c.name, QString::fromStdString(card->rule().name));
                    EXPECT_EQ(c.checked, card->rule().enabled) << id;
                }
            }
            // One comparison covers wording, number and order: the status comes first, then the
            // rule's name, then the apps line. The bubble test further down relies on the status
            // being first when it takes text 0 of a card.
            EXPECT_EQ(labels, (QStringList{QString::fromStdString(card->status().label),
                                           QString::fromStdString(card->rule().name),
                                           QString::fromStdString(card->status().appsLine)}))
                << describe(children);
            EXPECT_EQ(switches, 1) << describe(children);
        }
        // The switch's state follows the rule when it changes.
        HorizontalRuleCard* weekendCard = w.screen->cardFor("c");
        // Changed through the provider and not by a click, so the switch has to follow the rule.
        // The card pointer is kept across the change, which holds because cards are updated in
        // place.
        testsupport::runSync(rules_->toggleRule("c", true));
        settle([&] { return weekendCard->toggle()->isChecked(); });
        bool on = false;
        for (const ReaderChild& c : readerChildren(weekendCard))
            if (c.role == QAccessible::CheckBox) on = c.checked;
        EXPECT_TRUE(on) << describe(readerChildren(weekendCard));
        // The status label read is the new one.
        const QStringList labels = labelsOf(readerChildren(weekendCard));
        ASSERT_FALSE(labels.isEmpty()) << describe(readerChildren(weekendCard));
        EXPECT_EQ(labels.front(), QString::fromStdString(weekendCard->status().label));
        // The comparison above would also pass if the label and the card's status were both out of
        // date. Ruling out "Paused" shows that both really moved on.
        EXPECT_NE(labels.front(), QStringLiteral("Paused")) << describe(readerChildren(weekendCard));
        // Put back to off because the provider outlives the window: the second size has to start
        // from the same rules as the first.
        testsupport::runSync(rules_->toggleRule("c", false));
        settle([&] { return !weekendCard->toggle()->isChecked(); });

        const auto bubbles = w.visible<BlockedAppBubble>();
        ASSERT_EQ(bubbles.size(), 1);
        EXPECT_EQ(labelsOf(readerChildren(bubbles[0])), (QStringList{QStringLiteral("Game"), bubbles[0]->status()}))
            << describe(readerChildren(bubbles[0]));
    }
}

TEST_F(RulesScreenTest, TheTenSecondRefreshFollowsTheClock) {
    // Ends at 10:01, one minute after the test's clock starts. Moving the clock 70 s gives
    // 10:01:10, past the end, and covers several ticks of 10 s.
    add(rule("a", "Games", 9 * 60, 10 * 60 + 1, {"game.exe"}));
    ScreenWindow w(rules_.get());
    EXPECT_EQ(w.screen->blockedTitle().trailing, "1 active");
    const int before = w.screen->rebuilds();
    env_->timers.advance(std::chrono::seconds(70));
    // Asks for more updates than before and not for a fixed number, because late work such as the
    // loading of names may add one of its own.
    EXPECT_GT(w.screen->rebuilds(), before);
    EXPECT_TRUE(w.screen->blockedNow().apps.empty());
    EXPECT_EQ(w.screen->blockedTitle().trailing, "");
    // From 10:01:10 to 09:00 tomorrow is 22 h 58 min 50 s. Labels of an hour or more show whole
    // hours, so it reads 22h and not 23h.
    EXPECT_EQ(w.card(QStringLiteral("Games"))->status().label, "Starts in 22h");
}

// A screen kept while hidden (a page of the main shell) reads nothing on the tick or on a rule
// change; it shows what changed as soon as it shows again.
TEST_F(RulesScreenTest, AHiddenScreenCatchesUpWhenItShowsAgain) {
    add(rule("a", "Soon", 10 * 60 + 30, 11 * 60, {"game.exe"}));
    ScreenWindow w(rules_.get());
    HorizontalRuleCard* card = w.card(QStringLiteral("Soon"));
    ASSERT_NE(card, nullptr);
    // The countdown to a start shows one more than the full minutes left: exactly 30 minutes reads
    // 31m. After 70 s it is 28 min 50 s, which reads 29m at the end of this test.
    EXPECT_EQ(card->status().label, "Starts in 31m");
    w.screen->hide();
    const int before = w.screen->rebuilds();
    env_->timers.advance(std::chrono::seconds(70));
    // A copy, changed and handed back through updateRule(), so the rename takes the same way as an
    // edit and notifies the hidden screen too.
    FocusRule renamed = rules_->rules()[0];
    renamed.name = "Later";
    testsupport::runSync(rules_->updateRule(renamed));
    // Waits until the provider is idle, so an update set off late by the rename would have
    // happened before the count is compared.
    settle([&] { return rules_->backgroundWork() == 0; });
    EXPECT_EQ(w.screen->rebuilds(), before) << "updates while hidden: " << w.screen->rebuilds() - before;
    EXPECT_TRUE(w.screen->isStale());
    w.screen->show();
    settle();
    EXPECT_FALSE(w.screen->isStale());
    // Compares pointers: catching up has to change the texts of the existing card and not make
    // another one in its place.
    EXPECT_EQ(w.screen->cardFor("a"), card) << "the card is kept";
    EXPECT_EQ(card->status().label, "Starts in 29m");
    EXPECT_EQ(card->accessibleName(), QStringLiteral("Later"));
}

// Cards and bubbles are updated in place: the refresh, a rule that starts, a switch and a rename
// change their texts, never the widgets; a new rule adds one card and a deleted one takes one away.
TEST_F(RulesScreenTest, CardsAndBubblesAreUpdatedInPlace) {
    add(rule("a", "Soon", 10 * 60 + 30, 11 * 60, {"game.exe"}));
    add(rule("b", "Evening", 18 * 60, 22 * 60, {"chat.exe"}));
    ScreenWindow w(rules_.get());
    HorizontalRuleCard* card = w.card(QStringLiteral("Soon"));
    HorizontalRuleCard* evening = w.card(QStringLiteral("Evening"));
    ASSERT_NE(card, nullptr);
    ASSERT_NE(evening, nullptr);
    EXPECT_EQ(card->status().label, "Starts in 31m");
    // Counts how often the body was made anew, as opposed to rebuilds(), which also grows when
    // widgets are merely updated. It is compared at the very end, after all the changes of this
    // test.
    const int builds = w.screen->bodyBuilds();
    env_->timers.advance(std::chrono::seconds(70));
    settle();
    EXPECT_EQ(w.card(QStringLiteral("Soon")), card);  // the same card, a new label
    EXPECT_EQ(card->status().label, "Starts in 29m");
    // The clock is now at 10:31:10, so the rule that starts at 10:30 is active. Until 11:00 there
    // are 28 min 50 s, shown as 28m: the time left drops the seconds, unlike the time to a start,
    // where the same span read 29m.
    env_->timers.advance(std::chrono::minutes(30));
    settle();
    EXPECT_EQ(w.screen->blockedNow().apps, std::vector<std::string>{"game.exe"});  // the rule started
    EXPECT_EQ(w.card(QStringLiteral("Soon")), card);
    EXPECT_EQ(card->status().label, "28m left");
    ASSERT_EQ(w.visible<BlockedAppBubble>().size(), 1);
    // A QPointer turns null when its widget is deleted. The check near the end can therefore
    // accept both a bubble that is gone and one that is hidden and waiting to be deleted, without
    // touching freed memory.
    QPointer<BlockedAppBubble> bubble = w.visible<BlockedAppBubble>()[0];

    // A switch, a rename, a new rule and a deletion.
    click(evening->toggle());
    settle([&] { return !rules_->rules()[1].enabled; });
    // Copied after the switch has taken effect, so the copy carries enabled = false. A copy made
    // earlier would hold the old value and could switch the rule on again along with the rename.
    FocusRule renamed = rules_->rules()[1];
    renamed.name = "Late evening";
    testsupport::runSync(rules_->updateRule(renamed));
    // Starts at 23:00, so it adds a card but no bubble. With rule a deleted and rule b switched
    // off, the rail is then empty.
    add(rule("c", "Night", 23 * 60, 23 * 60 + 30, {"chat.exe"}));
    testsupport::runSync(rules_->deleteRule("a"));
    settle([&] { return rules_->backgroundWork() == 0; });
    EXPECT_EQ(w.screen->cardFor("b"), evening);
    EXPECT_EQ(evening->accessibleName(), QStringLiteral("Late evening"));
    EXPECT_EQ(evening->status().label, "Paused");
    EXPECT_FALSE(evening->toggle()->isChecked());
    EXPECT_EQ(w.screen->cardFor("a"), nullptr);
    ASSERT_NE(w.screen->cardFor("c"), nullptr);
    // Three rules were added and one deleted. The count would also show a leftover card that
    // cardFor() no longer knows of.
    EXPECT_EQ(w.visible<HorizontalRuleCard>().size(), 2);
    EXPECT_TRUE(w.visible<BlockedAppBubble>().isEmpty());
    EXPECT_TRUE(!bubble || !bubble->isVisible());  // the app left the blocked set: its bubble goes
    EXPECT_EQ(w.screen->bodyBuilds(), builds);
}

TEST_F(RulesScreenTest, WithTheGuardStoppedBlockingIsOff) {
    env_->service.setState(platform::ServiceState::Stopped);
    // The provider read the guard's state in SetUp() while it was running. Without this call
    // canEnforce() would still say true and the screen would show the normal blocking texts.
    testsupport::runSync(rules_->refreshEnforcementReadiness());
    add(rule("a", "Games", 9 * 60, 17 * 60, {"game.exe"}));
    ScreenWindow w(rules_.get());
    ASSERT_FALSE(rules_->canEnforce());
    EXPECT_EQ(w.screen->blockedTitle().title, "Apps ready to block");
    EXPECT_EQ(w.screen->blockedTitle().trailing, "BLOCKING OFF");
    EXPECT_EQ(w.card(QStringLiteral("Games"))->status().label, "NOT BLOCKING");
    EXPECT_EQ(w.card(QStringLiteral("Games"))->status().appsLine, "App blocking is off");
    const auto bubbles = w.visible<BlockedAppBubble>();
    // The rail still lists the app whose rule is in its window. What changes is the wording, from
    // a block that can be lifted to "Blocking off".
    ASSERT_EQ(bubbles.size(), 1);
    EXPECT_EQ(bubbles[0]->status(), QStringLiteral("Blocking off"));
}

TEST_F(RulesScreenTest, SwitchesGoThroughTheRuleState) {
    add(rule("a", "Later", 18 * 60, 20 * 60, {"game.exe"}));
    ScreenWindow w(rules_.get());
    HorizontalRuleCard* card = w.card(QStringLiteral("Later"));
    ASSERT_NE(card, nullptr);
    click(card->toggle());
    settle([&] { return !rules_->rules().front().enabled; });
    EXPECT_FALSE(rules_->rules().front().enabled);
    // The way back calls the handler directly, with the rule as it now stands, so both the click
    // and the handler are seen to reach the provider.
    w.screen->onToggle(rules_->rules().front(), true);
    settle([&] { return rules_->rules().front().enabled; });
    EXPECT_TRUE(rules_->rules().front().enabled);
}

// Switching a rule on while the guard cannot enforce opens the permission gate once and reads the
// readiness again after it; the rule goes on whatever the gate answered. With the guard running no
// gate opens.
TEST_F(RulesScreenTest, SwitchingOnPassesThePermissionGateWhenTheGuardCannotEnforce) {
    // The provider keeps its rules between the two passes, so each pass adds a rule with its own
    // id and name and looks at rules().back(), the newest one.
    for (const bool canEnforce : {false, true}) {
        SCOPED_TRACE(canEnforce ? "guard running" : "guard stopped");
        env_->service.setState(canEnforce ? platform::ServiceState::Running : platform::ServiceState::Stopped);
        testsupport::runSync(rules_->refreshEnforcementReadiness());
        ASSERT_EQ(rules_->canEnforce(), canEnforce);
        FocusRule r = rule(canEnforce ? "on" : "off", canEnforce ? "Running" : "Stopped", 18 * 60, 20 * 60,
                           {"game.exe"});
        r.enabled = false;
        add(r);
        ScreenWindow w(rules_.get(), QSize(1280, 720));
        HorizontalRuleCard* card = w.card(QString::fromStdString(r.name));
        ASSERT_NE(card, nullptr);
        ui::OverlayHost* host = ui::OverlayHost::of(w.screen);
        ASSERT_NE(host, nullptr);
        // A set, because look() runs many times while waiting and sees the same gate again and
        // again. Its size is the number of different gates, so a second one opened for the same
        // click would raise it to 2.
        std::set<PermissionGateSheet*> gates;
        auto look = [&] {
            if (auto* gate = qobject_cast<PermissionGateSheet*>(host->topContent())) gates.insert(gate);
        };
        click(card->toggle());
        // Waits for either outcome, a gate or the rule going on. Without the second half the pass
        // with a running guard would wait for a gate that does not come.
        settle([&] {
            look();
            return !gates.empty() || rules_->rules().back().enabled;
        });
        if (!canEnforce) {
            ASSERT_EQ(gates.size(), 1u);
            EXPECT_FALSE(rules_->rules().back().enabled);  // waits for the gate
            // The guard comes up while the gate is open; the user leaves the gate anyway.
            env_->service.setState(platform::ServiceState::Running);
            // Uses the gate's foot button, which closes it without granting anything. The rule has
            // to go on all the same.
            click((*gates.begin())->footButton());
        }
        settle([&] {
            look();
            return rules_->rules().back().enabled && rules_->backgroundWork() == 0;
        });
        EXPECT_TRUE(rules_->rules().back().enabled);
        EXPECT_EQ(gates.size(), canEnforce ? 0u : 1u);
        // In the pass that began with a stopped guard the provider had read false. True here means
        // that it asked again after the gate, since the test makes no such call itself.
        EXPECT_TRUE(rules_->canEnforce());  // read again after the gate
    }
}

TEST_F(RulesScreenTest, ACardShowsItsNewStatusWhileTheDesktopProgramIsStillBusy) {
    add(rule("a", "Later", 18 * 60, 20 * 60, {"game.exe"}));
    ScreenWindow w(rules_.get());
    // The screen's own late work (the installed-app names) is done, so nothing but the switch's
    // change can bring the new status.
    settle([&] { return channel_->count("getInstalledApps") > 0; });
    settle();
    // Calls with this name now stay unanswered and gather in waiting. It is set after the rule was
    // added and the screen settled, because holding it earlier would keep those steps from
    // finishing.
    channel_->held = {"syncRules"};  // the desktop program answers late
    HorizontalRuleCard* card = w.card(QStringLiteral("Later"));
    ASSERT_NE(card, nullptr);
    EXPECT_NE(card->status().label, "Paused");
    click(card->toggle());
    // Both halves are needed: the card says "Paused" and a call is still waiting. The label alone
    // could also have come after an answer.
    auto shownWhileHeld = [&] {
        HorizontalRuleCard* now = w.card(QStringLiteral("Later"));
        return now && now->status().label == "Paused" && !channel_->waiting.empty();
    };
    settle(shownWhileHeld);
    ASSERT_TRUE(shownWhileHeld());  // shown before the desktop program answered
    card = w.card(QStringLiteral("Later"));
    EXPECT_FALSE(card->toggle()->isChecked());
    // The hold is lifted before the waiting calls are released, so a sync that follows from the
    // answer is not caught in its turn and the background work can reach 0.
    channel_->held.clear();
    channel_->release();
    settle([&] { return rules_->backgroundWork() == 0; });
    card = w.card(QStringLiteral("Later"));
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->status().label, "Paused");
}

TEST_F(RulesScreenTest, SuspensionEmptiesTheRailButKeepsTheRules) {
    add(rule("a", "Games", 9 * 60, 17 * 60, {"game.exe"}));
    // Three days from 11 March give the 14/3 of the banner.
    testsupport::runSync(rules_->startVacation(3));
    ScreenWindow w(rules_.get());
    EXPECT_EQ(w.screen->bannerText(), QStringLiteral("Vacation mode — rules are off until 14/3"));
    EXPECT_TRUE(w.screen->blockedNow().apps.empty());
    EXPECT_EQ(w.screen->blockedTitle().trailing, "");
    ASSERT_NE(w.card(QStringLiteral("Games")), nullptr);
    // The window from 09:00 to 17:00 is open at 10:00, but under the suspension the card does not
    // count it as running and gives no time left. It shows the next start, 09:00 tomorrow, which
    // is 23 hours away.
    EXPECT_EQ(w.card(QStringLiteral("Games"))->status().label, "Starts in 23h");
}

// A bubble reads the program's name: its desktop entry's, else (not installed, or before the names
// load) its executable's name without ".exe", never "Exe".
TEST_F(RulesScreenTest, BubblesNameProgramsAfterTheirBaseName) {
    add(rule("a", "Games at work", 9 * 60, 17 * 60, {"game.exe", "steam.exe"}));
    ScreenWindow w(rules_.get());
    // Gives the bubbles' names in rail order, so the comparison below also checks that "Game"
    // comes before "steam".
    auto labels = [&] {
        QStringList out;
        for (auto* b : w.visible<BlockedAppBubble>()) out << b->label();
        return out;
    };
    // Checked straight away, while the names may not have loaded yet, because that is when the
    // name made from the identifier can be seen.
    EXPECT_FALSE(labels().contains(QStringLiteral("Exe"))) << labels().join(',').toStdString();
    settle([&] { return labels() == QStringList{QStringLiteral("Game"), QStringLiteral("steam")}; });
    EXPECT_EQ(labels(), (QStringList{QStringLiteral("Game"), QStringLiteral("steam")}));
}

// Bubbles show the letter avatar of the program's name (no icons on this desktop); a program held
// by an active hard-mode rule offers no unblock; a live grant shows its time left.
TEST_F(RulesScreenTest, BubblesShowLetterAvatarsHardModeAndTheLiveGrant) {
    FocusRule hard = rule("h", "Hard games", 9 * 60, 17 * 60, {"game.exe"});
    // The difficulty belongs to the rule. Two rules with the same window and different apps
    // therefore show a hard and a normal bubble next to each other.
    hard.difficulty = RuleDifficulty::hardcore;
    add(hard);
    add(rule("a", "Chat at work", 9 * 60, 17 * 60, {"chat.exe"}));
    ScreenWindow w(rules_.get());
    // Looks the bubble up anew on each call and returns null when there is none, so the checks
    // after the grant see the rail as it is then.
    auto bubble = [&](const QString& label) -> BlockedAppBubble* {
        for (auto* b : w.visible<BlockedAppBubble>())
            if (b->label() == label) return b;
        return nullptr;
    };
    settle([&] { return bubble(QStringLiteral("Game")) && bubble(QStringLiteral("Chat")); });
    ASSERT_NE(bubble(QStringLiteral("Game")), nullptr);
    ASSERT_NE(bubble(QStringLiteral("Chat")), nullptr);
    AppLetterAvatar* avatar = bubble(QStringLiteral("Game"))->avatar();
    ASSERT_NE(avatar, nullptr);
    EXPECT_EQ(avatar->label(), QStringLiteral("Game"));
    EXPECT_FALSE(avatar->hasImage());
    EXPECT_EQ(AppLetterAvatar::letter(avatar->label()), QStringLiteral("G"));
    EXPECT_NE(AppLetterAvatar::letterColour(QStringLiteral("Game")), AppLetterAvatar::letterColour(QStringLiteral("Chat")));
    // The colour depends on the name without regard to case, so a program keeps its colour when
    // "game" is replaced by "Game" once the names load.
    EXPECT_EQ(AppLetterAvatar::letterColour(QStringLiteral("Game")), AppLetterAvatar::letterColour(QStringLiteral("game")));
    EXPECT_EQ(bubble(QStringLiteral("Game"))->status(), QStringLiteral("Hard mode"));
    EXPECT_EQ(bubble(QStringLiteral("Chat"))->status(), QStringLiteral("Unblock"));

    BlockedAppBubble* game = bubble(QStringLiteral("Game"));
    // The grant is given in seconds: 541 s is 9 min 1 s and is shown as 10m, so a started minute
    // counts as a whole one. It names one app, which is why Chat stays at "Unblock" below, and it
    // takes the place of "Hard mode" on the bubble it names.
    w.screen->setBreak(9 * 60 + 1, std::string("game.exe"));
    EXPECT_EQ(bubble(QStringLiteral("Game")), game);  // the same bubble, a new state
    EXPECT_EQ(game->status(), QStringLiteral("Open \u00b7 10m"));
    EXPECT_EQ(bubble(QStringLiteral("Chat"))->status(), QStringLiteral("Unblock"));
    EXPECT_EQ(w.screen->blockedTitle().trailing, "1 open - 10m left");
}

// An add control stays in view at every width and rule count: the page header's add button.
TEST_F(RulesScreenTest, AnAddControlIsInViewAtEveryWidthAndRuleCount) {
    int added = 0;
    for (const int count : {1, 2, 12}) {
        // The count carries on through the outer loop, so the passes add 1, 1 and 10 rules to
        // reach 1, 2 and 12.
        while (added < count) {
            add(rule("r" + std::to_string(added), "Rule " + std::to_string(added), 18 * 60, 20 * 60, {"chat.exe"}));
            ++added;
        }
        for (const QSize size : {QSize(1280, 720), QSize(640, 844), QSize(390, 844)}) {
            SCOPED_TRACE(std::to_string(count) + " rules at " + std::to_string(size.width()));
            ScreenWindow w(rules_.get(), size);
            // From here to the end of the block this local hides the fixture's add() function.
            QAbstractButton* add = w.screen->addButton();
            ASSERT_NE(add, nullptr);
            EXPECT_TRUE(add->isVisibleTo(&w.window));
            // Mapped to the window's coordinates, so the whole button has to lie inside the window
            // and not merely be unhidden.
            const QRect inWindow(add->mapTo(&w.window, QPoint(0, 0)), add->size());
            EXPECT_TRUE(w.window.rect().contains(inWindow)) << inWindow.x() << "," << inWindow.y();
            // The click is tried once, at the first count and width, as the rest of the loop is
            // about the button's place.
            if (count == 1 && size.width() == 1280) {
                click(add);
                auto* host = ui::OverlayHost::of(w.screen);
                settle([&] { return host && host->count() > 0; });
                EXPECT_GT(host->count(), 0);  // the rule flow opened
                host->dismissAll();
                settle();
            }
        }
    }
}

// A screen made apart from its window (as a route's page is) builds nothing while it has no window,
// whatever it hears (its break state, the rules), and builds its body once when it is put into one.
TEST_F(RulesScreenTest, AScreenMadeApartFromItsWindowIsBuiltOnceThere) {
    add(rule("a", "Games at work", 9 * 60, 17 * 60, {"game.exe"}));
    for (const QSize size : {QSize(1280, 720), QSize(390, 844)}) {
        SCOPED_TRACE(size.width());
        // Has no parent and no window. The unique_ptr owns it until it is put into the layout, so
        // a failure before then does not leak it.
        auto screen = std::make_unique<FocusRulesScreen>(rules_.get());
        settle();  // the break state read
        // The provider lives on through both sizes, so each needs an id of its own: b1280, then
        // b390.
        const std::string later = "b" + std::to_string(size.width());
        add(rule(later, "Evenings", 18 * 60, 20 * 60, {"chat.exe"}));
        EXPECT_EQ(screen->bodyBuilds(), 0) << "a body built for no window";
        EXPECT_EQ(screen->cardFor("a"), nullptr) << "a card made for no window";
        QWidget window;
        window.resize(size);
        auto* layout = new QVBoxLayout(&window);
        // Ownership passes to the window with the addWidget() call that follows. Without release()
        // the widget would be deleted twice, by the pointer and by its parent.
        FocusRulesScreen* shown = screen.release();
        layout->addWidget(shown);
        window.show();
        // Cards may be made over several turns, so it waits for the newest rule's card and for the
        // filling to end before counting the builds.
        settle([&] { return shown->cardFor(later) != nullptr && !shown->filling(); });
        EXPECT_NE(shown->cardFor("a"), nullptr);
        EXPECT_NE(shown->cardFor(later), nullptr) << later;
        EXPECT_EQ(shown->bodyBuilds(), 1) << "the body was built again in its window";
    }
}

// A long list opens with a screenful of cards and bubbles and makes the others in the frames after
// it; in the end every rule has its card in the rules' order, and every blocked app its bubble in
// the order of the names.
TEST_F(RulesScreenTest, ALongListOpensAScreenfulAtATimeAndFillsInOrder) {
    const int count = 60;
    // All 60 rules are active at 10:00 and each has an app of its own, so the grid and the rail
    // both get 60 entries. The event loop is settled once after the loop and not for each rule.
    for (int i = 0; i < count; ++i)
        testsupport::runSync(rules_->addRule(rule("r" + std::to_string(i), "Rule " + std::to_string(i), 9 * 60,
                                                  17 * 60, {"app" + std::to_string(i) + ".exe"})));
    settle();
    for (const QSize size : {QSize(1280, 720), QSize(390, 844)}) {
        SCOPED_TRACE(size.width());
        {
            // Put into its window: its first screenful, before any frame.
            QWidget window;
            window.resize(size);
            auto* layout = new QVBoxLayout(&window);
            auto* alone = new FocusRulesScreen(rules_.get());
            layout->addWidget(alone);
            // No event loop runs between addWidget() and these checks, so they see exactly what
            // was made in the call itself. A wait here would let the filling go on and defeat the
            // test.
            EXPECT_TRUE(alone->filling());
            EXPECT_NE(alone->cardFor("r0"), nullptr);
            EXPECT_EQ(alone->cardFor("r" + std::to_string(count - 1)), nullptr) << "every card made at once";
            // The list of blocked apps is complete from the start with its 60 names. The bubbles
            // made for it are what lags behind.
            EXPECT_EQ(alone->blockedNow().apps.size(), static_cast<std::size_t>(count));
            EXPECT_LT(alone->findChildren<BlockedAppBubble*>().size(), count) << "every bubble made at once";
            EXPECT_EQ(alone->bodyBuilds(), 1);
        }
        ScreenWindow w(rules_.get(), size);
        settle([&] { return !w.screen->filling(); });
        ASSERT_FALSE(w.screen->filling());
        QWidget* row = nullptr;
        for (int i = 0; i < count; ++i) {
            HorizontalRuleCard* card = w.screen->cardFor("r" + std::to_string(i));
            ASSERT_NE(card, nullptr) << "rule " << i << " has no card";
            // The first card's parent serves as the reference: all cards have to share it, or
            // comparing their x and y would mean nothing.
            if (!row) row = card->parentWidget();
            EXPECT_EQ(card->parentWidget(), row) << "rule " << i;
            if (i > 0) {
                HorizontalRuleCard* before = w.screen->cardFor("r" + std::to_string(i - 1));
                // Reading order: further down, or at the same height and further right. This holds
                // for one column as well as for two, so the check needs no knowledge of the
                // layout.
                const bool after = card->y() > before->y() || (card->y() == before->y() && card->x() > before->x());
                EXPECT_TRUE(after) << "rule " << i << " at " << card->x() << "," << card->y() << " before rule " << i - 1
                                   << " at " << before->x() << "," << before->y();
            }
        }
        EXPECT_EQ(w.visible<HorizontalRuleCard>().size(), count);
        const QList<BlockedAppBubble*> bubbles = w.visible<BlockedAppBubble>();
        // An ASSERT, because the loop below indexes up to count - 1 and a shorter list would be
        // read past its end.
        ASSERT_EQ(bubbles.size(), count);
        for (int i = 1; i < count; ++i)
            EXPECT_LT(bubbles[i - 1]->x(), bubbles[i]->x())
                << bubbles[i - 1]->label().toStdString() << " and " << bubbles[i]->label().toStdString();
        QStringList labels;
        for (BlockedAppBubble* b : bubbles) labels << b->label();
        QStringList sorted = labels;
        // Plain text order, not number order: app1, app10, app11 and only later app2. So the rail
        // does not follow the order in which the rules were added.
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(labels, sorted);
    }
}

// The desktop's rule grid has 2 columns when its column is at least 440 wide, else 1.
TEST_F(RulesScreenTest, TheDesktopGridHasTwoColumnsFrom440Wide) {
    for (int i = 0; i < 3; ++i) add(rule("r" + std::to_string(i), "Rule " + std::to_string(i), 18 * 60, 20 * 60, {"chat.exe"}));
    for (const QSize size : {QSize(1000, 720), QSize(1280, 720), QSize(1920, 1080)}) {
        SCOPED_TRACE(size.width());
        ScreenWindow w(rules_.get(), size);
        HorizontalRuleCard* first = w.screen->cardFor("r0");
        HorizontalRuleCard* second = w.screen->cardFor("r1");
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        // The width of the cards' parent, not of the window, since other parts of the desktop
        // layout share the window. The expected number of columns is worked out from this measured
        // width, so the test does not fix which window size crosses 440.
        const int gridWidth = first->parentWidget()->width();
        const bool twoColumns = second->y() == first->y() && second->x() > first->x();
        EXPECT_EQ(twoColumns, gridWidth >= 440) << "grid " << gridWidth;
        EXPECT_LE(first->geometry().right(), gridWidth);
    }
}

// The "Add rule" card's texts fit the card on narrow phones: not cut, elided or broken mid-word.
TEST_F(RulesScreenTest, TheAddRuleCardFitsItsTextOnNarrowPhones) {
    add(rule("a", "Evening", 18 * 60, 22 * 60, {"chat.exe"}));
    for (const QSize size : {QSize(390, 844), QSize(360, 740), QSize(320, 640)}) {
        SCOPED_TRACE(size.width());
        ScreenWindow w(rules_.get(), size);
        QAbstractButton* card = nullptr;
        // Several buttons are called "Add rule". The round sheet actions and the header's button
        // are left out by type and by pointer, which leaves the card.
        for (auto* b : w.visible<QAbstractButton>())
            if (b->accessibleName() == QStringLiteral("Add rule") && !qobject_cast<RoundSheetAction*>(b) &&
                b != w.screen->addButton())
                card = b;
        ASSERT_NE(card, nullptr);
        const auto texts = card->findChildren<KitText*>();
        ASSERT_EQ(texts.size(), 2);
        for (KitText* t : texts) {
            SCOPED_TRACE(t->text().toStdString());
            EXPECT_GT(t->width(), 0);
            EXPECT_FALSE(t->elidedAtWidth(t->width()));
            EXPECT_FALSE(t->breaksInsideWordAtWidth(t->width()));
            // A text that wraps needs a height that depends on its width, so it is asked for the
            // height at the width it was given. Any other uses its size hint.
            const int needed = t->hasHeightForWidth() ? t->heightForWidth(t->width()) : t->sizeHint().height();
            EXPECT_LE(needed, t->height());
            // A text that does not wrap must also have its full natural width. A wrapping one may
            // be narrower than its hint.
            if (!t->wordWrap()) {
                EXPECT_LE(t->sizeHint().width(), t->width());
            }
            EXPECT_TRUE(card->rect().contains(t->geometry())) << t->geometry().bottom() << " in " << card->height();
        }
    }
}

// Screens for a person to look at: empty, with rules, and with the blocked-now rail.
struct ShotCase {
    bool light;
    QSize size;
};
// Inherits the fixture with its clock, channel and provider, and adds the theme and size. The
// TEST_F tests above are not repeated for each case.
class RulesScreenShots : public RulesScreenTest, public ::testing::WithParamInterface<ShotCase> {};

TEST_P(RulesScreenShots, Renders) {
    const ShotCase c = GetParam();
    const QString tag = QStringLiteral("%1_%2x%3")
                            .arg(c.light ? QStringLiteral("light") : QStringLiteral("dark"))
                            .arg(c.size.width())
                            .arg(c.size.height());
    // Opens a new window for each picture, so a shot shows the rules as they are at that moment.
    // The result says whether the file could be written.
    auto shoot = [&](const char* what) {
        ScreenWindow w(rules_.get(), c.size, c.light);
        // The rail is in name order, so "Chat" comes first once the names have loaded. Without
        // bubbles the condition holds at once and nothing is waited for.
        settle([&] {
            const auto b = w.visible<BlockedAppBubble>();
            return b.isEmpty() || b[0]->label() == QStringLiteral("Chat");
        });
        QTest::qWait(60);
        settle();
        return w.window.grab().save(outDir() + QLatin1Char('/') + QLatin1String(what) + QLatin1Char('_') + tag +
                                    QStringLiteral(".png"));
    };
    // The shots come in this order because the rules add up: first none, then rules that block
    // nothing at 10:00, then one that fills the rail.
    EXPECT_TRUE(shoot("empty"));
    add(rule("b", "Evening wind-down with a long name", 18 * 60, 22 * 60, {"chat.exe"}));
    // Its window, 09:00 to 12:00, contains the test's time, but it is switched off and has no
    // apps, so it adds a paused card and no bubble.
    FocusRule paused = rule("c", "Weekend", 9 * 60, 12 * 60, {});
    paused.enabled = false;
    add(paused);
    EXPECT_TRUE(shoot("rules"));
    add(rule("a", "Deep work", 9 * 60, 17 * 60, {"game.exe", "chat.exe", "steam.exe"}));
    EXPECT_TRUE(shoot("blocked_now"));
}

// Every line under a bubble and the rule card's status pill are seen whole at the app's text
// scale for the width: a bubble's texts lie inside it and the bubble inside its rail, and the
// pill's label keeps clear of the pill's rounded ends. With the guard running ("Unblock",
// "Open · 15m") and stopped ("Blocking off").
TEST_P(RulesScreenShots, BubbleLinesAndTheStatusPillAreSeenWhole) {
    const ShotCase c = GetParam();
    // Set before a window is built, so the first layout already uses the larger or smaller text.
    ui::MediaInfo::instance().setTextScale(appTextScale(1.0, c.size.width()));
    // The scale sits in a singleton and an ASSERT leaves the function early. The destructor puts
    // it back to 1.0 on either way out, so the next test does not inherit it.
    struct ResetScale {
        ~ResetScale() { ui::MediaInfo::instance().setTextScale(1.0); }
    } resetScale;
    add(rule("a", "Deep work", 9 * 60, 17 * 60, {"game.exe", "chat.exe"}));
    const QString tag = QStringLiteral("%1_%2x%3")
                            .arg(c.light ? QStringLiteral("light") : QStringLiteral("dark"))
                            .arg(c.size.width())
                            .arg(c.size.height());
    for (const bool guardRuns : {true, false}) {
        SCOPED_TRACE(guardRuns ? "guard running" : "guard stopped");
        env_->service.setState(guardRuns ? platform::ServiceState::Running : platform::ServiceState::Stopped);
        testsupport::runSync(rules_->refreshEnforcementReadiness());
        ScreenWindow w(rules_.get(), c.size, c.light);
        settle([&] { return w.visible<BlockedAppBubble>().size() == 2; });
        // 900 s make exactly 15 minutes, so the label reads 15m with no rounding. The grant goes
        // to one of the two apps, which shows an open and a blocked bubble side by side.
        if (guardRuns) w.screen->setBreak(15 * 60, std::string("game.exe"));
        settle();
        QStringList statuses;
        for (BlockedAppBubble* b : w.visible<BlockedAppBubble>()) {
            statuses << b->status();
            SCOPED_TRACE(b->label().toStdString() + " / " + b->status().toStdString());
            // These rectangles are in the bubble's own coordinates, unlike those of the
            // accessibility interfaces, so they are compared with rect() directly.
            const auto texts = b->accessibleTexts();
            ASSERT_EQ(texts.size(), 2);
            for (const auto& t : texts) {
                EXPECT_TRUE(b->rect().contains(t.rect))
                    << t.text.toStdString() << " ends at " << t.rect.bottom() << " in a bubble " << b->height()
                    << " high";
            }
            // Two levels up: the bubble's parent holds the row, and that one's parent is the
            // visible part of the rail. A change in how the rail is nested has to be followed
            // here.
            QWidget* viewport = b->parentWidget()->parentWidget();
            const QRect inView(b->mapTo(viewport, QPoint()), b->size());
            // Only top and bottom are checked. A bubble beyond the left or right edge can be
            // scrolled to, while one cut at the bottom could not be seen whole.
            EXPECT_GE(inView.top(), 0);
            EXPECT_LE(inView.bottom(), viewport->rect().bottom())
                << "the rail's view is " << viewport->height() << " high, the bubble ends at " << inView.bottom();
        }
        if (guardRuns) {
            EXPECT_TRUE(statuses.contains(QStringLiteral("Open \u00b7 15m"))) << statuses.join(", ").toStdString();
        } else {
            EXPECT_TRUE(statuses.contains(QStringLiteral("Blocking off"))) << statuses.join(", ").toStdString();
        }
        HorizontalRuleCard* card = w.card(QStringLiteral("Deep work"));
        ASSERT_NE(card, nullptr);
        const QRect pill = card->statusPillRect();
        // The first text of a card is its status, the one drawn in the pill.
        const QRect label = card->accessibleTexts().at(0).rect;
        SCOPED_TRACE(card->status().label);
        EXPECT_TRUE(card->rect().contains(pill));
        // A third of the height in whole pixels is the least room at each end: a pill 24 high
        // needs 8 px. The rounded ends take up part of the width, so a label merely inside the
        // rectangle could still touch the curve.
        EXPECT_GE(label.left() - pill.left(), pill.height() / 3) << "the label touches the pill's start";
        EXPECT_GE(pill.right() - label.right(), pill.height() / 3) << "the label touches the pill's end";
        EXPECT_GE(label.top(), pill.top());
        EXPECT_LE(label.bottom(), pill.bottom());
        EXPECT_TRUE(w.window.grab().save(outDir() + QStringLiteral("/bubbles_%1_%2.png")
                                                       .arg(guardRuns ? QStringLiteral("break")
                                                                      : QStringLiteral("blocking_off"),
                                                            tag)));
    }
}

// The unblock steps: the app's page, the countdown, the challenge and its cooldown refusal.
TEST_P(RulesScreenShots, RendersTheUnblockSteps) {
    const ShotCase c = GetParam();
    const QString tag = QStringLiteral("%1_%2x%3")
                            .arg(c.light ? QStringLiteral("light") : QStringLiteral("dark"))
                            .arg(c.size.width())
                            .arg(c.size.height());
    // Takes effect although SetUp() is over, because the environment reads mode_ when asked.
    mode_ = "strict";
    add(rule("a", "Deep work", 9 * 60, 17 * 60, {"game.exe"}));
    // Both rules hold the same app, one active now and one in the evening, so the app's page has
    // more than one rule to show.
    add(rule("b", "Evenings", 18 * 60, 22 * 60, {"game.exe"}));
    // Takes a function that makes the widget, not the widget itself, so that it is made once the
    // window has its theme and overlay host. With asSheet the app's page goes underneath and the
    // widget is shown over it as a sheet.
    auto shoot = [&](const char* what, const std::function<QWidget*()>& make, bool asSheet = false) {
        QWidget window;
        window.resize(c.size);
        Theme::apply(&window, c.light ? AppTheme::lightTheme() : AppTheme::darkTheme());
        ui::MediaInfo::instance().watchWindow(&window);
        auto* l = new QVBoxLayout(&window);
        l->setContentsMargins(0, 0, 0, 0);
        ui::OverlayHost::install(&window);
        if (asSheet) {
            l->addWidget(new AppDetailScreen("game.exe", QStringLiteral("Game"), 0));
        } else {
            l->addWidget(make());
        }
        window.show();
        QTest::qWait(10);
        ui::MediaInfo::broadcast(&window);
        if (asSheet) {
            // The sheet is opened after the window is shown and its size broadcast, so it is laid
            // out for the final size.
            ui::OverlayOptions o = ui::OverlayOptions::sheet();
            o.barrierDismissible = false;
            ui::OverlayHost::of(&window)->show(make(), o);
        }
        settle();
        QTest::qWait(400);
        settle();
        // The result is kept in a variable because the overlays have to be dismissed after the
        // picture is taken and before the window goes out of scope.
        const bool ok = window.grab().save(outDir() + QLatin1Char('/') + QLatin1String(what) + QLatin1Char('_') + tag +
                                           QStringLiteral(".png"));
        if (auto* host = ui::OverlayHost::of(&window)) host->dismissAll();
        settle();
        return ok;
    };
    EXPECT_TRUE(shoot("app_detail", [] { return new AppDetailScreen("game.exe", QStringLiteral("Game"), 0); }));
    EXPECT_TRUE(shoot("countdown", [] {
        return new BreakFrictionDelayPage(QStringLiteral("Game"), QStringLiteral("strict"));
    }));
    OnboardingProfile profile;
    profile.disciplineMode = "strict";
    EXPECT_TRUE(shoot(
        "challenge",
        [profile] {
            // The function passed last returns 0 whatever it is asked, so what the sheet draws
            // from it is the same in each run and the pictures can be compared.
            return new BlockChallengeSheet("game.exe", ChallengeDifficulty::hard, profile, std::nullopt,
                                           [](int) { return 0; });
        },
        true));
    EXPECT_TRUE(shoot(
        "challenge_cooldown",
        [profile] {
            // Passing 44 minutes where the shot before passed no value is what turns the challenge
            // into its refusal.
            return new BlockChallengeSheet("game.exe", ChallengeDifficulty::hard, profile,
                                           std::chrono::minutes(44));
        },
        true));
}

// Four sizes in both themes give 8 cases, and with the three TEST_P tests 24 runs. Theme and size
// are part of each file name, so the cases do not overwrite each other's pictures.
INSTANTIATE_TEST_SUITE_P(Sizes, RulesScreenShots,
                         ::testing::Values(ShotCase{true, QSize(390, 844)}, ShotCase{false, QSize(390, 844)},
                                           ShotCase{true, QSize(1280, 720)}, ShotCase{false, QSize(1280, 720)},
                                           ShotCase{true, QSize(1366, 768)}, ShotCase{false, QSize(1366, 768)},
                                           ShotCase{true, QSize(640, 844)}, ShotCase{false, QSize(640, 844)}));

}  // namespace
}  // namespace tavix::ruletest
