// The managed session page: program names, times and device status as tables; the policy editor
// driven by clicks (names typed as paths, All day, the time pickers, the switch, an invalid site,
// the organisation's code standing in for the session's); and against the real tavix_server on
// loopback: a save read back from the server, the save messages of an enrolled and a foreign
// device, enrolling this computer, deleting (cancel first), and the devices with their readiness
// and blocked attempts, with screenshots of the three tabs at 1280x720 and 390x844 in both themes.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <chrono>

#include "app/providers/managed_mode_provider.h"
#include "app/screens/common/program_picker.h"
#include "app/screens/common/sheet_kit.h"
#include "app/screens/managed/event_detail_screen.h"
#include "app/screens/managed/managed_kit.h"
#include "app/services/backend/backend_auth.h"
#include "app/services/backend/backend_client.h"
#include "app/services/storage/preferences_store.h"
#include "app/theme/app_theme.h"
#include "app/widgets/buttons.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/managed/event_flier.h"
#include "app/widgets/managed/qr_view.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/text_field.h"
#include "engine/ui/icon.h"
#include "engine/ui/media.h"
#include "engine/ui/overlay_host.h"
#include "engine/ui/plain_text.h"
#include "engine/ui/router.h"
#include "tests/app/providers/provider_env.h"
#include "tests/support/scoped_env.h"
#include "tests/support/screenshot_dir.h"
#include "tests/support/tool_output.h"
#include "tests/support/signed_in_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace tavix {
namespace {

using namespace providertest;

// Table-driven checks of free functions and of OrgDevice; no window, provider or server is needed.
// Each loop streams its input after the check, so a failure names the row that broke.
TEST(SessionDetailText, ProgramNamesTimesPickerStartAndDeviceStatus) {
    // normExe keeps what follows the last slash of either kind, trims and lower-cases it. It does
    // not add an extension: "  Notepad " stays "notepad", and the ".exe" seen in the editor test
    // below is added elsewhere. A path ending in a separator, like "C:\\Games\\", leaves nothing
    // after it and gives the empty string.
    const std::vector<std::pair<std::string, std::string>> exes = {
        {"C:\\Program Files\\Game\\Game.EXE", "game.exe"},
        {"  Notepad ", "notepad"},
        {"   ", ""},
        {"", ""},
        {"/usr/bin/Steam", "steam"},
        {"D:/Apps\\Mixed/Tool.Exe ", "tool.exe"},
        {"discord.exe", "discord.exe"},
        {"C:\\Games\\", ""},
    };
    for (const auto& [in, out] : exes) EXPECT_EQ(normExe(in), out) << in;

    // A missing or empty time shows dashes, while a partly readable one still gives a time. An
    // unreadable hour counts as 0, so "x:15" shows as 12:15 AM; unreadable or absent minutes count
    // as 0, so "13:xx" shows as 1:00 PM and "7" as 7:00 AM.
    const std::vector<std::pair<std::optional<std::string>, std::string>> times = {
        {std::nullopt, "--:--"}, {"", "--:--"},         {"09:05", "9:05 AM"},
        {"00:30", "12:30 AM"},   {"12:00", "12:00 PM"}, {"23:59", "11:59 PM"},
        {"7", "7:00 AM"},        {"x:15", "12:15 AM"},  {"13:xx", "1:00 PM"},
    };
    for (const auto& [in, out] : times) EXPECT_EQ(fmtManagedTime(in), out) << in.value_or("none");

    // The picker's fallback differs from the display's: an unreadable hour becomes 9 here, not 0,
    // so "x:30" opens at 9:30 although the same kind of text would be shown as half past midnight.
    // Minutes fall back to 0, and a third part such as the seconds of "06:15:00" is ignored.
    const std::vector<std::pair<std::optional<std::string>, std::pair<int, int>>> starts = {
        {std::nullopt, {9, 0}}, {"", {9, 0}},      {"17:45", {17, 45}},   {"x:30", {9, 30}},
        {"08", {8, 0}},         {"08:yy", {8, 0}}, {"06:15:00", {6, 15}},
    };
    for (const auto& [in, out] : starts) EXPECT_EQ(managedPickerStart(in), out) << in.value_or("none");

    const DateTime now = DateTime::utc(2026, 5, 1, 12, 0);
    // One device state: what it reported about readiness (nullopt when it reported nothing) and
    // how long before `now` it was last seen.
    struct Case {
        std::optional<bool> ready;
        int secondsAgo;
        bool online;
        const char* status;
    };
    // Readiness decides the text first: false gives "Permission required" and nullopt "Readiness
    // not reported", whether the device is online or not. Presence changes the text for ready
    // devices alone. The limit is exclusive at three minutes: 179 seconds ago is online, 180 is
    // already offline.
    const std::vector<Case> devices = {
        {false, 10, true, "Permission required"},
        {false, 900, false, "Permission required"},
        {std::nullopt, 120, true, "Readiness not reported"},
        {std::nullopt, 240, false, "Readiness not reported"},
        {true, 179, true, "Online and ready"},
        {true, 180, false, "Ready \u00b7 Offline"},
        {true, 240, false, "Ready \u00b7 Offline"},
    };
    for (const auto& c : devices) {
        OrgDevice d;
        d.enforcementReady = c.ready;
        d.lastSeenAt = now.plusSeconds(-c.secondsAgo);
        EXPECT_EQ(d.isOnline(now), c.online) << c.secondsAgo;
        EXPECT_EQ(managedDeviceStatus(d, now), c.status) << c.secondsAgo;
    }
    // With no last-seen time at all a device counts as offline.
    OrgDevice never;
    EXPECT_FALSE(never.isOnline(now));
}

QString outDir() {
    return testsupport::screenshotDir(QStringLiteral("managed"));
}

using testsupport::toolOutput;

// The machine's real time. The server tests start the provider clock from it, whereas the editor
// test runs on a fixed date.
DateTime wallNow() {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return DateTime::fromMicrosecondsSinceEpoch(us, true);
}

using Side = testsupport::SignedInClient;

// Serves both as the test parameter and as the source of the screenshot names. makeWindow compares
// `theme` with "light" and treats other text as dark.
struct PageCase {
    const char* theme;
    QSize size;
};

// A window with a router whose root is a blank page; the session page is pushed on top of it.
class SessionPageBase {
  protected:
    // Animations are switched off so that clicks and screenshots meet widgets in their final
    // state. The environment with its clock is made before the provider, and tearDownWorld
    // releases them the other way round.
    void setUpWorld(const DateTime& start) {
        ui::MediaInfo::instance().setAnimationsEnabled(false);
        env_ = std::make_unique<ProviderEnv>(start);
        state_ = std::make_unique<ManagedModeProvider>();
    }
    // The order matters: first the widgets that refer to the provider, then the provider's own
    // running work, then the provider, and the environment last. The animation switch is shared by
    // the whole process, so it is turned back on for later tests.
    void tearDownWorld() {
        window_.reset();
        router_.reset();
        // A widget released with deleteLater stays alive until its DeferredDelete event is
        // delivered. Delivering those events here keeps a closed page from outliving the provider
        // it was given by reference.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (state_) {
            // Background jobs and a busy action have to end before dispose, or they would finish
            // against a provider that is already gone.
            settle([this] { return state_->backgroundWork() == 0 && !state_->busy(); });
            state_->dispose();
        }
        state_.reset();
        // These hooks and the service's client are static, so they would carry over into the next
        // test. The flier opener may capture locals of a test body and the client is itself owned
        // there; resetting them here also covers a test that stopped early on a failed ASSERT.
        EventFlier::setPrinterCheck({});
        EventFlier::setOpener({});
        ManagedModeService::useClient(nullptr);
        env_.reset();
        ui::MediaInfo::instance().setAnimationsEnabled(true);
    }

