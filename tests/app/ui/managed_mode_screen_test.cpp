// The managed-mode page: QR payloads as a table, and the page driven by clicks against the real
// tavix_server on loopback (entry chooser, join card, enrolment, enrolled view, organisation view),
// with screenshots at 1280x720 and 390x844 in both themes.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QTest>
#include <QVBoxLayout>

#include "app/providers/managed_mode_provider.h"
#include "app/screens/managed/event_detail_screen.h"
#include "app/screens/managed/managed_mode_screen.h"
#include "app/services/backend/backend_auth.h"
#include "app/services/backend/backend_client.h"
#include "app/services/storage/preferences_store.h"
#include "app/theme/app_theme.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/kit_base.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/text_field.h"
#include "engine/ui/media.h"
#include "engine/ui/notice_host.h"
#include "engine/ui/overlay_host.h"
#include "tests/app/providers/provider_env.h"
#include "tests/app/ui/managed_screen_fixture.h"
#include "tests/support/screenshot_dir.h"
#include "tests/support/signed_in_client.h"
#include "tests/support/test_server.h"

namespace tavix {
namespace {

using namespace providertest;

// Checks the text helpers with tables, then drives the managed pages with clicks and keys against
// a server started in each screen test. Requests go through the client set with
// ManagedModeService::useClient, so a test builds its data as the admin and then switches clients
// before the member's page opens. The pages act on the fixture's state_ and live in its window_,
// and resetting that window destroys the page in it. Answers arrive through the event loop, so
// results are awaited with a time limit before they are compared.
TEST(ManagedQr, SessionAndEnrolmentPayloads) {
    struct Case {
        std::string text;
        std::string code;
        std::optional<std::string> session;
    };
    // The prefix matches in any case, spaces around each part go, and the id keeps its case while
    // the code is upper-cased. The id ends at the first colon after the prefix, so 3f2a:ab:cd
    // gives the code AB:CD. With an empty id, an empty code or no second colon, the whole trimmed
    // text becomes the code and there is no session. The last row grows from six letters to seven,
    // because ß upper-cases to SS; its literal is split so that the e isn't read as part of the
    // hex escape.
    const std::vector<Case> cases = {
        {"tavix:session:3f2a:ab12cd", "AB12CD", "3f2a"},
        {"  TAVIX:SESSION: 3f2a : ab12cd  ", "AB12CD", "3f2a"},
        {"TAVIX:SESSION:3f2a:ab:cd", "AB:CD", "3f2a"},
        {"TAVIX:SESSION:3f2a:  ", "TAVIX:SESSION:3F2A:", std::nullopt},
        {"TAVIX:SESSION::ab12cd", "TAVIX:SESSION::AB12CD", std::nullopt},
        {"TAVIX:SESSION:3f2a", "TAVIX:SESSION:3F2A", std::nullopt},
        {"tavix:enroll: ab12cd", "AB12CD", std::nullopt},
        {"ab12cd", "AB12CD", std::nullopt},
        {"stra\xc3\x9f" "e", "STRASSE", std::nullopt},
    };
    for (const auto& c : cases) {
        auto [code, session] = parseManagedQr(c.text);
        EXPECT_EQ(code, c.code) << c.text;
        EXPECT_EQ(session, c.session) << c.text;
    }
}

TEST(ManagedDetail, ProgramNamesTimesAndDeviceStatus) {
    // The name is what follows the last slash of either kind, trimmed and in lower case. No
    // extension is added here: "  Notepad " gives notepad, and blanks alone give an empty name.
    const std::vector<std::pair<std::string, std::string>> exes = {
        {"C:\\Program Files\\Game\\Game.EXE", "game.exe"}, {"  Notepad ", "notepad"}, {"   ", ""},
        {"/usr/bin/Steam", "steam"}, {"discord.exe", "discord.exe"}};
    for (const auto& [in, out] : exes) EXPECT_EQ(normExe(in), out) << in;

    // No time and an empty time both show dashes. Hour 0 becomes 12 AM and hour 12 stays 12 PM,
    // and an hour without minutes counts as the full hour, so "7" gives 7:00 AM.
    const std::vector<std::pair<std::optional<std::string>, std::string>> times = {
        {std::nullopt, "--:--"}, {"", "--:--"}, {"09:05", "9:05 AM"}, {"00:30", "12:30 AM"},
        {"12:00", "12:00 PM"}, {"23:59", "11:59 PM"}, {"7", "7:00 AM"}};
    for (const auto& [in, out] : times) EXPECT_EQ(fmtManagedTime(in), out) << in.value_or("none");

    const DateTime now = DateTime::utc(2026, 5, 1, 12, 0);
    auto device = [&](std::optional<bool> ready, int secondsAgo) {
        OrgDevice d;
        d.enforcementReady = ready;
        d.lastSeenAt = now.plusSeconds(-secondsAgo);
        return d;
    };
    // A missing permission is named even for a device seen 10 seconds ago, and an unset readiness
    // has its own text. At 179 seconds a ready device still counts as online, at 240 it does not;
    // the limit between them isn't pinned down here.
    EXPECT_EQ(managedDeviceStatus(device(false, 10), now), "Permission required");
    EXPECT_EQ(managedDeviceStatus(device(std::nullopt, 120), now), "Readiness not reported");
    EXPECT_EQ(managedDeviceStatus(device(true, 179), now), "Online and ready");
    EXPECT_EQ(managedDeviceStatus(device(true, 240), now), "Ready \u00b7 Offline");
}

using Side = testsupport::SignedInClient;
using ManagedScreen = managedtest::ManagedScreenTest;

TEST_P(ManagedScreen, JoinEnrolAndTheOrganisationView) {
    // Locals are destroyed in reverse order, so the server, declared first, outlives the clients
    // that talk to it.
    testsupport::TestServer server(testsupport::Storage::Sqlite);
    testsupport::HttpsClient raw(server.url(), server.caFile());
    Side admin(server, raw, "admin@example.com");
    Side member(server, raw, "member@example.com");
    ManagedModeService::useClient(admin.client.get());
    auto org = runSync(ManagedModeService::createOrganization("Riverside School"));
    ASSERT_TRUE(org);
    auto exam = runSync(ManagedEventsService::createEvent(org->id, "Exam", std::nullopt, std::nullopt));
    ASSERT_TRUE(exam);
    ASSERT_TRUE(runSync(ManagedEventsService::updateSessionPolicy(exam->id, true, {}, std::nullopt, std::nullopt,
                                                                  {"steam.exe"}, {})));

    // The member: no organisation, not enrolled: the chooser.
    ManagedModeService::useClient(member.client.get());
    // The member's client is already in place here, so the state starts up as the member and not
    // as the admin who made the data.
    runSync(state_->init());
    auto* screen = open();
    ASSERT_EQ(screen->view(), ManagedModeScreen::View::entry);
    shot("managed_entry");
    QTest::mouseClick(button(screen, "ChooseJoin"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([screen] { return screen->intent() == std::optional<std::string>("join"); }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([screen] { return screen->codeField()->isVisible(); }, 5000));

    // Typing gives upper case at once; a missing device name sends nothing.
    QTest::keyClicks(screen->codeField()->edit(), QString::fromStdString(exam->enrollCode).toLower());
    EXPECT_EQ(screen->codeField()->text().toStdString(), exam->enrollCode);
    QTest::mouseClick(button(screen, "ManagedEnroll"), Qt::LeftButton);
    // A request that must not be sent can't be waited for, so this short fixed wait gives a
    // wrongly sent one some time to show.
    QTest::qWait(50);
    EXPECT_FALSE(state_->isEnrolled());
    QTest::keyClicks(screen->deviceNameField()->edit(), QStringLiteral("Library-PC-01"));
    shot("managed_join");
    QTest::mouseClick(button(screen, "ManagedEnroll"), Qt::LeftButton);
    // Being enrolled isn't enough to go on: the state must also be idle, the page must have
    // changed view and the card must exist, or the next screenshot and click could meet a
    // half-built page.
    ASSERT_TRUE(QTest::qWaitFor([this, screen] {
        return state_->isEnrolled() && !state_->busy() && screen->view() == ManagedModeScreen::View::enrolled &&
               screen->findChild<QWidget*>(QStringLiteral("EnrolledCard"));
    }, 20000));
    EXPECT_EQ(state_->orgName(), "Riverside School");
    shot("managed_enrolled");

    // Leave: back to the entry view, the join intent kept.
    QTest::mouseClick(button(screen, "ManagedLeave"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([this, screen] {
        return !state_->isEnrolled() && screen->view() == ManagedModeScreen::View::entry;
    }, 20000));
    EXPECT_EQ(screen->intent(), std::optional<std::string>("join"));

    // The admin sees the organisation with its seats.
    window_.reset();
    ManagedModeService::useClient(admin.client.get());
    screen = open();
    ASSERT_EQ(screen->view(), ManagedModeScreen::View::admin);
    EXPECT_EQ(screen->selectedOrgId(), org->id);
    shot("managed_admin");
}

TEST_P(ManagedScreen, CreatingAnOrganisationMovesToItsView) {
    testsupport::TestServer server(testsupport::Storage::Sqlite);
    testsupport::HttpsClient raw(server.url(), server.caFile());
    Side admin(server, raw, "new-admin@example.com");
    ManagedModeService::useClient(admin.client.get());
    auto* screen = open();
    QTest::mouseClick(button(screen, "ChooseAdmin"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([screen] { return screen->orgNameField()->isVisible(); }, 5000));
    QTest::mouseClick(button(screen, "CreateOrg"), Qt::LeftButton);  // blank: nothing is sent
    QTest::qWait(50);
    EXPECT_EQ(screen->view(), ManagedModeScreen::View::entry);
    // The tags in the name must come back from the server as plain characters.
    QTest::keyClicks(screen->orgNameField()->edit(), QStringLiteral("Chess <b>Club</b>"));
    shot("managed_create");
    QTest::mouseClick(button(screen, "CreateOrg"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([screen] { return screen->view() == ManagedModeScreen::View::admin; }, 20000));
    // The server is new for this test, so a single organisation also shows that the blank attempt
    // made none.
    ASSERT_EQ(screen->orgs().size(), 1u);
    EXPECT_EQ(screen->orgs()[0].name, "Chess <b>Club</b>");
    EXPECT_TRUE(screen->orgNameField()->text().isEmpty());
}

TEST_P(ManagedScreen, ANewSessionAndItsPolicyEditedOnItsPage) {
    testsupport::TestServer server(testsupport::Storage::Sqlite);
    testsupport::HttpsClient raw(server.url(), server.caFile());
    Side admin(server, raw, "policy-admin@example.com");
    ManagedModeService::useClient(admin.client.get());
    auto org = runSync(ManagedModeService::createOrganization("Riverside School"));
    ASSERT_TRUE(org);

    // A session made on the server shows in the organisation view's sessions section (its creation
    // through the wizard is the sessions section's own test).
    auto made = runSync(ManagedEventsService::createEvent(org->id, "Period 3 - Algebra", std::nullopt, std::nullopt));
    ASSERT_TRUE(made);
    // Day 1 is Monday, so this is Monday to Friday, 09:00 to 17:00, with nothing blocked yet; the
    // save further down is recognised by its two blocked apps.
    ASSERT_TRUE(runSync(ManagedEventsService::updateSessionPolicy(made->id, true, {1, 2, 3, 4, 5}, "09:00", "17:00", {}, {})));
    auto* screen = open();
    ASSERT_TRUE(QTest::qWaitFor([screen] {
        return screen->sessionsSection() && !screen->sessionsSection()->loading() &&
               screen->sessionsSection()->rows().size() == 1;
    }, 20000));
    EventsSection* sessions = screen->sessionsSection();
    EXPECT_TRUE(sessions->isVisible());
    EXPECT_TRUE(sessions->newSessionButton()->isVisible());
    // A copy, not a reference: the section goes with its window before the detail page is built
    // from this session.
    const OrgEvent session = sessions->sessions()[0];
    EXPECT_EQ(session.name, "Period 3 - Algebra");
    EXPECT_EQ(session.days, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(session.startTime, "09:00");
    // A rebuild of the page (a change of the managed-mode state) keeps the section and its list.
    screen->rebuild();
    QTest::qWait(20);
    EXPECT_EQ(screen->sessionsSection(), sessions);
    EXPECT_FALSE(sessions->loading());
    EXPECT_TRUE(sessions->isVisible());
    EXPECT_EQ(sessions->rows().size(), 1);
    shot("managed_sessions");

    // Its page: the policy edited by clicks and saved.
    window_.reset();
    auto* detail = new EventDetailScreen(session, org->name, org->enrollCode, *state_);
    showInWindow(detail);
    ASSERT_TRUE(QTest::qWaitFor([detail] { return !detail->loading(); }, 20000));
    shot("managed_session_overview");
    // Each click looks the button up by name again, so no pointer is kept across a change of the
    // page, and waits until it shows. A failed wait is recorded but doesn't end the test, so the
    // pointer is checked before the click. The short wait at the end lets the page handle its
    // queued events.
    auto click = [&](const char* name) {
        QAbstractButton* b = nullptr;
        EXPECT_TRUE(QTest::qWaitFor([&] {
            b = detail->findChild<QAbstractButton*>(QLatin1String(name));
            return b && b->isVisible();
        }, 5000)) << name;
        if (b) QTest::mouseClick(b, Qt::LeftButton);
        QTest::qWait(20);
    };
    click("Tab1");
    click("Day1");  // Monday off
    click("Day6");  // Saturday on
    // From {1,2,3,4,5}, taking 1 out and adding 6 gives {2,3,4,5,6}.
    EXPECT_EQ(detail->days(), (std::vector<std::int64_t>{2, 3, 4, 5, 6}));
    ASSERT_TRUE(QTest::qWaitFor([detail] { return detail->appField()->isVisible(); }, 5000));
    // The page reduces a full path to its lower-case file name and adds .exe to a bare name, so
    // discord is held as discord.exe.
    QTest::keyClicks(detail->appField()->edit(), QStringLiteral("C:\\Games\\Steam\\Steam.EXE"));
    click("AddApp");
    QTest::keyClicks(detail->appField()->edit(), QStringLiteral("discord"));
    click("AddApp");
    QTest::keyClicks(detail->siteField()->edit(), QStringLiteral("not a site"));
    click("AddSite");
    EXPECT_TRUE(detail->blockedSites().empty());
    // Empties the field first, because keyClicks types into whatever text is already there.
    detail->siteField()->setText(QString());
    QTest::keyClicks(detail->siteField()->edit(), QStringLiteral("https://www.YouTube.com/watch"));
    click("AddSite");
    EXPECT_EQ(detail->blocked(), (std::set<std::string>{"discord.exe", "steam.exe"}));
    // The scheme, the www prefix and the path are dropped and the rest is lower-cased.
    EXPECT_EQ(detail->blockedSites(), (std::set<std::string>{"youtube.com"}));
    shot("managed_session_policy");
    click("SavePolicy");
    // Polls the server, not the page, so only a policy that was really stored ends the wait. The
    // session started with no blocked apps, so two of them can only come from this save.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        auto stored = runSync(ManagedEventsService::listEvents(org->id));
        return stored.size() == 1 && stored[0].blockedApps.size() == 2;
    }, 20000));
    auto stored = runSync(ManagedEventsService::listEvents(org->id));
    EXPECT_EQ(stored[0].blockedApps, (std::vector<std::string>{"discord.exe", "steam.exe"}));
    EXPECT_EQ(stored[0].blockedSites, std::vector<std::string>{"youtube.com"});
    EXPECT_EQ(stored[0].days, (std::vector<std::int64_t>{2, 3, 4, 5, 6}));
    click("Tab2");
    ASSERT_TRUE(QTest::qWaitFor([detail] { return detail->findChild<QWidget*>(QStringLiteral("SessionQr")); }, 5000));
    shot("managed_session_devices");
}

// The member's card counts the blocked sites beside the apps, and its Refresh says what came of it:
// the policy read, the server out of reach (the last policy staying in force), or nobody signed in.
TEST_P(ManagedScreen, TheEnrolledCardCountsSitesAndItsRefreshSaysWhatCameOfIt) {
    testsupport::TestServer server(testsupport::Storage::Sqlite);
    testsupport::HttpsClient raw(server.url(), server.caFile());
    Side admin(server, raw, "admin@example.com");
    Side member(server, raw, "member@example.com");
    // examOrganization leaves the admin's client in place, so the policy update below runs as the
    // admin.
    const auto made = managedtest::examOrganization(admin);
    ASSERT_TRUE(made);
    const OrgEvent* exam = &made->exam;
    // With no days or times the policy counts as in force during the test, as the isEnforcingNow
    // check below needs.
    ASSERT_TRUE(runSync(ManagedEventsService::updateSessionPolicy(
        exam->id, true, {}, std::nullopt, std::nullopt, {"steam.exe"}, {"youtube.com", "reddit.com"})));
    ManagedModeService::useClient(member.client.get());
    runSync(state_->init());
    ASSERT_EQ(runSync(state_->enroll(exam->enrollCode, "Library-PC-01", exam->id)), std::nullopt);
    auto* screen = open();
    ASSERT_EQ(screen->view(), ManagedModeScreen::View::enrolled);
    auto cardTexts = [screen] {
        QStringList out;
        if (auto* card = screen->findChild<QWidget*>(QStringLiteral("EnrolledCard")))
            for (auto* t : card->findChildren<KitText*>()) out << t->text();
        return out;
    };
    const QStringList texts = cardTexts();
    // Relies on the card's texts being listed with each value right after its label. A label that
    // is missing or last gives an empty string, so the comparison fails without reading past the
    // list.
    const auto valueAfter = [&](const QString& label) {
        const qsizetype at = texts.indexOf(label);
        return at >= 0 && at + 1 < texts.size() ? texts[at + 1] : QString();
    };
    EXPECT_EQ(valueAfter(QStringLiteral("Blocked apps")), QStringLiteral("1"));
    EXPECT_EQ(valueAfter(QStringLiteral("Blocked sites")), QStringLiteral("2"));
    shot("managed_enrolled_sites");

    auto snack = [screen] {
        auto* bar = qobject_cast<TavixSnackBar*>(screen->noticeHost()->current());
        return bar ? bar->message() : QString();
    };
    auto refresh = [&] { return screen->findChild<QAbstractButton*>(QStringLiteral("ManagedRefresh")); };
    struct Case {
        const char* name;
        std::function<void()> before, after;
        const char* text;
    };
    server::TestControl& control = server.test();
    // Signing out comes last because nothing signs the member in again; the dropped connection is
    // undone by its own after step.
    const Case cases[] = {
        {"the server answers", [] {}, [] {}, "Policy updated."},
        {"the server is out of reach",
         [&] {
             server::TestControl::Switches down;
             down.dropConnection = true;
             control.set(down);
         },
         [&] { control.clear(); },
         "Couldn't reach the server. The last policy stays in force; try again later."},
        {"nobody signed in", [&] { runSync(member.client->auth().signOut()); }, [] {},
         "Sign in with the account that enrolled this device to refresh. The last policy stays in force."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        ASSERT_TRUE(QTest::qWaitFor([&] { return refresh() && refresh()->isEnabled(); }, 5000));
        QTest::mouseClick(refresh(), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return snack() == QString::fromUtf8(c.text); }, 20000))
            << snack().toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return refresh() && refresh()->isEnabled(); }, 5000));
        // Whatever the refresh came to, the device must stay enrolled and the policy in force; a
        // failed read must not lift it.
        EXPECT_TRUE(state_->isEnrolled());
        EXPECT_TRUE(state_->policy() && state_->policy()->isEnforcingNow());
        if (std::string(c.name) == "the server is out of reach") shot("managed_refresh_unreachable");
        // The connection comes back and the notice goes before the next case, so each one starts
        // from a working server with no old message.
        c.after();
        screen->noticeHost()->hideCurrent();
    }
}

// Width alone tells the two sizes apart, so names such as light_1280 are unique.
INSTANTIATE_TEST_SUITE_P(Sizes, ManagedScreen, managedtest::standardCases(), managedtest::screenCaseName);

}  // namespace
}  // namespace tavix
