/*
 * Collects the host names that apt's source lists fetch from over http or https.
 * ReadAptSourceHosts reads the main list and the drop-in folder, picks the one-line or deb822
 * format by file suffix and passes each text to AptSourceHosts. That cuts lines into words and
 * finds the URLs, and HostOfHttpUrl reduces each URL to a lower-case name, or to an empty string
 * that addHost drops. Results meet in sets, so a host named twice appears once.
 */
#include <system_error>

#include "common/text.h"
#include "platform/apt_sources.h"
#include "platform/secure_file.h"

namespace tavix::platform {

namespace fs = std::filesystem;

namespace {

// The pieces are views into line, so they are valid only while its text lives.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        std::size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        if (end > at) out.push_back(line.substr(at, end - at));
        at = end;
    }
    return out;
}

void addHost(std::string_view url, std::set<std::string>& out) {
    std::string host = HostOfHttpUrl(url);
    if (!host.empty()) out.insert(std::move(host));
}

}  // namespace

std::string HostOfHttpUrl(std::string_view url) {
    const std::size_t sep = url.find("://");
    if (sep == std::string_view::npos) return {};
    const std::string scheme = text::toLowerAscii(url.substr(0, sep));
    const bool http = scheme == "http" || scheme == "https" || text::endsWith(scheme, "+http") ||
                      text::endsWith(scheme, "+https");
    if (!http) return {};
    std::string_view rest = url.substr(sep + 3);
    // The path goes first, so that an '@' inside it is not taken for user info. The user info goes
    // before the port, since a password may follow a ':' of its own. "user:pw@Mirror:8080/debian"
    // ends as "mirror".
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (!rest.empty() && rest.front() == '[') return {};  // an address, not a name
    rest = rest.substr(0, rest.find(':'));
    return text::toLowerAscii(rest);
}

std::set<std::string> AptSourceHosts(std::string_view text, bool deb822) {
    std::set<std::string> out;
    for (const std::string& raw : text::splitNonEmpty(text, "\n")) {
        std::string_view line = raw;
        if (std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        const std::vector<std::string_view> w = words(line);
        if (w.empty()) continue;
        if (deb822) {
            if (text::toLowerAscii(w[0]) != "uris:") continue;
            for (std::size_t i = 1; i < w.size(); ++i) addHost(w[i], out);
            continue;
        }
        if (w[0] != "deb" && w[0] != "deb-src") continue;
        std::size_t i = 1;
        // Options may span several words. In "deb [arch=amd64 signed-by=k] URL" i goes from 1 to
        // 2, the word with the ']', and then to 3, the URL. Without a ']' i ends past the last
        // word and the check below skips the line.
        if (i < w.size() && !w[i].empty() && w[i].front() == '[') {
            while (i < w.size() && w[i].find(']') == std::string_view::npos) ++i;
            ++i;  // past the word that closes the options
        }
        if (i < w.size()) addHost(w[i], out);
    }
    return out;
}

std::set<std::string> ReadAptSourceHosts(const fs::path& aptDir) {
    std::set<std::string> out;
    auto read = [&](const fs::path& file, bool deb822) {
        std::string text;
        // A file that cannot be read adds nothing, and the others still count.
        if (ReadFileNoFollow(file, text, 1u << 20) != 0) return;
        std::set<std::string> hosts = AptSourceHosts(text, deb822);
        out.insert(hosts.begin(), hosts.end());
    };
    read(aptDir / "sources.list", false);
    std::error_code ec;
    for (fs::directory_iterator it(aptDir / "sources.list.d", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (text::endsWith(name, ".list"))
            read(it->path(), false);
        else if (text::endsWith(name, ".sources"))
            read(it->path(), true);
    }
    return out;
}

}  // namespace tavix::platform
