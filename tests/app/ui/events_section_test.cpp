// The sessions section of the admin console: its row texts, the date instants and the session that
// opens after a creation as tables, and the section against the real tavix_server on loopback:
// loading placeholder, empty text, rows and the overlap note, the wizard's draft created as a session
// with its policy, the list reloaded and the detail page opened (and the list reloaded again when it
// closes), and the failures of the create call and of the policy write.
#include <gtest/gtest.h>

#include <QDir>
#include <QTest>
#include <QVBoxLayout>

#include "app/providers/managed_mode_provider.h"
#include "app/screens/managed/event_detail_screen.h"
#include "app/screens/managed/events_section.h"
#include "app/screens/managed/managed_session_builder.h"
#include "app/screens/common/program_picker.h"
#include "app/services/backend/backend_auth.h"
#include "app/services/backend/backend_client.h"
#include "app/services/managed/managed_mode_service.h"
#include "app/services/storage/preferences_store.h"
#include "app/theme/app_theme.h"
#include "app/widgets/buttons.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/loaders.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/obsidian_scaffold.h"
#include "app/widgets/text_field.h"
#include "engine/ui/notice_host.h"
#include "tests/app/ui/shell_world.h"
#include "tests/support/screen_window.h"
#include "tests/support/signed_in_client.h"
#include "tests/support/task_wait.h"
#include "tests/support/test_server.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;
using providertest::runSync;
using providertest::settle;
using shelltest::ShellWorld;

// Follows a session from the wizard's draft to a row in the list and the opened detail page. The
// text tests call static functions of the section with hand-made values such as the one built
// here. The fixture tests put a real section on a page, drive it with mouse clicks against a
// server on loopback, and compare what the widgets, the recorded notices and the server hold. Work
// is asynchronous, so they wait for a condition before they check it. The service's client is
// shared by the whole process, and its setup and teardown order matters. The gallery reuses the
// fixture to take screenshots.
OrgEvent event(const std::string& id, const std::string& name) {
    OrgEvent e;
    e.id = id;
    e.orgId = "org-1";
    e.name = name;
    e.enrollCode = "K7Q2M9XA";
    return e;
}

TEST(EventsSectionText, RowSubtitles) {
    OrgEvent weekday = event("a", "Algebra");
    weekday.days = {1, 2, 3, 4, 5};
    weekday.startTime = "09:00";
    weekday.endTime = "17:00";
    weekday.blockedApps = {"a.exe", "b.exe", "c.exe"};
    weekday.blockedSites = {"x.com", "y.com"};
    // The second argument alone picks "Scheduled" or "Active now"; the text function is told the
    // state and does not work it out from the days and times.
    EXPECT_EQ(
        EventsSection::subtitleFor(weekday, false),
        QStringLiteral(
            "Scheduled \u00b7 Mon\u2013Fri \u00b7 9:00 AM \u2013 5:00 PM \u00b7 3 apps \u00b7 2 websites"));
    // No days and no times read as "All day", and the counts are printed even when they are zero.
    const OrgEvent allDay = event("b", "Exam");
    EXPECT_EQ(EventsSection::subtitleFor(allDay, true),
              QStringLiteral("Active now \u00b7 All day \u00b7 0 apps \u00b7 0 websites"));
}

