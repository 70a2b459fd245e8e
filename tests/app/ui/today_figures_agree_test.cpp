// Today's focus minutes and sessions on the dashboard, the focus timer and insights, open side by
// side on the same state objects and store files with a manual clock: after each step (nothing yet,
// a running session, a completed session and a running one, a break granted through the friction
// countdown and challenge, an ended session) the three screens show the same minutes, the timer
// its sessions, insights its focus periods under that name, and the insights card beside them
// counts the interrupted sessions under that name.
#include <gtest/gtest.h>

#include <QTest>
#include <QVBoxLayout>

#include "app/providers/focus_provider.h"
#include "app/providers/focus_rules_provider.h"
#include "app/providers/user_provider.h"
#include "app/screens/common/challenge_sheet.h"
#include "app/screens/common/friction_countdown_page.h"
#include "app/screens/dashboard/dashboard_cards.h"
#include "app/screens/dashboard/dashboard_screen.h"
#include "app/screens/focus/focus_labels.h"
#include "app/screens/focus/focus_screen.h"
#include "app/screens/focus/live_view.h"
#include "app/screens/insights/insights_figures.h"
#include "app/screens/insights/insights_panels.h"
#include "app/screens/insights/insights_screen.h"
#include "app/services/ai/ai_service.h"
#include "app/theme/app_theme.h"
#include "app/widgets/buttons.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/text_field.h"
#include "engine/ui/media.h"
#include "engine/ui/overlay_host.h"
#include "engine/ui/router.h"
#include "tests/app/providers/provider_env.h"

namespace tavix {
namespace {

using namespace providertest;
using namespace std::chrono_literals;

// One screen in its own 1280 x 720 window, with stand-ins for the routes it may open.
struct ScreenWindow {
    QWidget window;
    ui::Router router;