    // Can be called again: the previous window and router are dropped first. The choice is kept in
    // case_ because shot() builds its file names from it.
    void makeWindow(const PageCase& c) {
        window_.reset();
        router_.reset();
        case_ = c;
        window_ = std::make_unique<QWidget>();
        window_->resize(c.size);
        Theme::apply(window_.get(), QLatin1String(c.theme) == QLatin1String("light") ? AppTheme::lightTheme()
                                                                                     : AppTheme::darkTheme());
        ui::MediaInfo::instance().watchWindow(window_.get());
        auto* l = new QVBoxLayout(window_.get());
        // Without margins the page gets the full window width, which is the width expectFits
        // measures against.
        l->setContentsMargins(0, 0, 0, 0);
        router_ = std::make_unique<ui::Router>();
        router_->addRoute({QStringLiteral("/"), [](const ui::RouteState&) -> QWidget* {
                               auto* w = new QWidget();
                               w->setObjectName(QStringLiteral("RootPage"));
                               return w;
                           }});
        l->addWidget(router_->view());
        // Pickers and dialogs are looked up later as children of this window, so the overlay host
        // has to be installed on it before a test opens one.
        ui::OverlayHost::install(window_.get());
        router_->go(QStringLiteral("/"));
        window_->show();
        settle();
    }

    // Pushes the page for the event; `closed` gets the page's result when it closes.
    EventDetailScreen* open(const OrgEvent& event, const std::string& orgName, const std::string& orgCode) {
        auto* page = new EventDetailScreen(event, orgName, orgCode, *state_);
        // Two optionals, one inside the other. The outer one is empty while the page is open; the
        // inner one is the page's result, which may itself be absent. A new slot is made per call
        // and captured by value, so a page opened earlier writes to its own slot and not to that
        // of the page opened after it.
        closed_ = std::make_shared<std::optional<std::optional<QVariant>>>();
        auto closed = closed_;
        router_->pushPage(page).then(window_.get(),
                                     [closed](const std::optional<QVariant>& r) { *closed = r; });
        page_ = page;
        // The page loads its data after being pushed, so the helper waits up to 20 seconds until
        // loading has ended and the tab has content. A timeout is recorded as a failure, but the
        // page is still returned and the test goes on.
        EXPECT_TRUE(QTest::qWaitFor([page] { return !page->loading() && page->tabContent(); }, 20000));
        settle();
        return page;
    }

