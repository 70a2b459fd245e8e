// Focus pools through the app's router with the scripted backend: the status texts, the search, the
// invite-code reading, the leaderboard order, the signed-out card, joining by code, creating a pool
// with its date range, the pool's page with the owner's Remove and Block (and their Retry), leaving,
// the shared stats card, and screenshots of the pages at a phone and a desktop size in both themes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QApplication>
#include <QCalendarWidget>
#include <QClipboard>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QTest>

#include "app/screens/pools/focus_pool_screen.h"
#include "app/screens/pools/pool_detail_screen.h"
#include "app/screens/pools/pool_kit.h"
#include "app/theme/app_theme.h"
#include "app/widgets/buttons.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/text_field.h"
#include "engine/ui/notice_host.h"
#include "platform/paths.h"
#include "tests/app/ui/a11y_support.h"
#include "tests/app/ui/shell_world.h"
#include "tests/support/screenshot_dir.h"
#include "tests/support/fake_backend.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tavix::shelltest {
namespace {

// The world's clock stands at 2026-03-11 10:00 local time.
CloudRow poolRow(const std::string& id, const std::string& title, const std::string& goal, const std::string& start,
                 const std::string& end, bool isPublic, const std::string& code, const std::string& owner = "owner-1") {
    // Building the row as an object first lets the keys below be assigned. The two dates stay
    // plain text in year-month-day form, as the callers pass them, with no time of day.
    CloudRow row = CloudRow::object();
    row["id"] = id;
    row["created_by"] = owner;
    row["title"] = title;
    row["goal"] = goal;
    row["start_date"] = start;
    row["end_date"] = end;
    row["is_public"] = isPublic;
    row["invite_code"] = code;
    return row;
}

// Builds a membership row. The order becomes the seconds of the join time, so 3 gives
// "2026-03-01T00:00:03.000Z" and a higher number joined later. It must stay a single digit: 10
// would give "010" and spoil the timestamp.
CloudRow member(const std::string& pool, const std::string& user, const std::string& name, int order) {
    CloudRow m = CloudRow::object();
    m["pool_id"] = pool;
    m["user_id"] = user;
    m["display_name"] = name;
    m["joined_at"] = "2026-03-01T00:00:0" + std::to_string(order) + ".000Z";
    return m;
}

// Builds the totals of one user in one pool. It is kept apart from the membership row, so a test
// can seed a member who has no totals at all.
CloudRow stats(const std::string& pool, const std::string& user, int minutes, int sessions, int days) {
    CloudRow s = CloudRow::object();
    s["pool_id"] = pool;
    s["user_id"] = user;
    s["total_focus_minutes"] = minutes;
    s["sessions_completed"] = sessions;
    s["active_days"] = days;
    return s;
}

QString outDir() {
    return testsupport::screenshotDir(QStringLiteral("pools"));
}

// Gives the message of the notice now on screen, or an empty string when there is no host, no
// notice, or a notice of another kind. It never fails by itself, so the tests can poll it inside
// qWaitFor until the expected words appear.
QString snackText(const QWidget* context) {
    ui::NoticeHost* host = ui::NoticeHost::of(context);
    // The host is checked before it is asked for its notice, since a context without a host gives
    // null here.
    if (!host || !host->current()) return {};
    auto* bar = qobject_cast<TavixSnackBar*>(host->current());
    return bar ? bar->message() : QString();
}

TEST(PoolTexts, StatusTimeTextsByDate) {
    const DateTime now = DateTime::local(2026, 3, 11, 10);
    // Only the two dates are set, since the status and the time text are checked by date alone.
    auto pool = [](DateTime start, DateTime end) {
        FocusPoolModel p;
        p.startDate = start;
        p.endDate = end;
        return p;
    };
    // Remaining time is counted in whole days, rounded down, from 10:00 on 11 March. The 14th at
    // midnight is 2 days and 14 hours away, so "2 days left"; the 12th is 14 hours away, so "0
    // days left". A pool ending today is still active even though its midnight has passed, and
    // both texts stop at 999.
    struct Case {
        FocusPoolModel pool;
        PoolStatus status;
        const char* text;
    } cases[] = {
        {pool(DateTime::local(2026, 3, 1), DateTime::local(2026, 3, 11)), PoolStatus::active, "0 days left"},
        {pool(DateTime::local(2026, 3, 1), DateTime::local(2026, 3, 12)), PoolStatus::active, "0 days left"},
        {pool(DateTime::local(2026, 3, 1), DateTime::local(2026, 3, 14)), PoolStatus::active, "2 days left"},
        {pool(DateTime::local(2026, 3, 12), DateTime::local(2026, 3, 20)), PoolStatus::upcoming, "Starts in 0d"},
        {pool(DateTime::local(2026, 3, 20), DateTime::local(2026, 3, 30)), PoolStatus::upcoming, "Starts in 8d"},
        {pool(DateTime::local(2032, 3, 20), DateTime::local(2032, 3, 30)), PoolStatus::upcoming, "Starts in 999d"},
        {pool(DateTime::local(2026, 3, 1), DateTime::local(2031, 3, 30)), PoolStatus::active, "999 days left"},
        {pool(DateTime::local(2026, 2, 1), DateTime::local(2026, 3, 10)), PoolStatus::ended, "Ended"},
    };
    for (const Case& c : cases) {
        // The expected text is streamed into the message so that a failure in the loop tells which
        // case it was.
        EXPECT_EQ(poolStatus(c.pool, now), c.status) << c.text;
        EXPECT_EQ(poolTimeText(c.pool, now), QString::fromUtf8(c.text));
    }
    EXPECT_EQ(poolStatusLabel(PoolStatus::upcoming), QStringLiteral("UPCOMING"));
    // The second argument is a fallback colour: an active pool ignores it and an ended one gets it
    // back unchanged.
    EXPECT_EQ(poolStatusColor(PoolStatus::active, Qt::gray), QColor::fromRgba(0xFFFF6A3D));
    EXPECT_EQ(poolStatusColor(PoolStatus::ended, Qt::gray), QColor(Qt::gray));
}

TEST(PoolTexts, SearchCodesRanksAndShareText) {
    // The word "focus" stands in the title of the first pool and only in the goal of the second,
    // so a search that looked at titles alone would fail below.
    std::vector<FocusPoolModel> pools(3);
    pools[0].title = "Deep Focus Club";
    pools[0].goal = "Ship the thesis";
    pools[1].title = "Morning runners";
    pools[1].goal = "Focus before 8";
    pools[2].title = "Readers";
    pools[2].goal = "Two books";
    // Reduces the result to its titles in order, so that one comparison checks both which pools
    // were kept and that their order did not change.
    auto titles = [](const std::vector<FocusPoolModel>& ps) {
        QStringList t;
        for (const auto& p : ps) t << QString::fromStdString(p.title);
        return t;
    };
    // A query of blanks is empty once trimmed, and an empty query filters nothing out.
    EXPECT_EQ(titles(filterPools(pools, QStringLiteral("   "))).size(), 3);
    EXPECT_EQ(titles(filterPools(pools, QStringLiteral("FOCUS"))), (QStringList{"Deep Focus Club", "Morning runners"}));
    EXPECT_EQ(titles(filterPools(pools, QStringLiteral(" focus "))), (QStringList{"Deep Focus Club", "Morning runners"}));
    EXPECT_EQ(titles(filterPools(pools, QStringLiteral("books"))), (QStringList{"Readers"}));
    EXPECT_TRUE(filterPools(pools, QStringLiteral("chess")).empty());

    // The code is trimmed and put in capitals, with tabs and line ends counted as blanks. A code
    // of blanks becomes empty, which the join dialog relies on to send nothing.
    EXPECT_EQ(normalizeInviteCode(QStringLiteral(" abcd1234 ")), QStringLiteral("ABCD1234"));
    EXPECT_EQ(normalizeInviteCode(QStringLiteral("\tx9\n")), QStringLiteral("X9"));
    EXPECT_EQ(normalizeInviteCode(QStringLiteral("   ")), QString());

    // Makes an entry without a rank. The ranking has to fill it in, and the share text further
    // down needs it set by hand.
    auto entry = [](const char* id, int minutes) {
        PoolMemberStats e;
        e.userId = id;
        e.totalFocusMinutes = minutes;
        return e;
    };
    // Join order a, b, c, d, e; equal totals keep it.
    const auto ranked = rankLeaderboard({entry("a", 30), entry("b", 60), entry("c", 30), entry("d", 0), entry("e", 60)});
    // Order and ranks are gathered separately because they are two rules: sorting by minutes
    // downwards, and numbering the sorted rows.
    QStringList order;
    std::vector<std::int64_t> ranks;
    for (const auto& e : ranked) {
        order << QString::fromStdString(e.userId);
        ranks.push_back(e.rank);
    }
    // The totals 60, 60, 30, 30, 0 give b, e, a, c, d. Here b stays before e and a before c
    // because they were passed in that order, so the sort must be stable.
    EXPECT_EQ(order, (QStringList{"b", "e", "a", "c", "d"}));
    // Ranks are the positions in the list. Equal totals do not share one: b is 1 and e is 2,
    // though both have 60 minutes.
    EXPECT_EQ(ranks, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    // The first places have fixed colours; from the fourth on the colour passed in comes back.
    EXPECT_EQ(rankColor(1, Qt::red), QColor::fromRgba(0xFFFFD700));
    EXPECT_EQ(rankColor(3, Qt::red), QColor::fromRgba(0xFFCD7F32));
    EXPECT_EQ(rankColor(4, Qt::red), QColor(Qt::red));

    FocusPoolModel pool;
    pool.title = "Deep Work";
    pool.inviteCode = "ABCD1234";
    PoolMemberStats mine = entry("me", 125);
    // The share text takes the rank from the entry, not from a leaderboard, so it must be set
    // before the call. The 125 minutes read as 2h 5m.
    mine.rank = 1;
    EXPECT_EQ(poolShareText(pool, mine),
              QStringLiteral("I'm ranked #1 in \"Deep Work\" on TAVIX! 🏆 2h 5m of deep focus. Join with code: ABCD1234"));
    // Without a code the closing words stay and simply end after the colon.
    pool.inviteCode.clear();
    EXPECT_TRUE(poolShareText(pool, mine).endsWith(QStringLiteral("Join with code: ")));
    // With no pool there is no title or code to name, so a general sentence replaces the ranking,
    // although an entry is still passed.
    EXPECT_EQ(poolShareText(std::nullopt, mine), QStringLiteral("Check out my TAVIX Focus Pool ranking!"));
    // Dates are written day, month, year without leading zeros, so 4 March is 4/3/2026.
    EXPECT_EQ(poolDateText(DateTime::local(2026, 3, 4)), QStringLiteral("4/3/2026"));
    // The bounds are one day before the given day and the same date a year later. The date picker
    // test below meets the same two limits.
    const auto [first, last] = poolDateBounds(QDate(2026, 3, 11));
    EXPECT_EQ(first, QDate(2026, 3, 10));
    EXPECT_EQ(last, QDate(2027, 3, 11));
}

// Gives each test its own scripted backend and catches the pool notices as text instead of sending
// them. A test seeds the backend rows first, then creates a ShellWorld, then opens a page through
// the helpers, because the pages read the backend while they load.
class PoolsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The clipboard belongs to the whole process, so it is emptied to keep the sharing check
        // from passing on text left by an earlier test.
        QApplication::clipboard()->clear();
        backend.user = "me";
        // Each notice is joined with bars into one line, so a test can compare the pool, title,
        // body and event at once. The lambda holds this fixture's address, which is why TearDown
        // has to take it out again.
        setPoolNoticeSender([this](std::string poolId, std::string title, std::string body, std::string event) {
            notices.push_back(poolId + "|" + title + "|" + body + "|" + event);
        });
    }
    // Both hooks are global and point into this fixture, so they are cleared before its members go
    // away. The ShellWorld is a local of the test body and is already destroyed by then.
    void TearDown() override {
        setPoolNoticeSender(nullptr);
        BackendService::setInstance(nullptr);
    }

