// The focus screen end to end, offscreen: a router with the screen and a stand-in app picker, the
// real preferences store and boxes, a manual clock, the fake device-control channel, and a slow AI.
#include <gtest/gtest.h>

#include <qcoro/qcorosignal.h>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <source_location>

#include "app/models/block_challenge.h"
#include "app/providers/focus_logic.h"
#include "app/providers/focus_provider.h"
#include "app/providers/focus_rules_provider.h"
#include "app/providers/user_provider.h"
#include "app/screens/common/challenge_sheet.h"
#include "app/screens/common/friction_countdown_page.h"
#include "app/screens/common/permission_gate_sheet.h"
#include "app/screens/common/program_picker.h"
#include "app/screens/common/sheet_kit.h"
#include "app/screens/focus/completed_view.h"
#include "app/screens/focus/completion_anticipation.h"
#include "app/screens/focus/focus_screen.h"
#include "app/screens/focus/focus_widgets.h"
#include "app/screens/focus/live_view.h"
#include "app/screens/focus/session_length_hero.h"
#include "app/screens/focus/setup_flow_pages.h"
#include "app/screens/focus/setup_view.h"
#include "app/screens/focus/timer_blocked_apps_section.h"
#include "app/screens/focus/timer_plan_card.h"
#include "app/services/ai/ai_service.h"
#include "app/services/enforcement/enforcement_coordinator.h"
#include "app/theme/app_theme.h"
#include "app/theme/colors.h"
#include "app/widgets/buttons.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/obsidian_scaffold.h"
#include "app/widgets/text_field.h"
#include "engine/binary_messenger.h"
#include "engine/ui/media.h"
#include "engine/ui/overlay_host.h"
#include "engine/ui/router.h"
#include "platform/paths.h"
#include "tests/app/providers/provider_env.h"
#include "tests/app/ui/a11y_support.h"
#include "tests/support/answering_guard.h"
#include "tests/support/screenshot_dir.h"
#include "tests/support/scripted_channel_plugin.h"

namespace tavix {
namespace {

using namespace providertest;
using namespace std::chrono_literals;

// Answers the reflection question and the classification only after 400 ms, past the screen's
// (scaled) limits.
class SlowAi : public LocalAiService {
  public:
    int running = 0;
    QCoro::Task<std::string> generateFocusReviewQuestion(std::int64_t, std::vector<std::string>,
                                                         std::optional<std::string>) override {
        ++running;
        co_await sleep();
        --running;
        co_return std::string("Late question");
    }
    QCoro::Task<FocusReviewClassification> classifyFocusReviewAnswer(std::string answer, std::int64_t,
                                                                     std::string,
                                                                     std::optional<std::string>) override {
        ++running;
        co_await sleep();
        --running;
        co_return FocusReviewClassification{"Learning", answer, 0.9, true};
    }
    QCoro::Task<std::optional<std::string>> generateFocusRoast(std::string, std::string,
                                                               std::optional<std::string>) override {
        co_return std::nullopt;
    }

  private:
    static QCoro::Task<> sleep() {
        ui::Promise<bool> done;
        QTimer::singleShot(400, [done] { done.complete(true); });
        ui::Future<bool> f = done.future();
        co_await f;
    }
};

template <typename T>
T* find(QWidget& root, const QString& name) {
    for (T* w : root.findChildren<T*>(name)) {
        if (w->isVisible()) return w;
    }
    return nullptr;
}

TavixButton* button(QWidget& root, const QString& label) {
    for (auto* b : root.findChildren<TavixButton*>()) {
        if (b->label() == label && b->isVisible()) return b;
    }
    return nullptr;
}

QStringList texts(QWidget* root) {
    QStringList out;
    for (auto* t : root->findChildren<ui::PlainText*>()) out << t->text();
    return out;
}

OnboardingProfile profileOf(const std::string& mode) {
    OnboardingProfile p;
    p.disciplineMode = mode;
    return p;
}

class FocusScreenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        media().setTimeScale(0.01);
        media().setAnimationsEnabled(false);
        env_ = std::make_unique<ProviderEnv>();
        AiService::setInstance(&ai_);
        users_ = std::make_unique<UserProvider>();
        rules_ = std::make_unique<FocusRulesProvider>();
        focus_ = std::make_unique<FocusProvider>();
        runSync(users_->loadUser(*env_->storage));
        FocusScreenHooks::instance().random = [](int) { return 0; };

        Theme::apply(&window_, light() ? AppTheme::lightTheme() : AppTheme::darkTheme());
        window_.resize(windowSize());
        ui::MediaInfo::instance().watchWindow(&window_);
        auto* l = new QVBoxLayout(&window_);
        l->setContentsMargins(0, 0, 0, 0);
        router_ = std::make_unique<ui::Router>();
        router_->addRoute({QStringLiteral("/focus"), [this](const ui::RouteState&) -> QWidget* {
                               screen_ = new FocusScreen(*focus_, *users_, *rules_);
                               return screen_;
                           }});
        router_->addRoute({QStringLiteral("/app-picker"), [this](const ui::RouteState& s) -> QWidget* {
                               pickerLocation_ = s.location;
                               auto* w = new ObsidianScaffold(QStringLiteral("LAUNCHER"),
                                                              QStringLiteral("Manage Apps"));
                               w->setSubtitle(QStringLiteral("Block apps or add a friction delay."));
                               w->setObjectName(QStringLiteral("pickerStub"));
                               ++pickerOpens_;
                               return w;
                           }});
        router_->addRoute({QStringLiteral("/dashboard"), [](const ui::RouteState&) -> QWidget* {
                               auto* w = new QWidget();
                               w->setObjectName(QStringLiteral("dashboardStub"));
                               return w;
                           }});
        l->addWidget(router_->view());
        ui::OverlayHost::install(&window_);
        router_->go(QStringLiteral("/focus"));
        window_.show();
        // The main shell's part: hand the focus source to the coordinator on every change.
        QObject::connect(focus_.get(), &FocusProvider::changed, [this] {
            const bool session =
                focus_->state() == FocusState::running || focus_->state() == FocusState::paused;
            const bool blocking = session && focus_->phase() == FocusPhase::focus;
            fireAndForget(EnforcementCoordinator::instance().updateFocus(
                              blocking, blocking ? focus_->sessionBlockedApps() : std::vector<std::string>{},
                              blocking ? focus_->sessionBlockedSites() : std::vector<std::string>{},
                              focus_->bypassMinutes(), focus_->disciplineMode(), std::string("focus"),
                              session, std::nullopt),
                          "[Test] shell");
        });
        settle();
    }
    void TearDown() override {
        settle([this] {
            return ai_.running == 0 && FocusScreen::outstandingWork() == 0 && focus_->backgroundWork() == 0 &&
                   users_->backgroundWork() == 0;
        });
        router_->go(QStringLiteral("/dashboard"));
        settle([this] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return !screen_;
        });
        router_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        FocusScreenHooks::instance() = {};
        focus_.reset();
        rules_.reset();
        users_.reset();
        AiService::setInstance(nullptr);
        env_.reset();
        media().setTimeScale(1.0);
        media().setAnimationsEnabled(true);
    }
    static ui::MediaInfo& media() { return ui::MediaInfo::instance(); }
    virtual bool light() const { return false; }
    virtual QSize windowSize() const { return {1280, 720}; }

    void waitFor(const std::function<bool()>& cond,
                 std::source_location at = std::source_location::current()) {
        settle(cond);
        ASSERT_TRUE(cond()) << "waited at line " << at.line();
    }
    void click(QWidget* w) {
        ASSERT_NE(w, nullptr);
        QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
        settle();
    }
    void setBlockedApps(std::vector<std::string> apps) {
        UserSettingsUpdate u;
        u.blockedApps = std::move(apps);
        runSync(users_->updateSettings(*env_->storage, u));
    }
    // Runs the session's phases to their ends, a few minutes at a time.
    void runToCompletion() {
        for (int i = 0; i < 200 && focus_->state() != FocusState::completed; ++i) {
            env_->timers.jump(std::chrono::minutes(6), [this] { return focus_->backgroundWork() == 0; });
        }
        ASSERT_EQ(focus_->state(), FocusState::completed);
        settle();
    }

    std::unique_ptr<ProviderEnv> env_;
    SlowAi ai_;
    std::unique_ptr<UserProvider> users_;
    std::unique_ptr<FocusRulesProvider> rules_;
    std::unique_ptr<FocusProvider> focus_;
    QWidget window_;
    std::unique_ptr<ui::Router> router_;
    QPointer<FocusScreen> screen_;
    int pickerOpens_ = 0;
    QString pickerLocation_;
};

