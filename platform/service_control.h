#pragma once
// The state of a system service (the guard runs as the systemd unit "TavixGuard.service").
#include <string>
#include <string_view>

#include "platform/process_runner.h"

namespace tavix::platform {

inline constexpr std::string_view kGuardServiceUnit = "TavixGuard.service";
inline constexpr std::string_view kSystemctlPath = "/usr/bin/systemctl";

enum class ServiceState {
    Running,
    Stopped,       // installed, not running
    NotInstalled,  // no such unit
    QueryFailed,   // the service manager could not be asked
};

class ServiceControl {
public:
    virtual ~ServiceControl() = default;
    // Blocking; call it off the UI thread.
    virtual ServiceState query(std::string_view unit) = 0;
};

// Asks systemd through /usr/bin/systemctl (argv only).
class SystemdServiceControl final : public ServiceControl {
public:
    explicit SystemdServiceControl(ProcessRunner& runner = systemProcessRunner()) : runner_(runner) {}
    ServiceState query(std::string_view unit) override;

private:
    ProcessRunner& runner_;
};

}  // namespace tavix::platform
