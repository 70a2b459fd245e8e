#pragma once
// Reading the per-process folders of /proc through a descriptor of /proc itself.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace tavix::platform {

// A /proc entry name that is a process id.
bool parseProcPid(const char* name, pid_t& pid);

// The program identity of a process from its "exe" link (a program deleted since it started keeps
// its name); false when it has none (kernel threads, zombies) or it cannot be read.
bool readProcIdentity(int procFd, pid_t pid, std::string& identity);

// Reads a small /proc file relative to the /proc folder descriptor (at most cap bytes).
bool readProcFile(int procFd, const char* rel, char* buf, std::size_t cap, std::size_t& len);

// Real and effective user from the "Uid:" line of /proc/<pid>/status.
bool readProcUsers(int procFd, pid_t pid, uid_t& uid, uid_t& euid);

// The user a process runs as, from the stat of its /proc folder. The folder of a process that made
// itself non-dumpable belongs to root, so for a root-owned folder the status file decides: a
// process whose real and effective users are the same non-root user is that user's.
uid_t procOwner(int procFd, pid_t pid, const struct stat& st);

}  // namespace tavix::platform
