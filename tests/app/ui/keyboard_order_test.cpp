// The keyboard's walk through the real screens, by key events alone: the Tab order of each screen
// follows what is seen (the navigation, then the page; a sheet's header, its fields, then what
// stays at its foot), every stop has a name and a size, a single choice is one stop that the
// arrow keys move in and choose with, and the navigation's destinations follow Up and Down.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QTest>

#include "app/screens/shell/main_shell.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/obsidian_scaffold.h"
#include "engine/ui/overlay_host.h"
#include "engine/ui/router.h"
#include "tests/app/ui/a11y_support.h"
#include "tests/app/ui/reader_world.h"
#include "tests/support/task_wait.h"

namespace tavix::shelltest {
namespace {

using namespace a11ytest;

// A signed-in user with a name, a daily goal and reminders on, and the rules.
struct KeyWorld : ReaderWorld {
    explicit KeyWorld(QSize size) : ReaderWorld(size) {
        world.user.edit([](UserModel& u) {
            u.dailyFocusGoalMinutes = 60;
            u.nudgesEnabled = true;
        });
    }
    void addRule(const std::string& name) {
        FocusRule r;
        r.id = name;
        r.name = name;
        r.startMinutes = 9 * 60;
        r.endMinutes = 17 * 60;
        r.apps = {"game.exe"};
        testsupport::runSync(world.rules->addRule(r));
        settle();
    }
    QWidget* window() const { return world.window.get(); }
};

struct Stop {
    QString name;
    QSize size;
    QWidget* widget;
};

void press(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QWidget* f = QApplication::focusWidget();
    ASSERT_NE(f, nullptr) << "nothing has the focus";
    QTest::keyClick(f, key, mods);
    settle();
}

// The stops Tab meets once round, from the focused one (or, with nothing focused, from the
// window's first) until it comes back.
std::vector<Stop> tabRound(QWidget* window, int most = 90) {
    std::vector<Stop> stops;
    QWidget* first = QApplication::focusWidget();
    for (int k = 0; k < most; ++k) {
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window, Qt::Key_Tab);
        QCoreApplication::processEvents();
        QWidget* f = QApplication::focusWidget();
        if (!f) break;
        if (!first)
            first = f;
        else if (f == first)
            break;
        stops.push_back({readerName(f), f->size(), f});
    }
    if (first && (stops.empty() || stops.front().widget != first))
        stops.insert(stops.begin(), {readerName(first), first->size(), first});
    return stops;
}

QStringList namesOf(const std::vector<Stop>& stops) {
    QStringList out;
    for (const Stop& s : stops) out << s.name;
    return out;
}

// The round as read from `from` on (the round has no start of its own).
QStringList from(const QString& start, QStringList round) {
    const auto at = round.indexOf(start);
    if (at <= 0) return round;
    return round.mid(at) + round.mid(0, at);
}

// Every stop has a name and a size that shows.
QStringList stopFaults(const std::vector<Stop>& stops) {
    QStringList faults;
    for (const Stop& s : stops) {
        const QString what =
            QStringLiteral("%1 \"%2\"").arg(QLatin1String(s.widget->metaObject()->className()), s.name);
        if (s.name.trimmed().isEmpty()) faults << QStringLiteral("unnamed stop: ") + what;
        if (s.size.width() <= 1 || s.size.height() <= 1)
            faults << QStringLiteral("stop of %1x%2: ").arg(s.size.width()).arg(s.size.height()) + what;
        if (!s.widget->isVisible()) faults << QStringLiteral("hidden stop: ") + what;
    }
    return faults;
}

QWidget* shownNamed(QWidget* root, const QString& name) {
    QWidget* found = nullptr;
    for (QWidget* w : root->findChildren<QWidget*>())
        if (w->isVisible() && w->focusPolicy() != Qt::NoFocus && readerName(w) == name) found = w;
    return found;
}

const QStringList kRail = {QStringLiteral("Overview"),        QStringLiteral("Rules"),
                           QStringLiteral("Focus timer"),     QStringLiteral("Profile"),
                           QStringLiteral("Managed"),         QStringLiteral("Shield"),
                           QStringLiteral("Protection ready")};
const QStringList kBar = {QStringLiteral("Overview"), QStringLiteral("Rules"), QStringLiteral("Timer"),
                          QStringLiteral("Profile")};

struct OrderCase {
    const char* name;
    const char* route;
    QSize size;
    QStringList round;  // from its first stop
};

// The whole round of Tab on each screen, from the window's first stop: the rail's destinations
// lead, the page's header and body follow; on a narrow window the page leads and the bottom bar
// closes the round. A single choice is one stop, its chosen option.
TEST(KeyboardOrder, EachScreenIsWalkedAsItIsRead) {
    const OrderCase cases[] = {
        {"Overview",
         "/dashboard",
         {1280, 720},
         kRail + QStringList{"Stats", "Pools", "Recap", "Streak history", "1 rule \u00B7 7h left"}},
        {"Overview narrow",
         "/dashboard",
         {640, 844},
         QStringList{"Stats", "Pools", "Recap", "Streak history", "1 rule \u00B7 7h left"} + kBar},
        {"Rules",
         "/rules",
         {1280, 720},
         kRail + QStringList{"Back", "Add rule", "game", "Deep work", "Deep work", "Add rule", "Distracting",
                             "Friction delayed", "Always allowed", "Never allowed"}},
        {"Focus timer",
         "/focus",
         {1280, 720},
         kRail + QStringList{"Back", "Shorter session", "Show the ruler", "Longer session", "START SESSION",
                             "Rhythm", "Focus mode"}},
        // The mode, the goal, the reminders and the appearance are a stop each: their chosen option.
        {"Shield",
         "/settings",
         {1280, 720},
         kRail + QStringList{"Back", "BALANCED", "60m", "On", "Emergency pass", "Vacation", "Manage apps",
                             "System"}},
        // The rows to add an app or a site are one stop each, without a stop for their mark.
        {"Manage apps",
         "/app-picker",
         {1280, 720},
         QStringList{"Back", "Block", "Add blocked apps", "Add website", "Add app to block",
                     "Add website to block"}},
        // The chapters lead through the story, which is no stop of its own; the period chips are
        // one stop.
        {"Focus Wrap",
         "/focus-wrap",
         {1280, 720},
         QStringList{"Share wrap", "Close", "Overview", "Focus time", "Rules", "Sessions", "Pomodoros",
                     "Streak", "Peak window", "Discipline", "Summary", "YEAR"}},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.size.width()));
        KeyWorld w(c.size);
        w.addRule("Deep work");
        w.world.go(QLatin1String(c.route));
        settle();
        if (QWidget* f = QApplication::focusWidget()) f->clearFocus();
        const std::vector<Stop> round = tabRound(w.window());
        const QStringList faults = stopFaults(round);
        EXPECT_TRUE(faults.isEmpty()) << faults.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(from(c.round.first(), namesOf(round)).join(QStringLiteral(" | ")).toStdString(),
                  c.round.join(QStringLiteral(" | ")).toStdString());
        // Shift+Tab walks the same round backwards.
        QStringList back;
        for (int k = 0; k < static_cast<int>(round.size()); ++k) {
            back.prepend(readerName(QApplication::focusWidget()));
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
            QCoreApplication::processEvents();
        }
        EXPECT_EQ(from(c.round.first(), back).join(QStringLiteral(" | ")).toStdString(),
                  c.round.join(QStringLiteral(" | ")).toStdString())
            << "Shift+Tab";
    }
}

