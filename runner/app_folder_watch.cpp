/*
 * Maps a fixed list of folders onto directory watches and calls one callback when their contents
 * or existence change. The constructor records which folders exist, then sets the first watches.
 * Each signal compares the disk with that record, moves the watches to match, and only then calls
 * back, on the signal's thread of control.
 */
#include "runner/app_folder_watch.h"

#include <QDir>
#include <QFileInfo>

namespace tavix::runner {

namespace {

// The folder itself when it exists, else its nearest existing parent.
QString NearestExisting(const QString& folder) {
    QString path = QDir::cleanPath(folder);
    while (!QFileInfo(path).isDir()) {
        const QString up = QFileInfo(path).path();
        // The parent of "/" is "/" again, so the climb ends here with an empty string instead of
        // looping.
        if (up == path || up.isEmpty()) return {};
        path = up;
    }
    return path;
}

}  // namespace

AppFolderWatch::AppFolderWatch(const std::vector<std::string>& folders, std::function<void()> changed)
    : changed_(std::move(changed)) {
    for (const auto& f : folders)
        if (!f.empty()) folders_ << QDir::cleanPath(QString::fromStdString(f));
    folders_.removeDuplicates();
    for (const QString& f : folders_)
        if (QFileInfo(f).isDir()) present_.insert(f);
    connect(&watch_, &QFileSystemWatcher::directoryChanged, this,
            [this](const QString& path) { OnChanged(path); });
    Rearm();
}

QStringList AppFolderWatch::Watched() const {
    return watch_.directories();
}

void AppFolderWatch::Rearm() {
    QSet<QString> wanted;
    for (const QString& f : folders_)
        if (QString at = NearestExisting(f); !at.isEmpty()) wanted.insert(at);
    const QStringList now = watch_.directories();
    for (const QString& d : now)
        if (!wanted.contains(d)) watch_.removePath(d);
    for (const QString& d : wanted)
        if (!now.contains(d)) watch_.addPath(d);
}

void AppFolderWatch::OnChanged(const QString& path) {
    // A folder that appeared or went counts as a change of its own, as does any change inside one.
    bool change = folders_.contains(QDir::cleanPath(path));
    // With /a watched for a missing /a/b, an unrelated new file in /a signals too; /a/b is still
    // absent, so nothing is reported.
    for (const QString& f : folders_) {
        const bool there = QFileInfo(f).isDir();
        if (there != present_.contains(f)) {
            change = true;
            if (there)
                present_.insert(f);
            else
                present_.remove(f);
        }
    }
    // Watches move before the callback, so a folder that just appeared is already watched while
    // the receiver reads it.
    Rearm();
    if (change && changed_) changed_();
}

}  // namespace tavix::runner