    // The last visible widget of the type (with the name, when one is given).
    template <typename T = QAbstractButton>
    T* find(const char* name) {
        // The search is repeated for up to 5 seconds while events are processed, because a click
        // may rebuild the tab and its widgets appear a little later. When several match, the last
        // visible one wins; hidden ones are skipped. A null name matches by type alone, which is
        // how the program picker is found. After the timeout the result is null.
        T* found = nullptr;
        // The caller checks what was found.
        (void)QTest::qWaitFor(
            [&] {
                found = nullptr;
                const QList<T*> all =
                    name ? window_->findChildren<T*>(QLatin1String(name)) : window_->findChildren<T*>();
                for (T* w : all)
                    if (w->isVisible()) found = w;
                return found != nullptr;
            },
            5000);
        return found;
    }
    // Looks once after settling instead of polling as find() does, so checking that something is
    // absent does not cost the full 5 second wait.
    bool present(const char* name) {
        settle();
        for (QWidget* w : window_->findChildren<QWidget*>(QLatin1String(name)))
            if (w->isVisible()) return true;
        return false;
    }
    // The event goes to the middle of the button, as a user's click would. ASSERT_NE leaves this
    // helper and not the calling test, so after a missing button the test continues with the
    // failure recorded.
    void click(const char* name) {
        QAbstractButton* b = find(name);
        ASSERT_NE(b, nullptr) << name;
        QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
        settle();
    }
    // A missing widget gives a text naming it, so the comparison in the test fails with a readable
    // message instead of following a null pointer.
    QString label(const char* name) {
        auto* b = find<TavixButton>(name);
        return b ? b->label() : QStringLiteral("<missing %1>").arg(QLatin1String(name));
    }
    QString text(const char* name) {
        auto* t = find<ui::PlainText>(name);
        return t ? t->text() : QStringLiteral("<missing %1>").arg(QLatin1String(name));
    }
    // The message of the notice on screen.
    QString snack() {
        // Returns whatever notice is visible first, or an empty string after 20 seconds. Because
        // it does not know which notice is expected, a test must call dismissSnacks before the
        // next action, or it would read the previous message again.
        QString message;
        (void)QTest::qWaitFor(
            [&] {
                message.clear();
                for (TavixSnackBar* s : window_->findChildren<TavixSnackBar*>())
                    if (s->isVisible()) message = s->message();
                return !message.isEmpty();
            },
            20000);
        return message;
    }
    // Waits for one exact text, so an earlier notice that is still on screen neither satisfies it
    // nor ends the wait.
    bool waitSnack(const QString& expected) {
        return QTest::qWaitFor(
            [&] {
                for (TavixSnackBar* s : window_->findChildren<TavixSnackBar*>())
                    if (s->isVisible() && s->message() == expected) return true;
                return false;
            },
            20000);
    }
    // Hiding is enough, since snack() and waitSnack() skip notices that are not visible.
    void dismissSnacks() {
        for (TavixSnackBar* s : window_->findChildren<TavixSnackBar*>()) s->hide();
    }
    // The field is emptied first because a refused name stays in it; otherwise the next name would
    // be typed onto the end of the old one. Characters go through the inner edit as key events,
    // then the Add button is clicked.
    void typeApp(const QString& typed) {
        page_->appField()->setText(QString());
        QTest::keyClicks(page_->appField()->edit(), typed);
        click("AddApp");
    }
    // The short wait and the posted events give layout and painting time to finish before the
    // window is grabbed. The file name joins subject, theme and size: "session_policy" in the dark
    // 390 by 844 case becomes session_policy_dark_390x844.png.
    void shot(const char* what) {
        settle();
        QTest::qWait(60);
        QCoreApplication::sendPostedEvents();
        const QString name = QStringLiteral("%1_%2_%3x%4")
                                 .arg(QLatin1String(what), QLatin1String(case_.theme))
                                 .arg(case_.size.width())
                                 .arg(case_.size.height());
        EXPECT_TRUE(window_->grab().save(outDir() + QLatin1Char('/') + name + QStringLiteral(".png")));
    }
    // The page scrolled to its end.
    void shotEnd(const char* what) {
        settle();
        // The bar goes back to 0 after the picture, so later steps start from the top of the page.
        // A tab without a scroll area is simply photographed as it is.
        if (QScrollArea* area = page_->scrollArea())
            area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
        shot(what);
        if (QScrollArea* area = page_->scrollArea()) area->verticalScrollBar()->setValue(0);
    }
    // Nothing of the page reaches past the window's right edge.
    void expectFits(const char* where) {
        settle();
        // Widgets waiting to be deleted are still children of the page and could be measured with
        // outdated positions, so they are removed first.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const int right = window_->width();
        for (QWidget* w : page_->findChildren<QWidget*>()) {
            if (!w->isVisible() || w->width() <= 0) continue;
            // The tab bar and everything inside it are left out of the check; the loop below walks
            // up the parents to recognise the inner widgets.
            if (w->objectName() == QLatin1String("SessionTabs") || w->parentWidget() == nullptr) continue;
            bool inTabs = false;
            for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
                if (p->objectName() == QLatin1String("SessionTabs")) inTabs = true;
            if (inTabs) continue;
            // Positions are mapped to the window because a widget's own x is relative to its
            // parent. QRect::right() is x plus width minus 1: a widget filling a 390 pixel window
            // ends at 389, so comparing with the width leaves one pixel of tolerance.
            const QRect r(w->mapTo(window_.get(), QPoint(0, 0)), w->size());
            EXPECT_LE(r.right(), right)
                << where << ": " << w->metaObject()->className() << " " << w->objectName().toStdString()
                << " " << r.right() << " parent "
                << (w->parentWidget() ? w->parentWidget()->metaObject()->className() : "") << " children "
                << w->children().size() << " x " << r.x();
        }
    }

    std::unique_ptr<ProviderEnv> env_;
    std::unique_ptr<ManagedModeProvider> state_;
    std::unique_ptr<QWidget> window_;
    std::unique_ptr<ui::Router> router_;
    // A QPointer turns null when the page is destroyed, so tests use it to tell whether the page
    // still exists.
    QPointer<EventDetailScreen> page_;
    std::shared_ptr<std::optional<std::optional<QVariant>>> closed_;
    PageCase case_{"light", QSize(1280, 720)};
};

// Runs on a fixed local date. No client is handed to ManagedModeService in this fixture, and that
// is what makes the save in the editor test fail.
class SessionPage : public SessionPageBase, public ::testing::Test {
  protected:
    void SetUp() override { setUpWorld(DateTime::local(2026, 3, 11, 10, 0)); }
    void TearDown() override { tearDownWorld(); }
};

