#pragma once
// The desktop program's own plugin: serves the channel "tavix/device_control", on which the app
// asks for everything that touches the machine (installed apps, foreground enforcement, usage,
// violations, the guard's policy and updates, the guard service's state, the computer's name).
// Every call is answered exactly once; no method answers with an error.
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/encodable_value.h"
#include "engine/method_channel.h"
#include "engine/plugin_registrar.h"
#include "platform/service_control.h"
#include "runner/app_folder_watch.h"
#include "runner/apps_cache.h"
#include "runner/foreground_enforcer.h"
#include "runner/guard_watch.h"

namespace tavix::runner {

inline constexpr char kDeviceControlPluginName[] = "TavixDeviceControl";
inline constexpr char kDeviceControlChannel[] = "tavix/device_control";

class DeviceControlPlugin {
  public:
    struct Options {
        // Defaults: the desktop entries of this session, the systemd service state, the guard's
        // answer on its socket, the host name.
        AppsCache::Scan scan;
        AppsCache::FillIcons fillIcons;
        std::shared_ptr<platform::ServiceControl> serviceControl;
        std::function<bool()> guardAnswers;  // blocking; called off the UI thread
        std::function<std::optional<std::string>()> deviceName;
        EnforcerDesktop* desktop = nullptr;  // window operations of the enforcer; none by default
        const Clock* clock = nullptr;        // the process-wide clock by default
        std::string ownExeName;              // the running program's identity by default
        // How often to look for a guard that came back (then the last policy is pushed again);
        // zero: no watch.
        std::chrono::milliseconds guardWatchInterval{0};
        // Folders whose changes mean the installed programs changed (the list is read again at
        // once). By default the applications folders of this session's desktop entries, when the
        // scan is the default one.
        std::vector<std::string> appFolders;
    };

    explicit DeviceControlPlugin(engine::PluginRegistry& registry);
    DeviceControlPlugin(engine::PluginRegistry& registry, Options options);
    ~DeviceControlPlugin();
    DeviceControlPlugin(const DeviceControlPlugin&) = delete;
    DeviceControlPlugin& operator=(const DeviceControlPlugin&) = delete;

    void HandleMethodCall(const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result);

    ForegroundEnforcer* Enforcer() const { return enforcer_.get(); }
    // When an unblock grant ends: the window in front is checked again and, when the set of
    // unblocked programs changed, the full policy is pushed. Runs on a timer at the next grant end.
    void CheckGrants();
    const std::shared_ptr<AppsCache>& Cache() const { return cache_; }
    // How many times a guard that came back was handled (brought up to date when anything was pushed).
    int GuardReturnsHandled() const { return guardReturnsHandled_; }

  private:
    void ServeEnforcement(const engine::EncodableMap* args);
    void ServeRules(const engine::EncodableMap* args);
    void ServeAppCategories(const engine::EncodableMap* args);
    void ServeProtectionQuery(std::unique_ptr<engine::MethodResult> result);
    // Takes the live grants into the policy state and arms the timer for the next grant end.
    void UpdateGrants();

    // A guard that came back enforces what it stored: the last policy goes to it again.
    void OnGuardReturned();

    Options options_;
    bool pushed_ = false;  // a policy went out since the start
    int guardReturnsHandled_ = 0;
    // Destroyed in reverse: the cache reference first, then the enforcer, the channel, the registrar.
    std::unique_ptr<engine::PluginRegistrar> registrar_;
    std::unique_ptr<engine::MethodChannel> channel_;
    std::unique_ptr<ForegroundEnforcer> enforcer_;
    std::shared_ptr<AppsCache> cache_;
    QTimer grantTimer_;
    std::unique_ptr<GuardWatch> guardWatch_;
    std::unique_ptr<AppFolderWatch> appFoldersWatch_;
};

// Argument readers on a call's argument map: a missing map or key, or a value of another kind,
// gives the default.
const engine::EncodableValue* FindArgument(const engine::EncodableMap* args, std::string_view key);
// A 64-bit value unchanged, a 32-bit one widened.
std::int64_t ReadIntArgument(const engine::EncodableMap* args, std::string_view key, std::int64_t fallback);
std::string ReadStringArgument(const engine::EncodableMap* args, std::string_view key);
// The text items of a list, in order; other items skipped.
std::vector<std::string> ReadStringListArgument(const engine::EncodableMap* args, std::string_view key);
bool ReadBoolArgument(const engine::EncodableMap* args, std::string_view key, bool fallback);
// The optional "blockSources" and "appNames" maps of an enforcement request (exe name to text),
// merged per program; entries that are not texts are skipped.
std::map<std::string, BlockDetail> ReadBlockDetails(const engine::EncodableMap* args);

// The computer's host name, or nothing when it cannot be read or is not valid UTF-8.
std::optional<std::string> HostDeviceName();

}  // namespace tavix::runner
