// The pool pages against the real tavix_server on loopback (SQLite), through the app's own client
// and cloud service: Ann creates a private pool in the sheet and lands on its page, Bob joins with the
// code typed in lower case with blanks, both rank with equal minutes in join order, Bob shares his
// card, and a stranger neither sees the pool nor its code.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QTest>

#include <deque>

#include "app/screens/pools/focus_pool_screen.h"
#include "app/screens/pools/pool_detail_screen.h"
#include "app/screens/pools/pool_kit.h"
#include "app/services/backend/backend_auth.h"
#include "app/services/backend/backend_client.h"
#include "app/services/backend/cloud_backend_service.h"
#include "app/services/storage/preferences_store.h"
#include "app/widgets/buttons.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/text_field.h"
#include "engine/ui/notice_host.h"
#include "platform/paths.h"
#include "tests/app/ui/shell_world.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace tavix::shelltest {
namespace {

// One signed-in person with their own connection to the server. The service points to the client,
// and the client's auth reads the preferences through a plain pointer, so the field order matters:
// destruction runs backwards, service first and preferences last.
struct Member {
    testsupport::Account account;
    std::shared_ptr<PreferencesStore> prefs;
    std::unique_ptr<BackendClient> client;
    std::unique_ptr<CloudBackendService> service;
};

// Starts a fresh server for each test and signs people up on it. A test switches person by
// installing that member's service as the BackendService instance; the pages then act for them.
class PoolsLoopbackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The server comes first because the HTTPS client needs its address and certificate file.
        server = std::make_unique<testsupport::TestServer>(testsupport::Storage::Sqlite);
        http = std::make_unique<testsupport::HttpsClient>(server->url(), server->caFile());
    }
    void TearDown() override {
        // The instance is a plain pointer to one member's service, so it is cleared before the
        // services go. Each service then goes before the client it points to, and the server goes
        // last, after everything that talks to it.
        BackendService::setInstance(nullptr);
        for (auto& m : members) {
            m.service.reset();
            m.client.reset();
        }
        http.reset();
        server.reset();
    }

    // Creates the account on the server, signs a client in to it and wraps that in a cloud
    // service. The returned reference stays good while further members are added.
    Member& signUp(const std::string& email) {
        Member m;
        m.account = testsupport::createAccount(*server, *http, email);
        BackendClientOptions options;
        options.caFile = server->caFile();
        m.client = std::make_unique<BackendClient>(server->url() + "/", options);
        m.prefs = runSync(PreferencesStore::open(tmp.path() / (email + "-prefs.json")));
        // The captured pointer is to the store itself, which stays put when m is moved into the
        // deque. The member's shared pointer keeps it alive.
        m.client->auth().setStore([p = m.prefs.get()] { return p; });
        m.client->auth().setKeyFile(tmp.path() / (email + ".key"));
        // Signing in comes after the store and the key file are set, so both are in place when the
        // session begins.
        runSync(m.client->auth().signInWithPassword(m.account.email, m.account.password));
        m.service = std::make_unique<CloudBackendService>(m.client.get());
        members.push_back(std::move(m));
        return members.back();
    }

    // Waits up to 20 seconds for a page of type T on top that also meets the ready condition. On a
    // timeout the test is marked failed but goes on, and the result may be null or a page that
    // isn't ready, so callers assert on it before use. T has to be spelled out, since it can't be
    // deduced from a lambda.
    template <typename T>
    T* top(const std::function<bool(T*)>& ready) {
        T* page = nullptr;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                page = qobject_cast<T*>(appRouter().topPage());
                return page && ready(page);
            },
            20000));
        settle();
        return page;
    }

    // Gives an empty string when there is no host, no notice, or a notice of another kind, so it
    // can be polled before the snack bar appears.
    static QString snack(ui::NoticeHost* host) {
        auto* bar = host ? qobject_cast<TavixSnackBar*>(host->current()) : nullptr;
        return bar ? bar->message() : QString();
    }

    // Declared first so that it is destroyed last: the environment variable and the members'
    // preference and key files all refer to this folder.
    testsupport::TempDir tmp{"pools-loopback"};
    testsupport::ScopedEnv runtimeEnv{"XDG_RUNTIME_DIR", tmp.path().string()};
    std::unique_ptr<testsupport::TestServer> server;
    std::unique_ptr<testsupport::HttpsClient> http;
    // A deque, because push_back leaves references to its elements valid. In a vector, signing up
    // Bob could move Ann and leave her reference dangling.
    std::deque<Member> members;
};

