// The settings screen, shield pages, pass pages, app picker and profile driven by clicks in an
// offscreen window, and their screenshots in both themes at a desktop and a phone size, written to
// $TAVIX_TEST_OUT/settings/ for a person to look at.
#include <gtest/gtest.h>

#include <QDir>
#include <QLineEdit>
#include <QPointer>
#include <QTest>

#include "app/screens/common/program_picker.h"
#include "app/screens/profile/profile_screen.h"
#include "app/screens/settings/app_picker_screen.h"
#include "app/screens/settings/blocked_apps_overview.h"
#include "app/screens/settings/pass_pages.h"
#include "app/screens/settings/settings_screens.h"
#include "app/screens/settings/shield_kit.h"
#include "app/services/analytics/analytics_event_service.h"
#include "app/services/auth/auth_service.h"
#include "app/services/enforcement/enforcement_coordinator.h"
#include "app/services/storage/preferences_store.h"
#include "app/theme/app_theme.h"
#include "app/utils/never_blockable.h"
#include "app/widgets/buttons.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/hold_buttons.h"
#include "app/widgets/text_field.h"
#include "engine/ui/fonts.h"
#include "rule_flow_support.h"
#include "shell_world.h"
#include "tests/support/screenshot_dir.h"

namespace tavix {
namespace {

using namespace shelltest;
using namespace std::chrono_literals;

// Every screenshot of the suite goes into this one folder. The path comes back without a trailing
// slash, so callers append the slash and the file name themselves.
QString outDir() {
    return testsupport::screenshotDir(QStringLiteral("settings"));
}

// Four rounds of at least 25 ms each: the event loop runs, posted events go out, then the media
// information is broadcast to the tree. The rounds repeat so that a layout change set off by one
// broadcast is carried out in the next round. Call it before reading geometry or grabbing the
// window.
void pump(QWidget* w) {
    for (int i = 0; i < 4; ++i) {
        QTest::qWait(25);
        QCoreApplication::sendPostedEvents();
        ui::MediaInfo::broadcast(w);
    }
}

// Null when the top page is of another type or there is none, so a test can poll it while a route
// is still changing and must assert it before use. T has to be a Q_OBJECT class for qobject_cast.
template <typename T>
T* top() {
    return qobject_cast<T*>(appRouter().topPage());
}

// Polls up to 400 times with 10 ms between, so it gives up after roughly four seconds and reports
// nothing: the caller has to assert the condition afterwards. A predicate that already holds
// returns at once without handling any event, so this is no way to let the event loop run. The
// predicate can run hundreds of times and may capture what it finds.
template <typename Pred>
void waitUntil(Pred pred) {
    for (int i = 0; i < 400 && !pred(); ++i) {
        QTest::qWait(10);
        QCoreApplication::sendPostedEvents();
    }
}

// Searches the whole tree afresh on each call and returns the first exact title match, or null.
// Tests call it again after each change instead of keeping the pointer, since a rebuilt body
// brings new tiles.
ShieldTile* tileTitled(QWidget* root, const QString& title) {
    for (auto* t : root->findChildren<ShieldTile*>())
        if (t->spec().title == title) return t;
    return nullptr;
}

// A signed-in account whose deletion and password change answer as scripted.
class AccountBackend final : public OfflineBackendService {
  public:
    // The address is in lower case on purpose: the deletion test types it with capitals and spaces
    // and expects this form to reach the backend.
    std::optional<std::string> userId() const override { return std::string("user-7"); }
    std::optional<std::string> userEmail() const override { return std::string("ana@example.com"); }
    // Records the address before answering, so a refused deletion is counted too. An empty answer
    // is the default; a test puts a text in deletionAnswer to play a refusal, and the profile page
    // shows that text.
    QCoro::Task<std::optional<std::string>> deleteCurrentAccount(std::string email) override {
        deletions.push_back(email);
        co_return deletionAnswer;
    }
    // Counted rather than flagged, so a test can tell a single sign-out from a repeated one and
    // from none.
    QCoro::Task<> signOut() override {
        ++signOuts;
        co_return;
    }
    std::vector<std::string> deletions;
    std::optional<std::string> deletionAnswer;
    int signOuts = 0;
};

// Answers each request at once and keeps what the password methods were given. An empty optional
// means success and a text is the message of a refusal, so the methods a test does not care about
// simply succeed. currentUser() is empty here; the signed-in account of these tests comes from
// AccountBackend.
class RecordingAuth final : public AuthService {
  public:
    QCoro::Task<std::optional<std::string>> signUp(std::string, std::string, std::string) override { co_return std::nullopt; }
    QCoro::Task<std::optional<std::string>> signIn(std::string, std::string) override { co_return std::nullopt; }
    QCoro::Task<std::optional<std::string>> signInWithGoogle() override { co_return std::nullopt; }
    QCoro::Task<std::optional<std::string>> requestPasswordReset(std::string) override { co_return std::nullopt; }
    QCoro::Task<std::optional<std::string>> resendEmailVerification(std::string) override { co_return std::nullopt; }
    QCoro::Task<std::optional<std::string>> resetPasswordWithOtp(std::string, std::string, std::string) override {
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<std::string>> verifyEmail(std::string, std::string) override { co_return std::nullopt; }
    QCoro::Task<std::optional<std::string>> updatePassword(std::string current, std::string p) override {
        // The two lists grow together: entry i of each belongs to the same call. Nothing is
        // validated here, so whatever arrives has passed the page's own checks.
        currentPasswords.push_back(current);
        passwords.push_back(p);
        co_return std::nullopt;
    }
    // Every current password but `rightPassword` is refused (none: every one passes).
    QCoro::Task<std::optional<std::string>> checkCurrentPassword(std::string current) override {
        // Recorded before the verdict, so wrong attempts appear in the list as well.
        checked.push_back(current);
        if (!rightPassword || current == *rightPassword) co_return std::nullopt;
        co_return std::string("That isn't your current password. Check it and try again.");
    }
    std::optional<std::string> rightPassword;
    std::vector<std::string> checked;
    std::optional<BackendUser> currentUser() const override { return std::nullopt; }
    AuthStateStream& authStateChanges() override { return events; }
    std::vector<std::string> currentPasswords, passwords;
    AuthStateStream events;
};

// Waits for a sheet of this type and returns the first one in the tree, visible or not, or null
// after the timeout. A sheet that is closing can still be found, so where one sheet follows
// another, compare pointers and labels or use shownSheet().
ConfirmSheet* openSheet(QWidget* window) {
    ConfirmSheet* sheet = nullptr;
    waitUntil([&] { return (sheet = window->findChild<ConfirmSheet*>()) != nullptr; });
    return sheet;
}

// The shown sheet whose confirm button reads `label`, once there is one.
ConfirmSheet* shownSheet(QWidget* window, const QString& label) {
    ConfirmSheet* sheet = nullptr;
    // The visibility test skips sheets that are closed but not yet deleted, and the label tells
    // the steps of one flow apart, such as NEXT and UPDATE. With several matches the last one
    // found wins.
    waitUntil([&] {
        for (auto* s : window->findChildren<ConfirmSheet*>())
            if (s->isVisible() && s->confirmButton()->label() == label) sheet = s;
        return sheet != nullptr;
    });
    return sheet;
}

TEST(SettingsScreen, WideFromNineHundredNarrowBelow) {
    ShellWorld world({900, 720}, true);
    world.go("/settings");
    auto* screen = top<SettingsScreen>();
    ASSERT_TRUE(screen);
    settle();
    waitUntil([&] { return screen->findChild<QWidget*>("SettingsWide") != nullptr; });
    EXPECT_TRUE(screen->wideLayout());
    EXPECT_TRUE(screen->findChild<QWidget*>("SettingsWide"));

    // One pixel under the limit, on the same live page: 900 and 899 pin both sides of the
    // boundary, and the switch has to come from the resize alone, with no new navigation.
    world.resize(899, 720);
    waitUntil([&] { return screen->findChild<QWidget*>("SettingsNarrow") != nullptr; });
    EXPECT_FALSE(screen->wideLayout());
    ASSERT_TRUE(tileTitled(screen, "Blocked apps"));
    // The user has not been edited, so these are the values of a fresh profile: an empty block
    // list reads "None" and the goal is written as minutes with an "m".
    EXPECT_EQ(tileTitled(screen, "Blocked apps")->spec().value, QStringLiteral("None"));
    EXPECT_EQ(tileTitled(screen, "Daily focus goal")->spec().value, QStringLiteral("90m"));
    EXPECT_EQ(tileTitled(screen, "Theme")->spec().value, QStringLiteral("System"));

    // A tile pushes its page; the page's back button returns.
    tileTitled(screen, "Discipline mode")->click();
    settle();
    waitUntil([] { return top<ShieldPage>() != nullptr; });
    ASSERT_TRUE(top<ShieldPage>());
    EXPECT_EQ(top<ShieldPage>()->kind(), ShieldPageKind::mode);
}

// The page is kept while another tab shows: a change then builds nothing until it shows again,
// and it shows the change right after its first frame when it does.
TEST(SettingsScreen, AHiddenPageIsRebuiltWhenItShowsAgain) {
    ShellWorld world({899, 720}, true);  // the narrow layout, with its daily goal tile
    world.go("/settings");
    // A QPointer turns null if the router deletes the page, so the later check that the page was
    // kept can fail cleanly instead of reading freed memory.
    QPointer<SettingsScreen> screen = top<SettingsScreen>();
    ASSERT_TRUE(screen);
    waitUntil([&] { return tileTitled(screen, "Daily focus goal") != nullptr; });
    ASSERT_TRUE(tileTitled(screen, "Daily focus goal"));
    EXPECT_EQ(tileTitled(screen, "Daily focus goal")->spec().value, QStringLiteral("90m"));
    world.go("/dashboard");
    settle([] { return AppStateScope::pendingWork() == 0; });
    ASSERT_TRUE(screen) << "the page was not kept";
    ASSERT_FALSE(screen->isVisible());
    // The body's identity is the evidence for "not rebuilt". Held in a QPointer it turns null when
    // deleted, so a new body that happens to get the same address cannot pass for the old one.
    QPointer<QWidget> body = screen->body();
    world.user.edit([](UserModel& u) { u.dailyFocusGoalMinutes = 45; });
    // Gives a rebuild the chance to happen before the comparison. Without this wait, an unchanged
    // body could just mean that the notice had not been handled yet.
    settle([] { return AppStateScope::pendingWork() == 0; });
    EXPECT_EQ(screen->body(), body.data()) << "the hidden page built its body again";
    world.go("/settings");
    // The page as it was for the first frame, the new body right after it.
    waitUntil([&] {
        // The page and the tile are tested before the value because this runs repeatedly while the
        // body is being replaced.
        return screen && tileTitled(screen, "Daily focus goal") &&
               tileTitled(screen, "Daily focus goal")->spec().value == QStringLiteral("45m");
    });
    ASSERT_TRUE(screen);
    EXPECT_TRUE(screen->isVisible());
    ASSERT_TRUE(tileTitled(screen, "Daily focus goal"));
    EXPECT_EQ(tileTitled(screen, "Daily focus goal")->spec().value, QStringLiteral("45m"));
}

TEST(SettingsScreen, ReturningToTheForegroundRefreshesTheLauncherStatus) {
    ShellWorld world({1280, 720});
    // Both routes run in the same world, so the first pass has to end with the flag removed before
    // the second one sets it again.
    for (const char* route : {"/settings", "/shield/launcher"}) {
        SCOPED_TRACE(route);
        world.go(route);
        // The page's own opening work finishes before the flag is written; otherwise that work,
        // and not the return to the foreground, could be what removes it.
        settle([] { return AppStateScope::pendingWork() == 0; });
        PreferencesStore* prefs = StorageService::preferences();
        ASSERT_TRUE(prefs);
        // Set while the app was away (the launcher toggle): the next return takes it off.
        runSync(prefs->setBool("tavix_launcher_disable_pending", true));
        settle([] { return AppStateScope::pendingWork() == 0; });
        // Proves that the flag survives while the app merely stays open, so its removal below is
        // due to leaveAndReturn().
        EXPECT_TRUE(prefs->containsKey("tavix_launcher_disable_pending"));
        world.env.leaveAndReturn();
        waitUntil([&] { return !prefs->containsKey("tavix_launcher_disable_pending"); });
        EXPECT_FALSE(prefs->containsKey("tavix_launcher_disable_pending"));
        settle([] { return AppStateScope::pendingWork() == 0; });
    }
}

TEST(SettingsScreen, TheModeGuardRefusesASwitchDuringASession) {
    ShellWorld world({1280, 720}, true);
    // The session below is started with this same mode, so the click on "beast" is a real switch
    // and the stored "balanced" afterwards shows that it did not go through.
    world.user.edit([](UserModel& u) { u.disciplineMode = "balanced"; });
    runSync(world.focus->startSession({"a.exe"}, {}, 25, *world.env.database, "balanced"));
    world.go("/settings");
    auto* screen = top<SettingsScreen>();
    ASSERT_TRUE(screen);
    // The cards are looked up only once the page has built them; an earlier search would find none
    // and leave the pointer null.
    waitUntil([&] { return !screen->findChildren<ShieldModeCard*>().isEmpty(); });
    ShieldModeCard* beast = nullptr;
    for (auto* c : screen->findChildren<ShieldModeCard*>())
        if (c->mode() == "beast") beast = c;
    ASSERT_TRUE(beast);
    beast->click();
    settle([] { return AppStateScope::pendingWork() == 0; });
    TavixSnackBar* snack = nullptr;
    waitUntil([&] { return (snack = world.window->findChild<TavixSnackBar*>()) != nullptr; });
    ASSERT_TRUE(snack);
    EXPECT_EQ(snack->message(),
              "Mode switching is locked while a timer session is running. Finish or end the session first.");
    // The message alone would not prove the refusal: the stored mode has to be unchanged too.
    EXPECT_EQ(world.env.storage->disciplineMode(), std::string("balanced"));
    // Ends the session that the test started, so none is still running when the world is torn
    // down.
    runSync(world.focus->abandonSession(*world.env.database, "balanced"));
}

// The rules notify every 30 s while one enforces, the user state on any change and a running
// session every second: the page builds nothing for a notice that changes nothing it shows, its
// pucks follow a new rule in place, and a change shown elsewhere on the page builds the body again.
TEST(SettingsScreen, ANoticeUpdatesOnlyWhatChanged) {
    ShellWorld world({1280, 720}, true);
    runSync(world.rules->init());
    world.go("/settings");
    auto* screen = top<SettingsScreen>();
    ASSERT_TRUE(screen);
    QPointer<BlockedAppsOverviewSection> pucks;
    // The counts below are taken once the installed programs have been read, so that a build
    // caused by their names arriving is not blamed on the notices that follow.
    waitUntil([&] {
        pucks = screen->findChild<BlockedAppsOverviewSection*>();
        return pucks && pucks->namesRead();
    });
    ASSERT_TRUE(pucks) << "no blocked apps on the page";
    ASSERT_TRUE(pucks->namesRead()) << "the installed programs were never read";
    // Baselines for the whole test. Later checks compare against them with an exact +1, so a
    // superfluous build at any step in between shows up as well.
    const int pageBuilds = screen->builds(), puckBuilds = pucks->builds();
    QPointer<QWidget> body = screen->body();

    // The signals are emitted by hand instead of waiting for the real timers, and the user edit
    // changes no field: three notices from three sources with nothing new in any of them.
    emit world.rules->changed();
    emit world.focus->changed();
    world.user.edit([](UserModel&) {});
    settle([] { return AppStateScope::pendingWork() == 0; });
    EXPECT_EQ(screen->body(), body.data()) << "the body was built again for notices that changed nothing";
    EXPECT_EQ(screen->builds(), pageBuilds);
    ASSERT_TRUE(pucks) << "the pucks were replaced";
    EXPECT_EQ(pucks->builds(), puckBuilds) << "the pucks were made again for notices that changed nothing";

    FocusRule rule;
    rule.id = "evenings";
    rule.name = "Evenings";
    // Minutes since midnight: 18 * 60 = 1080 is 18:00 and 22 * 60 = 1320 is 22:00.
    rule.startMinutes = 18 * 60;
    rule.endMinutes = 22 * 60;
    rule.apps = {"game.exe"};
    runSync(world.rules->addRule(rule));
    // The pointer is tested each time because the section would go away with its body if the page
    // were wrongly rebuilt.
    waitUntil([&] { return pucks && !pucks->listed().empty(); });
    ASSERT_TRUE(pucks) << "the pucks were replaced by a new rule";
    ASSERT_EQ(pucks->listed().size(), 1u) << "the new rule's app is not shown";
    EXPECT_EQ(pucks->listed()[0].id, "game.exe");
    EXPECT_EQ(pucks->listed()[0].tag, QStringLiteral("Rule"));
    // Exactly one more build: the list of pucks changed once, and notices of the same rule that
    // leave the list as it is must not add to the count.
    EXPECT_EQ(pucks->builds(), puckBuilds + 1);
    EXPECT_EQ(screen->body(), body.data()) << "a new rule built the whole body again";

    world.user.edit([](UserModel& u) { u.dailyFocusGoalMinutes = 60; });
    // The goal's segments are recognised by their four buttons. They are searched for anew on each
    // call because the new goal replaces the body and its widgets. No match gives an empty
    // optional, which compares unequal to 60, so the wait simply goes on.
    auto goal = [&]() -> std::optional<int> {
        for (auto* g : screen->findChildren<GoalSegments*>())
            if (g->buttons().size() == 4) return g->selected();
        return std::nullopt;
    };
    waitUntil([&] { return goal() == 60; });
    EXPECT_EQ(goal(), std::optional<int>(60)) << "the new goal is not marked; builds " << screen->builds();
    // One more than the baseline from the start: this edit built the page once, and the new rule
    // before it did not build it at all.
    EXPECT_EQ(screen->builds(), pageBuilds + 1);
    // Looked up again rather than taken from `pucks`, which may point into the replaced body. The
    // new section has to list the rule's app too.
    ASSERT_TRUE(screen->findChild<BlockedAppsOverviewSection*>());
    EXPECT_EQ(screen->findChild<BlockedAppsOverviewSection*>()->listed().size(), 1u);

    world.user.edit([](UserModel& u) { u.disciplineMode = "beast"; });
    // Reads the mode from the card that is marked, not from the user state, so the test sees what
    // the page shows. With no card marked it returns an empty string and the wait goes on.
    auto selectedMode = [&]() -> std::string {
        for (auto* c : screen->findChildren<ShieldModeCard*>())
            if (c->selectedCard()) return c->mode();
        return {};
    };
    waitUntil([&] { return selectedMode() == "beast"; });
    EXPECT_EQ(selectedMode(), "beast");
}

// The settings page's picker options for its block list.
ProgramPickerOptions blockPicker(AppPickerScreen* page) {
    ProgramPickerOptions o;
    o.accent = QColor(0xFFE74C3Cu);
    // The page is captured as a plain pointer and has to outlive the picker. The chosen programs
    // are moved into addBlocked(), so storing and enforcing them runs through the real page even
    // though the picker here is built by the test.
    o.onAdd = [page](std::vector<InstalledApp> chosen) { return page->addBlocked(std::move(chosen)); };
    return o;
}

TEST(AppPicker, AddingTwoProgramsStoresThemThenSendsThePickersRequestThenTheMergedOne) {
    ShellWorld world({1280, 720});
    // The coordinator is one instance for the whole process. Rules left by another test would be
    // merged into the requests counted here, so it is reset before and after.
    EnforcementCoordinator::instance().resetForTests();
    // A strict rule is already blocking rule.exe. That makes the merged request differ from the
    // picker's own, so the two can be told apart below.
    runSync(EnforcementCoordinator::instance().updateRules(true, {"rule.exe"}, {}, std::string("strict")));
    // Drops the requests caused by the rule above; the two counted later are then those of the
    // adding alone.
    world.env.channel.clear();
    std::vector<std::string> storedAtRequest;
    // Reads the storage from inside the call, at the moment the request goes out, which is the way
    // to observe the order of storing and sending. The empty() test keeps a later request from
    // overwriting a list already captured.
    world.env.channel.onCall = [&](const providertest::FakeDeviceChannel::Call& c) {
        if (c.method == "syncEnforcement" && storedAtRequest.empty()) storedAtRequest = world.env.storage->blockedApps();
    };
    world.go("/app-picker");
    auto* picker = top<AppPickerScreen>();
    ASSERT_TRUE(picker);
    waitUntil([&] { return !picker->loading(); });

    // The add sheet: two choices, one of them hidden by a later search, both added.
    std::vector<InstalledApp> apps = {{{"name", "Chess"}, {"packageName", "chess.exe"}},
                                      {{"name", "Mail"}, {"packageName", "mail.exe"}},
                                      {{"name", "Notes"}, {"packageName", "notes.exe"}}};
    // The picker gets a fixed list of three programs, so the result does not depend on what is
    // installed on the machine running the test.
    ProgramPicker sheet(blockPicker(picker), InstalledAppsToday{apps, {}});
    sheet.toggle("chess.exe");
    sheet.toggle("notes.exe");
    // "mai" matches Mail alone, so neither chosen program is listed any more. The choice still has
    // to hold two: filtering the list must not drop what was ticked.
    sheet.search()->setText("mai");
    EXPECT_EQ(sheet.listed(), std::vector<std::string>{"mail.exe"});
    EXPECT_EQ(sheet.chosen().size(), 2u);
    AppStateScope::startWork(sheet.add(), "test add");
    settle([] { return AppStateScope::pendingWork() == 0; });
    // The requests are awaited by number because the second one follows the first; reading after
    // the first would miss it.
    waitUntil([&] { return world.env.channel.count("syncEnforcement") >= 2; });

    EXPECT_EQ(world.env.storage->blockedApps(), (std::vector<std::string>{"chess.exe", "notes.exe"}));
    EXPECT_EQ(storedAtRequest, (std::vector<std::string>{"chess.exe", "notes.exe"}));  // stored first
    const auto sent = world.env.channel.callsOf("syncEnforcement");
    ASSERT_EQ(sent.size(), 2u);
    // The first request is the picker's: it carries the stored list but does not switch blocking
    // on. The second is the merged state, where the rule keeps blocking on with rule.exe as its
    // whole list. If the order were reversed, the picker's "enabled: false" would be the last word
    // and the rule would stop blocking.
    EXPECT_EQ(providertest::boolArg(sent[0].arguments, "enabled"), false);
    EXPECT_EQ(providertest::textListArg(sent[0].arguments, "blockedApps"), (std::vector<std::string>{"chess.exe", "notes.exe"}));
    EXPECT_EQ(providertest::boolArg(sent[1].arguments, "enabled"), true);  // the rule's blocking stays
    EXPECT_EQ(providertest::textListArg(sent[1].arguments, "blockedApps"), (std::vector<std::string>{"rule.exe"}));
    EnforcementCoordinator::instance().resetForTests();
}

// A program without a desktop entry: a search that matches no installed app says so and offers to
// block the typed name; a program the computer needs is refused with its reason instead.
TEST(AppPicker, ASearchWithoutAMatchBlocksTheProgramByItsName) {
    ShellWorld world({1280, 720});
    EnforcementCoordinator::instance().resetForTests();
    world.go("/app-picker");
    auto* picker = top<AppPickerScreen>();
    ASSERT_TRUE(picker);
    waitUntil([&] { return !picker->loading(); });
    std::vector<InstalledApp> apps = {{{"name", "Chess"}, {"packageName", "chess.exe"}}};
    ProgramPicker sheet(blockPicker(picker), InstalledAppsToday{apps, {}});
    // Collects the texts of hidden labels as well, since the sheet is never shown in this test.
    auto texts = [&] {
        QStringList out;
        for (auto* t : sheet.findChildren<KitText*>()) out << t->text();
        return out;
    };
    // isHidden() and not isVisible(): the test never shows the sheet, so isVisible() would be
    // false for each child, while isHidden() still tells whether the button itself was hidden.
    auto byName = [&] {
        for (auto* b : sheet.findChildren<QAbstractButton*>(QStringLiteral("BlockByName")))
            if (!b->isHidden()) return b;
        // The cast gives both returns the same type, which the lambda's deduced return type
        // requires.
        return static_cast<QAbstractButton*>(nullptr);
    };
    sheet.search()->setText("chess");
    EXPECT_EQ(byName(), nullptr);  // an installed app matches
    sheet.search()->setText("sudo");
    settle();
    // No button may be offered here: the refusal takes the place of the offer. The typed "sudo" is
    // checked as "sudo.exe", the form that the message is built from.
    EXPECT_EQ(byName(), nullptr);
    EXPECT_TRUE(texts().contains(QString::fromStdString(neverBlockableMessage("sudo.exe"))))
        << texts().join("|").toStdString();
    sheet.search()->setText("MyTool");
    settle();
    EXPECT_TRUE(texts().contains(QStringLiteral("No installed app matches. Block a program by its name:")));
    ASSERT_NE(byName(), nullptr);
    // "MyTool" is put in lower case for the label, and the id chosen by the click is the same name
    // with ".exe" added: "mytool.exe".
    EXPECT_EQ(byName()->accessibleName(), QStringLiteral("Block \"mytool\""));  // by name, not "mytool.exe"
    // The click only ticks the typed program; it reaches the storage when add() runs below.
    QTest::mouseClick(byName(), Qt::LeftButton);
    settle();
    EXPECT_EQ(sheet.chosen(), std::vector<std::string>{"mytool.exe"});
    AppStateScope::startWork(sheet.add(), "test add");
    settle([] { return AppStateScope::pendingWork() == 0; });
    EXPECT_EQ(world.env.storage->blockedApps(), std::vector<std::string>{"mytool.exe"});
    EnforcementCoordinator::instance().resetForTests();
}

// Opened for a focus session, the page says how many apps the session has and, once it has one,
// offers the way back to it; its list names a program without an entry by its exe name.
TEST(AppPicker, OpenedForAFocusSessionItCountsTheSessionsAppsAndLeadsBack) {
    ShellWorld world({1280, 720});
    EnforcementCoordinator::instance().resetForTests();
    // Puts a page underneath first, so that the picker pushed on top has somewhere to lead back
    // to.
    world.go("/dashboard");
    ui::Future<QVariant> pushed = appRouter().push(QStringLiteral("/app-picker?for=focus"));
    settle([] { return top<AppPickerScreen>() != nullptr; });
    auto* picker = top<AppPickerScreen>();
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->purpose(), AppPickerScreen::Purpose::focusSession);
    waitUntil([&] { return !picker->loading(); });
    EXPECT_EQ(picker->header()->eyebrowText()->text(), "FOCUS SESSION");
    EXPECT_EQ(picker->header()->subtitleText()->text(),
              "This session blocks apps and none are chosen yet: pick them, then come back to start.");
    ASSERT_NE(picker->backToSession(), nullptr);
    // The button exists from the start but stays hidden while no app is chosen, since the session
    // could not start yet.
    EXPECT_FALSE(picker->backToSession()->isVisible());

