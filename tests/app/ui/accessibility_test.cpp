// What a screen reader finds, through QAccessible (no bus), on each main screen at a desktop and a
// narrow size and in each kind of dialog and sheet: every control it can focus has a name and a
// role other than a plain container's, every text shown is a label, the dashboard's rings say
// their values, the navigation says which destination is shown, and while a dialog or sheet is
// open nothing behind it can be reached, by the tree or by Tab, and focus starts in its first
// field and goes back where it was when it closes.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLineEdit>
#include <QTest>

#include "app/providers/auth_provider.h"
#include "app/screens/common/permission_gate_sheet.h"
#include "app/screens/common/program_picker.h"
#include "app/screens/common/sheet_kit.h"
#include "app/screens/rules/rule_flow.h"
#include "app/screens/rules/rule_overview_sheet.h"
#include "app/screens/rules/rule_pick_sheets.h"
#include "app/screens/rules/type_picker_sheet.h"
#include "app/screens/shell/main_shell.h"
#include "app/theme/app_theme.h"
#include "engine/async.h"
#include "engine/ui/router.h"
#include "tests/app/ui/a11y_support.h"
#include "tests/app/ui/reader_world.h"
#include "tests/app/ui/shell_world.h"
#include "tests/support/fake_auth.h"
#include "tests/support/screenshot_dir.h"

namespace tavix::shelltest {
namespace {

using namespace a11ytest;

// The shown widget (a button, a row, a field) a reader calls by this name; null when none.
QWidget* namedControl(QWidget* root, const QString& name) {
    QWidget* found = nullptr;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisible() || w->focusPolicy() == Qt::NoFocus) continue;
        const QString n = readerName(w);
        // A row is called by its texts: the name first.
        if (n == name || n.startsWith(name + QStringLiteral(", ")))
            found = w;  // the last: overlays lie above the page
    }
    return found;
}

QWidget* clickNamed(QWidget* root, const QString& name) {
    QWidget* w = namedControl(root, name);
    EXPECT_NE(w, nullptr) << "no control named \"" << name.toStdString() << "\"";
    if (!w) return nullptr;
    w->setFocus(Qt::MouseFocusReason);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    settle();
    return w;
}

// The page tabs of the navigation a reader finds, and which one it hears as selected.
struct NavSeen {
    QStringList tabs;
    QStringList selected;
};
NavSeen navSeen(ShellWorld& world) {
    NavSeen seen;
    MainShell* shell = world.shell();
    if (!shell) return seen;
    for (QAccessibleInterface* i : readerTree(world.window.get())) {
        if (i->role() != QAccessible::PageTab || i->state().invisible || !i->object()->isWidgetType())
            continue;
        auto* w = static_cast<QWidget*>(i->object());
        if (!shell->rail()->isAncestorOf(w) && !shell->bottomBar()->isAncestorOf(w)) continue;
        seen.tabs << i->text(QAccessible::Name);
        if (i->state().selected) seen.selected << i->text(QAccessible::Name);
    }
    return seen;
}

struct ScreenCase {
    const char* name;
    const char* route;
    const char* selected;  // the navigation destination shown as selected; null: no navigation
};

