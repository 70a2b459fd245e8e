#pragma once
// The device-control plugin's options for tests that need none of its own look-ups: no installed
// programs, no icons, the guard service unknown to systemd, the given device name.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "engine/binary_messenger.h"
#include "engine/plugin_registrar.h"
#include "platform/fake/fake_process_runner.h"
#include "runner/device_control_plugin.h"

namespace tavix::runner::testing {

inline DeviceControlPlugin::Options QuietPluginOptions(std::optional<std::string> deviceName = std::nullopt) {
    DeviceControlPlugin::Options o;
    o.scan = [] { return std::vector<InstalledApp>{}; };
    o.fillIcons = [](std::vector<InstalledApp>&, const std::atomic<bool>&) {};
    o.serviceControl = std::make_shared<platform::FakeServiceControl>();
    o.deviceName = [deviceName] { return deviceName; };
    o.ownExeName = "tavix.exe";
    return o;
}

// The plugin on an in-process messenger that is the process's default messenger while it lives
// (from the moment its program inventory has settled).
struct PluginOnDefaultMessenger {
    explicit PluginOnDefaultMessenger(DeviceControlPlugin::Options options) : plugin(registry, std::move(options)) {
        plugin.Cache()->WaitIdle(std::chrono::seconds(30));
        engine::setDefaultBinaryMessenger(&messenger);
    }
    ~PluginOnDefaultMessenger() {
        engine::setDefaultBinaryMessenger(nullptr);
        plugin.Cache()->WaitIdle(std::chrono::seconds(30));
    }
    PluginOnDefaultMessenger(const PluginOnDefaultMessenger&) = delete;
    PluginOnDefaultMessenger& operator=(const PluginOnDefaultMessenger&) = delete;

    engine::InProcessMessenger messenger;
    engine::PluginRegistry registry{&messenger};
    DeviceControlPlugin plugin;
};

}  // namespace tavix::runner::testing
