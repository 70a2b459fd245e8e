#pragma once
// The device-control plugin's options for tests that need none of its own look-ups: no installed
// programs, no icons, the guard service unknown to systemd, the given device name.
#include <memory>
#include <optional>
#include <string>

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

}  // namespace tavix::runner::testing
