/*
 * Turns a program's version note into its build number; a link gives 0 just like a missing note,
 * and leaves text untouched.
 */
#include "guard/updater/program_version.h"

#include "common/version_note.h"
#include "guard/updater/update_files.h"

namespace tavix::guard::update {

std::int32_t ReadFileVersion(const std::filesystem::path& program, std::string* text) {
    if (IsLink(program)) return 0;
    std::optional<std::string> note = version::ReadVersionNote(program);
    if (!note) return 0;
    if (text) *text = *note;
    return version::BuildNumberOf(*note);
}

}  // namespace tavix::guard::update
