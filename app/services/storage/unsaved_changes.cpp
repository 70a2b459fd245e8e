/*
 * Tracks writes the disk has refused, retries them until they go through, and supplies the texts
 * that tell the user. A failed write is registered under a source name with its fault, a retry and
 * a way to keep the data for the next start; it stays registered until a success is reported for
 * that name. A single-shot timer and a success elsewhere both start a pass over the registered
 * sources. Status lines exist only for sources that are failing, so a success also removes them.
 * Closing a guarded window goes through the same registry, which can hold the first close back
 * with a notice.
 */
#include "app/services/storage/unsaved_changes.h"

#include <sqlite3.h>

#include <QEvent>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "app/services/storage/data_notices.h"
#include "common/log.h"
#include "engine/async.h"

namespace tavix {

// The numbers below are errno values, which have that meaning only in the generic and system
// categories; in another category an equal number could stand for something else, so it becomes
// "other".
WriteFault writeFaultOf(const std::error_code& code) {
    if (code.category() != std::generic_category() && code.category() != std::system_category())
        return WriteFault::other;
    switch (code.value()) {
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return WriteFault::diskFull;
        case EROFS:
        case EACCES:
        case EPERM:
            return WriteFault::readOnly;
        default:
            return WriteFault::other;
    }
}

WriteFault writeFaultOfSqlite(int rc) {
    // Extended SQLite codes carry the primary code in their low byte, so masking lets one case
    // cover the variants: SQLITE_READONLY_DBMOVED is 1032, and 1032 & 0xff gives 8,
    // SQLITE_READONLY.
    switch (rc & 0xff) {
        case SQLITE_FULL:
            return WriteFault::diskFull;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return WriteFault::readOnly;
        default:
            return WriteFault::other;
    }
}

NotSavedError::NotSavedError(std::string source, WriteFault fault, const std::string& what)
    : std::runtime_error(what), m_source(std::move(source)), m_fault(fault) {}

namespace {
QString reasonOf(WriteFault fault) {
    switch (fault) {
        case WriteFault::diskFull:
            return QStringLiteral("the disk is full");
        case WriteFault::readOnly:
            return QStringLiteral("the data folder is read-only");
        case WriteFault::other:
            break;
    }
    return QStringLiteral("the data folder cannot be written");
}
}  // namespace

QString notSavedLine(QStringView subject, WriteFault fault) {
    return subject.toString() + QStringLiteral(" is not saved yet: ") + reasonOf(fault) +
           QStringLiteral(". Retrying.");
}

QString notKeptAtQuitNotice(WriteFault fault, const std::vector<QString>& subjects) {
    // One arg() call fills both %1 markers, so "it" or "them" agrees in the two places.
    const QString tail = QStringLiteral(
        " and could not be kept for the next start. Close TAVIX again to quit "
        "without %1, or keep it open until the disk takes %1.");
    // No subjects means that no screen named a lost change, so the notice speaks of the program's
    // own records instead.
    if (subjects.empty())
        return QStringLiteral("Records TAVIX keeps on its own (none of your changes) are not saved yet (") +
               reasonOf(fault) + QLatin1Char(')') + tail.arg(QStringLiteral("them"));
    // "Your rule change and this session": the first as written, the others in the sentence.
    QString what = subjects.front();
    for (std::size_t i = 1; i < subjects.size(); ++i) {
        QString next = subjects[i];
        // An empty subject has no first character to lower, hence the check.
        if (!next.isEmpty()) next[0] = next[0].toLower();
        // Only the last subject is joined with "and": of three, index 1 gets a comma and index 2
        // gets " and ".
        what += (i + 1 == subjects.size() ? QStringLiteral(" and ") : QStringLiteral(", ")) + next;
    }
    const bool one = subjects.size() == 1;
    return what + (one ? QStringLiteral(" is") : QStringLiteral(" are")) +
           QStringLiteral(" not saved yet (") + reasonOf(fault) + QLatin1Char(')') +
           tail.arg(one ? QStringLiteral("it") : QStringLiteral("them"));
}

UnsavedChanges::UnsavedChanges() {
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, [this] { retryNow(); });
}