TEST(EventsSectionText, DraftDatesAreLocalDayBounds) {
    // A fixed zone makes the result independent of the machine, and this one has clock changes on
    // two of the dates below.
    providertest::ScopedTimeZone tz("Europe/Berlin");
    ManagedSessionDraft none;
    // A draft without a date range yields no instants at all, rather than a default day.
    EXPECT_EQ(EventsSection::rangeInstants(none).first, std::nullopt);
    EXPECT_EQ(EventsSection::rangeInstants(none).second, std::nullopt);
    // On 29 March the local day has 23 hours and on 25 October it has 25. Adding 23:59:59 of
    // elapsed time to midnight would end at 00:59:59 on 30 March and at 22:59:59 on 25 October, so
    // the end has to be built from local calendar fields.
    const std::vector<QDate> days = {QDate(2026, 3, 12), QDate(2026, 3, 29), QDate(2026, 10, 25),
                                     QDate(2026, 12, 31)};
    for (const QDate& d : days) {  // including both clock changes
        ManagedSessionDraft one;
        one.dateRange = std::make_pair(d, d);
        const auto [start, end] = EventsSection::rangeInstants(one);
        // Both must be set before they are dereferenced below.
        ASSERT_TRUE(start && end);
        const auto s = start->toLocal().fields();
        const auto e = end->toLocal().fields();
        EXPECT_EQ(std::make_tuple(s.year, s.month, s.day, s.hour, s.minute, s.second),
                  std::make_tuple(d.year(), d.month(), d.day(), 0, 0, 0))
            << d.toString(Qt::ISODate).toStdString();
        EXPECT_EQ(std::make_tuple(e.year, e.month, e.day, e.hour, e.minute, e.second),
                  std::make_tuple(d.year(), d.month(), d.day(), 23, 59, 59))
            << d.toString(Qt::ISODate).toStdString();
    }
}

TEST(EventsSectionText, TheSessionThatOpensAfterCreation) {
    OrgEvent created = event("new", "Exam");
    created.startsAt = DateTime::local(2026, 3, 12);
    created.endsAt = DateTime::local(2026, 3, 12, 23, 59, 59);
    ManagedSessionDraft draft;
    draft.name = "Exam";
    draft.days = {0, 6};
    draft.startTime = "08:00";
    draft.blockedApps = {"steam.exe"};
    draft.blockedSites = {"youtube.com"};
    // Differs from the created session only in its blocked apps, so that the comparisons can tell
    // which of the two was returned.
    OrgEvent listed = created;
    listed.blockedApps = {"listed.exe"};
    const std::vector<OrgEvent> withIt = {event("other", "Other"), listed};

    // The reloaded entry wins whether or not the policy was written.
    EXPECT_EQ(EventsSection::sessionToOpen(withIt, created, draft, true), listed);
    EXPECT_EQ(EventsSection::sessionToOpen(withIt, created, draft, false), listed);
    // Missing from the list, policy not written: the session as created.
    EXPECT_EQ(EventsSection::sessionToOpen({}, created, draft, false), created);
    // Missing, policy written: a local copy with the draft's policy and no code of its own.
    const OrgEvent local = EventsSection::sessionToOpen({event("other", "Other")}, created, draft, true);
    EXPECT_EQ(local.id, "new");
    EXPECT_EQ(local.orgId, "org-1");
    EXPECT_EQ(local.name, "Exam");
    EXPECT_EQ(local.startsAt, created.startsAt);
    EXPECT_EQ(local.endsAt, created.endsAt);
    // The created session does have a code, "K7Q2M9XA", yet the local copy must not carry it over.
    EXPECT_EQ(local.enrollCode, "");
    EXPECT_TRUE(local.enabled);
    EXPECT_EQ(local.days, (std::vector<std::int64_t>{0, 6}));
    EXPECT_EQ(local.startTime, std::optional<std::string>("08:00"));
    // The draft sets a start but no end, and the missing end stays missing instead of being filled
    // in.
    EXPECT_EQ(local.endTime, std::nullopt);
    EXPECT_EQ(local.blockedApps, std::vector<std::string>{"steam.exe"});
    EXPECT_EQ(local.blockedSites, std::vector<std::string>{"youtube.com"});
}

using Admin = testsupport::SignedInClient;

