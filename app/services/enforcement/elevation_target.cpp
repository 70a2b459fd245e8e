/*
 * Resolves a program to its real path, then inspects the file and its folders upward, stopping at
 * the first problem, so the path is for running only when the problem text is empty.
 */
#include "app/services/enforcement/elevation_target.h"

#include <sys/stat.h>

#include <system_error>

namespace tavix {

namespace fs = std::filesystem;

namespace {

// Returns an unpunctuated fragment because enableDeviceProtection() puts it in mid-sentence.
std::string checkOne(const fs::path& p, bool wantDirectory, uid_t owner) {
    const std::string what = (wantDirectory ? "the folder " : "the file ") + p.string();
    struct stat st {};
    // lstat does not follow links, so a symbolic link fails the type test below.
    if (::lstat(p.c_str(), &st) != 0) return what + " cannot be read";
    if (wantDirectory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return p.string() + (wantDirectory ? " is not a folder" : " is not a regular file");
    if (st.st_uid != owner) return what + " does not belong to " + (owner == 0 ? "root" : "the expected user");
    if (st.st_mode & S_IWOTH) return what + " is writable by every user";
    // Mode 0775 is refused whichever group owns the entry.
    if (st.st_mode & S_IWGRP) return what + " is writable by its group";
    return {};
}

}  // namespace

ElevationTarget checkElevationTarget(const fs::path& program, uid_t owner, const fs::path& top) {
    ElevationTarget target;
    std::error_code ec;
    target.path = fs::canonical(program, ec);
    if (ec) {
        target.path = program;
        target.problem = "the file " + program.string() + " cannot be resolved";
        return target;
    }
    // Resolved like the program's path, so that the comparison ending the walk can match.
    fs::path stop = fs::weakly_canonical(top, ec);
    if (ec) stop = "/";
    if (auto why = checkOne(target.path, false, owner); !why.empty()) {
        target.problem = why;
        return target;
    }
    for (fs::path dir = target.path.parent_path();; dir = dir.parent_path()) {
        if (auto why = checkOne(dir, true, owner); !why.empty()) {
            target.problem = why;
            return target;
        }
        // "/" is its own parent, which ends the walk even when `top` is not above the program.
        if (dir == stop || dir == dir.parent_path()) break;
    }
    return target;
}

}  // namespace tavix