UnsavedChanges& UnsavedChanges::instance() {
    static UnsavedChanges* changes = new UnsavedChanges();  // lives for the rest of the run
    return *changes;
}

// A repeated failure replaces the fault, retry and keep of its source, so the latest callbacks are
// the ones used. Only the first is logged, and an already running timer is not pushed back.
void UnsavedChanges::failed(const std::string& source, WriteFault fault, Retry retry, Keep keep) {
    const bool fresh = m_sources.count(source) == 0;
    m_sources[source] = Source{fault, std::move(retry), std::move(keep)};
    if (fresh) log::debug("[Storage] " + source + " could not be written; retried until it is");
    schedule();
}

// Does nothing for a source that was not failing, so callers may report every good write.
void UnsavedChanges::succeeded(const std::string& source) {
    auto it = m_sources.find(source);
    if (it == m_sources.end()) return;
    m_sources.erase(it);
    if (m_sources.empty()) m_quitTold = false;  // a later refusal is told again at the end
    log::debug("[Storage] " + source + " is written again");
    const auto before = m_lines.size();
    m_lines.erase(
        std::remove_if(m_lines.begin(), m_lines.end(), [&](const Line& l) { return l.source == source; }),
        m_lines.end());
    if (m_lines.size() != before) emit changed();
    // One write going through suggests that the disk takes data again, so the others are tried at
    // once. Inside a pass this is skipped, since that pass reaches them itself.
    if (!m_sources.empty() && !m_retrying) retryNow();
    schedule();
}

bool UnsavedChanges::failing(const std::string& source) const {
    return m_sources.count(source) != 0;
}

std::optional<WriteFault> UnsavedChanges::fault(const std::string& source) const {
    auto it = m_sources.find(source);
    if (it == m_sources.end()) return std::nullopt;
    return it->second.fault;
}

// Holds one line for each pair of place and source, replacing its text on a later call. An empty
// subject leaves the earlier one in place, so the notice at quit can still name the change.
void UnsavedChanges::show(ChangePlace place, const std::string& source, QString line, QString subject) {
    if (!failing(source)) return;
    ++m_serial;
    auto it = std::find_if(m_lines.begin(), m_lines.end(),
                           [&](const Line& l) { return l.place == place && l.source == source; });
    if (it != m_lines.end()) {
        const bool same = it->text == line;
        it->text = std::move(line);
        if (!subject.isEmpty()) it->subject = std::move(subject);
        it->serial = m_serial;
        if (same) return;
    } else {
        m_lines.push_back(Line{place, source, std::move(line), std::move(subject), m_serial});
    }
    emit changed();
}

void UnsavedChanges::noteChange(ChangePlace place, const std::string& source, QStringView subject) {
    if (auto f = fault(source)) show(place, source, notSavedLine(subject, *f), subject.toString());
}

QString UnsavedChanges::line(ChangePlace place) const {
    const Line* newest = nullptr;
    for (const Line& l : m_lines) {
        if (l.place == place && (!newest || l.serial > newest->serial)) newest = &l;
    }
    // The highest serial wins, so a place with several failing sources shows the line set last,
    // and an empty string when it has none.
    return newest ? newest->text : QString();
}

namespace {
// Keeps the retry (and what a lambda coroutine captured) alive until its task ends, also when
// nobody waits for it any more.
QCoro::Task<bool> callRetry(UnsavedChanges::Retry retry) {
    co_return co_await retry();
}
}  // namespace

void UnsavedChanges::retryNow() {
    if (m_retrying) {
        // Passes never overlap; a request made during one is remembered and makes retryAll go
        // round once more.
        m_retryAgain = true;
        return;
    }
    if (m_sources.empty()) return;
    fireAndForget(retryAll(), "[Storage] retry");
}

// Returns the sources whose data would be lost. A missing keep, one that returns false and one
// that throws a std::exception all count as lost, and an exception does not stop the remaining
// sources from being kept.
std::vector<std::string> UnsavedChanges::keepForNextStart() {
    std::vector<std::string> lost;
    for (const auto& [name, source] : m_sources) {
        bool kept = false;
        try {
            kept = source.keep && source.keep();
        } catch (const std::exception& e) {
            log::debug("[Storage] keeping " + name + " failed: " + e.what());
        }
        if (kept) {
            log::debug("[Storage] " + name + " is kept for the next start");
        } else {
            log::debug("[Storage] " + name + " could not be kept; its unsaved changes are lost");
            lost.push_back(name);
        }
    }
    return lost;
}