// The section on a page of its own, pushed over the dashboard; every notice of that page recorded.
class EventsSectionTest : public ::testing::Test {
  protected:
    // The order matters: the admin is built from the server and the raw client, the service needs
    // the admin's client before it can create the organisation, and the sections opened later take
    // their name and code from that organisation. The dashboard becomes the page below them.
    void SetUp() override {
        world = std::make_unique<ShellWorld>(QSize(1280, 720));
        state = std::make_unique<ManagedModeProvider>();
        server = std::make_unique<testsupport::TestServer>(testsupport::Storage::Sqlite);
        raw = std::make_unique<testsupport::HttpsClient>(server->url(), server->caFile());
        admin = std::make_unique<Admin>(*server, *raw, "admin@example.com");
        ManagedModeService::useClient(admin->client.get());
        org = runSync(ManagedModeService::createOrganization("Riverside School"));
        ASSERT_TRUE(org);
        world->go(QStringLiteral("/dashboard"));
    }
    // Takes things down from the user to the used. Pages go first because the section works on the
    // provider, and the provider is disposed only when its background work has drained. The
    // service then lets go of the client before the admin that owns it is destroyed, and the
    // server goes last because the clients talk to it.
    void TearDown() override {
        appRouter().view()->popToBase();
        settle();
        if (state) {
            settle([this] { return state->backgroundWork() == 0; });
            state->dispose();
        }
        state.reset();
        ManagedModeService::useClient(nullptr);
        world.reset();
        admin.reset();
        raw.reset();
        server.reset();
    }

    EventsSection* openSection(const std::string& orgId) {
        // Only the id comes from the caller; name and code are those of the fixture's organisation
        // even when a test passes the id of another one.
        section = new EventsSection(orgId, org->name, org->enrollCode, *state);
        auto* page =
            new ObsidianScaffold(QStringLiteral("ADMIN"), QStringLiteral("Riverside School"), section);
        page->setScrollOnDesktop(true);
        appRouter().pushPage(page);
        settle();
        // Recording begins once the page has been pushed and has settled, so a notice shown before
        // this point is not in the list. Notices of another type than the snack bar are passed
        // over. Using the host as context ends the connection together with it.
        if (auto* host = ui::NoticeHost::of(section))
            QObject::connect(host, &ui::NoticeHost::noticeShown, host, [this](QWidget* notice) {
                if (auto* bar = qobject_cast<TavixSnackBar*>(notice))
                    notices.push_back(bar->message().toStdString());
            });
        return section;
    }
    template <typename T>
    T* topPage() {
        // Stays null when no page of the wanted type comes up within 20 seconds. The failure is
        // recorded but does not stop the test, so callers have to check the pointer before using
        // it.
        T* page = nullptr;
        EXPECT_TRUE(testsupport::runUntil(
            [&] {
                page = qobject_cast<T*>(appRouter().topPage());
                return page != nullptr;
            },
            20s));
        settle();
        return page;
    }
    static void click(QWidget* w) {
        // A failing ASSERT leaves only this helper, not the test that called it. It prevents the
        // null access on the next line, and the caller goes on.
        ASSERT_NE(w, nullptr);
        QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2));
        settle();
    }
    // Runs the wizard: a name, Sunday on, a start time kept, two sites, one program.
    void fillWizard(ManagedSessionBuilder* wizard, const QString& name) {
        wizard->nameField()->setText(name);
        click(wizard->footer()->nextButton());
        // Chip 0 is Sunday. It joins the weekdays that the wizard has already selected, which
        // gives the days 0 to 5 checked after creation.
        click(wizard->dayChip(0));
        click(wizard->footer()->nextButton());
        for (const char* site : {"https://www.YouTube.com/watch?v=1", "reddit.com"}) {
            wizard->siteField()->setText(QLatin1String(site));
            click(wizard->addSiteButton());
        }
        click(wizard->appsButton());
        ProgramPicker* exe = nullptr;
        // The picker fills its list in the background, so a row can be looked up only when loading
        // has ended. The lookup is repeated in each round because the picker itself may not exist
        // yet.
        ASSERT_TRUE(testsupport::runUntil(
            [&] {
                exe = world->window->findChild<ProgramPicker*>();
                return exe && !exe->loading();
            },
            10s));
        exe->search()->setText(QStringLiteral("Steam"));
        settle();
        click(exe->rowFor("steam.exe"));
        click(exe->addButton());
        settle();
        click(wizard->footer()->nextButton());
        // Three presses of the next button lead from step 0 to step 3. One more press creates the
        // session, and that is left to the caller so that it can set up a failure first.
        ASSERT_EQ(wizard->step(), 3);
    }

    // The organisation's section, loaded, and its wizard opened by the new-session button and run
    // with that name; null when the wizard did not open.
    ManagedSessionBuilder* fillNewSession(const std::string& orgId, const QString& name) {
        openSection(orgId);
        // EXPECT rather than ASSERT, since the ASSERT macros return without a value and do not
        // compile in a function that returns a pointer.
        EXPECT_TRUE(testsupport::runUntil([&] { return !section->loading(); }, 20s));
        click(section->newSessionButton());
        auto* wizard = topPage<ManagedSessionBuilder>();
        if (wizard) fillWizard(wizard, name);
        return wizard;
    }

    std::unique_ptr<ShellWorld> world;
    std::unique_ptr<testsupport::TestServer> server;
    std::unique_ptr<testsupport::HttpsClient> raw;
    std::unique_ptr<Admin> admin;
    std::optional<Organization> org;
    std::unique_ptr<ManagedModeProvider> state;
    // Borrowed from the page that shows it and null until openSection runs; it must not be used
    // once the pages have been popped.
    EventsSection* section = nullptr;
    // In the order shown, so front() is the first message and back() the latest.
    std::vector<std::string> notices;
};