    // Seeds one private pool that the user owns and two pools of others, one public and one
    // private. Together they cover the ways a card can treat its invite code.
    void seedLists() {
        backend.poolRows = {poolRow("p-mine", "Deep Work", "Ship the thesis", "2026-03-01", "2026-03-31", false,
                                    "MINE0001", "me")};
        backend.poolMemberRows["p-mine"] = {member("p-mine", "me", "Me", 1)};
        backend.publicPoolRows = {
            poolRow("p-pub", "Morning Focus", "Focus before 8", "2026-03-01", "2026-04-30", true, "PUBL0001"),
            poolRow("p-priv", "Secret Society", "Read two books", "2026-03-20", "2026-04-30", false, "ABCD1234"),
        };
        // Discovery lists every pool by name, with counts and the member flag.
        std::vector<CloudRow> discover = backend.publicPoolRows;
        // The counts go on the copy, so the rows in publicPoolRows stay as they were seeded.
        discover[0]["member_count"] = 5;
        discover[1]["member_count"] = 3;
        CloudRow mine = backend.poolRows[0];
        mine["member_count"] = 1;
        // Only the user's own pool carries the member flag. The other two rows leave it out and
        // must be taken as not joined.
        mine["is_member"] = true;
        discover.push_back(mine);
        backend.discoverRows = discover;
    }