    // Edited while the page is open: the subtitle and the button have to follow the user state
    // without a new navigation. One app also checks the singular "1 app".
    world.user.edit([](UserModel& u) { u.blockedApps = {"xcalc.exe"}; });
    settle([&] { return picker->backToSession()->isVisible(); });
    EXPECT_EQ(picker->header()->subtitleText()->text(),
              "1 app chosen for this session. Go back to start it.");
    EXPECT_TRUE(picker->backToSession()->isVisible());
    // Reads the accessible names of visible buttons only. With no installed entry to take a name
    // from, "xcalc.exe" has to be shown as "xcalc".
    QStringList names;
    for (auto* b : picker->findChildren<QAbstractButton*>())
        if (b->isVisible()) names << b->accessibleName();
    EXPECT_TRUE(names.contains(QStringLiteral("xcalc"))) << names.join("|").toStdString();
    QTest::mouseClick(static_cast<QAbstractButton*>(picker->backToSession()), Qt::LeftButton);
    settle([] { return top<AppPickerScreen>() == nullptr; });
    EXPECT_EQ(top<AppPickerScreen>(), nullptr);
    EnforcementCoordinator::instance().resetForTests();
}

TEST(AppPicker, SitesGoThroughTheStrictHostCheck) {
    ShellWorld world({390, 844});
    // Adding the page to the window's layout makes the window its parent, and so its owner; no
    // route is needed because only addSite() is driven.
    auto* picker = new AppPickerScreen;
    world.window->layout()->addWidget(picker);
    EXPECT_TRUE(runSync(picker->addSite("https://WWW.News.Example.com/path?q=1")));
    EXPECT_FALSE(runSync(picker->addSite("not a host")));
    EXPECT_FALSE(runSync(picker->addSite("localhost")));
    EXPECT_EQ(world.env.storage->blockedSites(), std::vector<std::string>{"news.example.com"});
}

TEST(PassPages, AHoldOfThirteenHundredMillisecondsStartsTheVacationAndSendsItsEnd) {
    // Declared before the world, so it is in place before any page creates an animation and is
    // destroyed after all of them. From here on, hold time moves only through advance().
    ruletest::ManualTickers tickers;
    ShellWorld world({1280, 720}, true);
    runSync(world.rules->init());
    settle([] { return AppStateScope::pendingWork() == 0; });
    world.go("/settings/vacation-pass");
    auto* page = top<PassPage>();
    ASSERT_TRUE(page);
    waitUntil([&] { return page->holdButton() != nullptr; });
    EXPECT_EQ(page->ticket()->spec().code, "TX-3-VACATION");
    EXPECT_EQ(page->ticket()->spec().status, "READY WHEN YOU ARE");
    // Lays the window out completely; the childAt() check below needs the final geometry.
    pump(world.window.get());
    // Drops what was sent while the page opened, so the "syncRules" calls read later belong to the
    // hold.
    world.env.channel.clear();

    HoldToConfirm* hold = page->holdButton();
    EXPECT_EQ(hold->label(), "Hold to activate");
    ASSERT_TRUE(hold->isEnabled());
    // Nothing covers the button: a real press lands on it.
    EXPECT_EQ(world.window->childAt(hold->mapTo(world.window.get(), hold->rect().center())), hold);
    // Let go after a second: nothing happens.
    QTest::mousePress(hold, Qt::LeftButton);
    tickers.advance(1000);
    // 1000 of 1300 ms is about 0.77: well on the way but not complete.
    EXPECT_NEAR(hold->progress(), 1000.0 / 1300, 0.01);
    QTest::mouseRelease(hold, Qt::LeftButton);
    // Runs a whole hold's length after the release. If letting go had not stopped the ticker, the
    // vacation would start here.
    tickers.advance(1300);
    settle();
    EXPECT_FALSE(world.rules->isOnVacation());
    EXPECT_EQ(hold->progress(), 0.0);

    // Asked for again, in case the page has made a new button since the first press.
    hold = page->holdButton();
    QTest::mousePress(hold, Qt::LeftButton);
    // Two halves of 650 ms make up the 1300 ms. After the first one progress is about 0.5, and the
    // bound of 0.4 leaves some slack.
    tickers.advance(650);
    EXPECT_GT(hold->progress(), 0.4);
    tickers.advance(650);
    settle([] { return AppStateScope::pendingWork() == 0; });
    waitUntil([&] { return world.rules->isOnVacation(); });
    ASSERT_TRUE(world.rules->isOnVacation());
    const DateTime end = *world.rules->vacationEnd();
    const auto pushes = world.env.channel.callsOf("syncRules");
    ASSERT_FALSE(pushes.empty());
    // The last push counts, since earlier ones may have been sent before the vacation was set. Its
    // end has to match the stored one to the millisecond.
    EXPECT_EQ(providertest::intArg(pushes.back().arguments, "suspendedUntilEpochMs"), end.millisecondsSinceEpoch());
    // The ticket is fetched on each round and tested for null, because the page may replace it
    // when the vacation starts.
    waitUntil([&] { return page->ticket() && page->ticket()->spec().status.startsWith("ACTIVE UNTIL "); });
    EXPECT_EQ(page->ticket()->spec().status, "ACTIVE UNTIL " + passDate(end));
    EXPECT_EQ(page->holdButton()->label(), "Hold to end vacation");
}

TEST(Profile, PasswordChangeSendsTheTypedTextAndDeletionWipesOnlyWhenTheServerConfirms) {
    ShellWorld world({1280, 720});
    // Both doubles are declared after the world and are therefore destroyed before it. They are
    // taken out again at the end of the test so that nothing can call a destroyed object.
    AccountBackend backend;
    RecordingAuth auth;
    BackendService::setInstance(&backend);
    AuthService::setInstance(&auth);
    world.go("/profile");
    auto* profile = top<ProfileScreen>();
    ASSERT_TRUE(profile);
    waitUntil([&] { return profile->dangerButton() != nullptr; });

    // The flow waits for input between its sheets, so it is started in the background and driven
    // from here. Running it synchronously would block before the test could type anything.
    AppStateScope::startWork(profile->changePassword(), "test");
    // First the current password, then the new one.
    ConfirmSheet* sheet = openSheet(world.window.get());
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->confirmButton()->label(), "NEXT");
    EXPECT_FALSE(sheet->canConfirm());
    sheet->field()->setText("old one");
    ASSERT_TRUE(sheet->canConfirm());
    sheet->confirm();
    // The first sheet may still be in the tree while it closes. The wait ends only when the sheet
    // found is another one and its button reads UPDATE.
    waitUntil([&] {
        ConfirmSheet* next = openSheet(world.window.get());
        return next && next != sheet && next->confirmButton()->label() == "UPDATE";
    });
    sheet = openSheet(world.window.get());
    ASSERT_TRUE(sheet);
    // Space, five letters, space: seven characters, one short of the minimum of eight. The spaces
    // count, and none may be trimmed.
    sheet->field()->setText(" short ");  // seven characters
    EXPECT_FALSE(sheet->canConfirm());
    // One space, six letters and two spaces make nine characters. The exact text, spaces included,
    // is what the service has to receive.
    sheet->field()->setText(" longer  ");
    ASSERT_TRUE(sheet->canConfirm());
    sheet->confirm();
    waitUntil([&] { return !auth.passwords.empty(); });
    EXPECT_EQ(auth.passwords, std::vector<std::string>{" longer  "});
    EXPECT_EQ(auth.currentPasswords, std::vector<std::string>{"old one"});
    settle([] { return AppStateScope::pendingWork() == 0; });