TEST_F(FocusScreenTest, StartBreakRefusalCompletionAndReflection) {
    // A mode stored in another letter case is the strict mode.
    runSync(env_->storage->setDisciplineMode("Strict"));
    runSync(users_->loadUser(*env_->storage));
    setBlockedApps({"com.android.chrome"});  // another device's entry
    focus_->setFocusDuration(100);
    settle();
    ASSERT_TRUE(screen_);
    EXPECT_EQ(screen_->view(), FocusScreen::View::setup);
    EXPECT_EQ(screen_->setupView()->lengthHero()->summaryText(),
              "Runs as 4 rounds \u00b7 15m long break every 4th");

    // START SESSION with no list configured opens the picker first.
    click(screen_->setupView()->startButton());
    waitFor([this] { return find<QWidget>(window_, "pickerStub") != nullptr; });
    // The picker opens for the session: it says how many apps the session has and leads back.
    EXPECT_EQ(pickerLocation_, "/app-picker?for=focus");
    setBlockedApps({"com.android.chrome", "steam.exe", "discord.exe"});
    router_->pop();
    waitFor([this] { return find<QWidget>(window_, "setupComplete") != nullptr; });
    const QStringList dialog = texts(find<QWidget>(window_, "setupComplete"));
    EXPECT_TRUE(dialog.contains("Blocked apps ready")) << dialog.join("|").toStdString();
    EXPECT_TRUE(dialog.contains("2 apps will be restricted during this focus session."));
    click(button(window_, "CONTINUE"));

    // The 3-2-1 countdown closes itself and the session starts.
    waitFor([this] { return focus_->state() == FocusState::running; });
    waitFor([this] { return screen_->view() == FocusScreen::View::live; });
    EXPECT_EQ(focus_->disciplineMode(), "strict");
    EXPECT_EQ(users_->user().blockedApps,
              (std::vector<std::string>{"com.android.chrome", "steam.exe", "discord.exe"}));
    EXPECT_EQ(focus_->sessionBlockedApps(), (std::vector<std::string>{"steam.exe", "discord.exe"}));
    waitFor([this] {
        for (const auto& c : env_->channel.callsOf("syncEnforcement")) {
            auto apps = textListArg(c.arguments, "blockedApps");
            std::sort(apps.begin(), apps.end());
            if (boolArg(c.arguments, "focusSessionActive") == true &&
                apps == std::vector<std::string>{"discord.exe", "steam.exe"})
                return true;
        }
        return false;
    });
    LiveView* live = screen_->liveView();
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live->phaseTitle(), "FOCUS BLOCK 1 OF 4");
    ASSERT_NE(live->rail(), nullptr);
    EXPECT_EQ(live->rail()->summaryText(), "2 active");

    // END in strict during focus: the four refusal lines in order, then the fourth again.
    const QStringList expected = {
        "Ending now would make the excuse the final result. Strict mode refuses.",
        "Again? Repetition does not turn quitting into a strategy.",
        "You asked for accountability. This is the part where it stops being decorative.",
        "The exit stays locked. Reach the planned break and earn the decision.",
        "The exit stays locked. Reach the planned break and earn the decision."};
    for (const QString& line : expected) {
        click(live->endButton());
        waitFor([this] { return find<QWidget>(window_, "modeDenial") != nullptr; });
        const QStringList shown = texts(find<QWidget>(window_, "modeDenial"));
        EXPECT_TRUE(shown.contains("Strict mode says no"));
        EXPECT_TRUE(shown.contains(line + "\n\nReach the planned break before ending a Strict session."))
            << shown.join("|").toStdString();
        click(button(window_, "BACK TO WORK"));
        waitFor([this] { return find<QWidget>(window_, "modeDenial") == nullptr; });
    }
    EXPECT_EQ(focus_->state(), FocusState::running);

    // A requested break: the strict mode's 15 s friction countdown, then the challenge, then the
    // short break.
    click(live->primaryButton());
    BreakFrictionDelayPage* page = nullptr;
    waitFor(
        [&] { return (page = find<BreakFrictionDelayPage>(window_, "BreakFrictionDelayPage")) != nullptr; });
    EXPECT_EQ(page->remaining(), 15);
    env_->clock.advance(15s);
    page->tick();
    BlockChallengeSheet* sheet = nullptr;
    waitFor([&] { return (sheet = find<BlockChallengeSheet>(window_, "BlockChallengeSheet")) != nullptr; });
    ASSERT_NE(sheet->session(), nullptr);
    EXPECT_EQ(sheet->session()->difficulty(), ChallengeDifficulty::hard);
    sheet->answerField()->setText(QString::fromStdString(sheet->session()->challenge().answer));
    sheet->submit();
    waitFor([this] { return focus_->phase() == FocusPhase::shortBreak; });
    EXPECT_EQ(live->phaseTitle(), "SHORT BREAK");
    EXPECT_EQ(live->primaryButton()->label(), "PAUSE BREAK");
    // The break lifts the session's blocking: the rail shows its apps open, not blocked.
    EXPECT_TRUE(live->rail()->isAppOnBreak("steam.exe"));
    EXPECT_TRUE(live->rail()->isAppOnBreak("discord.exe"));
    EXPECT_EQ(live->rail()->summaryText(), "2 open - 5m left");

    // Completion: 30 XP once, also after the view is made again and after a restart.
    const std::int64_t xpBefore = users_->user().totalXP;
    runToCompletion();
    waitFor([this] { return screen_->view() == FocusScreen::View::completion; });
    CompletedView* done = screen_->completionView()->completed();
    waitFor([&] { return done->rewardsSettled() && users_->user().totalXP == xpBefore + 30; });
    waitFor([&] { return screen_->completionView()->hidden(); });
    const std::string sessionId = focus_->session()->id;
    EXPECT_EQ(env_->storage->preferences()->getBool("completed_focus_rewarded_" + sessionId), true);

    router_->go(QStringLiteral("/dashboard"));
    waitFor([this] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return !screen_;
    });
    router_->go(QStringLiteral("/focus"));
    waitFor([this] {
        return screen_ && screen_->completionView() &&
               screen_->completionView()->completed()->rewardsSettled();
    });
    settle([this] { return users_->backgroundWork() == 0; });
    EXPECT_EQ(users_->user().totalXP, xpBefore + 30);

    // A restart on the completed session (the app ended before the snapshot was dropped): new state
    // objects read the stores again.
    router_->go(QStringLiteral("/dashboard"));
    waitFor([this] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return !screen_;
    });
    settle([this] { return users_->backgroundWork() == 0 && focus_->backgroundWork() == 0; });
    focus::FocusSnapshot snap;
    snap.session = *focus_->session();
    snap.state = FocusState::completed;
    focus_ = std::make_unique<FocusProvider>();
    users_ = std::make_unique<UserProvider>();
    runSync(env_->storage->setActiveFocusSessionJson(focus::encodeSnapshot(snap)));
    runSync(users_->loadUser(*env_->storage));
    runSync(focus_->restoreActiveSession(*env_->storage, *env_->database));
    ASSERT_EQ(focus_->state(), FocusState::completed);
    router_->go(QStringLiteral("/focus"));
    waitFor([this] {
        return screen_ && screen_->completionView() &&
               screen_->completionView()->completed()->rewardsSettled();
    });
    settle([this] { return users_->backgroundWork() == 0; });
    EXPECT_EQ(users_->user().totalXP, xpBefore + 30);

    // The question falls back when the AI is too slow, and so does the classification.
    done = screen_->completionView()->completed();
    waitFor([&] { return !done->questionLoading(); });
    EXPECT_EQ(done->questionText(), "What did this session help you move forward?");
    waitFor([&] { return screen_->completionView()->hidden(); });
    done->answerField()->setPlainText("Wrote the  parser\nand its tests");
    click(done->saveButton());
    waitFor([this] { return focus_->state() == FocusState::idle; });
    waitFor([this] { return screen_->view() == FocusScreen::View::setup; });
    std::optional<FocusSessionModel> stored;
    for (const auto& s : env_->database->getTodayFocusSessions())
        if (s.id == sessionId) stored = s;
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->category, "Work");
    EXPECT_EQ(stored->reflection, "Wrote the parser and its tests");
    EXPECT_EQ(stored->aiReviewPrompt, "What did this session help you move forward?");
    EXPECT_EQ(env_->storage->preferences()->getInt("completed_sessions_count"), 1);
    EXPECT_EQ(pickerOpens_, 1);
}