    // Opens the pools page on top of the dashboard and waits until it has loaded. It returns a
    // value, and GoogleTest's ASSERT macros work only in void functions, so a timeout is recorded
    // with EXPECT and the caller has to check the pointer.
    FocusPoolScreen* openPools(ShellWorld& world) {
        BackendService::setInstance(&backend);  // the world's set-up put the offline backend back
        world.go(QStringLiteral("/dashboard"));
        appRouter().push(QStringLiteral("/focus-pools"));
        FocusPoolScreen* screen = nullptr;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                // The top page is looked up on every poll, since the pools page may not be there
                // yet on the first one. The cast gives null for any other page, which keeps the
                // wait going.
                screen = qobject_cast<FocusPoolScreen*>(appRouter().topPage());
                return screen && !screen->loading();
            },
            10000));
        settle();
        return screen;
    }

    // Opens one pool's page with the lists beneath it, the place the leave test expects to come
    // back to. As with the lists, the caller must check the result.
    PoolDetailScreen* openDetail(ShellWorld& world, const QString& id) {
        BackendService::setInstance(&backend);
        // This must follow setInstance, because the lists begin to load as soon as their page
        // opens.
        world.go(QStringLiteral("/focus-pools"));
        appRouter().push(QStringLiteral("/focus-pools/") + id);
        PoolDetailScreen* screen = nullptr;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                screen = qobject_cast<PoolDetailScreen*>(appRouter().topPage());
                return screen && !screen->loading();
            },
            10000));
        settle();
        return screen;
    }

    // Three members with equal totals for two of them, in join order owner-1, me, ana, bo.
    void seedLeaderboard(bool meOwner) {
        // With meOwner false the pool belongs to owner-1, who is also the first member, and "me"
        // is an ordinary member.
        const std::string owner = meOwner ? "me" : "owner-1";
        backend.publicPoolRows = {poolRow("p-1", "Deep Work", "Ship the thesis", "2026-03-01", "2026-03-31", false,
                                          "ABCD1234", owner)};
        // Bo is a member but gets no totals below, so he has to appear in the leaderboard with
        // zero minutes rather than be dropped.
        backend.poolMemberRows["p-1"] = {member("p-1", "owner-1", "Olga", 1), member("p-1", "me", "Me", 2),
                                         member("p-1", "ana", "Ana", 3), member("p-1", "bo", "Bo", 4)};
        // Me leads with 120 minutes, while Olga and Ana tie at 90 and are parted only by their
        // join order.
        backend.poolLeaderboardRows["p-1"] = {stats("p-1", "owner-1", 90, 3, 2), stats("p-1", "me", 120, 4, 3),
                                              stats("p-1", "ana", 90, 2, 2)};
        // The pool is also put among the user's own pools. A test that wants an outsider has to
        // clear this again.
        backend.poolRows = {backend.publicPoolRows[0]};
    }

    // The global backend instance points at this member, so it has to outlive each ShellWorld made
    // in a test body.
    test::FakeBackend backend;
    std::vector<std::string> notices;
    // The directory is declared before the variable that uses its path, since members are
    // initialised in this order. They are destroyed in reverse, so the environment is restored
    // before the directory goes.
    testsupport::TempDir runtime{"pools-runtime"};
    testsupport::ScopedEnv runtimeEnv{"XDG_RUNTIME_DIR", runtime.path().string()};
};

