#pragma once
// Changes that did not take: writes the disk refused (a full disk, a read-only data folder) and
// other changes that were not kept (a push the guard refused). Whatever holds such a change (a
// "source": the preferences store, the history boxes, ...) reports itself failing with a way to try
// again; every failing source is tried again every few seconds, and at once when another source
// succeeds again, until it succeeds. The screen where a change was made shows one line for it while
// its source fails; the line goes when the source succeeds.
//
//   co_await store->setFocusRulesJson(text);        // a refused save: the store reports itself failing
//   UnsavedChanges::instance().noteChange(ChangePlace::rules, PreferencesStore::kSource, u"Your rule
//   change");
//
//   // Not about a store: show a line of its own until the source succeeds.
//   changes.failed("guard", WriteFault::other, retryPush);
//   changes.show(ChangePlace::rules, "guard", QStringLiteral("..."));
//   changes.succeeded("guard");
//
// Everything here runs on the UI thread.
#include <qcoro/qcorotask.h>

#include <QObject>
#include <QString>
#include <QStringView>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

class QTimer;

namespace tavix {

// The screens that show the line of a change they made.
enum class ChangePlace { rules, focus, settings };

// Why a write did not reach the disk.
enum class WriteFault { diskFull, readOnly, other };

WriteFault writeFaultOf(const std::error_code& code);
// SQLite's result code (primary or extended).
WriteFault writeFaultOfSqlite(int rc);

// A write the disk refused. The store that throws it keeps the change and tries it again.
class NotSavedError : public std::runtime_error {
  public:
    NotSavedError(std::string source, WriteFault fault, const std::string& what);
    const std::string& source() const { return m_source; }
    WriteFault fault() const { return m_fault; }

  private:
    std::string m_source;
    WriteFault m_fault;
};

// "<subject> is not saved yet: the disk is full. Retrying."
QString notSavedLine(QStringView subject, WriteFault fault);

class UnsavedChanges : public QObject {
    Q_OBJECT
  public:
    // Tries again; true once everything the source holds has taken.
    using Retry = std::function<QCoro::Task<bool>()>;

    static UnsavedChanges& instance();

    // The source holds a change that did not take. A later report replaces the retry and the fault.
    void failed(const std::string& source, WriteFault fault, Retry retry);
    // Everything the source held has taken: its lines go, and the other failing sources are tried
    // again at once (the disk has room again).
    void succeeded(const std::string& source);
    bool failing(const std::string& source) const;
    // The fault of a failing source.
    std::optional<WriteFault> fault(const std::string& source) const;

    // The place shows `line` while the source fails; nothing when it does not fail (any more).
    void show(ChangePlace place, const std::string& source, QString line);
    // A change made on the place went to the source: when the source is failing now, the place
    // shows notSavedLine(subject, its fault).
    void noteChange(ChangePlace place, const std::string& source, QStringView subject);

    // The newest line the place shows, empty when none.
    QString line(ChangePlace place) const;

    // Tries every failing source again now.
    void retryNow();

    static constexpr std::chrono::milliseconds kRetryInterval{3000};

    // Forgets every source and line (tests).
    void resetForTests();

  signals:
    // A line appeared, changed or went.
    void changed();

  private:
    UnsavedChanges();
    QCoro::Task<> retryAll();
    void schedule();

    struct Source {
        WriteFault fault = WriteFault::other;
        Retry retry;
    };
    struct Line {
        ChangePlace place;
        std::string source;
        QString text;
        std::uint64_t serial;
    };
    std::map<std::string, Source> m_sources;
    std::vector<Line> m_lines;
    std::uint64_t m_serial = 0;
    std::uint64_t m_generation = 0;
    bool m_retrying = false;
    bool m_retryAgain = false;
    QTimer* m_timer = nullptr;
};

}  // namespace tavix