TEST_F(FocusScreenTest, BlockingStartWithNoAppPickedShowsTheSnackAndStartsNothing) {
    click(screen_->setupView()->startButton());
    waitFor([this] { return find<QWidget>(window_, "pickerStub") != nullptr; });
    // At real speed the snack stays up for seconds; sped up, it could come and go between two looks.
    media().setTimeScale(1.0);
    router_->pop();
    // The start goes on once the picker's result arrives: wait for the snack it shows.
    waitFor([this] {
        for (auto* t : window_.findChildren<ui::PlainText*>())
            if (t->text() == "Choose at least one app to block before starting this focus mode.") return true;
        return false;
    });
    EXPECT_EQ(focus_->state(), FocusState::idle);
    EXPECT_EQ(find<QWidget>(window_, "getReadyCountdown"), nullptr);
}

TEST_F(FocusScreenTest, MissingProtectionAsksTheGateAndARefusalStartsNothing) {
    env_->channel.protectionEnabled = false;
    int asked = 0;
    FocusScreenHooks::instance().permissionGate =
        [&asked](QWidget*, std::vector<EnforcementPermission> missing) -> QCoro::Task<bool> {
        asked += missing.empty() ? 0 : 1;
        co_return false;
    };
    setBlockedApps({"steam.exe"});
    focus_->setConfiguredBlockedApps({"steam.exe"});
    click(screen_->setupView()->startButton());
    waitFor([&] { return asked == 1 && screen_->pendingWork() == 0; });
    EXPECT_EQ(focus_->state(), FocusState::idle);
    EXPECT_EQ(pickerOpens_, 0);  // a configured list skips the picker
    EXPECT_EQ(find<QWidget>(window_, "getReadyCountdown"), nullptr);
}

// The gate before a blocking start: its way out says what its answer does, the session does not
// start (not "Continue without blocking", which would promise a session).
TEST_F(FocusScreenTest, TheGatesWayOutSaysTheSessionDoesNotStart) {
    env_->service.setState(platform::ServiceState::NotInstalled);
    env_->channel.protectionEnabled = false;
    setBlockedApps({"steam.exe"});
    focus_->setConfiguredBlockedApps({"steam.exe"});
    click(screen_->setupView()->startButton());
    PermissionGateSheet* gate = nullptr;
    waitFor([&] {
        const auto gates = window_.findChildren<PermissionGateSheet*>();
        return (gate = gates.isEmpty() ? nullptr : gates.first()) != nullptr;
    });
    ASSERT_NE(gate, nullptr);
    EXPECT_TRUE(gate->anyCritical());
    EXPECT_EQ(static_cast<TextAction*>(gate->footButton())->label(),
              QStringLiteral("Don't start the session"));
    click(gate->footButton());
    waitFor([this] { return screen_->pendingWork() == 0; });
    EXPECT_EQ(focus_->state(), FocusState::idle);
    EXPECT_EQ(find<QWidget>(window_, "getReadyCountdown"), nullptr);
}

// Readiness at a blocking start: the guard service active under systemd, or a guard answering on
// its socket without any unit (a console guard from a checkout), starts the session without the
// gate; with neither, the gate is asked and a refusal starts nothing.
class FocusReadinessTest : public FocusScreenTest, public ::testing::WithParamInterface<int> {};

