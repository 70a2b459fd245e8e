// What a screen reader gets over AT-SPI, from the real screens driven by keys: the tree it reads
// (every dialog and sheet a modal dialog or alert with a name and a description) and the events it
// hears (one selection change of the navigation per route change; an announcement for each notice
// and refusal). Rows for further states, values and announcements go into the tables below.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QTest>

#include "app/screens/common/challenge_sheet.h"
#include "app/screens/common/friction_countdown_page.h"
#include "app/screens/common/permission_gate_sheet.h"
#include "app/screens/common/program_picker.h"
#include "app/screens/common/sheet_kit.h"
#include "app/screens/focus/focus_screen.h"
#include "app/screens/focus/live_view.h"
#include "app/screens/rules/rule_detail_sheet.h"
#include "app/screens/rules/type_picker_sheet.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/obsidian.h"
#include "engine/ui/announce.h"
#include "engine/ui/focus_order.h"
#include "engine/ui/overlay_host.h"
#include "tests/app/atspi/atspi_session.h"
#include "tests/app/atspi/screen_reader.h"
#include "tests/app/ui/a11y_support.h"
#include "tests/app/ui/reader_world.h"
#include "tests/app/ui/rule_flow_support.h"
#include "tests/support/task_wait.h"

namespace tavix::shelltest {
namespace {

using atspitest::ReaderEvent;
using atspitest::ReaderNode;
using atspitest::ScreenReader;

// A program the session needs that is not installed is a failure (the setup installs them all);
// a bus that does not start on this machine skips the test, saying why.
#define SKIP_WITHOUT_BUS()                                                                     \
    do {                                                                                       \
        ASSERT_NE(atspitest::session(), nullptr) << "the private AT-SPI session was not made"; \
        ASSERT_FALSE(atspitest::session()->missingProgram())                                   \
            << atspitest::session()->reason() << "; ./tavix.sh setup installs it";             \
        if (!atspitest::session()->reason().empty())                                           \
            GTEST_SKIP() << "no private AT-SPI bus: " << atspitest::session()->reason();       \
    } while (0)

// A world on the bus: the window shown and active, the reader listening.
struct BusWorld {
    explicit BusWorld(QSize size = {1280, 720}) : reader_world(size) {
        QWidget* w = window();
        w->setWindowTitle(QStringLiteral("Tavix"));
        w->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(w)) << "the window never became active";
    }
    QWidget* window() { return reader_world.world.window.get(); }
    void go(const QString& location) {
        reader_world.world.go(location);
        settle();
    }
    ReaderWorld reader_world;
};

// A key as the user presses it. With a reader on the bus, Qt's bridge first offers each key to the
// reader's key listeners and hands it to the program once the registry answers: the key is done
// when its release comes back.
void key(QWidget* target, Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    struct Returned : QObject {
        Qt::Key key;
        bool back = false;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::KeyRelease && !e->spontaneous() &&
                static_cast<QKeyEvent*>(e)->key() == key)
                back = true;
            return false;
        }
    } returned;
    returned.key = k;
    qApp->installEventFilter(&returned);
    QTest::keyClick(target, k, modifiers);
    settle([&] { return returned.back; });
    qApp->removeEventFilter(&returned);
    settle();
}

// Tab (Shift+Tab) until the control a reader calls `name` has the focus.
bool tabToNamed(QWidget* window, const QString& name, int presses = 80, bool backwards = false) {
    for (int k = 0; k < presses; ++k) {
        if (a11ytest::readerName(QApplication::focusWidget()) == name) return true;
        key(QApplication::focusWidget() ? QApplication::focusWidget() : window,
            backwards ? Qt::Key_Backtab : Qt::Key_Tab);
    }
    return a11ytest::readerName(QApplication::focusWidget()) == name;
}

void press(Qt::Key k) {
    QWidget* f = QApplication::focusWidget();
    ASSERT_NE(f, nullptr) << "nothing has the focus";
    key(f, k);
}

std::vector<ReaderEvent> ofType(const std::vector<ReaderEvent>& events, const QString& type) {
    std::vector<ReaderEvent> out;
    for (const ReaderEvent& e : events)
        if (e.type == type) out.push_back(e);
    return out;
}

// What the announcements said: each notification node shown, in order.
QString announced(const std::vector<ReaderEvent>& events) {
    QStringList heard;
    for (const ReaderEvent& e : ofType(events, QStringLiteral("object:state-changed:showing")))
        if (e.role == QLatin1String("notification") && e.detail1 == 1) heard << e.name;
    return heard.join(QStringLiteral(" | "));
}

QString list(const std::vector<ReaderEvent>& events) {
    QStringList out;
    for (const ReaderEvent& e : events) out << e.describe();
    return out.join(QStringLiteral("\n"));
}

QString list(const std::vector<ReaderNode>& nodes) {
    QStringList out;
    for (const ReaderNode& n : nodes) out << QString(n.depth, QLatin1Char(' ')) + n.describe();
    return out.join(QStringLiteral("\n"));
}

// The nodes that hold `at` in a read of the tree (depth first), the nearest first.
std::vector<std::size_t> holdersOf(const std::vector<ReaderNode>& nodes, std::size_t at) {
    std::vector<std::size_t> out;
    int depth = nodes[at].depth;
    for (std::size_t k = at; k-- > 0;)
        if (nodes[k].depth < depth) {
            depth = nodes[k].depth;
            out.push_back(k);
        }
    return out;
}

