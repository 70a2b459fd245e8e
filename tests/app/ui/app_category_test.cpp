// The app categories offscreen through the app's router with the real stores: the four category
// pages, adding and removing apps and sites, the adult-sites switch behind its hold, the category
// cards of the rules screen with the protected never-allowed list, the executable picker and the
// blocked-apps overview.
#include <gtest/gtest.h>

#include <QDir>
#include <QTest>

#include "app/providers/user_provider.h"
#include "app/screens/rules/app_category_screen.h"
#include "app/screens/settings/blocked_apps_overview.h"
#include "app/screens/rules/category_cards.h"
#include "app/screens/common/exe_picker.h"
#include "app/screens/common/program_picker.h"
#include "app/screens/rules/rules_screen.h"
#include "app/screens/common/sheet_kit.h"
#include "app/widgets/hold_buttons.h"
#include "app/widgets/obsidian_scaffold.h"
#include "app/widgets/text_field.h"
#include "engine/ui/overlay_host.h"
#include "engine/ui/plain_text.h"
#include "rule_flow_support.h"
#include "shell_world.h"
#include "tests/support/screen_window.h"

namespace tavix::shelltest {
namespace {

using namespace std::chrono_literals;
using ruletest::AppsChannel;

// Drives the app category pages, their sheets, the executable picker and the blocked-apps overview
// through a real window, with a fake channel supplying the installed programs. This fixture loads
// the user and the rules, connects the rule flow and installs the overlay host before a test opens
// a route. The tests then click widgets and wait, since changes reach the user provider, the
// stores and the screen asynchronously. Its destructor closes overlays and lets background work
// finish while the window and stores still exist. The parameterised suites at the end use the same
// fixture to save screenshots.
struct Categories {
    ShellWorld world{{390, 844}, true};
    std::unique_ptr<AppsChannel> channel = std::make_unique<AppsChannel>();
    Categories(QSize size = {390, 844}) {
        world.resize(size.width(), size.height());
        // Four programs cover the naming cases: proper names, a lower-case one, and notes.exe with
        // an empty name. Expected orders and counts in several tests depend on this exact list.
        channel->installed = {{{"packageName", "zoom.exe"}, {"name", "Zoom"}, {"iconBase64", ""}},
                              {{"packageName", "discord.exe"}, {"name", "discord"}, {"iconBase64", ""}},
                              {{"packageName", "game.exe"}, {"name", "Game"}, {"iconBase64", ""}},
                              {{"packageName", "notes.exe"}, {"name", ""}, {"iconBase64", ""}}};
        // Only game.exe has usage today: 1500 seconds, or 25 minutes.
        channel->usageJson = R"({"game.exe":{"opens":2,"seconds":1500}})";
        world.env.service.setState(platform::ServiceState::Running);
        testsupport::runSync(UserProvider::instance().loadUser(*world.env.storage));
        testsupport::runSync(world.rules->init());
        // The rule flow gets a bare pointer to this fixture's rules, so the destructor must clear
        // it before they go away.
        RuleFlow::setEnvironmentForTests(world.rules.get(), [] { return std::string("balanced"); });
        ui::OverlayHost::install(world.window.get());
        // The decoded icons are read through static functions, so without this reset a test could
        // find icons that an earlier one had decoded.
        AppCategoryCards::resetDecodedIconsForTests();
    }
    // The order matters. Overlays are dismissed first so that what waits on them can finish, then
    // the rules and the user provider get up to 20 seconds each to drain their work. Only then are
    // the rule environment and the authentication hooks put back. The members are destroyed after
    // this body, so that work still has its window and stores.
    ~Categories() {
        if (auto* host = ui::OverlayHost::of(world.window.get())) host->dismissAll();
        settle();
        testsupport::runUntil([this] { return world.rules->backgroundWork() == 0; }, 20s);
        testsupport::runUntil([] { return UserProvider::instance().backgroundWork() == 0; }, 20s);
        RuleFlow::setEnvironmentForTests(nullptr, nullptr);
        LocalAuthentication::instance() = saved;
    }
    // Returns null when the page does not appear, so callers assert on the result. A load that
    // runs past 10 seconds is not reported here; it shows up in the caller's later checks.
    AppCategoryScreen* open(const QString& route) {
        world.go(route);
        auto* screen = world.waitShown<AppCategoryScreen>();
        if (screen) testsupport::runUntil([&] { return screen->loaded(); }, 10s);
        settle();
        return screen;
    }
    const UserModel& user() const { return UserProvider::instance().user(); }
    // Member initialisers run before the constructor body and before any test code, so this copy
    // holds the hooks as they were before a test replaced them.
    LocalAuthentication saved = LocalAuthentication::instance();
};

// Clicks the middle of the widget and lets the result settle. A failed assertion returns only from
// this helper: with a null widget the failure is recorded and the calling test carries on.
void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2));
    settle();
}

TEST(AppCategories, EachRouteOpensItsKind) {
    Categories c;
    struct Case {
        QString route;
        AppCategoryKind kind;
        QString title;
        QRgb colour;
    };
    // Colours are written as ARGB with full alpha. Distracting and always allowed share one
    // colour, so the colour alone does not tell the kinds apart.
    const Case cases[] = {
        {"/apps/distracting", AppCategoryKind::distracting, "Distracting", 0xFFFF6A3D},
        {"/apps/friction", AppCategoryKind::friction, "Friction delayed", 0xFF2ECC71},
        {"/apps/always-allowed", AppCategoryKind::alwaysAllowed, "Always allowed", 0xFFFF6A3D},
        {"/apps/never-allowed", AppCategoryKind::neverAllowed, "Never allowed", 0xFFC0392B},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.route.toStdString());
        // The routes are opened one after another in the same window, so the kind check also shows
        // that the previous category's page was really replaced.
        auto* screen = c.open(k.route);
        ASSERT_NE(screen, nullptr);
        EXPECT_EQ(screen->kind(), k.kind);
        EXPECT_EQ(screen->page()->header()->titleText()->text(), k.title);
        EXPECT_EQ(appCategoryMeta(k.kind).colour.rgba(), k.colour);
        // The adult-sites switch exists on the never-allowed page only; elsewhere the accessor
        // gives null.
        EXPECT_EQ(screen->adultSwitch() != nullptr, k.kind == AppCategoryKind::neverAllowed);
    }
    EXPECT_EQ(appCategoryKindName(AppCategoryKind::alwaysAllowed), "AppCategoryKind.alwaysAllowed");
}