TEST_F(EventsSectionTest, TheWizardsDraftBecomesASessionWithItsPolicyAndOpens) {
    openSection(org->id);
    // Either state is right here: the server is local, and its answer may have arrived while
    // openSection was settling.
    EXPECT_TRUE(section->loading() || section->emptyText()->isVisible());
    ASSERT_TRUE(testsupport::runUntil([&] { return !section->loading(); }, 20s));
    settle();
    EXPECT_FALSE(section->skeleton()->isVisible());
    EXPECT_TRUE(section->emptyText()->isVisible());
    EXPECT_TRUE(section->rows().isEmpty());

    click(section->newSessionButton());
    auto* wizard = topPage<ManagedSessionBuilder>();
    ASSERT_NE(wizard, nullptr);
    // The spaces around the name must be gone from the stored session, while the dash inside it
    // has to survive the round trip.
    fillWizard(wizard, QStringLiteral("  Final exam \u2014 Hall B "));
    click(wizard->footer()->nextButton());  // Create session

    auto* detail = topPage<EventDetailScreen>();
    ASSERT_NE(detail, nullptr);
    // The message after << is evaluated only when the check fails, so front() is never called on
    // an empty list.
    EXPECT_TRUE(notices.empty()) << notices.front();
    // The list was reloaded before the page opened, and the page shows the stored policy.
    ASSERT_EQ(section->sessions().size(), 1u);
    // A copy, because the section reloads its list later in the test while these values are still
    // compared with the server and the second detail page.
    const OrgEvent created = section->sessions()[0];
    EXPECT_EQ(created.name, "Final exam \u2014 Hall B");
    EXPECT_EQ(created.days, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
    // The wizard's times were not touched, so these are the ones it offers by itself.
    EXPECT_EQ(created.startTime, std::optional<std::string>("09:00"));
    EXPECT_EQ(created.endTime, std::optional<std::string>("17:00"));
    EXPECT_EQ(created.blockedApps, std::vector<std::string>{"steam.exe"});
    EXPECT_EQ(created.blockedSites, (std::vector<std::string>{"reddit.com", "youtube.com"}));
    EXPECT_FALSE(created.startsAt.has_value());
    EXPECT_FALSE(created.endsAt.has_value());
    EXPECT_FALSE(created.enrollCode.empty());
    // The detail page loads on its own after it has opened; its policy is compared only when that
    // is done.
    ASSERT_TRUE(testsupport::runUntil([&] { return !detail->loading(); }, 20s));
    EXPECT_EQ(detail->blocked(), std::set<std::string>{"steam.exe"});
    EXPECT_EQ(detail->blockedSites(), (std::set<std::string>{"reddit.com", "youtube.com"}));
    EXPECT_EQ(detail->days(), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));

    // On the server.
    const auto stored = runSync(ManagedEventsService::listEvents(org->id));
    ASSERT_EQ(stored.size(), 1u);
    // Compares whole sessions, so a field that the section lost or changed on the way from the
    // server would show up here.
    EXPECT_EQ(stored[0], created);

    // Closing the page reloads the list (a session made meanwhile shows).
    ASSERT_TRUE(runSync(ManagedEventsService::createEvent(org->id, "Period 3", std::nullopt, std::nullopt)));
    // The session above was made through the service, without the section knowing. The count can
    // reach two only if closing the page triggers a reload.
    appRouter().pop();
    ASSERT_TRUE(testsupport::runUntil([&] { return section->sessions().size() == 2; }, 20s));
    settle();
    ASSERT_EQ(section->rows().size(), 2);
    EXPECT_EQ(section->rows()[0]->title(), "Period 3");  // newest first
    EXPECT_EQ(section->rows()[1]->title(), "Final exam \u2014 Hall B");

    // A row opens its session.
    click(section->rows()[1]);
    detail = topPage<EventDetailScreen>();
    ASSERT_NE(detail, nullptr);
    // The code tells the two sessions apart and so proves that the second row opened its own
    // session and not the newest one.
    EXPECT_EQ(detail->sessionCode(), created.enrollCode);
}