// The navigation: each destination chosen by keys sends one "selected" for the tab chosen and one
// "unselected" for the tab left, and nothing else of the navigation's selection.
TEST(ReaderOnTheBus, EachRouteChangeSelectsOneTabOfTheNavigation) {
    SKIP_WITHOUT_BUS();
    BusWorld w;
    w.go(QStringLiteral("/dashboard"));
    ScreenReader reader;
    ASSERT_TRUE(reader.ready());
    const char* order[] = {"Rules", "Focus timer", "Profile", "Managed", "Shield", "Overview"};
    QString shown = QStringLiteral("Overview");
    for (const char* destination : order) {
        SCOPED_TRACE(destination);
        ASSERT_TRUE(tabToNamed(w.window(), QLatin1String(destination)))
            << "Tab never reached \"" << destination << "\"";
        reader.clearEvents();
        press(Qt::Key_Return);
        const auto selection = ofType(reader.events(), QStringLiteral("object:state-changed:selected"));
        QStringList heard;
        for (const ReaderEvent& e : selection)
            heard << QStringLiteral("%1 %2 %3").arg(e.role, e.name).arg(e.detail1);
        EXPECT_EQ(heard.join(QStringLiteral(", ")).toStdString(),
                  QStringLiteral("page tab %1 0, page tab %2 1")
                      .arg(shown, QLatin1String(destination))
                      .toStdString());
        // A fresh read agrees, and the focus lies in a panel of the destination's name: what a
        // reader says on entering the page.
        QStringList selected;
        const std::vector<ReaderNode> nodes = reader.tree();
        for (const ReaderNode& n : nodes)
            if (n.role == QLatin1String("page tab") && n.has("selected")) selected << n.name;
        EXPECT_EQ(selected.join(QStringLiteral(", ")).toStdString(), destination);
        std::optional<std::size_t> focused;
        for (std::size_t k = 0; k < nodes.size() && !focused; ++k)
            if (nodes[k].has("focused")) focused = k;
        ASSERT_TRUE(focused.has_value()) << list(nodes).toStdString();
        QStringList around;
        for (std::size_t k : holdersOf(nodes, *focused))
            if (nodes[k].role == QLatin1String("panel") && !nodes[k].name.isEmpty()) around << nodes[k].name;
        EXPECT_TRUE(around.contains(QLatin1String(destination)))
            << nodes[*focused].describe().toStdString()
            << " lies in panels: " << around.join(", ").toStdString();
        shown = QLatin1String(destination);
    }
}

// One dialog or sheet as a reader meets it.
struct OverlayRow {
    const char* name;
    const char* route;
    std::function<void(BusWorld&)> open;  // by keys where a user opens it so
    const char* role;                     // "dialog" or "alert"
    const char* title;
    const char* message;  // the description; "" when it has none
};

TEST(ReaderOnTheBus, EveryDialogAndSheetIsAModalDialogWithANameAndADescription) {
    SKIP_WITHOUT_BUS();
    const auto sheet = [](std::function<QWidget*()> build) {
        return [build](BusWorld&) { (void)showSheet(appRouter().view(), build); };
    };
    const OverlayRow rows[] = {
        {"Sign out", "/profile",
         [](BusWorld& w) {
             ASSERT_TRUE(tabToNamed(w.window(), QStringLiteral("Sign out")));
             press(Qt::Key_Return);
         },
         "alert", "Sign out?", "Your focus history, streaks, and settings stay on this device."},
        {"New rule", "/rules", sheet([] { return new TypePickerSheet(); }), "dialog", "New rule", ""},
        {"Refusal in a cooldown", "/focus", sheet([] {
             return new BlockChallengeSheet("code.exe", ChallengeDifficulty::medium, {},
                                            std::chrono::minutes(15));
         }),
         "dialog", "Blocked", "The block stays, and the next attempt unlocks in 15 minutes."},
        {"Permission gate", "/rules",
         sheet([] { return new PermissionGateSheet({EnforcementPermission::desktopProtection}, true); }),
         "dialog", "Blocking needs permission", ""},
    };
    for (const OverlayRow& row : rows) {
        SCOPED_TRACE(row.name);
        BusWorld w;
        w.go(QLatin1String(row.route));
        ScreenReader reader;
        ASSERT_TRUE(reader.ready());
        row.open(w);
        settle([&] { return ui::OverlayHost::modalLayer(w.window()) != nullptr; });
        settle();
        const std::vector<ReaderNode> nodes = reader.tree();
        std::vector<ReaderNode> dialogs;
        for (const ReaderNode& n : nodes)
            if (n.role == QLatin1String("dialog") || n.role == QLatin1String("alert")) dialogs.push_back(n);
        ASSERT_EQ(dialogs.size(), 1u) << list(nodes).toStdString();
        const ReaderNode& d = dialogs.front();
        EXPECT_EQ(d.role.toStdString(), row.role);
        EXPECT_EQ(d.name.toStdString(), row.title);
        if (*row.message) {
            EXPECT_EQ(d.description.toStdString(), row.message);
        }
        EXPECT_TRUE(d.has("modal")) << d.describe().toStdString();
        // The focus moved into it: a reader says its name as it enters.
        const auto focused = ofType(reader.events(), QStringLiteral("object:state-changed:focused"));
        bool entered = false;
        for (const ReaderEvent& e : focused) entered = entered || e.detail1 == 1;
        EXPECT_TRUE(entered) << list(focused).toStdString();
        ui::OverlayHost::of(appRouter().view())->dismissAll();
        settle();
    }
}

// Notices and refusals are announced: a notification node shows, named by what it says.
struct AnnouncementRow {
    const char* name;
    const char* route;
    std::function<void(BusWorld&)> cause;
    const char* heard;
};