TEST(ReaderScreens, EveryControlNamedEveryTextALabelAndTheNavigationSaysWhereYouAre) {
    const ScreenCase screens[] = {
        {"Auth", "/auth", nullptr},         {"Overview", "/dashboard", "Overview"},
        {"Rules", "/rules", "Rules"},       {"Focus timer", "/focus", "Focus timer"},
        {"Profile", "/profile", "Profile"}, {"Managed", "/managed-mode", "Managed"},
        {"Shield", "/settings", "Shield"},  {"Insights", "/insights", "Overview"},
        {"Onboarding", "/onboarding", nullptr},
    };
    for (const QSize size : {QSize(1280, 720), QSize(640, 844)}) {
        for (const ScreenCase& c : screens) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(size.width()));
            ReaderWorld w(size);
            w.world.go(QLatin1String(c.route));
            settle();
            const QStringList faults = readerFaults(w.world.window.get());
            EXPECT_TRUE(faults.isEmpty()) << faults.join(QLatin1Char('\n')).toStdString();
            if (!c.selected) continue;
            const NavSeen nav = navSeen(w.world);
            const bool rail = size.width() >= 820;
            const QString selected = QLatin1String(c.selected);
            EXPECT_EQ(nav.tabs.size(), rail ? 6 : 4) << nav.tabs.join(QStringLiteral(", ")).toStdString();
            // The bottom bar has no "Managed" or "Shield"; there nothing is selected.
            const bool inBar =
                rail || selected == QLatin1String("Overview") || selected == QLatin1String("Rules") ||
                selected == QLatin1String("Focus timer") || selected == QLatin1String("Profile");
            QString expected = selected;
            if (!rail && selected == QLatin1String("Focus timer")) expected = QStringLiteral("Timer");
            EXPECT_EQ(nav.selected, inBar ? QStringList{expected} : QStringList{})
                << nav.selected.join(QStringLiteral(", ")).toStdString();
        }
    }
}

TEST(ReaderScreens, TheDashboardRingsSayTheirValues) {
    ReaderWorld w(QSize(1280, 720));
    w.world.go(QStringLiteral("/dashboard"));
    settle();
    QStringList rings;
    for (QAccessibleInterface* i : readerTree(w.world.window.get())) {
        if (i->role() != QAccessible::ProgressBar || i->state().invisible) continue;
        QAccessibleValueInterface* v = i->valueInterface();
        ASSERT_NE(v, nullptr) << describe(i).toStdString();
        rings << QStringLiteral("%1=%2 (%3 of %4)")
                     .arg(i->text(QAccessible::Name), i->text(QAccessible::Value))
                     .arg(v->currentValue().toDouble())
                     .arg(v->maximumValue().toDouble());
    }
    ASSERT_EQ(rings.size(), 2) << rings.join(QStringLiteral(", ")).toStdString();
    for (const QString& r : rings)
        EXPECT_FALSE(r.contains(QStringLiteral("=(")) || r.startsWith(QLatin1Char('='))) << r.toStdString();
}

// The single choices of the shield page (mode, daily goal, appearance, reminders) are radio buttons,
// and the chosen one of each is checked.
TEST(ReaderScreens, TheShieldChoicesSayWhichIsChosen) {
    ReaderWorld w(QSize(1280, 720));
    w.world.user.edit([](UserModel& u) {
        u.dailyFocusGoalMinutes = 60;
        u.themeMode = "dark";
        u.nudgesEnabled = false;
    });
    w.world.go(QStringLiteral("/settings"));
    settle();
    QStringList radios, checked;
    for (QAccessibleInterface* i : readerTree(w.world.window.get())) {
        if (i->role() != QAccessible::RadioButton || i->state().invisible) continue;
        radios << i->text(QAccessible::Name);
        if (i->state().checkable && i->state().checked) checked << i->text(QAccessible::Name);
    }
    // The page's columns decide the order of the groups.
    radios.sort();
    checked.sort();
    EXPECT_EQ(radios.join(QStringLiteral(", ")).toStdString(),
              "120m, 30m, 60m, 90m, BALANCED, BEAST, Dark, GENTLE, Light, Off, On, STRICT, System");
    EXPECT_EQ(checked.join(QStringLiteral(", ")).toStdString(), "60m, BALANCED, Dark, Off");
}