// A confirm sheet's round: its field, then its actions, each one stop. The round close at its top,
// which does what CANCEL does under the same name, is the pointer's and no second stop.
TEST(KeyboardOrder, AConfirmSheetHasOneStopForEachAction) {
    // (NEXT is no stop until the field holds a password; Delete account's sheet is the same kit.)
    const struct {
        const char* opener;
        const char* round;
    } rows[] = {
        {"Change password", "Current password | Show text | CANCEL"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.opener);
        KeyWorld w({1280, 720});
        w.world.go(QStringLiteral("/profile"));
        settle();
        ASSERT_NE(tabTo(w.window(), QLatin1String(row.opener), 60), nullptr);
        press(Qt::Key_Return);
        settle([&] { return ui::OverlayHost::modalLayer(w.window()) != nullptr; });
        settle();
        const std::vector<Stop> round = tabRound(w.window());
        EXPECT_TRUE(stopFaults(round).isEmpty()) << stopFaults(round).join(QLatin1Char('\n')).toStdString();
        const QStringList names = namesOf(round);
        EXPECT_EQ(from(names.value(0), names).join(QStringLiteral(" | ")).toStdString(), row.round);
        ui::OverlayHost::of(appRouter().view())->dismissAll();
        settle();
    }
}

// The rule editor, opened by keys from the Rules header: Back, Rename, every field, and the hold
// button last, as the sheet shows them.
TEST(KeyboardOrder, TheRuleEditorReadsItsFieldsBeforeItsHoldButton) {
    for (const QSize size : {QSize(1280, 720), QSize(640, 844)}) {
        SCOPED_TRACE(size.width());
        KeyWorld w(size);
        w.addRule("Deep work");
        w.world.go(QStringLiteral("/rules"));
        ASSERT_NE(tabTo(w.window(), QStringLiteral("Add rule"), 40), nullptr);
        press(Qt::Key_Return);
        settle([&] { return ui::OverlayHost::modalLayer(w.window()) != nullptr; });
        ASSERT_NE(tabTo(w.window(), QStringLiteral("Schedule"), 20), nullptr);
        press(Qt::Key_Return);
        settle([&] { return shownNamed(w.window(), QStringLiteral("Hold to Commit")) != nullptr; });
        const std::vector<Stop> round = tabRound(w.window());
        const QStringList faults = stopFaults(round);
        EXPECT_TRUE(faults.isEmpty()) << faults.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(
            from(QStringLiteral("Back"), namesOf(round)).join(QStringLiteral(" | ")).toStdString(),
            "Back | Rename | From 9:00 AM | To 12:00 PM | Sunday | Monday | Tuesday | Wednesday | Thursday | "
            "Friday | Saturday | Selected Apps | Websites | Hard mode | Hold to Commit");
    }
}

