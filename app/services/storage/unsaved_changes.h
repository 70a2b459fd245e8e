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

class QEvent;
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
// Told when the program is closed with changes that could be neither saved nor kept: the user's
// own changes by their subjects ("Your rule change"), or, with none, the program's own records.
QString notKeptAtQuitNotice(WriteFault fault, const std::vector<QString>& subjects = {});

class UnsavedChanges : public QObject {
    Q_OBJECT
  public:
    // Tries again; true once everything the source holds has taken.
    using Retry = std::function<QCoro::Task<bool>()>;

    static UnsavedChanges& instance();

    // Keeps what the source holds where the next start finds it, at once (the program is ending);
    // true when kept.
    using Keep = std::function<bool()>;

    // The source holds a change that did not take. A later report replaces the retry, the fault
    // and the keep.
    void failed(const std::string& source, WriteFault fault, Retry retry, Keep keep = {});
    // Everything the source held has taken: its lines go, and the other failing sources are tried
    // again at once (the disk has room again).
    void succeeded(const std::string& source);
    bool failing(const std::string& source) const;
    // The fault of a failing source.
    std::optional<WriteFault> fault(const std::string& source) const;

    // The place shows `line` while the source fails; nothing when it does not fail (any more).
    void show(ChangePlace place, const std::string& source, QString line, QString subject = {});
    // A change made on the place went to the source: when the source is failing now, the place
    // shows notSavedLine(subject, its fault), and a quit that cannot keep it names the subject.
    void noteChange(ChangePlace place, const std::string& source, QStringView subject);

    // The newest line the place shows, empty when none.
    QString line(ChangePlace place) const;

    // Tries every failing source again now.
    void retryNow();

    // The program ends: every failing source keeps what it holds for the next start. Gives the
    // sources whose changes could not be kept (and are lost).
    std::vector<std::string> keepForNextStart();
    // The program is about to end (its window closes): keeps what is pending for the next start.
    // False when some of it could not be kept: the user is told so (a data notice) and the program
    // should stay; asked again, it gives true (the user quits without those changes).
    bool mayQuit();
    // Closing the window asks mayQuit first; the window stays open when it says no.
    void guardClose(QObject* window);

    static constexpr std::chrono::milliseconds kRetryInterval{3000};
    // A retry still running after this long counts as failed; it may still finish later, so a
    // source's retry must bear being called again while an earlier call runs.
    static constexpr std::chrono::milliseconds kRetryTimeout{20000};

    void setRetryTimeoutForTests(std::chrono::milliseconds timeout);

    // Forgets every source and line (tests).
    void resetForTests();

  signals:
    // A line appeared, changed or went.
    void changed();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    UnsavedChanges();
    QCoro::Task<> retryAll();
    void schedule();

    struct Source {
        WriteFault fault = WriteFault::other;
        Retry retry;
        Keep keep;
    };
    struct Line {
        ChangePlace place;
        std::string source;
        QString text;
        QString subject;  // the change the user made, when the line tells one
        std::uint64_t serial;
    };
    std::map<std::string, Source> m_sources;
    std::vector<Line> m_lines;
    std::uint64_t m_serial = 0;
    std::uint64_t m_generation = 0;
    bool m_retrying = false;
    bool m_retryAgain = false;
    bool m_quitTold = false;
    std::chrono::milliseconds m_retryTimeout = kRetryTimeout;
    QTimer* m_timer = nullptr;
};

}  // namespace tavix
