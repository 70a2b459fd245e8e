#pragma once
// Installing and removing the guard as the systemd service "TavixGuard.service".
#include <cstdio>
#include <filesystem>
#include <string>

#include "guard/hosts_section.h"
#include "platform/process_runner.h"
#include "platform/service_control.h"

namespace tavix::guard {

// Where and how the service is registered; the defaults are the real system's.
struct ServiceSetup {
    platform::ProcessRunner* runner = nullptr;    // null: the system runner
    platform::ServiceControl* control = nullptr;  // null: systemd through the runner
    std::filesystem::path unitDir = "/etc/systemd/system";
    std::filesystem::path systemctl = "/usr/bin/systemctl";
    std::filesystem::path systemdRunDir = "/run/systemd/system";  // exists when systemd runs
    bool requireRoot = true;
    bool requireTrustedExecutable = true;  // the service's program and its folders are root's alone
};

// The unit file for the program at exePath.
std::string ServiceUnitText(const std::filesystem::path& exePath);

// The "install" verb: writes, enables and starts the unit. Exit code 0 (also when it was installed
// already, or installed but not started) or 1.
int InstallService(const ServiceSetup& setup, const std::filesystem::path& exePath, std::FILE* out);

// The "restore-hosts" verb: exit code 0 restored, 2 failure.
int RestoreHostsCommand(HostsSection& hosts, std::FILE* out);

// The "uninstall" verb: stops, disables and removes the unit, then restores the hosts file.
// Exit code 1 without the service manager, else that of RestoreHostsCommand.
int UninstallService(const ServiceSetup& setup, HostsSection& hosts, std::FILE* out);

}  // namespace tavix::guard
