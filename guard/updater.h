#pragma once
// What the rest of the guard needs of the updater: its thread, its commands and the operations the
// update verbs run by hand.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/message_socket.h"

namespace tavix::guard {

struct UpdateConfig {
    std::string baseAddress;           // the update server
    std::filesystem::path installDir;  // where the three programs are installed
    std::filesystem::path stateDir;    // staged files, journal, status file
    bool serviceMode = false;          // true for the service's own updater
};

class Updater {
  public:
    virtual ~Updater() = default;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    // A command received on the socket ("check", "install", "confirm"; blanks around it allowed).
    // Only records the request; never waits for an update to run. Returns the status line for the
    // sender: "ok" when the request was taken, else "refused: <reason>".
    virtual std::string HandleCommand(std::string_view payload, const platform::PeerCredentials& peer) = 0;
    // The operations of the update verbs; false with a reason in error on failure.
    virtual bool Check(std::string& error) = 0;
    virtual bool Install(bool userRequested, std::string& error) = 0;
    virtual void Confirm() = 0;
    virtual bool Rollback(std::string& error) = 0;
};

// The service's configuration: the installed programs' folder and the update folder of the state.
UpdateConfig DefaultUpdateConfig();
std::unique_ptr<Updater> CreateUpdater(const UpdateConfig& config);

}  // namespace tavix::guard
