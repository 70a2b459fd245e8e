#pragma once
// The marked block section at the end of the hosts file.
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/hosts_file.h"

namespace tavix::guard {

inline constexpr std::string_view kHostsStartMarker =
    "# TAVIX-BLOCK-START (managed by Tavix \xE2\x80\x94 do not edit)";
inline constexpr std::string_view kHostsEndMarker = "# TAVIX-BLOCK-END";

// True when the content holds the start marker.
bool ContainsHostsSection(std::string_view content);
// The content without its first section (and one line break after the end marker), with trailing
// line breaks, blanks and tabs removed. A section without its end marker is its marker line and the
// pairs of lines "0.0.0.0 <name>", "0.0.0.0 www.<name>" right after it (a valid host name each);
// the lines after those stay. Content without a section is returned unchanged.
std::string StripHostsSection(std::string_view content);
// The new content for these sites, or none when nothing has to be written (no section wanted and
// none there, or the result equals the content). Every line ends with LF.
std::optional<std::string> BuildHostsText(std::string_view content, const std::set<std::string>& sites);

class HostsSection {
  public:
    HostsSection(platform::HostsFile& file, platform::DnsCache& dns) : file_(file), dns_(dns) {}

    // Removes the section and, for a non-empty set, appends one with these sites; flushes the
    // resolver caches after a change. 0 on success or when nothing had to change, else an errno
    // value: a file that cannot be read is never rewritten, and a missing file is never created.
    // When sites are wanted and the file cannot be read or written, a warning says that site
    // blocking is off (once, until a write works again).
    int Write(const std::set<std::string>& sites);
    // At the guard's start: undoes what interrupted writes left (see HostsFile::RecoverAtStart).
    void RecoverAtStart();
    int Restore() { return Write({}); }
    // True when the file holds the start marker.
    bool HasSection();

  private:
    int Failed(int error, const std::set<std::string>& sites, const char* what);

    platform::HostsFile& file_;
    platform::DnsCache& dns_;
    std::mutex warnMutex_;
    int warnedError_ = 0;
};

}  // namespace tavix::guard
