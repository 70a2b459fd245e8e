/*
 * Puts a layer between SQLite and its default VFS that can make an open, write or sync return an
 * error before the real file is touched. The constructor copies the default VFS into shim and
 * registers that copy as the new default; open then gives each file the methods table, whose
 * entries forward to the wrapped file. One process-wide rule, guarded by ruleMutex, is set by fail
 * and consulted by failure. Connections opened before the first instance() keep the VFS they have,
 * so that call has to come first.
 */
#include "tests/support/failing_vfs.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace tavix::testsupport {
namespace {

struct Rule {
    bool active = false;
    FailingVfs::Call call = FailingVfs::Call::Write;
    int resultCode = 0, systemErrno = 0;
    std::string prefix;
    // Matching calls still to fail: 0 means used up, a negative value means no limit.
    int times = -1;
    int failed = 0;
};

std::mutex ruleMutex;
Rule rule;
sqlite3_vfs* wrapped = nullptr;
sqlite3_vfs shim;
// Per thread, like errno itself, so a failure on one thread is not reported as the last error of
// another.
thread_local int lastErrno = 0;

// The result code the call is to fail with, or SQLITE_OK.
int failure(FailingVfs::Call call, const std::string& path) {
    std::lock_guard lock(ruleMutex);
    // The prefix is compared as plain text: "/tmp/a.db" also matches "/tmp/a.db-wal" and
    // "/tmp/a.db-journal", and an empty prefix matches every path.
    if (!rule.active || rule.call != call || rule.times == 0 ||
        path.compare(0, rule.prefix.size(), rule.prefix) != 0)
        return SQLITE_OK;
    // With times at 2, two matching calls fail and the third finds 0 above and passes; -1 is left
    // as it is.
    if (rule.times > 0) --rule.times;
    ++rule.failed;
    lastErrno = rule.systemErrno;
    errno = rule.systemErrno;
    return rule.resultCode;
}

// A file of the shim: its own header, then the wrapped VFS's file.
struct File {
    sqlite3_file base;
    // SQLite hands over raw memory and runs no constructor or destructor on it, so the string is
    // held by pointer: created in open, deleted in xClose.
    std::string* path;
    // The wrapped file starts right behind this struct, in the extra room that szOsFile asks for.
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
File* of(sqlite3_file* f) {
    return reinterpret_cast<File*>(f);
}
const sqlite3_io_methods* realMethods(sqlite3_file* f) {
    return of(f)->real()->pMethods;
}

// The entries are positional and must follow the order of sqlite3_io_methods. Version 3 tells
// SQLite that the shared-memory and fetch entries are present.
const sqlite3_io_methods methods = {
    3,
    [](sqlite3_file* f) {
        const int rc = realMethods(f)->xClose(of(f)->real());
        delete of(f)->path;
        return rc;
    },
    [](sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
        return realMethods(f)->xRead(of(f)->real(), buf, n, at);
    },
    [](sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
        if (const int rc = failure(FailingVfs::Call::Write, *of(f)->path)) return rc;
        return realMethods(f)->xWrite(of(f)->real(), buf, n, at);
    },
    [](sqlite3_file* f, sqlite3_int64 size) { return realMethods(f)->xTruncate(of(f)->real(), size); },
    [](sqlite3_file* f, int flags) {
        if (const int rc = failure(FailingVfs::Call::Sync, *of(f)->path)) return rc;
        return realMethods(f)->xSync(of(f)->real(), flags);
    },
    [](sqlite3_file* f, sqlite3_int64* size) { return realMethods(f)->xFileSize(of(f)->real(), size); },
    [](sqlite3_file* f, int level) { return realMethods(f)->xLock(of(f)->real(), level); },
    [](sqlite3_file* f, int level) { return realMethods(f)->xUnlock(of(f)->real(), level); },
    [](sqlite3_file* f, int* out) { return realMethods(f)->xCheckReservedLock(of(f)->real(), out); },
    [](sqlite3_file* f, int op, void* arg) { return realMethods(f)->xFileControl(of(f)->real(), op, arg); },
    [](sqlite3_file* f) { return realMethods(f)->xSectorSize(of(f)->real()); },
    [](sqlite3_file* f) { return realMethods(f)->xDeviceCharacteristics(of(f)->real()); },
    [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
        return realMethods(f)->xShmMap(of(f)->real(), region, size, extend, out);
    },
    [](sqlite3_file* f, int offset, int n, int flags) {
        return realMethods(f)->xShmLock(of(f)->real(), offset, n, flags);
    },
    [](sqlite3_file* f) { realMethods(f)->xShmBarrier(of(f)->real()); },
    [](sqlite3_file* f, int deleteFlag) { return realMethods(f)->xShmUnmap(of(f)->real(), deleteFlag); },
    [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
        return realMethods(f)->xFetch(of(f)->real(), at, n, out);
    },
    [](sqlite3_file* f, sqlite3_int64 at, void* p) { return realMethods(f)->xUnfetch(of(f)->real(), at, p); },
};

int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    File* file = of(f);
    // SQLite calls xClose after a failed open if pMethods is set, so it stays null until path
    // exists.
    file->base.pMethods = nullptr;
    // SQLite passes a null name for temporary files; as "" they match only an empty prefix.
    const std::string path = name ? name : "";
    if (const int rc = failure(FailingVfs::Call::Open, path)) return rc;
    const int rc = wrapped->xOpen(wrapped, name, file->real(), flags, outFlags);
    if (rc != SQLITE_OK) {
        // SQLite closes a file that failed to open only when it has methods.
        if (file->real()->pMethods) file->real()->pMethods->xClose(file->real());
        return rc;
    }
    file->path = new std::string(path);
    file->base.pMethods = &methods;
    return SQLITE_OK;
}

}  // namespace

FailingVfs& FailingVfs::instance() {
    static FailingVfs vfs;
    return vfs;
}

FailingVfs::FailingVfs() {
    // Looked up before registration; afterwards the default would be the shim, which would then
    // forward to itself.
    wrapped = sqlite3_vfs_find(nullptr);
    if (!wrapped) throw std::runtime_error("SQLite has no default VFS");
    // The copy keeps the wrapped VFS's own functions for whatever is not replaced below, such as
    // deleting files.
    shim = *wrapped;
    shim.zName = "tavix-failing";
    shim.pNext = nullptr;
    shim.szOsFile = static_cast<int>(sizeof(File)) + wrapped->szOsFile;
    shim.xOpen = open;
    // SQLite asks right after the failed call, on its thread.
    shim.xGetLastError = [](sqlite3_vfs*, int n, char* out) {
        return lastErrno != 0 ? lastErrno : wrapped->xGetLastError(wrapped, n, out);
    };
    if (sqlite3_vfs_register(&shim, 1) != SQLITE_OK) throw std::runtime_error("the failing VFS was refused");
}

void FailingVfs::fail(Call call, int resultCode, int systemErrno, const std::string& pathPrefix, int times) {
    std::lock_guard lock(ruleMutex);
    // Replaces any earlier rule and starts the failed count at 0 again.
    rule = Rule{true, call, resultCode, systemErrno, pathPrefix, times, 0};
    lastErrno = 0;
}

void FailingVfs::clear() {
    std::lock_guard lock(ruleMutex);
    // Only the rule is switched off; its count stays readable through failed().
    rule.active = false;
    lastErrno = 0;
}

int FailingVfs::failed() const {
    std::lock_guard lock(ruleMutex);
    return rule.failed;
}

}  // namespace tavix::testsupport
