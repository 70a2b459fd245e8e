// The dashboard offscreen on real store files, a manual clock and timers, and a scripted
// device-control channel: the layout switch at 900 pixels, the streak notices, the refresh that logs
// past rule windows, the distracting minutes and their 30 s reload, the card links, and screenshots
// of a new user and a busy week in both themes; the figures across a restart.
#include <gtest/gtest.h>

#include <QDir>
#include <QPaintEvent>
#include <QRegion>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/providers/focus_provider.h"
#include "app/providers/focus_rules_provider.h"
#include "app/providers/user_provider.h"
#include "app/screens/dashboard/dashboard_cards.h"
#include "app/screens/common/status_panels.h"
#include "app/screens/dashboard/dashboard_screen.h"
#include "app/services/ai/ai_service.h"
#include "app/services/storage/preferences_store.h"
#include "app/theme/app_theme.h"
#include "app/widgets/buttons.h"
#include "app/widgets/fade_slide_in.h"
#include "engine/ui/media.h"
#include "engine/ui/plain_text.h"
#include "engine/ui/overlay_host.h"
#include "engine/ui/router.h"
#include "tests/app/providers/provider_env.h"
#include "tests/app/ui/provider_page_test.h"
#include "tests/app/ui/rule_flow_support.h"

namespace tavix {
namespace {

using namespace providertest;
using ruletest::AppsChannel;
using namespace std::chrono_literals;

TEST(DashboardCards, TotalUsageAndRingTexts) {
    const std::pair<std::int64_t, std::string> usage[] = {
        {0, "0m"}, {59, "0m"}, {3599, "59m"}, {3600, "1h"}, {3660, "1h 1m"}, {7260, "2h 1m"}, {7200, "2h"}};
    for (const auto& [seconds, text] : usage) EXPECT_EQ(formatTotalUsage(seconds), text) << seconds;
    const std::pair<std::int64_t, std::string> ring[] = {{0, "0m"}, {59, "59m"}, {60, "1.0h"}, {90, "1.5h"},
                                                         {95, "1.6h"}, {125, "2.1h"}, {599, "10.0h"}};
    for (const auto& [minutes, text] : ring) EXPECT_EQ(focusRingText(minutes), text) << minutes;
    EXPECT_EQ(focusRingCaption(30, 90), "of 90m");
    EXPECT_EQ(focusRingCaption(90, 90), "Goal met");
    EXPECT_EQ(focusRingCaption(10, 0), "of 90m");
    EXPECT_EQ(focusRingCaption(90, 0), "Goal met");
    EXPECT_EQ(scoreRingCaption(0), "of 100");
    EXPECT_EQ(scoreRingCaption(99), "of 100");
    EXPECT_EQ(scoreRingCaption(100), "Peak");
}

// The badge's turn and the dot's pulse run only while there is something to see: from the moment
// they are shown, for a bounded run (then at rest), once more when the pointer comes over them,
// never while the window is minimised or hidden.
TEST(DashboardCards, BadgeAndDotMoveOnlyWhileShownAndForABoundedRun) {
    ui::MediaInfo::instance().setAnimationsEnabled(true);
    QWidget window;
    auto* l = new QVBoxLayout(&window);
    auto* badge = new WrapStatusBadge();
    auto* bar = new ActiveStatusBar();
    l->addWidget(badge);
    l->addWidget(bar);
    StatusBarView view{
        .title = "1 rule enforcing now", .subtitle = "1 blocked", .color = 0xFFE5484D, .pulsing = true};
    bar->setView(view);
    EXPECT_FALSE(badge->spinning());
    EXPECT_FALSE(bar->pulseRunning());

    window.show();
    EXPECT_TRUE(badge->spinning());
    EXPECT_TRUE(bar->pulseRunning());

    window.showMinimized();
    EXPECT_FALSE(badge->spinning());
    EXPECT_FALSE(bar->pulseRunning());
    window.showNormal();
    EXPECT_TRUE(badge->spinning());
    EXPECT_TRUE(bar->pulseRunning());

    // Each run ends by itself: one turn of the badge, three pulses of the dot; then both rest.
    for (QObject* owner : {static_cast<QObject*>(badge), static_cast<QObject*>(bar)}) {
        auto* a = owner->findChild<QVariantAnimation*>();
        ASSERT_NE(a, nullptr);
        ASSERT_GT(a->totalDuration(), 0);
        a->setCurrentTime(a->totalDuration());
    }
    EXPECT_FALSE(badge->spinning());
    EXPECT_EQ(badge->angle(), 0);
    EXPECT_FALSE(bar->pulseRunning());
    EXPECT_TRUE(bar->pulsing());  // the steady glow

    // The pointer over them moves them again; the same pulsing view does not.
    bar->setView(view);
    EXPECT_FALSE(bar->pulseRunning());
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QCoreApplication::sendEvent(badge, &enter);
    QCoreApplication::sendEvent(bar, &enter);
    EXPECT_TRUE(badge->spinning());
    EXPECT_TRUE(bar->pulseRunning());
    // A pointer left resting over them does not keep them moving: the run ends as any other.
    for (QWidget* w : {static_cast<QWidget*>(badge), static_cast<QWidget*>(bar)}) {
        w->setAttribute(Qt::WA_UnderMouse);
        auto* a = w->findChild<QVariantAnimation*>();
        a->setCurrentTime(a->totalDuration());
    }
    EXPECT_FALSE(badge->spinning()) << "the badge turns on under a resting pointer";
    EXPECT_FALSE(bar->pulseRunning()) << "the dot pulses on under a resting pointer";
    QCoreApplication::sendEvent(bar, &enter);
    EXPECT_TRUE(bar->pulseRunning());

    // A status that stops pulsing stops the dot; hiding the window stops the badge.
    view.pulsing = false;
    bar->setView(view);
    EXPECT_FALSE(bar->pulseRunning());
    window.hide();
    EXPECT_FALSE(badge->spinning());
    // A status that starts pulsing while hidden waits for the bar to be shown.
    view.pulsing = true;
    bar->setView(view);
    EXPECT_FALSE(bar->pulseRunning());
    window.show();
    EXPECT_TRUE(bar->pulseRunning());
}

FocusRule windowRule(std::string id, std::int64_t start, std::int64_t end, std::vector<std::string> apps) {
    FocusRule r;
    r.id = std::move(id);
    r.name = "Morning";
    r.startMinutes = start;
    r.endMinutes = end;
    r.apps = std::move(apps);
    r.createdAt = DateTime::local(2026, 3, 1);
    r.updatedAt = r.createdAt;
    return r;
}

class DashboardTest : public ProviderPageTest {
  protected:
    void SetUp() override {
        media().setAnimationsEnabled(false);
        TopAppsToday::resetCacheForTests();
        env_ = std::make_unique<ProviderEnv>(DateTime::local(2026, 3, 11, 10, 0));  // a Wednesday
        channel_ = std::make_unique<AppsChannel>();
        channel_->installed = {{{"packageName", "game.exe"}, {"name", "Game Center"}, {"iconBase64", ""}},
                               {{"packageName", "chat.exe"}, {"name", "Chat"}, {"iconBase64", ""}},
                               {{"packageName", "code.exe"}, {"name", "Code"}, {"iconBase64", ""}}};
        loadStateObjects();
    }