    ScreenWindow(const QString& path, std::function<QWidget*()> make) {
        Theme::apply(&window, AppTheme::lightTheme());
        window.resize(1280, 720);
        auto* l = new QVBoxLayout(&window);
        l->setContentsMargins(0, 0, 0, 0);
        router.addRoute({path, [make](const ui::RouteState&) -> QWidget* { return make(); }});
        for (const char* other : {"/dashboard", "/insights", "/focus", "/app-picker", "/profile", "/rules",
                                  "/streak-history", "/settings", "/focus-pools", "/focus-wrap"}) {
            if (path == QLatin1String(other)) continue;
            router.addRoute({QString::fromLatin1(other),
                             [](const ui::RouteState&) -> QWidget* { return new QWidget(); }});
        }
        l->addWidget(router.view());
        ui::OverlayHost::install(&window);
        router.go(path);
        window.show();
    }
};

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

template <typename T>
T* shown(QWidget& root, const QString& name) {
    for (T* w : root.findChildren<T*>(name))
        if (w->isVisible()) return w;
    return nullptr;
}

class TodayFiguresAgreeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ui::MediaInfo::instance().setTimeScale(0.01);
        ui::MediaInfo::instance().setAnimationsEnabled(false);
        env_ = std::make_unique<ProviderEnv>(DateTime::local(2026, 3, 11, 10, 0));
        AiService::setInstance(&ai_);
        users_ = std::make_unique<UserProvider>();
        rules_ = std::make_unique<FocusRulesProvider>();
        focus_ = std::make_unique<FocusProvider>();
        runSync(users_->loadUser(*env_->storage));
        runSync(rules_->init());
        // A rule window from 8 to 9: protected time before any session.
        runSync(rules_->addRule(morningRule()));
        runSync(focus_->loadTodaySessions(*env_->database));
        FocusScreenHooks::instance().random = [](int) { return 0; };
        BlockChallengeSheet::setRandomForTests([](int) { return 0; });
        focus_->setFocusDuration(10);
        dashboard_ = std::make_unique<ScreenWindow>(QStringLiteral("/dashboard"), [this] {
            return dashboardScreen_ = new DashboardScreen(*focus_, *users_, *rules_);
        });
        timer_ = std::make_unique<ScreenWindow>(QStringLiteral("/focus"), [this] {
            return focusScreen_ = new FocusScreen(*focus_, *users_, *rules_);
        });
        insights_ = std::make_unique<ScreenWindow>(QStringLiteral("/insights"), [this] {
            return insightsScreen_ = new InsightsScreen(*focus_, *users_, *rules_);
        });
        ui::MediaInfo::instance().watchWindow(&insights_->window);
        ui::MediaInfo::broadcast(&insights_->window);
        settle([this] { return idle() && insightsScreen_ && !insightsScreen_->loading(); });
    }
    void TearDown() override {
        settle([this] { return idle(); });
        insights_.reset();
        timer_.reset();
        dashboard_.reset();
        settle([this] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return idle();
        });
        FocusScreenHooks::instance() = {};
        BlockChallengeSheet::setRandomForTests(nullptr);
        focus_.reset();
        rules_.reset();
        users_.reset();
        AiService::setInstance(nullptr);
        env_.reset();
        ui::MediaInfo::instance().setTimeScale(1.0);
        ui::MediaInfo::instance().setAnimationsEnabled(true);
    }
    bool idle() const {
        return DashboardScreen::outstandingWork() == 0 && InsightsScreen::outstandingWork() == 0 &&
               FocusScreen::outstandingWork() == 0 && focus_->backgroundWork() == 0 &&
               users_->backgroundWork() == 0 && rules_->backgroundWork() == 0;
    }
    void jump(std::chrono::microseconds d) {
        env_->timers.jump(d, [this] { return idle(); });
        settle([this] { return idle(); });
    }
    void startSession() {
        runSync(focus_->startSession({}, {}, 5, *env_->database, "gentle"));
        settle([this] { return idle() && focusScreen_->view() == FocusScreen::View::live; });
        ASSERT_EQ(focusScreen_->view(), FocusScreen::View::live);
    }
    // REQUEST BREAK on the timer, the friction countdown to its end, then the challenge answered.
    void grantBreak() {
        QWidget& w = timer_->window;
        TavixButton* request = focusScreen_->liveView()->primaryButton();
        ASSERT_EQ(request->label(), QStringLiteral("REQUEST BREAK"));
        QTest::mouseClick(request, Qt::LeftButton, {}, request->rect().center());
        BreakFrictionDelayPage* page = nullptr;
        settle(
            [&] { return (page = shown<BreakFrictionDelayPage>(w, "BreakFrictionDelayPage")) != nullptr; });
        ASSERT_NE(page, nullptr);
        env_->clock.advance(std::chrono::seconds(page->remaining()));
        page->tick();
        BlockChallengeSheet* sheet = nullptr;
        settle([&] {
            sheet = shown<BlockChallengeSheet>(w, "BlockChallengeSheet");
            return (sheet && sheet->session()) || focus_->phase() != FocusPhase::focus;
        });
        if (sheet && sheet->session()) {
            settle([&] { return !sheet->attemptText().isEmpty(); });
            sheet->answerField()->setText(QString::fromStdString(sheet->session()->challenge().answer));
            sheet->submit();
        }
        settle([this] { return idle() && focus_->phase() == FocusPhase::shortBreak; });
        ASSERT_EQ(focus_->phase(), FocusPhase::shortBreak);
    }

    struct Shown {
        QString dashboardMinutes, insightsMinutes, insightsSessions, insightsSessionsLabel;
        QString timerMinutes, timerSessions;  // empty while the timer shows no session
        QString interrupted, interruptedLabel;
    };
    Shown shownFigures() const {
        Shown s;
        s.dashboardMinutes = dashboardScreen_->focusRow()->focusRing()->centreText();
        s.insightsMinutes = insightsScreen_->findChild<KitText*>(QStringLiteral("heroFigure"))->text();
        const auto values = insightsScreen_->findChildren<KitText*>(QStringLiteral("statValue"));
        const auto labels = insightsScreen_->findChildren<KitText*>(QStringLiteral("statLabel"));
        if (values.size() == 3 && labels.size() == 3) {
            s.insightsSessions = values[0]->text();
            s.insightsSessionsLabel = labels[0]->text();
            s.interrupted = values[1]->text();
            s.interruptedLabel = labels[1]->text();
        }
        // Ended from its own END SESSION, the timer has gone to the dashboard.
        if (focusScreen_ && focusScreen_->view() == FocusScreen::View::live) {
            s.timerMinutes = focusScreen_->liveView()->focusTile()->valueText()->text();
            s.timerSessions = focusScreen_->liveView()->sessionsTile()->valueText()->text();
        }
        return s;
    }

    std::unique_ptr<ProviderEnv> env_;
    LocalAiService ai_;
    std::unique_ptr<UserProvider> users_;
    std::unique_ptr<FocusRulesProvider> rules_;
    std::unique_ptr<FocusProvider> focus_;
    std::unique_ptr<ScreenWindow> dashboard_, timer_, insights_;
    QPointer<DashboardScreen> dashboardScreen_;
    QPointer<FocusScreen> focusScreen_;
    QPointer<InsightsScreen> insightsScreen_;
};

