#pragma once
// How plugins reach the engine's messenger. The engine keeps one PluginRegistry; a plugin asks
// it for a registrar under its plugin name and creates its channels on the registrar's messenger:
//
//   auto registrar = registry.registrarForPlugin("TavixDeviceControl");
//   channel_ = std::make_unique<MethodChannel>(registrar->messenger(), "tavix/device_control");
//   channel_->setMethodCallHandler(...);
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/binary_messenger.h"

namespace tavix::engine {

class PluginRegistrar {
  public:
    PluginRegistrar(BinaryMessenger* messenger, std::string pluginName)
        : messenger_(messenger), pluginName_(std::move(pluginName)) {}
    PluginRegistrar(const PluginRegistrar&) = delete;
    PluginRegistrar& operator=(const PluginRegistrar&) = delete;

    BinaryMessenger* messenger() const { return messenger_; }
    const std::string& pluginName() const { return pluginName_; }

  private:
    BinaryMessenger* messenger_;
    std::string pluginName_;
};

class PluginRegistry {
  public:
    explicit PluginRegistry(BinaryMessenger* messenger) : messenger_(messenger) {}
    PluginRegistry(const PluginRegistry&) = delete;
    PluginRegistry& operator=(const PluginRegistry&) = delete;

    // A registrar for the plugin name, owned by the caller. Names are recorded in the order they
    // were first asked for.
    std::unique_ptr<PluginRegistrar> registrarForPlugin(std::string_view pluginName);
    bool hasPlugin(std::string_view pluginName) const;
    const std::vector<std::string>& registeredPlugins() const { return names_; }
    BinaryMessenger* messenger() const { return messenger_; }

  private:
    BinaryMessenger* messenger_;
    std::vector<std::string> names_;
};

}  // namespace tavix::engine