    void TearDown() override {
        close();
        stopStateObjects([] { return DashboardScreen::outstandingWork() == 0; });
        channel_.reset();
        env_.reset();
        TopAppsToday::resetCacheForTests();
        media().setAnimationsEnabled(true);
    }

    static ui::MediaInfo& media() { return ui::MediaInfo::instance(); }

    void open(QSize size, bool light = true) {
        close();
        openRouted(
            size, light, QStringLiteral("/dashboard"),
            [this] {
                screen_ = new DashboardScreen(*focus_, *users_, *rules_);
                return screen_.data();
            },
            {"/insights", "/streak-history", "/profile", "/rules", "/focus", "/settings", "/focus-pools",
             "/focus-wrap"});
        settle([this] { return screen_ && DashboardScreen::outstandingWork() == 0; });
        ASSERT_TRUE(screen_);
    }

    void close() {
        closeRouted(QStringLiteral("/insights"),
                    [this] { return !screen_ && DashboardScreen::outstandingWork() == 0; });
    }

    QString location() const { return router_->location(); }

    void setProfile(std::vector<std::string> blocked) {
        UserSettingsUpdate u;
        u.blockedApps = std::move(blocked);
        runSync(users_->updateSettings(*env_->storage, u));
    }

    std::vector<FocusSessionModel> ruleSessions() const {
        std::vector<FocusSessionModel> out;
        for (const auto& s : env_->database->getFocusSessions(1000))
            if (isRuleGeneratedFocusSession(s)) out.push_back(s);
        return out;
    }

