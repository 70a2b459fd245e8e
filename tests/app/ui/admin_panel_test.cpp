// The organisation admin console: its labels and figures as tables, the seat pill and the section
// switch offline, and against the real tavix_server on loopback: real analytics, devices with their
// online and permission state, removing a device, and deleting the organisation by its typed name,
// driven by clicks, with screenshots of both sections at 1280x720 and 390x844 in both themes.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>
#include <filesystem>
#include <fstream>

#include "app/providers/managed_mode_provider.h"
#include "app/screens/managed/admin_panel.h"
#include "app/screens/managed/managed_mode_screen.h"
#include "app/services/backend/backend_auth.h"
#include "app/services/backend/backend_client.h"
#include "app/services/enforcement/device_protection.h"
#include "app/services/enforcement/enforcement_coordinator.h"
#include "app/services/storage/preferences_store.h"
#include "app/theme/app_theme.h"
#include "app/theme/colors.h"
#include "app/widgets/buttons.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/text_field.h"
#include "engine/ui/media.h"
#include "engine/ui/notice_host.h"
#include "engine/ui/overlay_host.h"
#include "platform/fake/fake_process_runner.h"
#include "tests/app/providers/provider_env.h"
#include "tests/app/ui/managed_screen_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/screenshot_dir.h"
#include "tests/support/signed_in_client.h"
#include "tests/support/test_server.h"