// No backend: the editor alone, driven by clicks.
TEST_F(SessionPage, TheEditorByClicks) {
    makeWindow({"light", QSize(390, 844)});
    OrgEvent e;
    e.id = "3f2a-session";
    e.orgId = "org-1";
    // The tags in this name and in the organisation's name must come out as literal text; the
    // header check below expects them upper-cased but otherwise intact.
    e.name = "Exam <b>week</b>";
    e.enrollCode = "";  // the organisation's code stands in
    e.enabled = true;
    e.days = {5, 1, 3};
    e.startTime = "09:00";  // a start alone: all day
    e.blockedApps = {"C:\\Tools\\Steam.EXE", "Discord.exe", "discord.exe", "  "};
    e.blockedSites = {"https://www.YouTube.com/watch", "not a site"};
    auto* page = open(e, "Riverside <i>School</i>", "ORG7QX");
    EXPECT_EQ(page->tab(), 0);
    EXPECT_EQ(page->blocked(), (std::set<std::string>{"discord.exe", "steam.exe"}));
    EXPECT_EQ(page->blockedSites(), std::set<std::string>{"youtube.com"});
    // The stored order is kept on opening; sorting happens when a day is toggled, as checked
    // further down.
    EXPECT_EQ(page->days(), (std::vector<std::int64_t>{5, 1, 3}));
    EXPECT_EQ(page->header()->eyebrowText()->text(), QStringLiteral("RIVERSIDE <I>SCHOOL</I>"));
    EXPECT_EQ(page->header()->subtitleText()->text(), QStringLiteral("0 of 0 devices present"));
    EXPECT_EQ(text("ScheduleValue"), QStringLiteral("All day"));
    EXPECT_EQ(text("DatesValue"), QStringLiteral("No date limit"));
    EXPECT_EQ(text("AppsValue"), QStringLiteral("2 blocked"));
    EXPECT_EQ(text("PresentText"), QStringLiteral("/ 0 devices present"));
    EXPECT_EQ(text("OnlineFigure"), QStringLiteral("0"));
    // With no devices the share present would be 0 of 0; the bar has to read 0 and not an
    // undefined number.
    EXPECT_EQ(find<ObsidianProgressBar>("PresentBar")->value(), 0.0);

    // Policy: names typed as paths, bare names, blanks and repeats.
    click("EditPolicy");
    ASSERT_EQ(page->tab(), 1);
    EXPECT_EQ(label("PickApps"), QStringLiteral("Edit list"));
    // `cleared` tells whether the field is empty after Add. Accepted names clear it, including a
    // repeat that changes nothing, while a refused name stays there for correction.
    struct Typed {
        QString text;
        std::set<std::string> after;
        bool cleared;
    };
    // The rows build on one another, so their order matters. A bare name gains ".exe" here:
    // "notepad" is stored as notepad.exe, which is why "NOTEPAD.exe" two rows later is a repeat
    // and leaves the list unchanged.
    const std::vector<Typed> typed = {
        {QStringLiteral("C:\\Program Files\\Game\\Game.EXE"), {"discord.exe", "game.exe", "steam.exe"}, true},
        {QStringLiteral("notepad"), {"discord.exe", "game.exe", "notepad.exe", "steam.exe"}, true},
        {QStringLiteral("    "), {"discord.exe", "game.exe", "notepad.exe", "steam.exe"}, false},
        {QStringLiteral("NOTEPAD.exe"), {"discord.exe", "game.exe", "notepad.exe", "steam.exe"}, true},
        {QStringLiteral("bad|name"), {"discord.exe", "game.exe", "notepad.exe", "steam.exe"}, false},
    };
    for (const auto& t : typed) {
        typeApp(t.text);
        EXPECT_EQ(page->blocked(), t.after) << t.text.toStdString();
        EXPECT_EQ(page->appField()->text().isEmpty(), t.cleared) << t.text.toStdString();
    }
    dismissSnacks();
    auto* chipsBox = find<QWidget>("BlockedChips");
    ASSERT_NE(chipsBox, nullptr);
    // The chips are expected in alphabetical order, the same order as the page's sorted set of
    // programs.
    QStringList chipNames;
    for (auto* c : chipsBox->findChildren<QAbstractButton*>(QStringLiteral("Chip"))) chipNames << c->text();
    EXPECT_EQ(chipNames, (QStringList{"discord.exe", "game.exe", "notepad.exe", "steam.exe"}));
    // A chip's tap removes its program.
    for (auto* c : chipsBox->findChildren<QAbstractButton*>(QStringLiteral("Chip")))
        if (c->text() == QLatin1String("game.exe")) QTest::mouseClick(c, Qt::LeftButton);
    settle();
    EXPECT_EQ(page->blocked(), (std::set<std::string>{"discord.exe", "notepad.exe", "steam.exe"}));
    expectFits("policy");
    shot("session_editor_policy");

    // The installed-apps picker: a program added there by its path joins the list as its file
    // name; a picker closed without Done changes nothing.
    click("PickApps");
    auto* picker = find<ProgramPicker>(nullptr);
    ASSERT_NE(picker, nullptr);
    // The picker fills its list after opening, so typing waits until loading has ended.
    ASSERT_TRUE(QTest::qWaitFor([picker] { return !picker->loading(); }, 10000));
    QTest::keyClicks(picker->search()->edit(), QStringLiteral("C:\\Games\\Fortnite.EXE"));
    ASSERT_TRUE(QTest::qWaitFor(
        [picker] {
            // Rows are looked up by the normalised name: the typed path C:\\Games\\Fortnite.EXE
            // has to appear as fortnite.exe, not under the path.
            auto* row = picker->rowFor("fortnite.exe");
            return row && row->isVisible();
        },
        5000));
    QTest::mouseClick(picker->rowFor("fortnite.exe"), Qt::LeftButton);
    QTest::mouseClick(picker->addButton(), Qt::LeftButton);
    settle([&] { return page->blocked().count("fortnite.exe") == 1; });
    EXPECT_EQ(page->blocked(),
              (std::set<std::string>{"discord.exe", "fortnite.exe", "notepad.exe", "steam.exe"}));
    click("PickApps");
    picker = find<ProgramPicker>(nullptr);
    ASSERT_NE(picker, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([picker] { return !picker->loading(); }, 10000));
    // The toggle changes the picker's own selection. Closing the overlay directly, without the
    // button that confirms, must leave the page's list alone, so discord.exe is still blocked
    // afterwards.
    picker->toggle("discord.exe");
    ui::OverlayHost::close(picker);
    // The comparison waits until no picker is visible, so that a change made while closing would
    // be noticed and the next click does not meet an open overlay.
    settle([&] {
        for (auto* w : window_->findChildren<ProgramPicker*>())
            if (w->isVisible()) return false;
        return true;
    });
    EXPECT_EQ(page->blocked(),
              (std::set<std::string>{"discord.exe", "fortnite.exe", "notepad.exe", "steam.exe"}));

    // The flier with a start time alone: no time window, the organisation's code. Without a printer
    // it is saved and opened; when that fails too, the message with Retry.
    {
        // The directory is declared before the environment override, so on leaving the block the
        // variable is restored first and the directory removed after it. The flier is saved below
        // this temporary folder and not in the user's own downloads.
        testsupport::TempDir dir("tavix-session-flier");
        testsupport::ScopedEnv downloads("XDG_DOWNLOAD_DIR", (dir.path() / "Downloads").string());
        std::vector<QUrl> opened;
        EventFlier::setPrinterCheck([] { return false; });
        // The opener records the address instead of starting a viewer. It captures `opened` by
        // reference, so it has to be replaced before this block ends.
        EventFlier::setOpener([&](const QUrl& u) { opened.push_back(u); });
        click("PrintFlier");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !opened.empty(); }, 20000));
        const QString pdf = opened.back().toLocalFile();
        // The file name comes from the session's name: lower-cased, with each run of other
        // characters turned into one hyphen and none left at the end. "Exam <b>week</b>" gives
        // exam-b-week-b.
        EXPECT_TRUE(pdf.endsWith(QStringLiteral("TAVIX-exam-b-week-b-flier.pdf"))) << pdf.toStdString();
        // The dash makes pdftotext write to standard output, so the wording is checked in the
        // finished PDF.
        const QString flier = toolOutput(QStringLiteral("pdftotext"), {pdf, QStringLiteral("-")});
        EXPECT_TRUE(flier.contains(QStringLiteral("Runs whenever the policy is enabled.")))
            << flier.toStdString();
        EXPECT_TRUE(flier.contains(QStringLiteral("ORG7QX"))) << flier.toStdString();
        // An opener that throws plays the part of a missing viewer; the page has to turn the
        // exception into a notice instead of letting it escape the click.
        EventFlier::setOpener([](const QUrl&) { throw std::runtime_error("no viewer"); });
        click("PrintFlier");
        EXPECT_EQ(snack(),
                  QStringLiteral("Couldn't open the flier. Make sure a printer or PDF viewer is available, "
                                 "then try again."));
        dismissSnacks();
        EventFlier::setOpener({});
        EventFlier::setPrinterCheck({});
    }

    // An invalid site: the message, nothing added, the text kept.
    QTest::keyClicks(page->siteField()->edit(), QStringLiteral("not a site"));
    click("AddSite");
    EXPECT_EQ(snack(), QStringLiteral("Enter a valid website, such as example.com."));
    EXPECT_EQ(page->blockedSites(), std::set<std::string>{"youtube.com"});
    EXPECT_EQ(page->siteField()->text(), QStringLiteral("not a site"));
    dismissSnacks();

    // All day: offered while a time is set; afterwards both buttons read --:-- and it is gone.
    EXPECT_EQ(label("FromTime"), QStringLiteral("From 9:00 AM"));
    EXPECT_EQ(label("ToTime"), QStringLiteral("To --:--"));
    click("AllDay");
    EXPECT_EQ(page->startTime(), std::nullopt);
    EXPECT_EQ(page->endTime(), std::nullopt);
    EXPECT_EQ(label("FromTime"), QStringLiteral("From --:--"));
    EXPECT_EQ(label("ToTime"), QStringLiteral("To --:--"));
    EXPECT_FALSE(present("AllDay"));

    // With no time both pickers open at 09:00; closing one keeps the time; a choice is stored.
    for (const char* which : {"ToTime", "FromTime"}) {
        // The wheels' selected index is the value itself, so 9 and 0 mean 09:00. The sheet must be
        // gone before the next round, or find() could return the one that is still closing.
        click(which);
        auto* sheet = find<TimePickerSheet>("TimePicker");
        ASSERT_NE(sheet, nullptr) << which;
        EXPECT_EQ(sheet->hours()->selected(), 9) << which;
        EXPECT_EQ(sheet->minutes()->selected(), 0) << which;
        ui::OverlayHost::close(sheet);
        settle([&] { return !present("TimePicker"); });
    }
    EXPECT_EQ(page->startTime(), std::nullopt);
    click("FromTime");
    auto* sheet = find<TimePickerSheet>("TimePicker");
    ASSERT_NE(sheet, nullptr);
    // Hour 13 and minute 5 are stored with leading zeros as "13:05" and shown as 1:05 PM. Calling
    // done() accepts the choice, unlike the closing above.
    sheet->hours()->setSelected(13);
    sheet->minutes()->setSelected(5);
    sheet->done();
    settle([&] { return page->startTime().has_value(); });
    EXPECT_EQ(page->startTime(), std::optional<std::string>("13:05"));
    EXPECT_EQ(label("FromTime"), QStringLiteral("From 1:05 PM"));
    EXPECT_TRUE(present("AllDay"));

    // Days: a toggle sorts them.
    click("Day3");
    click("Day0");
    EXPECT_EQ(page->days(), (std::vector<std::int64_t>{0, 1, 5}));

    // The switch pauses the session in the summary before any save.
    click("EnabledSwitch");
    EXPECT_FALSE(page->policyEnabled());
    click("Tab0");
    auto* pill = find<managedkit::Pill>("StatusPill");
    ASSERT_NE(pill, nullptr);
    EXPECT_EQ(pill->text(), QStringLiteral("Paused"));

    // No backend: the save fails with its message and a Retry; the editor keeps the values.
    click("Tab1");
    click("SavePolicy");
    EXPECT_EQ(snack(), QStringLiteral("Policy didn't save. Check your connection and try again."));
    bool retry = false;
    for (TavixSnackBar* s : window_->findChildren<TavixSnackBar*>())
        if (s->isVisible() && s->actionButton() && s->actionButton()->label() == QLatin1String("Retry"))
            retry = true;
    EXPECT_TRUE(retry);
    // The saving flag has to drop after a failure too, otherwise the editor would stay in its
    // saving state and the user could not try again.
    EXPECT_FALSE(page->saving());
    EXPECT_EQ(page->blocked(),
              (std::set<std::string>{"discord.exe", "fortnite.exe", "notepad.exe", "steam.exe"}));
    dismissSnacks();

    // Enrolment: the organisation's code in the text and the QR payload.
    click("Tab2");
    EXPECT_EQ(page->sessionCode(), "ORG7QX");
    EXPECT_TRUE(text("EnrollText").contains(QStringLiteral("enter ORG7QX in Managed mode,")))
        << text("EnrollText").toStdString();
    auto* qr = find<TavixQrView>("SessionQr");
    ASSERT_NE(qr, nullptr);
    // The payload joins a fixed prefix, the session's id and the code with colons. As the session
    // has no code of its own, the last part is the organisation's.
    EXPECT_EQ(qr->data(), "TAVIX:SESSION:3f2a-session:ORG7QX");
    EXPECT_FALSE(present("DeviceRow"));
    expectFits("devices");

    // Cancelling the delete dialog keeps the page open.
    click("DeleteSession");
    click("CancelDelete");
    settle([&] { return !present("DeleteDialog"); });
    // Two separate signs that nothing was deleted: the page object still exists, and no result has
    // arrived in the outer optional.
    EXPECT_TRUE(page_);
    EXPECT_FALSE(closed_->has_value());
}

