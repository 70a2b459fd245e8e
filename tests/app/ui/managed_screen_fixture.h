#pragma once
// The managed-mode page against the real tavix_server on loopback, once per theme and size: the
// state object on a provider world, the page opened in a themed window with an overlay host, and
// its pictures saved under "managed".
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QTest>

#include <memory>
#include <string>

#include "app/providers/managed_mode_provider.h"
#include "app/screens/managed/managed_mode_screen.h"
#include "engine/ui/media.h"
#include "engine/ui/overlay_host.h"
#include "tests/app/providers/provider_env.h"
#include "tests/support/screen_window.h"
#include "tests/support/signed_in_client.h"
#include "tests/support/test_server.h"

namespace tavix::managedtest {

struct ScreenCase {
    const char* theme;
    QSize size;
    testsupport::Storage storage = testsupport::Storage::Sqlite;
};

// Both themes at 1280x720 and 390x844.
inline auto standardCases() {
    return ::testing::Values(ScreenCase{"light", QSize(1280, 720)}, ScreenCase{"dark", QSize(1280, 720)},
                             ScreenCase{"light", QSize(390, 844)}, ScreenCase{"dark", QSize(390, 844)});
}

// Names the cases "<theme>_<width>".
inline std::string screenCaseName(const ::testing::TestParamInfo<ScreenCase>& info) {
    return std::string(info.param.theme) + "_" + std::to_string(info.param.size.width());
}

class ManagedScreenTest : public ::testing::TestWithParam<ScreenCase> {
  protected:
    explicit ManagedScreenTest(const DateTime& start = DateTime::local(2026, 3, 11, 10, 0))
        : env_(std::make_unique<providertest::ProviderEnv>(start)) {}

    void SetUp() override { ui::MediaInfo::instance().setAnimationsEnabled(false); }
    void TearDown() override {
        window_.reset();
        if (state_) {
            providertest::settle([this] { return state_->backgroundWork() == 0; });
            state_->dispose();
        }
        state_.reset();
        ManagedModeService::useClient(nullptr);
        env_.reset();
        ui::MediaInfo::instance().setAnimationsEnabled(true);
    }

    // A new window of the case's size and theme holding page, shown.
    void showInWindow(QWidget* page) {
        window_ = testsupport::themedWindow(GetParam().size, testsupport::themeNamed(GetParam().theme));
        ui::OverlayHost::install(window_.get());
        testsupport::pageLayout(window_.get())->addWidget(page);
        window_->show();
    }
    // The page in a new window, once it has loaded.
    ManagedModeScreen* open() {
        auto* screen = new ManagedModeScreen(*state_);
        showInWindow(screen);
        EXPECT_TRUE(
            QTest::qWaitFor([screen] { return screen->view() != ManagedModeScreen::View::loading; }, 20000));
        return screen;
    }
    void shot(const char* what) {
        QTest::qWait(60);
        QCoreApplication::sendPostedEvents();
        EXPECT_TRUE(testsupport::saveShot(window_.get(), QStringLiteral("managed"),
                                          testsupport::shotName(what, GetParam().theme, GetParam().size)));
    }
    static QAbstractButton* button(QWidget* page, const char* name) {
        auto* b = page->findChild<QAbstractButton*>(QLatin1String(name));
        EXPECT_TRUE(b) << name;
        return b;
    }

    std::unique_ptr<providertest::ProviderEnv> env_;
    std::unique_ptr<ManagedModeProvider> state_ = std::make_unique<ManagedModeProvider>();
    std::unique_ptr<QWidget> window_;
};

// "Riverside School" with its session "Exam", made by admin; the service's client is admin's after.
struct ExamOrganization {
    Organization org;
    OrgEvent exam;
};
inline std::optional<ExamOrganization> examOrganization(testsupport::SignedInClient& admin) {
    ManagedModeService::useClient(admin.client.get());
    auto org = providertest::runSync(ManagedModeService::createOrganization("Riverside School"));
    if (!org) return std::nullopt;
    auto exam =
        providertest::runSync(ManagedEventsService::createEvent(org->id, "Exam", std::nullopt, std::nullopt));
    if (!exam) return std::nullopt;
    return ExamOrganization{*org, *exam};
}

}  // namespace tavix::managedtest
