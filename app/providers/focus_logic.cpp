/*
 * Works out how a focus session divides into rounds and when it will end, turns a running session
 * into JSON text and back, and merges and labels violations. The round functions build on each
 * other: the clamped block length gives the round count, both give the minutes of one round, and
 * the projection walks through rounds and breaks with them. Decoding fills a local snapshot and
 * hands it over only when the whole text was accepted. Several pairs must change together: the
 * snapshot keys, the wording of violation details and the prefixes of related ids are each written
 * by one function and read back by another.
 */
#include "app/providers/focus_logic.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <unordered_map>

#include "app/models/enum_names.h"
#include "app/utils/json_read.h"
#include "common/app_identity.h"
#include "common/text.h"

namespace tavix::focus {

std::int64_t effectiveBlockMinutes(std::int64_t focusDurationMinutes, std::int64_t focusBlockMinutes) {
    // An upper bound of at least 1 keeps std::clamp valid for a length of 0 or less. A 50 minute
    // session with a block of 90 gives 50; a block of 0 gives 1.
    const std::int64_t hi = std::max<std::int64_t>(1, focusDurationMinutes);
    return std::clamp<std::int64_t>(focusBlockMinutes, 1, hi);
}

std::int64_t totalRoundsPlanned(std::int64_t focusDurationMinutes, std::int64_t focusBlockMinutes) {
    const std::int64_t block = effectiveBlockMinutes(focusDurationMinutes, focusBlockMinutes);
    const std::int64_t length = std::max<std::int64_t>(0, focusDurationMinutes);
    // Division rounded up: 60 minutes in blocks of 25 give (60 + 24) / 25 = 3 rounds. The block is
    // at least 1, so the divisor is never zero, and a length of 0 is raised to one round.
    return std::clamp<std::int64_t>((length + block - 1) / block, 1, 99);
}

std::int64_t roundMinutes(std::int64_t focusDurationMinutes, std::int64_t focusBlockMinutes, std::int64_t index) {
    const std::int64_t rounds = totalRoundsPlanned(focusDurationMinutes, focusBlockMinutes);
    const std::int64_t block = effectiveBlockMinutes(focusDurationMinutes, focusBlockMinutes);
    if (index < 0 || index >= rounds) return 0;
    if (index + 1 < rounds) return block;
    // For 60 minutes in blocks of 25 the last round gets 60 - 2 * 25 = 10. When the count is
    // capped at 99 the last round takes all the rest: 200 minutes in blocks of 1 leave it 200 - 98
    // = 102.
    return std::max<std::int64_t>(1, focusDurationMinutes - (rounds - 1) * block);
}

std::string timeDisplay(std::int64_t remainingSeconds) {
    const std::int64_t s = std::max<std::int64_t>(0, remainingSeconds);
    char buf[48];
    // Minutes are not carried into hours: 75 seconds read 01:15 and 6000 read 100:00.
    std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
    return buf;
}

std::int64_t wholeSecondsUntil(const DateTime& t, const DateTime& now) {
    // A part of a second is dropped on either side of now, so 0.9 seconds ahead and 0.9 seconds
    // past both give 0.
    return std::chrono::duration_cast<std::chrono::seconds>(t - now).count();
}

// Starts at the end of the current phase and appends one later phase per pass. With 60 minutes in
// blocks of 25, short breaks of 5 and a first round ending at 10:25, the time moves to 10:30,
// 10:55, 11:00 and 11:10, where the third round ends the loop.
DateTime projectedSessionEnd(const ProjectionInput& in) {
    DateTime t = in.phaseEnd;
    std::int64_t r = in.completedRounds;
    bool inFocus = in.inFocus;
    const std::int64_t rounds = totalRoundsPlanned(in.focusDurationMinutes, in.focusBlockMinutes);
    // From zero completed rounds, the largest plan of 99 rounds and 98 breaks takes 197 passes, so
    // the bound does not cut it short.
    for (int i = 0; i < 256; ++i) {
        if (inFocus) {
            ++r;
            if (r >= rounds) break;
            t = t.plusMinutes(r % 4 == 0 ? in.longBreakMinutes : in.shortBreakMinutes);
            inFocus = false;
        } else {
            // The number of completed rounds is also the zero-based index of the next round, so r
            // is passed on unchanged.
            t = t.plusMinutes(roundMinutes(in.focusDurationMinutes, in.focusBlockMinutes, r));
            inFocus = true;
        }
    }
    return t;
}

// ---- Snapshot ----

std::string encodeSnapshot(const FocusSnapshot& s) {
    using json::Json;
    Json j = Json::object();
    j["session"] = s.session.toJson();
    // State, phase and session mode are stored as numbers and read back by position. Reordering
    // their enumerators would change the meaning of snapshots already stored.
    j["state"] = static_cast<std::int64_t>(s.state);
    j["phase"] = static_cast<std::int64_t>(s.phase);
    // With its UTC offset, so a phase ending in the hour that repeats when the clocks go back is
    // read back as the same instant (the reader takes any ISO-8601 text).
    j["phaseEndsAt"] =
        s.phaseEndsAt ? Json(s.phaseEndsAt->toLocal().toIso8601StringWithOffset()) : Json(nullptr);
    j["remainingSeconds"] = s.remainingSeconds;
    j["totalSeconds"] = s.totalSeconds;
    j["focusDurationMinutes"] = s.focusDurationMinutes;
    j["focusBlockMinutes"] = s.focusBlockMinutes;
    j["shortBreakMinutes"] = s.shortBreakMinutes;
    j["longBreakMinutes"] = s.longBreakMinutes;
    j["sessionMode"] = static_cast<std::int64_t>(s.sessionMode);
    // The key and the field have different names; decodeSnapshot reads this same key back into
    // completedRounds.
    j["pomodoroRoundIndex"] = s.completedRounds;
    j["blockedApps"] = json::textList(s.blockedApps);
    j["blockedSites"] = json::textList(s.blockedSites);
    j["bypassMinutes"] = s.bypassMinutes;
    j["disciplineMode"] = s.disciplineMode;
    j["activeTaskId"] = json::optionalTextJson(s.activeTaskId);
    j["activeTaskTitle"] = json::optionalTextJson(s.activeTaskTitle);
    return json::dump(j);
}

namespace {

template <class E>
E positionOr(const json::Json& v, std::int64_t fallback, std::string_view key) {
    const std::int64_t index = json::intOr(v, fallback, key);
    auto e = enumFromIndex<E>(index);
    // A number outside the enumeration is an error rather than a reason to use the fallback, so
    // decodeSnapshot reports the whole snapshot as invalid.
    if (!e) throw json::ReadError(std::string(key) + ": position " + std::to_string(index) + " out of range");
    return *e;
}

std::vector<std::string> textItems(const json::Json& v, std::string_view key) {
    std::vector<std::string> out;
    if (v.is_null()) return out;
    if (!v.is_array()) throw json::ReadError(std::string(key) + ": not a list");
    for (const auto& item : v) {
        // Items that are not text are skipped without an error: a list of "a", 3 and "b" gives "a"
        // and "b".
        if (item.is_string()) out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace

DecodedSnapshot decodeSnapshot(std::string_view text, const SnapshotDefaults& d, const DateTime& now) {
    using namespace json;
    DecodedSnapshot out;
    const std::optional<Json> parsed = parse(text);
    if (!parsed || !parsed->is_object()) {
        out.status = DecodedSnapshot::Status::notAMap;
        return out;
    }
    const Json& m = *parsed;
    try {
        // Filled locally and moved out at the end, so an exception half-way leaves out.snapshot at
        // its defaults.
        FocusSnapshot s;
        s.state = positionOr<FocusState>(field(m, "state"), 1, "state");
        if (s.state == FocusState::idle) throw ReadError("state: idle is not a running session");
        const Json& end = field(m, "phaseEndsAt");
        if (end.is_string()) {
            // Text that is no readable date leaves the phase end empty without an error; the
            // stored remaining seconds are then used below.
            s.phaseEndsAt = DateTime::tryParse(end.get_ref<const std::string&>());
            if (s.phaseEndsAt) s.phaseEndsAt = s.phaseEndsAt->toLocal();
        } else if (!end.is_null()) {
            throw ReadError("phaseEndsAt: not a text");
        }
        const Json& session = field(m, "session");
        if (!session.is_object()) throw ReadError("session: missing or not a map");
        s.session = FocusSessionModel::fromJson(session);
        s.activeTaskId = optionalText(field(m, "activeTaskId"), "activeTaskId");
        s.activeTaskTitle = optionalText(field(m, "activeTaskTitle"), "activeTaskTitle");
        s.phase = positionOr<FocusPhase>(field(m, "phase"), 0, "phase");
        // Based on the caller's defaults, not on the durations in the snapshot, which are read
        // further down. A default block of 25 gives 1500 seconds.
        const std::int64_t fallbackTotal =
            effectiveBlockMinutes(d.focusDurationMinutes, d.focusBlockMinutes) * 60;
        s.totalSeconds =
            std::max<std::int64_t>(0, intOr(field(m, "totalSeconds"), fallbackTotal, "totalSeconds"));
        // A running phase goes on while the program is closed, so its end time outranks the stored
        // count. With a total of 1500, an end 600 seconds ahead gives 600 and one already past
        // gives 0. A paused session has no end and keeps its stored count.
        if (s.phaseEndsAt) {
            s.remainingSeconds =
                std::clamp<std::int64_t>(wholeSecondsUntil(*s.phaseEndsAt, now), 0, s.totalSeconds);
        } else {
            s.remainingSeconds = intOr(field(m, "remainingSeconds"), s.totalSeconds, "remainingSeconds");
        }
        s.focusDurationMinutes =
            intOr(field(m, "focusDurationMinutes"), d.focusDurationMinutes, "focusDurationMinutes");
        s.focusBlockMinutes = intOr(field(m, "focusBlockMinutes"), d.focusBlockMinutes, "focusBlockMinutes");
        s.shortBreakMinutes = intOr(field(m, "shortBreakMinutes"), d.shortBreakMinutes, "shortBreakMinutes");
        s.longBreakMinutes = intOr(field(m, "longBreakMinutes"), d.longBreakMinutes, "longBreakMinutes");
        s.sessionMode = positionOr<SessionMode>(field(m, "sessionMode"), 0, "sessionMode");
        s.completedRounds = intOr(field(m, "pomodoroRoundIndex"), 0, "pomodoroRoundIndex");
        s.blockedApps = textItems(field(m, "blockedApps"), "blockedApps");
        s.blockedSites = textItems(field(m, "blockedSites"), "blockedSites");
        s.bypassMinutes = intOr(field(m, "bypassMinutes"), 5, "bypassMinutes");
        s.disciplineMode = textOr(field(m, "disciplineMode"), "balanced", "disciplineMode");
        out.snapshot = std::move(s);
        out.status = DecodedSnapshot::Status::ok;
    } catch (const std::exception& e) {
        out.status = DecodedSnapshot::Status::invalid;
        out.error = e.what();
    }
    return out;
}

// ---- Violations ----

std::vector<FocusViolationModel> decodeViolations(std::string_view text) {
    std::vector<FocusViolationModel> out;
    const std::optional<json::Json> parsed = json::parse(text);
    if (!parsed || !parsed->is_array()) return out;
    for (const auto& item : *parsed) {
        if (!item.is_object()) continue;
        auto v = json::tryRead([&] { return FocusViolationModel::fromJson(item); });
        // Entries without an id are dropped because mergeViolations tells violations apart by id
        // alone.
        if (v && !v->id.empty()) out.push_back(std::move(*v));
    }
    return out;
}

std::string encodeViolations(const std::vector<FocusViolationModel>& violations) {
    json::Json list = json::Json::array();
    for (const auto& v : violations) list.push_back(v.toJson());
    return json::dump(list);
}

ViolationMerge mergeViolations(const std::vector<FocusViolationModel>& stored,
                               const std::vector<FocusViolationModel>& pending, std::size_t limit) {
    ViolationMerge out;
    std::vector<FocusViolationModel> values;
    std::unordered_map<std::string, std::size_t> at;
    auto put = [&](const FocusViolationModel& v) {
        // emplace leaves an existing id alone, so the map keeps pointing at its first position and
        // the entry is replaced there. Stored a and b with pending b and c give a, the new b and
        // c, and only c is reported as added. The positions hold only until the sort below.
        auto [it, fresh] = at.emplace(v.id, values.size());
        if (fresh) {
            values.push_back(v);
        } else {
            values[it->second] = v;
        }
        return fresh;
    };
    for (const auto& v : stored) {
        if (!v.id.empty()) put(v);
    }
    for (const auto& v : pending) {
        if (put(v)) out.added.push_back(v);
    }
    std::stable_sort(values.begin(), values.end(),
                     [](const FocusViolationModel& a, const FocusViolationModel& b) {
                         return a.timestamp.isAfter(b.timestamp);
                     });
    // Cutting after the sort drops the oldest entries. A violation listed in added can therefore
    // be absent from kept.
    if (values.size() > limit) values.resize(limit);
    out.kept = std::move(values);
    return out;
}

std::string violationDetails(const std::string& name, const std::string& mode) {
    return name + " blocked during " + mode + " mode";
}

std::pair<std::string, std::string> splitViolationDetails(const std::string& details) {
    constexpr std::string_view kDuring = " blocked during ";
    constexpr std::string_view kMode = " mode";
    // The last occurrence is taken, since the name in front may contain the same words.
    const std::size_t at = details.rfind(kDuring);
    // The length test keeps the two markers from sharing a space. "X blocked during mode" ends in
    // " mode" but holds no mode between the markers; without the test the length computed below
    // would wrap below zero.
    if (at == std::string::npos || details.size() < at + kDuring.size() + kMode.size() ||
        details.compare(details.size() - kMode.size(), kMode.size(), kMode) != 0)
        return {details, ""};
    const std::size_t modeStart = at + kDuring.size();
    return {details.substr(0, at), details.substr(modeStart, details.size() - kMode.size() - modeStart)};
}

namespace {
constexpr std::string_view kRuleOrigin = "rule:";
constexpr std::string_view kManagedOrigin = "managed:";
}  // namespace

std::optional<std::string> violationRelatedId(const FocusViolationModel& v,
                                              const std::optional<std::string>& sessionId) {
    const std::string_view prefix =
        v.source == "rule" ? kRuleOrigin : (v.source == "managed" ? kManagedOrigin : std::string_view());
    const std::string identity = ExeIdentityFromPath(v.packageName);
    // A hit from another source, or a program path that gives no valid identity, falls back to the
    // session id, which may itself be empty.
    if (prefix.empty() || !IsValidExeIdentity(identity)) return sessionId;
    return std::string(prefix) + identity;
}

std::optional<ViolationOrigin> violationOrigin(const std::optional<std::string>& relatedId) {
    if (!relatedId) return std::nullopt;
    for (const std::string_view prefix : {kRuleOrigin, kManagedOrigin}) {
        if (!text::startsWith(*relatedId, prefix)) continue;
        std::string identity = relatedId->substr(prefix.size());
        // The identity must already be in the form ExeIdentityFromPath produces, as
        // violationRelatedId writes it. A matching prefix with anything else behind it gives none.
        if (!IsValidExeIdentity(identity) || ExeIdentityFromPath(identity) != identity) return std::nullopt;
        return ViolationOrigin{.source = prefix == kRuleOrigin ? "rule" : "managed",
                               .identity = std::move(identity)};
    }
    return std::nullopt;
}

}  // namespace tavix::focus