TEST_P(FocusReadinessTest, BlockingSessionStartFollowsTheGuard) {
    struct Case {
        const char* name;
        platform::ServiceState unit;
        bool guardAnswers;
        bool ready;
    } const cases[] = {
        {"unit active", platform::ServiceState::Running, false, true},
        {"no unit, the guard answers on its socket", platform::ServiceState::NotInstalled, true, true},
        {"neither", platform::ServiceState::NotInstalled, false, false},
    };
    const Case& c = cases[GetParam()];
    SCOPED_TRACE(c.name);
    env_->service.setState(c.unit);
    env_->channel.protectionEnabled = false;  // the desktop program's own answer: no
    std::optional<testsupport::AnsweringGuard> guard;
    if (c.guardAnswers) guard.emplace(paths::guardSocketPath());
    int asked = 0;
    FocusScreenHooks::instance().permissionGate =
        [&asked](QWidget*, std::vector<EnforcementPermission>) -> QCoro::Task<bool> {
        ++asked;
        co_return false;
    };
    setBlockedApps({"steam.exe"});
    focus_->setConfiguredBlockedApps({"steam.exe"});
    click(screen_->setupView()->startButton());
    if (c.ready) {
        waitFor([this] { return focus_->state() == FocusState::running && focus_->backgroundWork() == 0; });
        EXPECT_EQ(asked, 0);
        EXPECT_FALSE(focus_->sessionBlockingUnavailable());
        EXPECT_TRUE(focus_->canEnforce());
    } else {
        waitFor([&] { return asked == 1 && screen_->pendingWork() == 0; });
        EXPECT_EQ(focus_->state(), FocusState::idle);
    }
}

INSTANTIATE_TEST_SUITE_P(Guard, FocusReadinessTest, ::testing::Values(0, 1, 2));

TEST_F(FocusScreenTest, LengthStepsRulerAndRhythmSheetFollowTheState) {
    SessionLengthHero* hero = screen_->setupView()->lengthHero();
    focus_->setFocusDuration(5);
    settle();
    EXPECT_FALSE(hero->minusButton()->stepEnabled());
    click(hero->minusButton());
    EXPECT_EQ(focus_->focusDurationMinutes(), 5);
    focus_->setFocusDuration(55);
    settle();
    click(hero->plusButton());
    EXPECT_EQ(focus_->focusDurationMinutes(), 60);
    EXPECT_EQ(hero->valueText(), "1");
    EXPECT_EQ(hero->unitText(), "hour");
    focus_->setFocusDuration(90);
    settle();
    EXPECT_EQ(hero->valueText(), "1h 30");
    EXPECT_EQ(hero->unitText(), "min");

    // The ruler opens on the current length and reports what passes under the marker.
    hero->toggleRuler();
    settle();
    DurationRuler* ruler = hero->ruler();
    ASSERT_NE(ruler, nullptr);
    EXPECT_EQ(ruler->offset(), ruler->geometry().offsetFor(90));
    ruler->onScroll(ruler->offset() + 14);
    ruler->onScroll(ruler->offset() + 28);
    settle();
    EXPECT_EQ(focus_->focusDurationMinutes(), 100);
    // The +/- steps move the ruler to the new tick.
    click(hero->plusButton());
    EXPECT_EQ(ruler->offset(), ruler->geometry().offsetFor(105));

    // The rhythm sheet tells what will run: 45 minutes at 25-minute blocks is a 25-minute block and
    // a 20-minute one.
    focus_->setFocusDuration(45);
    focus_->setFocusBlockMinutes(25);
    settle();
    EXPECT_EQ(screen_->setupView()->lengthHero()->summaryText(), "Runs as 2 focus rounds");
    click(screen_->setupView()->planCard()->rhythmRow());
    auto* hints = find<ui::PlainText>(window_, "rhythmHints");
    ASSERT_NE(hints, nullptr);
    EXPECT_EQ(hints->text(), "1 x 25m + 20m focus  -  5m breaks");
    EXPECT_EQ(screen_->setupView()->planCard()->rhythmValue(), "25m focus  -  5m break");
}

TEST(SessionCompleteHeroTest, ReducedMotionShowsTheEndAtOnceWithOneHaptic) {
    auto& media = ui::MediaInfo::instance();
    media.setReducedMotion(true);
    QWidget window;
    Theme::apply(&window, AppTheme::darkTheme());
    auto* l = new QVBoxLayout(&window);
    auto* hero = new SessionCompleteHero(90, 50, QStringLiteral("Your longest session today."));
    l->addWidget(hero);
    window.resize(480, 200);
    window.show();
    QCoreApplication::processEvents();
    EXPECT_DOUBLE_EQ(hero->value(), 1.0);
    EXPECT_EQ(hero->haptics(), 1);
    EXPECT_EQ(hero->xpText(), "+50 XP");
    EXPECT_EQ(hero->minutesText(), "1h 30m protected");
    media.setReducedMotion(false);

    // With motion the count starts from nothing and the haptic waits for the ring to close.
    auto* moving = new SessionCompleteHero(25, 0, std::nullopt);
    l->addWidget(moving);
    QCoreApplication::processEvents();
    EXPECT_EQ(moving->xpText(), "+0 XP");
    EXPECT_EQ(moving->haptics(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return moving->value() >= 1.0; }, 10000));
    EXPECT_EQ(moving->haptics(), 1);
}

// END SESSION outside a refused or roasted end asks once: KEEP GOING leaves the session running,
// "End session" ends it.
TEST_F(FocusScreenTest, EndingASessionIsConfirmed) {
    for (const char* mode : {"gentle", "balanced"}) {
        SCOPED_TRACE(mode);
        runSync(focus_->startSession({}, {}, 5, *env_->database, mode));
        waitFor([this] { return screen_->view() == FocusScreen::View::live; });
        click(screen_->liveView()->endButton());
        waitFor([this] { return find<QWidget>(window_, "endConfirm") != nullptr; });
        EXPECT_TRUE(texts(find<QWidget>(window_, "endConfirm")).contains("End this session?"));
        click(button(window_, "KEEP GOING"));
        waitFor([this] { return find<QWidget>(window_, "endConfirm") == nullptr; });
        waitFor([this] { return screen_->pendingWork() == 0; });
        EXPECT_EQ(focus_->state(), FocusState::running);
        click(screen_->liveView()->endButton());
        waitFor([this] { return find<QWidget>(window_, "confirmEnd") != nullptr; });
        click(find<QWidget>(window_, "confirmEnd"));
        waitFor([this] { return focus_->state() == FocusState::idle; });
        waitFor([this] { return find<QWidget>(window_, "dashboardStub") != nullptr; });
        router_->go(QStringLiteral("/focus"));
        waitFor([this] { return screen_ && screen_->view() == FocusScreen::View::setup; });
    }
}

