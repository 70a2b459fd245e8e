#pragma once
// Whether a program may be started with administrator rights. Only a regular file whose every
// folder up to the top is owned by the administrator (root) and writable by nobody else may be
// elevated: otherwise another local user could replace it and have their code run as root.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tavix {

struct ElevationTarget {
    std::filesystem::path path;  // the resolved path (no symbolic links): run this one
    std::string problem;         // why it must not be elevated; empty when it may

    bool ok() const { return problem.empty(); }
};

// Resolves the program's path and checks the file and each folder above it, up to and including
// `top`, for owner `owner` and no group or other write permission. The defaults are the real
// rule; tests pass their own temporary top folder and their own user.
ElevationTarget checkElevationTarget(const std::filesystem::path& program, uid_t owner = 0,
                                     const std::filesystem::path& top = "/");

}  // namespace tavix