    // The server refuses: the text is shown and nothing local goes.
    runSync(world.env.storage->setUserName("Ana"));
    backend.deletionAnswer = "Could not delete account. Please try again.";
    AppStateScope::startWork(profile->deleteAccount(), "test");
    sheet = nullptr;
    // Searches by label and visibility, since the sheets of the password change can still be in
    // the tree.
    waitUntil([&] {
        for (auto* s : world.window->findChildren<ConfirmSheet*>())
            if (s->isVisible() && s->confirmButton()->label() == "DELETE ACCOUNT") sheet = s;
        return sheet != nullptr;
    });
    ASSERT_TRUE(sheet);
    // The confirmation ignores case and surrounding spaces, but what is sent is the account's own
    // address, as checked below.
    sheet->field()->setText("  ANA@example.com ");
    ASSERT_TRUE(sheet->canConfirm());
    sheet->confirm();
    // The double records the call before the page has dealt with the answer, so the wait also
    // needs busy() to be over; otherwise the checks could run ahead of the message.
    waitUntil([&] { return !backend.deletions.empty() && !profile->busy(); });
    settle([] { return AppStateScope::pendingWork() == 0; });
    EXPECT_EQ(backend.deletions, std::vector<std::string>{"ana@example.com"});
    EXPECT_EQ(world.env.storage->userName(), "Ana");
    EXPECT_FALSE(profile->busy());
    bool shown = false;
    // An earlier message, such as that of the password change, may still be around, so all snack
    // bars are searched.
    for (auto* s : world.window->findChildren<TavixSnackBar*>())
        if (s->message() == "Could not delete account. Please try again.") shown = true;
    EXPECT_TRUE(shown);
    EXPECT_NE(appRouter().location(), "/onboarding");