TEST_F(EventsSectionTest, RowsAndTheOverlapNote) {
    // Two sessions active all day, one later in the year.
    ASSERT_TRUE(runSync(ManagedEventsService::createEvent(org->id, "Exam A", std::nullopt, std::nullopt)));
    auto later = runSync(ManagedEventsService::createEvent(
        org->id, "Summer camp", DateTime::local(2026, 7, 1), DateTime::local(2026, 7, 31, 23, 59, 59)));
    ASSERT_TRUE(later);
    ASSERT_TRUE(
        runSync(ManagedEventsService::updateSessionPolicy(later->id, true, {1, 2, 3, 4, 5}, "09:00", "17:00",
                                                          {"a.exe", "b.exe", "c.exe"}, {"x.com", "y.com"})));
    openSection(org->id);
    ASSERT_TRUE(testsupport::runUntil([&] { return !section->loading(); }, 20s));
    settle();
    // A single active session overlaps with nothing, so the later one must not be counted.
    EXPECT_FALSE(section->overlapNote()->isVisible());  // one active session
    ASSERT_EQ(section->rows().size(), 2);
    EXPECT_EQ(
        section->rows()[0]->subtitle(),
        QStringLiteral(
            "Scheduled \u00b7 Mon\u2013Fri \u00b7 9:00 AM \u2013 5:00 PM \u00b7 3 apps \u00b7 2 websites"));
    // The camp was created second and therefore stands first, as the newest session leads the
    // list.
    EXPECT_FALSE(section->rows()[0]->active());
    EXPECT_EQ(section->rows()[1]->subtitle(),
              QStringLiteral("Active now \u00b7 All day \u00b7 0 apps \u00b7 0 websites"));
    EXPECT_TRUE(section->rows()[1]->active());
    // Only the difference between the colours is checked, so the theme may change either of them.
    EXPECT_NE(section->rows()[1]->subtitleText()->styleColor(),
              section->rows()[0]->subtitleText()->styleColor());

    ASSERT_TRUE(runSync(ManagedEventsService::createEvent(org->id, "Exam B", std::nullopt, std::nullopt)));
    // Loads again by hand, since the new session was created past the section and no page was
    // closed that would cause a reload.
    runSync(section->load());
    settle();
    EXPECT_TRUE(section->overlapNote()->isVisible());
    // The note counts the active sessions, two of them, while the list below shows all three rows.
    EXPECT_EQ(section->overlapText()->text(),
              "2 sessions overlap now. Their app and website blocklists are combined automatically.");
    EXPECT_EQ(section->rows().size(), 3);
}

