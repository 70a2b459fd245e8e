// The app module's exported entry point; the desktop program resolves it after loading the library
// (the contract is in engine/app_entry.h).
#include <QCoreApplication>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <exception>
#include <string>

#include "app/services/database/hive_storage.h"
#include "app/utils/env_config.h"
#include "common/log.h"
#include "engine/app_entry.h"
#include "engine/async.h"
#include "engine/binary_messenger.h"
#include "engine/ui/fonts.h"
#include "engine/ui/frame_scheduler.h"

#define TAVIX_APP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The root view: the product name on the app's background.
QWidget* buildRootView(QWidget* host) {
    auto* root = new QWidget(host);
    root->setObjectName(QStringLiteral("TavixRootView"));
    root->setAutoFillBackground(true);
    QPalette pal = root->palette();
    pal.setColor(QPalette::Window, QColor(0x0F, 0x11, 0x15));
    pal.setColor(QPalette::WindowText, QColor(0xF5, 0xF6, 0xF8));
    root->setPalette(pal);

    auto* name = new QLabel(QStringLiteral("Tavix"), root);
    name->setObjectName(QStringLiteral("productName"));
    name->setTextFormat(Qt::PlainText);
    name->setAlignment(Qt::AlignCenter);
    name->setFont(tavix::ui::FontSet::spaceGrotesk(56, 700, -1));

    auto* layout = new QVBoxLayout(root);
    layout->addStretch();
    layout->addWidget(name);
    layout->addStretch();
    return root;
}

// Opens the local stores before anything reads them; a failure ends the start.
QCoro::Task<> startUp(QPointer<QWidget> host, std::function<void()> firstFrame) {
    try {
        co_await tavix::initializeHiveStorage();
        co_await tavix::openHiveBoxes();
    } catch (const std::exception& e) {
        tavix::log::debug(std::string("[App] start-up error: ") + e.what());
        QCoreApplication::exit(1);
        co_return;
    }
    if (!host) co_return;
    QWidget* root = buildRootView(host);
    host->layout()->addWidget(root);
    // Ready to draw once the event loop has laid the view out.
    QTimer::singleShot(0, root, [firstFrame] {
        if (firstFrame) firstFrame();
    });
}

}  // namespace

TAVIX_APP_EXPORT int tavix_app_abi_version() {
    return tavix::engine::kAppEntryVersion;
}

TAVIX_APP_EXPORT int tavix_app_main(const tavix::engine::AppEntryContext* context) {
    if (!context || context->version != tavix::engine::kAppEntryVersion || !context->host ||
        !context->host->layout())
        return 1;
    // The environment file comes first; a missing or empty one leaves every value absent.
    tavix::EnvLoadResult env = tavix::EnvConfig::loadFile(context->dataDir / ".env");
    if (!env.ok) {
        tavix::log::debug("[App] environment file error: " + env.error);
        return 1;
    }
    tavix::engine::setDefaultBinaryMessenger(context->messenger);
    tavix::ui::FontSet::ensureLoaded(
        QString::fromStdString((context->dataDir / "assets" / "fonts").string()));
    tavix::ui::FrameScheduler::instance().attach(context->window);

    // The stores open from the event loop; the root view follows them.
    QPointer<QWidget> host = context->host;
    std::function<void()> firstFrame = context->firstFrame;
    QTimer::singleShot(0, context->host, [host, firstFrame] {
        tavix::fireAndForget(startUp(host, firstFrame), "[App] start-up");
    });
    return 0;
}
