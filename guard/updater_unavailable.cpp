// Until the update client is built, the updater accepts its commands and reports every operation
// as unavailable.
#include "common/log.h"
#include "guard/guard_text.h"
#include "guard/updater.h"
#include "platform/paths.h"

namespace tavix::guard {

namespace {

constexpr const char* kUnavailable = "Updates are not available in this build.";

// Keeps to the Updater interface so that callers need no special case for this build: the calls
// that can fail return false with the same text, the others do nothing.
class UnavailableUpdater final : public Updater {
  public:
    explicit UnavailableUpdater(UpdateConfig config) : config_(std::move(config)) {}
    void Start() override {}
    void Stop() override {}
    // The payload is trimmed before it is compared, so "check" with blanks around it still counts.
    // A known command only leaves a debug line; an unknown one is dropped without any.
    void HandleCommand(std::string_view payload, const platform::PeerCredentials&) override {
        std::string command = TrimBlanks(payload);
        if (command == "check" || command == "install" || command == "confirm")
            log::debug("[Update] " + command + " ignored: " + kUnavailable);
    }
    bool Check(std::string& error) override {
        error = kUnavailable;
        return false;
    }
    bool Install(bool, std::string& error) override {
        error = kUnavailable;
        return false;
    }
    void Confirm() override {}
    bool Rollback(std::string& error) override {
        error = kUnavailable;
        return false;
    }

  private:
    UpdateConfig config_;
};

}  // namespace

UpdateConfig DefaultUpdateConfig() {
    UpdateConfig c;
    c.installDir = paths::executableDir();
    c.stateDir = paths::updateDir();
    c.serviceMode = true;
    return c;
}

// The caller owns the returned updater. It holds its own copy of the config, so the argument need
// not outlive the call.
std::unique_ptr<Updater> CreateUpdater(const UpdateConfig& config) {
    return std::make_unique<UnavailableUpdater>(config);
}

}  // namespace tavix::guard