TEST_F(EventsSectionTest, ACreateCallThatFailsShowsItsMessageAndOpensNothing) {
    auto* wizard = fillNewSession(org->id, QStringLiteral("Exam"));
    ASSERT_NE(wizard, nullptr);
    // Switched on only after the wizard has been filled in, so the requests for the list do not
    // end up in the record that is checked below.
    server->test().recordRequests(true);
    server::TestControl::Switches down;
    // The prefix limits the fault to this one call. A policy write or a reload sent by mistake
    // would be answered normally and appear in the record.
    down.pathPrefix = "/api/v1/db/rpc/create_org_event";
    down.dropConnection = true;  // no answer at all
    server->test().set(down);
    click(wizard->footer()->nextButton());
    ASSERT_TRUE(testsupport::runUntil([&] { return !notices.empty(); }, 20s));
    EXPECT_EQ(notices.back(),
              "Couldn't create the session. Check your connection, then click New session to try again.");
    // Gives a wrongly started follow-up the chance to send its request or open its page before the
    // checks that nothing happened.
    settle();
    EXPECT_EQ(qobject_cast<EventDetailScreen*>(appRouter().topPage()), nullptr);
    // Nothing but the create call went out: no policy write, no reload.
    for (const auto& r : server->test().requests()) EXPECT_EQ(r.target, "/api/v1/db/rpc/create_org_event");
    EXPECT_TRUE(section->sessions().empty());
}

TEST_F(EventsSectionTest, ARefusalOfTheDatabaseShowsItsMessage) {
    // Another user's organisation: only its creator may add sessions.
    Admin other(*server, *raw, "other@example.com");
    // The service works as whichever user its client belongs to, so the organisation is created as
    // the other user. It is pointed back to the admin before the section opens, which also keeps
    // it from holding a client that dies with this test's local variable.
    ManagedModeService::useClient(other.client.get());
    auto foreign = runSync(ManagedModeService::createOrganization("Elsewhere"));
    ASSERT_TRUE(foreign);
    ManagedModeService::useClient(admin->client.get());
    auto* wizard = fillNewSession(foreign->id, QStringLiteral("Exam"));
    ASSERT_NE(wizard, nullptr);
    click(wizard->footer()->nextButton());
    ASSERT_TRUE(testsupport::runUntil([&] { return !notices.empty(); }, 20s));
    // The server's refusal has a text of its own. The general advice to check the connection would
    // mislead here, because trying again cannot help.
    EXPECT_EQ(notices.back(), "Only the organization's creator can create sessions.");
    EXPECT_EQ(qobject_cast<EventDetailScreen*>(appRouter().topPage()), nullptr);
}

TEST_F(EventsSectionTest, APolicyWriteThatFailsStillOpensTheCreatedSession) {
    auto* wizard = fillNewSession(org->id, QStringLiteral("Exam"));
    ASSERT_NE(wizard, nullptr);
    // Every table request fails from now on: the policy write and the reload.
    server::TestControl::Switches down;
    // Creating a session goes through a path under "/api/v1/db/rpc/", which this prefix does not
    // match. That call therefore succeeds, and only the steps after it fail.
    down.pathPrefix = "/api/v1/db/query";
    down.html502 = true;
    server->test().set(down);
    click(wizard->footer()->nextButton());
    auto* detail = topPage<EventDetailScreen>();
    ASSERT_NE(detail, nullptr);
    ASSERT_FALSE(notices.empty());
    const std::string unsaved =
        "Session created, but its blocking rules didn't save. Open the session and click Save policy.";
    // The first notice is checked because the failing reload may add others behind it.
    EXPECT_EQ(notices.front(), unsaved);
    // Shown again on the opened page, which covers the section's own notice.
    auto* detailHost = ui::NoticeHost::of(detail);
    ASSERT_NE(detailHost, nullptr);
    // Two separate hosts are the reason for the repeated message: the one on the section's page is
    // hidden behind the detail page.
    EXPECT_NE(detailHost, ui::NoticeHost::of(section));
    auto* onPage = qobject_cast<TavixSnackBar*>(detailHost->current());
    ASSERT_NE(onPage, nullptr) << (detailHost->current() ? detailHost->current()->metaObject()->className()
                                                         : "none");
    EXPECT_EQ(onPage->message().toStdString(), unsaved);
    EXPECT_TRUE(section->sessions().empty());  // the reload failed too
    // The switches have to be cleared first, as the listing below is a table request as well and
    // would fail like the others.
    server->test().clear();
    // The session exists, without the draft's policy.
    const auto stored = runSync(ManagedEventsService::listEvents(org->id));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, "Exam");
    EXPECT_TRUE(stored[0].blockedApps.empty());
}