bool UnsavedChanges::mayQuit() {
    if (m_sources.empty()) return true;
    const std::vector<std::string> lost = keepForNextStart();
    // The close is held back only once: the next attempt passes even with losses, so a full disk
    // cannot trap the user. Keeping runs before this test, so that attempt still tries to save
    // what it can.
    if (lost.empty() || m_quitTold) return true;
    m_quitTold = true;
    // What the user made that is lost, as the screens named it; none when only the program's own
    // writes were refused.
    std::vector<QString> subjects;
    for (const Line& l : m_lines) {
        if (l.subject.isEmpty() || std::find(lost.begin(), lost.end(), l.source) == lost.end()) continue;
        // The same subject may stand on lines at several places; it is named once.
        if (std::find(subjects.begin(), subjects.end(), l.subject) == subjects.end())
            subjects.push_back(l.subject);
    }
    // When several sources are lost, the reason given is the fault of the first one.
    DataNotices::instance().add(notKeptAtQuitNotice(m_sources.at(lost.front()).fault, subjects));
    return false;
}

void UnsavedChanges::guardClose(QObject* window) {
    if (window) window->installEventFilter(this);
}

bool UnsavedChanges::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close && !mayQuit()) {
        event->ignore();
        // Returning true keeps the event from the window, so its own close handling does not run.
        return true;
    }
    return QObject::eventFilter(watched, event);
}

QCoro::Task<> UnsavedChanges::retryAll() {
    m_retrying = true;
    const std::uint64_t generation = m_generation;
    do {
        m_retryAgain = false;
        // The names are copied first because succeeded() erases entries and other code can change
        // the registry during the co_await. Each name is then looked up again, and skipped if it
        // has gone.
        std::vector<std::string> names;
        for (const auto& [name, source] : m_sources) names.push_back(name);
        for (const std::string& name : names) {
            auto it = m_sources.find(name);
            if (it == m_sources.end() || !it->second.retry) continue;
            // A copy is run, since the registered entry may be replaced or erased while the
            // attempt is suspended.
            Retry retry = it->second.retry;
            // Three outcomes: empty means out of time, false means refused or thrown, true means
            // written. Only true removes the source; the others wait for the next pass.
            std::optional<bool> ok;
            try {
                // A retry that does not finish in time is left to itself; the others still run.
                auto attempt = withTimeout(callRetry(std::move(retry)), m_retryTimeout);
                ok = co_await attempt;
            } catch (...) {
                ok = false;
            }
            // After a reset this pass is stale. It leaves without touching m_retrying, which may
            // by now belong to a newer pass.
            if (generation != m_generation) co_return;
            if (!ok) {
                log::debug("[Storage] retrying " + name + " did not finish; tried again later");
            } else if (*ok) {
                succeeded(name);
            }
        }
    } while (m_retryAgain && !m_sources.empty());
    m_retrying = false;
    // schedule() starts no timer while m_retrying is set, so the flag is cleared first; otherwise
    // sources still failing would get no further timed retry.
    schedule();
}

void UnsavedChanges::schedule() {
    if (m_sources.empty()) {
        m_timer->stop();
    } else if (!m_timer->isActive() && !m_retrying) {
        m_timer->start(kRetryInterval);
    }
}

void UnsavedChanges::setRetryTimeoutForTests(std::chrono::milliseconds timeout) {
    m_retryTimeout = timeout;
}

void UnsavedChanges::resetForTests() {
    // Makes a pass suspended in a retry stop when it resumes, instead of acting on the cleared
    // state.
    ++m_generation;
    m_retryTimeout = kRetryTimeout;
    m_sources.clear();
    m_retrying = false;
    m_retryAgain = false;
    m_quitTold = false;
    m_timer->stop();
    if (!m_lines.empty()) {
        m_lines.clear();
        emit changed();
    }
}

}  // namespace tavix