TEST(AppCategories, AddAppsThenRemoveOneThroughTheSheets) {
    Categories c;
    // An always-allowed app is never offered for the friction list.
    {
        UserModel u = c.user();
        testsupport::runSync(UserProvider::instance().updateAlwaysAllowedApps({"zoom.exe"}, *c.world.env.storage));
    }
    auto* screen = c.open("/apps/friction");
    ASSERT_NE(screen, nullptr);
    click(screen->addTile());
    auto* sheet = c.world.waitShown<AddCategorySheet>();
    ASSERT_NE(sheet, nullptr);
    // zoom.exe is missing because it is always allowed. notes.exe has no installed name and stands
    // first, although "notes" would sort after "Game".
    EXPECT_EQ(sheet->shownApps(), (std::vector<std::string>{"notes.exe", "discord.exe", "game.exe"}));
    // With nothing ticked there is nothing to commit, so the button is hidden. Its label then
    // follows the number of ticked rows, with the singular for one.
    EXPECT_FALSE(sheet->commitButton()->isVisible());
    click(sheet->rowFor("game.exe"));
    EXPECT_EQ(sheet->commitButton()->label(), "Add 1 app");
    // Ticked after game.exe, yet it comes first in the saved list checked below, which shows that
    // the order of ticking plays no part.
    click(sheet->rowFor("discord.exe"));
    EXPECT_EQ(sheet->commitButton()->label(), "Add 2 apps");
    click(sheet->commitButton());
    // The click only starts the update, so the test waits for the user model to hold both apps
    // before it reads them by index.
    ASSERT_TRUE(testsupport::runUntil([&] { return c.user().frictionApps.size() == 2; }, 10s));
    // In the candidates' order, each with the 10 s delay; the store holds the same.
    EXPECT_EQ(c.user().frictionApps[0], (DistractingApp{"discord", "discord.exe", 10}));
    EXPECT_EQ(c.user().frictionApps[1], (DistractingApp{"Game", "game.exe", 10}));
    // The raw stored JSON is searched as well, so an update that changed only the model in memory
    // would not pass.
    EXPECT_NE(c.world.env.storage->frictionAppsJson().find("game.exe"), std::string::npos);
    testsupport::runUntil([&] { return c.world.shown<AddCategorySheet>() == nullptr; }, 10s);
    EXPECT_EQ(c.world.shown<AddCategorySheet>(), nullptr);

    // The page follows the user model with a delay of its own, hence a second wait, on its member
    // list.
    settle([&] { return screen->members().size() == 2; });
    ASSERT_EQ(screen->members().size(), 2u);
    EXPECT_EQ(screen->members()[0].name, "discord");  // ordered by lower-cased name
    EXPECT_EQ(screen->usageLabel("game.exe"), usageToday(1500));
    // The remove button is found by the shown name, while the usage label above is looked up by
    // the program's id.
    click(screen->removeButtonFor("Game"));
    ASSERT_TRUE(testsupport::runUntil([&] { return c.user().frictionApps.size() == 1; }, 10s));
    EXPECT_EQ(c.user().frictionApps[0].packageName, "discord.exe");
    EXPECT_EQ(c.world.env.storage->frictionAppsJson().find("game.exe"), std::string::npos);
}

TEST(AppCategories, SitesAreNormalisedAndAnInvalidOneCannotBeAdded) {
    Categories c;
    auto* screen = c.open("/apps/distracting");
    ASSERT_NE(screen, nullptr);
    click(screen->addTile());
    auto* sheet = c.world.waitShown<AddCategorySheet>();
    ASSERT_NE(sheet, nullptr);
    sheet->setWebsitesTab(true);
    settle();
    // Opens a second sheet for typing a site. The first one is read again further down for its
    // list of added sites.
    click(sheet->addManuallyTile());
    auto* site = c.world.waitShown<AddWebsiteSheet>();
    ASSERT_NE(site, nullptr);
    // Three ways to be invalid: empty, a space inside the name, and a single label with no dot.
    for (const char* bad : {"", "you tube.com", "localhost"}) {
        site->field()->setText(QString::fromLatin1(bad));
        EXPECT_FALSE(site->addButton()->isEnabled()) << bad;
    }
    site->field()->setText(QStringLiteral("HTTPS://Www.Example.com/path?q=1"));
    EXPECT_TRUE(site->addButton()->isEnabled());
    click(site->addButton());
    ASSERT_TRUE(testsupport::runUntil([&] { return c.user().distractingSites.size() == 1; }, 10s));
    EXPECT_EQ(c.user().distractingSites[0], "example.com");
    // The add sheet updates its own list of added sites after the user model has changed, so it
    // gets its own wait.
    settle([&] { return sheet->addedSites().size() == 1; });
    EXPECT_EQ(sheet->addedSites(), std::vector<std::string>{"example.com"});
    // Adding it again keeps one entry (moved to the end).
    testsupport::runSync(screen->addSites({"news.org", "EXAMPLE.com"}));
    // "EXAMPLE.com" normalises to the entry already stored. That one is dropped and the new one
    // appended after news.org, so the list has two entries, not three.
    EXPECT_EQ(c.user().distractingSites, (std::vector<std::string>{"news.org", "example.com"}));
    click(screen->removeButtonFor("news.org"));
    ASSERT_TRUE(testsupport::runUntil([&] { return c.user().distractingSites.size() == 1; }, 10s));
}