    BackendService::setInstance(nullptr);
    AuthService::setInstance(nullptr);
}

// The current password is checked before a new one is asked for, and the new one's sheet says what
// it still lacks; both driven by keys and clicks.
TEST(Profile, PasswordChangeChecksTheCurrentPasswordFirstAndTellsWhatTheNewOneLacks) {
    ShellWorld world({1280, 720});
    AccountBackend backend;
    RecordingAuth auth;
    auth.rightPassword = "old one";
    BackendService::setInstance(&backend);
    AuthService::setInstance(&auth);
    world.go("/profile");
    auto* profile = top<ProfileScreen>();
    ASSERT_TRUE(profile);
    AppStateScope::startWork(profile->changePassword(), "test");
    // A QPointer because an accepted password closes the sheet: the checks below can then notice
    // that it is gone.
    QPointer<ConfirmSheet> current = openSheet(world.window.get());
    ASSERT_TRUE(current);
    QTest::keyClicks(current->field()->edit(), QStringLiteral("not mine"));
    QTest::keyClick(current->field()->edit(), Qt::Key_Return);
    // Ends on each possible outcome, be it deleted, hidden or with a note, so a wrongly accepted
    // password fails at once in the assertion instead of after the full timeout.
    waitUntil([&] { return !current || !current->isVisible() || !current->noteText().isEmpty(); });
    ASSERT_TRUE(current && current->isVisible()) << "the wrong password was taken";
    EXPECT_EQ(current->noteText(),
              QStringLiteral("That isn't your current password. Check it and try again."));
    EXPECT_EQ(auth.checked, std::vector<std::string>{"not mine"});
    // Still the first sheet: no new password was asked for.
    EXPECT_EQ(openSheet(world.window.get()), current.data());
    EXPECT_TRUE(current->isVisible());
    EXPECT_TRUE(current->confirmButton()->isEnabled());
    // Emptied first because the keys are added to what is already in the field. Typing again has
    // to clear the refusal's note.
    current->field()->setText(QString());
    QTest::keyClicks(current->field()->edit(), QStringLiteral("old one"));
    EXPECT_TRUE(current->noteText().isEmpty());
    // Confirmed by the button this time, by the Return key before: both ways run the same check.
    QTest::mouseClick(current->confirmButton(), Qt::LeftButton);
    ConfirmSheet* next = shownSheet(world.window.get(), QStringLiteral("UPDATE"));
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->noteText().isEmpty());
    // The note counts down to eight: "short" has 5 characters, so 3 more; "1234567" has 7, so 1
    // more. Eight is the first valid length and leaves no note.
    struct Row {
        const char* typed;
        const char* note;
        bool valid;
    } rows[] = {
        {"short", "Use at least 8 characters (3 more).", false},
        {"1234567", "Use at least 8 characters (1 more).", false},
        {"12345678", "", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.typed);
        next->field()->setText(QString());
        QTest::keyClicks(next->field()->edit(), QString::fromUtf8(r.typed));
        EXPECT_EQ(next->noteText(), QString::fromUtf8(r.note));
        EXPECT_EQ(next->confirmButton()->isEnabled(), r.valid);
        // Return must not get round the disabled button. The short wait gives a wrong submission
        // time to arrive before the sheet and the recorded passwords are checked.
        if (!r.valid) {
            QTest::keyClick(next->field()->edit(), Qt::Key_Return);
            QTest::qWait(20);
            EXPECT_TRUE(next->isVisible());
            EXPECT_TRUE(auth.passwords.empty());
        }
    }
    // One character over the limit of 128, set directly instead of by 129 key presses.
    next->field()->setText(QString(129, QLatin1Char('x')));
    EXPECT_EQ(next->noteText(), QStringLiteral("Use at most 128 characters."));
    next->field()->setText(QStringLiteral("a new one 9"));
    QTest::mouseClick(next->confirmButton(), Qt::LeftButton);
    waitUntil([&] { return !auth.passwords.empty(); });
    // A single entry: none of the refused texts above reached the service.
    EXPECT_EQ(auth.passwords, std::vector<std::string>{"a new one 9"});
    EXPECT_EQ(auth.currentPasswords, std::vector<std::string>{"old one"});
    settle([] { return AppStateScope::pendingWork() == 0; });
    BackendService::setInstance(nullptr);
    AuthService::setInstance(nullptr);
}