namespace tavix {
namespace {

using namespace providertest;
using namespace std::chrono_literals;

// The table sits on both sides of each boundary. A device counts as online for less than 180
// seconds, so 179s gives "Online now" and 180s already gives "Seen 3m ago". The larger units are
// whole ones, rounded down: 23h 59min stays "23h", and 9 days and 5 hours gives "9d".
TEST(AdminPanelLabels, LastSeenAndOnline) {
    // A fixed instant passed in as the current time, so the results do not depend on when the test
    // runs.
    const DateTime now = DateTime::utc(2026, 3, 11, 10, 0);
    struct Case {
        std::optional<Micros> ago;
        const char* label;
        bool online;
    };
    // The first entry has no stored time at all, which is a different case from 0s: it gives its
    // own label and counts as offline.
    const std::vector<Case> cases = {
        {std::nullopt, "Never checked in", false},
        {0s, "Online now", true},
        {179s, "Online now", true},
        {180s, "Seen 3m ago", false},
        {59min, "Seen 59m ago", false},
        {60min, "Seen 1h ago", false},
        {23h + 59min, "Seen 23h ago", false},
        {24h, "Seen 1d ago", false},
        {24h * 9 + 5h, "Seen 9d ago", false},
        {-1h, "Online now", true},  // a clock ahead of ours
    };
    for (const auto& c : cases) {
        std::optional<DateTime> seen;
        // A negative age puts the check-in after now: -1h gives 11:00 against a now of 10:00. With
        // no age the optional stays empty.
        if (c.ago) seen = now - *c.ago;
        EXPECT_EQ(DeviceList::lastSeenLabel(seen, now).toStdString(), c.label) << c.label;
        EXPECT_EQ(DeviceList::isOnline(seen, now), c.online) << c.label;
    }
    // The zone of the stored instant does not matter.
    EXPECT_TRUE(DeviceList::isOnline(now.toLocal() - 179s, now));
}

// Index 6 of 7 is the current day and index 0 the day six days before it, so the letters read from
// oldest to newest and the last one is today's.
TEST(AdminPanelLabels, WeekdayLettersFollowCalendarDays) {
    // The local times below, and the days on which the clocks change, depend on the zone. Without
    // a fixed one the second week would hold a 23-hour day on some machines and not on others.
    testsupport::ScopedTimeZone tz("Europe/Berlin");
    // Wednesday 11 March 2026: Thursday to Wednesday.
    QString week;
    for (int i = 0; i < 7; ++i) week += orgDayLabel(i, 7, DateTime::local(2026, 3, 11, 10, 0));
    EXPECT_EQ(week.toStdString(), "TFSSMTW");
    // Monday 30 March, just after midnight, the day after clocks went forward: Sunday had 23 hours,
    // and each bar still gets its own day (Tuesday 24 to Monday 30).
    week.clear();
    // Stepping back in blocks of 24 hours would fail here. Monday 00:30 minus 24 hours is Saturday
    // 23:30, because Sunday had 23 hours; Sunday would drop out and the week would read "MTWTFSM".
    // Counting calendar days gives "TWTFSSM".
    for (int i = 0; i < 7; ++i) week += orgDayLabel(i, 7, DateTime::local(2026, 3, 30, 0, 30));
    EXPECT_EQ(week.toStdString(), "TWTFSSM");
    // Late on a Saturday before clocks go back: Sunday to Saturday.
    week.clear();
    // 23:59 is the other end of the day: a label that rounded to the nearest midnight would
    // already call this Sunday.
    for (int i = 0; i < 7; ++i) week += orgDayLabel(i, 7, DateTime::local(2026, 10, 24, 23, 59));
    EXPECT_EQ(week.toStdString(), "SMTWTFS");
}

// Event times are shown in the local zone as month/day and a 24-hour clock, whichever zone the
// instant was stored in. The title is the app's name, with the event type as the fallback.
TEST(AdminPanelLabels, EventTimeAndTitle) {
    testsupport::ScopedTimeZone tz("Europe/Berlin");
    EXPECT_EQ(EventList::fmtTime(DateTime::local(2026, 3, 7, 14, 5)).toStdString(), "03/07 14:05");
    // The same moment as the line above, given in UTC: Berlin is one hour ahead in winter, so
    // 13:05 becomes 14:05.
    EXPECT_EQ(EventList::fmtTime(DateTime::utc(2026, 3, 7, 13, 5)).toStdString(), "03/07 14:05");
    // The conversion can carry over the day, the month and the year: 23:30 UTC on 31 December is
    // 00:30 on 1 January in Berlin.
    EXPECT_EQ(EventList::fmtTime(DateTime::utc(2026, 12, 31, 23, 30)).toStdString(), "01/01 00:30");
    EnforcementEvent e;
    e.eventType = "tamper";
    EXPECT_EQ(EventList::titleOf(e).toStdString(), "tamper");
    // A name that is present but empty is treated like a missing one, so a row does not end up
    // without a title.
    e.appName = "";
    EXPECT_EQ(EventList::titleOf(e).toStdString(), "tamper");
    e.appName = "steam.exe";
    EXPECT_EQ(EventList::titleOf(e).toStdString(), "steam.exe");
}

// The figure is the number of listed devices without violations over the number of listed devices.
// It is driven by the device list, and the analytics are looked up per device.
TEST(AdminPanelLabels, CompliantFigure) {
    auto device = [](const char* id) {
        OrgDevice d;
        d.id = id;
        return d;
    };
    OrgAnalytics a;
    // Of the three listed devices, "a" has no entry and "c" has a count of 0, so both are
    // compliant, while "b" has 4 violations: 2/3. "gone" has violations but is not in the list, so
    // it changes neither number.
    a.byDevice = {{"b", 4}, {"c", 0}, {"gone", 7}};
    EXPECT_EQ(OrgAnalyticsCard::compliantText(a, {device("a"), device("b"), device("c")}).toStdString(),
              "2/3");
    // Without devices there is no ratio to give, so a dash is shown instead of "0/0".
    EXPECT_EQ(OrgAnalyticsCard::compliantText(a, {}).toStdString(), "\u2014");
    a.byDevice = {{"a", 1}, {"b", 1}};
    EXPECT_EQ(OrgAnalyticsCard::compliantText(a, {device("a"), device("b")}).toStdString(), "0/2");
}

// Count and limit can each be missing. No limit means no seat text and no limit to reach, even
// with 40 devices. An unknown count is shown as a dash and does not count as full.
TEST(AdminPanelLabels, SeatsAndPermissionStrip) {
    auto org = [](std::optional<std::int64_t> count, std::optional<std::int64_t> limit) {
        Organization o;
        o.id = "o";
        o.name = "Riverside";
        o.deviceCount = count;
        o.deviceLimit = limit;
        return o;
    };
    EXPECT_EQ(AdminPanel::seatText(org(4, std::nullopt)), std::nullopt);
    EXPECT_FALSE(AdminPanel::atSeatLimit(org(40, std::nullopt)));
    EXPECT_EQ(AdminPanel::seatText(org(9, 10)), QStringLiteral("9/10 devices"));
    EXPECT_FALSE(AdminPanel::atSeatLimit(org(9, 10)));
    EXPECT_TRUE(AdminPanel::atSeatLimit(org(10, 10)));
    // A count above the limit is still at the limit, so the test is "at least", not "equal".
    EXPECT_TRUE(AdminPanel::atSeatLimit(org(11, 10)));
    EXPECT_EQ(AdminPanel::seatText(org(std::nullopt, 10)), QStringLiteral("\u2014/10 devices"));
    EXPECT_FALSE(AdminPanel::atSeatLimit(org(std::nullopt, 10)));
    // One device and several take different wording, so both forms are pinned.
    EXPECT_EQ(DeviceList::permissionText(1).toStdString(),
              "1 device can't block yet \u2014 permission not granted on the device.");
    EXPECT_EQ(DeviceList::permissionText(2).toStdString(),
              "2 devices can't block yet \u2014 permission not granted on the device.");
}

TEST(AdminPanelChart, ScaleBarsAndTooltip) {
    // The test reads the bars' geometry straight after setting the data, so it must not depend on
    // where an animation stands.
    ui::MediaInfo::instance().setAnimationsEnabled(false);
    QWidget window;
    window.resize(600, 300);
    auto* l = new QVBoxLayout(&window);
    auto* chart = new OrgBarChart;
    l->addWidget(chart);
    l->addStretch(1);
    window.show();
    chart->setData({0, 2, 0, 0, 8, 1, 4}, {"T", "F", "S", "S", "M", "T", "W"});
    // Qt posts layout requests instead of running them at once. Delivering them here gives the
    // chart its final size before its height and rectangles are read.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(chart->height(), qRound(R::of(chart).dp(124)));
    // The top of the scale is the peak times 1.25: 8 gives 10. The bar of 8 therefore fills 8/10
    // of its track, which leaves headroom above the tallest day.
    EXPECT_DOUBLE_EQ(chart->scaleMax(), 10.0);
    // The peak reaches 80 % of the track; an empty day has no red bar; every track is full height.
    EXPECT_NEAR(chart->barRect(4).height() / chart->trackRect(4).height(), 0.8, 1e-9);
    EXPECT_DOUBLE_EQ(chart->barRect(0).height(), 0.0);
    EXPECT_DOUBLE_EQ(chart->trackRect(0).height(), chart->trackRect(6).height());
    EXPECT_NEAR(chart->trackRect(3).width(), R::of(chart).dp(12), 1e-9);
    EXPECT_LT(chart->trackRect(0).right(), chart->trackRect(1).left());
    EXPECT_EQ(chart->valueTipAt(chart->trackRect(4).center()).toStdString(), "8");
    // A point one pixel to the right of a track still finds that day's value, so the hit area is a
    // little wider than the drawn track. The middle of the gap between two tracks belongs to
    // neither and gives no tip.
    EXPECT_EQ(chart->valueTipAt(QPointF(chart->trackRect(4).right() + 1, 10)).toStdString(), "8");
    EXPECT_TRUE(chart->valueTipAt(QPointF((chart->trackRect(4).right() + chart->trackRect(5).left()) / 2, 10))
                    .isEmpty());
    // With seven zeros the peak is raised to 1, so the scale is 1 x 1.25 = 1.25 and a bar's height
    // is not divided by zero.
    chart->setData({0, 0, 0, 0, 0, 0, 0}, {"T", "F", "S", "S", "M", "T", "W"});
    EXPECT_DOUBLE_EQ(chart->scaleMax(), 1.25);  // a peak of 0 counts as 1
    // MediaInfo is one shared instance, so the setting would carry over into later tests of the
    // same process. The checks above are EXPECTs, which let the test run on to this line; a
    // failing ASSERT would return before it.
    ui::MediaInfo::instance().setAnimationsEnabled(true);
}

// The panel offline (no backend: every read gives its neutral result).
class AdminPanelOffline : public ::testing::Test {
  protected:
    void SetUp() override { ui::MediaInfo::instance().setAnimationsEnabled(false); }
    // The window, with the panel in it, goes before the provider environment it was built on. The
    // members are declared in the order that gives the same sequence when the fixture itself is
    // destroyed.
    void TearDown() override {
        window_.reset();
        env_.reset();
        ui::MediaInfo::instance().setAnimationsEnabled(true);
    }
    // Opens a panel in a fresh window and returns it. The window owns the panel through its
    // layout, and a second call replaces the window, so a pointer from an earlier call is dead
    // afterwards. The theme and the watched window are set before the panel is built, so its first
    // build already has them. reloads_ is not reset here.
    AdminPanel* open(Organization org, QSize size = {1280, 720}) {
        window_ = std::make_unique<QWidget>();
        window_->resize(size);
        Theme::apply(window_.get(), AppTheme::darkTheme());
        ui::MediaInfo::instance().watchWindow(window_.get());
        auto* l = new QVBoxLayout(window_.get());
        l->setContentsMargins(0, 0, 0, 0);
        // Stands in for the screen's reload of the organisations: it just counts how often the
        // panel asks for one.
        auto* panel = new AdminPanel(std::move(org), [this]() -> QCoro::Task<> {
            ++reloads_;
            co_return;
        });
        l->addWidget(panel);
        l->addStretch(1);
        window_->show();
        QCoreApplication::sendPostedEvents();
        return panel;
    }
    static Organization org(std::optional<std::int64_t> count, std::optional<std::int64_t> limit) {
        Organization o;
        o.id = "org-1";
        // The name holds markup on purpose. The title has to keep it letter for letter, and the
        // deletion has to accept it as typed text.
        o.name = "Riverside <b>School</b>";
        o.deviceCount = count;
        o.deviceLimit = limit;
        return o;
    }