// "SIGN UP" and "SIGN IN" are tabs of one choice: a reader hears which form is shown, and both
// stay Tab stops.
TEST(ReaderScreens, TheSignInChoiceSaysWhichFormIsShown) {
    ReaderWorld w(QSize(1280, 720));
    w.world.go(QStringLiteral("/auth"));
    settle();
    auto tabs = [&] {
        QStringList all, selected;
        for (QAccessibleInterface* i : readerTree(w.world.window.get())) {
            if (i->role() != QAccessible::PageTab || i->state().invisible) continue;
            const QString name = i->text(QAccessible::Name);
            if (name != QLatin1String("SIGN UP") && name != QLatin1String("SIGN IN")) continue;
            all << name;
            if (i->state().selected) selected << name;
            EXPECT_TRUE(i->state().focusable) << name.toStdString() << " is no Tab stop";
        }
        return std::pair{all.join(QStringLiteral(", ")).toStdString(),
                         selected.join(QStringLiteral(", ")).toStdString()};
    };
    const auto before = tabs();
    EXPECT_EQ(before.first, "SIGN UP, SIGN IN");
    ASSERT_EQ(before.second.size(), 7u) << "one form is shown, selected: " << before.second;
    const QString other = before.second == "SIGN UP" ? QStringLiteral("SIGN IN") : QStringLiteral("SIGN UP");
    clickNamed(w.world.window.get(), other);
    const auto after = tabs();
    EXPECT_EQ(after.first, "SIGN UP, SIGN IN");
    EXPECT_EQ(after.second, other.toStdString()) << "selected after the click on " << other.toStdString();
}

// One kind of dialog or sheet, opened over a screen.
struct SheetCase {
    const char* name;
    const char* route;
    // Opens it; returns the control that opened it when it was a click (the focus returns there).
    std::function<QWidget*(QWidget* window, QWidget* context)> open;
    // The buttons a reader finds in the whole tree while it is open, by their shown labels; empty:
    // not checked.
    QStringList buttons = {};
};

QWidget* sheetOf(QWidget* context, std::function<QWidget*()> build) {
    (void)showSheet(context, build);
    return nullptr;
}

// The tiles of "New rule" say what each kind of rule does, as their painted example line shows.
TEST(ReaderSheets, TheNewRuleTilesSayTheirExamples) {
    ReaderWorld w(QSize(1280, 720));
    w.world.go(QStringLiteral("/rules"));
    settle();
    (void)showSheet(appRouter().view(), [] { return new TypePickerSheet(); });
    settle([&] { return ui::OverlayHost::modalLayer(w.world.window.get()) != nullptr; });
    QStringList tiles;
    for (QAccessibleInterface* i : readerTree(w.world.window.get()))
        if (i->role() == QAccessible::Button && !i->state().invisible)
            tiles << (i->text(QAccessible::Description).isEmpty()
                          ? i->text(QAccessible::Name)
                          : i->text(QAccessible::Name) + QStringLiteral(": ") + i->text(QAccessible::Description));
    EXPECT_EQ(tiles.join(QStringLiteral(" | ")).toStdString(),
              "Close | Schedule: e.g. 9-5, Daily | Time limit: e.g. 45m/day | Open limit: e.g. 5 opens");
}

