#pragma once
// Telling the service manager how the service is doing (systemd's notify protocol).
#include <string_view>

namespace tavix::platform {

// True when systemd started the process as a notify-type service (NOTIFY_SOCKET set).
bool StartedByServiceManager();

// Each returns true when the message was sent; false when no manager listens (not an error).
bool NotifyServiceReady();
bool NotifyServiceStopping();
bool NotifyServiceStatus(std::string_view status);
// Tells the manager's watchdog that the service is alive, when the manager keeps one for it
// (WatchdogSec=); false otherwise.
bool NotifyServiceAlive();

}  // namespace tavix::platform