    // The narrow layout's cards enter one after another.
    void waitForEntrance() {
        settle([this] {
            for (auto* f : window_->findChildren<TavixFadeSlideIn*>())
                if (!f->finished() && f->value() < 1) return false;
            return true;
        });
    }

    void shot(const QString& name) {
        waitForEntrance();
        QTest::qWait(30);
        settle();
        EXPECT_TRUE(testsupport::saveShot(window_.get(), QStringLiteral("dashboard"), name));
    }

    std::unique_ptr<AppsChannel> channel_;
    QPointer<DashboardScreen> screen_;
};

TEST_F(DashboardTest, LayoutSwitchesAtNineHundredPixels) {
    for (int width : {899, 900}) {
        open({width, 800});
        const bool wide = width >= 900;
        EXPECT_EQ(screen_->wideLayout(), wide) << width;
        EXPECT_EQ(screen_->topApps() != nullptr, !wide) << width;
        waitForEntrance();
        QWidget* row = screen_->focusRow();
        QWidget* xp = screen_->xpCard();
        ASSERT_TRUE(row && xp);
        const QPoint r = row->mapTo(window_.get(), QPoint(0, 0));
        const QPoint x = xp->mapTo(window_.get(), QPoint(0, 0));
        if (wide) {
            EXPECT_GT(x.x(), r.x() + row->width() - 1) << "the level card stands beside the rings";
            EXPECT_EQ(x.y(), r.y());
        } else {
            EXPECT_GE(x.y(), r.y() + row->height()) << "the level card stands under the rings";
            EXPECT_GE(screen_->topApps()->mapTo(window_.get(), QPoint(0, 0)).y(), x.y() + xp->height());
        }
    }
    // A resize across the line rebuilds the body in the other layout.
    window_->resize(899, 800);
    ui::MediaInfo::broadcast(window_.get());
    settle();
    EXPECT_FALSE(screen_->wideLayout());
    EXPECT_NE(screen_->topApps(), nullptr);
}

TEST_F(DashboardTest, StreakNoticesShowOnceFreezeFirst) {
    PreferencesStore* prefs = StorageService::preferences();
    runSync(prefs->setInt("pending_streak_celebration", 7));
    runSync(prefs->setInt("pending_streak_freeze_used", 1));
    open({1280, 720});
    settle([this] { return screen_->shownNotices().size() == 2; });
    EXPECT_EQ(screen_->shownNotices(),
              (QStringList{QStringLiteral("Streak freeze used. Your chain stays active. 1 left."),
                           QStringLiteral("🔥 7-day streak! Keep the chain alive.")}));
    EXPECT_FALSE(prefs->getInt("pending_streak_celebration"));
    EXPECT_FALSE(prefs->getInt("pending_streak_freeze_used"));
    open({1280, 720});
    EXPECT_TRUE(screen_->shownNotices().isEmpty());
}

TEST_F(DashboardTest, RefreshLogsPastRuleWindowsAndScoresThem) {
    runSync(rules_->addRule(windowRule("r1", 8 * 60, 9 * 60, {"game.exe"})));
    settle();
    open({1280, 720});
    settle([this] { return !ruleSessions().empty(); });
    const auto stored = ruleSessions();
    ASSERT_FALSE(stored.empty());
    // Today's window and the earlier days' since the rule was made, none twice.
    std::set<std::string> ids;
    for (const auto& s : stored) ids.insert(s.id);
    EXPECT_EQ(ids.size(), stored.size());
    EXPECT_TRUE(std::any_of(stored.begin(), stored.end(),
                            [](const auto& s) { return s.startedAt == DateTime::local(2026, 3, 11, 8, 0); }));
    // The focus state has not reloaded today's sessions: the window counts as protected, once.
    EXPECT_EQ(screen_->focusToday(), 60);
    EXPECT_EQ(screen_->score(), 25);
    EXPECT_TRUE(screen_->statusBar()->isVisibleTo(window_.get()));
    EXPECT_EQ(screen_->statusBar()->view().title, "Rules standing by");
    EXPECT_EQ(screen_->statusBar()->view().subtitle, "1 app covered  ·  60m blocked today");
    // Once the focus state holds the stored rule session, the score stays the same (logged, not twice).
    runSync(focus_->loadTodaySessions(*env_->database));
    settle();
    EXPECT_EQ(screen_->focusToday(), 60);
    EXPECT_EQ(screen_->score(), 25);
}

TEST_F(DashboardTest, VacationLogsNoRuleWindowsButRunsTheStreakStep) {
    runSync(rules_->addRule(windowRule("r1", 8 * 60, 9 * 60, {"game.exe"})));
    runSync(rules_->startVacation(2));
    settle();
    open({1280, 720});
    settle([this] { return users_->user().lastActiveDate.has_value(); });
    EXPECT_TRUE(ruleSessions().empty());
    EXPECT_TRUE(users_->user().lastActiveDate.has_value());
    EXPECT_EQ(screen_->statusBar()->view().title, "Rules on a break");
    EXPECT_FALSE(screen_->statusBar()->pulsing());
}

TEST_F(DashboardTest, DistractingMinutesReloadEveryThirtySeconds) {
    // No distracting or blocked apps: the device is not asked.
    open({1280, 720});
    EXPECT_EQ(channel_->count("getUsageToday"), 0);
    EXPECT_EQ(screen_->distractingMinutes(), 0);

    setProfile({"Game.exe"});
    channel_->usageJson = R"({"game.exe":{"opens":3,"seconds":2700},"chat.exe":{"opens":1,"seconds":900}})";
    open({1280, 720});
    settle([this] { return screen_->distractingMinutes() == 45; });
    EXPECT_EQ(screen_->distractingMinutes(), 45);
    channel_->usageJson = R"({"game.exe":{"opens":4,"seconds":3660}})";
    env_->timers.jump(30s, [] { return DashboardScreen::outstandingWork() == 0; });
    settle([this] { return screen_->distractingMinutes() == 61; });
    EXPECT_EQ(screen_->distractingMinutes(), 61);
    // Two completed sessions today: base 50, less 30 for 61 minutes.
    FocusSessionModel a;
    a.id = "a";
    a.startedAt = DateTime::local(2026, 3, 11, 7, 0);
    a.completedAt = a.startedAt.plusMinutes(25);
    a.wasCompleted = true;
    FocusSessionModel b = a;
    b.id = "b";
    b.startedAt = DateTime::local(2026, 3, 11, 8, 0);
    b.completedAt = b.startedAt.plusMinutes(25);
    runSync(env_->database->insertFocusSession(a));
    runSync(env_->database->insertFocusSession(b));
    runSync(focus_->loadTodaySessions(*env_->database));
    settle();
    EXPECT_EQ(screen_->score(), 20);
    EXPECT_EQ(screen_->focusRow()->scoreRing()->centreText(), QStringLiteral("20"));
}

TEST_F(DashboardTest, CardsLeadToTheirRoutes) {
    open({390, 844});
    click(screen_->streakStrip());
    EXPECT_EQ(location(), QStringLiteral("/streak-history"));
    open({390, 844});
    click(screen_->topRail()->insightsButton());
    EXPECT_EQ(location(), QStringLiteral("/insights"));
    open({390, 844});
    settle([this] { return screen_->topApps() && screen_->topApps()->loaded(); });
    ASSERT_TRUE(screen_->topApps()->loaded());
    EXPECT_EQ(screen_->topApps()->totalText(), QStringLiteral("0m"));
    EXPECT_TRUE(screen_->topApps()->list()->showsEmptyText());
}

// Where the window repaints, in its own coordinates, from the paint events of its widgets.
class PaintedArea : public QObject {
  public:
    explicit PaintedArea(QWidget* window) : window_(window) { qApp->installEventFilter(this); }
    ~PaintedArea() override { qApp->removeEventFilter(this); }
    QRegion region;
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint && o->isWidgetType()) {
            auto* w = static_cast<QWidget*>(o);
            if (w->window() == window_)
                region += static_cast<QPaintEvent*>(e)->region().translated(w->mapTo(window_, QPoint(0, 0)));
        }
        return false;
    }

