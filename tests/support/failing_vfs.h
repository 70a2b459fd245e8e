#pragma once
// A SQLite VFS for tests: the default one of the process, wrapped, that fails a chosen call (open,
// write or sync) of the files under a chosen path with a chosen result code and errno, as a full
// disk or a broken one would. Registered as the default VFS at the first instance() and kept for
// the whole process; with no failure set, every call goes straight to the wrapped VFS.
#include <string>

namespace tavix::testsupport {

class FailingVfs {
  public:
    enum class Call { Open, Write, Sync };

    static FailingVfs& instance();

    // From now on, `times` calls of the kind (-1: every one, until clear) on files whose path starts
    // with pathPrefix fail with the result code (SQLITE_FULL, SQLITE_IOERR_WRITE, ...), errno set to
    // systemErrno for SQLite to read (sqlite3_system_errno).
    void fail(Call call, int resultCode, int systemErrno, const std::string& pathPrefix, int times = -1);
    void clear();
    // Calls failed since the last fail().
    int failed() const;

  private:
    FailingVfs();
};

}  // namespace tavix::testsupport
