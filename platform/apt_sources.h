#pragma once
// The hosts the package manager fetches from: the distribution's mirrors named in apt's sources.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace tavix::platform {

// The lower-case host names of the http(s) addresses in one sources file: one-line entries
// ("deb [options] URI suite ...", also "deb-src") or, with deb822, "URIs:" fields. Wrapped
// schemes such as "mirror+https" and "tor+http" count; comments and other schemes do not.
std::set<std::string> AptSourceHosts(std::string_view text, bool deb822);

// Every host of aptDir/sources.list and aptDir/sources.list.d/*.list and *.sources.
std::set<std::string> ReadAptSourceHosts(const std::filesystem::path& aptDir = "/etc/apt");

// The host of an http or https address (schemes ending in "+http" or "+https" too), lower-cased,
// without user, port and path; empty for anything else.
std::string HostOfHttpUrl(std::string_view url);

}  // namespace tavix::platform