// Sign out asks first: CANCEL keeps the account signed in, SIGN OUT in the dialog signs out.
TEST(Profile, SignOutAsksBeforeItSignsOut) {
    ShellWorld world({1280, 720});
    AccountBackend backend;
    BackendService::setInstance(&backend);
    world.go("/profile");
    auto* profile = top<ProfileScreen>();
    ASSERT_TRUE(profile);
    // Finds the dialog by its object name and ignores a hidden one, so the cancelled dialog is not
    // mistaken for the second. The cast gives both returns one type.
    auto dialog = [&] {
        for (auto* d : world.window->findChildren<DialogBody*>(QStringLiteral("signOutConfirm")))
            if (d->isVisible()) return d;
        return static_cast<DialogBody*>(nullptr);
    };
    AppStateScope::startWork(profile->signOut(), "test");
    waitUntil([&] { return dialog() != nullptr; });
    ASSERT_TRUE(dialog());
    QTest::mouseClick(dialog()->cancelButton(), Qt::LeftButton);
    // Lets the cancelled flow run to its end before counting, so a sign-out that came late would
    // still be seen.
    settle([] { return AppStateScope::pendingWork() == 0; });
    EXPECT_EQ(backend.signOuts, 0);
    EXPECT_FALSE(dialog());

    AppStateScope::startWork(profile->signOut(), "test");
    waitUntil([&] { return dialog() != nullptr; });
    ASSERT_TRUE(dialog());
    QTest::mouseClick(dialog()->primaryButton(), Qt::LeftButton);
    waitUntil([&] { return backend.signOuts == 1; });
    EXPECT_EQ(backend.signOuts, 1);
    settle([] { return AppStateScope::pendingWork() == 0; });
    BackendService::setInstance(nullptr);
}

