/*
 * Wraps the POSIX calls for writing, copying, moving and deleting files, with plain true or false
 * as results. Content is replaced by building a complete new file under another name and renaming
 * it over the old one. The type checks use lstat, so a link is seen as a link and not as its
 * target.
 */
#include "guard/updater/update_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/secure_file.h"

namespace tavix::guard::update {

namespace {

bool LStat(const fs::path& path, struct stat& st) {
    return ::lstat(path.c_str(), &st) == 0;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
    // write may take less than asked: if 60 of 100 bytes go out, the next round starts at byte 60.
    // A signal before anything was written just repeats the call.
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// A rename is durable only once the folder's entry reaches the disk. Failures are not reported: in
// AtomicWriteFile the new file is already in place by then.
void SyncFolderOf(const fs::path& path) {
    fs::path dir = path.parent_path();
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool AtomicWriteFile(const fs::path& path, std::string_view bytes) {
    // The temporary file sits beside the target because rename works only within one filesystem.
    const fs::path tmp = fs::path(path.string() + ".tmp");
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::fchmod(fd, 0644);
    // The data is synced before the rename, so that a crash does not leave the final name on
    // unwritten content.
    bool ok = WriteAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    SyncFolderOf(path);
    return true;
}

bool ReadFileCapped(const fs::path& path, std::string& out, std::size_t cap) {
    return platform::ReadFileNoFollow(path, out, cap) == 0;
}

bool Exists(const fs::path& path) {
    struct stat st {};
    return LStat(path, st);
}

bool IsLink(const fs::path& path) {
    struct stat st {};
    return LStat(path, st) && S_ISLNK(st.st_mode);
}

bool IsRegularFile(const fs::path& path) {
    struct stat st {};
    return LStat(path, st) && S_ISREG(st.st_mode);
}

bool DeleteFile(const fs::path& path) {
    if (::unlink(path.c_str()) == 0) return true;
    // A file that was already missing counts as deleted.
    return errno == ENOENT;
}

bool DeleteTree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);  // removes links themselves, never what they point to
    // ec is not consulted: what counts is whether anything is left at the path.
    return !Exists(path);
}

bool MoveReplace(const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool CopyFileTo(const fs::path& from, const fs::path& to, std::optional<mode_t> mode) {
    int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return false;
    }
    // Whatever is at the target is replaced, never written through: the copy is a new file, ours.
    if (Exists(to)) ::unlink(to.c_str());
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    char buf[1 << 16];
    while (ok) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        ok = WriteAll(out, buf, static_cast<std::size_t>(n));
    }
    // The copy is open to its owner alone until its content is complete; without a mode it stays
    // that way.
    if (ok && mode) ok = ::fchmod(out, *mode) == 0;
    if (ok) ok = ::fsync(out) == 0;
    if (::close(out) != 0) ok = false;
    ::close(in);
    return ok;
}

bool PathStaysInside(const fs::path& root, const fs::path& rel) {
    fs::path at = root;
    struct stat st {};
    if (!LStat(root, st) || !S_ISDIR(st.st_mode)) return false;
    auto it = rel.begin();
    // For rel "a/b.txt", root/a must be a real folder and root/a/b.txt a regular file, as far as
    // they exist; a link in either place is refused.
    while (it != rel.end()) {
        at /= *it;
        ++it;
        if (!LStat(at, st)) return true;  // missing from here on: made fresh below a real folder
        if (it == rel.end()) return S_ISREG(st.st_mode);
        if (!S_ISDIR(st.st_mode)) return false;
    }
    return true;
}

}  // namespace tavix::guard::update