TEST(AppCategories, TurningAdultSitesOffNeedsTheHoldAndCancellingWritesNothing) {
    ruletest::ManualTickers tickers;  // outlives the hold button
    Categories c;
    testsupport::runSync(UserProvider::instance().updateBlockAdultSites(true, *c.world.env.storage));
    auto* screen = c.open("/apps/never-allowed");
    ASSERT_NE(screen, nullptr);
    ASSERT_NE(screen->adultSwitch(), nullptr);
    EXPECT_TRUE(screen->adultSwitch()->isChecked());
    // The number of category pushes so far. Cancelling must leave it unchanged, which shows that
    // nothing was sent to the platform side either.
    const int pushes = c.channel->count("syncAppCategories");

    click(screen->adultSwitch());
    // The button appears some time after the click, so the polling predicate itself stores what it
    // finds. After 10 seconds without a match the lambda returns null and the assertion below
    // stops the test.
    auto* cancel = [&]() -> QAbstractButton* {
        QAbstractButton* b = nullptr;
        testsupport::runUntil([&] { return (b = ruletest::buttonNamed(c.world.window.get(), "Cancel")) != nullptr; }, 10s);
        return b;
    }();
    ASSERT_NE(cancel, nullptr);
    EXPECT_TRUE(screen->adultSwitch()->isChecked());  // stays on while asking
    click(cancel);
    settle();
    // A cancelled request is checked in three places: the provider's state, the stored setting and
    // the count of platform pushes.
    EXPECT_TRUE(UserProvider::instance().adultSitesBlockedHere());
    EXPECT_TRUE(c.world.env.storage->blockAdultSitesOnDesktop());
    EXPECT_EQ(c.channel->count("syncAppCategories"), pushes);

    // A short press does nothing; the full hold allows.
    click(screen->adultSwitch());
    QAbstractButton* hold = nullptr;
    ASSERT_TRUE(testsupport::runUntil(
        [&] { return (hold = ruletest::buttonNamed(c.world.window.get(), "Hold to allow")) != nullptr; }, 10s));
    QTest::mousePress(hold, Qt::LeftButton, {}, hold->rect().center());
    // Time for the hold button moves only through these tickers. 500 is too short, and the further
    // 1200 after the release must not count: together they would pass the 1150 that is enough in
    // the second hold.
    tickers.advance(500);
    QTest::mouseRelease(hold, Qt::LeftButton, {}, hold->rect().center());
    tickers.advance(1200);
    settle();
    EXPECT_TRUE(UserProvider::instance().adultSitesBlockedHere());
    // The same button is held again, this time long enough. The release comes after the hold has
    // completed, so it no longer cancels anything.
    QTest::mousePress(hold, Qt::LeftButton, {}, hold->rect().center());
    tickers.advance(1150);
    QTest::mouseRelease(hold, Qt::LeftButton, {}, hold->rect().center());
    ASSERT_TRUE(testsupport::runUntil([] { return !UserProvider::instance().adultSitesBlockedHere(); }, 10s));
    EXPECT_FALSE(c.world.env.storage->blockAdultSitesOnDesktop());
    // The switch is fetched again on each poll and checked for null, so the wait does not lean on
    // a pointer taken before the change.
    settle([&] { return screen->adultSwitch() && !screen->adultSwitch()->isChecked(); });
    EXPECT_FALSE(screen->adultSwitch()->isChecked());
    // Switching on writes at once.
    click(screen->adultSwitch());
    ASSERT_TRUE(testsupport::runUntil([] { return UserProvider::instance().adultSitesBlockedHere(); }, 10s));
}

TEST(AppCategories, MembersKeepOnlyThisPlatformsAppsAndTheAddSheetWaitsForTheLoad) {
    Categories c;
    // Three stored entries: a phone app's id, a program in mixed case and an installed one. The
    // page shows only the two programs, and "Game.EXE" keeps its stored spelling.
    testsupport::runSync(UserProvider::instance().updateNeverAllowedApps({"com.phone.app", "Game.EXE", "zoom.exe"},
                                                                         *c.world.env.storage));
    auto* screen = c.open("/apps/never-allowed");
    ASSERT_NE(screen, nullptr);
    const auto members = screen->members();
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].id, "Game.EXE");
    EXPECT_EQ(members[1].name, "Zoom");  // the installed app's name
    // Removing one keeps the phone's entry in the stored list.
    click(screen->removeButtonFor("Zoom"));
    // Down from three stored entries to two. Writing back the page's visible members instead of
    // editing the stored list would leave one and lose the phone's entry.
    ASSERT_TRUE(testsupport::runUntil([&] { return c.user().neverAllowedApps.size() == 2; }, 10s));
    EXPECT_EQ(c.user().neverAllowedApps, (std::vector<std::string>{"com.phone.app", "Game.EXE"}));
}

// Whether the image holds a 16 x 16 block of pure black: a widget that paints nothing (a
// translucent child, a scroll area's bare viewport) shows as such in a grab; the themes never do.
bool hasUnpaintedBlock(const QImage& shot) {
    // In this format a pixel is one 32-bit value, which the cast of each scan line to QRgb relies
    // on.
    const QImage img = shot.convertToFormat(QImage::Format_RGB32);
    // Blocks start every 8 pixels and so overlap by half. A black square of 23 pixels or more
    // always contains a sampled block, while one of exactly 16 can fall between them. At 1280 x
    // 720 the samples reach both far edges.
    for (int y = 0; y + 16 <= img.height(); y += 8)
        for (int x = 0; x + 16 <= img.width(); x += 8) {
            bool black = true;
            for (int dy = 0; dy < 16 && black; ++dy) {
                const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y + dy));
                // The mask drops the alpha byte, so 0xFF000000 counts as black. The flag ends both
                // inner loops at the first pixel of another colour.
                for (int dx = 0; dx < 16 && black; ++dx) black = (line[x + dx] & 0xFFFFFF) == 0;
            }
            if (black) return true;
        }
    return false;
}

