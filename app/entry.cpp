// The app module's exported entry point; the desktop program resolves it after loading the library
// (the contract is in engine/app_entry.h).
#include <QCoreApplication>
#include <QLayout>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <exception>
#include <map>
#include <string>

#include "app/providers/account_figures.h"
#include "app/providers/app_state.h"
#include "app/providers/pool_notices.h"
#include "app/screens/shell/app_routes.h"
#include "app/screens/shell/tavix_app.h"
#include "app/services/backend/backend_service.h"
#include "app/services/database/hive_storage.h"
#include "app/services/device_control/tavix_device_control_service.h"
#include "app/services/notifications/notification_service.h"
#include "app/services/push/push_notification_service.h"
#include "app/services/storage/data_notices.h"
#include "app/services/storage/unsaved_changes.h"
#include "app/services/update/desktop_update_service.h"
#include "app/utils/env_config.h"
#include "app/widgets/focus_ring.h"
#include "common/log.h"
#include "engine/app_entry.h"
#include "engine/async.h"
#include "engine/binary_messenger.h"
#include "engine/ui/accessibility.h"
#include "engine/ui/fonts.h"
#include "engine/ui/frame_scheduler.h"
#include "engine/ui/key_activation.h"
#include "engine/ui/lifecycle.h"
#include "engine/ui/media.h"
#include "engine/ui/plain_text.h"
#include "engine/ui/router.h"

#define TAVIX_APP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Shown instead of the app when a start-up step fails: what failed, so the window is not empty.
QWidget* buildStartErrorPage(QWidget* host, const std::string& detail) {
    auto* page = new QWidget(host);
    page->setObjectName(QStringLiteral("StartErrorPage"));
    page->setProperty("detail", QString::fromStdString(detail));  // readable from outside the module
    page->setAutoFillBackground(true);
    QPalette pal = page->palette();
    pal.setColor(QPalette::Window, QColor(0x0B, 0x0F, 0x14));
    page->setPalette(pal);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(40, 40, 40, 40);
    layout->setSpacing(14);
    layout->addStretch(1);
    auto* title = new tavix::ui::PlainText(QStringLiteral("TAVIX could not start"), page);
    title->setObjectName(QStringLiteral("startErrorTitle"));
    title->setTextFont(tavix::ui::FontSet::spaceGrotesk(28, 700));
    title->setColor(QColor(0xF5, 0xF6, 0xF8));
    title->setAlignment(Qt::AlignHCenter);
    title->setWordWrap(true);
    auto* body = new tavix::ui::PlainText(
        QStringLiteral("Your data was not changed. Close TAVIX and open it again; if this keeps happening, "
                       "the details below help us find the cause."),
        page);
    body->setTextFont(tavix::ui::FontSet::manrope(15, 500));
    body->setColor(QColor(0xB8, 0xBE, 0xC8));
    body->setAlignment(Qt::AlignHCenter);
    body->setWordWrap(true);
    auto* details = new tavix::ui::PlainText(QString::fromStdString(detail), page);
    details->setObjectName(QStringLiteral("startErrorDetail"));
    details->setTextFont(tavix::ui::FontSet::manrope(13, 500));
    details->setColor(QColor(0xFF, 0x8A, 0x65));
    details->setAlignment(Qt::AlignHCenter);
    details->setWordWrap(true);
    layout->addWidget(title);
    layout->addWidget(body);
    layout->addWidget(details);
    layout->addStretch(1);
    return page;
}

void showStartError(QPointer<QWidget> host, const std::string& detail,
                    const std::function<void()>& firstFrame) {
    tavix::log::debug("[App] start-up error: " + detail);
    if (!host) return;
    host->layout()->addWidget(buildStartErrorPage(host, detail));
    QTimer::singleShot(0, host, [firstFrame] {
        if (firstFrame) firstFrame();
    });
}

// The local store's history opens off the event loop while the first page (the splash) shows;
// the database service waits for it. When it cannot be opened, the page gives way to what failed.
QCoro::Task<> watchStoreOpening(QPointer<QWidget> host, QPointer<QWidget> root) {
    try {
        co_await tavix::hiveStorageOpened();
    } catch (const std::exception& e) {
        if (root) root->hide();
        showStartError(host, std::string("the local store could not be opened: ") + e.what(), {});
    }
}

