/*
 * Checks for a signed update, downloads it, swaps its files into the install folder and undoes the
 * swap unless the result is confirmed in time. One worker thread does this in Run: HandleCommand
 * only sets request flags under mutex_, and RunPass acts on them, leading through Check to Install
 * and then to Confirm or Rollback. The journal pending.txt is written before the first file moves,
 * so RecoverAtStartup can finish or undo an install that was cut short. Status has its own lock,
 * so it can be read while a pass runs.
 */
#include "guard/updater/update_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "common/app_identity.h"
#include "common/install_info.h"
#include "common/log.h"
#include "common/text.h"
#include "guard/guard_text.h"
#include "guard/guard_warning.h"
#include "guard/updater/program_version.h"
#include "guard/updater/update_crypto.h"
#include "guard/updater/update_files.h"
#include "guard/updater/update_key.h"
#include "guard/updater/update_transport.h"
#include "platform/paths.h"
#include "platform/user_accounts.h"

#ifndef TAVIX_UPDATE_BASE_URL
#define TAVIX_UPDATE_BASE_URL ""
#endif

namespace tavix::guard {

namespace fs = std::filesystem;

namespace update {

namespace {

// Tells Install and Rollback that the guard's own program was exchanged, in which case the running
// process has to end for the new file to take effect.
bool IsGuardProgram(const std::string& rel) {
    return text::toLowerAscii(rel) == kGuardBinaryName;
}

std::string Suffixed(const fs::path& p, const char* suffix) {
    return p.string() + suffix;
}

bool FileMatchesEntry(const fs::path& path, const ManifestFile& entry) {
    std::string hex;
    std::uint64_t size = 0;
    if (!IsRegularFile(path)) return false;
    struct stat st {};
    // The size is compared first, so a file of another size is never hashed. The size counted
    // while hashing is compared again below, as the file may have changed in between.
    if (::lstat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != entry.size) return false;
    return HashFile(path, hex, &size) && size == entry.size && hex == entry.sha256;
}

// The mode of a new copy: that of the file it replaces (a new file 0644), with the execute bits
// of its read bits added when the content is a program (ELF or "#!").
mode_t ModeFor(const fs::path& target, const fs::path& content) {
    struct stat st {};
    mode_t mode = 0644;
    // Only the permission bits are kept, so set-user-ID, set-group-ID and sticky bits do not pass
    // to the new copy.
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0777;
    char head[4] = {};
    int fd = ::open(content.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = ::read(fd, head, sizeof head);
        ::close(fd);
        const bool elf = n == 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
        const bool script = n >= 2 && head[0] == '#' && head[1] == '!';
        // Each read bit moved two places right is the execute bit of the same class: 0644 gives
        // 0444 >> 2 = 0111 and so 0755, while 0640 becomes 0750.
        if (elf || script) mode |= (mode & 0444) >> 2;
    }
    return mode;
}

// Whether a copy made to replace target has target's owner and group. The install folder's files
// are root's (its install rules), like every file the service makes, so a replaced file keeps its
// owner without chown, which the service's system-call filter does not allow. A file of another
// owner is never replaced: why says which file it is and whose.
bool KeepsOwner(const fs::path& target, const fs::path& copy, std::string& why) {
    struct stat t {};
    struct stat c {};
    if (::lstat(target.c_str(), &t) != 0) return true;  // a new file is the updater's own
    if (::lstat(copy.c_str(), &c) != 0) {
        why = "the copy of " + target.string() + " is gone";
        return false;
    }
    if (t.st_uid == c.st_uid && t.st_gid == c.st_gid) return true;
    why = target.string() + " belongs to " + std::to_string(t.st_uid) + ":" + std::to_string(t.st_gid) +
          ", and the updater replaces only files of its own account (" + std::to_string(c.st_uid) + ":" +
          std::to_string(c.st_gid) + ")";
    return false;
}

// Updates the version lines of the install-info file beside the programs, when it exists and is ours.
void UpdateInstallInfo(const fs::path& installDir, const std::string& version) {
    if (version.empty()) return;
    const fs::path file = installDir / install_info::kFileName;
    struct stat st {};
    // A link, a folder or a file of another account is left alone, as is a file larger than the 64
    // KiB read below.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
    std::string text;
    if (!ReadFileCapped(file, text, 65536)) return;
    AtomicWriteFile(file, install_info::WithVersion(text, version));
}

// The desktop program of an install folder: the processes whose program is exactly that file.
class ProcDesktopProgram final : public DesktopProgram {
  public:
    // The launcher and the process table are kept as references and must outlive this object. The
    // program path is compared as text with what /proc reports, so installDir has to be given in
    // the form the kernel shows.
    ProcDesktopProgram(fs::path installDir, platform::UserSessionLauncher& launcher,
                       platform::ProcessTable& processes, std::chrono::milliseconds grace)
        : program_(installDir / kDesktopBinaryName),
          launcher_(launcher),
          processes_(processes),
          grace_(grace) {}

    bool IsRunning() override { return !Running().empty(); }