// On a desktop window the add sheet keeps a short list's rows at their own height at the top, and
// neither the sheet nor the page behind it shows an unpainted area.
TEST(AppCategories, DesktopAddSheetKeepsRowsAtTheirHeightOverAPaintedPage) {
    Categories c({1280, 720});
    Theme::apply(c.world.window.get(), AppTheme::lightTheme());
    ui::MediaInfo::instance().watchWindow(c.world.window.get());
    ui::MediaInfo::broadcast(c.world.window.get());
    // game.exe is on the list already, so the sheet offers three of the four installed programs: a
    // list too short to fill the sheet.
    testsupport::runSync(UserProvider::instance().updateFrictionApps({{"Game", "game.exe", 10}},
                                                                     *c.world.env.storage));
    auto* screen = c.open("/apps/friction");
    ASSERT_NE(screen, nullptr);
    EXPECT_FALSE(hasUnpaintedBlock(c.world.window->grab().toImage())) << "category page";
    click(screen->addTile());
    auto* sheet = c.world.waitShown<AddCategorySheet>();
    ASSERT_NE(sheet, nullptr);
    settle();
    const auto ids = sheet->shownApps();
    ASSERT_EQ(ids.size(), 3u);
    // No row has been seen yet, so the first one is not checked for a gap.
    int previousBottom = -1;
    for (const auto& id : ids) {
        QAbstractButton* row = sheet->rowFor(id);
        ASSERT_NE(row, nullptr) << id;
        // A layout that shared the sheet's spare height among three rows would make them taller
        // than their size hint.
        EXPECT_LE(row->height(), row->sizeHint().height()) << id;
        if (previousBottom >= 0) {
            EXPECT_LE(row->y() - previousBottom, 1) << id;  // no gaps between rows
        }
        // For example, a row at y 100 that is 50 high ends at 150, and the next may start at 151
        // at the latest.
        previousBottom = row->y() + row->height();
    }
    EXPECT_FALSE(hasUnpaintedBlock(c.world.window->grab().toImage())) << "add sheet";
}

TEST(AppCategories, CardModelsCountAppsAndSites) {
    UserModel u;
    u.distractingSites = {"a.com", "b.com"};
    u.frictionApps = {{"A", "a.exe", 10}, {"B", "b.exe", 10}, {"C", "c.exe", 10},
                      {"D", "d.exe", 10}, {"E", "e.exe", 10}, {"P", "com.phone", 10}};
    u.frictionSites = {"x.com"};
    u.alwaysAllowedSites = {"one.com"};
    u.neverAllowedApps = {"x.exe"};
    // The order is fixed: distracting, friction, always allowed, never allowed. The indexes below
    // rely on it.
    const auto cards = categoryCardModels(u);
    ASSERT_EQ(cards.size(), 4u);
    EXPECT_TRUE(cards[0].placeholder);
    EXPECT_EQ(cards[0].subtitle(), "Click to pick");
    // The total counts sites too: no apps and two sites give 2, even though the card still asks
    // for a pick.
    EXPECT_EQ(cards[0].total(), 2);
    EXPECT_EQ(cards[1].apps.size(), 5u);  // the phone's id is not counted
    // Five programs and one site. The subtitle says "apps" for both, and in the same way a single
    // site reads "1 app" on the next card.
    EXPECT_EQ(cards[1].subtitle(), "6 apps");
    EXPECT_EQ(cards[2].subtitle(), "1 app");
    // The never-allowed card gives away neither names nor a count, though one app is set.
    EXPECT_EQ(cards[3].subtitle(), "Hidden");
    UserModel empty;
    EXPECT_EQ(categoryCardModels(empty)[1].subtitle(), "None yet");

    const auto decoded = decodeIconBatch({{"a.exe", QByteArray("PNGDATA").toBase64().toStdString()},
                                          {"b.exe", "***not base64***"}});
    // The entry that is not valid Base64 is left out and does not spoil the rest of the batch.
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded.at("a.exe"), QByteArray("PNGDATA"));
}

TEST(AppCategories, RulesScreenCardsOpenTheirPagesAndTheNeverAllowedListAsksFirst) {
    Categories c;
    int prompts = 0;
    bool answer = false;
    LocalAuthentication::instance().isSupported = []() -> QCoro::Task<bool> { co_return true; };
    // Captures by reference, so the value that "answer" has when a prompt runs decides it. The
    // test turns it to true later without installing a new hook.
    LocalAuthentication::instance().authenticate = [&](QString reason) -> QCoro::Task<bool> {
        ++prompts;
        EXPECT_EQ(reason, "Unlock your Never-allowed list");
        co_return answer;
    };
    FocusRule rule;
    rule.id = "r";
    rule.name = "Evenings";
    rule.startMinutes = 18 * 60;
    rule.endMinutes = 22 * 60;
    rule.apps = {"game.exe"};
    testsupport::runSync(c.world.rules->addRule(rule));
    c.world.go("/rules");
    auto* cards = c.world.waitShown<AppCategoryCards>();
    ASSERT_NE(cards, nullptr);
    EXPECT_FALSE(cards->wide());
    // Icons are decoded in the background. Waiting here makes the count of started loads below
    // meaningful.
    ASSERT_TRUE(testsupport::runUntil([] { return AppCategoryCards::decodedIcons().has_value(); }, 10s));
    EXPECT_EQ(AppCategoryCards::loadsStarted(), 1);

    click(cards->card("Never allowed"));
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(c.world.shown<AppCategoryScreen>(), nullptr);  // a cancelled prompt leaves the rules screen

    answer = true;
    // The cards are looked up again instead of reusing the old pointer, since the page may have
    // been rebuilt in the meantime.
    cards = c.world.waitShown<AppCategoryCards>();
    click(cards->card("Never allowed"));
    auto* screen = c.world.waitShown<AppCategoryScreen>();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->kind(), AppCategoryKind::neverAllowed);
    click(ruletest::buttonNamed(screen, "Back"));
    ASSERT_TRUE(testsupport::runUntil([&] { return c.world.shown<AppCategoryScreen>() == nullptr; }, 10s));

    // Without local authentication the list opens at once; other cards never ask.
    LocalAuthentication::instance().isSupported = []() -> QCoro::Task<bool> { co_return false; };
    cards = c.world.waitShown<AppCategoryCards>();
    click(cards->card("Friction delayed"));
    screen = c.world.waitShown<AppCategoryScreen>();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->kind(), AppCategoryKind::friction);
    // Two prompts in all, one refused and one accepted; opening the friction card added none.
    EXPECT_EQ(prompts, 2);
    EXPECT_EQ(AppCategoryCards::loadsStarted(), 1);  // later card views start no second load
}

