// Screens of the app shell in both themes at a desktop and a phone size, written to
// $TAVIX_TEST_OUT/shell/ for a person to look at: the splash, the shell around a tab page, the
// update panel and rail card with an update ready, and the status panels.
#include <gtest/gtest.h>

#include <QDir>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <fstream>

#include "app/screens/common/status_panels.h"
#include "app/screens/splash/splash_screen.h"
#include "app/screens/common/desktop_update_panel.h"
#include "app/theme/app_theme.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/obsidian_scaffold.h"
#include "engine/ui/fonts.h"
#include "platform/paths.h"
#include "shell_world.h"
#include "tests/support/screen_window.h"
#include "tests/support/scoped_env.h"

namespace tavix {
namespace {

using namespace shelltest;

// Checks that the screens can be drawn and saved for every theme and window size of the suite;
// judging the look is left to the viewer. One test walks a ShellWorld through its router, from a
// held splash to a waiting update, and the other stacks panels in a plain window. Update states
// travel as text: writeStatus fills the status file and pollOnce takes it into a
// DesktopUpdateService. ProgramData therefore has to point at a temporary folder before the first
// write, and a write shows in a picture only after a poll.
class ShellScreens : public testsupport::ShotTest {
  protected:
    void SetUp() override { ui::FontSet::ensureLoaded(); }
    bool save(QWidget* w, const char* what) {
        return saveSettled(QStringLiteral("shell"), w, what);
    }
    // The temporary stream closes at the end of its statement, so the text is complete on disk
    // before a poll reads it. Each call replaces the earlier text, and binary mode keeps a newline
    // as one byte on Windows.
    void writeStatus(const std::string& text) {
        std::filesystem::create_directories(paths::updateDir());
        std::ofstream(paths::updateStatusFile(), std::ios::binary) << text;
    }
};

TEST_P(ShellScreens, SplashAndShell) {
    ShellWorld world(GetParam().size);
    Theme::setAppTheme(theme());
    Theme::apply(world.window.get(), theme());
    ui::MediaInfo::instance().watchWindow(world.window.get());
    world.user.edit([](UserModel& u) { u.disciplineMode = "strict"; });

    // The splash, held on its intro.
    AsyncResult<void> gate;
    // The splash waits on gate instead of a timed delay, so the picture cannot race the move to
    // the next page.
    SplashScreen::setDelay([gate](std::chrono::milliseconds) -> QCoro::Task<> { co_await gate; });
    appRouter().go("/");
    EXPECT_TRUE(save(world.window.get(), "splash"));
    gate.setValue();
    // The delay is static and would reach later tests, so it is reset here; the settle then lets
    // the released splash finish before the next navigation.
    SplashScreen::setDelay({});
    settle([] { return AppStateScope::pendingWork() == 0; });

    world.go("/dashboard");
    EXPECT_TRUE(save(world.window.get(), "shell_dashboard"));
    world.go("/settings");
    EXPECT_TRUE(save(world.window.get(), "shell_settings"));

    // An update waits: the rail's card turns into "Update ready".
    testsupport::TempDir dir;
    // Declared after dir and so destroyed before it: the variable is put back while the folder
    // still exists.
    testsupport::ScopedEnv programData("ProgramData", dir.path().string());
    writeStatus(
        "state=ready\ncurrent=1.0.0+50\navailable=1.2.0+61\nnotes=Faster start and a calmer shield.\n");
    runSync(DesktopUpdateService::instance().pollOnce());
    EXPECT_TRUE(save(world.window.get(), "shell_update_ready"));
    // This service is shared by the whole process, so it is polled again without the file to keep
    // the ready state out of the next case.
    std::filesystem::remove(paths::updateStatusFile());
    runSync(DesktopUpdateService::instance().pollOnce());
}

TEST_P(ShellScreens, UpdatePanelAndStatusPanels) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv programData("ProgramData", dir.path().string());
    QWidget window;
    window.resize(GetParam().size);
    Theme::apply(&window, theme());
    ui::MediaInfo::instance().watchWindow(&window);

    // Three services read the same file in turn and each keeps what its own poll found. Write and
    // poll must stay paired: polling this one after the next write would make it ready too. The
    // downloaded figure is half of the total, so the progress stands midway.
    DesktopUpdateService downloading;
    writeStatus(
        "state=downloading\ncurrent=1.0.0+50\navailable=1.2.0+61\ndownloaded=1572864\ntotal=3145728\n");
    runSync(downloading.pollOnce());
    DesktopUpdateService ready;
    writeStatus(
        "state=ready\ncurrent=1.0.0+50\navailable=1.2.0+61\nnotes=Faster start and a calmer shield.\n");
    runSync(ready.pollOnce());
    DesktopUpdateService unavailable;
    writeStatus("state=unavailable\ncurrent=1.0.5+54\nerror=Updates are not set up for this build.\n");
    runSync(unavailable.pollOnce());

    auto* content = new QWidget();
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(18);
    col->addWidget(new DesktopUpdatePanel(QColor::fromRgba(0xFFFF6A3D), &ready));
    col->addWidget(new DesktopUpdatePanel(QColor::fromRgba(0xFFFF6A3D), &downloading));
    col->addWidget(new DesktopUpdatePanel(QColor::fromRgba(0xFFFF6A3D), &unavailable));
    auto* sync = new AccountSyncStatusCard(false);
    AccountSyncState st;
    st.status = AccountSyncState::Status::needsAttention;
    st.signedIn = true;
    sync->setState(st);
    col->addWidget(sync);
    auto* permissions = new PermissionStatusPanel(
        []() -> QCoro::Task<std::vector<PermissionStatus>> {
            co_return std::vector<PermissionStatus>{{EnforcementPermission::desktopProtection, false}};
        },
        [](EnforcementPermission) -> QCoro::Task<std::optional<std::string>> { co_return std::nullopt; });
    col->addWidget(permissions);
    std::vector<AppUsageEntry> usage = {{"Firefox", std::nullopt, 7260, false},
                                        {"Steam", std::nullopt, 3900, true},
                                        {"Visual Studio Code", std::nullopt, 2400, false},
                                        {"", std::nullopt, 59, false}};
    col->addWidget(new ObsidianSurface(new AppUsageList(usage, 5)));
    UserModel user;
    user.totalXP = 340;
    col->addWidget(new XpLevelCard(user, nullptr));
    col->addStretch(1);

    auto* page = new ObsidianScaffold(QStringLiteral("SETTINGS"), QStringLiteral("App updates"), content);
    page->setScrollOnDesktop(true);
    auto* l = new QVBoxLayout(&window);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(page);
    window.show();
    EXPECT_TRUE(save(&window, "panels"));
    // The maximum is read after the first picture, when the layout has settled. A page without a
    // scroll area gets no second picture and still passes.
    if (QScrollArea* area = page->scrollArea()) {
        area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
        EXPECT_TRUE(save(&window, "panels_scrolled"));
    }
}

INSTANTIATE_TEST_SUITE_P(LightAndDark, ShellScreens, testsupport::bothThemesAtTwoSizes(),
                         testsupport::shotCaseName);

}  // namespace
}  // namespace tavix
