// The screens whose texts say what happens on this Linux build, in both themes at a desktop and a
// narrow size, written to $TAVIX_TEST_OUT/linux_texts/ for a person to look at: the legal pages, the
// permission gate, the settings with the update card of a computer without the guard service, the
// get-ready page, the sign-in page's promise and the sync card.
#include <gtest/gtest.h>

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "app/screens/common/desktop_update_panel.h"
#include "app/screens/common/permission_gate_sheet.h"
#include "app/screens/common/status_panels.h"
#include "app/screens/focus/setup_flow_pages.h"
#include "app/theme/app_theme.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/obsidian_scaffold.h"
#include "engine/ui/fonts.h"
#include "engine/ui/overlay_host.h"
#include "engine/ui/plain_text.h"
#include "shell_world.h"
#include "tests/support/scoped_env.h"
#include "tests/support/screen_window.h"
#include "tests/support/temp_dir.h"

namespace tavix {
namespace {

using namespace shelltest;

using testsupport::ShotCase;

class LinuxTextScreens : public testsupport::ShotTest {
  protected:
    void SetUp() override {
        ui::FontSet::ensureLoaded();
        world_ = std::make_unique<ShellWorld>(GetParam().size);
        Theme::setAppTheme(theme());
        Theme::apply(world_->window.get(), theme());
        ui::MediaInfo::instance().watchWindow(world_->window.get());
        world_->user.edit([](UserModel& u) {
            u.disciplineMode = "strict";
            u.name = "Ana";
        });
    }
    void TearDown() override {
        closeOverlays();
        world_.reset();
    }
    void shot(const char* what) {
        EXPECT_TRUE(saveSettled(QStringLiteral("linux_texts"), world_->window.get(), what)) << what;
    }
    void closeOverlays() {
        if (!world_) return;
        if (auto* host = ui::OverlayHost::of(appRouter().view())) {
            for (int i = 0; i < 10 && host->count() > 0; ++i) {
                ui::OverlayHost::close(host->topContent());
                settle();
            }
        }
        settle();
    }
    // Every text shown in the window, for the checks beside the pictures.
    QStringList shownTexts() const {
        QStringList out;
        for (auto* w : world_->window->findChildren<QWidget*>()) {
            if (!w->isVisible()) continue;
            if (auto* t = qobject_cast<ui::PlainText*>(w)) out << t->text();
            if (auto* l = qobject_cast<QLabel*>(w)) out << l->text();
        }
        return out;
    }
    bool shows(const QString& text) const { return shownTexts().contains(text); }
    // Scrolls the page's scroll area to a fraction of its length.
    void scrollTo(double fraction) {
        for (auto* area : world_->window->findChildren<QScrollArea*>()) {
            if (!area->isVisible()) continue;
            QScrollBar* bar = area->verticalScrollBar();
            bar->setValue(static_cast<int>(bar->maximum() * fraction));
        }
        settle();
    }

    std::unique_ptr<ShellWorld> world_;
};

TEST_P(LinuxTextScreens, LegalPages) {
    world_->go("/privacy");
    EXPECT_TRUE(shows(QStringLiteral("The TAVIX guard service")));
    EXPECT_TRUE(shows(QStringLiteral("Window titles and program names")));
    // What a deleted account leaves behind, said before anybody deletes one.
    EXPECT_TRUE(shownTexts()
                    .join(QStringLiteral("\n"))
                    .contains(QStringLiteral("an organisation keeps the blocked attempts it recorded, shown "
                                             "to its administrators as \"Deleted "
                                             "member\" without your name or email")));
    shot("privacy_top");
    scrollTo(0.5);
    shot("privacy_middle");
    scrollTo(1.0);
    shot("privacy_end");
    world_->go("/terms");
    EXPECT_TRUE(shows(QStringLiteral("Focus features and permissions")));
    shot("terms_top");
    scrollTo(1.0);
    shot("terms_end");
}

TEST_P(LinuxTextScreens, PermissionGateSettingsAndUpdateCard) {
    // No guard service: no update status file, so the card says what starts the updates.
    testsupport::TempDir dir;
    testsupport::ScopedEnv programData("ProgramData", dir.path().string());
    runSync(DesktopUpdateService::instance().pollOnce());
    world_->go("/settings");
    // The narrow settings paint their tiles; the wide ones show the card and the goal text.
    if (GetParam().size.width() >= 1000) {
        EXPECT_TRUE(shows(QStringLiteral("TAVIX for Linux")) ||
                    shows(QStringLiteral("TAVIX ") + TAVIX_VERSION));
        EXPECT_TRUE(shows(
            QStringLiteral("Automatic updates start once the TavixGuard service runs on this computer.")));
        EXPECT_TRUE(shows(QStringLiteral("The Focus ring on your Overview fills toward this each day.")));
    }
    shot("settings");
    scrollTo(1.0);
    shot("settings_end");

    fireAndForget(PermissionGateSheet::show(appRouter().topPage(), {EnforcementPermission::desktopProtection,
                                                                    EnforcementPermission::notifications}),
                  "[Test] gate");
    settle();
    EXPECT_TRUE(shows(QStringLiteral("Device protection")));
    EXPECT_TRUE(shows(QStringLiteral("Keeps blocking active through the TavixGuard service.")));
    shot("permission_gate");
    closeOverlays();

    world_->go("/shield/permissions");
    shot("permissions_page");
}

TEST_P(LinuxTextScreens, GetReadySignInAndSync) {
    world_->go("/focus");
    ui::MediaInfo::instance().setTimeScale(100);  // the countdown holds still while it is photographed
    FocusSetupFlow::showGetReadyCountdown(appRouter().topPage(), 25, QStringLiteral("BLOCKING"));
    settle();
    EXPECT_TRUE(shows(QStringLiteral("Close what you don't need. TAVIX is about to take over.")));
    shot("get_ready");
    ui::MediaInfo::instance().setTimeScale(0.01);
    closeOverlays();
    ui::MediaInfo::instance().setTimeScale(1);

    world_->go("/auth");
    if (GetParam().size.width() >= 1000) {
        EXPECT_TRUE(shows(QStringLiteral("Apps and sites stay shut for the window you set.")));
    }
    shot("sign_in");

    // The sync card that waits for a connection, on its own page.
    auto* sync = new AccountSyncStatusCard(false);
    AccountSyncState st;
    st.status = AccountSyncState::Status::needsAttention;
    st.signedIn = true;
    sync->setState(st);
    auto* content = new QWidget();
    auto* col = new QVBoxLayout(content);
    col->addWidget(sync);
    col->addStretch(1);
    auto* page = new ObsidianScaffold(QStringLiteral("PROFILE"), QStringLiteral("Account sync"), content);
    page->setParent(world_->window.get());
    page->setGeometry(world_->window->rect());
    page->show();
    page->raise();
    settle();
    EXPECT_TRUE(shows(QStringLiteral("Sync needs connection. Your data on this computer is safe.")));
    shot("sync_card");
    delete page;
}

INSTANTIATE_TEST_SUITE_P(LightAndDark, LinuxTextScreens,
                         ::testing::Values(ShotCase{"light", {1280, 720}}, ShotCase{"dark", {1280, 720}},
                                           ShotCase{"light", {640, 844}}, ShotCase{"dark", {640, 844}}),
                         testsupport::shotCaseName);

}  // namespace
}  // namespace tavix