TEST_F(PoolsTest, SignedOutShowsTheSignInCardAndJoinGoesToSignIn) {
    // The user has to be gone before the page opens, because the page chooses between the lists
    // and the sign-in card when it loads.
    backend.user.reset();
    ShellWorld world({390, 844});
    FocusPoolScreen* screen = openPools(world);
    ASSERT_TRUE(screen);
    auto* card = screen->findChild<SignInRequiredCard*>();
    ASSERT_TRUE(card);
    EXPECT_FALSE(screen->createFab());
    // A signed-out page must not even ask for the user's pools.
    EXPECT_EQ(backend.callCount("fetchMyPools"), 0);
    QTest::mouseClick(screen->joinAction(), Qt::LeftButton);
    settle();
    EXPECT_EQ(appRouter().location(), QStringLiteral("/auth"));

    // The join action has led away to the sign-in page, so the pools are opened again to try the
    // card's own button.
    world.go(QStringLiteral("/dashboard"));
    appRouter().push(QStringLiteral("/focus-pools"));
    settle();
    // The page is fetched afresh, since the earlier pointer belongs to a page the router has since
    // left.
    screen = qobject_cast<FocusPoolScreen*>(appRouter().topPage());
    ASSERT_TRUE(screen);
    QTest::mouseClick(screen->findChild<SignInRequiredCard*>()->signInButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(appRouter().location(), QStringLiteral("/auth"));
}

TEST_F(PoolsTest, NarrowTabsSearchAndJoinByCode) {
    seedLists();
    ShellWorld world({390, 844});
    // The profile name is set before the page opens. It fills the display name in the join dialog
    // and names the user in the notice.
    world.user.edit([](UserModel& u) { u.name = "Robin"; });
    FocusPoolScreen* screen = openPools(world);
    ASSERT_TRUE(screen);
    ASSERT_FALSE(screen->wide());
    EXPECT_EQ(backend.callCount("fetchMyPools"), 1);
    ASSERT_EQ(screen->cards(true).size(), 1);
    EXPECT_EQ(screen->cards(true)[0]->shownCode(), QStringLiteral("MINE0001"));  // mine: the code shows
    // From 10:00 on 11 March to midnight on the 31st is 19 days and 14 hours, shown as 19.
    EXPECT_EQ(screen->cards(true)[0]->timeText(), QStringLiteral("19 days left"));

    QTest::mouseClick(screen->tabButtons()[1], Qt::LeftButton);
    EXPECT_EQ(screen->currentTab(), 1);
    auto discover = screen->cards(false);
    ASSERT_EQ(discover.size(), 3);
    // Discover: a public pool shows its code, a private one "Join with code".
    PoolCard* pub = nullptr;
    PoolCard* priv = nullptr;
    // Cards are found by pool id, so the test does not depend on the order in which Discover lists
    // them.
    for (PoolCard* c : discover) {
        if (c->pool().id == "p-pub") pub = c;
        if (c->pool().id == "p-priv") priv = c;
    }
    ASSERT_TRUE(pub && priv);
    EXPECT_EQ(pub->shownCode(), QStringLiteral("PUBL0001"));
    EXPECT_TRUE(priv->showsJoinWithCode());
    EXPECT_TRUE(priv->shownCode().isEmpty());
    // The pool starts on 20 March, 8 days and 14 hours after the world's clock.
    EXPECT_EQ(priv->timeText(), QStringLiteral("Starts in 8d"));

    // Search: blanks show all; the clear button shows for any character.
    QTest::keyClicks(screen->searchField()->edit(), QStringLiteral(" "));
    EXPECT_TRUE(screen->clearSearchButton()->isVisible());
    EXPECT_EQ(screen->cards(false).size(), 3);
    // These keys follow the blank already typed, so the query is " BOOKS". It still finds "Read
    // two books" in the private pool's goal, as blanks and case do not count.
    QTest::keyClicks(screen->searchField()->edit(), QStringLiteral("BOOKS"));
    settle();
    ASSERT_EQ(screen->cards(false).size(), 1);
    EXPECT_EQ(screen->cards(false)[0]->pool().id, "p-priv");
    screen->setSearchText(QStringLiteral(" chess "));
    settle();
    // The message quotes the trimmed query, although the field holds blanks on both sides of the
    // word.
    EXPECT_EQ(screen->noResultsText(), QStringLiteral("No pools match \"chess\""));
    QTest::mouseClick(screen->clearSearchButton(), Qt::LeftButton);
    settle();
    EXPECT_TRUE(screen->searchText().isEmpty());
    EXPECT_FALSE(screen->clearSearchButton()->isVisible());

    // The private card opens the join dialog titled with its name.
    priv = nullptr;
    // The cards are asked for again because the list has been filtered and restored since the
    // first lookup.
    for (PoolCard* c : screen->cards(false))
        if (c->pool().id == "p-priv") priv = c;
    ASSERT_TRUE(priv);
    // The click lands near the card's top left corner; without a point mouseClick would aim at the
    // centre.
    QTest::mouseClick(priv, Qt::LeftButton, {}, QPoint(20, 20));
    settle();
    ASSERT_TRUE(screen->joinDialog());
    EXPECT_TRUE(screen->joinDialog()->findChild<KitText*>()->text().contains(QStringLiteral("Join “Secret Society”")));
    auto* code = screen->joinDialog()->findChild<TavixTextField*>(QStringLiteral("inviteCodeField"));
    auto* name = screen->joinDialog()->findChild<TavixTextField*>(QStringLiteral("joinDisplayName"));
    auto* submit = screen->joinDialog()->findChild<TavixButton*>(QStringLiteral("joinSubmit"));
    ASSERT_TRUE(code && name && submit);
    EXPECT_EQ(name->text(), QStringLiteral("Robin"));
    // An empty code sends nothing and keeps the dialog.
    QTest::mouseClick(submit, Qt::LeftButton);
    settle();
    // The colon keeps this count apart from joinPoolById, the call that the pool's own page makes.
    EXPECT_EQ(backend.callCount("joinPool:"), 0);
    ASSERT_TRUE(screen->joinDialog());
    // The code is typed in small letters with blanks around it and the name is emptied, so this
    // one press checks both the cleaning of the code and a join without a display name.
    code->setText(QStringLiteral(" abcd1234 "));
    name->setText(QString());
    QTest::mouseClick(submit, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return snackText(screen->noticeHost()) == QStringLiteral("Joined pool!"); }, 10000));
    // The backend receives the cleaned code, and exactly once, so the empty attempt before it left
    // no call behind.
    EXPECT_EQ(backend.callCount("joinPool:ABCD1234"), 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !screen->joinDialog(); }, 5000));
    // The notice names the user by the profile name; the lists reloaded and the page stayed.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "p-priv|Secret Society|Robin joined the pool. Say hi on the leaderboard!|member_joined");
    // The user's own pool and the one just joined.
    EXPECT_EQ(screen->myPools().size(), 2u);
    EXPECT_EQ(appRouter().location(), QStringLiteral("/focus-pools"));

    // A wrong code: "Code not found or already a member." after the dialog closed.
    QTest::mouseClick(screen->joinAction(), Qt::LeftButton);
    settle();
    ASSERT_TRUE(screen->joinDialog());
    screen->joinDialog()->findChild<TavixTextField*>(QStringLiteral("inviteCodeField"))->setText(QStringLiteral("nope"));
    QTest::mouseClick(screen->joinDialog()->findChild<TavixButton*>(QStringLiteral("joinSubmit")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return snackText(screen->noticeHost()) == QStringLiteral("Code not found or already a member."); },
                                10000));
    // A refused code closes the dialog, unlike the empty one earlier, which kept it open.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !screen->joinDialog(); }, 5000));
}