// Starts from the machine's real time because these tests exchange data with a running server.
class SessionPageOnServer : public SessionPageBase, public ::testing::Test {
  protected:
    void SetUp() override { setUpWorld(wallNow()); }
    void TearDown() override { tearDownWorld(); }
};

// The policy saved and read back from the server; the save message by enrolment; enrolling this
// computer; another organisation's session refused; delete, cancelled first.
TEST_F(SessionPageOnServer, SaveEnrolAndDelete) {
    testsupport::TestServer server(testsupport::Storage::Sqlite);
    testsupport::HttpsClient raw(server.url(), server.caFile());
    Side admin(server, raw, "session-admin@example.com");
    // The service functions are static and use the client set here, so this has to come before the
    // first call. The client belongs to `admin`, which therefore has to live as long as the calls
    // do.
    ManagedModeService::useClient(admin.client.get());
    auto org = runSync(ManagedModeService::createOrganization("Riverside School"));
    auto other = runSync(ManagedModeService::createOrganization("Chess Club"));
    ASSERT_TRUE(org && other);
    auto created =
        runSync(ManagedEventsService::createEvent(org->id, "Period 3", std::nullopt, std::nullopt));
    auto foreign =
        runSync(ManagedEventsService::createEvent(other->id, "Blitz night", std::nullopt, std::nullopt));
    ASSERT_TRUE(created && foreign);
    // Gives the session a known policy, so the later checks can tell which values the editor
    // changed and which it kept.
    ASSERT_TRUE(runSync(ManagedEventsService::updateSessionPolicy(created->id, true, {1, 2, 3, 4, 5}, "09:00",
                                                                  "17:00", {"Steam.exe"}, {})));
    // The session is read again because `created` was returned before the policy was set and does
    // not contain it.
    auto events = runSync(ManagedEventsService::listEvents(org->id));
    ASSERT_EQ(events.size(), 1u);

    makeWindow({"dark", QSize(1280, 720)});
    auto* page = open(events[0], org->name, org->enrollCode);
    EXPECT_EQ(page->blocked(), std::set<std::string>{"steam.exe"});
    click("Tab1");
    // Day 1 was on and is removed, day 6 was off and is added: 1 to 5 becomes 2 to 6, as the
    // stored days show below.
    click("Day1");
    click("Day6");
    typeApp(QStringLiteral("C:\\Games\\Minecraft\\Minecraft.EXE"));
    QTest::keyClicks(page->siteField()->edit(), QStringLiteral("https://www.YouTube.com/watch"));
    click("AddSite");
    click("AllDay");
    // A refused save: the message with Retry; the retry is slow, shows "Saving…" and then succeeds.
    server::TestControl::Switches refuse;
    refuse.times = 1;
    refuse.status = 500;
    server.test().set(refuse);
    click("SavePolicy");
    ASSERT_TRUE(waitSnack(QStringLiteral("Policy didn't save. Check your connection and try again.")));
    TavixButton* retry = nullptr;
    for (TavixSnackBar* s : window_->findChildren<TavixSnackBar*>())
        if (s->isVisible()) retry = s->actionButton();
    ASSERT_NE(retry, nullptr);
    server::TestControl::Switches slow;
    slow.times = 1;
    // The delay of 1.5 seconds keeps the request open long enough for the polling below to see the
    // "Saving…" label and the disabled button.
    slow.delayBeforeHeadMs = 1500;
    server.test().set(slow);
    QTest::mouseClick(retry, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            auto* save = find<TavixButton>("SavePolicy");
            return save && save->label() == QStringLiteral("Saving\u2026") && !save->isEnabled();
        },
        5000));
    ASSERT_TRUE(waitSnack(QStringLiteral("Session policy saved. Enrolled devices will sync shortly.")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return label("SavePolicy") == QStringLiteral("Save policy"); }, 5000));
    // Asks the server again instead of the page, so the check covers what was really stored.
    // Programs come back sorted and normalised, and a cleared schedule comes back as absent times.
    auto stored = runSync(ManagedEventsService::listEvents(org->id));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].blockedApps, (std::vector<std::string>{"minecraft.exe", "steam.exe"}));
    EXPECT_EQ(stored[0].blockedSites, std::vector<std::string>{"youtube.com"});
    EXPECT_EQ(stored[0].days, (std::vector<std::int64_t>{2, 3, 4, 5, 6}));
    EXPECT_EQ(stored[0].startTime, std::nullopt);
    EXPECT_EQ(stored[0].endTime, std::nullopt);
    EXPECT_TRUE(stored[0].enabled);
    dismissSnacks();

    // This computer joins the session with its code.
    click("Tab2");
    click("EnrollThisDevice");
    ASSERT_TRUE(waitSnack(QStringLiteral("This device joined Period 3.")));
    // Waits for both the page's device list and the provider: the next save picks its message by
    // this computer's enrolment, so it must not start while the provider is still busy.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->devices().size() == 1 && !state_->busy(); }, 20000));
    EXPECT_EQ(state_->orgId(), std::optional<std::string>(org->id));
    EXPECT_TRUE(present("DeviceRow"));
    dismissSnacks();

    // Saved while enrolled in the same organisation: applied to this device's blocking at once.
    click("Tab1");
    typeApp(QStringLiteral("roblox"));
    click("SavePolicy");
    ASSERT_TRUE(waitSnack(QStringLiteral("Session policy saved and applied to this device.")));
    // The provider's policy is what this computer itself applies; the new program has to be in it
    // right after the save, without waiting for a later sync.
    ASSERT_TRUE(state_->policy().has_value());
    const auto& apps = state_->policy()->blockedApps;
    EXPECT_NE(std::find(apps.begin(), apps.end(), "roblox.exe"), apps.end());
    dismissSnacks();

    // Another organisation's session: enrolling is refused on the page, and its save is not applied.
    router_->pop();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return !page_;
        },
        10000));
    auto* second = open(*foreign, other->name, other->enrollCode);
    click("Tab2");
    click("EnrollThisDevice");
    ASSERT_TRUE(waitSnack(QStringLiteral("This device belongs to another organization.")));
    // The refusal leaves the existing enrolment as it was: the provider still holds the first
    // organisation, and no device appears in the second one's list.
    EXPECT_EQ(state_->orgId(), std::optional<std::string>(org->id));
    EXPECT_TRUE(second->devices().empty());
    dismissSnacks();
    click("Tab1");
    click("SavePolicy");
    // The same save as before gives the other message here, because this computer is enrolled in a
    // different organisation from the one that owns the session.
    ASSERT_TRUE(waitSnack(QStringLiteral("Session policy saved. Enrolled devices will sync shortly.")));
    dismissSnacks();

    // Delete: cancelled (or dismissed) deletes nothing; confirmed, the page closes with true.
    click("DeleteSession");
    click("CancelDelete");
    settle([&] { return !present("DeleteDialog"); });
    EXPECT_EQ(runSync(ManagedEventsService::listEvents(other->id)).size(), 1u);
    click("DeleteSession");
    ASSERT_TRUE(find<QWidget>("DeleteDialog"));
    // Closing the dialog without pressing a button counts as cancelling, so the session must still
    // be on the server.
    ui::OverlayHost::close(find<QWidget>("DeleteDialog"));
    settle([&] { return !present("DeleteDialog"); });
    EXPECT_EQ(runSync(ManagedEventsService::listEvents(other->id)).size(), 1u);
    EXPECT_TRUE(page_);
    click("DeleteSession");
    click("ConfirmDelete");
    // Three layers are unpacked in order: the page has closed, it returned a result, and that
    // result is true. Reading the inner value before the first two checks would be invalid.
    ASSERT_TRUE(QTest::qWaitFor([&] { return closed_->has_value(); }, 20000));
    ASSERT_TRUE(closed_->value().has_value());
    EXPECT_EQ(closed_->value()->toBool(), true);
    EXPECT_TRUE(runSync(ManagedEventsService::listEvents(other->id)).empty());
    // The deletion must not reach the first organisation's session.
    EXPECT_EQ(runSync(ManagedEventsService::listEvents(org->id)).size(), 1u);
}