TEST_F(PoolsLoopbackTest, CreateJoinByCodeRankShareAndAStrangerSeesNothing) {
    // The world is local to the test, so its pages are gone before TearDown() destroys the
    // services they use.
    ShellWorld world({390, 844});
    Member& ann = signUp("ann@example.com");
    Member& bob = signUp("bob@example.com");
    Member& cat = signUp("cat@example.com");

    // Ann creates a private pool in the sheet and lands on its page.
    BackendService::setInstance(ann.service.get());
    // The world has one user model for whoever is acting, so the name is changed along with the
    // service.
    world.user.edit([](UserModel& u) { u.name = "Ann"; });
    world.go(QStringLiteral("/dashboard"));
    appRouter().push(QStringLiteral("/focus-pools"));
    FocusPoolScreen* pools = top<FocusPoolScreen>([](FocusPoolScreen* s) { return !s->loading(); });
    ASSERT_TRUE(pools && pools->createFab());
    QTest::mouseClick(pools->createFab(), Qt::LeftButton);
    settle();
    CreatePoolSheet* sheet = pools->createSheet();
    ASSERT_TRUE(sheet);
    sheet->nameField()->setText(QStringLiteral("March readers"));
    // The stray blanks are deliberate: the pool's goal must come out as "Read daily", trimmed and
    // with the inner run reduced to one blank.
    sheet->goalField()->setText(QStringLiteral("  Read   daily "));
    // A single click has to make the pool private, so this relies on the sheet opening with the
    // switch set to public.
    QTest::mouseClick(sheet->publicSwitch(), Qt::LeftButton);
    QTest::mouseClick(sheet->createButton(), Qt::LeftButton);
    PoolDetailScreen* detail = top<PoolDetailScreen>([](PoolDetailScreen* s) { return !s->loading(); });
    ASSERT_TRUE(detail && detail->pool());
    // Copied out because detail is pointed at other pages later, while the id is needed to the end
    // of the test.
    const std::string poolId = detail->pool()->id;
    EXPECT_EQ(appRouter().location(), QStringLiteral("/focus-pools/") + QString::fromStdString(poolId));
    EXPECT_EQ(detail->pool()->title, "March readers");
    EXPECT_EQ(detail->pool()->goal, "Read daily");
    EXPECT_FALSE(detail->pool()->isPublic);
    EXPECT_TRUE(detail->isOwner());
    const QString code = QString::fromStdString(detail->pool()->inviteCode);
    // An assert, because the steps below type this code and compare against it.
    ASSERT_EQ(code.size(), 8);
    EXPECT_EQ(detail->metaStats()[2]->value(), code);

    // Bob joins with the code in lower case with blanks around it.
    BackendService::setInstance(bob.service.get());
    world.user.edit([](UserModel& u) { u.name = "Bob"; });
    world.go(QStringLiteral("/dashboard"));
    appRouter().push(QStringLiteral("/focus-pools"));
    pools = top<FocusPoolScreen>([](FocusPoolScreen* s) { return !s->loading(); });
    ASSERT_TRUE(pools);
    // Bob hasn't joined yet, so Ann's pool must be missing here. That makes the single entry after
    // joining proof that the join worked.
    EXPECT_TRUE(pools->myPools().empty());
    QTest::mouseClick(pools->joinAction(), Qt::LeftButton);
    settle();
    ASSERT_TRUE(pools->joinDialog());
    // A code "ABCD2345" would be typed as " abcd2345 ", ten characters, and must still find the
    // pool.
    pools->joinDialog()
        ->findChild<TavixTextField*>(QStringLiteral("inviteCodeField"))
        ->setText(QStringLiteral(" ") + code.toLower() + QStringLiteral(" "));
    QTest::mouseClick(pools->joinDialog()->findChild<TavixButton*>(QStringLiteral("joinSubmit")),
                      Qt::LeftButton);
    // The snack bar is the sign that the join has finished; the list is read only after it.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return snack(pools->noticeHost()) == QStringLiteral("Joined pool!"); }, 20000));
    ASSERT_EQ(pools->myPools().size(), 1u);
    EXPECT_EQ(pools->myPools()[0].id, poolId);

    // Both at 0 minutes: the join order decides, ranks 1 and 2.
    ASSERT_EQ(pools->cards(true).size(), 1);
    // The point is given because QTest otherwise clicks the middle of the widget; this one lands
    // near the card's top left corner.
    QTest::mouseClick(pools->cards(true)[0], Qt::LeftButton, {}, QPoint(20, 20));
    detail = top<PoolDetailScreen>([](PoolDetailScreen* s) { return !s->loading(); });
    ASSERT_TRUE(detail);
    EXPECT_TRUE(detail->isMember());
    EXPECT_FALSE(detail->isOwner());
    ASSERT_EQ(detail->rows().size(), 2);
    EXPECT_EQ(detail->rows()[0]->entry().userId, ann.account.id);
    EXPECT_EQ(detail->rows()[0]->entry().rank, 1);
    EXPECT_EQ(detail->rows()[1]->entry().displayName, "Bob");
    EXPECT_EQ(detail->rows()[1]->entry().rank, 2);
    // Bob is a plain member here, not the owner, so no row may offer him a menu.
    for (LeaderboardRow* row : detail->rows()) EXPECT_FALSE(row->menuButton());
    ASSERT_TRUE(detail->shareButton());
    QTest::mouseClick(detail->shareButton(), Qt::LeftButton);
    settle();
    const QImage image(QString::fromStdString((paths::shareDir() / "tavix_pool_card.png").string()));
    ASSERT_FALSE(image.isNull());
    // The picture is drawn at three times the card's size on screen: a card of 350x200 would give
    // 1050x600.
    EXPECT_EQ(image.size(), detail->statsCard()->size() * 3);
    EXPECT_EQ(
        QApplication::clipboard()->text(),
        QStringLiteral("I'm ranked #2 in \"March readers\" on TAVIX! 🏆 0m of deep focus. Join with code: ") +
            code);

    // A stranger gets no row of the private pool, so no code either.
    BackendService::setInstance(cat.service.get());
    world.go(QStringLiteral("/focus-pools"));
    // Cat opens the pool directly by its id, as someone with only the link would. The page must
    // finish loading and end up without a pool, not hang or show part of it.
    appRouter().push(QStringLiteral("/focus-pools/") + QString::fromStdString(poolId));
    detail = top<PoolDetailScreen>([](PoolDetailScreen* s) { return !s->loading(); });
    ASSERT_TRUE(detail);
    EXPECT_FALSE(detail->pool());
    EXPECT_EQ(detail->emptyText(), QStringLiteral("Pool not found"));
}

