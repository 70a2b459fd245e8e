#pragma once
// What the user is told once about the stored data: a damaged history file and what was recovered
// from it, settings that were reset, a wrong line in the environment file. The root view shows each
// one as it arrives (or, when it arrived before, as soon as it is up); it is then gone.
//
//   DataNotices::instance().add(QStringLiteral("Your settings were damaged and have been reset."));
//
// Runs on the UI thread.
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

namespace tavix {

class DataNotices : public QObject {
    Q_OBJECT
  public:
    static DataNotices& instance();

    // A notice to show once: a text given again later in the run is not told again.
    void add(QString text);
    // The notices not shown yet, oldest first; they are gone from here.
    QStringList take();
    bool empty() const { return m_pending.isEmpty(); }

    void resetForTests() {
        m_pending.clear();
        m_told.clear();
    }

  signals:
    void added();

  private:
    DataNotices() = default;
    QStringList m_pending;
    QSet<QString> m_told;
};

}  // namespace tavix
