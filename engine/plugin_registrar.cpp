/*
 * Gives each caller its own registrar on the one shared messenger; asking again under a known name
 * adds no second entry to the list.
 */
#include "engine/plugin_registrar.h"

#include <algorithm>

namespace tavix::engine {

std::unique_ptr<PluginRegistrar> PluginRegistry::registrarForPlugin(std::string_view pluginName) {
    if (!hasPlugin(pluginName)) names_.emplace_back(pluginName);
    return std::make_unique<PluginRegistrar>(messenger_, std::string(pluginName));
}

bool PluginRegistry::hasPlugin(std::string_view pluginName) const {
    return std::find(names_.begin(), names_.end(), pluginName) != names_.end();
}

}  // namespace tavix::engine