TEST(ReaderOnTheBus, NoticesAndRefusalsAreAnnounced) {
    SKIP_WITHOUT_BUS();
    const AnnouncementRow rows[] = {
        {"A notice", "/dashboard",
         [](BusWorld&) { showTavixSnack(appRouter().topPage(), QStringLiteral("Saved on this device.")); },
         "Saved on this device."},
        {"A refused answer", "/focus",
         [](BusWorld& w) {
             auto* challenge = new BlockChallengeSheet("code.exe", ChallengeDifficulty::medium, {});
             (void)showSheet(appRouter().view(), [challenge] { return challenge; });
             settle();
             // Time runs out: the break is refused.
             w.reader_world.world.env.clock.advance(std::chrono::minutes(2));
             settle([challenge] { return !challenge->messageText().isEmpty(); });
         },
         "Blocked. Time ran out. The break is denied, the block stays, and the next attempt unlocks in 30 "
         "minutes."},
        {"Signed out", "/profile",
         [](BusWorld& w) {
             ASSERT_TRUE(tabToNamed(w.window(), QStringLiteral("Sign out")));
             press(Qt::Key_Return);
             settle([&w] { return ui::OverlayHost::modalLayer(w.window()) != nullptr; });
             ASSERT_TRUE(tabToNamed(w.window(), QStringLiteral("SIGN OUT")));
             press(Qt::Key_Return);
             settle([] { return AppStateScope::pendingWork() == 0; });
         },
         "Signed out. Your data stays on this device."},
    };
    for (const AnnouncementRow& row : rows) {
        SCOPED_TRACE(row.name);
        BusWorld w;
        w.go(QLatin1String(row.route));
        ScreenReader reader;
        ASSERT_TRUE(reader.ready());
        row.cause(w);
        settle();
        EXPECT_EQ(announced(reader.events()).toStdString(), row.heard);
        ui::OverlayHost::of(appRouter().view())->dismissAll();
        settle();
    }
}

// A rule of the world, blocking one program from `from` to `to` (hours).
void addRule(BusWorld& w, const char* name, int from, int to) {
    FocusRule r;
    r.id = name;
    r.name = name;
    r.startMinutes = from * 60;
    r.endMinutes = to * 60;
    r.apps = {"game.exe"};
    testsupport::runSync(w.reader_world.world.rules->addRule(r));
    settle();
}

// The name of the nearest named node that holds `at` (the group a control belongs to).
QString groupName(const std::vector<ReaderNode>& nodes, std::size_t at) {
    for (std::size_t k : holdersOf(nodes, at))
        if (!nodes[k].name.isEmpty()) return nodes[k].name;
    return {};
}

// A control as a reader finds it on a screen: its role and name, its checked state, the group it
// is in, what it says beyond its name.
struct StateRow {
    const char* route;
    const char* role;
    const char* name;
    int checked;            // 1 checked, 0 not, -1 not checkable
    const char* group;      // the name of the node it lies in; "" when any
    const char* describes;  // a part of its description; "" when any
};

TEST(ReaderOnTheBus, ChoicesSayWhatIsChosenAndPaintedTextsAreRead) {
    SKIP_WITHOUT_BUS();
    const StateRow rows[] = {
        {"/settings", "radio button", "On", 1, "Reminders", ""},
        {"/settings", "radio button", "Off", 0, "Reminders", ""},
        {"/settings", "radio button", "60m", 1, "Daily focus goal", ""},
        {"/settings", "radio button", "90m", 0, "Daily focus goal", ""},
        {"/app-picker", "radio button", "Block", 1, "Control type", ""},
        {"/app-picker", "radio button", "Friction", 0, "Control type", ""},
        // The switch is called by its rule; the card says its state and its apps.
        {"/rules", "check box", "Deep work", 1, "", ""},
        {"/rules", "push button", "Deep work", -1, "", "7h left, 1 app blocked"},
        {"/dashboard", "push button", "Stats", -1, "", ""},
        // The length control says the length it shows.
        {"/focus", "push button", "Show the ruler", -1, "", "25 minutes"},
        {"/dashboard", "push button", "Streak history", -1, "",
         "Current streak 1 day, best 1 day, freezes 2"},
    };
    std::string route;
    std::unique_ptr<BusWorld> w;
    std::unique_ptr<ScreenReader> reader;
    std::vector<ReaderNode> nodes;
    for (const StateRow& row : rows) {
        SCOPED_TRACE(std::string(row.route) + " " + row.name);
        if (route != row.route) {
            reader.reset();
            w.reset();
            w = std::make_unique<BusWorld>();
            addRule(*w, "Deep work", 9, 17);
            w->reader_world.world.user.edit([](UserModel& u) {
                u.dailyFocusGoalMinutes = 60;
                u.nudgesEnabled = true;
            });
            w->go(QLatin1String(row.route));
            reader = std::make_unique<ScreenReader>();
            ASSERT_TRUE(reader->ready());
            nodes = reader->tree();
            route = row.route;
        }
        std::optional<std::size_t> at;
        for (std::size_t k = 0; k < nodes.size() && !at; ++k)
            if (nodes[k].role == QLatin1String(row.role) && nodes[k].name == QLatin1String(row.name)) at = k;
        ASSERT_TRUE(at.has_value()) << "no " << row.role << " \"" << row.name << "\" in\n"
                                    << list(nodes).toStdString();
        const ReaderNode& n = nodes[*at];
        if (row.checked >= 0) {
            EXPECT_EQ(n.has("checked"), row.checked == 1) << n.describe().toStdString();
        }
        if (*row.group) {
            EXPECT_EQ(groupName(nodes, *at).toStdString(), row.group);
        }
        EXPECT_TRUE(n.description.contains(QLatin1String(row.describes))) << n.description.toStdString();
    }
}