TEST(ExePicker, ExecutableNamesOfInstalledAndTypedPrograms) {
    // The input is optional because an installed entry may carry no program name at all, which
    // must give an empty result.
    struct Case {
        std::optional<std::string> in;
        std::string out;
    };
    // Paths are cut to the file name, case is lowered and spaces are trimmed. A name without
    // ".exe" gives nothing here. Installer names are dropped by how they begin or end:
    // "appsetup.exe" and "discordupdate.exe" go, while "setup64.exe" and "updater.exe" stay.
    const Case installed[] = {
        {std::string("C:\\Program Files\\Tool\\Tool.EXE"), "tool.exe"},
        {std::string("tool"), ""},
        {std::string("unins000.exe"), ""},
        {std::string("uninstall.exe"), ""},
        {std::string("appsetup.exe"), ""},
        {std::string("discordupdate.exe"), ""},
        {std::string("setup64.exe"), "setup64.exe"},
        {std::string("updater.exe"), "updater.exe"},
        {std::string("/usr/bin/vlc.exe "), "vlc.exe"},
        {std::nullopt, ""},
    };
    for (const Case& k : installed) EXPECT_EQ(BlockedExePicker::exeName(k.in), k.out) << k.in.value_or("<none>");
    // Typed names are treated more leniently: a missing ".exe" is added, so "Game" gives
    // "game.exe", where an installed entry called "tool" gives nothing. Characters such as "|" and
    // ";" still make the whole name invalid.
    const std::pair<const char*, const char*> typed[] = {
        {"Game", "game.exe"},
        {"game.exe   ", "game.exe"},
        {"   ", ""},
        {"C:\\Games\\Big Game", "big game.exe"},  // reduced to the program's own name
        {"bad|name", ""},
        {"a;b.exe", ""},
    };
    for (const auto& [in, out] : typed) EXPECT_EQ(BlockedExePicker::typedExeName(QString::fromUtf8(in)), out) << in;
}

// The rows shown now: (title, caption).
using PickerRows = std::vector<std::pair<QString, QString>>;
// Reads each row's accessible name and description, so a check on the rows also covers what a
// screen reader is given.
PickerRows pickerRows(const ProgramPicker* picker) {
    PickerRows out;
    for (const QAbstractButton* r : picker->rows()) out.emplace_back(r->accessibleName(), r->accessibleDescription());
    return out;
}

// Whether the picker shows a line with this text.
bool showsLine(const ProgramPicker* picker, const std::string& text) {
    // Visibility is judged relative to the picker, so hidden lines are skipped whether or not the
    // picker's own parents are on screen.
    for (const KitText* t : picker->findChildren<KitText*>())
        if (t->isVisibleTo(picker) && t->text().toStdString() == text) return true;
    return false;
}

TEST(ExePicker, ListsInstalledProgramsSearchesAndReturnsThePickOnDone) {
    Categories c;
    // Steam appears twice, differing only in case, and must be listed once under the first entry's
    // name. unins000.exe is filtered out, and the blank name of blender.exe falls back to
    // "blender".
    c.channel->installed = {{{"packageName", "chrome.exe"}, {"name", "Google Chrome"}},
                            {{"packageName", "steam.exe"}, {"name", "Steam"}},
                            {{"packageName", "STEAM.EXE"}, {"name", "Steam again"}},
                            {{"packageName", "unins000.exe"}, {"name", "Uninstall"}},
                            {{"packageName", "blender.exe"}, {"name", " "}}};
    // Two levels of optional tell three states apart: no outer value means the picker is still
    // open, an empty inner one that it was dismissed, and a list that Done was pressed.
    std::optional<std::optional<std::vector<std::string>>> result;
    // The lambda keeps a name because the coroutine reaches its captures through the closure, and
    // it writes the result after the picker has closed. A temporary closure would be gone by then.
    auto run = [&]() -> QCoro::Task<> {
        auto shown = BlockedExePicker::show(c.world.window.get(), {"steam.exe", "oldtool.exe"});
        result = co_await shown;
    };
    fireAndForget(run(), "test");
    auto* picker = c.world.waitShown<ProgramPicker>();
    ASSERT_NE(picker, nullptr);
    ASSERT_TRUE(testsupport::runUntil([&] { return !picker->loading(); }, 10s));
    // Each by its entry's name, else the name it runs as; the name it runs as beside another title.
    EXPECT_EQ(pickerRows(picker), (PickerRows{{"oldtool", "Added manually"},
                                              {"blender", ""},
                                              {"Google Chrome", "chrome"},
                                              {"Steam", ""}}));
    // Programs passed in start out ticked, in the order given, including oldtool.exe, which is not
    // installed.
    EXPECT_EQ(picker->chosen(), (std::vector<std::string>{"steam.exe", "oldtool.exe"}));

    picker->search()->setText(QStringLiteral("CHROME"));
    settle();
    // The manual row stays whatever the search.
    EXPECT_EQ(pickerRows(picker), (PickerRows{{"oldtool", "Added manually"}, {"Google Chrome", "chrome"}}));
    // A tick made while the list is filtered counts like any other; it is still there when the
    // search changes.
    click(picker->rowFor("chrome.exe"));
    click(picker->rowFor("oldtool.exe"));  // unticked: it goes
    EXPECT_EQ(picker->rowFor("oldtool.exe"), nullptr);
    picker->search()->setText(QStringLiteral("Game"));
    settle();
    // No installed program matches "Game", so the picker offers the typed name itself as a row.
    // Choosing it also clears the search.
    click(picker->rowFor("game.exe"));
    EXPECT_TRUE(picker->search()->text().isEmpty());
    // steam.exe from the start plus chrome.exe and game.exe. oldtool.exe was unticked and no
    // longer counts.
    EXPECT_EQ(picker->addButton()->label(), "Done  (3)");
    click(picker->addButton());
    ASSERT_TRUE(testsupport::runUntil([&] { return result.has_value(); }, 10s));
    ASSERT_TRUE(result->has_value());
    // The result keeps the order of choosing, with the program that was ticked at the start in
    // front.
    EXPECT_EQ(**result, (std::vector<std::string>{"steam.exe", "chrome.exe", "game.exe"}));
}

