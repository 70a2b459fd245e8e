/*
 * Reads and rewrites "key=value" text held in memory; opening and saving the file is left to the
 * caller. Both public functions split the text with lines and recognise keys with hasKey, so they
 * agree on what counts as an entry.
 */
#include "common/install_info.h"

#include <vector>

#include "common/version_note.h"

namespace tavix::install_info {

namespace {

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A CR before the LF is dropped, so rewritten text ends its lines in LF alone.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

bool hasKey(std::string_view line, std::string_view key) {
    // Requiring "=" right after the key keeps "DisplayName" from matching a longer key that begins
    // with it.
    return line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=';
}

}  // namespace

std::string WithVersion(std::string_view current, std::string_view versionText) {
    std::string version(version::ShortVersionOf(versionText));
    // A line break inside the version would otherwise start a line of its own in the result.
    for (char& c : version)
        if (c == '\r' || c == '\n') c = ' ';
    const std::string name = "Tavix " + version;
    std::string out;
    bool sawVersion = false, sawName = false;
    for (std::string_view line : lines(current)) {
        if (hasKey(line, "DisplayVersion")) {
            // The first occurrence is replaced in place and later duplicates are dropped.
            if (!sawVersion) out += "DisplayVersion=" + version + "\n";
            sawVersion = true;
        } else if (hasKey(line, "DisplayName")) {
            if (!sawName) out += "DisplayName=" + name + "\n";
            sawName = true;
        } else {
            out.append(line);
            out += '\n';
        }
    }
    if (!sawName) out += "DisplayName=" + name + "\n";
    if (!sawVersion) out += "DisplayVersion=" + version + "\n";
    return out;
}

std::string ValueOf(std::string_view text, std::string_view key) {
    // The first matching line wins; the value may itself contain "=".
    for (std::string_view line : lines(text))
        if (hasKey(line, key)) return std::string(line.substr(key.size() + 1));
    return {};
}

}  // namespace tavix::install_info