// One Space on a rule's switch: the rule goes off, and a reader hears one change of the switch's
// state (not off, on again and off), which a fresh read agrees with.
TEST(ReaderOnTheBus, OneSpaceOnARuleSwitchSendsOneCheckedChange) {
    SKIP_WITHOUT_BUS();
    BusWorld w;
    addRule(w, "Deep work", 9, 17);
    w.go(QStringLiteral("/rules"));
    ScreenReader reader;
    ASSERT_TRUE(reader.ready());
    const auto onSwitch = [] {
        auto* b = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
        return b && b->isCheckable() && a11ytest::readerName(b) == QLatin1String("Deep work");
    };
    for (int k = 0; k < 80 && !onSwitch(); ++k) press(Qt::Key_Tab);
    ASSERT_TRUE(onSwitch()) << "Tab never reached the rule's switch";
    reader.clearEvents();
    press(Qt::Key_Space);
    settle([&] { return !w.reader_world.world.rules->rules().front().enabled; });
    EXPECT_FALSE(w.reader_world.world.rules->rules().front().enabled) << "the rule is still on";
    QStringList heard;
    for (const ReaderEvent& e : ofType(reader.events(), QStringLiteral("object:state-changed:checked")))
        heard << QStringLiteral("%1 %2 %3").arg(e.role, e.name).arg(e.detail1);
    EXPECT_EQ(heard.join(QStringLiteral(", ")).toStdString(), "check box Deep work 0");
    bool seen = false;
    for (const ReaderNode& n : reader.tree())
        if (n.role == QLatin1String("check box") && n.name == QLatin1String("Deep work")) {
            seen = true;
            EXPECT_FALSE(n.has("checked")) << n.describe().toStdString();
        }
    EXPECT_TRUE(seen) << "no check box \"Deep work\"";
}

// A session as a reader follows it: the dial is the progress bar "Time left" with the time as its
// value, the rhythm bar the progress bar "Session progress"; the seconds' ticks send no name
// changes, and the break that begins is announced once.
TEST(ReaderOnTheBus, ASessionTellsItsTimeOnRequestAndItsPhaseOnce) {
    SKIP_WITHOUT_BUS();
    BusWorld w;
    auto& world = w.reader_world.world;
    world.focus->setFocusDuration(10);
    world.focus->setFocusBlockMinutes(5);
    runSync(world.focus->startSession({}, {}, 5, *world.env.database, "balanced"));
    // The running session found on the page is told once, with its time.
    QStringList told;
    QObject listening;
    QObject::connect(&ui::Announcements::instance(), &ui::Announcements::announced, &listening,
                     [&told](QWidget*, const QString& text) { told << text; });
    w.go(QStringLiteral("/focus"));
    settle();
    EXPECT_EQ(told.join(QStringLiteral(" | ")).toStdString(), "Focus block 1 of 2. 05:00 left.");
    ScreenReader reader;
    ASSERT_TRUE(reader.ready());
    const auto progressBars = [&] {
        QStringList out;
        for (const ReaderNode& n : reader.tree())
            if (n.role == QLatin1String("progress bar"))
                out << QStringLiteral("%1 %2").arg(n.name,
                                                   n.value ? QString::number(*n.value, 'f', 2) : "none");
        return out.join(QStringLiteral(", "));
    };
    EXPECT_EQ(progressBars().toStdString(), "Session progress 0.00, Time left 1.00");
    reader.clearEvents();
    for (int k = 0; k < 5; ++k) world.env.timers.advance(std::chrono::seconds(1));
    settle();
    const auto renamed = ofType(reader.events(), QStringLiteral("object:property-change:accessible-name"));
    EXPECT_TRUE(renamed.empty()) << list(renamed).toStdString();
    EXPECT_EQ(progressBars().toStdString(), "Session progress 0.01, Time left 0.98");
    // The block runs out: the break is told once.
    reader.clearEvents();
    for (int k = 0; k < 5 * 60 && world.focus->phase() == FocusPhase::focus; ++k)
        world.env.timers.advance(std::chrono::seconds(1));
    for (int k = 0; k < 3; ++k) world.env.timers.advance(std::chrono::seconds(1));
    settle();
    ASSERT_EQ(world.focus->phase(), FocusPhase::shortBreak);
    EXPECT_EQ(announced(reader.events()).toStdString(), "Short break. 05:00 left.");
}

// The length's steppers say what they change and the value it has; a step announces the new one.
TEST(ReaderOnTheBus, LongerAndShorterSayWhatTheyChangeAndTheValue) {
    SKIP_WITHOUT_BUS();
    BusWorld w;
    w.reader_world.world.focus->setFocusDuration(25);
    w.go(QStringLiteral("/focus"));
    ScreenReader reader;
    ASSERT_TRUE(reader.ready());
    ASSERT_TRUE(tabToNamed(w.window(), QStringLiteral("Longer session")));
    reader.clearEvents();
    press(Qt::Key_Space);
    EXPECT_EQ(announced(reader.events()).toStdString(), "Session length 30 minutes");
    QStringList steppers;
    for (const ReaderNode& n : reader.tree())
        if (n.name.startsWith(QLatin1String("Longer")) || n.name.startsWith(QLatin1String("Shorter")))
            steppers << QStringLiteral("%1 %2: %3").arg(n.role, n.name, n.description);
    EXPECT_EQ(steppers.join(QStringLiteral(", ")).toStdString(),
              "push button Shorter session: 30 minutes, push button Longer session: 30 minutes");
}

