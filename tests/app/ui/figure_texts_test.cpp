// The texts beside the day's figures say what the figures count: an empty-state line appears only
// beside a figure of 0, and every count reads with its noun in agreement. The dashboard, insights
// and the profile are open side by side on the same state objects while a rule window runs, a
// session starts, and blocked programs are recorded.
#include <gtest/gtest.h>

#include <QTest>

#include "app/providers/app_state.h"
#include "app/providers/focus_provider.h"
#include "app/providers/focus_rules_provider.h"
#include "app/providers/user_provider.h"
#include "app/screens/dashboard/dashboard_cards.h"
#include "app/screens/dashboard/dashboard_screen.h"
#include "app/screens/insights/insights_figures.h"
#include "app/screens/insights/insights_panels.h"
#include "app/screens/insights/insights_screen.h"
#include "app/screens/profile/profile_screen.h"
#include "app/widgets/obsidian.h"
#include "engine/ui/media.h"
#include "tests/app/ui/provider_page_test.h"
#include "tests/support/screen_window.h"

namespace tavix {
namespace {

using namespace providertest;
using namespace std::chrono_literals;

// A rule for 8:00 to 9:00, written as minutes since midnight, 480 to 540. SetUp() puts the clock
// at 7:50, so the window opens ten minutes into the test and a jump of 22 minutes lands 12 minutes
// inside it.
FocusRule morningRule() {
    FocusRule r;
    r.id = "morning";
    r.name = "Morning";
    r.startMinutes = 8 * 60;
    r.endMinutes = 9 * 60;
    r.apps = {"game.exe"};
    r.createdAt = DateTime::local(2026, 3, 1);
    r.updatedAt = r.createdAt;
    return r;
}

// A page in its own routed window, among stand-ins for the routes it may open.
struct PageWindow {
    // Declared before the router and so destroyed after it: the window that holds the router's
    // view outlives the router.
    std::unique_ptr<QWidget> window;
    ui::Router router;

