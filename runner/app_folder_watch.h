#pragma once
// Watches the folders of desktop entries for programs installed or removed while Tavix runs, also
// the folders that do not exist yet (the user's applications folder, a Flatpak export before the
// first Flatpak program): for a missing folder its nearest existing parent is watched, and once the
// folder appears it is watched itself and counts as a change, since it may already hold entries.
#include <QFileSystemWatcher>
#include <QObject>
#include <QSet>
#include <QStringList>

#include <functional>
#include <string>
#include <vector>

namespace tavix::runner {

class AppFolderWatch : public QObject {
    Q_OBJECT
  public:
    AppFolderWatch(const std::vector<std::string>& folders, std::function<void()> changed);
    // The paths watched now: the folders that exist and the nearest parents of those that do not.
    QStringList Watched() const;

  private:
    void Rearm();
    void OnChanged(const QString& path);
    QFileSystemWatcher watch_;
    QStringList folders_;
    QSet<QString> present_;
    std::function<void()> changed_;
};

}  // namespace tavix::runner