    std::unique_ptr<ProviderEnv> env_ = std::make_unique<ProviderEnv>();
    std::unique_ptr<QWidget> window_;
    int reloads_ = 0;
};

TEST_F(AdminPanelOffline, SeatPillAndLimitLine) {
    struct Case {
        std::optional<std::int64_t> count, limit;
        const char* pill;
        bool red;
    };
    // Three states: no limit, one seat left and full. A null pill text means that no pill may
    // exist at all, not that it is hidden.
    const std::vector<Case> cases = {
        {3, std::nullopt, nullptr, false},
        {9, 10, "9/10 devices", false},
        {10, 10, "10/10 devices", true},
    };
    for (const auto& c : cases) {
        AdminPanel* panel = open(org(c.count, c.limit));
        auto* title = panel->findChild<KitText*>(QStringLiteral("AdminTitle"));
        ASSERT_TRUE(title);
        EXPECT_EQ(title->text(), QStringLiteral("Admin \u2014 Riverside <b>School</b>"));
        if (!c.pill) {
            EXPECT_FALSE(panel->seatPill());
        } else {
            ASSERT_TRUE(panel->seatPill());
            EXPECT_EQ(panel->seatPill()->accessibleName().toStdString(), c.pill);
            EXPECT_TRUE(panel->seatPill()->isVisible());
        }
        // The limit line is there in all three cases and only its visibility changes, so it can be
        // asked without a null check, unlike the pill.
        EXPECT_EQ(panel->limitLine()->isVisible(), c.red) << (c.pill ? c.pill : "no limit");
        // Reaching the limit after a reload of the organisations turns the pill red.
        if (c.pill && !c.red) {
            // Fills the last seat: 9/10 becomes 10/10. The new organisation is given to the panel
            // that is already open, which has to bring its limit line up to date without being
            // built again.
            auto o = org(*c.limit, c.limit);
            panel->setOrganization(o);
            EXPECT_TRUE(panel->limitLine()->isVisible());
        }
    }
}

// The same two sections are reached through a side navigation in a wide panel and through segments
// in a narrow one. The walk goes Overview, Devices and back, and checks after each click that the
// shown section and the checked button agree.
TEST_F(AdminPanelOffline, SectionsSwitchByClicksInBothLayouts) {
    for (QSize size : {QSize(1280, 720), QSize(390, 844)}) {
        AdminPanel* panel = open(org(1, 10), size);
        // 720 is the last narrow width: the console turns wide above it, so 1280 is wide and 390
        // is not.
        EXPECT_EQ(panel->wideConsole(), size.width() > 720);
        EXPECT_EQ(panel->tab(), 0);
        ASSERT_EQ(panel->sectionButtons().size(), 2);
        EXPECT_EQ(panel->sectionButtons()[0]->objectName(),
                  size.width() > 720 ? QStringLiteral("NavOverview") : QStringLiteral("SegmentOverview"));
        EXPECT_TRUE(panel->sectionButtons()[0]->isChecked());
        EXPECT_FALSE(panel->sectionButtons()[1]->isChecked());
        ASSERT_TRUE(panel->overviewSection());
        EXPECT_TRUE(panel->overviewSection()->isVisible());
        EXPECT_FALSE(panel->devicesSection());  // built when first shown
        // Without a backend every list is empty.
        ASSERT_TRUE(QTest::qWaitFor(
            [panel] { return !panel->analyticsCard()->loading() && !panel->eventList()->loading(); }, 5000));
        // Looked up after the wait, because the empty state stands for a finished load without
        // results and not for one still running.
        EXPECT_TRUE(panel->findChild<QWidget*>(QStringLiteral("AnalyticsEmpty")));
        EXPECT_TRUE(panel->findChild<QWidget*>(QStringLiteral("EventsEmpty")));

        QTest::mouseClick(panel->sectionButtons()[1], Qt::LeftButton);
        EXPECT_EQ(panel->tab(), 1);
        // The section comes into being with this click, so pointers to it and to its device list
        // can be fetched from here on and not earlier.
        ASSERT_TRUE(panel->devicesSection());
        EXPECT_TRUE(panel->devicesSection()->isVisible());
        EXPECT_FALSE(panel->overviewSection()->isVisible());
        EXPECT_TRUE(panel->sectionButtons()[1]->isChecked());
        EXPECT_FALSE(panel->sectionButtons()[0]->isChecked());
        ASSERT_TRUE(QTest::qWaitFor([panel] { return !panel->deviceList()->loading(); }, 5000));
        EXPECT_TRUE(panel->findChild<QWidget*>(QStringLiteral("DevicesEmpty")));
        EXPECT_FALSE(panel->deviceList()->permissionStrip());

        // "Open a session to print its QR" goes back to the sessions of the Overview.
        QTest::mouseClick(panel->openSessionButton(), Qt::LeftButton);
        EXPECT_EQ(panel->tab(), 0);
        EXPECT_TRUE(panel->overviewSection()->isVisible());
        // Switching back hides the Devices section and keeps it: the pointer is still valid here,
        // although the section is no longer visible.
        EXPECT_FALSE(panel->devicesSection()->isVisible());
    }
}

TEST_F(AdminPanelOffline, DeleteSignedOutShowsTheSignInText) {
    AdminPanel* panel = open(org(1, 10));
    // The confirmation dialog is shown in the window's overlay layer, so the host has to be in
    // place before the delete button is clicked.
    ui::OverlayHost::install(window_.get());
    panel->setTab(1);
    QTest::mouseClick(panel->deleteButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([panel] { return panel->deleteField() != nullptr; }, 5000));
    // The lower-case name still matches "Riverside <b>School</b>", so the confirmation gets past
    // the name check and on to the deletion itself, which fails for want of a session.
    QTest::keyClicks(panel->deleteField()->edit(), QStringLiteral("riverside <b>school</b>"));
    // The dialog lives in the overlay and not under the panel, so its buttons are searched from
    // the overlay's top content.
    auto* confirm = ui::OverlayHost::of(window_.get())
                        ->topContent()
                        ->findChild<QAbstractButton*>(QStringLiteral("DialogConfirm"));
    ASSERT_TRUE(confirm);
    QTest::mouseClick(confirm, Qt::LeftButton);
    // No notice host in this window: nothing to read, but the deletion ended and nothing was reloaded.
    ASSERT_TRUE(QTest::qWaitFor([panel] { return !panel->deleting() && !panel->deleteField(); }, 5000));
    // The reload belongs to a deletion that succeeded. After a failed one the organisation is
    // still there, and the button has to come back with its normal label so that it can be tried
    // again.
    EXPECT_EQ(reloads_, 0);
    EXPECT_EQ(panel->deleteButton()->label(), QStringLiteral("Delete organization"));
    EXPECT_TRUE(panel->deleteButton()->isEnabled());
}

// The guard-service card (the Windows build's AppLocker card) says what it does on Linux, runs the
// set-up script through the administrator prompt, waits for it and tells its outcome.
TEST_F(AdminPanelOffline, GuardServiceCardRunsTheScriptAfterThePromptAndSaysWhatHappened) {
    // An empty install folder to begin with: the first click has to find the script missing. The
    // script is put there later in the test.
    testsupport::TempDir install("tavix-admin-install");
    platform::FakeProcessRunner runner;
    EnterpriseEnforcementService::Environment e;
    e.runner = &runner;
    e.installDir = install.path();
    // Accepts any path and resolves it to itself, so the test can use a temporary folder. What is
    // under test is the card and the request it makes, not the check of the script's location.
    e.checkTarget = [](const std::filesystem::path& p, std::filesystem::path* resolved) {
        *resolved = p;
        return std::string();
    };
    EnterpriseEnforcementService::setEnvironmentForTests(e);
    // Puts the real environment back whichever way the test ends, also when an ASSERT returns
    // early. It is declared after the runner and the folder and is therefore destroyed before
    // them, so the service does not keep a pointer to a runner that is gone.
    struct Reset {
        ~Reset() { EnterpriseEnforcementService::resetEnvironmentForTests(); }
    } reset;

    // Built by hand instead of through open(), because the outcomes are told in snack bars and
    // those need a NoticeHost around the panel.
    window_ = std::make_unique<QWidget>();
    window_->resize(1280, 720);
    Theme::apply(window_.get(), AppTheme::lightTheme());
    auto* l = new QVBoxLayout(window_.get());
    l->setContentsMargins(0, 0, 0, 0);
    auto* page = new ui::NoticeHost();
    auto* panel = new AdminPanel(org(1, 10), []() -> QCoro::Task<> { co_return; });
    page->setContent(panel);
    l->addWidget(page);
    window_->show();
    panel->setTab(1);
    // The card sits in the Devices section, which is built when it is first shown, so it can be
    // fetched after setTab(1) and not before.
    AdvancedProtectionCard* card = panel->protectionCard();
    ASSERT_TRUE(card);
    EXPECT_EQ(card->enableButton()->label(), QStringLiteral("Install guard service"));
    EXPECT_EQ(card->disableButton()->label(), QStringLiteral("Remove guard service"));
    for (auto* t : card->findChildren<KitText*>())
        EXPECT_FALSE(t->text().contains(QStringLiteral("Windows")));
    // The text of the snack bar on show, or an empty string when there is none or the current
    // notice is of another kind.
    auto snack = [page] {
        auto* bar = qobject_cast<TavixSnackBar*>(page->current());
        return bar ? bar->message() : QString();
    };
    // Waits for the wanted text and not just for some bar, since the bar of the previous step may
    // still be up. This works because the four texts expected in this test all differ; a repeated
    // one would be met at once by the old bar.
    auto waitSnack = [&](const QString& text) {
        return QTest::qWaitFor([&] { return snack() == text; }, 5000);
    };

    // No script beside the program: the service's text, and no prompt.
    QTest::mouseClick(card->enableButton(), Qt::LeftButton);
    ASSERT_TRUE(waitSnack(QStringLiteral("Some TAVIX files are missing. Reinstall TAVIX, then try again.")));
    // The missing script has to be noticed before anything is started, so the user does not see an
    // administrator prompt for a set-up that cannot run.
    EXPECT_TRUE(runner.requests().empty());

    // From here on the script exists, so the same button goes on to the prompt. Its content is of
    // no matter, as the fake runner does not execute it.
    std::filesystem::create_directories(install.path() / "enterprise");
    std::ofstream(install.path() / "enterprise" / EnterpriseEnforcementService::kEnterpriseScriptName)
        << "#!/bin/sh\n";
    // The exit code picks the text: 0 is success, worded by the button that was clicked, and 126
    // is what pkexec returns when its prompt is dismissed.
    struct Case {
        const char* name;
        bool remove;
        platform::ProcessResult result;
        const char* text;
    } cases[] = {
        {"installed", false, platform::FakeProcessRunner::exited(0),
         "Guard service installed and started for every user."},
        {"removed", true, platform::FakeProcessRunner::exited(0),
         "Guard service stopped and removed. The hosts file is restored."},
        {"prompt dismissed", true, platform::FakeProcessRunner::exited(126),
         "Cancelled at the administrator prompt. Nothing changed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The runner keeps its requests over the whole loop, so the count is compared with the one
        // before the click. The difference must be exactly one: one click, one prompt.
        const auto before = runner.requests().size();
        // The result has to be queued before the click, since the run it answers starts from that
        // click.
        runner.push(c.result);
        QTest::mouseClick(c.remove ? card->disableButton() : card->enableButton(), Qt::LeftButton);
        ASSERT_TRUE(waitSnack(QString::fromUtf8(c.text))) << snack().toStdString();
        ASSERT_EQ(runner.requests().size(), before + 1);
        const auto request = runner.requests().back();
        EXPECT_EQ(request.program, EnterpriseEnforcementService::kPkexecPath);
        // Installing and removing use the same script; a last argument of "-Clear" marks a removal
        // and must be absent from an installation.
        EXPECT_EQ(request.args.back() == "-Clear", c.remove);
        // Both buttons have to be usable again after every outcome, including the dismissed
        // prompt.
        EXPECT_TRUE(card->enableButton()->isEnabled());
        EXPECT_TRUE(card->disableButton()->isEnabled());
    }
}

// ---- Against the real server

using Side = testsupport::SignedInClient;
using managedtest::ScreenCase;

DateTime realNow() {
    return DateTime::fromMillisecondsSinceEpoch(QDateTime::currentMSecsSinceEpoch());
}

class AdminConsole : public managedtest::ManagedScreenTest {
  protected:
    // The events are stamped by the server's clock, so the app's clock runs at the real time here.
    AdminConsole() : ManagedScreenTest(realNow()) {}

    // The content of the topmost overlay, or null when none is open. The tests poll it for null to
    // learn that a dialog has closed.
    QWidget* dialog() { return ui::OverlayHost::of(window_.get())->topContent(); }
    // Gives null while the dialog is not up yet, so it can be polled in qWaitFor and clicked once
    // it is found.
    QAbstractButton* dialogButton(const char* name) {
        QWidget* d = dialog();
        return d ? d->findChild<QAbstractButton*>(QLatin1String(name)) : nullptr;
    }
    static QString snack(ManagedModeScreen* screen) {
        auto* bar = qobject_cast<TavixSnackBar*>(screen->noticeHost()->current());
        return bar ? bar->message() : QString();
    }
    // Brings a widget of the panel into view (the page or the console scrolls).
    static void reveal(QWidget* w) {
        // Walks up through all parents instead of stopping at the first scroll area, because the
        // console's own area can sit inside the page's. The inner one is scrolled first, then
        // those around it.
        for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
            if (auto* area = qobject_cast<QScrollArea*>(p)) area->ensureWidgetVisible(w, 20, 20);
        QCoreApplication::sendPostedEvents();
    }

};

// One organisation goes through its whole life: two devices join and report, the admin looks at
// the figures, removes a device and at last deletes the organisation. The steps build on each
// other, so the numbers expected later follow from the set-up at the top.
TEST_P(AdminConsole, RealAnalyticsDevicesRemovalAndDeletion) {
    testsupport::TestServer server(testsupport::Storage::Sqlite);
    testsupport::HttpsClient raw(server.url(), server.caFile());
    Side admin(server, raw, "admin@example.com");
    Side member(server, raw, "member@example.com");
    // An account holds one seat per organisation: the second device belongs to another member.
    Side desk(server, raw, "desk@example.com");
    // The service has one current client, and every call after this line acts as that account. The
    // test changes sides by changing the client, so its order matters: set-up as admin, then each
    // member, then admin again before the screen opens.
    ManagedModeService::useClient(admin.client.get());
    auto org = runSync(ManagedModeService::createOrganization("Riverside School"));
    ASSERT_TRUE(org);
    auto exam = runSync(ManagedEventsService::createEvent(org->id, "Exam", std::nullopt, std::nullopt));
    ASSERT_TRUE(exam);

    // Two devices join; the first reports three blocked attempts, the second has no permission.
    ManagedModeService::useClient(member.client.get());
    auto first = runSync(ManagedModeService::enrollDevice(exam->enrollCode, "Lab-PC-01", exam->id));
    ASSERT_TRUE(first);
    // The flag reports whether the device has the permission to block. The first device has it and
    // the second does not, which later gives a permission strip for exactly one device.
    runSync(ManagedModeService::touchDevice(first->at("deviceId"), true));
    ManagedModeService::useClient(desk.client.get());
    auto second = runSync(ManagedModeService::enrollDevice(exam->enrollCode, "Reception \"desk\"", exam->id));
    ASSERT_TRUE(second);
    const std::string firstId = first->at("deviceId"), secondId = second->at("deviceId");
    ASSERT_NE(firstId, secondId);
    runSync(ManagedModeService::touchDevice(secondId, false));
    ManagedModeService::useClient(member.client.get());
    // The order is chosen for two checks: steam.exe leads the top apps with 2 against 1, and the
    // discord.exe report in the middle shows up as the second row of the activity.
    for (const char* app : {"steam.exe", "discord.exe", "steam.exe"})
        runSync(
            ManagedModeService::reportEvent(org->id, firstId, std::string(app), std::nullopt, {exam->id}));

    ManagedModeService::useClient(admin.client.get());
    auto* screen = open();
    ASSERT_EQ(screen->view(), ManagedModeScreen::View::admin);
    AdminPanel* panel = screen->adminPanel();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->wideConsole(), GetParam().size.width() > 720);
    ASSERT_TRUE(panel->seatPill());
    ASSERT_TRUE(org->deviceLimit);
    // Two devices have joined, and the limit is taken from the organisation the server returned,
    // so the test does not repeat the server's default.
    EXPECT_EQ(panel->seatPill()->accessibleName().toStdString(),
              "2/" + std::to_string(*org->deviceLimit) + " devices");
    EXPECT_FALSE(panel->limitLine()->isVisible());

    // Overview: the figures of the last 7 days.
    OrgAnalyticsCard* card = panel->analyticsCard();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !card->loading() && !panel->eventList()->loading(); }, 20000));
    ASSERT_TRUE(card->analytics());
    // All three reports came from the first device and on the same day: 3 violations, a peak of 3
    // per day, and 1 of 2 devices compliant, as the second one reported none.
    EXPECT_EQ(card->tileValue(QStringLiteral("Violations")), QStringLiteral("3"));
    EXPECT_EQ(card->tileValue(QStringLiteral("Compliant")), QStringLiteral("1/2"));
    EXPECT_EQ(card->tileValue(QStringLiteral("Peak/day")), QStringLiteral("3"));
    EXPECT_EQ(card->topAppNames(), (QStringList{QStringLiteral("steam.exe"), QStringLiteral("discord.exe")}));
    ASSERT_TRUE(card->chart());
    ASSERT_EQ(card->chart()->values().size(), 7u);
    // The last of the seven bars is today, so it holds all three reports, and its letter is that
    // of index 6.
    EXPECT_EQ(card->chart()->values().back(), 3);
    EXPECT_EQ(card->chart()->letters().back(), orgDayLabel(6, 7));
    const auto rows = panel->eventList()->rows();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0].first, QStringLiteral("steam.exe"));
    EXPECT_TRUE(rows[0].second.startsWith(QStringLiteral("terminated \u00b7 ")))
        << rows[0].second.toStdString();
    EXPECT_EQ(rows[1].first, QStringLiteral("discord.exe"));
    shot("admin_overview");
    reveal(panel->eventList());
    shot("admin_overview_end");

    // A wide desktop window: the panel fills the page and its section scrolls on its own; the
    // organisation's sessions sit in the Overview.
    const bool wideDesktop = GetParam().size.width() >= 900;
    // The two scroll areas exclude each other: either the page body scrolls or the console's
    // section does. With both, the wheel would move two nested areas.
    EXPECT_EQ(screen->bodyScrolls(), !wideDesktop);
    EXPECT_EQ(panel->findChild<QScrollArea*>(QStringLiteral("ConsoleScroll")) != nullptr, wideDesktop);
    ASSERT_TRUE(screen->sessionsSection());
    EXPECT_TRUE(panel->overviewSection()->isAncestorOf(screen->sessionsSection()));

    // Devices: both listed oldest first, both online, one without permission.
    QTest::mouseClick(panel->sectionButtons()[1], Qt::LeftButton);
    DeviceList* list = panel->deviceList();
    ASSERT_TRUE(list);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !list->loading(); }, 20000));
    ASSERT_EQ(list->devices().size(), 2u);
    EXPECT_EQ(list->devices()[0].deviceName, "Lab-PC-01");
    // Both devices checked in moments ago, far inside the 180 seconds that count as online.
    // Missing permission does not make a device offline.
    EXPECT_EQ(list->onlineText(), QStringLiteral("2 online"));
    ASSERT_TRUE(list->permissionStrip());
    auto* strip = list->permissionStrip()->findChild<KitText*>(QStringLiteral("PermissionText"));
    ASSERT_TRUE(strip);
    EXPECT_EQ(strip->text(), DeviceList::permissionText(1));
    EXPECT_EQ(list->findChildren<QWidget*>(QStringLiteral("NoPermissionTag")).size(), 1);
    shot("admin_devices");
    // A rebuild of the page keeps the panel, its section and its lists.
    screen->rebuild();
    // Gives the rebuild time to finish, including widgets it may have marked for deletion, before
    // the old pointers are compared and used.
    QTest::qWait(20);
    EXPECT_EQ(screen->adminPanel(), panel);
    EXPECT_EQ(panel->tab(), 1);
    EXPECT_EQ(panel->deviceList(), list);
    EXPECT_TRUE(panel->isVisible());

    // Removing: Cancel keeps the device; Remove takes it away and the list loads again.
    QAbstractButton* remove = list->removeButton(secondId);
    ASSERT_TRUE(remove);
    reveal(remove);
    QTest::mouseClick(remove, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialogButton("DialogCancel") != nullptr; }, 5000));
    shot("admin_remove_dialog");
    QTest::mouseClick(dialogButton("DialogCancel"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog() == nullptr; }, 5000));
    // Leaves time for a removal sent by mistake to reach the server. The count below is then asked
    // from the server and not read from the list on screen.
    QTest::qWait(50);
    EXPECT_EQ(runSync(ManagedModeService::listDevices(org->id)).size(), 2u);
    // The button is looked up again by the device's id instead of reusing the earlier pointer, so
    // the step does not depend on the row having survived.
    remove = list->removeButton(secondId);
    ASSERT_TRUE(remove);
    QTest::mouseClick(remove, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialogButton("DialogConfirm") != nullptr; }, 5000));
    QTest::mouseClick(dialogButton("DialogConfirm"), Qt::LeftButton);
    // Both conditions are needed: right after the click nothing is loading yet, so waiting for the
    // load alone would pass too early. The size shows that the list is the new one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !list->loading() && list->devices().size() == 1; }, 20000));
    // The removed device was the one without permission, so no reason for the strip is left.
    EXPECT_FALSE(list->permissionStrip());
    EXPECT_EQ(runSync(ManagedModeService::listDevices(org->id)).size(), 1u);

    // Deleting: a wrong name closes the dialog and deletes nothing.
    reveal(panel->deleteButton());
    shot("admin_devices_end");
    QTest::mouseClick(panel->deleteButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->deleteField() != nullptr; }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel->deleteField()->edit()->hasFocus(); }, 2000));
    // Only the first word of "Riverside School": a part of the name must not be enough.
    QTest::keyClicks(panel->deleteField()->edit(), QStringLiteral("Riverside"));
    shot("admin_delete_dialog");
    QTest::mouseClick(dialogButton("DialogConfirm"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog() == nullptr && !panel->deleteField(); }, 5000));
    QTest::qWait(50);
    EXPECT_FALSE(panel->deleting());
    EXPECT_EQ(runSync(ManagedModeService::listOrganizations()).size(), 1u);
    // "Keep it" also deletes nothing.
    QTest::mouseClick(panel->deleteButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->deleteField() != nullptr; }, 5000));
    // The full name this time, so it is Cancel that prevents the deletion and not a mismatch.
    QTest::keyClicks(panel->deleteField()->edit(), QStringLiteral("Riverside School"));
    QTest::mouseClick(dialogButton("DialogCancel"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog() == nullptr; }, 5000));
    EXPECT_EQ(runSync(ManagedModeService::listOrganizations()).size(), 1u);

    // A removal the backend does not confirm (signed out here) says so and keeps the row.
    remove = list->removeButton(firstId);
    ASSERT_TRUE(remove);
    ManagedModeService::useClient(nullptr);  // no backend: the removal gives false
    QTest::mouseClick(remove, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialogButton("DialogConfirm") != nullptr; }, 5000));
    QTest::mouseClick(dialogButton("DialogConfirm"), Qt::LeftButton);
    // The failure has to be reported, and the row must stay, because the device is still enrolled
    // on the server.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !snack(screen).isEmpty(); }, 20000));
    EXPECT_EQ(snack(screen),
              QStringLiteral("Couldn't remove \"Lab-PC-01\". Check your connection and try again."));
    EXPECT_EQ(list->devices().size(), 1u);
    // Signs the admin in again; without a client the deletion below could not succeed either.
    ManagedModeService::useClient(admin.client.get());

    // The name in another case with blanks around it deletes; the screen reloads into its entry view.
    QTest::mouseClick(panel->deleteButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->deleteField() != nullptr; }, 5000));
    // The comparison ignores case and blanks at the ends: "  riverside SCHOOL " is taken as
    // "Riverside School".
    QTest::keyClicks(panel->deleteField()->edit(), QStringLiteral("  riverside SCHOOL "));
    QTest::mouseClick(dialogButton("DialogConfirm"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen->view() == ManagedModeScreen::View::entry; }, 20000));
    EXPECT_EQ(snack(screen), QStringLiteral("Organization deleted."));
    // The panel is gone with its organisation, so the panel and list pointers taken earlier must
    // not be used from here on.
    EXPECT_FALSE(screen->adminPanel());
    EXPECT_TRUE(runSync(ManagedModeService::listOrganizations()).empty());
}

