/*
 * Turns a NotKept into the one-line reply and reads the parts of such a line back. The formatter
 * joins the lost parts with ", "; the parser cuts at the same separator and tries each item
 * against the same four texts, so the two must change together. Reasons are cleaned while
 * formatting, since a ", " inside one would split its item in two.
 */
#include "common/push_reply.h"

#include <charconv>
#include <vector>

#include "common/policy_text.h"

namespace tavix::policy_text {

namespace {

constexpr std::string_view kNotSaved = "not saved";
constexpr std::string_view kSitesNotWritten = "sites not written";
constexpr std::string_view kNamesDropped = " names dropped";
constexpr std::string_view kSitesDropped = " sites dropped";

// Reasons are texts of the system (strerror); parentheses and the separator are kept out of them.
std::string cleanReason(std::string_view reason) {
    // Each such character becomes one space, so lengths stay the same.
    std::string out;
    for (char c : reason) out += (c == '(' || c == ')' || c == ',' || c == '\n' || c == '\r') ? ' ' : c;
    return out;
}

std::string withReason(std::string_view part, const std::string& reason) {
    std::string out(part);
    if (!reason.empty()) out += " (" + cleanReason(reason) + ")";
    return out;
}

// The reason of "<part> (<reason>)", "" for "<part>"; none when the item is another part.
std::optional<std::string> reasonOf(std::string_view item, std::string_view part) {
    if (item.substr(0, part.size()) != part) return std::nullopt;
    std::string_view rest = item.substr(part.size());
    if (rest.empty()) return std::string();
    // Three characters are the least, " ()", which gives an empty reason. For " (x)" the cut
    // starts at 2 and takes 4 - 3 = 1 character.
    if (rest.size() < 3 || rest.substr(0, 2) != " (" || rest.back() != ')') return std::nullopt;
    return std::string(rest.substr(2, rest.size() - 3));
}

std::optional<std::size_t> countOf(std::string_view item, std::string_view tail) {
    // At least one character must precede the tail, and the number must fill all of it: "2 names
    // dropped" gives 2, while "2x names dropped" or a number too large for size_t gives none.
    if (item.size() <= tail.size() || item.substr(item.size() - tail.size()) != tail) return std::nullopt;
    const std::string_view digits = item.substr(0, item.size() - tail.size());
    std::size_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    return n;
}

}  // namespace

std::string FormatNotKeptReply(const NotKept& n) {
    if (n.empty()) return std::string(kReplyOk);
    std::vector<std::string> parts;
    // An empty reason still reports the loss: the part is written bare and reasonOf reads it back
    // as an empty text, not as none.
    if (n.notSaved) parts.push_back(withReason(kNotSaved, *n.notSaved));
    if (n.sitesNotWritten) parts.push_back(withReason(kSitesNotWritten, *n.sitesNotWritten));
    if (n.namesDropped) parts.push_back(std::to_string(n.namesDropped) + std::string(kNamesDropped));
    if (n.sitesDropped) parts.push_back(std::to_string(n.sitesDropped) + std::string(kSitesDropped));
    std::string out(kReplyNotKeptPrefix);
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
    return out;
}

std::optional<NotKept> ParseNotKept(std::string_view parts) {
    NotKept n;
    bool any = false;
    while (!parts.empty()) {
        const std::size_t cut = parts.find(", ");
        const std::string_view item = parts.substr(0, cut);
        parts = cut == std::string_view::npos ? std::string_view() : parts.substr(cut + 2);
        if (auto r = reasonOf(item, kNotSaved)) {
            n.notSaved = *r;
        } else if (auto w = reasonOf(item, kSitesNotWritten)) {
            n.sitesNotWritten = *w;
        } else if (auto names = countOf(item, kNamesDropped)) {
            n.namesDropped = *names;
        } else if (auto sites = countOf(item, kSitesDropped)) {
            n.sitesDropped = *sites;
        } else {
            continue;  // a part a newer guard knows
        }
        any = true;
    }
    // Skipped items do not count, so a text holding nothing else gives none. When a part occurs
    // twice, the later one wins.
    if (!any) return std::nullopt;
    return n;
}

}  // namespace tavix::policy_text
