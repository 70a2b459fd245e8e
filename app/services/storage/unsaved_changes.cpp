#include "app/services/storage/unsaved_changes.h"

#include <sqlite3.h>

#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "common/log.h"
#include "engine/async.h"

namespace tavix {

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

QString notSavedLine(QStringView subject, WriteFault fault) {
    QString reason;
    switch (fault) {
        case WriteFault::diskFull:
            reason = QStringLiteral("the disk is full");
            break;
        case WriteFault::readOnly:
            reason = QStringLiteral("the data folder is read-only");
            break;
        case WriteFault::other:
            reason = QStringLiteral("the data folder cannot be written");
            break;
    }
    return subject.toString() + QStringLiteral(" is not saved yet: ") + reason +
           QStringLiteral(". Retrying.");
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

void UnsavedChanges::failed(const std::string& source, WriteFault fault, Retry retry) {
    const bool fresh = m_sources.count(source) == 0;
    m_sources[source] = Source{fault, std::move(retry)};
    if (fresh) log::debug("[Storage] " + source + " could not be written; retried until it is");
    schedule();
}

void UnsavedChanges::succeeded(const std::string& source) {
    auto it = m_sources.find(source);
    if (it == m_sources.end()) return;
    m_sources.erase(it);
    log::debug("[Storage] " + source + " is written again");
    const auto before = m_lines.size();
    m_lines.erase(
        std::remove_if(m_lines.begin(), m_lines.end(), [&](const Line& l) { return l.source == source; }),
        m_lines.end());
    if (m_lines.size() != before) emit changed();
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

void UnsavedChanges::show(ChangePlace place, const std::string& source, QString line) {
    if (!failing(source)) return;
    ++m_serial;
    auto it = std::find_if(m_lines.begin(), m_lines.end(),
                           [&](const Line& l) { return l.place == place && l.source == source; });
    if (it != m_lines.end()) {
        const bool same = it->text == line;
        it->text = std::move(line);
        it->serial = m_serial;
        if (same) return;
    } else {
        m_lines.push_back(Line{place, source, std::move(line), m_serial});
    }
    emit changed();
}

void UnsavedChanges::noteChange(ChangePlace place, const std::string& source, QStringView subject) {
    if (auto f = fault(source)) show(place, source, notSavedLine(subject, *f));
}

QString UnsavedChanges::line(ChangePlace place) const {
    const Line* newest = nullptr;
    for (const Line& l : m_lines) {
        if (l.place == place && (!newest || l.serial > newest->serial)) newest = &l;
    }
    return newest ? newest->text : QString();
}

void UnsavedChanges::retryNow() {
    if (m_retrying) {
        m_retryAgain = true;
        return;
    }
    if (m_sources.empty()) return;
    fireAndForget(retryAll(), "[Storage] retry");
}

QCoro::Task<> UnsavedChanges::retryAll() {
    m_retrying = true;
    const std::uint64_t generation = m_generation;
    do {
        m_retryAgain = false;
        std::vector<std::string> names;
        for (const auto& [name, source] : m_sources) names.push_back(name);
        for (const std::string& name : names) {
            auto it = m_sources.find(name);
            if (it == m_sources.end() || !it->second.retry) continue;
            Retry retry = it->second.retry;
            bool ok = false;
            try {
                ok = co_await retry();
            } catch (const std::exception&) {
                ok = false;
            }
            if (generation != m_generation) co_return;
            if (ok) succeeded(name);
        }
    } while (m_retryAgain && !m_sources.empty());
    m_retrying = false;
    schedule();
}

void UnsavedChanges::schedule() {
    if (m_sources.empty()) {
        m_timer->stop();
    } else if (!m_timer->isActive() && !m_retrying) {
        m_timer->start(kRetryInterval);
    }
}

void UnsavedChanges::resetForTests() {
    ++m_generation;
    m_sources.clear();
    m_retrying = false;
    m_retryAgain = false;
    m_timer->stop();
    if (!m_lines.empty()) {
        m_lines.clear();
        emit changed();
    }
}

}  // namespace tavix