// Starting and ending a session by keyboard alone: Tab to START SESSION and Enter; on the app page
// the program picker opens with the focus in its search, the program is typed, Tab reaches its row
// and Space ticks it, Tab reaches the add button and Enter adds it; Esc goes back and the dialog's
// CONTINUE starts the session; END SESSION and the confirmation end it. The ring shows at every stop.
TEST_F(FocusScreenTest, StartAndEndASessionByKeyboardAlone) {
    router_->installBackHandling(&window_);
    focus_->setFocusDuration(25);
    settle();
    ASSERT_NE(a11ytest::tabTo(&window_, QStringLiteral("START SESSION"), 80), nullptr);
    a11ytest::keyOnFocus(Qt::Key_Return);
    waitFor([this] { return find<QWidget>(window_, "pickerStub") != nullptr; });
    // The app page's add button opens the program picker; what it adds is the blocked list.
    QWidget* page = find<QWidget>(window_, "pickerStub");
    ProgramPickerOptions o;
    o.onAdd = [this](std::vector<InstalledApp> chosen) -> QCoro::Task<> {
        UserSettingsUpdate u;
        u.blockedApps = std::vector<std::string>{};
        for (const InstalledApp& a : chosen) {
            const auto it = a.find("packageName");
            if (it != a.end()) u.blockedApps->push_back(it->second);
        }
        co_await users_->updateSettings(*env_->storage, u);
    };
    (void)ProgramPickerSheet::open(page, o);
    settle();
    auto* sheet = qobject_cast<ProgramPickerSheet*>(ui::OverlayHost::of(page)->topContent());
    ASSERT_NE(sheet, nullptr);
    ProgramPicker* picker = sheet->picker();
    ASSERT_EQ(QApplication::focusWidget(), picker->search()->edit())
        << "the picker opened without focus in its search";
    waitFor([picker] { return !picker->loading(); });
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("steam.exe"));
    settle();
    // No installed app has the name: the picker offers the program by its name.
    const auto offersTheName = [](QWidget* f) { return f->objectName() == QLatin1String("BlockByName"); };
    ASSERT_NE(a11ytest::tabUntil(&window_, offersTheName), nullptr)
        << "Tab never reached a row that offers the name";
    a11ytest::keyOnFocus(Qt::Key_Space);
    settle();
    ASSERT_EQ(picker->chosen().size(), 1u);
    const std::string id = picker->chosen().front();
    EXPECT_EQ(id, "steam.exe");
    ASSERT_NE(QApplication::focusWidget(), nullptr) << "the list built again lost the focus";
    EXPECT_TRUE(sheet->isAncestorOf(QApplication::focusWidget()));
    QWidget* add = picker->addButton();
    ASSERT_NE(a11ytest::tabUntil(&window_, [add](QWidget* f) { return f == add; }), nullptr)
        << "Tab never reached the add button";
    a11ytest::keyOnFocus(Qt::Key_Return);
    waitFor([&] { return users_->user().blockedApps == std::vector<std::string>{id}; });
    waitFor([&] { return ui::OverlayHost::of(page)->count() == 0; });
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window_, Qt::Key_Escape);
    waitFor([this] { return find<QWidget>(window_, "setupComplete") != nullptr; });
    ASSERT_NE(a11ytest::tabTo(&window_, QStringLiteral("CONTINUE")), nullptr);
    a11ytest::keyOnFocus(Qt::Key_Return);
    waitFor([this] { return focus_->state() == FocusState::running; });
    waitFor([this] { return screen_->view() == FocusScreen::View::live; });
    EXPECT_EQ(focus_->sessionBlockedApps(), std::vector<std::string>{id});
    ASSERT_NE(a11ytest::tabTo(&window_, QStringLiteral("END SESSION"), 80), nullptr);
    a11ytest::keyOnFocus(Qt::Key_Return);
    waitFor([this] { return find<QWidget>(window_, "endConfirm") != nullptr; });
    ASSERT_NE(a11ytest::tabUntil(&window_,
                                 [](QWidget* f) { return f->objectName() == QLatin1String("confirmEnd"); }),
              nullptr);
    a11ytest::keyOnFocus(Qt::Key_Return);
    waitFor([this] { return focus_->state() == FocusState::idle; });
}

// A focus break by discipline mode through the real focus screen: the mode's friction countdown
// (no challenge one tick before its end, the challenge at its end), then the challenge sheet with
// the mode's difficulty and time limit, its attempts count, a hidden recall code, and a wrong answer
// that is refused (easy, medium) or loads a new challenge (hard, brutal).
struct BreakCase {
    const char* mode;
    int countdown;
    ChallengeDifficulty difficulty;
    int limitSeconds;
    bool recall;   // the challenge drawn is a recall code
    bool reloads;  // a wrong answer loads a new challenge instead of refusing
};

class FocusBreakTest : public FocusScreenTest, public ::testing::WithParamInterface<BreakCase> {};