// A header button shown once the page learns what it holds (the Rules page's "Add rule" when its
// rules arrive) gets its room: no stop of no width.
TEST(KeyboardOrder, AHeaderButtonShownLaterIsAStopOfItsSize) {
    for (const QSize size : {QSize(1280, 720), QSize(390, 844)}) {
        SCOPED_TRACE(size.width());
        QWidget window;
        window.resize(size);
        auto* l = new QVBoxLayout(&window);
        l->setContentsMargins(0, 0, 0, 0);
        auto* page =
            new ObsidianScaffold(QStringLiteral("AUTO BLOCKING"), QStringLiteral("Rules"), new QWidget());
        l->addWidget(page);
        auto* add = new ObsidianIconButton(ui::IconGlyph{0xe145});
        add->setAccessibleName(QStringLiteral("Add rule"));
        page->setActions({add});
        add->hide();
        window.show();
        settle();
        add->show();
        settle();
        QWidget* first = QApplication::focusWidget();
        if (first) first->clearFocus();
        const std::vector<Stop> round = tabRound(&window);
        const QStringList faults = stopFaults(round);
        EXPECT_TRUE(faults.isEmpty()) << faults.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(namesOf(round).contains(QStringLiteral("Add rule")));
        EXPECT_GE(add->width(), add->sizeHint().width());
    }
}

