/*
 * Reads and writes whole files and sets up directories, reporting errors as errno values with 0
 * for success. A replacement goes through a synced temporary file and a rename, so whoever opens
 * the name gets the old bytes or the new ones. A rewrite in place keeps the inode and first saves
 * the old bytes to a backup, using that same replacement. A backup still present afterwards can
 * mean an unfinished rewrite, so the restore must run before the next rewrite, which would put a
 * new backup over it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/secure_file.h"

namespace tavix::platform {

namespace fs = std::filesystem;

namespace {

// Loops because write may take fewer bytes than asked: with 10 bytes and a first write of 4, the
// next one starts at offset 4 and asks for 6.
int writeAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return ENOSPC;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Syncing the folder makes a rename in it last through a crash. An empty path, the parent of a
// bare file name, means the current directory.
int syncFolder(const fs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    // Some file systems cannot sync a folder; the rename itself has happened.
    return rc == EINVAL ? 0 : rc;
}

std::string tempPrefix(const fs::path& path) {
    std::string prefix = ".";
    prefix += path.filename().string();
    prefix += ".tavix-";
    return prefix;
}

// Reads the whole file behind an open descriptor from its start.
int readAllAt(int fd, std::string& out, std::size_t cap) {
    out.clear();
    char buf[65536];
    off_t at = 0;
    while (true) {
        // The offset is explicit, so the descriptor's own position neither matters nor moves.
        ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        // A file of exactly cap bytes passes. After an error out may hold a part of the file, so
        // callers must not use it.
        if (out.size() + static_cast<std::size_t>(n) > cap) return EFBIG;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

// The new bytes over the old ones from the start, then the length cut to theirs: the file is never
// empty on the way (unless the bytes are).
int overwrite(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return ENOSPC;
        done += static_cast<std::size_t>(n);
    }
    // With 10 old bytes and 4 new ones, bytes 4 to 9 are still the old ones until this cut.
    if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return errno;
    if (::fsync(fd) != 0) return errno;
    return 0;
}

int openForRewrite(const fs::path& path, int& fd) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW refuses a symbolic link as
    // the last component. O_TRUNC must stay out, since the old bytes are read through this
    // descriptor first.
    fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int e = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(fd);
        fd = -1;
        return e;
    }
    return 0;
}

}  // namespace

// Clears temporary files left when a replacement was cut short, and returns how many went; a
// folder that cannot be opened counts as 0. It cannot tell a stale file from one in use, so it
// must not run during a replacement of the same path.
int RemoveStaleTempFiles(const fs::path& path) {
    if (!path.has_filename()) return 0;
    const std::string prefix = tempPrefix(path);
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return 0;
    DIR* d = ::fdopendir(dirFd);
    if (!d) {
        ::close(dirFd);
        return 0;
    }
    int removed = 0;
    while (dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        // The 6 is the length of the random part mkostemp fills in. For app.conf the prefix
        // .app.conf.tavix- has 16 characters, so only names of 22 can match.
        if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) continue;
        struct stat st {};
        if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (::unlinkat(dirFd, e->d_name, 0) == 0) ++removed;
    }
    ::closedir(d);
    return removed;
}

int RewriteInPlace(const fs::path& path, std::string_view bytes, const fs::path& backup, std::size_t cap) {
    int fd = -1;
    if (int e = openForRewrite(path, fd)) return e;
    std::string old;
    if (int e = readAllAt(fd, old, cap)) {
        ::close(fd);
        return e;
    }
    if (old == bytes) {
        ::close(fd);
        return 0;
    }
    // The old bytes must be on disk under the backup name before the first one is overwritten. If
    // this fails, the file is still untouched.
    if (int e = AtomicReplaceFile(backup, old, 0600)) {
        ::close(fd);
        return e;
    }
    int e = overwrite(fd, bytes);
    // After a failed write the old bytes are put back. If that works the backup is removed as
    // well, and the caller still gets the first error.
    if (e != 0 && overwrite(fd, old) != 0) {
        ::close(fd);
        return e;  // the backup stays: the file may hold neither version whole
    }
    ::close(fd);
    ::unlink(backup.c_str());
    return e;
}

int RestoreInPlaceBackup(const fs::path& path, const fs::path& backup, std::size_t cap) {
    std::string old;
    FileInfo info;
    int e = ReadFileNoFollow(backup, old, cap, &info);
    // No backup means there is nothing to undo.
    if (e == ENOENT) return 0;
    if (e != 0) return e;
    if (info.uid != ::geteuid() || (info.mode & (S_IWGRP | S_IWOTH))) return EPERM;  // not one we wrote
    int fd = -1;
    if ((e = openForRewrite(path, fd)) != 0) return e;
    std::string current;
    e = readAllAt(fd, current, cap);
    if (e == 0 && current != old) e = overwrite(fd, old);
    ::close(fd);
    // The backup is kept on failure, so a later call can try again.
    if (e == 0) ::unlink(backup.c_str());
    return e;
}

// Fills out and info only once the whole file was read; on an error out is empty and info
// unchanged.
int ReadFileNoFollow(const fs::path& path, std::string& out, std::size_t cap, FileInfo* info) {
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return e;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return EINVAL;
    }
    if (static_cast<std::size_t>(st.st_size) > cap) {
        ::close(fd);
        return EFBIG;
    }
    std::string data;
    data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return e;
        }
        if (n == 0) break;
        // Checked again here because the file can grow after fstat gave its size.
        if (data.size() + static_cast<std::size_t>(n) > cap) {
            ::close(fd);
            return EFBIG;
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    out = std::move(data);
    if (info) *info = FileInfo{st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
    return 0;
}

int AtomicReplaceFile(const fs::path& path, std::string_view bytes, mode_t mode,
                      std::optional<FileOwner> owner, const RenameStep& rename) {
    if (!path.has_filename()) return EINVAL;
    const fs::path dir = path.parent_path();
    // The temporary file lies in the target's folder because a rename cannot cross file systems.
    // mkostemp writes the real name into tmpl.
    std::string tmpl = (dir / (tempPrefix(path) + "XXXXXX")).string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    auto fail = [&](int e) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return e;
    };
    if (owner && ::fchown(fd, owner->uid, owner->gid) != 0) return fail(errno);
    // The mode comes after the owner, since a change of owner can clear the set-user-ID and
    // set-group-ID bits.
    if (::fchmod(fd, mode & 07777) != 0) return fail(errno);
    if (int e = writeAll(fd, bytes)) return fail(e);
    // Without this sync before the rename, a crash could leave the new name on a file with missing
    // bytes.
    if (::fsync(fd) != 0) return fail(errno);
    // Linux releases the descriptor even when close reports an error, so fail, which would close
    // it again, is not used.
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmpl.c_str());
        return e;
    }
    if (int e = rename ? rename(tmpl, path) : (::rename(tmpl.c_str(), path.c_str()) == 0 ? 0 : errno);
        e != 0) {
        ::unlink(tmpl.c_str());
        return e;
    }
    // An error from here comes after the rename: the new file is already in place.
    return syncFolder(dir);
}

int EnsureOwnedDirectory(const fs::path& dir, mode_t mode) {
    if (dir.empty()) return EINVAL;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return errno;
        fs::path parent = dir.parent_path();
        if (!parent.empty() && parent != dir) {
            struct stat pst {};
            if (::lstat(parent.c_str(), &pst) != 0) {
                // Missing parents are made from the top down with 0755; a parent that exists is
                // not checked.
                if (int e = EnsureOwnedDirectory(parent, 0755); e != 0) return e;
            }
        }
        // Another process may have made it meanwhile, so EEXIST passes and the second lstat lets
        // the checks below judge what is there.
        if (::mkdir(dir.c_str(), mode & 07777) != 0 && errno != EEXIST) return errno;
        if (::lstat(dir.c_str(), &st) != 0) return errno;
    }
    if (!S_ISDIR(st.st_mode)) return S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    if (st.st_uid != ::geteuid()) return EPERM;
    // Also corrects a new folder whose mode the umask cut: 0755 under umask 077 is created as
    // 0700.
    if ((st.st_mode & 07777) != (mode & 07777)) {
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return errno;
        int rc = ::fchmod(fd, mode & 07777) == 0 ? 0 : errno;
        ::close(fd);
        if (rc != 0) return rc;
    }
    return 0;
}

}  // namespace tavix::platform