// A reader calls each field of the join dialog and the create sheet by the label above it, and
// says its hint after the name.
TEST_F(PoolsTest, TheJoinAndCreateFieldsAreCalledByTheirLabels) {
    ShellWorld world({390, 844});
    FocusPoolScreen* screen = openPools(world);
    ASSERT_TRUE(screen);
    // Lists the visible line edits below a widget as "name (hint)", joined with bars. The brackets
    // are left out when there is no hint. One string checks the names, the hints and the order of
    // the fields together.
    auto fields = [](QWidget* root) {
        QStringList out;
        for (QLineEdit* e : root->findChildren<QLineEdit*>()) {
            // Line edits that are not shown are passed over, as they are not among the fields the
            // user meets.
            if (!e->isVisible()) continue;
            QAccessibleInterface* i = QAccessible::queryAccessibleInterface(e);
            const QString hint = i->text(QAccessible::Description);
            out << i->text(QAccessible::Name) + (hint.isEmpty() ? QString() : QStringLiteral(" (") + hint + ")");
        }
        // A std::string is returned so that GoogleTest prints readable text when the comparison
        // fails.
        return out.join(QStringLiteral(" | ")).toStdString();
    };
    QTest::mouseClick(screen->joinAction(), Qt::LeftButton);
    settle();
    ASSERT_TRUE(screen->joinDialog());
    EXPECT_EQ(fields(screen->joinDialog()), "Invite code (8-character code) | Display name on leaderboard");
    QStringList faults = a11ytest::readerFaults(world.window.get());
    EXPECT_TRUE(faults.isEmpty()) << faults.join(QLatin1Char('\n')).toStdString();
    auto* join = qobject_cast<DialogBody*>(screen->joinDialog());
    ASSERT_TRUE(join);
    QTest::mouseClick(join->cancelButton(), Qt::LeftButton);
    // The dialog has to be gone before the sheet opens, because the second check for faults covers
    // the whole window and would otherwise still find it there.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !screen->joinDialog(); }, 5000));

    ASSERT_TRUE(screen->createFab());
    QTest::mouseClick(screen->createFab(), Qt::LeftButton);
    settle();
    ASSERT_TRUE(screen->createSheet());
    EXPECT_EQ(fields(screen->createSheet()),
              "Pool name | Shared goal (What are you all working toward?) | Your display name");
    faults = a11ytest::readerFaults(world.window.get());
    EXPECT_TRUE(faults.isEmpty()) << faults.join(QLatin1Char('\n')).toStdString();
}