  private:
    QWidget* window_;
};

QRect inWindow(const QWidget* w) {
    return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size());
}

// A running session notifies every second: the status bar counts down in its title, and the
// window repaints only that line; a whole minute later the figures that grow with it follow.
TEST_F(DashboardTest, TheSessionCardCountsDownRepaintingOnlyItsTitle) {
    open({1280, 720});
    focus_->setFocusDuration(25);
    focus_->setFocusBlockMinutes(25);
    runSync(focus_->startSession({"game.exe"}, {}, 5, *env_->database, "balanced"));
    auto quiet = [this] { return DashboardScreen::outstandingWork() == 0 && focus_->backgroundWork() == 0; };
    settle(quiet);
    ActiveStatusBar* bar = screen_->statusBar();
    ASSERT_TRUE(bar->isVisible());
    ASSERT_EQ(bar->view().title, "Focus · 25:00");
    auto* title = bar->findChild<ui::PlainText*>(QStringLiteral("statusTitle"));
    ASSERT_NE(title, nullptr);
    for (const char* expected : {"Focus · 24:59", "Focus · 24:58"}) {
        PaintedArea painted(window_.get());
        env_->timers.advance(1s, quiet);
        settle([&] { return quiet() && !painted.region.isEmpty(); });
        settle(quiet);
        EXPECT_EQ(bar->view().title, expected);
        EXPECT_EQ(title->text(), QString::fromUtf8(expected));
        const QRegion outside = painted.region - inWindow(title);
        EXPECT_TRUE(outside.isEmpty()) << "repainted beyond the title: " << outside.boundingRect().x() << ","
                                       << outside.boundingRect().y() << " " << outside.boundingRect().width()
                                       << "x" << outside.boundingRect().height() << " (title at "
                                       << inWindow(title).x() << "," << inWindow(title).y() << ")";
    }
    // A minute on, the focus ring counts the session's first minute.
    const QString before = screen_->focusRow()->focusRing()->centreText();
    env_->timers.advance(58s, quiet);
    settle(quiet);
    EXPECT_EQ(bar->view().title, "Focus · 24:00");
    EXPECT_NE(screen_->focusRow()->focusRing()->centreText(), before) << "the ring did not count the minute";
    runSync(focus_->abandonSession(*env_->database, "balanced"));
    settle(quiet);
}