// A member reports violations under the exam session, then deletes her account: the console keeps
// her events, shown as "Deleted member", and no longer lists her device.
using AdminDeletedMember = AdminConsole;

// The alias gives the same fixture a second suite name, so this test can be run with its own sizes
// and storages. Two violations come from the member who leaves and one from a member who stays, as
// the control for both the rows and the device list.
TEST_P(AdminDeletedMember, TheEventsOfAMemberWhoDeletedHerAccountStayAsDeletedMember) {
    testsupport::TestServer server(GetParam().storage);
    testsupport::HttpsClient raw(server.url(), server.caFile());
    Side admin(server, raw, "admin@example.com");
    Side ada(server, raw, "ada.lovelace@example.com");
    Side desk(server, raw, "desk@example.com");
    const auto made = managedtest::examOrganization(admin);
    ASSERT_TRUE(made);
    // Both pointers look into the optional above, which lives until the end of the test.
    const Organization* org = &made->org;
    const OrgEvent* exam = &made->exam;
    ManagedModeService::useClient(ada.client.get());
    auto hers =
        runSync(ManagedModeService::enrollDevice(exam->enrollCode, "Ada Lovelace's laptop", exam->id));
    ASSERT_TRUE(hers);
    // Her name is in the device's name and in the reported paths on purpose, so a trace of it in
    // the console would show up in the checks on the rows.
    for (const char* app : {"steam.exe", "discord.exe"})
        ASSERT_EQ(runSync(ManagedModeService::reportEvent(org->id, hers->at("deviceId"), std::string(app),
                                                          "/home/ada/bin/" + std::string(app), {exam->id})),
                  ReportOutcome::sent);
    ManagedModeService::useClient(desk.client.get());
    auto other = runSync(ManagedModeService::enrollDevice(exam->enrollCode, "Reception desk", exam->id));
    ASSERT_TRUE(other);
    ASSERT_EQ(runSync(ManagedModeService::reportEvent(org->id, other->at("deviceId"), std::string("game.exe"),
                                                      std::nullopt, {exam->id})),
              ReportOutcome::sent);
    // The deletion goes straight to the server with her own token, and the server wants her e-mail
    // address repeated as confirmation.
    auto deleted = raw.post("/api/v1/functions/delete-account",
                            nlohmann::json{{"confirm_email", ada.account.email}}, ada.account.token);
    ASSERT_EQ(deleted.json()["success"], true) << deleted.body;

    ManagedModeService::useClient(admin.client.get());
    const auto events = runSync(ManagedModeService::listEvents(org->id));
    ASSERT_EQ(events.size(), 3u);
    int gone = 0;
    // Adds the flag as 0 or 1: her two events are marked, the one of the other member is not.
    for (const auto& e : events) gone += e.memberDeleted;
    EXPECT_EQ(gone, 2);

    auto* screen = open();
    ASSERT_EQ(screen->view(), ManagedModeScreen::View::admin);
    AdminPanel* panel = screen->adminPanel();
    ASSERT_TRUE(panel);
    OrgAnalyticsCard* card = panel->analyticsCard();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !card->loading() && !panel->eventList()->loading(); }, 20000));
    EXPECT_EQ(card->tileValue(QStringLiteral("Violations")), QStringLiteral("3"));
    // Her device has left the list, so one device remains, and that one reported a violation: 0 of
    // 1. Her two violations still count in the total of 3.
    EXPECT_EQ(card->tileValue(QStringLiteral("Compliant")), QStringLiteral("0/1"));
    const auto rows = panel->eventList()->rows();
    ASSERT_EQ(rows.size(), 3);
    int shownGone = 0;
    for (const auto& [title, subtitle] : rows) {
        // One row is the other member's game.exe, so any other title is hers. The check runs both
        // ways: her rows must say "Deleted member" and the other row must not.
        const bool hersRow = title != QStringLiteral("game.exe");
        EXPECT_EQ(subtitle.contains(QStringLiteral("terminated \u00b7 Deleted member \u00b7 ")), hersRow)
            << subtitle.toStdString();
        EXPECT_FALSE(subtitle.contains(QStringLiteral("Ada")) || title.contains(QStringLiteral("home")));
        shownGone += hersRow;
    }
    // Makes sure that the loop really met both of her rows.
    EXPECT_EQ(shownGone, 2);
    shot("admin_deleted_member");
    reveal(panel->eventList());
    shot("admin_deleted_member_activity");

    QTest::mouseClick(panel->sectionButtons()[1], Qt::LeftButton);
    DeviceList* list = panel->deviceList();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !list->loading(); }, 20000));
    ASSERT_EQ(list->devices().size(), 1u);
    EXPECT_EQ(list->devices()[0].deviceName, "Reception desk");
}