TEST_P(FocusBreakTest, BreakThroughTheModesCountdownAndChallenge) {
    const BreakCase c = GetParam();
    BlockChallengeSheet::setRandomForTests(
        [](int n) { return n - 1; });  // recall where the difficulty has it
    struct Reset {
        ~Reset() { BlockChallengeSheet::setRandomForTests(nullptr); }
    } reset;
    focus_->setShortBreakMinutes(7);  // unlike every challenge's own reward
    runSync(focus_->startSession({}, {}, 5, *env_->database, c.mode));
    waitFor([this] { return screen_->view() == FocusScreen::View::live; });
    ASSERT_EQ(focus_->disciplineMode(), c.mode);

    click(screen_->liveView()->primaryButton());
    BreakFrictionDelayPage* page = nullptr;
    waitFor(
        [&] { return (page = find<BreakFrictionDelayPage>(window_, "BreakFrictionDelayPage")) != nullptr; });
    EXPECT_EQ(page->remaining(), c.countdown);
    // One tick (250 ms) before the end: still counting, no challenge.
    env_->clock.advance(std::chrono::milliseconds(c.countdown * 1000 - 250));
    page->tick();
    settle();
    EXPECT_EQ(find<BreakFrictionDelayPage>(window_, "BreakFrictionDelayPage"), page);
    EXPECT_EQ(page->remaining(), 1);
    EXPECT_EQ(find<BlockChallengeSheet>(window_, "BlockChallengeSheet"), nullptr);
    // At the end: the page closes and the challenge opens.
    env_->clock.advance(250ms);
    page->tick();
    BlockChallengeSheet* sheet = nullptr;
    waitFor([&] { return (sheet = find<BlockChallengeSheet>(window_, "BlockChallengeSheet")) != nullptr; });
    EXPECT_EQ(find<BreakFrictionDelayPage>(window_, "BreakFrictionDelayPage"), nullptr);
    ASSERT_NE(sheet->session(), nullptr);
    EXPECT_EQ(sheet->session()->difficulty(), c.difficulty);
    EXPECT_EQ(sheet->session()->timeLimit(), std::chrono::seconds(c.limitSeconds));
    EXPECT_EQ(sheet->session()->key(), std::string("focus_session_break_") + c.mode);
    // It promises what a win starts: the session's break of its short-break length, whatever the
    // challenge's own reward (10 minutes at medium, 2 at brutal).
    const std::int64_t breakMinutes = focus_->shortBreakMinutes();
    ASSERT_NE(breakRewardFor(c.difficulty).count(), breakMinutes) << "the case must tell the two apart";
    EXPECT_EQ(sheet->promiseText(),
              QStringLiteral("Answer before the clock runs out. Win and your %1-minute break starts: the "
                             "session's blocked apps open until it ends.")
                  .arg(breakMinutes));
    EXPECT_EQ(find<KitText>(window_, "challengePromise")->text(), sheet->promiseText());
    waitFor([&] { return !sheet->attemptText().isEmpty(); });
    EXPECT_EQ(
        env_->storage->preferences()->getInt(std::string("challenge_attempts_focus_session_break_") + c.mode),
        1);
    EXPECT_EQ(sheet->session()->challenge().kind == ChallengeKind::recall, c.recall);
    if (c.recall) {
        ASSERT_NE(sheet->codeBox(), nullptr);
        EXPECT_TRUE(sheet->codeVisible());
        env_->clock.advance(4900ms);
        sheet->tick();
        EXPECT_TRUE(sheet->codeVisible());
        env_->clock.advance(100ms);
        sheet->tick();
        EXPECT_FALSE(sheet->codeVisible());  // faded out, its box kept in place
        EXPECT_TRUE(sheet->codeBox()->isVisibleTo(sheet));
        EXPECT_EQ(sheet->codeOpacity(), 0.0);
    }

    const int generation = sheet->session()->generation();
    sheet->answerField()->setText(QStringLiteral("not the answer"));
    sheet->submit();
    settle();
    if (!c.reloads) {
        EXPECT_EQ(sheet->session()->outcome(), ChallengeSession::Outcome::refused);
        EXPECT_TRUE(sheet->messageText().startsWith(QStringLiteral("Not this time.")))
            << sheet->messageText().toStdString();
        click(button(window_, "Close the app"));
        waitFor([this] { return find<BlockChallengeSheet>(window_, "BlockChallengeSheet") == nullptr; });
        waitFor([this] { return screen_->pendingWork() == 0; });
        EXPECT_EQ(focus_->phase(), FocusPhase::focus);  // no break
        return;
    }
    EXPECT_FALSE(sheet->session()->finished());
    EXPECT_EQ(sheet->session()->generation(), generation + 1);
    EXPECT_EQ(sheet->session()->errorText(),
              std::optional<std::string>("Wrong. New challenge loaded. Quit if this app is not necessary."));
    if (c.recall) {
        EXPECT_TRUE(sheet->codeVisible());  // the new code shows afresh
    }
    sheet->answerField()->setText(QString::fromStdString(sheet->session()->challenge().answer));
    sheet->submit();
    EXPECT_EQ(sheet->messageText(),
              QStringLiteral("Correct. Your %1-minute break starts now.").arg(breakMinutes));
    waitFor([this] { return focus_->phase() == FocusPhase::shortBreak; });
    EXPECT_EQ(focus_->totalSeconds(), breakMinutes * 60);  // the break runs what the sheet said
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FocusBreakTest,
    ::testing::Values(BreakCase{"gentle", 5, ChallengeDifficulty::easy, 90, false, false},
                      BreakCase{"balanced", 10, ChallengeDifficulty::medium, 60, false, false},
                      BreakCase{"strict", 15, ChallengeDifficulty::hard, 45, true, true},
                      BreakCase{"beast", 20, ChallengeDifficulty::brutal, 30, true, true}),
    [](const auto& info) { return std::string(info.param.mode); });