// The challenge's 60 s bar is in the tree with its value, and its answer field says the question.
TEST(ReaderOnTheBus, TheChallengeTellsItsTimeAndItsQuestion) {
    SKIP_WITHOUT_BUS();
    BusWorld w;
    w.go(QStringLiteral("/focus"));
    ScreenReader reader;
    ASSERT_TRUE(reader.ready());
    auto* challenge = new BlockChallengeSheet("code.exe", ChallengeDifficulty::easy, {});
    (void)showSheet(appRouter().view(), [challenge] { return challenge; });
    settle([] { return QApplication::focusWidget() != nullptr; });
    settle();
    QStringList seen;
    for (const ReaderNode& n : reader.tree()) {
        if (n.role == QLatin1String("progress bar"))
            seen << QStringLiteral("%1 %2").arg(n.name, n.value ? QString::number(*n.value, 'f', 1) : "none");
        if (n.role == QLatin1String("text") && n.has("focused"))
            seen << QStringLiteral("field: ") + n.description;
    }
    ASSERT_EQ(seen.size(), 2) << seen.join(QStringLiteral("\n")).toStdString();
    EXPECT_EQ(seen[0].toStdString(), "Time left 1.0");
    EXPECT_FALSE(seen[1].trimmed() == QStringLiteral("field:")) << "the answer field has no question";
    ui::OverlayHost::of(appRouter().view())->dismissAll();
    settle();
}

// Tab to the control a reader calls `name`, Return on it, and the dialog or sheet it opens shows.
void openByKeys(BusWorld& w, const QString& name) {
    ASSERT_TRUE(tabToNamed(w.window(), name)) << "Tab never reached \"" << name.toStdString() << "\"";
    press(Qt::Key_Return);
    settle([&w] { return ui::OverlayHost::modalLayer(w.window()) != nullptr; });
}

// The node that has the focus in a read of the tree.
std::optional<std::size_t> focusedNode(const std::vector<ReaderNode>& nodes) {
    for (std::size_t k = 0; k < nodes.size(); ++k)
        if (nodes[k].has("focused")) return k;
    return std::nullopt;
}

// A session of `mode` on the timer's page, ten minutes in blocks of five.
void runSession(BusWorld& w, const char* mode, std::vector<std::string> apps = {}) {
    auto& world = w.reader_world.world;
    world.focus->setFocusDuration(10);
    world.focus->setFocusBlockMinutes(5);
    world.focus->setSessionMode(apps.empty() ? SessionMode::none : SessionMode::blocking);
    runSync(world.focus->startSession(std::move(apps), {}, 5, *world.env.database, mode));
    w.go(QStringLiteral("/focus"));
}

// REQUEST BREAK in strict mode: the wait is a dialog that takes the focus and says what is
// requested, the seconds left and why; a second Return abandons nothing; the end is told once, and
// the seconds going down are told by no event.
TEST(ReaderOnTheBus, TheBreakDelayIsADialogThatSaysItsWaitAndItsEnd) {
    SKIP_WITHOUT_BUS();
    BusWorld w;
    runSession(w, "strict");
    ScreenReader reader;
    ASSERT_TRUE(reader.ready());
    ASSERT_TRUE(tabToNamed(w.window(), QStringLiteral("REQUEST BREAK")));
    reader.clearEvents();
    press(Qt::Key_Return);
    settle([&] { return w.window()->findChild<BreakFrictionDelayPage*>() != nullptr; });
    auto* page = w.window()->findChild<BreakFrictionDelayPage*>();
    ASSERT_NE(page, nullptr);
    settle([page] { return page->isVisible(); });
    {
        const std::vector<ReaderNode> nodes = reader.tree();
        const auto at = focusedNode(nodes);
        ASSERT_TRUE(at.has_value()) << list(nodes).toStdString();
        const ReaderNode& d = nodes[*at];
        EXPECT_EQ(d.role.toStdString(), "dialog") << d.describe().toStdString();
        EXPECT_EQ(d.name.toStdString(), "Break delay");
        EXPECT_EQ(d.description.toStdString(),
                  "Requesting focus break. 15 seconds left. Strict mode makes the impulse wait before the "
                  "challenge begins. The next step follows your current mode.");
        // Its texts are what the description says: none is a loose text read out besides it.
        for (std::size_t k = *at + 1; k < nodes.size() && nodes[k].depth > d.depth; ++k) {
            if (nodes[k].role == QLatin1String("label")) {
                EXPECT_GT(nodes[k].relations, 0) << "a loose text: " << nodes[k].describe().toStdString();
            }
        }
    }
    const auto entered = ofType(reader.events(), QStringLiteral("object:state-changed:focused"));
    bool onDialog = false;
    for (const ReaderEvent& e : entered)
        onDialog = onDialog || (e.detail1 == 1 && e.role == QLatin1String("dialog"));
    EXPECT_TRUE(onDialog) << list(entered).toStdString();
    // The Return pressed again (to go on) keeps the request.
    press(Qt::Key_Return);
    press(Qt::Key_Space);
    EXPECT_NE(w.window()->findChild<BreakFrictionDelayPage*>(), nullptr) << "Return abandoned the wait";
    auto& world = w.reader_world.world;
    for (int k = 0; k < 5; ++k) {
        world.env.clock.advance(std::chrono::seconds(1));
        QTest::qWait(300);  // the page reads the clock four times a second
    }
    ASSERT_NE(w.window()->findChild<BreakFrictionDelayPage*>(), nullptr);
    ASSERT_EQ(page->remaining(), 10);
    // Asked again, it says the seconds left now; they went down with nothing told (the dialog has the
    // focus: a reader would speak each change of its description).
    QAccessibleInterface* dialog = QAccessible::queryAccessibleInterface(page);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->text(QAccessible::Description)
                    .startsWith(QLatin1String("Requesting focus break. 10 seconds left.")))
        << "the dialog says: " << dialog->text(QAccessible::Description).toStdString();
    auto counting = reader.events();
    const auto renamed = ofType(counting, QStringLiteral("object:property-change:accessible-name"));
    EXPECT_TRUE(renamed.empty()) << list(renamed).toStdString();
    EXPECT_EQ(announced(counting).toStdString(), "");
    world.env.clock.advance(std::chrono::seconds(15));
    settle([&] { return w.window()->findChild<BreakFrictionDelayPage*>() == nullptr; });
    settle([&] { return ui::OverlayHost::modalLayer(w.window()) != nullptr; });
    settle();
    const auto ended = reader.events();
    EXPECT_EQ(announced(ended).toStdString(), "Break delay over.");
    // Told before the challenge takes the focus (and a reader speaks the challenge).
    std::optional<std::size_t> told, focused;
    for (std::size_t k = 0; k < ended.size(); ++k) {
        const ReaderEvent& e = ended[k];
        if (!told && e.type == QLatin1String("object:state-changed:showing") &&
            e.role == QLatin1String("notification") && e.detail1 == 1)
            told = k;
        if (!focused && e.type == QLatin1String("object:state-changed:focused") && e.detail1 == 1)
            focused = k;
    }
    ASSERT_TRUE(told && focused) << list(ended).toStdString();
    EXPECT_LT(*told, *focused) << list(ended).toStdString();
    // The challenge that follows is a dialog of its own, with the focus in it.
    std::vector<ReaderNode> dialogs;
    for (const ReaderNode& n : reader.tree())
        if (n.role == QLatin1String("dialog")) dialogs.push_back(n);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_FALSE(dialogs.front().name.isEmpty());
    ui::OverlayHost::of(appRouter().view())->dismissAll();
    settle();
}