TEST_F(PoolsTest, CreateSheetDatesChecksAndOpensTheNewPool) {
    ShellWorld world({390, 844});
    world.user.edit([](UserModel& u) { u.name = "Robin"; });
    FocusPoolScreen* screen = openPools(world);
    ASSERT_TRUE(screen);
    ASSERT_TRUE(screen->createFab());
    QTest::mouseClick(screen->createFab(), Qt::LeftButton);
    settle();
    CreatePoolSheet* sheet = screen->createSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->displayNameField()->text(), QStringLiteral("Robin"));
    // Untouched, the pool runs from today to the same weekday next week.
    EXPECT_EQ(sheet->dateText(), QStringLiteral("11/3/2026 → 18/3/2026"));
    EXPECT_EQ(sheet->publicTitle(), QStringLiteral("Public pool"));
    // The switch starts on public. This one click makes the pool private, and the request at the
    // end of the test must still say so.
    QTest::mouseClick(sheet->publicSwitch(), Qt::LeftButton);
    EXPECT_EQ(sheet->publicTitle(), QStringLiteral("Private pool"));
    EXPECT_FALSE(sheet->isPublic());

    // Blanks only: nothing is sent.
    sheet->nameField()->setText(QStringLiteral("   "));
    // The goal is filled, so the notice below can only come from the blank name. The text is left
    // in place for the later attempts.
    sheet->goalField()->setText(QStringLiteral("Finish the thesis"));
    QTest::mouseClick(sheet->createButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(snackText(screen->noticeHost()), QStringLiteral("Fill in title and goal."));
    EXPECT_EQ(backend.callCount("createPool"), 0);

    // The picker: yesterday to a year ahead; a first tap starts, a second ends, an earlier one restarts.
    QTest::mouseClick(sheet->dateRow(), Qt::LeftButton);
    settle();
    auto* picker = world.window->findChild<DateRangePicker*>();
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->calendar()->minimumDate(), QDate(2026, 3, 10));
    EXPECT_EQ(picker->calendar()->maximumDate(), QDate(2027, 3, 11));
    // The first selectable day is the 10th, so the 9th must leave the range as it was, still
    // starting on the 11th.
    picker->pick(QDate(2026, 3, 9));  // before the first day: ignored
    EXPECT_EQ(picker->start(), QDate(2026, 3, 11));
    picker->pick(QDate(2026, 3, 20));
    // The sheet's range was complete when the picker opened, so this tap begins a new one. It has
    // a start but no end yet, and cannot be saved.
    EXPECT_FALSE(picker->saveButton()->isEnabled());
    picker->pick(QDate(2026, 3, 15));  // earlier than the start: a new start
    EXPECT_EQ(picker->start(), QDate(2026, 3, 15));
    // A later day than the start completes the range, here 15 March to 15 April, and Save becomes
    // available.
    picker->pick(QDate(2026, 4, 15));
    EXPECT_TRUE(picker->saveButton()->isEnabled());
    QTest::mouseClick(picker->saveButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(sheet->dateText(), QStringLiteral("15/3/2026 → 15/4/2026"));

    // A failed creation keeps the sheet and everything typed.
    backend.online = false;
    // The name has blanks at the front and between the words, and 100 letters at the end, so both
    // the cleaning and the length limit have work to do when it is finally sent.
    sheet->nameField()->setText(QStringLiteral("  Thesis   sprint  ") + QString(100, QLatin1Char('x')));
    QTest::mouseClick(sheet->createButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return snackText(screen->noticeHost()).startsWith(QStringLiteral("Couldn't create the pool.")); },
                                10000));
    ASSERT_TRUE(screen->createSheet());
    // The sheet must leave its creating state after a failure, or the second press of the same
    // button would have no effect.
    EXPECT_FALSE(sheet->creating());
    EXPECT_EQ(sheet->goalField()->text(), QStringLiteral("Finish the thesis"));

    backend.online = true;
    // Nothing is typed again here, so this attempt succeeds only if the sheet really kept its
    // fields and dates.
    QTest::mouseClick(sheet->createButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return appRouter().location() == QStringLiteral("/focus-pools/pool-1"); }, 10000));
    // Only the successful attempt was recorded; the one made offline left nothing.
    ASSERT_EQ(backend.createdPools.size(), 1u);
    const auto& made = backend.createdPools[0];
    // Cleaning leaves "Thesis sprint " with 14 characters, followed by the 100 letters, 114 in
    // all. The cut at 80 keeps 66 of the letters.
    EXPECT_EQ(made.poolName.size(), 80u);  // cleaned and cut to 80
    EXPECT_EQ(made.poolName.substr(0, 14), "Thesis sprint ");
    EXPECT_EQ(made.goal, "Finish the thesis");
    EXPECT_EQ(made.displayName, std::optional<std::string>("Robin"));
    EXPECT_FALSE(made.isPublic);
    // The dates are the ones saved in the picker, not the sheet's starting week.
    EXPECT_EQ(BackendService::dateOnly(made.startDate), "2026-03-15");
    EXPECT_EQ(BackendService::dateOnly(made.endDate), "2026-04-15");
    // The new pool's page opens on top of the lists.
    auto* detail = qobject_cast<PoolDetailScreen*>(appRouter().topPage());
    ASSERT_TRUE(detail);
    // The address changes before the page has its data, so the owner and member flags can be read
    // only after this wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !detail->loading(); }, 10000));
    EXPECT_TRUE(detail->isOwner());
    EXPECT_TRUE(detail->isMember());
}

TEST_F(PoolsTest, WidePanelsOpenEveryDiscoverCardsPage) {
    seedLists();
    ShellWorld world({1280, 720});
    FocusPoolScreen* screen = openPools(world);
    ASSERT_TRUE(screen);
    ASSERT_TRUE(screen->wide());
    // The wide layout shows both lists side by side and has neither the search field nor the
    // floating create button, so these getters give null.
    EXPECT_FALSE(screen->searchField());
    EXPECT_FALSE(screen->createFab());
    PoolCard* priv = nullptr;
    for (PoolCard* c : screen->cards(false))
        if (c->pool().id == "p-priv") priv = c;
    ASSERT_TRUE(priv);
    // In the wide layout a private card shows neither the code nor the join label, and a click on
    // it opens the pool's page instead of the join dialog.
    EXPECT_FALSE(priv->showsJoinWithCode());
    EXPECT_TRUE(priv->shownCode().isEmpty());
    QTest::mouseClick(priv, Qt::LeftButton, {}, QPoint(20, 20));
    settle();
    EXPECT_EQ(appRouter().location(), QStringLiteral("/focus-pools/p-priv"));
}