TEST(ExePicker, AProgramTheComputerNeedsIsRefusedWithALine) {
    Categories c;
    c.channel->installed = {{{"packageName", "chrome.exe"}, {"name", "Google Chrome"}}};
    // This coroutine touches none of its captures after the co_await, so the closure may be a
    // temporary here, unlike in the test above.
    fireAndForget([&]() -> QCoro::Task<> {
        auto shown = BlockedExePicker::show(c.world.window.get(), {});
        co_await shown;
    }(), "test");
    auto* picker = c.world.waitShown<ProgramPicker>();
    ASSERT_NE(picker, nullptr);
    ASSERT_TRUE(testsupport::runUntil([&] { return !picker->loading(); }, 10s));
    // Covers a plain name, a full path, a name with its extension and the app's own program. All
    // four are refused by the name they normalise to: "Xorg", for instance, becomes "xorg.exe".
    for (const char* typed : {"Xorg", "/usr/sbin/sshd", "gnome-shell.exe", "tavix_guard"}) {
        SCOPED_TRACE(typed);
        picker->search()->setText(QString::fromUtf8(typed));
        settle();
        const std::string name = BlockedExePicker::typedExeName(QString::fromUtf8(typed));
        EXPECT_TRUE(showsLine(picker, name + " can't be blocked: your computer or TAVIX needs it to keep running."));
        // Besides showing the line, the picker must offer no row to tick and leave the choice
        // empty.
        EXPECT_EQ(picker->rowFor(name), nullptr);
        EXPECT_TRUE(picker->chosen().empty());
    }
    // Typing again takes the line away; an ordinary program is added.
    picker->search()->setText(QStringLiteral("Game"));
    settle();
    EXPECT_FALSE(showsLine(picker, "tavix_guard.exe can't be blocked: your computer or TAVIX needs it to keep running."));
    click(picker->rowFor("game.exe"));
    EXPECT_EQ(picker->chosen(), std::vector<std::string>{"game.exe"});
    ui::OverlayHost::of(picker)->dismissAll();
}

TEST(ExePicker, NoInstalledProgramsShowsTheBuiltInListAndDismissingGivesNothing) {
    Categories c;
    c.channel->installed = {};
    std::optional<std::optional<std::vector<std::string>>> result;
    auto run = [&]() -> QCoro::Task<> {
        auto shown = BlockedExePicker::show(c.world.window.get(), {});
        result = co_await shown;
    };
    fireAndForget(run(), "test");
    auto* picker = c.world.waitShown<ProgramPicker>();
    ASSERT_NE(picker, nullptr);
    ASSERT_TRUE(testsupport::runUntil([&] { return !picker->loading(); }, 10s));
    const auto rows = pickerRows(picker);
    // With nothing installed the picker falls back to 18 built-in programs. They keep a fixed
    // order and are not sorted: Battle.net is twelfth, and VS Code comes last.
    ASSERT_EQ(rows.size(), 18u);
    EXPECT_EQ(rows.front().first, "Google Chrome");
    EXPECT_EQ(rows[11].first, "Battle.net");
    EXPECT_EQ(rows.back().first, "VS Code");
    // The titles do not contain ".exe", so finding all 18 rows shows that the search also looks at
    // the program names, whatever the case.
    picker->search()->setText(QStringLiteral(".EXE"));
    settle();
    EXPECT_EQ(picker->rows().size(), 18u);
    // Done stays visible with nothing chosen, so an empty choice can be confirmed. That differs
    // from dismissing, which gives no list at all.
    EXPECT_EQ(picker->addButton()->label(), "Done  (0)");
    EXPECT_TRUE(picker->addButton()->isVisibleTo(picker->window()));
    ui::OverlayHost::of(picker)->dismissAll();
    // The outer value says that the picker has returned; the empty inner one says that it was
    // dismissed.
    ASSERT_TRUE(testsupport::runUntil([&] { return result.has_value(); }, 10s));
    EXPECT_FALSE(result->has_value());
}