TEST(ReaderSheets, EachDialogAndSheetIsAloneInTheTreeAndKeepsTheKeyboard) {
    const SheetCase sheets[] = {
        {"New rule", "/rules",
         [](QWidget*, QWidget* c) { return sheetOf(c, [] { return new TypePickerSheet(); }); }},
        {"Rule editor", "/rules",
         [](QWidget* window, QWidget* c) {
             fireAndForget(RuleFlow::start(c), "test rule flow");
             settle();
             clickNamed(window, QStringLiteral("Schedule"));
             return static_cast<QWidget*>(nullptr);
         }},
        {"Websites", "/rules",
         [](QWidget*, QWidget* c) {
             return sheetOf(c, [] { return new SiteEditorSheet({"example.com"}); });
         }},
        {"Apps of a rule", "/rules",
         [](QWidget*, QWidget* c) {
             return sheetOf(c, [] { return new AppPickerSheet({"code.exe"}, false, true); });
         }},
        {"Program picker", "/focus",
         [](QWidget*, QWidget* c) {
             (void)ProgramPickerSheet::open(c, ProgramPickerOptions{});
             return static_cast<QWidget*>(nullptr);
         }},
        {"Pause", "/rules", [](QWidget*, QWidget* c) { return sheetOf(c, [] { return new PauseSheet(); }); }},
        {"Time", "/rules",
         [](QWidget*, QWidget* c) {
             return sheetOf(c, [] { return new TimePickerSheet(QStringLiteral("From"), 540); });
         }},
        {"Permission dialog", "/rules",
         [](QWidget*, QWidget* c) {
             return sheetOf(
                 c, [] { return new PermissionGateSheet({EnforcementPermission::desktopProtection}, true); });
         }},
        // The sign-out dialog, opened as a user does: Tab down the profile to "Sign out", Enter.
        {"Sign-out dialog", "/profile",
         [](QWidget* window, QWidget*) {
             QWidget* row = tabUntil(
                 window, [](QWidget* f) { return readerName(f).startsWith(QStringLiteral("Sign out")); }, 80);
             EXPECT_NE(row, nullptr) << "Tab never reached \"Sign out\"";
             if (row) keyOnFocus(Qt::Key_Return);
             return row;
         },
         {QStringLiteral("CANCEL"), QStringLiteral("SIGN OUT")}},
    };
    for (const QSize size : {QSize(1280, 720), QSize(640, 844)}) {
        for (const SheetCase& c : sheets) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(size.width()));
            ReaderWorld w(size);
            QWidget* window = w.world.window.get();
            w.world.go(QLatin1String(c.route));
            settle();
            // The keyboard is on the page when the overlay opens; it comes back there.
            QTest::keyClick(window, Qt::Key_Tab);
            QPointer<QWidget> before = QApplication::focusWidget();
            if (QWidget* opener = c.open(window, appRouter().view())) before = opener;
            settle();
            QWidget* modal = ui::OverlayHost::modalLayer(window);
            ASSERT_NE(modal, nullptr) << "nothing opened";
            settle();
            modal = ui::OverlayHost::modalLayer(window);
            const QStringList faults = readerFaults(window);
            EXPECT_TRUE(faults.isEmpty()) << faults.join(QLatin1Char('\n')).toStdString();
            const QStringList behind = reachableBehindModal(window);
            EXPECT_TRUE(behind.isEmpty())
                << "reachable behind: " << behind.join(QLatin1Char('\n')).toStdString();
            if (!c.buttons.isEmpty()) {
                QStringList buttons;
                for (QAccessibleInterface* i : readerTree(window))
                    if (i->role() == QAccessible::PushButton && !i->state().invisible)
                        buttons << i->text(QAccessible::Name);
                EXPECT_EQ(buttons.join(QStringLiteral(", ")).toStdString(),
                          c.buttons.join(QStringLiteral(", ")).toStdString());
            }
            QWidget* focus = QApplication::focusWidget();
            ASSERT_TRUE(focus && modal->isAncestorOf(focus))
                << "the focus is not in the overlay: "
                << (focus ? focus->metaObject()->className() : "nothing");
            // A sheet with a field to type in opens with the focus in it.
            bool hasField = false;
            for (QLineEdit* e : modal->findChildren<QLineEdit*>()) hasField = hasField || e->isVisible();
            EXPECT_TRUE(!hasField || qobject_cast<QLineEdit*>(focus))
                << "a sheet with a field opened with the focus on " << focus->metaObject()->className();
            const QStringList forward = tabEscapes(window, 30, false);
            EXPECT_TRUE(forward.isEmpty()) << "Tab left the overlay for " << forward.join(", ").toStdString();
            const QStringList backward = tabEscapes(window, 30, true);
            EXPECT_TRUE(backward.isEmpty())
                << "Shift+Tab left the overlay for " << backward.join(", ").toStdString();
            // Esc closes it and the focus goes back where it was.
            keyOnFocus(Qt::Key_Escape);
            settle([&] { return ui::OverlayHost::modalLayer(window) == nullptr; });
            EXPECT_EQ(ui::OverlayHost::modalLayer(window), nullptr) << "Esc left it open";
            EXPECT_TRUE(!before || QApplication::focusWidget() == before.data())
                << "focus on "
                << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className()
                                                : "nothing");
        }
    }
}

