/*
 * Polls the guard's status file, keeps the latest usable reading and sends the guard commands.
 * After start(), one timer at a time drives the loop: its timeout reads and parses the file,
 * stores the result, acts on it in afterPoll() and arms the next timer at a fast or slow rate. An
 * accepted check or install changes the local state and re-arms the timer, so its outcome is seen
 * soon. Coroutines that use members after a wait test a QPointer first, because the object may be
 * gone by then.
 */
#include "app/services/update/desktop_update_service.h"

#include <QCoreApplication>
#include <QTimer>

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "app/services/device_control/tavix_device_control_service.h"
#include "engine/async.h"
#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "platform/paths.h"

namespace tavix {

namespace {

std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// The whole text must be the number: "12x", "+5" and a value beyond 64 bits all give nullopt,
// while "-5" is accepted.
std::optional<std::int64_t> decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The guard's answer to one command over the device-control channel; every failure is false.
QCoro::Task<bool> sendOverChannel(std::string command) {
    try {
        engine::MethodChannel channel(engine::defaultBinaryMessenger(),
                                      std::string(TavixDeviceControlService::kChannelName));
        auto pending = channel.call("guardUpdate", engine::EncodableValue(std::move(command)));
        engine::MethodResponse r = co_await pending;
        if (!r.isSuccess()) co_return false;
        const bool* b = r.value().getIf<bool>();
        co_return b&&* b;
    } catch (...) {
        co_return false;
    }
}

}  // namespace

std::optional<double> DesktopUpdateStatus::progress() const {
    if (state != "downloading" || total <= 0) return std::nullopt;
    return static_cast<double>(downloaded) / static_cast<double>(total);
}

std::string DesktopUpdateStatus::shortVersion(std::string_view version) {
    const auto plus = version.find('+');
    return std::string(plus == std::string_view::npos ? version : version.substr(0, plus));
}

DesktopUpdateStatus DesktopUpdateStatus::parse(std::string_view text) {
    {
        // Text that does not survive a UTF-8 round trip holds bytes that are not UTF-8.
        const QByteArray bytes(text.data(), static_cast<qsizetype>(text.size()));
        if (QString::fromUtf8(bytes).toUtf8() != bytes)
            throw std::runtime_error("status file is not UTF-8 text");
    }
    std::map<std::string, std::string, std::less<>> values;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        // "error = a=b\r" is stored under "error" as "a=b": only the first "=" splits, and
        // trimming also removes the carriage return of a Windows line end.
        values[std::string(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
    }
    // The fallback is for a missing key only; a key with an empty value gives the empty text, so
    // the state needs its own check below.
    auto text_of = [&](std::string_view key, std::string fallback = {}) {
        auto it = values.find(key);
        return it == values.end() ? fallback : it->second;
    };
    auto int_of = [&](std::string_view key) -> std::int64_t {
        auto it = values.find(key);
        if (it == values.end()) return 0;
        return decimal(it->second).value_or(0);
    };
    DesktopUpdateStatus s;
    s.state = text_of("state", "idle");
    if (s.state.empty()) s.state = "idle";
    s.current = text_of("current");
    s.available = text_of("available");
    s.notes = text_of("notes");
    s.downloaded = int_of("downloaded");
    s.total = int_of("total");
    s.error = text_of("error");
    // A missing, malformed or non-positive time leaves checkedAt empty. Only a number the date
    // type rejects throws, and then read() drops the whole reading.
    if (auto it = values.find(std::string_view("checked_at")); it != values.end()) {
        if (auto ms = decimal(it->second); ms && *ms >= 1) {
            auto at = DateTime::tryFromMillisecondsSinceEpoch(*ms);
            if (!at) throw std::runtime_error("checked_at is out of range");
            s.checkedAt = *at;
        }
    }
    return s;
}

DesktopUpdateService& DesktopUpdateService::instance() {
    static auto* service = new DesktopUpdateService();
    return *service;
}

DesktopUpdateService::DesktopUpdateService(QObject* parent) : QObject(parent) {
    sender_ = sendOverChannel;
    exit_ = [](int code) { QCoreApplication::exit(code); };
}

DesktopUpdateService::~DesktopUpdateService() {
    dispose();
}

std::filesystem::path DesktopUpdateService::statusFile() {
    return paths::updateStatusFile();
}

void DesktopUpdateService::setSender(Sender sender) {
    sender_ = sender ? std::move(sender) : Sender(sendOverChannel);
}

void DesktopUpdateService::setExitHandler(std::function<void(int)> exit) {
    exit_ = std::move(exit);
}

void DesktopUpdateService::setIntervals(int busyMs, int idleMs, int confirmDelayMs) {
    busyMs_ = busyMs;
    idleMs_ = idleMs;
    confirmDelayMs_ = confirmDelayMs;
}

// Also blocks later work: schedule(), sendConfirm() and the delayed confirm test disposed_.
// Deleting the timer clears the QPointer, so a second call finds no timer.
void DesktopUpdateService::dispose() {
    disposed_ = true;
    if (pollTimer_) {
        pollTimer_->stop();
        delete pollTimer_.data();
    }
}

QCoro::Task<> DesktopUpdateService::start() {
    if (started_) co_return;
    started_ = true;
    QPointer<DesktopUpdateService> self(this);
    co_await read();
    if (!self || disposed_) co_return;
    QTimer::singleShot(confirmDelayMs_, this, [this] {
        if (disposed_) return;
        // Set before sending, so that afterPoll() can repeat a confirm that failed once the state
        // is "installed".
        confirmDue_ = true;
        fireAndForget(sendConfirm(), "[Update] confirm");
    });
    schedule();
}

// The first attempt comes from the start-up delay whatever the state is, later ones from
// afterPoll(). The in-flight flag stops a poll from sending a second confirm while one still
// waits; a refusal leaves confirmSent_ false, so a later poll can try again.
QCoro::Task<> DesktopUpdateService::sendConfirm() {
    if (disposed_ || confirmSent_ || confirmInFlight_) co_return;
    confirmInFlight_ = true;
    QPointer<DesktopUpdateService> self(this);
    const bool ok = co_await send("confirm");
    if (!self) co_return;
    confirmInFlight_ = false;
    if (ok) confirmSent_ = true;
}

QCoro::Task<> DesktopUpdateService::read() {
    QPointer<DesktopUpdateService> self(this);
    const auto file = statusFile();
    std::error_code ec;
    // The error_code form does not throw; a lookup that fails counts as no file, which resets the
    // status to idle and marks the updater as absent.
    if (!std::filesystem::exists(file, ec)) {
        set(DesktopUpdateStatus{}, false);
        afterPoll();
        co_return;
    }
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) throw std::runtime_error("status file cannot be read");
        std::ostringstream buf;
        // An empty file sets the fail bit on buf, not on in, so it passes as a reading with state
        // "idle".
        buf << in.rdbuf();
        if (in.bad()) throw std::runtime_error("status file cannot be read");
        DesktopUpdateStatus parsed = DesktopUpdateStatus::parse(buf.str());
        if (!self) co_return;
        set(std::move(parsed), true);
    } catch (...) {
        // The previous status stays.
    }
    afterPoll();
    co_return;
}