TEST_F(TodayFiguresAgreeTest, DashboardTimerAndInsightsShowTheSameToday) {
    struct Step {
        const char* name;
        std::function<void()> act;
        std::int64_t minutes, sessions;
        bool timerShown;
        std::int64_t interrupted;
        std::int64_t periods;  // insights' card: completed focus periods, the rule window's included
    };
    // The rule window counts 60 minutes and one session throughout. The requested break keeps the
    // seconds of focus left for after it; in the break the running session counts its whole rounds.
    const Step steps[] = {
        {"nothing but the rule window", [] {}, 60, 1, false, 0, 1},
        {"a session 7 minutes in",
         [this] {
             startSession();
             jump(7min);
         },
         60 + 7, 2, true, 0, 1},
        {"that session completed, another 4 minutes in",
         [this] {
             jump(4min);
             ASSERT_EQ(focus_->state(), FocusState::completed);
             runSync(focus_->finishCompletedSession());
             startSession();
             jump(4min);
         },
         60 + 10 + 4, 3, true, 0, 2},
        {"a break granted in the second session", [this] { grantBreak(); }, 60 + 10, 3, true, 0, 2},
        {"the second session ended in its break",
         [this] {
             runSync(focus_->abandonSession(*env_->database, "gentle"));
             settle([this] { return idle(); });
         },
         60 + 10, 3, false, 1, 2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        if (HasFatalFailure()) return;
        // The page left on today refreshes on a return to the foreground; the figures must not
        // wait for it.
        const Shown s = shownFigures();
        EXPECT_EQ(s.dashboardMinutes, QString::fromStdString(focusRingText(step.minutes)));
        EXPECT_EQ(s.insightsMinutes, QString::fromStdString(focusFigureText(step.minutes)));
        EXPECT_EQ(s.insightsSessions, QString::number(step.periods));
        EXPECT_EQ(s.insightsSessionsLabel,
                  step.periods == 1 ? QStringLiteral("Focus period") : QStringLiteral("Focus periods"));
        if (step.timerShown) {
            EXPECT_EQ(s.timerMinutes, QString::fromStdString(focus_ui::focusTodayLabel(step.minutes)));
            EXPECT_EQ(s.timerSessions, QString::number(step.sessions));
        } else {
            EXPECT_TRUE(s.timerMinutes.isEmpty());
        }
        // The hourly chart holds the same minutes as the figure beside it, hour by hour.
        auto* heat = insightsScreen_->findChild<ActivityHeatMap*>();
        ASSERT_NE(heat, nullptr);
        std::int64_t hourSum = 0;
        for (const HourData& h : heat->hours()) hourSum += h.minutes;
        EXPECT_EQ(hourSum, step.minutes);
        EXPECT_EQ(s.interrupted, QString::number(step.interrupted));
        EXPECT_EQ(s.interruptedLabel, QStringLiteral("Interrupted"));
        EXPECT_FALSE(insightsScreen_->shownTexts().contains(QStringLiteral("Breaks")));
    }
}

// Ending a session early, through END SESSION and its confirmation: the dialog says how many minutes
// leave Focus today (only a completed session counts), and the dashboard and insights then show
// exactly the timer's figure less those minutes.
TEST_F(TodayFiguresAgreeTest, EndingASessionEarlyTakesTheMinutesTheDialogNamesOutOfFocusToday) {
    focus_->setFocusDuration(25);
    startSession();
    if (HasFatalFailure()) return;
    jump(4min);
    const Shown before = shownFigures();
    ASSERT_EQ(before.timerMinutes, QString::fromStdString(focus_ui::focusTodayLabel(60 + 4)));
    EXPECT_EQ(before.dashboardMinutes, QString::fromStdString(focusRingText(60 + 4)));
    EXPECT_EQ(before.insightsMinutes, QString::fromStdString(focusFigureText(60 + 4)));

    QTest::mouseClick(focusScreen_->liveView()->endButton(), Qt::LeftButton);
    QWidget* dialog = nullptr;
    settle(
        [&] { return (dialog = shown<QWidget>(timer_->window, QStringLiteral("endConfirm"))) != nullptr; });
    ASSERT_NE(dialog, nullptr);
    QStringList texts;
    for (auto* t : dialog->findChildren<KitText*>()) texts << t->text();
    EXPECT_TRUE(texts.contains(FocusScreen::endSessionBody(4))) << texts.join("|").toStdString();
    EXPECT_EQ(
        FocusScreen::endSessionBody(4),
        QStringLiteral("The 4 minutes so far will not count toward Focus today: only a completed session "
                       "does."));
    auto* end = shown<QAbstractButton>(timer_->window, QStringLiteral("confirmEnd"));
    ASSERT_NE(end, nullptr);
    QTest::mouseClick(end, Qt::LeftButton);
    settle([this] { return idle() && focus_->state() == FocusState::idle; });
    ASSERT_EQ(focus_->state(), FocusState::idle);

    const Shown after = shownFigures();
    EXPECT_EQ(after.dashboardMinutes, QString::fromStdString(focusRingText(60)));
    EXPECT_EQ(after.insightsMinutes, QString::fromStdString(focusFigureText(60)));
    EXPECT_EQ(after.interrupted, QStringLiteral("1"));
}

}  // namespace
}  // namespace tavix
