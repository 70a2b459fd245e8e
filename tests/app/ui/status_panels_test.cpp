// The status panels: the account sync strip by state, the permission panel before and after its
// load, the usage bars and the level card.
#include <gtest/gtest.h>

#include <QTest>

#include "app/screens/common/status_panels.h"
#include "app/services/enforcement/device_protection.h"
#include "app/theme/colors.h"
#include "app/widgets/buttons.h"
#include "app/widgets/icons.h"
#include "app/widgets/obsidian.h"
#include "engine/async.h"
#include "engine/ui/icon.h"
#include "tests/support/task_wait.h"

namespace tavix {
namespace {

using S = AccountSyncState::Status;

// Pending work changes the picture within a status. Idle shows nothing until something is pending,
// and a pending sync swaps the sync icon for the warning and shows a retry button that cannot be
// pressed yet. A synced account is shown only to a signed-in user, and a given message is used as
// the text when attention is needed.
TEST(AccountSyncCard, ShowsByStatusPendingAndSignIn) {
    struct Row {
        S status;
        bool pending, signedIn;
        std::optional<QString> message;
        bool shown;
        QString text;
        bool retry, retryEnabled;
        ui::IconGlyph icon;
    };
    const std::vector<Row> rows = {
        {S::idle, false, false, std::nullopt, false, "", false, false, icons::checkCircle},
        {S::idle, true, false, std::nullopt, true, "Sync waiting for connection.", false, false,
         icons::warning},
        {S::syncing, true, true, std::nullopt, true, "Syncing account...", true, false, icons::warning},
        {S::syncing, false, true, std::nullopt, true, "Syncing account...", false, false, icons::sync},
        {S::synced, false, true, std::nullopt, true, "Account synced 5m ago.", false, false,
         icons::checkCircle},
        {S::synced, false, false, std::nullopt, false, "", false, false, icons::checkCircle},
        {S::needsAttention, false, true, QStringLiteral("Custom words."), true, "Custom words.", true, true,
         icons::warning},
    };
    for (const Row& r : rows) {
        // A new card for each row, so nothing carries over from the state before.
        AccountSyncStatusCard card(true);
        AccountSyncState st;
        st.status = r.status;
        st.pending = r.pending;
        st.signedIn = r.signedIn;
        st.message = r.message;
        // Set for every row, though only the synced one shows it, which proves that the other
        // states do not pick it up.
        st.lastSyncLabel = QStringLiteral("Account synced 5m ago.");
        card.setState(st);
        SCOPED_TRACE(r.text.toStdString());
        EXPECT_EQ(card.showsStrip(), r.shown);
        // With the strip hidden, its text, icon and colour have no meaning, so the rest of the row
        // is skipped.
        if (!r.shown) continue;
        EXPECT_EQ(card.text(), r.text);
        // The card itself is never shown, so isVisible() would be false for every child.
        // isVisibleTo() tells whether the button would show along with the card.
        EXPECT_EQ(card.retryButton()->isVisibleTo(&card), r.retry);
        if (r.retry) {
            EXPECT_EQ(card.retryButton()->isEnabled(), r.retryEnabled);
        }
        EXPECT_EQ(card.icon()->glyph(), r.icon);
        // Green needs both a finished sync and nothing pending. Every other shown state has the
        // accent colour, even a sync that is running normally.
        const bool green = r.status == S::synced && !r.pending;
        EXPECT_EQ(card.color(), green ? colors::successGreen() : colors::accent());
    }
}

TEST(PermissionPanel, NothingUntilLoadedThenARedRowWhenTheGuardIsOff) {
    testsupport::ensureCoreApp();
    // The load function captures a copy that shares its state with this one, so the panel's
    // loading stays suspended until the value is set below.
    AsyncResult<std::vector<PermissionStatus>> answer;
    std::vector<EnforcementPermission> requested;
    PermissionStatusPanel panel(
        [answer]() -> QCoro::Task<std::vector<PermissionStatus>> { co_return co_await answer; },
        [&](EnforcementPermission p) -> QCoro::Task<std::optional<std::string>> {
            requested.push_back(p);
            co_return std::string("refused");
        });
    panel.resize(600, 400);
    panel.show();
    EXPECT_FALSE(panel.loaded());
    // The panel takes no room before its load ends, in spite of the height of 400 it was given
    // above.
    EXPECT_EQ(panel.height(), 0);
    answer.setValue(std::vector<PermissionStatus>{{EnforcementPermission::desktopProtection, false}});
    ASSERT_TRUE(testsupport::runUntil([&] { return panel.loaded(); }, std::chrono::seconds(5)));
    EXPECT_EQ(
        panel.summary()->text(),
        "TAVIX cannot block anything right now. Your rules will look active but nothing will be stopped.");
    QWidget* row = panel.rowAt(0);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->findChild<KitText*>("label")->text(), "Device protection");
    EXPECT_EQ(row->findChild<KitText*>("badge")->text(), "Off");
    EXPECT_EQ(row->findChild<KitText*>("description")->text(),
              "Keeps blocking active through the TavixGuard service.");
    auto* sw = row->findChild<PermissionSwitch*>();
    ASSERT_TRUE(sw);
    EXPECT_TRUE(sw->isEnabled());
    // The click only starts the request, which runs as a coroutine, so the test waits for the
    // recorded permission instead of reading it at once.
    QTest::mouseClick(sw, Qt::LeftButton);
    ASSERT_TRUE(testsupport::runUntil([&] { return !requested.empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(requested.front(), EnforcementPermission::desktopProtection);
    // Gives the reload after the request time to finish. It reads the same answer, still off, and
    // the row is then fetched again rather than reused, since a reload may rebuild the rows.
    QTest::qWait(50);
    // The refusal is not shown: the row stays off after the reload.
    EXPECT_EQ(panel.rowAt(0)->findChild<KitText*>("badge")->text(), "Off");
}

// TAVIX run as root: the guard spares root's programs (system accounts are never ended), so the
// panel says in one line that only the shield covers them; a person's account gets no such line.
TEST(PermissionPanel, AsRootItSaysOnlyTheShieldCoversRootsPrograms) {
    testsupport::ensureCoreApp();
    // A destructor does the resetting, so the account override is lifted even when a failed ASSERT
    // leaves the test early.
    struct Reset {
        ~Reset() { EnforcementReadiness::setAccountForTests(std::nullopt); }
    } reset;
    struct Case {
        uid_t uid;
        // User id 0 is root and 1000 stands for a person's account. The permission is on in both
        // cases, so the summary is the same and only the note differs.
        bool note;
    } const cases[] = {{0, true}, {1000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        // Set before the panel is made, so that the panel sees this account from the beginning.
        EnforcementReadiness::setAccountForTests(c.uid);
        PermissionStatusPanel panel(
            []() -> QCoro::Task<std::vector<PermissionStatus>> {
                co_return std::vector<PermissionStatus>{{EnforcementPermission::desktopProtection, true}};
            },
            [](EnforcementPermission) -> QCoro::Task<std::optional<std::string>> { co_return std::nullopt; });
        panel.resize(600, 400);
        panel.show();
        ASSERT_TRUE(testsupport::runUntil([&] { return panel.loaded(); }, std::chrono::seconds(5)));
        EXPECT_EQ(panel.summary()->text(), "Everything TAVIX needs is on.");
        EXPECT_EQ(panel.shieldOnlyNote()->isVisible(), c.note);
        if (c.note) {
            EXPECT_EQ(
                panel.shieldOnlyNote()->text(),
                "TAVIX runs as root here: the guard never ends this account's programs, so blocked apps "
                "are only covered by the shield.");
        }
    }
}

TEST(UsageList, LabelsOrderLimitAndBars) {
    testsupport::ensureCoreApp();
    struct L {
        std::int64_t s;
        const char* t;
    };
    // Minutes are rounded down: 3599 s is 59 full minutes, and 3900 s is one hour and 300 s, so
    // "1h 5m". Anything from 1 to 59 s reads "<1m" so that it differs from no use at all, and a
    // full hour leaves out the zero minutes.
    for (const L& l :
         std::vector<L>{{0, "0m"}, {59, "<1m"}, {60, "1m"}, {3599, "59m"}, {3600, "1h"}, {3900, "1h 5m"}})
        EXPECT_EQ((AppUsageEntry{"x", std::nullopt, l.s, false}.shortLabel()), l.t);

    // Entries without any time count as no usage, so the empty text shows although the list has
    // two of them.
    AppUsageList none({{"a", std::nullopt, 0, false}, {"b", std::nullopt, 0, false}}, 5);
    EXPECT_TRUE(none.showsEmptyText());

    std::vector<AppUsageEntry> seven;
    for (int i = 1; i <= 7; ++i)
        seven.push_back({QStringLiteral("app%1").arg(i), std::nullopt, i * 100, i == 6});
    // Added last but second in time, so it only reaches its place through sorting. The order is
    // 700, 650, 600, 500, 400, and the limit of five drops 300, 200 and 100.
    seven.push_back({"", QStringLiteral("not base64 image"), 650, false});
    AppUsageList list(seven, 5);
    ASSERT_EQ(list.shown().size(), 5u);
    EXPECT_EQ(list.shown()[0].name, "app7");
    // Bars are measured against the longest entry, so the first is full: 700 / 700.
    EXPECT_DOUBLE_EQ(list.barValue(0), 1.0);
    EXPECT_EQ(list.shown()[1].name, "");  // 650 seconds, no name and an unreadable icon
    EXPECT_EQ(list.initialOf(1), "?");
    EXPECT_EQ(list.shown()[2].name, "app6");
    // The third place is app6, the only entry whose last field is true, and that flag gives its
    // bar this colour.
    EXPECT_EQ(list.barColor(2), QColor::fromRgba(0xFFC0392B));
    // The fifth entry is app4 with 400 s, about 0.571 of the longest.
    EXPECT_NEAR(list.barValue(4), 400.0 / 700.0, 1e-9);
}

TEST(LevelCard, StartsAtLevelOne) {
    testsupport::ensureCoreApp();
    UserModel user;
    // The tap callback may be null. The card then only displays the level.
    XpLevelCard card(user, nullptr);
    EXPECT_TRUE(card.levelLine()->text().startsWith("LEVEL 1 · "));
    EXPECT_EQ(card.levelLine()->text(), "LEVEL 1 · " + QString::fromStdString(user.levelTitle()).toUpper());
    EXPECT_EQ(card.xpLine()->text(), "0 XP earned");
    EXPECT_EQ(card.nextLine()->text(), "Earn 200 XP to unlock Level 2");
    EXPECT_DOUBLE_EQ(card.bar()->value(), 0.0);
    int taps = 0;
    // The card gets a size first because the simulated click lands in its middle.
    XpLevelCard tappable(user, [&] { ++taps; });
    tappable.resize(300, 200);
    QTest::mouseClick(&tappable, Qt::LeftButton);
    EXPECT_EQ(taps, 1);
}

}  // namespace
}  // namespace tavix