TEST_F(PoolsTest, LeaderboardOrderRanksOwnerActionsAndRetry) {
    seedLeaderboard(true);
    ShellWorld world({390, 844});
    PoolDetailScreen* screen = openDetail(world, QStringLiteral("p-1"));
    ASSERT_TRUE(screen);
    ASSERT_TRUE(screen->pool());
    EXPECT_TRUE(screen->isOwner());
    QStringList order;
    QList<std::int64_t> ranks;
    for (LeaderboardRow* row : screen->rows()) {
        order << QString::fromStdString(row->entry().displayName);
        ranks << row->entry().rank;
        // Both sides are compared as booleans: every row but the owner's must have a menu, and the
        // owner's must have none.
        EXPECT_EQ(row->menuButton() != nullptr, !row->own());  // the owner's own row has no menu
    }
    // Me comes first with 120 minutes, then Olga and Ana with 90 each in join order, then Bo
    // without any.
    EXPECT_EQ(order, (QStringList{"Me", "Olga", "Ana", "Bo"}));
    EXPECT_EQ(ranks, (QList<std::int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(screen->rows()[3]->entry().focusTimeLabel(), "0m");
    const auto metas = screen->metaStats();
    ASSERT_EQ(metas.size(), 3);
    // The length counts both end days, so 1 to 31 March is 31 days.
    EXPECT_EQ(metas[0]->value(), QStringLiteral("31d"));
    EXPECT_EQ(metas[1]->value(), QStringLiteral("4"));
    // The pool is private, but its owner is a member and may see the code.
    EXPECT_EQ(metas[2]->value(), QStringLiteral("ABCD1234"));
    ASSERT_TRUE(screen->statsCard());
    EXPECT_EQ(screen->statsCard()->entry().rank, 1);

    // Remove fails: a Retry notice that starts again from the confirmation.
    backend.ownerActionsAccepted = false;
    // Row 2 is Ana. The backend refuses owner actions at this point, so the confirmed removal must
    // fail.
    screen->rows()[2]->triggerRemove();
    settle();
    ASSERT_TRUE(screen->dialog());
    QTest::mouseClick(screen->dialog()->findChild<TavixButton*>(QStringLiteral("confirmAction")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return snackText(screen->noticeHost()) == QStringLiteral("Couldn't remove Ana. Check your connection and try again."); },
        10000));
    auto* bar = qobject_cast<TavixSnackBar*>(screen->noticeHost()->current());
    ASSERT_TRUE(bar && bar->actionButton());
    EXPECT_EQ(bar->actionButton()->label(), QStringLiteral("Retry"));
    EXPECT_EQ(screen->rows().size(), 4);  // not reloaded
    // The backend is set to accept before Retry is pressed, so that the second confirmation goes
    // through.
    backend.ownerActionsAccepted = true;
    QTest::mouseClick(bar->actionButton(), Qt::LeftButton);
    settle();
    ASSERT_TRUE(screen->dialog());
    QTest::mouseClick(screen->dialog()->findChild<TavixButton*>(QStringLiteral("confirmAction")), Qt::LeftButton);
    // Waiting for the row count as well as for loading to end keeps the wait from finishing before
    // the reload has begun.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !screen->loading() && screen->rows().size() == 3; }, 10000));
    // One call failed and one succeeded. Opening the confirmation sends nothing by itself.
    EXPECT_EQ(backend.callCount("removePoolMember:p-1/ana"), 2);
    EXPECT_EQ(snackText(screen->noticeHost()), QStringLiteral("Ana was removed from the pool."));

    // Block fails, Retry, cancelled the second time: nothing more is sent.
    backend.ownerActionsAccepted = false;
    // With Ana gone the rows are Me, Olga and Bo, so the same index 2 now means Bo.
    screen->rows()[2]->triggerBlock();
    settle();
    QTest::mouseClick(screen->dialog()->findChild<TavixButton*>(QStringLiteral("confirmAction")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return snackText(screen->noticeHost()) == QStringLiteral("Couldn't block Bo. Check your connection and try again."); },
        10000));
    // The notice is fetched again, because the earlier pointer belongs to the one about Ana.
    bar = qobject_cast<TavixSnackBar*>(screen->noticeHost()->current());
    QTest::mouseClick(bar->actionButton(), Qt::LeftButton);
    settle();
    ASSERT_TRUE(screen->dialog());
    // Closing the overlay without pressing the confirm button counts as cancelling.
    closeTavixOverlay(screen->dialog());
    settle();
    // The name is given without a pool or member, so this counts block calls for anyone: just the
    // first, failed one.
    EXPECT_EQ(backend.callCount("blockPoolMember:"), 1);

    // Sharing the own card: a 3x picture and the ranking line on the clipboard.
    ASSERT_TRUE(screen->shareButton());
    QTest::mouseClick(screen->shareButton(), Qt::LeftButton);
    settle();
    const QString path = QString::fromStdString((paths::shareDir() / "tavix_pool_card.png").string());
    struct stat st {};
    ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &st), 0);
    // The mask drops the file type bits and leaves the permissions, which must be read and write
    // for the owner and nothing else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the picture is the user's alone
    const QImage image(path);
    ASSERT_FALSE(image.isNull());
    // The card's size is in widget units, so a card 300 wide would give a picture 900 pixels wide.
    EXPECT_EQ(image.size(), screen->statsCard()->size() * 3);
    // A full hour count drops the minutes: 120 minutes read as 2h, not 2h 0m.
    EXPECT_EQ(QApplication::clipboard()->text(),
              QStringLiteral("I'm ranked #1 in \"Deep Work\" on TAVIX! 🏆 2h of deep focus. Join with code: ABCD1234"));
    // This copy goes with the other screenshots for people to look at, and its saving is not
    // checked.
    image.save(outDir() + QStringLiteral("/pool_share_card.png"));
}

