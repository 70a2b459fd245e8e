#pragma once
// The normal run's engine side: the messenger the plugins serve on, the plugins (the desktop
// program's own DeviceControlPlugin last) and the app module hosted in the main window, which is
// shown once the app has drawn its first frame.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/app_entry.h"
#include "engine/binary_messenger.h"
#include "engine/plugin_registrar.h"
#include "runner/device_control_plugin.h"
#include "runner/host_window.h"
#include "runner/window_system_desktop.h"

namespace tavix::runner {

class DesktopHost : public QObject {
    Q_OBJECT
  public:
    // dataDir: the "data" folder beside the program (the app module and its assets).
    DesktopHost(HostWindow& window, std::filesystem::path dataDir, std::vector<std::string> arguments);
    // The plugin goes first, then the app's view.
    ~DesktopHost() override;

    // Creates the engine side, registers the plugins, loads the app module and runs its entry
    // point. False with errorString() set when the app cannot start.
    bool Start();
    // Destroys the plugin and the app's view (also done by the destructor).
    void Stop();

    const QString& errorString() const { return error_; }
    engine::BinaryMessenger* Messenger() const { return messenger_.get(); }
    DeviceControlPlugin* Plugin() const { return plugin_.get(); }
    // The enforcer's window system; null without an X server.
    WindowSystemDesktop* Desktop() const { return desktop_.get(); }
    bool FirstFrameShown() const { return shown_; }

  signals:
    void windowShown();

  private:
    void RegisterPlugins();
    void ShowWindow();

    QPointer<HostWindow> window_;
    std::filesystem::path dataDir_;
    std::vector<std::string> arguments_;
    std::unique_ptr<engine::InProcessMessenger> messenger_;
    std::unique_ptr<engine::PluginRegistry> registry_;
    std::unique_ptr<WindowSystemDesktop> desktop_;  // outlives the plugin's enforcer
    std::unique_ptr<DeviceControlPlugin> plugin_;
    engine::AppModule module_;
    engine::AppEntryContext context_;
    QTimer firstFrameFallback_;
    bool shown_ = false;
    QString error_;
};

}  // namespace tavix::runner