    // Builds the page through its route and not directly, so `make` runs when the router opens
    // `path` and a caller has the page pointer only from then on. The routes have to be registered
    // before go().
    PageWindow(QSize size, bool light, const QString& path, std::function<QWidget*()> make) {
        window = testsupport::themedWindow(size, light ? AppTheme::lightTheme() : AppTheme::darkTheme());
        router.addRoute({path, [make](const ui::RouteState&) -> QWidget* { return make(); }});
        for (const char* other :
             {"/dashboard", "/insights", "/focus", "/profile", "/rules", "/streak-history", "/settings",
              "/focus-pools", "/focus-wrap", "/terms", "/privacy", "/auth"}) {
            if (path == QLatin1String(other)) continue;
            router.addRoute({QString::fromLatin1(other),
                             [](const ui::RouteState&) -> QWidget* { return new QWidget(); }});
        }
        testsupport::pageLayout(window.get())->addWidget(router.view());
        ui::OverlayHost::install(window.get());
        router.go(path);
        window->show();
        ui::MediaInfo::broadcast(window.get());
    }
};

// Holds the three pages and their windows over one set of state objects, so a change made through
// focus_ or rules_ has to reach all the open pages at once. After each change the tests wait for
// idle() before they read a text.
class FigureTextsTest : public ProviderPageTest {
  protected:
    void SetUp() override {
        // These settings belong to a shared instance, not to this fixture, which is why TearDown()
        // puts both back for the tests that follow.
        ui::MediaInfo::instance().setTimeScale(0.01);
        ui::MediaInfo::instance().setAnimationsEnabled(false);
        // Before the morning's rule window.
        env_ = std::make_unique<ProviderEnv>(DateTime::local(2026, 3, 11, 7, 50));
        loadStateObjects();
        runSync(rules_->addRule(morningRule()));
        runSync(focus_->loadTodaySessions(*env_->database));
        // Cleared first so that nothing installed by an earlier test stays, then given bare
        // pointers to objects that the fixture holds. TearDown() clears it again.
        AppStateScope::instance().resetForTests();
        AppStateScope::instance().install(&shellUser_, focus_.get(), rules_.get(), nullptr);
        settle([this] { return idle(); });
    }
    void TearDown() override {
        // The pages go first because they were built on references to focus_, users_ and rules_,
        // and env_ goes last because the state objects work on its database.
        closePages();
        stopStateObjects([this] { return idle(); });
        AppStateScope::instance().resetForTests();
        env_.reset();
        ui::MediaInfo::instance().setTimeScale(1.0);
        ui::MediaInfo::instance().setAnimationsEnabled(true);
    }
    // True when no counter reports open work. The screens' counters are read through their
    // classes, so this can be asked while no page is open, but focus_, users_ and rules_ must
    // exist.
    bool idle() const {
        return DashboardScreen::outstandingWork() == 0 && InsightsScreen::outstandingWork() == 0 &&
               AppStateScope::pendingWork() == 0 && focus_->backgroundWork() == 0 &&
               users_->backgroundWork() == 0 && rules_->backgroundWork() == 0;
    }
    // Can be called again with another size or theme: earlier windows are closed first, since both
    // are fixed when a PageWindow is built.
    void openPages(QSize size = {1280, 720}, bool light = true) {
        closePages();
        dashboardWindow_ = std::make_unique<PageWindow>(size, light, QStringLiteral("/dashboard"), [this] {
            // The page pointer is noted while the page is handed to the router. As a QPointer it
            // turns null once the page is destroyed.
            return dashboard_ = new DashboardScreen(*focus_, *users_, *rules_);
        });
        insightsWindow_ = std::make_unique<PageWindow>(size, light, QStringLiteral("/insights"), [this] {
            return insights_ = new InsightsScreen(*focus_, *users_, *rules_);
        });
        profileWindow_ = std::make_unique<PageWindow>(size, light, QStringLiteral("/profile"),
                                                      [this] { return profile_ = new ProfileScreen(); });
        // The null check comes first because the condition may be asked before the router has
        // built the page.
        settle([this] { return insights_ && !insights_->loading() && idle(); });
    }
    // Takes each window off its page, lets the page be deleted and its work run out, and only then
    // destroys the window. Does nothing for windows that were never opened.
    void closePages() {
        for (auto* w : {&dashboardWindow_, &insightsWindow_, &profileWindow_}) {
            if (!*w) continue;
            (*w)->router.go(QStringLiteral("/rules"));
            settle([this] {
                // Objects given to deleteLater() wait for an event loop to delete them; sending
                // the posted deletions here makes it happen while settle() is still waiting.
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return idle();
            });
            w->reset();
        }
        // Delivers deletions that were posted while the windows themselves were destroyed.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Moves the test's clock and not real time: from 7:50 a jump of 22 minutes gives 8:12. The
    // settle() afterwards lets the pages catch up before a test reads them.
    void jump(std::chrono::microseconds d) {
        env_->timers.jump(d, [this] { return idle(); });
        settle([this] { return idle(); });
    }
    // Queues one batch holding a single record, then refreshes so that focus_ picks it up; the
    // batch has to be queued before the refresh. The arguments are pasted into the JSON as they
    // are, so they must not contain quotes or backslashes.
    void addViolation(const char* id, const char* at, const char* app, const char* source) {
        env_->channel.violationBatches.push_back(std::string(R"([{"id":")") + id + R"(","timestamp":")" + at +
                                                 R"(","packageName":"x.exe","appName":")" + app +
                                                 R"(","disciplineMode":"strict","source":")" + source +
                                                 R"("}])");
        runSync(focus_->refreshFocusViolations(*env_->database));
        settle([this] { return idle(); });
    }
    // Text of the i-th widget with this name, in findChildren() order. An index past the end gives
    // an empty string, so a missing card shows up as a failed comparison and not as a crash.
    QString stat(const char* name, int i) const {
        const auto texts = insights_->findChildren<KitText*>(QLatin1String(name));
        return i < texts.size() ? texts[i]->text() : QString();
    }
    // Gives an empty string when no such widget exists, so a hero without a status widget counts
    // as one that shows no empty-state line.
    QString named(QWidget* root, const char* name) const {
        auto* t = root->findChild<KitText*>(QLatin1String(name));
        return t ? t->text() : QString();
    }