TEST_F(PoolsTest, NonMemberSeesNoPrivateCodeJoinsAndLeaveFailureStays) {
    seedLeaderboard(false);
    // The members are seeded in join order, owner-1 first, so index 1 is "me".
    backend.poolMemberRows["p-1"].erase(backend.poolMemberRows["p-1"].begin() + 1);  // "me" is not a member
    backend.poolRows.clear();
    ShellWorld world({390, 844});
    world.user.edit([](UserModel& u) { u.name = "Robin"; });
    PoolDetailScreen* screen = openDetail(world, QStringLiteral("p-1"));
    ASSERT_TRUE(screen);
    EXPECT_FALSE(screen->isMember());
    EXPECT_FALSE(screen->isOwner());
    // The third figure holds the invite code for members; an outsider finds these words in its
    // place.
    EXPECT_EQ(screen->metaStats()[2]->value(), QStringLiteral("Members only"));
    EXPECT_FALSE(screen->shareButton());
    for (LeaderboardRow* row : screen->rows()) EXPECT_FALSE(row->menuButton());
    ASSERT_TRUE(screen->joinButton());
    QTest::mouseClick(screen->joinButton(), Qt::LeftButton);
    // Joining reloads the same page, so the wait needs both the end of loading and the new
    // membership.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !screen->loading() && screen->isMember(); }, 10000));
    // The page joins by the pool's id, as an outsider has no code to send.
    EXPECT_EQ(backend.callCount("joinPoolById:p-1"), 1);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "p-1|Deep Work|Robin joined the pool. Say hi on the leaderboard!|member_joined");
    // The same figure now shows the code, because the user has become a member.
    EXPECT_EQ(screen->metaStats()[2]->value(), QStringLiteral("ABCD1234"));

    // Leaving fails: the page stays with a Retry notice.
    backend.online = false;
    QTest::mouseClick(screen->leaveButton(), Qt::LeftButton);
    settle();
    ASSERT_TRUE(screen->dialog());
    QTest::mouseClick(screen->dialog()->findChild<TavixButton*>(QStringLiteral("confirmAction")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return snackText(screen->noticeHost()).startsWith(QStringLiteral("Couldn't leave the pool.")); }, 10000));
    // Comparing the pointers proves that the very same page stayed on top, not a new one at the
    // same address.
    EXPECT_EQ(appRouter().topPage(), screen);
    backend.online = true;
    // Retry brings back the confirmation instead of leaving at once, so it has to be confirmed a
    // second time.
    QTest::mouseClick(qobject_cast<TavixSnackBar*>(screen->noticeHost()->current())->actionButton(), Qt::LeftButton);
    settle();
    QTest::mouseClick(screen->dialog()->findChild<TavixButton*>(QStringLiteral("confirmAction")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return appRouter().location() == QStringLiteral("/focus-pools"); }, 10000));
}

// The backend is left without pools. The page must still finish loading, or openDetail would time
// out, and then show its empty text.
TEST_F(PoolsTest, UnknownPoolSaysNotFound) {
    ShellWorld world({390, 844});
    PoolDetailScreen* screen = openDetail(world, QStringLiteral("nope"));
    ASSERT_TRUE(screen);
    EXPECT_FALSE(screen->pool());
    EXPECT_EQ(screen->emptyText(), QStringLiteral("Pool not found"));
}

TEST_F(PoolsTest, Screenshots) {
    for (const char* themeName : {"light", "dark"}) {
        for (QSize size : {QSize(1280, 720), QSize(640, 844), QSize(390, 844)}) {
            const QString tag = QStringLiteral("%1_%2x%3").arg(themeName).arg(size.width()).arg(size.height());
            // One backend serves all the passes of the loops. The previous pass left the members
            // of p-1 here, and seedLists sets only those of p-mine.
            backend.poolMemberRows.clear();
            seedLists();
            ShellWorld world(size);
            Theme::apply(world.window.get(), QLatin1String(themeName) == QLatin1String("light") ? AppTheme::lightTheme()
                                                                                              : AppTheme::darkTheme());
            FocusPoolScreen* screen = openPools(world);
            ASSERT_TRUE(screen);
            ui::MediaInfo::broadcast(world.window.get());
            settle();
            EXPECT_TRUE(world.window->grab().save(outDir() + QStringLiteral("/pools_%1.png").arg(tag)));
            // The narrow layout shows one list at a time, so Discover needs a picture of its own.
            // The wide one already has both in the first.
            if (!screen->wide()) {
                screen->setCurrentTab(1);
                settle();
                EXPECT_TRUE(world.window->grab().save(outDir() + QStringLiteral("/pools_discover_%1.png").arg(tag)));
            }
            QTest::mouseClick(screen->joinAction(), Qt::LeftButton);
            settle();
            EXPECT_TRUE(world.window->grab().save(outDir() + QStringLiteral("/pools_join_%1.png").arg(tag)));
            // The join dialog is closed first so that it does not show in the picture of the
            // create sheet.
            closeTavixOverlay(screen->joinDialog());
            settle();
            // The sheet is opened by a direct call, because the wide layout has no create button
            // to click. The call's result is not waited for, as the sheet has to stay open for the
            // next pictures.
            fireAndForget(screen->showCreateDialog(), "test");
            settle();
            EXPECT_TRUE(world.window->grab().save(outDir() + QStringLiteral("/pools_create_%1.png").arg(tag)));
            QTest::mouseClick(screen->createSheet()->dateRow(), Qt::LeftButton);
            settle();
            EXPECT_TRUE(world.window->grab().save(outDir() + QStringLiteral("/pools_dates_%1.png").arg(tag)));

            // This replaces the list rows with the single pool p-1, so it comes after the pictures
            // of the lists. The next pass seeds the lists again.
            seedLeaderboard(true);
            PoolDetailScreen* detail = openDetail(world, QStringLiteral("p-1"));
            ASSERT_TRUE(detail);
            ui::MediaInfo::broadcast(world.window.get());
            settle();
            EXPECT_TRUE(world.window->grab().save(outDir() + QStringLiteral("/pool_detail_%1.png").arg(tag)));
        }
    }
    // The signed-out card.
    backend.user.reset();
    // The loop's worlds are gone by now, so this one is made after the user was removed and its
    // page opens signed out.
    ShellWorld world({390, 844});
    Theme::apply(world.window.get(), AppTheme::darkTheme());
    FocusPoolScreen* screen = openPools(world);
    ASSERT_TRUE(screen);
    EXPECT_TRUE(world.window->grab().save(outDir() + QStringLiteral("/pools_signed_out_dark_390x844.png")));
}

}  // namespace
}  // namespace tavix::shelltest