// Six of the twelve possible combinations, chosen so that each size is seen in both themes and on
// both storages. The generated names, such as "light_1280_Sqlite", have to be unique and free of
// characters other than letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sizes, AdminDeletedMember,
    ::testing::Values(ScreenCase{"light", QSize(1280, 720), testsupport::Storage::Sqlite},
                      ScreenCase{"dark", QSize(1280, 720), testsupport::Storage::Postgres},
                      ScreenCase{"light", QSize(1366, 768), testsupport::Storage::Postgres},
                      ScreenCase{"dark", QSize(1366, 768), testsupport::Storage::Sqlite},
                      ScreenCase{"light", QSize(640, 844), testsupport::Storage::Sqlite},
                      ScreenCase{"dark", QSize(640, 844), testsupport::Storage::Postgres}),
    [](const auto& info) {
        return std::string(info.param.theme) + "_" + std::to_string(info.param.size.width()) +
               (info.param.storage == testsupport::Storage::Sqlite ? "_Sqlite" : "_Postgres");
    });

// The admin's own enrolled computer: the console says so and its Leave ends the enrolment, on the
// server and here; the guard-service card of the Devices section.
using AdminOwnDevice = AdminConsole;

// The admin is also a member here: the same account runs the organisation and has this computer
// enrolled in it. Leaving has to undo the enrolment on the server, in the enforcement and in local
// storage, while the organisation stays.
TEST_P(AdminOwnDevice, TheAdminsOwnDeviceLeavesFromTheConsole) {
    testsupport::TestServer server(GetParam().storage);
    testsupport::HttpsClient raw(server.url(), server.caFile());
    Side admin(server, raw, "admin@example.com");
    ManagedModeService::useClient(admin.client.get());
    auto org = runSync(ManagedModeService::createOrganization("Riverside School"));
    ASSERT_TRUE(org);
    auto exam = runSync(ManagedEventsService::createEvent(org->id, "Exam", std::nullopt, std::nullopt));
    ASSERT_TRUE(exam);
    // The session gets its policy before the computer enrols, so there is something to enforce as
    // soon as it has joined.
    ASSERT_TRUE(runSync(ManagedEventsService::updateSessionPolicy(exam->id, true, {}, std::nullopt,
                                                                  std::nullopt, {"steam.exe"}, {})));
    runSync(state_->init());
    // An empty result means success; a value would say why the enrolment failed.
    ASSERT_EQ(runSync(state_->enroll(exam->enrollCode, "Admin-PC", exam->id)), std::nullopt);
    ASSERT_TRUE(state_->isEnrolled());
    EXPECT_TRUE(EnforcementCoordinator::instance().managedSource().active);

    auto* screen = open();
    ASSERT_EQ(screen->view(), ManagedModeScreen::View::admin);
    AdminPanel* panel = screen->adminPanel();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(panel->thisDeviceRow());
    // Asked relative to the panel, so the answer is about the row itself and does not depend on
    // whether the window around it is on show.
    EXPECT_TRUE(panel->thisDeviceRow()->isVisibleTo(panel));
    auto* text = panel->thisDeviceRow()->findChild<KitText*>(QStringLiteral("ThisDeviceText"));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text(), QStringLiteral("This device is enrolled in Riverside School"));
    // The waits before the pictures are EXPECTs: a slow load is reported, but the steps of leaving
    // are still tested.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !panel->analyticsCard()->loading(); }, 20000))
        << "the analytics card is still loading";
    shot("admin_this_device");

    // The Devices section: the guard-service card.
    QTest::mouseClick(panel->sectionButtons()[1], Qt::LeftButton);
    ASSERT_TRUE(panel->protectionCard());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !panel->deviceList()->loading(); }, 20000))
        << "the device list is still loading";
    reveal(panel->protectionCard());
    shot("admin_guard_card");
    QTest::mouseClick(panel->sectionButtons()[0], Qt::LeftButton);

    QTest::mouseClick(panel->leaveButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state_->isEnrolled(); }, 20000));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return snack(screen) == QStringLiteral("Device unenrolled."); }, 20000));
    // The wait above covers the local state and the notice; these lines check that the server has
    // dropped the device, that enforcement has stopped and that the stored device id is cleared.
    EXPECT_TRUE(runSync(ManagedModeService::listDevices(org->id)).empty());
    EXPECT_FALSE(EnforcementCoordinator::instance().managedSource().active);
    EXPECT_EQ(env_->storage->managedDeviceId(), std::nullopt);
    // The panel is fetched anew at each poll, as the reload after leaving may have put another in
    // its place, or none for a moment. The admin still has the organisation, so a panel must come
    // back, now without the row.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return screen->adminPanel() &&
                   !screen->adminPanel()->thisDeviceRow()->isVisibleTo(screen->adminPanel());
        },
        5000));
}

// Four combinations: the wide and the narrow layout, each in both themes and on both storages.
INSTANTIATE_TEST_SUITE_P(
    Sizes, AdminOwnDevice,
    ::testing::Values(ScreenCase{"light", QSize(1280, 720), testsupport::Storage::Sqlite},
                      ScreenCase{"dark", QSize(1280, 720), testsupport::Storage::Postgres},
                      ScreenCase{"light", QSize(390, 844), testsupport::Storage::Postgres},
                      ScreenCase{"dark", QSize(390, 844), testsupport::Storage::Sqlite}),
    [](const auto& info) {
        return std::string(info.param.theme) + "_" + std::to_string(info.param.size.width()) +
               (info.param.storage == testsupport::Storage::Sqlite ? "_Sqlite" : "_Postgres");
    });

// The sizes for the first test of this fixture. That test starts its server on Sqlite whatever
// storage its case names.
INSTANTIATE_TEST_SUITE_P(Sizes, AdminConsole, managedtest::standardCases(), managedtest::screenCaseName);

}  // namespace
}  // namespace tavix