// What a poll leads to beyond the status itself: the end of a restart, and an owed confirm.
void DesktopUpdateService::afterPoll() {
    // restarting_ means the guard accepted an install. While the file still says "ready", neither
    // branch below applies and the wait goes on.
    if (restarting_ && !exiting_) {
        if (status_.state == "installing") {
            // The guard has taken over: it replaces the program files and starts us again.
            exiting_ = true;
            // exiting_ is already set here, so onPollTimer() does not arm another timer while the
            // event loop winds down.
            if (exit_) exit_(0);
            return;
        }
        if (status_.state == "failed" || status_.state == "current") {
            restarting_ = false;
            installFailed_ = true;
            emit changed();
        }
    }
    if (confirmDue_ && !confirmSent_ && status_.state == "installed")
        fireAndForget(sendConfirm(), "[Update] confirm");
}

// The comparison must come before status_ is overwritten. A difference only in notes, total or
// checkedAt is stored without a signal.
void DesktopUpdateService::set(DesktopUpdateStatus status, bool present) {
    const bool notify = status.state != status_.state || status.available != status_.available ||
                        status.current != status_.current || status.downloaded != status_.downloaded ||
                        status.error != status_.error || present != updaterPresent_;
    status_ = std::move(status);
    updaterPresent_ = present;
    if (notify) emit changed();
}

// The two extra cases wait on the guard although the state itself is not busy: an accepted install
// still shown as "ready", and an installed build whose confirm must be repeated.
bool DesktopUpdateService::fastPolling() const {
    return status_.isBusy() || restarting_ || (!confirmSent_ && status_.state == "installed");
}

// Replaces a pending timer instead of adding one, so a command can cut a long idle wait short. By
// default "downloading" is polled again after 1000 ms, "idle" after 30000 ms.
void DesktopUpdateService::schedule() {
    if (disposed_) return;
    if (pollTimer_) {
        pollTimer_->stop();
        delete pollTimer_.data();
    }
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    pollTimer_ = timer;
    connect(timer, &QTimer::timeout, this, [this] { fireAndForget(onPollTimer(), "[Update] poll"); });
    timer->start(fastPolling() ? busyMs_ : idleMs_);
}

QCoro::Task<> DesktopUpdateService::onPollTimer() {
    QPointer<DesktopUpdateService> self(this);
    co_await read();
    if (!self || exiting_) co_return;
    schedule();
}

// Turns a missing sender and a throwing one into false. No member is used after the wait, so the
// QPointer test is left to the callers.
QCoro::Task<bool> DesktopUpdateService::send(std::string command) {
    if (!sender_) co_return false;
    try {
        auto pending = sender_(std::move(command));
        co_return co_await pending;
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<> DesktopUpdateService::checkNow() {
    QPointer<DesktopUpdateService> self(this);
    const bool ok = co_await send("check");
    if (!self || !ok) co_return;
    // Shows "checking" before the file says so; the next usable reading replaces it. The offer,
    // notes, error and byte counts are dropped, while the installed build and the last check time
    // stay.
    DesktopUpdateStatus checking;
    checking.state = "checking";
    checking.current = status_.current;
    checking.checkedAt = status_.checkedAt;
    status_ = std::move(checking);
    installFailed_ = false;
    emit changed();
    schedule();
}

QCoro::Task<> DesktopUpdateService::restartToUpdate() {
    if (!status_.isReady() || restarting_) co_return;
    QPointer<DesktopUpdateService> self(this);
    const bool ok = co_await send("install");
    // restarting_ is tested again because two calls can both pass the first test while they wait
    // for the guard.
    if (!self || !ok || restarting_) co_return;
    restarting_ = true;
    installFailed_ = false;
    emit changed();
    // Polls every second until the guard reports "installing" (then the process ends) or gives up.
    schedule();
}

}  // namespace tavix
