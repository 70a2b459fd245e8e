/*
 * Turns two line-based texts into structs and back: the signed update list and the install
 * journal. Their lines are "key value" pairs, and unknown keys are skipped. ParseManifest judges
 * only form and content, so its callers check the signature over the same text first; each file
 * entry goes through IsSafeRelativePath before it is accepted. FormatJournal and ParseJournal
 * mirror each other, but journal paths are not checked here, so whoever uses them calls
 * IsSafeRelativePath again.
 */
#include "guard/updater/update_manifest.h"

#include <algorithm>
#include <set>

#include "common/text.h"
#include "guard/guard_text.h"
#include "guard/updater/update_crypto.h"

namespace tavix::guard::update {

namespace {

// Unsigned decimal digits at the start; wraps like the C library for a leading "-".
std::uint64_t LeadingUnsigned(std::string_view token) {
    // Reading stops at the first character that is not a digit, so "12x" gives 12 and a text
    // without digits gives 0. "-1" gives 2^64 - 1, which ParseManifest then refuses as larger than
    // kMaxFileSize.
    bool negative = false;
    std::size_t i = 0;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
        negative = token[i] == '-';
        ++i;
    }
    std::uint64_t v = 0;
    bool overflow = false;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
        std::uint64_t next = v * 10 + static_cast<std::uint64_t>(token[i] - '0');
        // A wrapped product no longer divides back to v. For 18446744073709551616 the last step
        // wraps to 0, and 0 / 10 differs from 1844674407370955161, so the result becomes
        // UINT64_MAX instead of a small, plausible size.
        if (next / 10 != v) overflow = true;
        v = next;
    }
    if (overflow) return UINT64_MAX;
    return negative ? static_cast<std::uint64_t>(0) - v : v;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

std::int32_t BuildOfVersion(std::string_view version) {
    // For "1.4.0+27" the text "27" is parsed. A version without a "+" or without a number after it
    // gives 0, which ParseManifest refuses because a build must be at least 1.
    std::size_t plus = version.find('+');
    if (plus == std::string_view::npos) return 0;
    return ParseLeadingInt32(version.substr(plus + 1)).value_or(0);
}

bool IsSafeRelativePath(std::string_view path) {
    if (path.empty() || path.size() > 240) return false;
    if (path.front() == '/' || path.front() == '\\') return false;
    // The bytes are read as unsigned so that UTF-8 bytes above 127 are not negative and taken for
    // control characters.
    for (unsigned char c : path) {
        if (c < 32 || c == 127) return false;
        switch (c) {
            case '"':
            case '*':
            case ':':
            case '<':
            case '>':
            case '?':
            case '|':
            case '\\':
                return false;
            default:
                break;
        }
    }
    // Checks the path one component at a time: "lib/a.so" gives "lib", then "a.so". "lib/" ends in
    // an empty component and "a//b" has one in the middle, so both are refused.
    std::size_t start = 0;
    while (true) {
        std::size_t end = path.find('/', start);
        std::string_view part =
            path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (part.back() == '.' || part.back() == ' ') return false;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // Compared in lower case, so "x.TMP" is refused like "x.tmp". "unins000.dat" is refused only
    // at the top; "docs/unins.txt" passes. The installer keeps its own copies beside the targets
    // under the reserved suffixes, and a listed file of such a name could collide with them.
    const std::string lower = text::toLowerAscii(path);
    if (lower.find('/') == std::string::npos && lower.rfind("unins", 0) == 0) return false;
    for (std::string_view suffix : {".tavix-new", ".tavix-old", ".tmp"})
        if (text::endsWith(lower, suffix)) return false;
    return true;
}

bool ParseManifest(std::string_view text, UpdateManifest& out, std::string& error) {
    out = UpdateManifest{};
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // The last line needs no line break at its end.
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (lines.empty() || TrimBlanks(lines[0]) != kManifestHeader) {
        error = "The update list has an unknown format.";
        return false;
    }
    std::string product, channel;
    std::set<std::string> seenPaths;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        // Lists with Windows line ends are accepted as well; without this the "\r" would become
        // part of the value.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        std::size_t blank = line.find(' ');
        std::string_view key = line.substr(0, blank);
        std::string_view value =
            blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
        // When product, channel, version or notes is repeated, the last line counts; file lines
        // add up.
        if (key == "product") {
            product = value;
        } else if (key == "channel") {
            channel = value;
        } else if (key == "version") {
            out.version = value;
            out.build = BuildOfVersion(value);
        } else if (key == "notes") {
            out.notes = value;
        } else if (key == "file") {
            std::size_t p = 0;
            auto token = [&]() {
                while (p < value.size() && IsBlank(value[p])) ++p;
                std::size_t b = p;
                while (p < value.size() && !IsBlank(value[p])) ++p;
                return value.substr(b, p - b);
            };
            std::string_view hash = token();
            std::string_view sizeText = token();
            // The path is all that follows the size, so it may contain blanks: in "file <hash>
            // 1200 lib/My File.so" the path is "lib/My File.so".
            std::string path = TrimBlanks(value.substr(p));
            std::replace(path.begin(), path.end(), '\\', '/');
            std::vector<unsigned char> bytes;
            ManifestFile f;
            f.size = LeadingUnsigned(sizeText);
            f.sha256 = text::toLowerAscii(hash);
            f.path = path;
            // Duplicates are found without regard to case, so "lib/A.so" after "lib/a.so" refuses
            // the whole list.
            const std::string lowerPath = text::toLowerAscii(path);
            if (hash.size() != 64 || !HexToBytes(hash, bytes) || f.size > kMaxFileSize ||
                !IsSafeRelativePath(path) || seenPaths.count(lowerPath)) {
                error = "The update list contains an invalid file entry.";
                return false;
            }
            seenPaths.insert(lowerPath);
            out.files.push_back(std::move(f));
        }
    }
    // Checked after all lines are read, so the order of the lines does not matter. On a false
    // return out may already be partly filled and must not be used.
    if (product != kManifestProduct || channel != kManifestChannel) {
        error = "The update list is not for this app.";
        return false;
    }
    bool desktop = false, guard = false;
    for (const auto& f : out.files) {
        const std::string lower = text::toLowerAscii(f.path);
        if (lower == "tavix") desktop = true;
        if (lower == "tavix_guard") guard = true;
    }
    if (out.build < 1 || out.files.empty() || !desktop || !guard) {
        error = "The update list is incomplete.";
        return false;
    }
    return true;
}

std::string FormatJournal(const UpdateJournal& j) {
    std::string t;
    // Each path stays on one line because IsSafeRelativePath, which listed paths have passed,
    // refuses control characters such as a line break. An account of -1 is left out and reads back
    // as -1.
    t += "phase " + j.phase + "\n";
    t += "before " + j.before + "\n";
    t += "after " + j.after + "\n";
    t += "deadline " + std::to_string(j.deadline) + "\n";
    if (j.account >= 0) t += "account " + std::to_string(j.account) + "\n";
    for (const auto& p : j.swapped) t += "swapped " + p + "\n";
    for (const auto& p : j.added) t += "added " + p + "\n";
    for (const auto& p : j.removed) t += "removed " + p + "\n";
    return t;
}

bool ParseJournal(std::string_view text, UpdateJournal& out) {
    out = UpdateJournal{};
    std::size_t start = 0;
    // The text after the last line break is handled too; it is usually empty and then matches no
    // key. At the end of the text start becomes size + 1, which ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string line = TrimBlanks(text.substr(start, end - start));
        start = end + 1;
        std::size_t blank = line.find(' ');
        const std::string key = line.substr(0, blank);
        const std::string value = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        // Numbers that cannot be read fall back to "none": 0 for the deadline and -1 for the
        // account. An account below -1 is raised to -1.
        if (key == "phase")
            out.phase = value;
        else if (key == "before")
            out.before = value;
        else if (key == "after")
            out.after = value;
        else if (key == "deadline")
            out.deadline = ParseLeadingInt64(value).value_or(0);
        else if (key == "account")
            out.account = std::max<std::int64_t>(-1, ParseLeadingInt64(value).value_or(-1));
        else if (key == "swapped")
            out.swapped.push_back(value);
        else if (key == "added")
            out.added.push_back(value);
        else if (key == "removed")
            out.removed.push_back(value);
    }
    return !out.phase.empty();
}

}  // namespace tavix::guard::update
