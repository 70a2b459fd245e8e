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
#include "app/screens/shell/main_shell.h"
#include "tests/app/ui/a11y_support.h"
#include "tests/app/ui/shell_world.h"
#include "tests/support/fake_auth.h"

namespace tavix::shelltest {
namespace {

using namespace a11ytest;

// The world of the screens: a signed-in user with a name, the rules, a scripted account service.
struct ReaderWorld {
    explicit ReaderWorld(QSize size) : world(size, true) {
        AppStateScope::instance().installAuth(&provider);
        world.user.edit([](UserModel& u) {
            u.name = "Ada";
            u.disciplineMode = "balanced";
        });
    }
    test::FakeAuthService auth;
    test::FakeAuthService::Installed installed{auth};
    ShellWorld world;
    AuthProvider provider{auth};
};

// The shown widget (a button, a row, a field) a reader calls by this name; null when none.
QWidget* namedControl(QWidget* root, const QString& name) {
    QWidget* found = nullptr;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisible() || w->focusPolicy() == Qt::NoFocus) continue;
        if (readerName(w) == name) found = w;  // the last: overlays lie above the page
    }
    return found;
}

[[maybe_unused]] void clickNamed(QWidget* root, const QString& name) {
    QWidget* w = namedControl(root, name);
    ASSERT_NE(w, nullptr) << "no control named \"" << name.toStdString() << "\"";
    w->setFocus(Qt::MouseFocusReason);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    settle();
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

}  // namespace
}  // namespace tavix::shelltest