// PAUSE BREAK and RESUME: the button that swaps says nothing, so each is told once.
TEST(ReaderOnTheBus, PausingAndResumingABreakIsToldOnceEach) {
    SKIP_WITHOUT_BUS();
    BusWorld w;
    runSession(w, "balanced");
    auto& world = w.reader_world.world;
    for (int k = 0; k < 5 * 60 + 5 && world.focus->phase() == FocusPhase::focus; ++k)
        world.env.timers.advance(std::chrono::seconds(1));
    settle();
    ASSERT_EQ(world.focus->phase(), FocusPhase::shortBreak);
    ScreenReader reader;
    ASSERT_TRUE(reader.ready());
    ASSERT_TRUE(tabToNamed(w.window(), QStringLiteral("PAUSE BREAK")));
    const QString left = QString::fromStdString(world.focus->timeDisplay());
    reader.clearEvents();
    press(Qt::Key_Space);
    settle();
    ASSERT_EQ(world.focus->state(), FocusState::paused);
    EXPECT_EQ(announced(reader.events()).toStdString(),
              (QStringLiteral("Short break paused. ") + left + QStringLiteral(" left.")).toStdString());
    EXPECT_EQ(a11ytest::readerName(QApplication::focusWidget()).toStdString(), "RESUME");
    press(Qt::Key_Space);
    settle();
    ASSERT_EQ(world.focus->state(), FocusState::running);
    EXPECT_EQ(announced(reader.events()).toStdString(),
              (QStringLiteral("Short break resumed. ") + left + QStringLiteral(" left.")).toStdString());
    // The seconds of the break that runs again are told by nothing.
    for (int k = 0; k < 3; ++k) world.env.timers.advance(std::chrono::seconds(1));
    settle();
    EXPECT_EQ(announced(reader.events()).toStdString(), "");
}

// A page opened on top, or one of the shell's own pages, is a panel of its title, as the
// destinations are panels of their names: a reader entering it says where it is.
TEST(ReaderOnTheBus, APushedPageIsAPanelOfItsTitle) {
    SKIP_WITHOUT_BUS();
    const struct {
        const char* route;
        const char* opener;
        const char* title;
    } rows[] = {
        {"/settings", "Manage apps", "Manage Apps"},
        {"/settings", "Emergency pass", "Emergency pass"},
        {"/dashboard", "Streak history", "Your streak"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.title);
        BusWorld w;
        w.go(QLatin1String(row.route));
        ScreenReader reader;
        ASSERT_TRUE(reader.ready());
        ASSERT_TRUE(tabToNamed(w.window(), QLatin1String(row.opener)));
        press(Qt::Key_Return);
        settle();
        const std::vector<ReaderNode> nodes = reader.tree();
        const auto at = focusedNode(nodes);
        ASSERT_TRUE(at.has_value()) << list(nodes).toStdString();
        QStringList around;
        for (std::size_t k : holdersOf(nodes, *at))
            if (nodes[k].role == QLatin1String("panel") && !nodes[k].name.isEmpty()) around << nodes[k].name;
        EXPECT_TRUE(around.contains(QLatin1String(row.title)))
            << nodes[*at].describe().toStdString() << " lies in panels: " << around.join(", ").toStdString();
    }
}