// A kept dashboard hears nothing while another page shows, and shows the state of the moment when
// it comes back.
TEST_F(DashboardTest, AKeptDashboardShowsWhatChangedWhileAway) {
    open({1280, 720});
    QPointer<DashboardScreen> first = screen_;
    router_->go(QStringLiteral("/insights"));
    settle([this] { return DashboardScreen::outstandingWork() == 0; });
    runSync(focus_->startSession({"game.exe"}, {}, 5, *env_->database, "balanced"));
    settle([this] { return focus_->backgroundWork() == 0; });
    router_->go(QStringLiteral("/dashboard"));
    settle([this] { return screen_ && screen_->isVisible() && DashboardScreen::outstandingWork() == 0; });
    ASSERT_TRUE(screen_);
    EXPECT_TRUE(screen_->statusBar()->isVisible()) << "kept: " << (first == screen_);
    EXPECT_TRUE(screen_->statusBar()->view().title.rfind("Focus · ", 0) == 0) << screen_->statusBar()->view().title;
    runSync(focus_->abandonSession(*env_->database, "balanced"));
    settle([this] { return focus_->backgroundWork() == 0; });
}

// Hidden, neither the distracting minutes nor "Where your time went" ask the device on their 30 s
// timers; shown again, both read the usage of the moment at once.
TEST_F(DashboardTest, AHiddenDashboardAsksTheDeviceNothingAndCatchesUpWhenShown) {
    setProfile({"game.exe"});
    channel_->usageJson = R"({"game.exe":{"opens":3,"seconds":2700}})";
    open({390, 844});
    settle([this] {
        return screen_->distractingMinutes() == 45 && screen_->topApps() && screen_->topApps()->loaded();
    });
    ASSERT_EQ(screen_->topApps()->totalText(), QStringLiteral("45m"));
    auto quiet = [] { return DashboardScreen::outstandingWork() == 0; };
    settle(quiet);
    window_->hide();
    channel_->usageJson = R"({"game.exe":{"opens":4,"seconds":3660}})";
    const int asked = channel_->count("getUsageToday");
    env_->timers.jump(30s, quiet);
    env_->timers.jump(30s, quiet);
    settle(quiet);
    EXPECT_EQ(channel_->count("getUsageToday"), asked) << "a hidden dashboard read the usage";
    EXPECT_EQ(screen_->distractingMinutes(), 45);

    window_->show();
    settle([this] {
        return screen_->distractingMinutes() == 61 && screen_->topApps()->totalText() == QStringLiteral("1h 1m");
    });
    EXPECT_EQ(screen_->distractingMinutes(), 61) << "not read again when shown";
    EXPECT_EQ(screen_->topApps()->totalText(), QStringLiteral("1h 1m")) << "not read again when shown";
}