// A running session notifies every second: the page's body stays as it is (a name being typed
// keeps its field) until today's figure moves, and a page kept hidden builds nothing.
TEST(Profile, ASessionsTicksLeaveTheBodyAloneUntilTodaysFigureMoves) {
    ShellWorld world({1280, 720});
    world.focus->setFocusDuration(25);
    world.focus->setFocusBlockMinutes(25);
    runSync(world.focus->startSession({"a.exe"}, {}, 5, *world.env.database, "balanced"));
    world.go("/profile");
    QPointer<ProfileScreen> profile = top<ProfileScreen>();
    ASSERT_TRUE(profile);
    profile->setEditing(true);
    QPointer<TavixTextField> name = profile->findChild<TavixTextField*>(QStringLiteral("NameEdit"));
    ASSERT_TRUE(name);
    name->edit()->setText(QStringLiteral("Ana"));
    QPointer<QWidget> body = profile->body();
    // A tick can start work in the session and in the pages, so both counters have to be zero
    // before the result is read.
    auto idle = [&] { return world.focus->backgroundWork() == 0 && AppStateScope::pendingWork() == 0; };
    // Three ticks, 3 s in all: each one notifies, but the figure in whole minutes does not move.
    for (int i = 0; i < 3; ++i) world.env.timers.advance(1s, idle);
    settle(idle);
    EXPECT_TRUE(name) << "the name field was made again by a tick";
    EXPECT_EQ(profile->body(), body.data()) << "the body was built again by a tick";
    // EXPECT_TRUE above does not end the test, so the pointer is tested again before it is used.
    if (name) {
        EXPECT_EQ(name->edit()->text(), QStringLiteral("Ana"));
    }

    // A minute on, "Focus today" counts it: the body again, the typed name kept.
    world.env.timers.advance(60s, idle);
    settle(idle);
    EXPECT_NE(profile->body(), body.data()) << "today's figure moved and the body stayed";
    // The old field went with the old body. The new one has to take over the text typed so far,
    // which was never saved.
    auto* again = profile->findChild<TavixTextField*>(QStringLiteral("NameEdit"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->edit()->text(), QStringLiteral("Ana"));

    // Hidden, it waits; shown again, it shows the figure of the moment.
    world.go("/dashboard");
    // Taken anew after the page was left, as the baseline for the hidden stretch.
    body = profile->body();
    // At 123 s the second full minute has passed: the figure is out of date, yet a hidden page
    // must not act on it.
    world.env.timers.advance(60s, idle);
    settle(idle);
    EXPECT_EQ(profile->body(), body.data()) << "a hidden page built its body";
    ASSERT_TRUE(profile) << "the profile page was not kept";
    world.go("/profile");
    settle(idle);
    EXPECT_NE(profile->body(), body.data()) << "shown again with the figure of a minute ago";
    runSync(world.focus->abandonSession(*world.env.database, "balanced"));
}

TEST(Profile, ALocalResetEmptiesThePreferencesAndGoesToOnboarding) {
    ShellWorld world({390, 844});
    runSync(world.env.storage->setUserName("Ana"));
    world.go("/profile");
    auto* profile = top<ProfileScreen>();
    ASSERT_TRUE(profile);
    waitUntil([&] { return profile->dangerButton() != nullptr; });
    // No account double is installed in this test, so the button offers the local reset.
    EXPECT_EQ(profile->dangerButton()->label(), "RESET LOCAL DATA");
    profile->dangerButton()->click();
    ConfirmSheet* sheet = openSheet(world.window.get());
    ASSERT_TRUE(sheet);
    // The word has to match exactly apart from surrounding spaces: "reset!" is refused and "
    // reset " is accepted.
    sheet->field()->setText("reset!");
    EXPECT_FALSE(sheet->canConfirm());
    sheet->field()->setText("  reset ");
    ASSERT_TRUE(sheet->canConfirm());
    sheet->confirm();
    waitUntil([] { return appRouter().location() == "/onboarding"; });
    settle([] { return AppStateScope::pendingWork() == 0; });
    EXPECT_EQ(appRouter().location(), "/onboarding");
    ASSERT_TRUE(StorageService::preferences());
    // All that is stored again is the event log with the onboarding's first event.
    waitUntil([] { return StorageService::preferences()->containsKey(AnalyticsEventService::kEventsKey); });
    EXPECT_EQ(StorageService::preferences()->keys(),
              std::vector<std::string>{AnalyticsEventService::kEventsKey});
    // A missing value is read as an empty array, so the size check fails with a clear result
    // instead of the parser throwing.
    auto events = nlohmann::ordered_json::parse(
        StorageService::preferences()->getString(AnalyticsEventService::kEventsKey).value_or("[]"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["name"], "onboarding_started");
}

// ---- Screenshots ----

struct ShotCase {
    const char* theme;
    QSize size;
};

class SettingsScreens : public ::testing::TestWithParam<ShotCase> {
  protected:
    // Runs before each case creates its world, so that text is measured with the loaded fonts from
    // the first layout on.
    void SetUp() override { ui::FontSet::ensureLoaded(); }
    ThemeData theme() const {
        // Compared through QByteArray because == on two char pointers would compare addresses. Any
        // text but "light" gives the dark theme.
        return QByteArray(GetParam().theme) == "light" ? AppTheme::lightTheme() : AppTheme::darkTheme();
    }
    // Builds the part of the file name that keeps the cases apart: "settings" in the light theme
    // at 1280 by 720 becomes "settings_light_1280x720".
    QString tag(const QString& what) const {
        return QStringLiteral("%1_%2_%3x%4")
            .arg(what)
            .arg(GetParam().theme)
            .arg(GetParam().size.width())
            .arg(GetParam().size.height());
    }
    // Goes to the route, waits for its work and grabs the window. The result is false when the
    // image could not be saved, so callers have to check it. A page whose state was changed by
    // hand is grabbed directly instead, to avoid navigating again.
    bool shot(ShellWorld& world, const QString& route, const QString& name) {
        world.go(route);
        settle([] { return AppStateScope::pendingWork() == 0; });
        pump(world.window.get());
        pump(world.window.get());
        return world.window->grab().save(outDir() + QLatin1Char('/') + tag(name) + QStringLiteral(".png"));
    }
};

TEST_P(SettingsScreens, EveryPage) {
    ShellWorld world(GetParam().size, true);
    // The theme is set for the app and for the window before any route is opened, so no page is
    // built with another one first.
    Theme::setAppTheme(theme());
    Theme::apply(world.window.get(), theme());
    ui::MediaInfo::instance().watchWindow(world.window.get());
    // Fills the lists, the goal and the streak so that the pages show their content and not just
    // their empty states.
    world.user.edit([](UserModel& u) {
        u.name = "Ana Costa";
        u.goal = "Ship the thesis draft by June";
        u.disciplineMode = "strict";
        u.blockedApps = {"chess.exe", "mail.exe"};
        u.blockedSites = {"news.example.com"};
        u.frictionApps = {DistractingApp{"Notes", "notes.exe", 15}};
        u.currentStreak = 6;
    });
    EXPECT_TRUE(shot(world, "/settings", "settings"));
    // Each name serves twice, as the end of the route and in the file name: "mode" opens
    // /shield/mode and is saved as shield_mode with the case's theme and size.
    const char* shield[] = {"mode", "blocked-apps", "focus-goal", "appearance", "widget", "permissions", "launcher"};
    for (const char* s : shield)
        EXPECT_TRUE(shot(world, QStringLiteral("/shield/") + s, QStringLiteral("shield_") + s));
    EXPECT_TRUE(shot(world, "/settings/vacation-pass", "pass_vacation"));
    EXPECT_TRUE(shot(world, "/settings/emergency-pass", "pass_emergency"));
    EXPECT_TRUE(shot(world, "/app-picker?for=focus", "app_picker_for_session"));
    EXPECT_TRUE(shot(world, "/app-picker", "app_picker"));
    // Switches the picker that is already open, so the window is grabbed below without a new
    // navigation.
    if (auto* picker = top<AppPickerScreen>()) picker->setFrictionMode(true);
    pump(world.window.get());
    EXPECT_TRUE(world.window->grab().save(outDir() + QLatin1Char('/') + tag("app_picker_friction") + ".png"));
    EXPECT_TRUE(shot(world, "/profile", "profile"));
    if (auto* profile = top<ProfileScreen>()) profile->setEditing(true);
    pump(world.window.get());
    EXPECT_TRUE(world.window->grab().save(outDir() + QLatin1Char('/') + tag("profile_editing") + ".png"));
    // The password change's first sheet, asking for the current password.
    if (auto* profile = top<ProfileScreen>()) {
        // Leaves the editing state of the previous picture before the sheet is opened over the
        // page.
        profile->setEditing(false);
        AppStateScope::startWork(profile->changePassword(), "test");
        if (ConfirmSheet* sheet = openSheet(world.window.get())) {
            sheet->field()->setText("current");
            pump(world.window.get());
            pump(world.window.get());
            EXPECT_TRUE(world.window->grab().save(outDir() + QLatin1Char('/') + tag("profile_current_password") + ".png"));
            QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
            // The new password's sheet, with what a short one lacks.
            if (ConfirmSheet* next = shownSheet(world.window.get(), QStringLiteral("UPDATE"))) {
                QTest::keyClicks(next->field()->edit(), QStringLiteral("short"));
                pump(world.window.get());
                pump(world.window.get());
                EXPECT_FALSE(next->noteText().isEmpty());
                EXPECT_TRUE(world.window->grab().save(outDir() + QLatin1Char('/') +
                                                      tag("profile_new_password_short") + ".png"));
                // Closing the sheet ends the password change without submitting anything. The wait
                // that follows lets the flow finish while the page and the window it uses still
                // exist.
                QTest::mouseClick(next->closeButton(), Qt::LeftButton);
            }
            settle([] { return AppStateScope::pendingWork() == 0; });
        }
    }
}

INSTANTIATE_TEST_SUITE_P(LightAndDark, SettingsScreens,
                         ::testing::Values(ShotCase{"light", {1280, 720}}, ShotCase{"dark", {1280, 720}},
                                           ShotCase{"light", {1366, 768}}, ShotCase{"dark", {1366, 768}},
                                           ShotCase{"light", {640, 844}}, ShotCase{"dark", {640, 844}},
                                           ShotCase{"light", {390, 844}}, ShotCase{"dark", {390, 844}}),
                         [](const auto& info) {
                             // Test names must be unique and may hold only letters, digits and
                             // underscores. Theme and width suffice, as in "light_1280", because
                             // no two sizes share a width; a new size with a width already listed
                             // would need its height in the name too.
                             return std::string(info.param.theme) + "_" + std::to_string(info.param.size.width());
                         });

}  // namespace
}  // namespace tavix