// Values a reader speaks without a name: after END SESSION the dashboard's rings send no value
// change (a reader speaks each as a bare "N percent"); onboarding's frame around its pages has a name.
TEST(ReaderOnTheBus, NothingIsSpokenWithoutItsName) {
    SKIP_WITHOUT_BUS();
    {
        // A rule's window runs meanwhile: the dashboard's focus ring has grown when it shows again.
        BusWorld w;
        addRule(w, "Deep work", 9, 17);
        w.go(QStringLiteral("/dashboard"));  // the dashboard is made, and kept while the timer shows
        ScreenReader reader;
        ASSERT_TRUE(reader.ready());
        const auto ring = [&] {
            for (const ReaderNode& n : reader.tree())
                if (n.role == QLatin1String("progress bar") && n.name == QLatin1String("Focus today"))
                    return n.value.value_or(-1);
            return -1.0;
        };
        const double before = ring();
        runSession(w, "balanced");
        auto& world = w.reader_world.world;
        for (int k = 0; k < 3 * 60; ++k) world.env.timers.advance(std::chrono::seconds(1));
        settle();
        ASSERT_NO_FATAL_FAILURE(openByKeys(w, QStringLiteral("END SESSION")));
        ASSERT_TRUE(tabToNamed(w.window(), QStringLiteral("End session")));
        reader.clearEvents();
        press(Qt::Key_Return);
        settle([] { return appRouter().location() == QLatin1String("/dashboard"); });
        settle([] { return AppStateScope::pendingWork() == 0; });
        settle();
        ASSERT_EQ(appRouter().location().toStdString(), "/dashboard");
        const auto values =
            ofType(reader.events(), QStringLiteral("object:property-change:accessible-value"));
        EXPECT_TRUE(values.empty()) << list(values).toStdString();
        EXPECT_GT(ring(), before) << "the ring did not change: nothing to tell";
    }
    {
        // The frame that holds onboarding's pages, which a reader says as the focus enters it (at
        // the start, and each time Tab comes round), is named as its eyebrow names it.
        BusWorld w;
        w.go(QStringLiteral("/onboarding"));
        ScreenReader reader;
        ASSERT_TRUE(reader.ready());
        press(Qt::Key_Return);
        QStringList panes;
        for (const ReaderNode& n : reader.tree())
            if (n.role == QLatin1String("layered pane")) panes << QStringLiteral("\"%1\"").arg(n.name);
        EXPECT_EQ(panes.join(QStringLiteral(", ")).toStdString(), "\"System setup\"");
    }
}

// The live page as a reader finds it: the dial gives the time left in minutes and seconds as it
// is painted, the session's progress keeps its share during a break asked for in a block, and what
// the page holds under its pinned buttons, out of view, is not showing there.
TEST(ReaderOnTheBus, TheLivePageShowsWhatIsSeenAndNothingElse) {
    SKIP_WITHOUT_BUS();
    BusWorld w(QSize(1280, 600));  // short enough that the tiles lie under the pinned buttons
    runSession(w, "balanced", {"code.exe"});
    auto& world = w.reader_world.world;
    ScreenReader reader;
    ASSERT_TRUE(reader.ready());
    const auto bar = [&](const char* name) {
        for (const ReaderNode& n : reader.tree())
            if (n.role == QLatin1String("progress bar") && n.name == QLatin1String(name)) return n;
        return ReaderNode{};
    };
    EXPECT_EQ(bar("Time left").description.toStdString(), "05:00 left, deep work");
    for (int k = 0; k < 2 * 60 + 5; ++k) world.env.timers.advance(std::chrono::seconds(1));
    settle();
    ASSERT_EQ(world.focus->timeDisplay(), "02:55");
    EXPECT_EQ(bar("Time left").description.toStdString(), "02:55 left, deep work");
    // A break asked for after two minutes: two of the session's ten focus minutes have run.
    runSync(world.focus->startRequestedBreak(*world.env.database, 5));
    settle();
    ASSERT_EQ(world.focus->phase(), FocusPhase::shortBreak);
    const ReaderNode progress = bar("Session progress");
    ASSERT_TRUE(progress.value.has_value()) << progress.describe().toStdString();
    EXPECT_NEAR(*progress.value, 125.0 / 600.0, 0.01);
    EXPECT_EQ(progress.description.toStdString(), "0 of 2 focus blocks done");
    EXPECT_EQ(bar("Time left").description.toStdString(), "05:00 left, step away, breathe");
    // The tiles under the pinned buttons: showing to a reader exactly when they are in view.
    auto* screen = world.shown<FocusScreen>();
    ASSERT_TRUE(screen && screen->liveView());
    LiveView* live = screen->liveView();
    const auto inView = [](QWidget* tile) {
        QRect r = tile->rect();
        for (QWidget* p = tile; p->parentWidget() && !p->isWindow(); p = p->parentWidget()) {
            r = r.translated(p->pos()) & p->parentWidget()->rect();
            if (r.isEmpty()) return false;
        }
        return true;
    };
    const auto showingToReader = [&](const char* caption) {
        for (const ReaderNode& n : reader.tree())
            if (n.name == QLatin1String(caption)) return true;
        return false;
    };
    ASSERT_FALSE(inView(live->sessionsTile())) << "the tiles are in view at this size: nothing is shown";
    EXPECT_FALSE(showingToReader("Sessions today"));
    EXPECT_FALSE(showingToReader("Focus today"));
    // Scrolled into view, they show, and a reader that read them before is told so.
    reader.clearEvents();
    ui::revealInScrollAreas(live->focusTile());
    settle();
    ASSERT_TRUE(inView(live->focusTile()));
    EXPECT_TRUE(showingToReader("Focus today"));
    const auto shown = ofType(reader.events(), QStringLiteral("object:state-changed:showing"));
    bool told = false;
    for (const ReaderEvent& e : shown)
        told = told || (e.detail1 == 1 && e.role != QLatin1String("notification"));
    EXPECT_TRUE(told) << "nothing told showing:\n" << list(shown).toStdString();
}