TEST_F(DashboardTest, TopAppsListsInstalledAppsAndKeepsTheLastResult) {
    setProfile({"game.exe"});
    channel_->usageJson =
        R"({"game.exe":{"opens":3,"seconds":3000},"code.exe":{"opens":1,"seconds":1200},)"
        R"("unknown.exe":{"opens":1,"seconds":999},"chat.exe":{"opens":1,"seconds":0}})";
    open({390, 844});
    settle([this] { return screen_->topApps() && screen_->topApps()->loaded(); });
    TopAppsToday* apps = screen_->topApps();
    ASSERT_TRUE(apps->loaded());
    // A program without a desktop entry counts too, by its exe name (its time was left out, so the
    // card could say 0m on a day of use); a zero entry is not listed.
    EXPECT_EQ(apps->totalText(), QStringLiteral("1h 26m"));
    ASSERT_EQ(apps->list()->shown().size(), 3u);
    EXPECT_EQ(apps->list()->shown()[0].name, QStringLiteral("Game Center"));
    EXPECT_TRUE(apps->list()->shown()[0].isDistracting);
    EXPECT_FALSE(apps->list()->shown()[1].isDistracting);
    EXPECT_EQ(apps->list()->shown()[2].name, QStringLiteral("unknown"));
    // A later visit shows the kept result before its own load ends.
    channel_->usageJson = "{}";
    TopAppsToday second(*users_);
    EXPECT_TRUE(second.loaded());
    EXPECT_EQ(second.totalText(), QStringLiteral("1h 26m"));
    settle([&] { return second.totalText() == QStringLiteral("0m"); });
}

TEST_F(DashboardTest, Screenshots) {
    for (const bool light : {true, false}) {
        for (QSize size : {QSize(1280, 720), QSize(1366, 768), QSize(640, 844), QSize(390, 844)}) {
            open(size, light);
            shot(QStringLiteral("dashboard_new_%1_%2x%3")
                     .arg(light ? "light" : "dark")
                     .arg(size.width())
                     .arg(size.height()));
        }
    }
    // A busy week: a streak, rules enforced by the guard, sessions today, time in distracting apps.
    env_->service.setState(platform::ServiceState::Running);
    setProfile({"game.exe"});
    runSync(env_->storage->setCurrentStreak(12));
    runSync(env_->storage->setLongestStreak(21));
    runSync(env_->storage->setTotalXP(2450));
    runSync(users_->loadUser(*env_->storage));
    runSync(rules_->addRule(windowRule("r1", 8 * 60, 9 * 60, {"game.exe", "chat.exe"})));
    runSync(rules_->addRule(windowRule("r2", 9 * 60 + 30, 12 * 60, {"game.exe"})));
    for (int i = 0; i < 2; ++i) {
        FocusSessionModel s;
        s.id = "busy" + std::to_string(i);
        s.startedAt = DateTime::local(2026, 3, 11, 6 + i, 0);
        s.completedAt = s.startedAt.plusMinutes(25);
        s.durationMinutes = 25;
        s.wasCompleted = true;
        runSync(env_->database->insertFocusSession(s));
    }
    runSync(focus_->loadTodaySessions(*env_->database));
    channel_->usageJson = R"({"game.exe":{"opens":3,"seconds":2100},"code.exe":{"opens":9,"seconds":7260},)"
                          R"("chat.exe":{"opens":5,"seconds":1500}})";
    settle();
    for (const bool light : {true, false}) {
        for (QSize size : {QSize(1280, 720), QSize(390, 844)}) {
            // Start without the run's kept result, so the picture shows this week's usage.
            TopAppsToday::resetCacheForTests();
            open(size, light);
            settle([this] { return !screen_->topApps() || screen_->topApps()->loaded(); });
            shot(QStringLiteral("dashboard_busy_%1_%2x%3")
                     .arg(light ? "light" : "dark")
                     .arg(size.width())
                     .arg(size.height()));
        }
    }
}