// Pictures of the focus ring where the keyboard meets the main roads, in both themes at three
// sizes, in $TAVIX_TEST_OUT/focus-ring/: the ring is checked at 3:1 at every Tab stop on the way.
TEST(FocusRingShots, TheRingOnTheMainRoads) {
    struct Shot {
        const char* name;
        const char* route;
        const char* target;  // the control Tab goes to
        bool newRule;        // over the "New rule" sheet
        const char* opens;   // first Tab to this control, and Space on it (null: none)
        bool toggle;         // Space on the target too, and its ring looked at again
    };
    const Shot shots[] = {
        {"timer-start", "/focus", "START SESSION", false, nullptr, false},
        {"navigation", "/dashboard", "Rules", false, nullptr, false},
        {"new-rule-schedule", "/rules", "Schedule", true, nullptr, false},
        {"rule-websites", "/rules", "Websites", true, "Schedule", false},
        {"rule-hard-mode", "/rules", "Hard mode", true, "Schedule", true},
        {"rule-open-limit-step", "/rules", "Increase App opens", true, "Open limit", false},
        {"profile-edit", "/profile", "Edit profile", false, nullptr, false},
    };
    const QString dir = testsupport::screenshotDir(QStringLiteral("focus-ring"));
    for (const QSize size : {QSize(1280, 720), QSize(1366, 768), QSize(640, 844)}) {
        for (const bool light : {true, false}) {
            for (const Shot& shot : shots) {
                const auto file = [&](const QString& name) {
                    return QStringLiteral("%1/%2_%3_%4x%5.png")
                        .arg(dir, name, light ? QStringLiteral("light") : QStringLiteral("dark"))
                        .arg(size.width())
                        .arg(size.height());
                };
                SCOPED_TRACE(file(QLatin1String(shot.name)).toStdString());
                ReaderWorld w(size);
                QWidget* window = w.world.window.get();
                Theme::apply(window, light ? AppTheme::lightTheme() : AppTheme::darkTheme());
                w.world.go(QLatin1String(shot.route));
                settle();
                if (shot.newRule) {
                    fireAndForget(RuleFlow::start(appRouter().view()), "test rule flow");
                    settle();
                }
                if (shot.opens) {
                    ASSERT_NE(tabTo(window, QLatin1String(shot.opens), 60), nullptr)
                        << "Tab never reached \"" << shot.opens << "\"";
                    QWidget* opener = QApplication::focusWidget();
                    keyOnFocus(Qt::Key_Space);
                    settle([&] { return QApplication::focusWidget() != opener; });
                }
                QWidget* target = tabTo(window, QLatin1String(shot.target), 60);
                EXPECT_NE(target, nullptr) << "Tab never reached \"" << shot.target << "\"";
                settle();
                if (target) expectRingShown(window, QLatin1String(shot.target));  // at 3:1 on both sides
                window->grab().save(file(QLatin1String(shot.name)));
                if (!target || !shot.toggle) continue;
                keyOnFocus(Qt::Key_Space);
                // The sheet may build its rows again; the focus stays on the same control.
                settle([&] { return readerName(QApplication::focusWidget()) == QLatin1String(shot.target); });
                const auto* on = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
                EXPECT_TRUE(on && on->isChecked()) << "Space did not turn \"" << shot.target << "\" on";
                expectRingShown(window, QLatin1String(shot.target) + QStringLiteral(" after Space"));
                window->grab().save(file(QLatin1String(shot.name) + QStringLiteral("-on")));
            }
        }
    }
}

}  // namespace
}  // namespace tavix::shelltest