TEST(BlockedAppsOverview, TagsLinesAndOrder) {
    Categories c;
    FocusRule on;
    on.id = "r";
    on.name = "R";
    on.apps = {"chat.exe", "zoom.exe", "discord.exe"};
    // Copies of the first rule with one trait changed each. An allow-only rule names what stays
    // open and a disabled rule blocks nothing, so neither allowed.exe nor off.exe may be listed.
    FocusRule allowOnly = on;
    allowOnly.id = "a";
    allowOnly.isAllowOnly = true;
    allowOnly.apps = {"allowed.exe"};
    FocusRule off = on;
    off.id = "o";
    off.enabled = false;
    off.apps = {"off.exe"};
    // Of the three defaults only zoom.exe counts: the blank entry and the phone id are skipped.
    // Joined with the rule's apps, that leaves zoom, chat and discord.
    auto o = blockedAppsOverviewOptions({"zoom.exe", " ", "com.phone"}, {on, allowOnly, off});
    o.accent = QColor::fromRgba(0xFF3A7BFF);
    o.showHeader = true;
    BlockedAppsOverviewSection section(o);
    // chat.exe gets its entry here, added to a copy, so the channel's own list stays as it was.
    auto meta = c.channel->installed;
    meta.push_back({{"packageName", "chat.exe"}, {"name", "chat"}});
    section.applyMeta(meta);
    const auto listed = section.listed();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].label, "Zoom");  // character codes: "Zoom" before "chat" and "discord"
    EXPECT_EQ(listed[0].tag, "Default + rule");
    EXPECT_EQ(listed[1].label, "chat");
    EXPECT_EQ(listed[1].tag, "Rule");
    EXPECT_EQ(listed[2].label, "discord");
    EXPECT_EQ(section.countText(), "3");
    // Counts only programs that are there through a rule alone, chat and discord. Zoom is also a
    // default and is left out.
    EXPECT_EQ(section.headerLine(), "What focus sessions and active rules shut off. 2 from rules.");
    // A live unblock grant shows its time left on its program's puck, not an unblock action.
    section.setBreak(9 * 60 + 30, std::string("chat.exe"));
    auto granted = section.listed();
    ASSERT_EQ(granted.size(), 3u);
    // 9 minutes 30 seconds are left, and the label rounds up to 10m. The grant touches only its
    // own program; Zoom keeps its tag.
    EXPECT_EQ(granted[1].tag, "Open \u00b7 10m");
    EXPECT_TRUE(granted[1].onBreak);
    EXPECT_EQ(granted[0].tag, "Default + rule");
    EXPECT_FALSE(granted[0].onBreak);
    // No time and no program end the grant, and the tag from the rule comes back.
    section.setBreak(0, std::nullopt);
    EXPECT_EQ(section.listed()[1].tag, "Rule");

    // With blocking off the warning takes the place of the usual header line.
    o.blockingOff = true;
    BlockedAppsOverviewSection warned(o);
    EXPECT_TRUE(warned.showsWarning());
    EXPECT_TRUE(warned.headerLine().isEmpty());

    // With no apps listed there is nothing that blocking could miss, so the note about choosing
    // some appears instead of the warning. The manage button stays, as the way to choose.
    BlockedAppsOverviewSection::Options none;
    none.showHeader = true;
    none.blockingOff = true;
    BlockedAppsOverviewSection empty(none);
    EXPECT_FALSE(empty.showsWarning());
    EXPECT_TRUE(empty.showsNoneYet());
    EXPECT_EQ(empty.countText(), "0");
    EXPECT_NE(empty.manageButton(), nullptr);
}

}  // namespace
}  // namespace tavix::shelltest