// One Space on a program's row: one change of its check box, which a fresh read agrees with;
// the row painted again, as it is, tells nothing.
TEST(ReaderOnTheBus, EachSpaceOnAPickerRowSendsOneCheckedChange) {
    SKIP_WITHOUT_BUS();
    BusWorld w;
    w.reader_world.world.env.channel.installedApps = engine::EncodableValue(engine::EncodableList{
        engine::EncodableMap{{"name", "Visual Studio Code"}, {"packageName", "code.exe"}},
        engine::EncodableMap{{"name", "Firefox"}, {"packageName", "firefox.exe"}}});
    ruletest::AppsChannel apps;
    apps.installed = {{{"packageName", "code.exe"}, {"name", "Visual Studio Code"}},
                      {{"packageName", "firefox.exe"}, {"name", "Firefox"}}};
    w.go(QStringLiteral("/app-picker"));
    ScreenReader reader;
    ASSERT_TRUE(reader.ready());
    ASSERT_NO_FATAL_FAILURE(openByKeys(w, QStringLiteral("Add blocked apps")));
    ASSERT_TRUE(tabToNamed(w.window(), QStringLiteral("Firefox")));
    QWidget* row = QApplication::focusWidget();
    const auto checkedHeard = [&] {
        QStringList heard;
        for (const ReaderEvent& e : ofType(reader.events(), QStringLiteral("object:state-changed:checked")))
            heard << QStringLiteral("%1 %2 %3").arg(e.role, e.name).arg(e.detail1);
        return heard.join(QStringLiteral(", ")).toStdString();
    };
    const auto readChecked = [&] {
        for (const ReaderNode& n : reader.tree())
            if (n.role == QLatin1String("check box") && n.name == QLatin1String("Firefox"))
                return n.has("checked");
        ADD_FAILURE() << "no check box \"Firefox\"";
        return false;
    };
    reader.clearEvents();
    const auto repaintRows = [&] {
        for (QWidget* r : row->parentWidget()->findChildren<QAbstractButton*>()) r->repaint();
        settle();
    };
    for (bool on : {true, false, true}) {
        SCOPED_TRACE(on ? "ticked" : "unticked");
        press(Qt::Key_Space);
        ASSERT_EQ(QApplication::focusWidget(), row) << "the focus left the row";  // the row is used below
        EXPECT_EQ(checkedHeard(), QStringLiteral("check box Firefox %1").arg(on ? 1 : 0).toStdString());
        EXPECT_EQ(readChecked(), on);
        repaintRows();
        EXPECT_EQ(checkedHeard(), "") << "a repaint told the state again";
    }
    ui::OverlayHost::of(appRouter().view())->dismissAll();
    settle();
}

// The rule editor as a reader meets it: a dialog whose description says each card with its rows'
// values, and whose texts are labels of what they name, not loose texts read in its place.
TEST(ReaderOnTheBus, TheRuleEditorSaysItsValuesWithTheirLabels) {
    SKIP_WITHOUT_BUS();
    BusWorld w;
    w.go(QStringLiteral("/rules"));
    ScreenReader reader;
    ASSERT_TRUE(reader.ready());
    ASSERT_NO_FATAL_FAILURE(openByKeys(w, QStringLiteral("Create a custom rule")));
    ASSERT_TRUE(tabToNamed(w.window(), QStringLiteral("Time limit")));
    press(Qt::Key_Return);
    settle([&] { return w.window()->findChild<RuleDetailSheet*>() != nullptr; });
    settle();
    const std::vector<ReaderNode> nodes = reader.tree();
    std::optional<std::size_t> dialog;
    for (std::size_t k = 0; k < nodes.size(); ++k)
        if (nodes[k].role == QLatin1String("dialog")) dialog = k;
    ASSERT_TRUE(dialog.has_value()) << list(nodes).toStdString();
    const ReaderNode& d = nodes[*dialog];
    const std::string said = d.description.toStdString();
    for (const char* part :
         {"When I use.", "These apps: None", "For this long: 45m daily", "On these days: Weekdays",
          "Then block apps.", "Until: Tomorrow", "Hard mode: off"})
        EXPECT_NE(said.find(part), std::string::npos) << "\"" << part << "\" not in: " << said;
    // A reader reads a dialog's loose texts of three words or more in place of its description.
    for (std::size_t k = *dialog + 1; k < nodes.size() && nodes[k].depth > d.depth; ++k) {
        const ReaderNode& n = nodes[k];
        if (n.role != QLatin1String("label") || n.name.split(QLatin1Char(' '), Qt::SkipEmptyParts).size() < 3)
            continue;
        QString holder;
        for (std::size_t h : holdersOf(nodes, k)) {
            holder = nodes[h].name;
            break;
        }
        if (n.name == d.name || n.name == holder) continue;
        EXPECT_GT(n.relations, 0) << "a loose text: " << n.describe().toStdString();
    }
    ui::OverlayHost::of(appRouter().view())->dismissAll();
    settle();
}

}  // namespace
}  // namespace tavix::shelltest