// The stores start opening, the awaited steps run in order, then the steps started without
// waiting, then the root view.
QCoro::Task<> startUp(QPointer<QWidget> host, QPointer<QWidget> window, std::function<void()> firstFrame) {
    tavix::startHiveStorage();
    if (!host) co_return;
    // The backend client and the saved sign-in, before any screen asks who is signed in.
    try {
        co_await tavix::BackendService::initialize();
    } catch (const std::exception& e) {
        tavix::log::debug(std::string("[Backend] initialize error: ") + e.what());
    }
    if (!host) co_return;
    // An enrolled device's managed blocking runs from start-up, its last known policy in the first
    // enforcement request, without waiting for the Managed screen.
    co_await tavix::AppStateScope::instance().startManagedModeIfEnrolled();
    if (!host) co_return;
    tavix::fireAndForget(tavix::TavixDeviceControlService::primeAppNameCache(), "[App] app names");
    // Pool notices go out through the push service's server function.
    tavix::PoolNotices::setSender([](std::string body, std::map<std::string, std::string> data,
                                     std::string poolId, std::string title) {
        return tavix::PushNotificationService::notifyPoolMembers(
            std::move(poolId), std::move(title), std::move(body), tavix::PushData(data.begin(), data.end()));
    });
    // Local notifications go to the desktop's notification server; without one the service stays off.
    // A clicked notice brings the window forward on the notice's route.
    tavix::installDesktopNotifications(window);
    // Not awaited: a notification server that is slow to answer must not hold the first page back.
    tavix::fireAndForget(tavix::NotificationService::init(), "[Notifications] init");
    // The update client starts now and runs on its own.
    tavix::fireAndForget(tavix::DesktopUpdateService::instance().start(), "[Update] start");
    // The account's figures follow what its other devices record, while the program runs.
    tavix::AccountFigures::instance().start();

    QPointer<QWidget> root;
    try {
        tavix::ui::Router& router = tavix::appRouter();
        root = new tavix::TavixApp(router);
        host->layout()->addWidget(root);
        if (window) router.installBackHandling(window);
        router.go(QStringLiteral("/"));
    } catch (const std::exception& e) {
        showStartError(host, std::string("the first page could not be built: ") + e.what(), firstFrame);
        co_return;
    }
    // Ready to draw once the event loop has laid the view out.
    QTimer::singleShot(0, host, [firstFrame] {
        if (firstFrame) firstFrame();
    });
    co_await watchStoreOpening(host, root);
}

}  // namespace

TAVIX_APP_EXPORT int tavix_app_abi_version() {
    return tavix::engine::kAppEntryVersion;
}

TAVIX_APP_EXPORT int tavix_app_main(const tavix::engine::AppEntryContext* context) {
    if (!context || context->version != tavix::engine::kAppEntryVersion || !context->host ||
        !context->host->layout())
        return 1;
    tavix::engine::setDefaultBinaryMessenger(context->messenger);
    tavix::ui::FontSet::ensureLoaded(
        QString::fromStdString((context->dataDir / "assets" / "fonts").string()));
    tavix::ui::FrameScheduler::instance().attach(context->window);
    tavix::ui::MediaInfo::instance().watchWindow(context->window);
    (void)tavix::ui::AppLifecycle::instance();  // follows the application's state from now on
    // Keyboard and screen-reader use: Enter presses buttons, one focus ring, readable widgets.
    tavix::ui::installKeyActivation();
    tavix::ui::installAccessibility();
    tavix::FocusRing::install();
    // Changes the disk refused are kept for the next start when the window closes, or the user
    // is told they cannot be.
    tavix::UnsavedChanges::instance().guardClose(context->window);

    QPointer<QWidget> host = context->host;
    QPointer<QWidget> window = context->window;
    std::function<void()> firstFrame = context->firstFrame;
    // The environment file comes first; a missing or empty one leaves every value absent.
    tavix::EnvLoadResult env = tavix::EnvConfig::loadFile(context->dataDir / ".env");
    if (!env.ok) {
        showStartError(host, "the environment file could not be read: " + env.error, firstFrame);
        return 0;
    }
    // Lines that are no setting are skipped; the user is told which, and whether the cloud is off.
    const std::string envNotice =
        tavix::EnvConfig::problemNotice(env, (context->dataDir.filename() / ".env").string());
    if (!envNotice.empty()) {
        tavix::log::debug("[App] " + envNotice);
        tavix::DataNotices::instance().add(QString::fromStdString(envNotice));
    }
    // The stores open from the event loop; the root view follows them.
    QTimer::singleShot(0, context->host, [host, window, firstFrame] {
        tavix::fireAndForget(startUp(host, window, firstFrame), "[App] start-up");
    });
    return 0;
}