// The cards of the overview keep their gaps at the app's text scale for each width, in both themes:
// the focus card, the level card and (in the narrow layout) the top apps never touch.
TEST_F(DashboardTest, CardsKeepTheirGapsAtEverySize) {
    struct ResetScale {
        ~ResetScale() {
            media().setTextScale(1.0);
            media().setAnimationsEnabled(false);
        }
    } resetScale;
    // The narrow layout's cards enter one after another, as they do for the user.
    media().setAnimationsEnabled(true);
    for (const bool light : {true, false}) {
        for (QSize size : {QSize(1280, 720), QSize(1366, 768), QSize(640, 844)}) {
            const QString tag = QStringLiteral("%1_%2x%3").arg(light ? "light" : "dark").arg(size.width()).arg(size.height());
            SCOPED_TRACE(tag.toStdString());
            media().setTextScale(appTextScale(1.0, size.width()));
            open(size, light);
            waitForEntrance();
            settle();
            auto placed = [this](const QWidget* w) { return QRect(w->mapTo(window_.get(), QPoint()), w->size()); };
            QWidget* focusCard = screen_->findChild<QWidget*>(QStringLiteral("focusScoreCard"));
            ASSERT_NE(focusCard, nullptr);
            ASSERT_NE(screen_->xpCard(), nullptr);
            QList<QRect> cards{placed(focusCard), placed(screen_->xpCard())};
            if (screen_->topApps()) cards << placed(screen_->topApps());
            for (int i = 0; i + 1 < cards.size(); ++i) {
                const QRect a = cards[i], b = cards[i + 1];
                const bool sideBySide = b.left() > a.right();
                const int gap = sideBySide ? b.left() - a.right() - 1 : b.top() - a.bottom() - 1;
                EXPECT_GE(gap, 12) << "cards " << i << " and " << i + 1 << (sideBySide ? " side by side" : " one above the other");
            }
            shot(QStringLiteral("dashboard_gaps_") + tag);
        }
    }
}

// What the dashboard shows of the day and of the account: the two rings, the streak strip and
// the level card, as the user reads them.
struct DashboardFigures {
    QString focus, score;
    QStringList streak;
    QString level, xp;
    bool operator==(const DashboardFigures&) const = default;
};

std::ostream& operator<<(std::ostream& os, const DashboardFigures& f) {
    return os << "focus " << f.focus.toStdString() << ", score " << f.score.toStdString() << ", streak "
              << f.streak.join(QLatin1Char('/')).toStdString() << ", " << f.level.toStdString() << ", "
              << f.xp.toStdString();
}

// The dashboard across a restart of the app on the same store files, after histories of several
// kinds: what it showed before the app ended, it shows again when nothing happened between.
class DashboardRestartTest : public DashboardTest {
  protected:
    std::function<bool()> idle() {
        return [this] {
            return DashboardScreen::outstandingWork() == 0 && focus_->backgroundWork() == 0 &&
                   users_->backgroundWork() == 0 && rules_->backgroundWork() == 0;
        };
    }

    // The app's start-up: the profile, the rules, today's sessions and a running session's snapshot.
    void start() {
        users_ = std::make_unique<UserProvider>();
        rules_ = std::make_unique<FocusRulesProvider>();
        focus_ = std::make_unique<FocusProvider>();
        runSync(users_->loadUser(*env_->storage));
        runSync(rules_->init());
        runSync(focus_->loadTodaySessions(*env_->database));
        runSync(focus_->restoreActiveSession(*env_->storage, *env_->database));
        settle(idle());
    }

    // The app ends and starts again: every store is closed and opened again from its file.
    void restart() {
        close();
        settle(idle());
        focus_.reset();
        rules_.reset();
        users_.reset();
        if (PreferencesStore* prefs = StorageService::preferences()) runSync(prefs->flush());
        BoxStore::instance().closeAllForTests();
        StorageService::resetForTests();
        TavixDeviceControlService::resetForTests();
        runSync(initializeHiveStorage());
        runSync(openHiveBoxes());
        env_->storage = runSync(StorageService::getInstance());
        env_->database = runSync(DatabaseService::getInstance());
        start();
    }