namespace tavix::shelltest {
namespace {

struct ShotCase {
    bool light;
    QSize size;
};
class CategoryShots : public ::testing::TestWithParam<ShotCase> {};

// The category screens, cards, sheets, the picker and the overview for a person to look at.
TEST_P(CategoryShots, Renders) {
    const ShotCase sc = GetParam();
    // Gives names such as light_1280x720, so the four variants do not overwrite each other's
    // pictures.
    const QString tag = QStringLiteral("%1_%2x%3")
                            .arg(sc.light ? QStringLiteral("light") : QStringLiteral("dark"))
                            .arg(sc.size.width())
                            .arg(sc.size.height());
    Categories c(sc.size);
    Theme::apply(c.world.window.get(), sc.light ? AppTheme::lightTheme() : AppTheme::darkTheme());
    ui::MediaInfo::instance().watchWindow(c.world.window.get());
    ui::MediaInfo::broadcast(c.world.window.get());
    StorageService& s = *c.world.env.storage;
    UserProvider& u = UserProvider::instance();
    // Each category is filled so that the pages, cards and overview have something to draw.
    // game.exe is also in the never-allowed list and in the rule, so it reaches the overview from
    // both sources.
    testsupport::runSync(u.updateFrictionApps({{"Game", "game.exe", 10}, {"discord", "discord.exe", 10},
                                               {"Zoom", "zoom.exe", 10}},
                                              s));
    testsupport::runSync(u.updateFrictionSites({"reddit.com"}, s));
    testsupport::runSync(u.updateDistractingSites({"youtube.com", "news.ycombinator.com"}, s));
    testsupport::runSync(u.updateNeverAllowedApps({"game.exe"}, s));
    testsupport::runSync(u.updateNeverAllowedSites({"casino.example"}, s));
    testsupport::runSync(u.updateBlockAdultSites(true, s));
    FocusRule r;
    r.id = "r";
    r.name = "Deep work";
    r.startMinutes = 9 * 60;
    r.endMinutes = 17 * 60;
    r.apps = {"game.exe", "discord.exe"};
    testsupport::runSync(c.world.rules->addRule(r));
    // Settles on both sides of a real 80 ms wait, so that work started by timers in between is
    // also finished before the grab.
    auto save = [&](const char* what) {
        settle();
        QTest::qWait(80);
        settle();
        return testsupport::saveShot(c.world.window.get(), QStringLiteral("rules_categories"),
                                     QLatin1String(what) + QLatin1Char('_') + tag);
    };
    c.world.go("/rules");
    ASSERT_NE(c.world.waitShown<AppCategoryCards>(), nullptr);
    EXPECT_TRUE(save("rules_with_categories"));
    auto* screen = c.open("/apps/friction");
    ASSERT_NE(screen, nullptr);
    EXPECT_TRUE(save("category_friction"));
    // The task is left running instead of being awaited, because the test has to go on while the
    // sheet is open.
    fireAndForget(screen->openAddSheet(), "shot");
    auto* sheet = c.world.waitShown<AddCategorySheet>();
    ASSERT_NE(sheet, nullptr);
    click(sheet->rowFor("notes.exe"));
    EXPECT_TRUE(save("category_add_sheet"));
    sheet->setWebsitesTab(true);
    click(sheet->addManuallyTile());
    ASSERT_NE(c.world.waitShown<AddWebsiteSheet>(), nullptr);
    c.world.shown<AddWebsiteSheet>()->field()->setText(QStringLiteral("twitch.tv"));
    EXPECT_TRUE(save("category_add_website"));
    // Closes the website sheet and the add sheet together. Left open, they would cover the next
    // page in its picture.
    ui::OverlayHost::of(c.world.window.get())->dismissAll();
    settle();
    screen = c.open("/apps/never-allowed");
    ASSERT_NE(screen, nullptr);
    EXPECT_TRUE(save("category_never_allowed"));
    // The switch is on, so the click asks with the hold button instead of turning it off. The
    // request is then dismissed without holding.
    click(screen->adultSwitch());
    ASSERT_NE(c.world.waitShown<HoldToConfirmButton>(), nullptr);
    EXPECT_TRUE(save("category_allow_adult"));
    ui::OverlayHost::of(c.world.window.get())->dismissAll();
    settle();
    fireAndForget([&]() -> QCoro::Task<> {
        auto shown = BlockedExePicker::show(c.world.window.get(), {"steam.exe", "oldtool.exe"});
        co_await shown;
    }(), "shot");
    auto* picker = c.world.waitShown<ProgramPicker>();
    ASSERT_NE(picker, nullptr);
    testsupport::runUntil([&] { return !picker->loading(); }, 10s);
    EXPECT_TRUE(save("exe_picker"));
    // A refused name, so this picture shows the line that explains why it cannot be blocked.
    picker->search()->setText(QStringLiteral("gnome-shell"));
    settle();
    EXPECT_TRUE(save("exe_picker_refused"));
    ui::OverlayHost::of(c.world.window.get())->dismissAll();
    settle();
    c.world.go("/settings");
    settle([&] { return c.world.shown<BlockedAppsOverviewSection>() != nullptr; });
    QTest::qWait(400);  // the names arrive after 350 ms
    EXPECT_TRUE(save("settings_blocked_apps"));
    c.world.go("/shield/blocked-apps");
    settle([&] { return c.world.shown<BlockedAppsOverviewSection>() != nullptr; });
    // Waits again for the names, since this page builds a new section that starts without them.
    QTest::qWait(400);
    EXPECT_TRUE(save("shield_blocked_apps"));
}

// Both themes at a desktop and a phone size, four runs in all.
INSTANTIATE_TEST_SUITE_P(Sizes, CategoryShots,
                         ::testing::Values(ShotCase{true, {1280, 720}}, ShotCase{false, {1280, 720}},
                                           ShotCase{true, {390, 844}}, ShotCase{false, {390, 844}}));

}  // namespace
}  // namespace tavix::shelltest

namespace tavix::shelltest {
namespace {

class EmptyOverviewShots : public testsupport::ShotTest {};

// With no apps chosen the blocked-apps page says how to choose some, in a text that is never cut:
// where the card is narrow it wraps onto a second line rather than ending in an ellipsis.
TEST_P(EmptyOverviewShots, TheNoneYetNoteIsShownWhole) {
    Categories c(GetParam().size);
    Theme::apply(c.world.window.get(), theme());
    ui::MediaInfo::instance().watchWindow(c.world.window.get());
    ui::MediaInfo::broadcast(c.world.window.get());
    c.world.go("/shield/blocked-apps");
    auto* section = c.world.waitShown<BlockedAppsOverviewSection>();
    ASSERT_NE(section, nullptr);
    // Nothing has been added to the rules or the never-allowed list here, so the section must be
    // in its empty state before the note is looked up.
    ASSERT_TRUE(section->showsNoneYet());
    settle();
    auto* note = section->findChild<ui::PlainText*>(QStringLiteral("noneYet"));
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->text(), QStringLiteral("None yet — click Manage apps to choose."));
    // Checks the width the note has on this page and a much narrower one, so the result does not
    // depend on the window size alone.
    for (int width : {note->width(), 180})
        EXPECT_FALSE(note->elidedAtWidth(width)) << "at " << width;
    // Needing more than one line at 180 pixels shows that the text stays whole by wrapping, not
    // because it happens to fit.
    EXPECT_GT(note->lineCountForWidth(180), 1);
    EXPECT_TRUE(saveSettled(QStringLiteral("rules_categories"), c.world.window.get(), "blocked_apps_none_yet"));
}

// The second size is 640 pixels wide, not the phone width used above. The name function labels
// each run by its case.
INSTANTIATE_TEST_SUITE_P(Sizes, EmptyOverviewShots,
                         ::testing::Values(testsupport::ShotCase{"light", {1280, 720}},
                                           testsupport::ShotCase{"dark", {1280, 720}},
                                           testsupport::ShotCase{"light", {640, 844}},
                                           testsupport::ShotCase{"dark", {640, 844}}),
                         testsupport::shotCaseName);

}  // namespace
}  // namespace tavix::shelltest