using testsupport::ShotCase;

class EventsSectionGallery : public EventsSectionTest, public ::testing::WithParamInterface<ShotCase> {
  protected:
    void SetUp() override {
        const bool light = QLatin1String(GetParam().theme) == QLatin1String("light");
        // The theme is set before the base class builds the window, so that widgets which read it
        // while being created get the right one. It is then applied to the finished window, which
        // is also resized from 1280 by 720 to the size of the case.
        Theme::setAppTheme(light ? AppTheme::lightTheme() : AppTheme::darkTheme());
        EventsSectionTest::SetUp();
        Theme::apply(world->window.get(), light ? AppTheme::lightTheme() : AppTheme::darkTheme());
        world->resize(GetParam().size.width(), GetParam().size.height());
    }
    void TearDown() override {
        EventsSectionTest::TearDown();
        // The theme is global and would otherwise carry over into the tests that run after a light
        // case.
        Theme::setAppTheme(AppTheme::darkTheme());
    }
    void shot(const char* what) {
        // Settling handles the pending events, and the short wait leaves time for repaints, so
        // that the picture does not show a state in between.
        settle();
        QTest::qWait(30);
        EXPECT_TRUE(testsupport::saveShot(world->window.get(), QStringLiteral("managed"),
                                          testsupport::shotName(what, GetParam().theme, GetParam().size)));
    }
};

TEST_P(EventsSectionGallery, LoadingEmptyAndRows) {
    // Loading: the list answers late.
    server::TestControl::Switches slow;
    slow.pathPrefix = "/api/v1/db/query";
    // The delay keeps the placeholder on screen long enough to be checked and photographed. It
    // applies to one request only, so the later loads in this test answer at full speed.
    slow.delayBeforeHeadMs = 1500;
    slow.times = 1;
    server->test().set(slow);
    openSection(org->id);
    // Has to hold before the picture is taken; a list that had already arrived would give a wrong
    // image under the loading name.
    ASSERT_TRUE(section->skeleton()->isVisible());
    shot("sessions_loading");
    ASSERT_TRUE(testsupport::runUntil([&] { return !section->loading(); }, 20s));
    shot("sessions_empty");

    ASSERT_TRUE(runSync(
        ManagedEventsService::createEvent(org->id, "Exam \u2014 Hall B", std::nullopt, std::nullopt)));
    // The long title is there to show in the picture how a row deals with text that does not fit
    // on one line.
    auto algebra = runSync(ManagedEventsService::createEvent(
        org->id, "Period 3 \u00b7 Algebra with a long name that wraps", std::nullopt, std::nullopt));
    ASSERT_TRUE(algebra);
    ASSERT_TRUE(runSync(ManagedEventsService::updateSessionPolicy(
        algebra->id, true, {1, 2, 3, 4, 5}, "00:00", "23:59", {"steam.exe", "discord.exe"}, {"x.com"})));
    auto camp = runSync(ManagedEventsService::createEvent(org->id, "Summer camp", DateTime::local(2026, 7, 1),
                                                          DateTime::local(2026, 7, 31, 23, 59, 59)));
    ASSERT_TRUE(camp);
    ASSERT_TRUE(runSync(ManagedEventsService::updateSessionPolicy(
        camp->id, true, {1, 2, 3, 4, 5}, "09:00", "17:00", {"a.exe", "b.exe", "c.exe"}, {"x.com", "y.com"})));
    // Brings in the three sessions made through the service, which the section has not seen so
    // far.
    runSync(section->load());
    ASSERT_EQ(section->rows().size(), 3);
    EXPECT_TRUE(section->overlapNote()->isVisible());
    shot("sessions_rows");
}

// Runs the gallery once for each pair of theme and size. Both are part of the picture's name, so
// the cases do not overwrite one another.
INSTANTIATE_TEST_SUITE_P(Shots, EventsSectionGallery, testsupport::bothThemesAtTwoSizes(), testsupport::shotCaseName);

}  // namespace
}  // namespace tavix
