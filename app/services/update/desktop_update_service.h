#pragma once
// The app's side of the guard's self-update: polls the guard's status file, publishes what it says
// and sends the guard the commands "check", "install" and "confirm" over the device-control
// channel (method "guardUpdate"). The app never downloads or installs anything itself.
//
// One process-wide observable object (instance()); changed() is emitted only when something a view
// shows changed. Everything runs on the UI event loop.
#include <qcoro/qcorotask.h>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/utils/date_time.h"

class QTimer;

namespace tavix {

// One reading of the status file.
struct DesktopUpdateStatus {
    std::string state = "idle";
    std::string current;    // installed build, "1.2.0+61"
    std::string available;  // build on offer
    std::string notes;
    std::int64_t downloaded = 0;
    std::int64_t total = 0;
    std::string error;
    std::optional<DateTime> checkedAt;

    bool isBusy() const { return state == "checking" || state == "downloading" || state == "installing"; }
    bool isReady() const { return state == "ready" && !available.empty(); }
    // downloaded / total while downloading with a known total.
    std::optional<double> progress() const;

    // The part before the first "+" ("1.0.5+54" gives "1.0.5").
    static std::string shortVersion(std::string_view version);
    // Key=value lines split at the first "=", trimmed; a later key wins. Throws std::runtime_error
    // for bytes that are not UTF-8 and for a "checked_at" too large to be a date.
    static DesktopUpdateStatus parse(std::string_view text);

    bool operator==(const DesktopUpdateStatus&) const = default;
};

class DesktopUpdateService : public QObject {
    Q_OBJECT
  public:
    static DesktopUpdateService& instance();

    // Status file: <ProgramData>/Tavix/update/status.txt.
    static std::filesystem::path statusFile();

    // First poll, the start-up "confirm" 3 s later, then polling for the rest of the run. Once.
    QCoro::Task<> start();
    // "Check for updates".
    QCoro::Task<> checkNow();
    // "Restart to update": asks the guard to install; the process ends once the guard reports that it
    // is installing.
    QCoro::Task<> restartToUpdate();
    // Stops polling.
    void dispose();

    const DesktopUpdateStatus& status() const { return status_; }
    bool updaterPresent() const { return updaterPresent_; }
    bool restarting() const { return restarting_; }
    // An accepted install ended without installing ("failed" or "current" came back); shown until
    // the next check or install.
    bool installFailed() const { return installFailed_; }
    bool started() const { return started_; }
    // The guard has not yet taken a "confirm" for the running build.
    bool confirmOwed() const { return !confirmSent_; }

    // ---- Seams (tests and the entry point) ----
    using Sender = std::function<QCoro::Task<bool>(std::string command)>;
    // The command sender; the device-control channel by default.
    void setSender(Sender sender);
    // What ends the process; QCoreApplication::exit by default.
    void setExitHandler(std::function<void(int code)> exit);
    // Delays in ms: poll while busy, poll while idle, the start-up confirm.
    void setIntervals(int busyMs, int idleMs, int confirmDelayMs);
    // A fresh object for a test (the instance is never reset).
    explicit DesktopUpdateService(QObject* parent = nullptr);
    ~DesktopUpdateService() override;

    // One poll now (tests).
    QCoro::Task<> pollOnce() { return read(); }

  signals:
    void changed();

  private:
    QCoro::Task<> read();
    void set(DesktopUpdateStatus status, bool present);
    void schedule();
    QCoro::Task<> onPollTimer();
    QCoro::Task<bool> send(std::string command);
    QCoro::Task<> sendConfirm();
    void afterPoll();
    bool fastPolling() const;

    DesktopUpdateStatus status_;
    bool updaterPresent_ = false;
    bool restarting_ = false;
    bool installFailed_ = false;
    bool started_ = false;
    bool confirmDue_ = false;   // the start-up confirm delay has passed
    bool confirmSent_ = false;  // a confirm reached the guard's socket
    bool confirmInFlight_ = false;
    bool exiting_ = false;
    bool disposed_ = false;
    QPointer<QTimer> pollTimer_;
    Sender sender_;
    std::function<void(int)> exit_;
    int busyMs_ = 1000;
    int idleMs_ = 30000;
    int confirmDelayMs_ = 3000;
};

}  // namespace tavix
