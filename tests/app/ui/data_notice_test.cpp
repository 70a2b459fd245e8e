// The stored data's notices on the root view: each told once, in a strip above whatever page is on
// screen (the sign-in page after settings were reset, the dashboard after a damaged history), until
// the user takes it in. Pictures in both themes at 1280x720, 1366x768 and 640x844 go to
// $TAVIX_TEST_OUT/data_notice/ for a person to look at.
#include <gtest/gtest.h>

#include "app/screens/shell/tavix_app.h"
#include "app/services/storage/data_notices.h"
#include "app/services/storage/unsaved_changes.h"
#include "app/widgets/buttons.h"
#include "app/widgets/dialogs.h"
#include "engine/ui/fonts.h"
#include "shell_world.h"
#include "tests/support/screen_window.h"

namespace tavix {
namespace {

using namespace shelltest;
using testsupport::ShotCase;

class DataNoticeShots : public testsupport::ShotTest {
  protected:
    void SetUp() override {
        ui::FontSet::ensureLoaded();
        DataNotices::instance().resetForTests();
        world_ = std::make_unique<ShellWorld>(GetParam().size);
        world_->user.edit([this](UserModel& u) { u.themeMode = GetParam().theme; });
        app_ = new TavixApp(appRouter());
        world_->window->layout()->addWidget(app_);
        world_->window->resize(GetParam().size);
        settle();
    }
    void TearDown() override {
        delete app_;
        app_ = nullptr;
        world_.reset();
        DataNotices::instance().resetForTests();
    }
    // The notice on screen with that text: in the strip above the page, covering none of it, its
    // words and its button in view.
    TavixSnackBar* notice(const QString& text) {
        settle([&] { return app_->dataNotice() && app_->dataNotice()->message() == text; });
        TavixSnackBar* bar = app_->dataNotice();
        if (!bar || bar->message() != text) {
            ADD_FAILURE() << "no notice shown with: " << text.toStdString();
            return nullptr;
        }
        EXPECT_TRUE(bar->isVisible());
        const QRect at(bar->mapTo(world_->window.get(), QPoint(0, 0)), bar->size());
        EXPECT_TRUE(world_->window->rect().contains(at))
            << at.x() << "," << at.y() << " " << at.width() << "x" << at.height();
        EXPECT_GE(bar->height(), bar->heightForWidth(bar->width())) << "words cut";
        const QRect page(app_->gate()->mapTo(world_->window.get(), QPoint(0, 0)), app_->gate()->size());
        EXPECT_GE(page.top(), at.bottom()) << "the notice covers the page";
        EXPECT_TRUE(bar->actionButton() && bar->actionButton()->isVisible());
        return bar;
    }
    std::unique_ptr<ShellWorld> world_;
    TavixApp* app_ = nullptr;
};

TEST_P(DataNoticeShots, EachNoticeIsShownOnceUntilTakenIn) {
    world_->go("/auth");
    const QString reset = QStringLiteral(
        "Your settings file was damaged, so TAVIX started with its settings reset. The damaged file is kept "
        "as "
        "shared_preferences.json.corrupt. Sign in to bring back what your account holds.");
    const QString history = QStringLiteral(
        "The file of your focus session history was damaged: 89 entries were recovered. The damaged file is "
        "kept as focus_sessions.hive.corrupt.");
    DataNotices::instance().add(reset);
    DataNotices::instance().add(history);
    DataNotices::instance().add(reset);  // told once
    TavixSnackBar* first = notice(reset);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(
        saveSettled(QStringLiteral("data_notice"), world_->window.get(), "settings_reset_on_sign_in"));
    // It stays until the user takes it in, then the next one follows, on every page.
    QTest::mouseClick(first->actionButton(), Qt::LeftButton);
    world_->go("/dashboard");
    TavixSnackBar* second = notice(history);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(saveSettled(QStringLiteral("data_notice"), world_->window.get(), "history_on_dashboard"));
    QTest::mouseClick(second->actionButton(), Qt::LeftButton);
    // Closing the window with changes that could be neither saved nor kept for the next start.
    const QString notKept = notKeptAtQuitNotice(WriteFault::diskFull);
    DataNotices::instance().add(notKept);
    TavixSnackBar* third = notice(notKept);
    ASSERT_NE(third, nullptr);
    EXPECT_TRUE(saveSettled(QStringLiteral("data_notice"), world_->window.get(), "not_kept_at_quit"));
    QTest::mouseClick(third->actionButton(), Qt::LeftButton);
    settle([this] { return app_->dataNotice() == nullptr; });
    EXPECT_EQ(app_->dataNotice(), nullptr) << app_->dataNotice()->message().toStdString();
    EXPECT_TRUE(DataNotices::instance().empty());
    EXPECT_TRUE(saveSettled(QStringLiteral("data_notice"), world_->window.get(), "dashboard_after"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, DataNoticeShots,
                         ::testing::Values(ShotCase{"dark", {1280, 720}}, ShotCase{"light", {1280, 720}},
                                           ShotCase{"dark", {1366, 768}}, ShotCase{"light", {1366, 768}},
                                           ShotCase{"dark", {640, 844}}, ShotCase{"light", {640, 844}}),
                         testsupport::shotCaseName);

}  // namespace
}  // namespace tavix
