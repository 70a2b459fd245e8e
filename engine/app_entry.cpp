/*
 * Loads the app module and calls its entry point. Load drops the earlier entry point first and
 * sets a new one only after the version check, so after a failed Load, Run returns 1 without
 * calling the module.
 */
#include "engine/app_entry.h"

namespace tavix::engine {

bool AppModule::Load(const std::filesystem::path& modulePath) {
    entry_ = nullptr;
    library_.setFileName(QString::fromStdString(modulePath.string()));
    // Never unloaded: the module's code must stay mapped while its objects and exit handlers live.
    library_.setLoadHints(QLibrary::PreventUnloadHint);
    if (!library_.load()) {
        error_ = library_.errorString();
        return false;
    }
    auto version = reinterpret_cast<AppEntryVersionFunction>(library_.resolve(kAppEntryVersionSymbol));
    // Only a differing version is refused here; a module without the version symbol goes on to the
    // entry point lookup.
    if (version && version() != kAppEntryVersion) {
        error_ = QStringLiteral("%1 was built for entry version %2, this program has %3")
                     .arg(library_.fileName())
                     .arg(version())
                     .arg(kAppEntryVersion);
        return false;
    }
    entry_ = reinterpret_cast<AppEntryFunction>(library_.resolve(kAppEntrySymbol));
    if (!entry_) {
        error_ = library_.errorString();
        return false;
    }
    error_.clear();
    return true;
}

int AppModule::Run(const AppEntryContext& context) const {
    return entry_ ? entry_(&context) : 1;
}

}  // namespace tavix::engine
