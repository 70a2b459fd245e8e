#pragma once
// What the guard answers to a pushed policy that it applied but could not keep whole: after the
// prefix "not kept: ", the parts that were lost, separated by ", ":
//   not kept: not saved (No space left on device), sites not written (Read-only file system),
//   2 names dropped, 1 sites dropped
// A part with a reason carries it in parentheses.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavix::policy_text {

inline constexpr std::string_view kReplyNotKeptPrefix = "not kept: ";

struct NotKept {
    // The policy holds until the guard restarts: its file could not be written (why).
    std::optional<std::string> notSaved;
    // The hosts section could not be written (why): the sites are not blocked.
    std::optional<std::string> sitesNotWritten;
    std::size_t namesDropped = 0;  // exe names that are not valid
    std::size_t sitesDropped = 0;  // sites that are not valid host names

    bool empty() const { return !notSaved && !sitesNotWritten && namesDropped == 0 && sitesDropped == 0; }
    bool operator==(const NotKept&) const = default;
};

// The whole status line: "not kept: ..."; "ok" when nothing was lost.
std::string FormatNotKeptReply(const NotKept& notKept);
// The parts of the text after the prefix; none when it holds no part this build knows.
std::optional<NotKept> ParseNotKept(std::string_view parts);

}  // namespace tavix::policy_text