// Bob leaves from the pool's page: back on the pools page his list no longer has the pool, Ann's
// leaderboard has one row; when he rejoins, two again.
TEST_F(PoolsLoopbackTest, LeavingTakesThePoolOffTheListAndTheLeaverOffTheLeaderboard) {
    ShellWorld world({1280, 720});
    Member& ann = signUp("ann@example.com");
    Member& bob = signUp("bob@example.com");
    const DateTime today = DateTime::now();
    // The pool is made through the service, as only leaving is tested on the pages here. Its dates
    // lie 43,200 minutes (30 days) ahead and 1,440 minutes (one day) back, so today's sessions
    // fall between them.
    auto created = runSync(ann.service->createPool(std::string("Ann"), today.plusMinutes(30 * 24 * 60), "Read daily", true,
                                                   today.plusMinutes(-24 * 60), "Readers"));
    ASSERT_TRUE(created);
    const std::string poolId = created->id;
    auto pool = runSync(ann.service->fetchPool(poolId));
    ASSERT_TRUE(pool);
    // Kept for both of Bob's joins, the one below and the one after he has left.
    const std::string code = (*pool)["invite_code"];
    ASSERT_TRUE(runSync(bob.service->joinPool(code, std::string("Bob"))));
    // Ann gets 25 minutes and Bob 50, so Bob leaves with time on the board, not as an empty entry.
    runSync(ann.service->addSessionToPool(25, poolId, today, "ann-1"));
    runSync(bob.service->addSessionToPool(50, poolId, today, "bob-1"));
    // Fetches the leaderboard anew at each call through the given member's service, so the counts
    // before and after leaving are both current.
    auto board = [&](Member& m) { return runSync(m.service->fetchPoolLeaderboard(poolId)).size(); };
    ASSERT_EQ(board(ann), 2u);

    BackendService::setInstance(bob.service.get());
    world.go(QStringLiteral("/dashboard"));
    appRouter().push(QStringLiteral("/focus-pools"));
    FocusPoolScreen* pools = top<FocusPoolScreen>([](FocusPoolScreen* s) { return !s->loading(); });
    ASSERT_TRUE(pools);
    ASSERT_EQ(pools->myPools().size(), 1u);
    ASSERT_EQ(pools->cards(true).size(), 1);
    QTest::mouseClick(pools->cards(true)[0], Qt::LeftButton, {}, QPoint(20, 20));
    PoolDetailScreen* detail = top<PoolDetailScreen>([](PoolDetailScreen* s) { return !s->loading(); });
    ASSERT_TRUE(detail && detail->leaveButton());
    ASSERT_EQ(detail->rows().size(), 2);
    QTest::mouseClick(detail->leaveButton(), Qt::LeftButton);
    settle();
    ASSERT_TRUE(detail->dialog());
    QTest::mouseClick(detail->dialog()->findChild<TavixButton*>(QStringLiteral("confirmAction")),
                      Qt::LeftButton);
    // An empty list proves nothing while the page is loading, so all three must hold at once: the
    // same pools page is back on top, it has finished loading and its list is empty.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return appRouter().topPage() == pools && !pools->loading() && pools->myPools().empty(); },
        20000))
        << "pools in the list: " << pools->myPools().size();
    EXPECT_TRUE(pools->cards(true).empty());
    EXPECT_EQ(board(ann), 1u);
    // One row could also be the wrong one, so this checks that the row left is Ann's.
    EXPECT_EQ(runSync(ann.service->fetchPoolLeaderboard(poolId))[0]["user_id"], ann.account.id);
    // Straight from the server too, not only through the app's merge with the members.
    BackendQuery direct = ann.client->from("pool_leaderboard");
    direct.select().eq("pool_id", poolId);
    const QueryResult rows = runSync(direct.run());
    // The size is compared only once the query is known to have succeeded with an array, so that
    // it counts rows.
    ASSERT_TRUE(rows && rows->is_array());
    EXPECT_EQ(rows->size(), 1u);

    // The old code must still work after leaving, and the count must return to exactly two: Bob is
    // back once, not twice.
    ASSERT_TRUE(runSync(bob.service->joinPool(code, std::string("Bob"))));
    EXPECT_EQ(board(ann), 2u);
}

}  // namespace
}  // namespace tavix::shelltest