// The countdown's caption and time: "TIME ALMOST UP" in the alarm red from exactly 10.0 s left, and
// the seconds form below 60 whole seconds ("60s" at 59.5 s, "1:00" at 60.0 s).
TEST(ChallengeCountdown, CaptionAndTimeTexts) {
    using std::chrono::milliseconds;
    EXPECT_EQ(BlockChallengeSheet::timeLabel(milliseconds(90'000)), "1:30");
    EXPECT_EQ(BlockChallengeSheet::timeLabel(milliseconds(60'000)), "1:00");
    EXPECT_EQ(BlockChallengeSheet::timeLabel(milliseconds(59'500)), "60s");
    EXPECT_EQ(BlockChallengeSheet::timeLabel(milliseconds(45'000)), "45s");
    EXPECT_EQ(BlockChallengeSheet::timeLabel(milliseconds(100)), "1s");
    EXPECT_FALSE(BlockChallengeSheet::almostUp(milliseconds(10'001)));
    EXPECT_TRUE(BlockChallengeSheet::almostUp(milliseconds(10'000)));
}

TEST_F(FocusScreenTest, TheChallengeTurnsRedForItsLastTenSeconds) {
    fireAndForget(BlockChallengeSheet::show(screen_, "focus_session_break_balanced",
                                            ChallengeDifficulty::medium, profileOf("balanced")),
                  "[Test] challenge");
    BlockChallengeSheet* sheet = nullptr;
    waitFor([&] { return (sheet = find<BlockChallengeSheet>(window_, "BlockChallengeSheet")) != nullptr; });
    EXPECT_EQ(sheet->timeText(), "1:00");
    env_->clock.advance(500ms);
    sheet->tick();
    EXPECT_EQ(sheet->timeText(), "60s");
    EXPECT_EQ(sheet->timeCaptionText(), "TIME LEFT");
    env_->clock.advance(std::chrono::milliseconds(49'500 - 1));  // 10.001 s left
    sheet->tick();
    EXPECT_EQ(sheet->timeCaptionText(), "TIME LEFT");
    EXPECT_NE(sheet->countdownColour(), QColor::fromRgba(0xFFE74C3C));
    env_->clock.advance(1ms);  // exactly 10.0 s left
    sheet->tick();
    EXPECT_EQ(sheet->timeCaptionText(), "TIME ALMOST UP");
    EXPECT_EQ(sheet->timeText(), "10s");
    EXPECT_EQ(sheet->countdownColour(), QColor::fromRgba(0xFFE74C3C));
    auto* caption = sheet->findChild<KitText*>(QStringLiteral("challengeTimeCaption"));
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(caption->styleColor(), QColor::fromRgba(0xFFE74C3C));
    ui::OverlayHost::close(sheet);
    settle();
}

// A recall code fades out over 420 ms once its 5 s are up; its box keeps its place (the answer field
// does not move) and stays laid out after the fade.
TEST_F(FocusScreenTest, TheRecallCodeFadesOverFourHundredTwentyMillisecondsInItsPlace) {
    BlockChallengeSheet::setRandomForTests([](int n) { return n - 1; });
    struct Reset {
        ~Reset() { BlockChallengeSheet::setRandomForTests(nullptr); }
    } reset;
    fireAndForget(BlockChallengeSheet::show(screen_, "focus_session_break_strict", ChallengeDifficulty::hard,
                                            profileOf("strict")),
                  "[Test] challenge");
    BlockChallengeSheet* sheet = nullptr;
    waitFor([&] { return (sheet = find<BlockChallengeSheet>(window_, "BlockChallengeSheet")) != nullptr; });
    ASSERT_EQ(sheet->session()->challenge().kind, ChallengeKind::recall);
    QWidget* box = sheet->codeBox();
    ASSERT_NE(box, nullptr);
    // The attempt line arrives after the sheet opens and moves what is below it: measure after it.
    waitFor([&] { return !sheet->attemptText().isEmpty(); });
    settle();
    const QRect boxAt = box->geometry();
    const QRect fieldAt = sheet->answerField()->geometry();
    EXPECT_EQ(sheet->codeOpacity(), 1.0);

    media().setTimeScale(1.0);
    media().setAnimationsEnabled(true);
    env_->clock.advance(5s);
    sheet->tick();
    EXPECT_FALSE(sheet->codeVisible());
    auto* fade = sheet->findChild<QVariantAnimation*>(QStringLiteral("codeFade"), Qt::FindDirectChildrenOnly);
    ASSERT_NE(fade, nullptr);
    EXPECT_EQ(fade->duration(), 420);
    EXPECT_EQ(fade->endValue().toDouble(), 0.0);
    EXPECT_GT(sheet->codeOpacity(), 0.0);  // fading, not cut
    waitFor([&] { return sheet->codeOpacity() == 0.0; });
    EXPECT_TRUE(box->isVisibleTo(sheet));
    EXPECT_EQ(box->geometry(), boxAt);
    EXPECT_EQ(sheet->answerField()->geometry(), fieldAt);
    media().setAnimationsEnabled(false);
    media().setTimeScale(0.01);
    ui::OverlayHost::close(sheet);
    settle();
}

// Back during a session does nothing on the focus screen (the header's arrow opens the dashboard);
// after the session it leaves as usual.
TEST_F(FocusScreenTest, BackDuringASessionStaysOnTheScreen) {
    runSync(focus_->startSession({}, {}, 5, *env_->database, "balanced"));
    waitFor([this] { return screen_->view() == FocusScreen::View::live; });
    EXPECT_TRUE(router_->handleBack());
    settle();
    EXPECT_EQ(router_->topPage(), screen_.data());
    EXPECT_EQ(find<QWidget>(window_, "dashboardStub"), nullptr);
}

// A session of one 25-minute round: the rhythm bar's one segment fills as the round runs, so a
// minute in it is not full while 24 of 25 minutes are left.
TEST_F(FocusScreenTest, TheRhythmBarFillsAsTheRoundRuns) {
    focus_->setFocusDuration(25);
    runSync(focus_->startSession({}, {}, 5, *env_->database, "gentle"));
    waitFor([this] { return screen_->view() == FocusScreen::View::live; });
    env_->timers.jump(std::chrono::minutes(1), [this] { return focus_->backgroundWork() == 0; });
    settle();
    ASSERT_EQ(focus_->totalRoundsPlanned(), 1);
    ASSERT_EQ(focus_->remainingSeconds(), 24 * 60);
    LiveRhythmBar* bar = screen_->liveView()->rhythmBar();
    ASSERT_EQ(bar->segments().size(), 1u);
    EXPECT_NEAR(bar->currentProgress(), 1.0 / 25, 1e-9);
    // Painted so: the start of the segment in the accent, its far end not.
    const QImage shot = bar->grab().toImage();
    const int y = shot.height() / 2;
    const QColor start = shot.pixelColor(shot.width() / 100 + 3, y),
                 end = shot.pixelColor(shot.width() * 9 / 10, y);
    EXPECT_EQ(start, colors::accent()) << start.name().toStdString();
    EXPECT_NE(end, colors::accent()) << end.name().toStdString();
}

// The session's blocked-apps rail shows a live grant from the desktop program: the granted program
// on break with its time left, the others blocked, and the summary counting the break.
TEST(TimerBlockedAppsRail, AGrantedProgramShowsItsBreak) {
    engine::InProcessMessenger messenger;
    engine::setDefaultBinaryMessenger(&messenger);
    struct Reset {
        ~Reset() { engine::setDefaultBinaryMessenger(nullptr); }
    } reset;
    testsupport::ScriptedChannelPlugin plugin(&messenger, "tavix/device_control");
    plugin.on("activeBreakRemainingSeconds",
              testsupport::ScriptedChannelPlugin::value(engine::EncodableValue(599)));
    plugin.on("activeBreakPackageName",
              testsupport::ScriptedChannelPlugin::value(engine::EncodableValue("steam.exe")));
    QWidget window;
    window.resize(1280, 720);
    auto* l = new QVBoxLayout(&window);
    auto* rail = new TimerBlockedAppsSection({"steam.exe", "discord.exe"}, QColor(0xFF3A7BFF));
    l->addWidget(rail);
    window.show();
    settle([&] { return rail->breakRemaining() == 599; });
    ASSERT_EQ(rail->breakRemaining(), 599);
    EXPECT_TRUE(rail->isAppOnBreak("steam.exe"));
    EXPECT_FALSE(rail->isAppOnBreak("discord.exe"));
    EXPECT_EQ(rail->summaryText(), QStringLiteral("1 open - 10m left"));
    EXPECT_TRUE(rail->tickerRunning());
}

struct ShotCase {
    const char* theme;
    QSize size;
};

class FocusGallery : public FocusScreenTest, public ::testing::WithParamInterface<ShotCase> {
  protected:
    bool light() const override { return QString::fromLatin1(GetParam().theme) == QLatin1String("light"); }
    QSize windowSize() const override { return GetParam().size; }
    QString outDir() const { return testsupport::screenshotDir(QStringLiteral("focus")); }
    void shot(const QString& name) {
        settle();
        QTest::qWait(60);
        QCoreApplication::sendPostedEvents();
        const QString path = outDir() + QStringLiteral("/%1_%2_%3x%4.png")
                                            .arg(name, QString::fromLatin1(GetParam().theme))
                                            .arg(GetParam().size.width())
                                            .arg(GetParam().size.height());
        EXPECT_TRUE(window_.grab().save(path)) << path.toStdString();
    }
    void closeOverlays() {
        // Closing animates: at a slowed clock it would take minutes.
        const double scale = media().timeScale();
        media().setTimeScale(0.01);
        struct Restore {
            double s;
            ~Restore() { media().setTimeScale(s); }
        } restore{scale};
        // The screen's sheets open on its own host, the window's dialogs on the window's.
        for (ui::OverlayHost* host : {ui::OverlayHost::of(screen_.data()), ui::OverlayHost::of(&window_)}) {
            for (int i = 0; host && i < 10 && host->count() > 0; ++i) {
                ui::OverlayHost::close(host->topContent());
                settle();
            }
        }
        settle();
    }
};

TEST_P(FocusGallery, EveryViewSheetAndPage) {
    runSync(env_->storage->setDisciplineMode("strict"));
    runSync(users_->loadUser(*env_->storage));
    setBlockedApps({"steam.exe", "discord.exe", "zoom.exe"});
    focus_->setFocusDuration(100);
    settle();
    shot("setup");
    click(screen_->setupView()->planCard()->rhythmRow());
    shot("sheet_rhythm");
    closeOverlays();
    click(screen_->setupView()->planCard()->modeRow());
    shot("sheet_mode");
    closeOverlays();
    FocusSetupFlow::showSetupComplete(screen_,
                                      QStringLiteral("3 apps will be restricted during this focus session."),
                                      QStringLiteral("Blocked apps ready"));
    shot("dialog_setup_complete");
    closeOverlays();
    media().setTimeScale(100);  // the pages hold still while they are photographed
    FocusSetupFlow::showGetReadyCountdown(screen_, 25, QStringLiteral("BLOCKING"));
    shot("page_countdown");
    closeOverlays();
    FocusSetupFlow::showSetupGuide(screen_);
    shot("page_setup_guide");
    closeOverlays();
    fireAndForget(
        BreakFrictionDelayPage::show(screen_, QStringLiteral("focus break"), QStringLiteral("strict")),
        "[Test] friction");
    waitFor([this] { return find<BreakFrictionDelayPage>(window_, "BreakFrictionDelayPage") != nullptr; });
    shot("page_break_friction");
    find<BreakFrictionDelayPage>(window_, "BreakFrictionDelayPage")->cancel();
    settle();
    media().setTimeScale(0.01);

    focus_->setConfiguredBlockedApps({"steam.exe", "discord.exe", "zoom.exe"});
    runSync(focus_->startSession({"steam.exe", "discord.exe", "zoom.exe"}, {}, 5, *env_->database, "strict"));
    waitFor([this] { return screen_->view() == FocusScreen::View::live; });
    env_->timers.advance(std::chrono::seconds(95), [this] { return focus_->backgroundWork() == 0; });
    shot("live_focus");
    // The dial's line is read whole in every phase ("step away, breathe" was cut at 640x844).
    const auto expectSubtitleWhole = [this] {
        FocusDial* dial = screen_->liveView()->dial();
        EXPECT_FALSE(dial->subtitleElided()) << "cut: " << dial->subtitle().toStdString();
    };
    expectSubtitleWhole();
    {  // the lock before "Blocked apps" is seen on what lies around it (3:1, as a graphic needs)
        auto* section = window_.findChild<TimerBlockedAppsSection*>();
        ASSERT_NE(section, nullptr);
        auto* lock = section->findChild<HeadingIcon*>();
        ASSERT_NE(lock, nullptr);
        const QImage img = window_.grab().toImage();
        const double dpr = img.devicePixelRatio();
        const QRect at(lock->mapTo(&window_, QPoint()), lock->size());
        const QColor around = img.pixelColor(QPoint(at.left(), at.top()) * dpr);
        double best = 1;
        for (int y = at.top(); y <= at.bottom(); ++y)
            for (int x = at.left(); x <= at.right(); ++x)
                best = std::max(best, colors::contrast(img.pixelColor(QPoint(x, y) * dpr), around));
        EXPECT_GE(best, 3.0) << "the lock is " << lock->color().name().toStdString() << " on "
                             << around.name().toStdString();
    }
    {  // the first primary action is in view without scrolling
        TavixButton* primary = screen_->liveView()->primaryButton();
        const QRect inWindow(primary->mapTo(&window_, QPoint()), primary->size());
        EXPECT_TRUE(primary->isVisible());
        EXPECT_TRUE(window_.rect().contains(inWindow))
            << inWindow.y() << "+" << inWindow.height() << " in " << window_.height();
        for (QWidget* w = primary->parentWidget(); w && w != &window_; w = w->parentWidget()) {
            const QRect inParent(primary->mapTo(w, QPoint()), primary->size());
            EXPECT_TRUE(w->rect().contains(inParent)) << w->metaObject()->className();
        }
    }
    click(screen_->liveView()->endButton());
    waitFor([this] { return find<QWidget>(window_, "modeDenial") != nullptr; });
    shot("dialog_refusal");
    click(button(window_, "BACK TO WORK"));  // the refusal closes only through its button
    waitFor([this] { return find<QWidget>(window_, "modeDenial") == nullptr; });
    closeOverlays();
    // The challenge with its recall code, then in its last 10 s with the code faded out.
    BlockChallengeSheet::setRandomForTests([](int n) { return n - 1; });
    fireAndForget(BlockChallengeSheet::show(screen_, "focus_session_break_strict", ChallengeDifficulty::hard,
                                            profileOf("strict"), std::chrono::minutes(5)),
                  "[Test] challenge");
    BlockChallengeSheet* sheet = nullptr;
    waitFor([&] { return (sheet = find<BlockChallengeSheet>(window_, "BlockChallengeSheet")) != nullptr; });
    shot("sheet_challenge");
    env_->clock.advance(36s);
    sheet->tick();
    shot("sheet_challenge_last_10s");
    closeOverlays();
    BlockChallengeSheet::setRandomForTests(nullptr);
    runSync(focus_->startRequestedBreak(*env_->database, 5));
    env_->timers.advance(std::chrono::seconds(70), [this] { return focus_->backgroundWork() == 0; });
    shot("live_break");
    expectSubtitleWhole();

    media().setTimeScale(100);
    runToCompletion();
    waitFor([this] { return screen_->view() == FocusScreen::View::completion; });
    shot("completion_overlay");
    media().setTimeScale(0.01);
    closeOverlays();
    router_->go(QStringLiteral("/dashboard"));
    settle();
    router_->go(QStringLiteral("/focus"));
    waitFor([this] { return screen_ && screen_->completionView() && screen_->completionView()->hidden(); });
    waitFor([this] { return !screen_->completionView()->completed()->questionLoading(); });
    shot("completion");
}

INSTANTIATE_TEST_SUITE_P(Shots, FocusGallery,
                         ::testing::Values(ShotCase{"dark", {1280, 720}}, ShotCase{"light", {1280, 720}},
                                           ShotCase{"dark", {1366, 768}}, ShotCase{"light", {1366, 768}},
                                           ShotCase{"dark", {640, 844}}, ShotCase{"light", {640, 844}},
                                           ShotCase{"dark", {390, 844}}, ShotCase{"light", {390, 844}}),
                         [](const auto& info) {
                             return std::string(info.param.theme) + "_" +
                                    std::to_string(info.param.size.width());
                         });

}  // namespace
}  // namespace tavix
