#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string>

#include "platform/service_notify.h"

namespace tavix::platform {

namespace {
bool envSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}
bool send(const std::string& state) {
    return ::sd_notify(0, state.c_str()) > 0;
}
}  // namespace

bool StartedByServiceManager() {
    // The unit is Type=notify, so systemd always hands the service its notify socket. INVOCATION_ID
    // alone proves nothing: every process of a user service has it, shells in a terminal too.
    return envSet("NOTIFY_SOCKET");
}

bool NotifyServiceReady() {
    return send("READY=1");
}
bool NotifyServiceStopping() {
    return send("STOPPING=1");
}

bool NotifyServiceAlive() {
    // Asked once: the manager gives the period when it starts the service.
    static const bool watched = ::sd_watchdog_enabled(0, nullptr) > 0;
    return watched && send("WATCHDOG=1");
}

bool NotifyServiceStatus(std::string_view status) {
    std::string line = "STATUS=";
    for (char c : status) line += (c == '\n' ? ' ' : c);
    return send(line);
}

}  // namespace tavix::platform