    // A session run in the focus state from its start to its end (or abandoned after 5 minutes),
    // rewarded as the completion view does.
    void runSession(std::int64_t minutes, bool complete = true) {
        focus_->setFocusDuration(minutes);
        focus_->setFocusBlockMinutes(minutes);
        runSync(focus_->startSession({"game.exe"}, {}, 5, *env_->database, "balanced"));
        settle(idle());
        ASSERT_EQ(focus_->state(), FocusState::running);
        if (!complete) {
            env_->timers.advance(5min, idle());
            runSync(focus_->abandonSession(*env_->database, "balanced"));
            settle(idle());
            return;
        }
        for (int i = 0; i < 100 && focus_->state() == FocusState::running; ++i) env_->timers.advance(1min, idle());
        ASSERT_EQ(focus_->state(), FocusState::completed);
        runSync(users_->awardCompletedSession(focus_->session()->id, 30, *env_->storage));
        runSync(focus_->finishCompletedSession());
        settle(idle());
    }

    void storeSession(const std::string& id, DateTime start, std::int64_t minutes) {
        FocusSessionModel s;
        s.id = id;
        s.startedAt = start;
        s.durationMinutes = minutes;
        s.completedAt = start.plusMinutes(minutes);
        s.wasCompleted = true;
        s.xpEarned = 30;
        runSync(env_->database->insertFocusSession(s));
    }

    DashboardFigures figures() {
        open({1280, 720});
        settle(idle());
        auto* xp = qobject_cast<XpLevelCard*>(screen_->xpCard());
        EXPECT_NE(xp, nullptr);
        return {screen_->focusRow()->focusRing()->centreText(), screen_->focusRow()->scoreRing()->centreText(),
                screen_->streakStrip()->values(), xp ? xp->levelLine()->text() : QString(),
                xp ? xp->xpLine()->text() : QString()};
    }
};

TEST_F(DashboardRestartTest, FiguresAreTheSameAfterARestartWithNothingDone) {
    const DateTime morning = DateTime::local(2026, 3, 11, 10, 0);  // a Wednesday
    struct History {
        const char* what;
        std::function<void()> before;  // stored before the app starts
        std::function<void()> during;  // done in the running app
        int score;                      // 25 a completed session or protected period, 100 from four
    };
    const std::vector<History> histories{
        {"new account", {}, {}, 0},
        {"a few sessions today", {},
         [this] {
             runSession(25);
             runSession(50);
             runSession(25, false);
         },
         50},
        {"sessions on earlier days",
         [this, morning] {
             storeSession("mon", morning - std::chrono::hours(48), 25);
             storeSession("tue", morning - std::chrono::hours(24), 45);
         },
         [this] { runSession(25); }, 25},
        {"a streak",
         [this, morning] {
             runSync(env_->storage->setCurrentStreak(6));
             runSync(env_->storage->setLongestStreak(9));
             runSync(env_->storage->setStreakFreezesRemaining(1));
             runSync(env_->storage->setLastActiveDate(morning - std::chrono::hours(24)));
             runSync(env_->storage->setTotalXP(1200));
             storeSession("tue", morning - std::chrono::hours(24), 45);
         },
         [this] { runSession(25); }, 25},
        {"rule windows earlier today and now", {},
         [this] {
             runSync(rules_->addRule(windowRule("early", 7 * 60, 8 * 60, {"game.exe"})));
             runSync(rules_->addRule(windowRule("now", 9 * 60 + 30, 12 * 60, {"chat.exe"})));
             settle(idle());
             runSession(25);
         }, 75},
        {"a rule made inside its window while the dashboard is open", {},
         [this] {
             open({1280, 720});
             FocusRule rule = windowRule("made-now", 9 * 60, 13 * 60, {"game.exe"});
             rule.createdAt = DateTime::now() - 400'123us;  // finer than the stored milliseconds
             runSync(rules_->addRule(rule));
             settle(idle());
             runSession(25);
             env_->timers.advance(3min, idle());
             runSession(25, false);
         }, 50},
        {"sessions before midnight, read after it",
         [this] { storeSession("tue", DateTime::local(2026, 3, 10, 9, 0), 45); },
         [this] {
             env_->clock.set(DateTime::local(2026, 3, 11, 23, 0));
             runSession(25);
             runSession(25);
             env_->timers.advance(20min, idle());
         }, 0},
    };
    for (const History& h : histories) {
        SCOPED_TRACE(h.what);
        TearDown();
        SetUp();
        if (h.before) h.before();
        restart();
        if (h.during) h.during();
        const DashboardFigures shown = figures();
        EXPECT_EQ(shown.score, QString::number(h.score));
        restart();
        EXPECT_EQ(figures(), shown);
    }
}

}  // namespace
}  // namespace tavix