    // Gives the program grace_ to close by itself, looking every 250 ms, and then ends whatever
    // still runs. After each kill it waits up to 100 x 50 ms = 5 seconds for the process to
    // disappear.
    void Stop() override {
        const auto end = std::chrono::steady_clock::now() + grace_;
        while (IsRunning()) {
            if (std::chrono::steady_clock::now() >= end) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        for (const platform::ProcessEntry& e : Running()) {
            // The table pins the process and checks it is still the same one before ending it.
            if (processes_.Kill(e) != platform::KillOutcome::Killed) continue;
            for (int i = 0; i < 100 && IsSame(e); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Returns the account the program was started for, which Install then records as the one that
    // may confirm. Nullopt means the launch failed or no session user was found.
    std::optional<uid_t> Start(std::optional<uid_t> user) override {
        platform::UserLaunchRequest request;
        request.program = program_.string();
        request.user = user;  // none: the launcher takes the active session's user
        if (!launcher_.Launch(request)) {
            log::debug("[Update] restart error: the desktop program did not start");
            return std::nullopt;
        }
        return user ? user : platform::ActiveSessionUser();
    }

  private:
    bool RunsOurProgram(pid_t pid) {
        std::error_code ec;
        std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
        if (ec) return false;
        // Linux adds " (deleted)" to the link once the running program's file has been replaced or
        // removed. Without cutting it off, a desktop program still running from the old file would
        // count as not running.
        const std::string deleted = " (deleted)";
        if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
        return exe == program_.string();
    }

    // A process ID can be reused, so the start time has to match as well; otherwise Stop could go
    // on waiting for an unrelated process.
    bool IsSame(const platform::ProcessEntry& e) {
        platform::ProcessEntry now = e;
        return processes_.ReadDetails(now) && now.startTime == e.startTime && RunsOurProgram(e.pid);
    }

    // The cheap name comparison comes first, so the /proc link is read only for likely processes.
    // When no snapshot can be taken the list is empty, which callers see as "not running".
    std::vector<platform::ProcessEntry> Running() {
        std::vector<platform::ProcessEntry> all, out;
        if (!processes_.Snapshot(all)) return out;
        for (const auto& e : all)
            if (e.identity == kDesktopExeName && e.pid != ::getpid() && RunsOurProgram(e.pid))
                out.push_back(e);
        return out;
    }

    fs::path program_;
    platform::UserSessionLauncher& launcher_;
    platform::ProcessTable& processes_;
    std::chrono::milliseconds grace_;
};

UpdaterHooks& Hooks() {
    static UpdaterHooks hooks;
    return hooks;
}

}  // namespace

std::unique_ptr<DesktopProgram> MakeDesktopProgram(const fs::path& installDir,
                                                   platform::UserSessionLauncher& launcher,
                                                   platform::ProcessTable& processes,
                                                   std::chrono::milliseconds grace) {
    return std::make_unique<ProcDesktopProgram>(installDir, launcher, processes, grace);
}

// Nothing locks the shared hooks, so they have to be set before another thread reads them.
void SetProcessUpdaterHooks(UpdaterHooks hooks) {
    Hooks() = std::move(hooks);
}

const UpdaterHooks& ProcessUpdaterHooks() {
    return Hooks();
}

UpdateService::UpdateService(UpdateConfig config, UpdaterHooks hooks)
    : config_(std::move(config)), hooks_(std::move(hooks)) {
    // An address from the hooks wins over the configured one. The closing "/" matters because
    // Check appends names such as "manifest.txt" and "files/" directly.
    if (!hooks_.baseAddress.empty()) config_.baseAddress = hooks_.baseAddress;
    if (!config_.baseAddress.empty() && config_.baseAddress.back() != '/') config_.baseAddress += '/';
    if (!hooks_.desktop)
        ownDesktop_ = MakeDesktopProgram(config_.installDir, platform::systemUserSessionLauncher(),
                                         platform::systemProcessTable());
    // A desktop program given through the hooks is not owned here and must outlive the service;
    // otherwise ownDesktop_ holds the one made above.
    desktop_ = hooks_.desktop ? hooks_.desktop : ownDesktop_.get();
    clock_ = hooks_.clock ? hooks_.clock : &Clock::instance();
    // Without a verification key nothing could ever be installed: such a build has no updater.
    configured_ = hooks_.updatesConfigured.value_or(!UpdatePublicKeyHex().empty());
}

std::optional<uid_t> UpdateService::ConfirmAccount() const {
    std::lock_guard lock(mutex_);
    return confirmAccount_;
}

// Stop joins the worker; destroying a std::thread that is still joinable would end the process.
UpdateService::~UpdateService() {
    Stop();
}

std::int64_t UpdateService::Tick() const {
    // Never 0, so that a deadline of 0 keeps meaning "none".
    return clock_->monotonicNanos() / 1000000 + 1;
}

// Wall-clock time, for values that must still make sense after a restart, such as the journal's
// deadline. Waits inside one run use Tick, which a changed system clock does not move.
std::int64_t UpdateService::NowMs() const {
    return clock_->nowMillis();
}

UpdateStatus UpdateService::Status() const {
    std::lock_guard lock(statusMutex_);
    return status_;
}

void UpdateService::SetStatus(const std::string& state, const std::string& error) {
    {
        std::lock_guard lock(statusMutex_);
        status_.state = state;
        status_.error = error;
    }
    // Called after the lock is released, because WriteStatusFile takes statusMutex_ itself.
    WriteStatusFile();
}

void UpdateService::WriteStatusFile() {
    std::string text;
    {
        std::lock_guard lock(statusMutex_);
        // Only the formatting happens under the lock, so a slow disk does not hold up callers of
        // Status.
        text = FormatStatus(status_, NowMs());
    }
    AtomicWriteFile(State("status.txt"), text);
}

// Reads the version from the desktop program on disk, not from the installed.txt record, so the
// comparison with a new build does not depend on that record.
std::int32_t UpdateService::InstalledBuild(std::string* text) const {
    return ReadFileVersion(Target(std::string(kDesktopBinaryName)), text);
}

std::optional<uid_t> UpdateService::StartDesktop(std::optional<uid_t> user) {
    if (!config_.serviceMode) return std::nullopt;
    // Set even when the launch then fails, so that RunPass does not try a second start after the
    // one Install made.
    desktopStarted_ = true;
    return desktop_->Start(user);
}

void UpdateService::StopDesktop() {
    desktop_->Stop();
}

bool UpdateService::DesktopRunning() {
    return desktop_->IsRunning();
}

// Lets a hook observe, or interrupt, the install after each durable step, for example "kept
// lib/a.so" and then "swapped lib/a.so".
void UpdateService::Step(const std::string& what) {
    if (hooks_.afterSwapStep) hooks_.afterSwapStep(what);
}

void UpdateService::EndProcessForRestart() {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // With a hook this method returns and its caller carries on, so the calls in Install and
    // Rollback come after all of their other work.
    if (hooks_.exitProcess) {
        hooks_.exitProcess(3);
        return;
    }
    // _exit runs no destructors and does not flush stdio buffers, so these are flushed first.
    std::fflush(nullptr);
    ::_exit(3);
}

// ---- thread and commands ----

void UpdateService::Start() {
    // The exchange makes a second call do nothing while the worker runs; assigning to a joinable
    // thread_ would end the process.
    if (running_.exchange(true)) return;
    stopping_ = false;
    thread_ = std::thread([this] { Run(); });
}

void UpdateService::Stop() {
    if (!running_.exchange(false)) return;
    stopping_ = true;  // a transfer under way ends within a second
    {
        // Taking the mutex closes a gap: the worker has either not yet tested its wait condition
        // and will see running_ false, or is already waiting and gets the notification.
        std::lock_guard lock(mutex_);
        wakeup_.notify_all();
    }
    // The worker cannot join itself, so a Stop that comes from its own thread only sets the flags.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// Runs on the caller's thread and only records the request; "ok" means accepted, not done. The
// outcome shows up later in the status.
std::string UpdateService::HandleCommand(std::string_view payload, const platform::PeerCredentials& peer) {
    const std::string command = TrimBlanks(payload);
    // Root counts as a person here, so it may start checks and installs as well as confirm.
    const bool person = peer.uid == 0 || platform::IsHumanAccount(peer.uid);
    std::lock_guard lock(mutex_);
    if (command == "confirm") {
        // Only the account the install restarted the desktop program for (or root) ends the wait.
        if (peer.uid != 0 && confirmAccount_ != peer.uid)
            return "refused: only the account TAVIX was restarted for may confirm the update";
        confirmRequested_ = true;
    } else if (command == "check" || command == "install") {
        if (!person) return "refused: system accounts may not start updates";
        if (!configured_) return "refused: updates are not set up for this build";
        if (command == "check") {
            if (!checkRequested_) {
                const std::int64_t now = Tick();
                // A check that is already waiting answers "ok" without this test. Check sets
                // lastCheckTick_ too, so a scheduled check also holds off a requested one. Tick is
                // never 0, which leaves 0 to mean "no check yet".
                if (lastCheckTick_ != 0 && now - lastCheckTick_ < kCheckSpacingMs)
                    return "refused: the last check was less than a minute ago";
                lastCheckTick_ = now;
                checkRequested_ = true;
            }
        } else {
            installRequested_ = true;
            // A request from root names no desktop user, so the launcher later takes the user of
            // the active session.
            installAccount_ = peer.uid == 0 ? std::nullopt : std::optional<uid_t>(peer.uid);
        }
    } else {
        return "refused: unknown command";
    }
    wakeup_.notify_all();
    return "ok";
}

void UpdateService::SecureStateFolder() {
    const fs::path& dir = config_.stateDir;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) {
        // Kept only when it is a real folder of this account that neither group nor others may
        // write: 0755 & 022 is 0, but 0775 & 022 is 020. Anything else under the name is removed
        // with its contents, a journal included, and made anew.
        if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0) return;
        if (S_ISDIR(st.st_mode))
            DeleteTree(dir);
        else
            ::unlink(dir.c_str());
    }
    std::error_code ec;
    // The chmod after mkdir is needed because the umask narrows the mode given to mkdir: with
    // umask 077 the folder would come out as 0700.
    fs::create_directories(dir.parent_path(), ec);
    ::mkdir(dir.c_str(), 0755);
    ::chmod(dir.c_str(), 0755);
}

void UpdateService::Run() {
    // The folder is secured before RecoverAtStartup reads the journal in it, since the journal
    // decides which files are moved or deleted.
    if (config_.serviceMode) SecureStateFolder();
    RecoverAtStartup();
    std::string current;
    InstalledBuild(&current);
    {
        std::lock_guard lock(statusMutex_);
        status_.current = current;
        if (!configured_) {
            status_.state = "unavailable";
            status_.error = kNotConfiguredText;
        }
    }
    WriteStatusFile();
    nextCheck_ = Tick() + kFirstCheckMs;
    while (running_) {
        {
            std::unique_lock lock(mutex_);
            // Wakes at least every 30 seconds even without a request, because RunPass also has to
            // notice a passed confirm deadline, a due check and a closed desktop program.
            wakeup_.wait_for(lock, std::chrono::seconds(30), [&] {
                return !running_ || checkRequested_ || installRequested_ || confirmRequested_;
            });
        }
        if (!running_) break;
        const Requests r = TakeRequests();
        RunPass(r.check, r.install, r.confirm);
    }
}

// Takes and clears all flags in one locked step, so a request that arrives during the pass is kept
// for the next one.
UpdateService::Requests UpdateService::TakeRequests() {
    std::lock_guard lock(mutex_);
    Requests r;
    r.check = std::exchange(checkRequested_, false);
    r.install = std::exchange(installRequested_, false);
    r.confirm = std::exchange(confirmRequested_, false);
    return r;
}

void UpdateService::RunPass(bool check, bool install, bool confirm) {
    std::string error;
    // The confirmation comes before the deadline test, so one that arrives in the same pass as the
    // deadline still keeps the update.
    if (confirm) Confirm();
    if (confirmDeadline_ != 0 && static_cast<std::uint64_t>(Tick()) > confirmDeadline_) Rollback(error);
    // Confirming and rolling back work without a key, so an install from an earlier run is still
    // settled; checks and installs stop here.
    if (!configured_) return;
    std::optional<uid_t> installer;
    {
        std::lock_guard lock(mutex_);
        installer = installAccount_;
    }
    const std::int64_t now = Tick();
    if (install) {
        // The desktop program closes itself once the install begins: from then on, whatever the
        // install gives, it is not left closed. An install that installs nothing restarts nothing.
        desktopStarted_ = false;
        installBegan_ = false;
        bool checked = Check(error);
        std::string state = Status().state;
        if (checked && state == "ready") {
            // While a confirmation is pending, Check returns before it resets
            // lastCheckNetworkFailure_, so the flag may be stale. That is why confirmDeadline_ is
            // tested as well.
            Install(true, error);
        } else if (!checked && confirmDeadline_ == 0 && lastCheckNetworkFailure_) {
            // The fresh check could not reach the server (offline, for example): a verified update
            // staged earlier is still installed. An answer that drops it was handled by the check.
            UpdateManifest staged;
            std::string ignored;
            if (LoadStagedUpdate(staged, ignored) && staged.build > InstalledBuild(nullptr))
                Install(true, error);
        }
        // Covers an install that began but ended without starting the desktop program, which by
        // then has closed itself.
        if (installBegan_ && !desktopStarted_ && !DesktopRunning()) StartDesktop(installer);
        nextCheck_ = now + kCheckIntervalMs;
        return;
    }
    if (check || now >= nextCheck_) {
        Check(error);
        nextCheck_ = now + kCheckIntervalMs;
    }
    // Without a request, an update goes in only while the desktop program is not running, so
    // nobody's work is interrupted.
    if (Status().state == "ready" && confirmDeadline_ == 0 && !DesktopRunning()) Install(false, error);
}

// ---- check ----

bool UpdateService::Check(std::string& error) {
    // No new check while an install waits for confirmation. Status and error are left alone, so
    // the "installed" state stays visible.
    if (confirmDeadline_ != 0) return false;
    lastCheckNetworkFailure_ = false;
    if (!configured_) {
        error = kNotConfiguredText;
        SetStatus("unavailable", error);
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        lastCheckTick_ = Tick();
    }
    SetStatus("checking", "");
    std::string current;
    const std::int32_t installed = InstalledBuild(&current);
    {
        std::lock_guard lock(statusMutex_);
        status_.current = current;
        status_.checkedAt = NowMs();
    }
    UpdateSession session;
    session.caFile = hooks_.caFile;
    session.cancel = &stopping_;
    if (hooks_.transferBaseMs > 0) session.baseMs = hooks_.transferBaseMs;
    // The time makes each address new, so a cache on the way does not answer with an old list.
    const std::string t = std::to_string(NowMs());
    std::string manifestText, signature;
    TransferOutcome outcome;
    if (!HttpGetToMemory(session, config_.baseAddress + "manifest.txt?t=" + t, manifestText, kManifestCap,
                         error, &outcome) ||
        !HttpGetToMemory(session, config_.baseAddress + "manifest.sig?t=" + t, signature, kSignatureCap,
                         error, &outcome)) {
        if (outcome.cancelled) return false;  // stopping: the status is left as it was
        lastCheckNetworkFailure_ = outcome.network;
        // Nothing is published any more: a staged update is not installed either.
        if (outcome.status == 404) DropStaged();
        SetStatus("failed", error);
        return false;
    }
    // The signature covers the raw text and is checked before anything in it is parsed or used.
    if (!VerifyManifestSignature(manifestText, signature)) {
        error = "The update list is not signed by TAVIX. It was ignored.";
        SetStatus("failed", error);
        return false;
    }
    UpdateManifest manifest;
    if (!ParseManifest(manifestText, manifest, error)) {
        SetStatus("failed", error);
        return false;
    }
    {
        // A staged update the list no longer names is not installed.
        UpdateManifest staged;
        std::string ignored;
        // A staged pair that no longer loads is dropped as well as one of another version.
        if (Exists(State("staged.txt")) &&
            (!LoadStagedUpdate(staged, ignored) || staged.version != manifest.version))
            DropStaged();
    }
    const fs::path staging = State("staging");
    // Only a higher build is an update. With build 27 installed, a list naming 27 or 26 clears the
    // staged files and reports "current".
    if (manifest.build <= installed) {
        {
            std::lock_guard lock(statusMutex_);
            status_.available.clear();
            status_.notes.clear();
            status_.downloaded = 0;
            status_.total = 0;
        }
        DeleteTree(staging);
        DeleteFile(State("staged.txt"));
        DeleteFile(State("staged.sig"));
        SetStatus("current", "");
        return true;
    }

    auto fail = [&](const std::string& text) {
        error = text;
        SetStatus("failed", error);
        return false;
    };
    std::error_code ec;
    fs::create_directories(staging, ec);
    // Keyed by hash, so content listed under several paths is downloaded and counted once. Files
    // that already match in the install folder are not fetched.
    std::map<std::string, std::uint64_t> needed;
    for (const auto& f : manifest.files)
        if (!FileMatchesEntry(Target(f.path), f)) needed[f.sha256] = f.size;
    std::uint64_t total = 0;
    for (const auto& [hash, size] : needed) total += size;
    {
        std::lock_guard lock(statusMutex_);
        status_.available = manifest.version;
        status_.notes = manifest.notes;
        status_.downloaded = 0;
        status_.total = total;
        status_.state = "downloading";
        status_.error.clear();
    }
    WriteStatusFile();

    for (const auto& [hash, size] : needed) {
        const fs::path content = staging / hash;
        std::string have;
        std::uint64_t haveSize = 0;
        // Content left by an earlier, interrupted check is used again once its hash and size
        // match, and counts as downloaded.
        if (IsRegularFile(content) && HashFile(content, have, &haveSize) && have == hash &&
            haveSize == size) {
            std::lock_guard lock(statusMutex_);
            status_.downloaded += size;
            continue;
        }
        const fs::path part = Suffixed(content, ".part");
        // A partial download is not continued. It is removed first because O_EXCL makes the open
        // below fail when the name exists.
        DeleteFile(part);
        int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return fail("Could not save the update.");
        Sha256Context hashCtx;
        DownloadSink sink;
        sink.limit = size;
        sink.fd = fd;
        sink.hash = &hashCtx;
        int lastPercent = -1;
        sink.progress = [&](std::uint64_t n) {
            int percent;
            {
                std::lock_guard lock(statusMutex_);
                status_.downloaded += n;
                // With 50 MiB of 200 MiB this gives 25. A total of 0, when only empty files are
                // needed, would otherwise divide by zero.
                percent = total == 0 ? 100 : static_cast<int>(status_.downloaded * 100 / total);
            }
            // The status file is rewritten only when the whole percentage changes, not for every
            // block received.
            if (percent != lastPercent) {
                lastPercent = percent;
                WriteStatusFile();
            }
        };
        bool ok = HttpGetToFile(session, config_.baseAddress + "files/" + hash, sink, error, &outcome);
        // The data is synced before the move to its final name, so content under a hash name is
        // not left half written after a power cut. A failed sync or close counts as a failed
        // download.
        if (::fsync(fd) != 0 && ok) ok = false;
        if (::close(fd) != 0) ok = false;
        // Bad means the server sent the wrong content: too much, too little or another hash. A
        // broken transfer is not bad, so its own error text is kept and it may count as a network
        // failure.
        const bool bad = sink.tooLarge || (ok && (sink.written != size || FinishSha256Hex(hashCtx) != hash));
        if (ok && !bad) {
            if (!MoveReplace(part, content)) return fail("Could not save the update.");
            continue;
        }
        DeleteFile(part);
        if (!bad && outcome.cancelled) return false;  // stopping
        if (bad || error.empty()) error = "A downloaded file was damaged. It will be downloaded again.";
        lastCheckNetworkFailure_ = !bad && outcome.network;
        SetStatus("failed", error);
        return false;
    }
    // Written last, when all content is in place. A crash between the two writes leaves a list
    // without its matching signature, which LoadStagedUpdate refuses.
    if (!AtomicWriteFile(State("staged.txt"), manifestText) ||
        !AtomicWriteFile(State("staged.sig"), signature))
        return fail("Could not save the update.");
    SetStatus("ready", "");
    return true;
}

void UpdateService::DropStaged() {
    DeleteFile(State("staged.txt"));
    DeleteFile(State("staged.sig"));
}

// Checks the signature again on every load, so Install does not rely on the check made at download
// time.
bool UpdateService::LoadStagedUpdate(UpdateManifest& out, std::string& error) {
    std::string text, signature;
    if (!ReadFileCapped(State("staged.txt"), text, kManifestCap) ||
        !ReadFileCapped(State("staged.sig"), signature, kSignatureCap)) {
        error = "No update is ready.";
        return false;
    }
    if (!VerifyManifestSignature(text, signature)) {
        error = "The saved update is not signed by TAVIX.";
        return false;
    }
    return ParseManifest(text, out, error);
}

// ---- install ----

bool UpdateService::Install(bool userRequested, std::string& error) {
    UpdateManifest manifest;
    if (!LoadStagedUpdate(manifest, error)) {
        SetStatus("failed", error);
        return false;
    }
    std::string before;
    const std::int32_t installed = InstalledBuild(&before);
    if (manifest.build <= installed) {
        error = "This version is already installed.";
        SetStatus("current", "");
        return false;
    }
    // Settles an earlier install that is still open. Otherwise its ".tavix-old" copies and its
    // journal would mix with those of this one.
    Confirm();
    installBegan_ = true;
    SetStatus("installing", "");
    // Noted before StopDesktop, because it decides below whether the program is started again and
    // whether a confirmation is awaited.
    const bool wasRunning = DesktopRunning();
    std::optional<uid_t> restartFor;
    if (userRequested) {
        std::lock_guard lock(mutex_);
        restartFor = installAccount_;
    }
    StopDesktop();

    // These pointers refer to entries of manifest.files, so manifest must not change while they
    // are used.
    std::vector<const ManifestFile*> changed;
    for (const auto& f : manifest.files)
        if (!FileMatchesEntry(Target(f.path), f)) changed.push_back(&f);

    std::vector<std::string> removed;
    {
        std::string prevText, prevSig;
        UpdateManifest previous;
        std::string ignored;
        // Only files named by the earlier signed list and missing from the new one are removed, so
        // files the updater did not install stay. Without a valid record nothing is removed.
        if (ReadFileCapped(State("installed.txt"), prevText, kManifestCap) &&
            ReadFileCapped(State("installed.sig"), prevSig, kSignatureCap) &&
            VerifyManifestSignature(prevText, prevSig) && ParseManifest(prevText, previous, ignored)) {
            std::set<std::string> now;
            for (const auto& f : manifest.files) now.insert(text::toLowerAscii(f.path));
            for (const auto& f : previous.files)
                if (!now.count(text::toLowerAscii(f.path)) && PathStaysInside(config_.installDir, f.path) &&
                    Exists(Target(f.path)))
                    removed.push_back(f.path);
        }
    }

    auto deleteNewCopies = [&] {
        for (const ManifestFile* f : changed) DeleteFile(Suffixed(Target(f->path), ".tavix-new"));
    };
    // dropStaging is true when the staged content may be at fault, so that it is downloaded again.
    // It is false when the cause lies elsewhere, such as a foreign owner, and the content can be
    // kept.
    auto notPrepared = [&](bool dropStaging) {
        deleteNewCopies();
        error = "The update files could not be prepared. Nothing was changed.";
        SetStatus("failed", error);
        if (dropStaging) DeleteTree(State("staging"));
        if (userRequested || wasRunning) StartDesktop(restartFor);
        return false;
    };

    // Prepare a verified copy beside every changed file.
    for (const ManifestFile* f : changed) {
        const fs::path target = Target(f->path);
        const fs::path content = State("staging") / f->sha256;
        // Tested before the folders are created, so none is made through a link, and again
        // afterwards, when the whole folder path exists.
        if (!PathStaysInside(config_.installDir, f->path) || !IsRegularFile(content))
            return notPrepared(true);
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (!PathStaysInside(config_.installDir, f->path)) return notPrepared(true);
        // The copy lies in the target's own folder and so on the same file system, which rename(2)
        // needs to replace the target in one move.
        const fs::path copy = Suffixed(target, ".tavix-new");
        if (!CopyFileTo(content, copy, ModeFor(target, content))) return notPrepared(true);
        if (std::string why; !KeepsOwner(target, copy, why)) {
            Warn("the update was not installed: " + why);
            return notPrepared(false);
        }
        std::string hex;
        std::uint64_t size = 0;
        // The copy itself is hashed, not the staged content, so a fault while copying is also
        // found before any installed file is touched.
        if (!HashFile(copy, hex, &size) || hex != f->sha256 || size != f->size) return notPrepared(true);
    }

    UpdateJournal journal;
    journal.phase = "swapping";
    journal.before = before;
    journal.after = manifest.version;
    // The split decides how Rollback undoes a file: a swapped one gets its old copy back, an added
    // one is deleted.
    for (const ManifestFile* f : changed)
        (Exists(Target(f->path)) ? journal.swapped : journal.added).push_back(f->path);
    journal.removed = removed;
    // Without the journal on disk no file may move: a crash could not be undone.
    if (!AtomicWriteFile(State("pending.txt"), FormatJournal(journal))) return notPrepared(false);
    Step("journal swapping");

    // Every file keeps its name throughout: the old one is first kept as a second name beside it,
    // then the new one replaces it in one move. A crash at any moment leaves each file old or new.
    bool swapOk = true, guardReplaced = false;
    for (const ManifestFile* f : changed) {
        const fs::path target = Target(f->path);
        const fs::path old = Suffixed(target, ".tavix-old");
        if (Exists(target)) {
            if (!KeepOldCopy(target, old)) {
                swapOk = false;
                break;
            }
            Step("kept " + f->path);
        }
        // If this fails, the files already swapped are undone together with the rest by the
        // Rollback below.
        if (!MoveReplace(Suffixed(target, ".tavix-new"), target)) {
            swapOk = false;
            break;
        }
        SyncFolderOf(target);
        Step("swapped " + f->path);
        if (IsGuardProgram(f->path)) guardReplaced = true;
    }
    if (swapOk) {
        for (const auto& rel : removed) {
            // A removed file is only renamed to ".tavix-old", so Rollback can bring it back;
            // Confirm deletes it for good.
            const fs::path target = Target(rel);
            const fs::path old = Suffixed(target, ".tavix-old");
            DeleteFile(old);
            if (!MoveReplace(target, old)) {
                swapOk = false;
                break;
            }
            SyncFolderOf(target);
            Step("removed " + rel);
        }
    }
    if (!swapOk) {
        // Rollback reads the "swapping" journal written above. Its own message is dropped in
        // favour of one that names the version kept.
        deleteNewCopies();
        std::string ignored;
        Rollback(ignored);
        error = "The update could not be installed, so TAVIX stayed on " + before + ".";
        SetStatus("failed", error);
        if (userRequested || wasRunning) StartDesktop(restartFor);
        return false;
    }

    // Record the install.
    DeleteFile(State("installed-prev.txt"));
    DeleteFile(State("installed-prev.sig"));
    // Without an earlier record no installed-prev.txt is made, and Rollback takes its absence as
    // the sign to delete installed.txt instead of restoring it.
    if (IsRegularFile(State("installed.txt"))) {
        CopyFileTo(State("installed.txt"), State("installed-prev.txt"), 0644);
        CopyFileTo(State("installed.sig"), State("installed-prev.sig"), 0644);
    }
    CopyFileTo(State("staged.txt"), State("installed.txt"), 0644);
    CopyFileTo(State("staged.sig"), State("installed.sig"), 0644);
    DeleteFile(State("staged.txt"));
    DeleteFile(State("staged.sig"));
    DeleteTree(State("staging"));
    Step("recorded");

    const bool arm = userRequested || wasRunning;
    // From here on a restart keeps the new files; a crash any earlier leaves "swapping", which
    // RecoverAtStartup undoes.
    journal.phase = "awaiting";
    // The journal holds a wall-clock time because it must be readable after a restart, while
    // confirmDeadline_ below uses Tick. With nobody there to confirm, the deadline is 0 and no
    // automatic rollback follows.
    journal.deadline = arm ? NowMs() + kConfirmWindowMs : 0;
    if (!AtomicWriteFile(State("pending.txt"), FormatJournal(journal))) {
        // A journal left "swapping" would undo this good install at the next start: without it the
        // install stays, and this run keeps the journal to confirm or roll back.
        log::debug("[Update] journal error: the install could not be recorded as complete");
        if (DeleteFile(State("pending.txt"))) unsavedJournal_ = journal;
    } else {
        unsavedJournal_.reset();
    }
    Step("journal awaiting");
    if (config_.serviceMode) UpdateInstallInfo(config_.installDir, manifest.version);
    {
        std::lock_guard lock(statusMutex_);
        status_.current = manifest.version;
        status_.available.clear();
        status_.downloaded = 0;
        status_.total = 0;
        status_.state = "installed";
        status_.error.clear();
    }
    WriteStatusFile();
    if (arm) {
        confirmDeadline_ = static_cast<std::uint64_t>(Tick() + kConfirmWindowMs);
        const std::optional<uid_t> account = StartDesktop(restartFor);
        {
            std::lock_guard lock(mutex_);
            confirmAccount_ = account;
        }
        if (account) {
            // The account that may confirm outlasts a restart of the guard.
            journal.account = *account;
            if (unsavedJournal_)
                unsavedJournal_ = journal;
            else if (!AtomicWriteFile(State("pending.txt"), FormatJournal(journal)))
                log::debug("[Update] journal error: the account to confirm was not recorded");
        }
    }
    // Comes last, when journal, status and desktop program are all settled, because in the service
    // the process ends here.
    if (guardReplaced && config_.serviceMode) EndProcessForRestart();
    return true;
}

// ---- confirmation, rollback, recovery ----

bool UpdateService::ReadJournal(UpdateJournal& out) {
    std::string text;
    if (ReadFileCapped(State("pending.txt"), text, kManifestCap) && ParseJournal(text, out)) return true;
    // The copy in memory counts only when the file is absent; a file that is there but cannot be
    // read gives false.
    if (unsavedJournal_ && !Exists(State("pending.txt"))) {
        out = *unsavedJournal_;
        return true;
    }
    return false;
}

void UpdateService::Confirm() {
    UpdateJournal journal;
    // A "swapping" journal is never confirmed, as its old copies are still needed to undo the
    // half-done install.
    if (!ReadJournal(journal) || journal.phase != "awaiting") return;
    // Added files have no old copy, so only the other two lists are gone through.
    for (const auto* list : {&journal.swapped, &journal.removed})
        for (const auto& rel : *list)
            if (IsSafeRelativePath(rel)) DeleteFile(Suffixed(Target(rel), ".tavix-old"));
    DeleteFile(State("pending.txt"));
    DeleteFile(State("installed-prev.txt"));
    DeleteFile(State("installed-prev.sig"));
    unsavedJournal_.reset();
    confirmDeadline_ = 0;
    {
        std::lock_guard lock(mutex_);
        confirmAccount_.reset();
    }
    SetStatus("current", "");
}

bool UpdateService::Rollback(std::string& error) {
    UpdateJournal journal;
    if (!ReadJournal(journal)) {
        confirmDeadline_ = 0;
        return false;
    }
    // Decided before confirmDeadline_ is cleared. A rollback of an install that nobody was waiting
    // on starts no desktop program.
    const bool restart = confirmDeadline_ != 0 || journal.deadline != 0;
    std::optional<uid_t> restartFor;
    if (journal.account >= 0) restartFor = static_cast<uid_t>(journal.account);
    StopDesktop();
    // Paths from the journal are used only when they stay inside the install folder.
    for (const auto& rel : journal.added) {
        if (!IsSafeRelativePath(rel)) continue;
        const fs::path target = Target(rel);
        DeleteFile(Suffixed(target, ".tavix-new"));
        // An added file that cannot be deleted is at least moved away from its name.
        if (!DeleteFile(target) && Exists(target)) MoveReplace(target, Suffixed(target, ".tavix-bad"));
    }
    bool ok = true, guardRestored = false;
    for (const auto& rel : journal.swapped) {
        if (!IsSafeRelativePath(rel)) continue;
        const fs::path target = Target(rel);
        const fs::path old = Suffixed(target, ".tavix-old");
        DeleteFile(Suffixed(target, ".tavix-new"));
        // Without an old copy this file was not reached before the install stopped, so the one in
        // place is still the original.
        if (!Exists(old)) continue;
        // The old copy replaces the file in one move; a file that cannot be replaced is parked.
        if (!MoveReplace(old, target)) {
            const fs::path bad = Suffixed(target, ".tavix-bad");
            DeleteFile(bad);
            if (!MoveReplace(target, bad) || !MoveReplace(old, target)) ok = false;
        }
        // Cut short before the new file came in, the old copy is a second name of the file
        // itself, and the move above left both names.
        if (Exists(old)) DeleteFile(old);
        if (IsGuardProgram(rel)) guardRestored = true;
    }
    for (const auto& rel : journal.removed) {
        if (!IsSafeRelativePath(rel)) continue;
        const fs::path target = Target(rel);
        // When the install stopped before this removal there is no old copy; the move then fails
        // and leaves the file as it is.
        MoveReplace(Suffixed(target, ".tavix-old"), target);
    }
    if (Exists(State("installed-prev.txt"))) {
        MoveReplace(State("installed-prev.txt"), State("installed.txt"));
        MoveReplace(State("installed-prev.sig"), State("installed.sig"));
    } else {
        DeleteFile(State("installed.txt"));
        DeleteFile(State("installed.sig"));
    }
    DeleteFile(State("pending.txt"));
    unsavedJournal_.reset();
    if (config_.serviceMode) UpdateInstallInfo(config_.installDir, journal.before);
    confirmDeadline_ = 0;
    {
        std::lock_guard lock(statusMutex_);
        status_.current = journal.before;
    }
    error =
        "TAVIX " + journal.after + " did not start correctly, so TAVIX went back to " + journal.before + ".";
    {
        std::lock_guard lock(mutex_);
        confirmAccount_.reset();
    }
    SetStatus("failed", error);
    // The desktop program is started before the guard may end itself in the next step.
    if (restart) StartDesktop(restartFor);
    if (guardRestored && config_.serviceMode) EndProcessForRestart();
    return ok;
}

void UpdateService::RecoverAtStartup() {
    UpdateJournal journal;
    if (!ReadJournal(journal)) {
        // An install cut short before its journal left only its prepared copies.
        DeleteNewCopies();
        return;
    }
    // A swap cut short is undone at once, whatever its deadline, since old and new files may be
    // mixed.
    if (journal.phase == "swapping") {
        std::string ignored;
        Rollback(ignored);
        DeleteNewCopies();
        return;
    }
    // Carries the remaining wall-clock time over to Tick: with 300000 ms left, the deadline is
    // 300001 ms from now. If the time has already passed, 1 ms remains and the next pass rolls
    // back.
    if (journal.deadline > 0)
        confirmDeadline_ =
            static_cast<std::uint64_t>(Tick() + std::max<std::int64_t>(0, journal.deadline - NowMs()) + 1);
    if (journal.account >= 0) {
        std::lock_guard lock(mutex_);
        confirmAccount_ = static_cast<uid_t>(journal.account);
    }
    DeleteBadFiles();
    DeleteNewCopies();
}

bool UpdateService::KeepOldCopy(const fs::path& target, const fs::path& old) {
    // link fails when the name exists, so a copy left from before is removed first.
    DeleteFile(old);
    // A hard link keeps the old content under a second name without copying, and the target's own
    // name does not vanish for a moment.
    if (::link(target.c_str(), old.c_str()) != 0) {
        // A file system without hard links: a copy with the same mode and owner.
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0 || !CopyFileTo(target, old, st.st_mode & 07777)) return false;
        if (std::string why; !KeepsOwner(target, old, why)) {
            Warn("the update was not installed: " + why);
            DeleteFile(old);
            return false;
        }
    }
    SyncFolderOf(old);
    return true;
}

void UpdateService::DeleteNewCopies() {
    std::error_code ec;
    // Collected first and deleted afterwards, so the folders do not change while they are being
    // walked.
    std::vector<fs::path> copies;
    for (fs::recursive_directory_iterator it(config_.installDir, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string p = text::toLowerAscii(it->path().string());
        // The suffix has 10 characters, so the path must be longer than that. Folders of such a
        // name are left alone.
        if (p.size() > 10 && p.ends_with(".tavix-new") && !it->is_directory(ec)) copies.push_back(it->path());
    }
    for (const auto& p : copies) DeleteFile(p);
}

void UpdateService::DeleteBadFiles() {
    std::error_code ec;
    std::vector<fs::path> bad;
    for (fs::recursive_directory_iterator it(config_.installDir, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string p = text::toLowerAscii(it->path().string());
        if (p.size() > 10 && p.ends_with(".tavix-bad")) bad.push_back(it->path());
    }
    for (const auto& p : bad) {
        // is_directory follows links, so IsLink is asked first: a link to a folder is deleted as a
        // link and its target is not touched.
        if (IsLink(p) || !fs::is_directory(p, ec))
            DeleteFile(p);
        else
            DeleteTree(p);
    }
}

}  // namespace update

UpdateConfig DefaultUpdateConfig() {
    UpdateConfig c;
    c.baseAddress = TAVIX_UPDATE_BASE_URL;
    c.installDir = paths::executableDir();
    c.stateDir = paths::updateDir();
    // Service mode turns on what reaches beyond swapping files: securing the state folder,
    // starting the desktop program, updating the install-info file and ending the process once the
    // guard is replaced.
    c.serviceMode = true;
    return c;
}

// The updater does no work until Start is called on it, and its destructor stops the worker.
std::unique_ptr<Updater> CreateUpdater(const UpdateConfig& config) {
    return std::make_unique<update::UpdateService>(config);
}

}  // namespace tavix::guard
