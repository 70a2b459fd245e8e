#include "runner/desktop_host.h"

#include <QGuiApplication>
#include <QLayout>

#include "common/log.h"

namespace tavix::runner {

DesktopHost::DesktopHost(HostWindow& window, std::filesystem::path dataDir,
                         std::vector<std::string> arguments)
    : window_(&window), dataDir_(std::move(dataDir)), arguments_(std::move(arguments)) {
    firstFrameFallback_.setSingleShot(true);
    connect(&firstFrameFallback_, &QTimer::timeout, this, &DesktopHost::ShowWindow);
}

DesktopHost::~DesktopHost() {
    Stop();
}

bool DesktopHost::Start() {
    messenger_ = std::make_unique<engine::InProcessMessenger>();
    registry_ = std::make_unique<engine::PluginRegistry>(messenger_.get());
    RegisterPlugins();

    if (!module_.Load(dataDir_ / engine::kAppModuleFileName)) {
        error_ = module_.errorString();
        return false;
    }
    context_.messenger = messenger_.get();
    context_.window = window_;
    context_.host = window_->Content();
    context_.arguments = arguments_;
    context_.dataDir = dataDir_;
    QPointer<DesktopHost> self(this);
    context_.firstFrame = [self] {
        if (self) QMetaObject::invokeMethod(self, &DesktopHost::ShowWindow, Qt::QueuedConnection);
    };
    int rc = module_.Run(context_);
    if (rc != 0) {
        error_ = QStringLiteral("the app module did not start (%1)").arg(rc);
        return false;
    }
    firstFrameFallback_.start(engine::kFirstFrameTimeoutMillis);
    return true;
}

void DesktopHost::RegisterPlugins() {
    // The toolkit's own plugins of the original embedding have no counterpart here; the program's
    // own plugin comes last and replaces any earlier instance.
    plugin_.reset();
    desktop_.reset();
    DeviceControlPlugin::Options options;
    options.guardWatchInterval = kGuardWatchInterval;
    // The enforcer watches the X11 desktop (also XWayland); a pure Wayland session has none.
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
        if (auto windows = platform::OpenX11WindowSystem()) {
            desktop_ = std::make_unique<WindowSystemDesktop>(std::move(windows));
            options.desktop = desktop_.get();
        } else {
            // The guard still ends blocked programs; only the shield is missing.
            tavix::log::debug("[Enforcer] foreground enforcement unavailable: no X11 display");
        }
    }
    plugin_ = std::make_unique<DeviceControlPlugin>(*registry_, std::move(options));
    if (desktop_ && !desktop_->Start())
        tavix::log::debug("[Enforcer] foreground enforcement unavailable: the active window cannot be watched");
}

void DesktopHost::ShowWindow() {
    firstFrameFallback_.stop();
    if (shown_ || !window_) return;
    shown_ = true;
    window_->RaiseAndFocus();
    emit windowShown();
}

void DesktopHost::Stop() {
    firstFrameFallback_.stop();
    plugin_.reset();
    desktop_.reset();
    if (window_) {
        // The app's view lives in the host widget; it goes before the engine side it talks to.
        if (QLayout* layout = window_->Content()->layout()) {
            while (QLayoutItem* item = layout->takeAt(0)) {
                delete item->widget();
                delete item;
            }
        }
    }
}

}  // namespace tavix::runner