    ShellUserState shellUser_;
    std::unique_ptr<PageWindow> dashboardWindow_, insightsWindow_, profileWindow_;
    QPointer<DashboardScreen> dashboard_;
    QPointer<InsightsScreen> insights_;
    QPointer<ProfileScreen> profile_;
};

// Both texts are compared whole, so they must match the screen to the character. The step with 0
// minutes is the one that fails if the wording drifts; in the later steps a changed text would
// merely count as absent.
const QString kNoFocusYet = QStringLiteral("No focus yet — start a session to begin.");
const QString kNoActivity = QStringLiteral("No focused activity was recorded for this date.");

// The pages are opened once and the steps build on each other, so every step also checks that open
// pages follow the change. Steps cannot be reordered or dropped without working out the later
// figures again.
TEST_F(FigureTextsTest, EmptyTextsOnlyBesideZeroAndEveryCountWithItsNoun) {
    openPages();
    struct Step {
        const char* name;
        std::function<void()> act;
        std::int64_t minutes;
        int periods, hits;
        const char* summary;
    };
    // The rule window counts its minutes, and is a focus period, from its start; the started
    // session adds its minutes at once and is a period only once it completes.
    const Step steps[] = {
        {"nothing yet", [] {}, 0, 0, 0, "Today: nothing recorded yet."},
        {"a rule window 12 minutes in", [this] { jump(22min); }, 12, 1, 0,
         "Today: 12m blocked · 1 focus period."},
        {"a session started, 5 minutes in",
         [this] {
             // A session of 25 minutes: the 5 minutes jumped here and the 20 in the last step
             // complete it.
             runSync(focus_->startSession({}, {}, 25, *env_->database, "gentle"));
             settle([this] { return idle(); });
             // From 8:12 to 8:17: the rule has run 17 minutes and the session 5, which makes 22.
             jump(5min);
         },
         17 + 5, 1, 0, "Today: 22m blocked · 1 focus period."},
        {"one blocked hit", [this] { addViolation("v1", "2026-03-11T08:18:00.000", "Chat", "rule"); }, 22, 1,
         1, "Today: 22m blocked · 1 focus period · 1 blocked hit."},
        {"two blocked hits", [this] { addViolation("v2", "2026-03-11T08:19:00.000", "Game", "focus"); }, 22,
         1, 2, "Today: 22m blocked · 1 focus period · 2 blocked hits."},
        {"the session completed",
         [this] {
             // From 8:17 to 8:37: the rule stands at 37 minutes and the session at its full 25,
             // together 62, shown as "1h 2m".
             jump(20min);
             // A failed ASSERT leaves only this lambda, so the loop below asks HasFatalFailure()
             // before it goes on.
             ASSERT_EQ(focus_->state(), FocusState::completed);
             runSync(focus_->finishCompletedSession());
             settle([this] { return idle(); });
         },
         37 + 25, 2, 2, "Today: 1h 2m blocked · 2 focus periods · 2 blocked hits."},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        if (HasFatalFailure()) return;
        const QStringList texts = insights_->shownTexts();
        const QString hero = named(insights_, "heroFigure");
        // The expected text comes from the app's own formatter, as does the ring's below, so these
        // lines check the number of minutes and leave the wording to the summary check.
        EXPECT_EQ(hero, QString::fromStdString(focusFigureText(step.minutes)));
        EXPECT_EQ(dashboard_->focusRow()->focusRing()->centreText(),
                  QString::fromStdString(focusRingText(step.minutes)));
        // One tile with the right value is enough. The profile stays in plain minutes, so the last
        // step looks for "62m" and not "1h 2m".
        bool profileShows = false;
        for (auto* tile : profile_->findChildren<ObsidianMetricTile*>())
            profileShows = profileShows || tile->valueText()->text() == QString::number(step.minutes) + "m";
        EXPECT_TRUE(profileShows) << "the profile's Focus today";

        // An empty-state line only beside a figure of 0.
        EXPECT_EQ(named(insights_, "heroStatus") == kNoFocusYet, step.minutes == 0);
        // Only whether the hours add up to zero is compared, not the sum itself.
        std::int64_t hourMinutes = 0;
        for (const HourData& h : insights_->findChild<ActivityHeatMap*>()->hours()) hourMinutes += h.minutes;
        EXPECT_EQ(hourMinutes == 0, step.minutes == 0);
        EXPECT_EQ(texts.contains(kNoActivity), hourMinutes == 0);

        // The cards count what the summary counts, each with its noun.
        EXPECT_TRUE(texts.contains(QString::fromUtf8(step.summary))) << texts.join(" | ").toStdString();
        // Index 0 is the focus period card and index 2 the blocked hit card. The singular belongs
        // to exactly 1; a count of 0 takes the plural.
        EXPECT_EQ(stat("statValue", 0), QString::number(step.periods));
        EXPECT_EQ(stat("statLabel", 0), step.periods == 1 ? "Focus period" : "Focus periods");
        EXPECT_EQ(stat("statValue", 2), QString::number(step.hits));
        EXPECT_EQ(stat("statLabel", 2), step.hits == 1 ? "Blocked hit" : "Blocked hits");
    }
    // The hour cells too.
    EXPECT_EQ(heatCellHitsText(0), "clear");
    EXPECT_EQ(heatCellHitsText(1), "1 hit");
    EXPECT_EQ(heatCellHitsText(2), "2 hits");
}

// The same day's figures at the three window sizes in both themes, for a person to look at: the
// cards' nouns fit beside their figures.
TEST_F(FigureTextsTest, Screenshots) {
    // Brings the day to the state with two blocked hits, 22 minutes and 1 period, before any page
    // is open. The rounds below then only change how it is drawn.
    jump(22min);
    runSync(focus_->startSession({}, {}, 25, *env_->database, "gentle"));
    settle([this] { return idle(); });
    jump(5min);
    addViolation("v1", "2026-03-11T08:18:00.000", "Chat", "rule");
    addViolation("v2", "2026-03-11T08:19:00.000", "Game", "focus");
    // Two themes at three sizes give six rounds, and three pages each make 18 pictures, told apart
    // by page, theme and size.
    for (bool light : {true, false}) {
        for (QSize size : {QSize(1280, 720), QSize(1366, 768), QSize(640, 844)}) {
            const char* theme = light ? "light" : "dark";
            openPages(size, light);
            // These pointers hold for this round only, as the next openPages() destroys the
            // windows.
            for (auto [window, what] : {std::pair{insightsWindow_.get(), "insights_figures"},
                                        std::pair{dashboardWindow_.get(), "dashboard_figures"},
                                        std::pair{profileWindow_.get(), "profile_figures"}}) {
                testsupport::settleForShot(window->window.get());
                EXPECT_TRUE(testsupport::saveShot(window->window.get(), QStringLiteral("figures"),
                                                  testsupport::shotName(what, theme, size)));
            }
            // Each card's label is whole on one line.
            for (auto* label : insights_->findChildren<KitText*>(QStringLiteral("statLabel"))) {
                SCOPED_TRACE(label->text().toStdString());
                // The width the text needs on one line in the label's own font; if it were larger
                // than the label, the text would wrap or be cut.
                EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width());
            }
        }
    }
}

}  // namespace
}  // namespace tavix