// Runs the same scenario once per theme and window size, with a server of its own each time, so
// the counts do not add up between cases.
class SessionPageShots : public SessionPageBase, public ::testing::TestWithParam<PageCase> {
  protected:
    void SetUp() override { setUpWorld(wallNow()); }
    void TearDown() override { tearDownWorld(); }
};

// Devices of every readiness, blocked attempts, and the three tabs on screen.
TEST_P(SessionPageShots, DevicesAnalyticsAndTheThreeTabs) {
    testsupport::TestServer server(testsupport::Storage::Sqlite);
    testsupport::HttpsClient raw(server.url(), server.caFile());
    const auto account = testsupport::createAccount(server, raw, "shots-admin@example.com");
    Side admin(server, account, "shots-admin");
    ManagedModeService::useClient(admin.client.get());
    auto org = runSync(ManagedModeService::createOrganization("Riverside <b>School</b>"));
    ASSERT_TRUE(org);
    auto created = runSync(ManagedEventsService::createEvent(org->id, "Period 3 \u2013 Algebra final exam",
                                                             DateTime::utc(2026, 12, 14, 8, 0),
                                                             DateTime::utc(2026, 12, 19, 17, 0)));
    ASSERT_TRUE(created);
    ASSERT_TRUE(runSync(ManagedEventsService::updateSessionPolicy(
        created->id, true, {1, 2, 3, 4, 5}, "08:30", "15:45",
        {"steam.exe", "discord.exe", "minecraft.exe", "roblox.exe", "epicgameslauncher.exe", "spotify.exe"},
        {"youtube.com", "reddit.com", "tiktok.com"})));

    // Devices: enrolled now (readiness never reported), then heartbeats at chosen times.
    const DateTime base = wallNow();
    // An account holds one seat per organisation: each device is a member account of its own.
    std::map<std::string, std::string> ids;
    // The map owns the members' clients. useClient takes a bare pointer, so they are kept here
    // until the end of the test and used again for heartbeats and reports.
    std::map<std::string, std::unique_ptr<Side>> members;
    for (const char* name :
         {"Library-PC-01", "Library-PC-02", "Lab-Laptop-07", "Front-Desk", "Edge-179", "Edge-180"}) {
        const std::string lower = QString::fromUtf8(name).toLower().toStdString();
        const auto memberAccount = testsupport::createAccount(server, raw, lower + "@example.com");
        auto& member = members[name] = std::make_unique<Side>(server, memberAccount, lower);
        ManagedModeService::useClient(member->client.get());
        // As on the page, the organisation's code is used when the session has none of its own.
        const std::string code = created->enrollCode.empty() ? org->enrollCode : created->enrollCode;
        auto r = runSync(ManagedModeService::enrollDevice(code, name, created->id));
        ASSERT_TRUE(r) << name;
        ids[name] = r->at("deviceId");
    }
    // The moment at which the page will be looked at, 100 seconds after the start. Library-PC-01
    // gets no heartbeat after enrolling, so it was last seen about 100 seconds earlier: still
    // online, with readiness never reported.
    const DateTime display = base.plusSeconds(100);
    // Sets the clock back from the display time and sends a heartbeat under the device's own
    // account. For 30 seconds that is base plus 70; for 240 it is base minus 140, before the
    // enrolment, and the expected offline status needs that older time to replace the newer one.
    auto touch = [&](const char* name, int secondsBefore, bool ready) {
        env_->clock.set(display.plusSeconds(-secondsBefore));
        ManagedModeService::useClient(members[name]->client.get());
        runSync(ManagedModeService::touchDevice(ids[name], ready));
    };
    touch("Library-PC-02", 30, true);
    touch("Lab-Laptop-07", 60, false);
    touch("Front-Desk", 240, true);
    touch("Edge-179", 179, true);
    touch("Edge-180", 180, true);
    env_->clock.set(base);
    ManagedModeService::useClient(members["Library-PC-02"]->client.get());
    // Three attempts on steam.exe here and one from the laptop make 4, and the laptop's
    // discord.exe makes 5 in all; the metrics and the most-blocked chips below rest on these
    // numbers.
    for (int i = 0; i < 3; ++i)
        runSync(ManagedModeService::reportEvent(org->id, ids["Library-PC-02"], "steam.exe", std::nullopt,
                                                {created->id}));
    ManagedModeService::useClient(members["Lab-Laptop-07"]->client.get());
    runSync(ManagedModeService::reportEvent(org->id, ids["Lab-Laptop-07"], "discord.exe", std::nullopt,
                                            {created->id}));
    runSync(ManagedModeService::reportEvent(org->id, ids["Lab-Laptop-07"], "steam.exe", std::nullopt,
                                            {created->id}));
    // The clock is set to the display time before the page opens, because online status is worked
    // out against the current time. The admin client is restored as well, since the members'
    // clients were in use until now.
    env_->clock.set(display);
    ManagedModeService::useClient(admin.client.get());

    auto events = runSync(ManagedEventsService::listEvents(org->id));
    ASSERT_EQ(events.size(), 1u);
    makeWindow(GetParam());
    auto* page = open(events[0], org->name, org->enrollCode);
    ASSERT_EQ(page->devices().size(), 6u);
    // Online: PC-01 (enrolled ~100 s ago), PC-02, the laptop, Edge-179.
    EXPECT_EQ(page->onlineCount(), 4);
    EXPECT_EQ(page->header()->subtitleText()->text(), QStringLiteral("4 of 6 devices present"));
    EXPECT_EQ(text("PresentText"), QStringLiteral("/ 6 devices present"));
    EXPECT_EQ(text("DatesValue"), QStringLiteral("Mon, Dec 14 \u2013 Sat, Dec 19"));
    EXPECT_EQ(text("ScheduleValue"), QStringLiteral("8:30 AM \u2013 3:45 PM"));
    EXPECT_EQ(text("SitesValue"), QStringLiteral("3 blocked"));
    auto* summaryChips = find<QWidget>("SummaryChips");
    ASSERT_NE(summaryChips, nullptr);
    // Nine entries are blocked, six programs and three sites, but the summary shows eight chips.
    EXPECT_EQ(summaryChips->findChildren<QAbstractButton*>(QStringLiteral("Chip")).size(), 8);
    expectFits("overview");
    shot("session_overview");

    click("Tab1");
    EXPECT_EQ(label("PickApps"), QStringLiteral("Edit list"));
    {
        auto* actions = find<QWidget>("PolicyActions");
        ASSERT_NE(actions, nullptr);
        auto* save = find("SavePolicy");
        auto* flier = find("PrintFlier");
        ASSERT_TRUE(save && flier);
        // The two buttons share the row equally, with one pixel allowed for rounding an odd width,
        // and together they must fill at least nine tenths of it.
        EXPECT_LE(std::abs(save->width() - flier->width()), 1);
        EXPECT_GE(save->width() + flier->width(), actions->width() * 9 / 10);
    }
    expectFits("policy");
    shot("session_policy");
    shotEnd("session_policy_end");

    click("Tab2");
    std::map<QString, std::pair<QString, QString>> rows;  // name -> (icon status, subtitle)
    // The rows are collected by their accessible name, so the comparison does not depend on the
    // order in which the devices are listed.
    for (QWidget* row : window_->findChildren<QWidget*>(QStringLiteral("DeviceRow"))) {
        if (!row->isVisible()) continue;
        auto* icon = row->findChild<ui::IconView*>(QStringLiteral("DeviceIcon"));
        auto* status = row->findChild<ui::PlainText*>(QStringLiteral("DeviceStatus"));
        ASSERT_TRUE(icon && status);
        rows[row->accessibleName()] = {icon->property("status").toString(), status->text()};
    }
    // The icon and the text follow different rules. Lab-Laptop-07 was seen 60 seconds ago and
    // counts as online, yet its icon is a warning because it reported not ready; Library-PC-01 has
    // the online icon although its readiness is unknown.
    const std::map<QString, std::pair<QString, QString>> expected = {
        {"Library-PC-01", {"online", "windows \u00b7 Readiness not reported"}},
        {"Library-PC-02", {"online", "windows \u00b7 Online and ready"}},
        {"Lab-Laptop-07", {"warning", "windows \u00b7 Permission required"}},
        {"Front-Desk", {"offline", "windows \u00b7 Ready \u00b7 Offline"}},
        {"Edge-179", {"online", "windows \u00b7 Online and ready"}},
        {"Edge-180", {"offline", "windows \u00b7 Ready \u00b7 Offline"}},
    };
    EXPECT_EQ(rows, expected);
    QStringList metrics;
    QColor needTint;
    for (auto* m : window_->findChildren<managedkit::Pill*>(QStringLiteral("Metric"))) {
        if (!m->isVisible()) continue;
        metrics << m->text();
        if (m->text().endsWith(QLatin1String("Need permission"))) needTint = m->tint();
    }
    // Ready counts devices that reported ready whether or not they are online: PC-02, Front-Desk
    // and both Edge devices. Library-PC-01 reported nothing and is in neither group, so 4 ready
    // and 1 needing permission add up to 5 of the 6 enrolled.
    EXPECT_EQ(metrics,
              (QStringList{"6 Enrolled", "4 Online", "4 Ready", "1 Need permission", "5 Blocked attempts"}));
    EXPECT_EQ(needTint, QColor(0xFFF5A623u));
    QStringList top;
    if (auto* most = find<QWidget>("MostBlocked"))
        for (auto* c : most->findChildren<QAbstractButton*>(QStringLiteral("Chip"))) top << c->text();
    // Ordered by number of attempts, highest first, with the count after the dot.
    EXPECT_EQ(top, (QStringList{"steam.exe \u00b7 4", "discord.exe \u00b7 1"}));
    expectFits("devices");
    shot("session_devices");
    shotEnd("session_devices_end");
    // Applies to the 390 pixel cases, where text and code are stacked; the wide layout is not
    // checked here.
    if (GetParam().size.width() < 600) {
        auto* pair = find<QWidget>("EnrollPair");
        auto* qr = find<QWidget>("SessionQr");
        ASSERT_TRUE(pair && qr);
        EXPECT_GT(qr->y(), 0);  // below the text
    }

    click("DeleteSession");
    ASSERT_TRUE(find<QWidget>("DeleteDialog"));
    shot("session_delete_dialog");
    // The dialog is cancelled so that the session and its page remain for the time picker picture
    // that follows.
    click("CancelDelete");
    click("Tab1");
    click("FromTime");
    ASSERT_TRUE(find<TimePickerSheet>("TimePicker"));
    shot("session_time_picker");
    ui::OverlayHost::close(find<QWidget>("TimePicker"));
    settle();
}

// Names the cases by theme and width, for example light_1280 or dark_390. GoogleTest requires
// these suffixes to be unique and made of letters, digits and underscores, so two cases with the
// same theme and width but another height would clash.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SessionPageShots,
    ::testing::Values(PageCase{"light", QSize(1280, 720)}, PageCase{"dark", QSize(1280, 720)},
                      PageCase{"light", QSize(390, 844)}, PageCase{"dark", QSize(390, 844)}),
    [](const auto& info) {
        return std::string(info.param.theme) + "_" + std::to_string(info.param.size.width());
    });

}  // namespace
}  // namespace tavix
