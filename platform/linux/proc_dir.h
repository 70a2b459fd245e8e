#pragma once
// Reading the per-process folders of /proc through a descriptor of /proc itself.
#include <sys/types.h>

#include <string>

namespace tavix::platform {

// A /proc entry name that is a process id.
bool parseProcPid(const char* name, pid_t& pid);

// The program identity of a process from its "exe" link (a program deleted since it started keeps
// its name); false when it has none (kernel threads, zombies) or it cannot be read.
bool readProcIdentity(int procFd, pid_t pid, std::string& identity);

}  // namespace tavix::platform
