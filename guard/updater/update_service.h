#pragma once
// The guard's updater: a background thread that checks the update server, stages a verified
// update, installs it as a journaled swap of the installed files, waits for the desktop program to
// confirm it and rolls it back otherwise.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/clock.h"
#include "guard/updater.h"
#include "guard/updater/update_manifest.h"
#include "guard/updater/update_status.h"
#include "platform/process_table.h"
#include "platform/user_session.h"

namespace tavix::guard::update {

inline constexpr std::int64_t kConfirmWindowMs = 120000;
inline constexpr std::int64_t kFirstCheckMs = 120000;
inline constexpr std::int64_t kCheckIntervalMs = 21600000;
inline constexpr std::size_t kManifestCap = 1048576;
inline constexpr std::size_t kSignatureCap = 1024;

// Finds, stops and starts the desktop program of the install folder.
class DesktopProgram {
  public:
    virtual ~DesktopProgram() = default;
    // A process runs the desktop program of the install folder.
    virtual bool IsRunning() = 0;
    // Waits up to 15 s for those processes to end, then ends them; copies elsewhere are left alone.
    virtual void Stop() = 0;
    // Starts it in this user's session, or in the active session when none is given (service
    // only). The account it was started as; none when it did not start.
    virtual std::optional<uid_t> Start(std::optional<uid_t> user) = 0;
};

// The real one, through the platform's process table and session launch; grace is how long Stop
// waits for the program to end by itself.
std::unique_ptr<DesktopProgram> MakeDesktopProgram(
    const std::filesystem::path& installDir, platform::UserSessionLauncher& launcher,
    platform::ProcessTable& processes, std::chrono::milliseconds grace = std::chrono::seconds(15));

// Settings only the guard's own entry points and tests give.
struct UpdaterHooks {
    DesktopProgram* desktop = nullptr;  // null: the real one
    const Clock* clock = nullptr;       // null: Clock::instance()
    // Extra trust anchors for the update server (tests only; never turns verification off).
    std::string caFile;
    // Replaces the configured base address when not empty (tests only).
    std::string baseAddress;
    // Called after every step of the swap with a short description (tests inject crashes here).
    std::function<void(const std::string& step)> afterSwapStep;
    // Ends the process after the guard's own program was replaced or restored (service only).
    std::function<void(int code)> exitProcess;
    // Whether this build can verify updates; none: it can when it carries a verification key.
    std::optional<bool> updatesConfigured;
    // The base of every transfer's time limit (tests shorten it); 0: kTransferBaseMs.
    std::int64_t transferBaseMs = 0;
};

inline constexpr std::int64_t kCheckSpacingMs = 60000;  // at most one check a minute
inline constexpr const char* kNotConfiguredText = "Updates are not set up for this build.";

// Process-wide hooks set by a test build of the guard before its verbs run.
void SetProcessUpdaterHooks(UpdaterHooks hooks);
const UpdaterHooks& ProcessUpdaterHooks();

class UpdateService final : public Updater {
  public:
    UpdateService(UpdateConfig config, UpdaterHooks hooks = ProcessUpdaterHooks());
    ~UpdateService() override;
    UpdateService(const UpdateService&) = delete;
    UpdateService& operator=(const UpdateService&) = delete;

    void Start() override;
    void Stop() override;
    std::string HandleCommand(std::string_view payload, const platform::PeerCredentials& peer) override;
    bool Check(std::string& error) override;
    bool Install(bool userRequested, std::string& error) override;
    void Confirm() override;
    bool Rollback(std::string& error) override;
    void RecoverAtStartup();

    UpdateStatus Status() const;
    std::uint64_t ConfirmDeadline() const { return confirmDeadline_; }
    // The account whose desktop program was started for the pending install; none when none was.
    std::optional<uid_t> ConfirmAccount() const;
    bool UpdatesConfigured() const { return configured_; }
    const UpdateConfig& Config() const { return config_; }
    bool LoadStagedUpdate(UpdateManifest& out, std::string& error);
    // Deletes every ".tavix-bad" file under the install folder.
    void DeleteBadFiles();
    // One pass of the thread's loop after the wait, with the requests it took (tests drive it).
    void RunPass(bool check, bool install, bool confirm);
    struct Requests {
        bool check = false, install = false, confirm = false;
    };
    // Takes the requests the commands left and clears them (the thread does this after its wait).
    Requests TakeRequests();

  private:
    void Run();
    void SetStatus(const std::string& state, const std::string& error);
    void WriteStatusFile();
    void SecureStateFolder();
    std::int64_t Tick() const;
    std::int64_t NowMs() const;
    std::filesystem::path State(const char* name) const { return config_.stateDir / name; }
    std::filesystem::path Target(const std::string& rel) const { return config_.installDir / rel; }
    std::int32_t InstalledBuild(std::string* text) const;
    bool ReadJournal(UpdateJournal& out);
    // Starts the desktop program (service only); the account it was started as.
    std::optional<uid_t> StartDesktop(std::optional<uid_t> user);
    void DropStaged();
    void StopDesktop();
    // Deletes every ".tavix-new" copy under the install folder (left by an install cut short).
    void DeleteNewCopies();
    bool KeepOldCopy(const std::filesystem::path& target, const std::filesystem::path& old);
    bool DesktopRunning();
    void Step(const std::string& what);
    void EndProcessForRestart();

    UpdateConfig config_;
    UpdaterHooks hooks_;
    std::unique_ptr<DesktopProgram> ownDesktop_;
    DesktopProgram* desktop_;
    const Clock* clock_;

    bool configured_ = true;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};  // ends transfers at once
    mutable std::mutex mutex_;
    std::condition_variable wakeup_;
    bool checkRequested_ = false, installRequested_ = false, confirmRequested_ = false;
    std::optional<uid_t> installAccount_;  // who sent the last install command (a person)
    std::optional<uid_t> confirmAccount_;  // under mutex_
    std::int64_t lastCheckTick_ = 0;       // under mutex_; when the last check began
    bool lastCheckNetworkFailure_ = false;

    mutable std::mutex statusMutex_;
    UpdateStatus status_;
    std::uint64_t confirmDeadline_ = 0;  // Tick(); 0 = none
    std::int64_t nextCheck_ = 0;
    bool desktopStarted_ = false;  // StartDesktop ran during the current install command
    // The current install command's install began ("installing"): the desktop program closes itself
    // then, and only then is it started again.
    bool installBegan_ = false;
    // The journal of an install whose "awaiting" record could not be written: the install stays,
    // and this run can still confirm it or roll it back.
    std::optional<UpdateJournal> unsavedJournal_;
};

}  // namespace tavix::guard::update
