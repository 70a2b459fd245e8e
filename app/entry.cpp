// The app module's exported entry point; the desktop program resolves it after loading the library
// (the contract is in engine/app_entry.h).
#include <QLabel>
#include <QLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "engine/app_entry.h"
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

    QWidget* root = buildRootView(context->host);
    context->host->layout()->addWidget(root);
    // Ready to draw once the event loop has laid the view out.
    std::function<void()> firstFrame = context->firstFrame;
    QTimer::singleShot(0, root, [firstFrame] {
        if (firstFrame) firstFrame();
    });
    return 0;
}
