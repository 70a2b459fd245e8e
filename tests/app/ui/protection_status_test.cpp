// The protection status the shell and the dashboard show agrees with the permission gate: while
// blocking cannot be enforced both say so, and a click opens the page that turns it on.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QTest>

#include "app/screens/dashboard/dashboard_cards.h"
#include "app/screens/shell/app_routes.h"
#include "shell_world.h"
#include "tests/support/screenshot_dir.h"
#include "tests/support/task_wait.h"

namespace tavix {
namespace {

using namespace shelltest;

QAbstractButton* visibleButton(QWidget* root, const QString& accessibleName) {
    for (auto* b : root->findChildren<QAbstractButton*>())
        if (b->isVisible() && b->accessibleName() == accessibleName) return b;
    return nullptr;
}

// A rule that blocks two apps from 09:00 to 12:00 every day; the world starts at 10:00.
void storeRule(ShellWorld& w) {
    FocusRule r{.id = "r",
                .name = "Deep work",
                .startMinutes = 9 * 60,
                .endMinutes = 12 * 60,
                .apps = {"chat.exe", "game.exe"},
                .createdAt = DateTime::local(2026, 1, 5, 8, 0),
                .platform = std::string("windows"),
                .updatedAt = DateTime::local(2026, 1, 5, 8, 0)};
    json::Json list = json::Json::array();
    list.push_back(r.toJson());
    runSync(w.env.storage->setFocusRulesJson(json::dump(list)));
    runSync(w.rules->init());
    settle([&w] { return w.rules->backgroundWork() == 0; });
}

TEST(ProtectionStatus, TheRailAndTheDashboardSayBlockingIsOffAndOpenThePermissionsPage) {
    ShellWorld w({1280, 720}, true);
    w.env.channel.protectionEnabled = true;
    storeRule(w);
    w.go("/dashboard");
    ASSERT_TRUE(
        testsupport::runUntil([&] { return visibleButton(w.window.get(), "Protection ready") != nullptr; },
                              std::chrono::seconds(20)));
    // A click on a ready card goes nowhere.
    QTest::mouseClick(visibleButton(w.window.get(), "Protection ready"), Qt::LeftButton);
    settle();
    EXPECT_EQ(appRouter().location(), "/dashboard");

    // The guard stops answering: the rule state learns it when the app comes back to the front.
    w.env.channel.protectionEnabled = false;
    w.env.leaveAndReturn();
    settle([&w] { return w.rules->backgroundWork() == 0; });
    ASSERT_FALSE(w.rules->canEnforce());
    QAbstractButton* card = nullptr;
    ASSERT_TRUE(testsupport::runUntil(
        [&] { return (card = visibleButton(w.window.get(), "Blocking is off")); }, std::chrono::seconds(20)));
    auto* bar = w.window->findChild<ActiveStatusBar*>();
    ASSERT_NE(bar, nullptr);
    ASSERT_TRUE(testsupport::runUntil([&] { return bar->isVisible(); }, std::chrono::seconds(20)));
    settle();
    w.window->grab().save(testsupport::screenshotDir(QStringLiteral("protection")) +
                          QStringLiteral("/blocking_off_1280.png"));
    QTest::mouseClick(card, Qt::LeftButton);
    EXPECT_TRUE(testsupport::runUntil([] { return appRouter().location() == "/shield/permissions"; },
                                      std::chrono::seconds(20)))
        << appRouter().location().toStdString();

    // The dashboard's own bar leads to the same page.
    w.go("/dashboard");
    settle();
    bar = w.window->findChild<ActiveStatusBar*>();
    ASSERT_NE(bar, nullptr);
    ASSERT_TRUE(testsupport::runUntil([&] { return bar->isVisible(); }, std::chrono::seconds(20)));
    QTest::mouseClick(bar, Qt::LeftButton);
    EXPECT_TRUE(testsupport::runUntil([] { return appRouter().location() == "/shield/permissions"; },
                                      std::chrono::seconds(20)))
        << appRouter().location().toStdString();
}

}  // namespace
}  // namespace tavix
