#include "guard/hosts_section.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/app_identity.h"
#include "common/log.h"
#include "guard/guard_warning.h"

namespace tavix::guard {

bool ContainsHostsSection(std::string_view content) {
    return content.size() >= kHostsStartMarker.size() &&
           content.find(kHostsStartMarker) != std::string_view::npos;
}

namespace {

// The position after one line break at `at` (CR LF, LF or CR), or `at` when there is none.
std::size_t skipLineBreak(std::string_view content, std::size_t at) {
    if (at < content.size()) {
        if (content[at] == '\r' && at + 1 < content.size() && content[at + 1] == '\n') return at + 2;
        if (content[at] == '\n' || content[at] == '\r') return at + 1;
    }
    return at;
}

// The host of a line as the section holds them, "0.0.0.0 " and a valid host name; empty otherwise.
std::string_view sectionHost(std::string_view line) {
    constexpr std::string_view kPrefix = "0.0.0.0 ";
    if (line.substr(0, kPrefix.size()) != kPrefix) return {};
    std::string_view host = line.substr(kPrefix.size());
    return IsValidHostName(host) ? host : std::string_view();
}

// Where the lines of a section without its end marker stop: after the marker's line and the pairs
// of lines the guard writes for a site ("0.0.0.0 <site>", then "0.0.0.0 www.<site>"). The lines
// after those, a user's own "0.0.0.0 ..." lines among them, are kept.
std::size_t endOfUnclosedSection(std::string_view content, std::size_t begin) {
    std::size_t at = begin + kHostsStartMarker.size();
    std::size_t eol = content.find_first_of("\r\n", at);
    if (eol == std::string_view::npos) return content.size();
    at = skipLineBreak(content, eol);
    auto lineAt = [&](std::size_t from, std::size_t& next) {
        const std::size_t end = std::min(content.find_first_of("\r\n", from), content.size());
        next = skipLineBreak(content, end);
        return content.substr(from, end - from);
    };
    while (at < content.size()) {
        std::size_t second = 0, after = 0;
        const std::string_view site = sectionHost(lineAt(at, second));
        if (site.empty() || second >= content.size()) break;
        const std::string_view www = sectionHost(lineAt(second, after));
        if (www.size() != site.size() + 4 || www.substr(0, 4) != "www." || www.substr(4) != site) break;
        at = after;
    }
    return at;
}

}  // namespace

std::string StripHostsSection(std::string_view content) {
    if (!ContainsHostsSection(content)) return std::string(content);
    const std::size_t begin = content.find(kHostsStartMarker);
    std::string out(content.substr(0, begin));
    const std::size_t end = content.find(kHostsEndMarker, begin);
    if (end != std::string_view::npos) {
        out.append(content.substr(skipLineBreak(content, end + kHostsEndMarker.size())));
    } else {
        std::string_view rest = content.substr(endOfUnclosedSection(content, begin));
        if (!rest.empty()) {
            while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
            if (!out.empty()) out += '\n';
            out.append(rest);
        }
    }
    while (!out.empty()) {
        char c = out.back();
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') break;
        out.pop_back();
    }
    return out;
}

std::optional<std::string> BuildHostsText(std::string_view content, const std::set<std::string>& sites) {
    if (sites.empty() && !ContainsHostsSection(content)) return std::nullopt;
    std::string text = StripHostsSection(content);
    if (!sites.empty()) {
        if (!text.empty()) text += '\n';
        text.append(kHostsStartMarker).append("\n");
        for (const std::string& site : sites) {
            // Only real host names ever reach the file; the policy reader checked them already.
            if (!IsValidHostName(site)) continue;
            text.append("0.0.0.0 ").append(site).append("\n");
            text.append("0.0.0.0 www.").append(site).append("\n");
        }
        text.append(kHostsEndMarker).append("\n");
    } else if (!text.empty()) {
        text += '\n';
    }
    if (text == content) return std::nullopt;
    return text;
}

int HostsSection::Write(const std::set<std::string>& sites) {
    std::string content;
    if (int e = file_.Read(content); e != 0) {
        // Nothing to remove from a file that is not there; any other failure leaves the file alone.
        if (e == ENOENT && sites.empty()) return 0;
        log::debug("[Guard] hosts file not read, left unchanged: error " + std::to_string(e));
        return Failed(e, sites, "read");
    }
    std::optional<std::string> text = BuildHostsText(content, sites);
    if (!text) return Failed(0, sites, nullptr);
    if (int e = file_.Replace(*text); e != 0) {
        log::debug("[Guard] hosts file not written: error " + std::to_string(e));
        return Failed(e, sites, "written");
    }
    dns_.Flush();
    return Failed(0, sites, nullptr);
}

int HostsSection::Failed(int error, const std::set<std::string>& sites, const char* what) {
    std::lock_guard<std::mutex> lock(warnMutex_);
    // Site blocking that silently does nothing is reported once, until the file works again.
    if (error != 0 && !sites.empty() && error != warnedError_) {
        Warn(std::string("site blocking is off: the hosts file cannot be ") + what + " (" +
             std::strerror(error) + ").");
        warnedError_ = error;
    } else if (error == 0) {
        warnedError_ = 0;
    }
    return error;
}

void HostsSection::RecoverAtStart() {
    file_.RecoverAtStart();
}

bool HostsSection::HasSection() {
    std::string content;
    return file_.Read(content) == 0 && ContainsHostsSection(content);
}

}  // namespace tavix::guard