// Up and Down move along the rail's destinations (Left and Right along the bottom bar's), round at
// the ends, without going anywhere until Enter.
TEST(KeyboardOrder, TheArrowKeysMoveAlongTheNavigation) {
    {
        KeyWorld w(QSize(1280, 720));
        w.world.go(QStringLiteral("/dashboard"));
        ASSERT_NE(tabTo(w.window(), QStringLiteral("Overview"), 20), nullptr);
        QStringList seen;
        for (Qt::Key k : {Qt::Key_Down, Qt::Key_Down, Qt::Key_Up, Qt::Key_Up, Qt::Key_Up}) {
            press(k);
            seen << readerName(QApplication::focusWidget());
        }
        EXPECT_EQ(seen.join(QStringLiteral(", ")).toStdString(),
                  "Rules, Focus timer, Rules, Overview, Shield");
        EXPECT_EQ(w.world.shell()->location(), QStringLiteral("/dashboard"));
        press(Qt::Key_Return);
        settle([&] { return w.world.shell()->location() == QStringLiteral("/settings"); });
        EXPECT_EQ(w.world.shell()->location(), QStringLiteral("/settings"));
    }
    {
        KeyWorld w(QSize(640, 844));
        w.world.go(QStringLiteral("/dashboard"));
        ASSERT_NE(tabTo(w.window(), QStringLiteral("Overview"), 20), nullptr);
        QStringList seen;
        for (Qt::Key k : {Qt::Key_Right, Qt::Key_Right, Qt::Key_Left, Qt::Key_Left, Qt::Key_Left}) {
            press(k);
            seen << readerName(QApplication::focusWidget());
        }
        EXPECT_EQ(seen.join(QStringLiteral(", ")).toStdString(), "Rules, Timer, Rules, Overview, Profile");
    }
}

// A single choice on the Shield page is one stop: the arrows move to the next option and choose
// it, the choice is stored, and the keyboard stays on the chosen option when the page is built
// again; Tab leaves the group.
TEST(KeyboardOrder, TheArrowKeysChooseInASingleChoice) {
    KeyWorld w(QSize(1280, 720));
    StorageService* storage = w.world.env.storage;
    testsupport::runSync(storage->setNudgesEnabled(true));
    testsupport::runSync(storage->setDailyFocusGoalMinutes(60));
    // What the store holds is what the user state shows, and the page is built again from it.
    const auto follow = [&](const std::function<bool()>& stored) {
        settle(stored);
        w.world.user.edit([&](UserModel& u) {
            u.nudgesEnabled = storage->nudgesEnabled();
            u.dailyFocusGoalMinutes = storage->dailyFocusGoalMinutes();
        });
        settle();
    };
    w.world.go(QStringLiteral("/settings"));
    ASSERT_NE(tabTo(w.window(), QStringLiteral("On"), 40), nullptr);
    press(Qt::Key_Right);
    EXPECT_EQ(readerName(QApplication::focusWidget()), QStringLiteral("Off"));
    follow([&] { return !storage->nudgesEnabled(); });
    EXPECT_FALSE(storage->nudgesEnabled());
    EXPECT_EQ(readerName(QApplication::focusWidget()), QStringLiteral("Off")) << "the page built again";
    press(Qt::Key_Tab);
    EXPECT_EQ(readerName(QApplication::focusWidget()), QStringLiteral("Emergency pass"));
    press(Qt::Key_Backtab);
    EXPECT_EQ(readerName(QApplication::focusWidget()), QStringLiteral("Off"))
        << "the group's stop is its choice";
    // Round at the ends, the other way.
    press(Qt::Key_Right);
    follow([&] { return storage->nudgesEnabled(); });
    EXPECT_TRUE(storage->nudgesEnabled());
    EXPECT_EQ(readerName(QApplication::focusWidget()), QStringLiteral("On"));
    // The goal before it: 60m is its stop, Down chooses 90m.
    press(Qt::Key_Backtab);
    EXPECT_EQ(readerName(QApplication::focusWidget()), QStringLiteral("60m"));
    press(Qt::Key_Down);
    follow([&] { return storage->dailyFocusGoalMinutes() == 90; });
    EXPECT_EQ(storage->dailyFocusGoalMinutes(), 90);
    EXPECT_EQ(readerName(QApplication::focusWidget()), QStringLiteral("90m"));
}

}  // namespace
}  // namespace tavix::shelltest
