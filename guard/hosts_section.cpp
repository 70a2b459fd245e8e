#include "guard/hosts_section.h"

#include <cerrno>

#include "common/app_identity.h"
#include "common/log.h"

namespace tavix::guard {

bool ContainsHostsSection(std::string_view content) {
    return content.size() >= kHostsStartMarker.size() &&
           content.find(kHostsStartMarker) != std::string_view::npos;
}

std::string StripHostsSection(std::string_view content) {
    if (!ContainsHostsSection(content)) return std::string(content);
    const std::size_t begin = content.find(kHostsStartMarker);
    std::string out(content.substr(0, begin));
    const std::size_t end = content.find(kHostsEndMarker, begin);
    if (end != std::string_view::npos) {
        std::size_t after = end + kHostsEndMarker.size();
        if (after < content.size()) {
            if (content[after] == '\r' && after + 1 < content.size() && content[after + 1] == '\n')
                after += 2;
            else if (content[after] == '\n' || content[after] == '\r')
                after += 1;
        }
        out.append(content.substr(after));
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
        return e;
    }
    std::optional<std::string> text = BuildHostsText(content, sites);
    if (!text) return 0;
    if (int e = file_.Replace(*text); e != 0) {
        log::debug("[Guard] hosts file not written: error " + std::to_string(e));
        return e;
    }
    dns_.Flush();
    return 0;
}

bool HostsSection::HasSection() {
    std::string content;
    return file_.Read(content) == 0 && ContainsHostsSection(content);
}

}  // namespace tavix::guard
