/*
 * Asks systemctl for a unit's load and active states and maps the pair to one ServiceState, with
 * QueryFailed when the run fails or neither property has a value.
 */
#include "common/text.h"
#include "platform/service_control.h"

namespace tavix::platform {

ServiceState SystemdServiceControl::query(std::string_view unit) {
    ProcessRequest req;
    req.program = std::string(kSystemctlPath);
    // The -- keeps a unit name that begins with a dash from being taken as an option.
    req.args = {"show", "--property=LoadState,ActiveState", "--", std::string(unit)};
    req.timeout = std::chrono::seconds(10);
    ProcessResult res = runner_.run(req);
    if (!res.succeeded()) return ServiceState::QueryFailed;
    std::string load, active;
    for (const auto& line : text::splitNonEmpty(res.output, "\n")) {
        // LoadState= has 10 characters, so LoadState=loaded leaves loaded.
        if (text::startsWith(line, "LoadState=")) load = line.substr(10);
        if (text::startsWith(line, "ActiveState=")) active = line.substr(12);
    }
    if (load.empty() && active.empty()) return ServiceState::QueryFailed;
    if (load == "not-found") return ServiceState::NotInstalled;
    // "activating" and "deactivating" are the start and stop in progress: not running.
    if (active == "active" || active == "reloading") return ServiceState::Running;
    return ServiceState::Stopped;
}

}  // namespace tavix::platform
