/*
 * Turns focus session data into the texts, steps and small view models that the focus screens
 * show. The functions keep no changing state: results depend on the arguments, on fixed phrase
 * tables and, for app lists, on the platform helpers. Ranges are clamped, and unknown modes fall
 * back to a default, so callers get something to display for odd input too. The ruler methods
 * convert between minutes, tick indexes and pixels, and the rail functions turn blocked app ids
 * into labelled entries and their status lines.
 */
#include "app/screens/focus/focus_labels.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "app/models/focus_rule.h"
#include "app/screens/common/installed_apps.h"
#include "app/widgets/mode_accent.h"
#include "common/app_identity.h"
#include "common/text.h"

namespace tavix::focus_ui {

namespace {
std::string n(std::int64_t v) {
    return std::to_string(v);
}
}  // namespace

// Splits a length into a large value and a small unit: 45 gives "45" and "min", 60 gives "1" and
// "hour", 120 gives "2" and "hours". With minutes left over they join the value, so 90 gives "1h
// 30" and "min".
LengthLabel sessionLengthLabel(std::int64_t m) {
    if (m <= 59) return {n(m), "min"};
    const std::int64_t h = m / 60, r = m % 60;
    if (r > 0) return {n(h) + "h " + n(r), "min"};
    return {n(h), m == 60 ? "hour" : "hours"};
}

// Writes units out in full with the right plural: 61 gives "1 hour 1 minute", 120 gives "2 hours"
// and 0 gives "0 minutes".
std::string spokenMinutes(std::int64_t m) {
    const auto unit = [](std::int64_t k, const char* one) { return n(k) + " " + one + (k == 1 ? "" : "s"); };
    if (m < 60) return unit(m, "minute");
    const std::int64_t h = m / 60, r = m % 60;
    return r > 0 ? unit(h, "hour") + " " + unit(r, "minute") : unit(h, "hour");
}

bool canStepDown(std::int64_t m) {
    return m > kMinSessionMinutes;
}
bool canStepUp(std::int64_t m) {
    return m < kMaxSessionMinutes;
}
// Moves by 5 without snapping to a multiple of 5, so 47 becomes 42 if the limits allow it. The
// clamp also pulls a start value outside the limits back into range.
std::int64_t stepDown(std::int64_t m) {
    return std::clamp<std::int64_t>(m - 5, kMinSessionMinutes, kMaxSessionMinutes);
}
std::int64_t stepUp(std::int64_t m) {
    return std::clamp<std::int64_t>(m + 5, kMinSessionMinutes, kMaxSessionMinutes);
}

// The long break is mentioned only from four rounds on, since a shorter plan has no fourth round
// to follow.
std::string roundSummary(std::int64_t rounds, std::int64_t longBreak) {
    if (rounds <= 1) return "One focus round";
    if (rounds <= 3) return "Runs as " + n(rounds) + " focus rounds";
    return "Runs as " + n(rounds) + " rounds \u00b7 " + n(longBreak) + "m long break every 4th";
}

std::string planRhythmValue(std::int64_t block, std::int64_t shortBreak) {
    return n(block) + "m focus  -  " + n(shortBreak) + "m break";
}

// A session without a mode reads "Blocking" here, whereas sessionModeCaps() reports it as "NONE".
std::string planModeValue(SessionMode mode) {
    switch (mode) {
        case SessionMode::minimalist:
            return "Minimalist";
        case SessionMode::both:
            return "Both";
        case SessionMode::blocking:
        case SessionMode::none:
            break;
    }
    return "Blocking";
}

// Gives two lines for a single round and one line for more. The focus total is written as equal
// blocks when it divides evenly, otherwise with the shorter last block added.
std::vector<std::string> rhythmHints(std::int64_t sessionLength, std::int64_t block, std::int64_t shortBreak,
                                     std::int64_t rounds) {
    std::vector<std::string> out;
    // Whole blocks, then the rest of the length as one shorter block: 45 at 25 runs 25m + 20m.
    if (rounds <= 1) {
        out.push_back("A single " + n(block) + "m block has no breaks.");
        out.push_back("1 x " + n(block) + "m focus  -  " + n(shortBreak) + "m breaks");
        return out;
    }
    // What the last round must cover: 50 minutes in 2 rounds of 25 leave 25, so the line reads "2
    // x 25m". Zero or less means the rounds before it already fill the length, and the equal form
    // is used as well.
    const std::int64_t last = sessionLength - (rounds - 1) * block;
    if (last <= 0 || last == block)
        out.push_back(n(rounds) + " x " + n(block) + "m focus  -  " + n(shortBreak) + "m breaks");
    else
        out.push_back(n(rounds - 1) + " x " + n(block) + "m + " + n(last) + "m focus  -  " + n(shortBreak) +
                      "m breaks");
    return out;
}

std::int64_t stepperMinus(std::int64_t value, std::int64_t maximum) {
    // The upper limit is raised to at least 5 because std::clamp needs its low bound not to exceed
    // its high bound. A maximum of 3 therefore yields 5, and stepping up from 60 with a maximum of
    // 62 yields 62.
    return std::clamp<std::int64_t>(value - 5, 5, std::max<std::int64_t>(5, maximum));
}
std::int64_t stepperPlus(std::int64_t value, std::int64_t maximum) {
    return std::clamp<std::int64_t>(value + 5, 5, std::max<std::int64_t>(5, maximum));
}

std::string restrictedAppsMessage(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " app" : " apps") +
           " will be restricted during this focus session.";
}

std::string sessionModeCaps(SessionMode mode) {
    switch (mode) {
        case SessionMode::minimalist:
            return "MINIMALIST";
        case SessionMode::blocking:
            return "BLOCKING";
        case SessionMode::both:
            return "BOTH";
        case SessionMode::none:
            break;
    }
    return "NONE";
}

// ---- Ruler ----
int RulerGeometry::tickCount() const {
    // Counts both ends: 5 to 120 in steps of 5 gives 115 / 5 + 1 = 24 ticks. A remainder is
    // dropped, so a maximum of 122 has the same 24. The step must not be zero, and the maximum
    // must not lie below the minimum.
    return static_cast<int>((maximum - minimum) / step + 1);
}
std::int64_t RulerGeometry::valueForIndex(std::int64_t i) const {
    return std::clamp(minimum + i * step, minimum, maximum);
}
std::int64_t RulerGeometry::indexFor(std::int64_t value) const {
    // Integer division rounds down to a tick: with a minimum and step of 5, 47 gives index 8,
    // which stands for 45. Values outside the range land on the first or last tick.
    return std::clamp<std::int64_t>((value - minimum) / step, 0, tickCount() - 1);
}
double RulerGeometry::offsetFor(std::int64_t value) const {
    return static_cast<double>(indexFor(value)) * kCell;
}
std::int64_t RulerGeometry::indexAtOffset(double pixels) const {
    // Rounds to the nearest tick, unlike indexFor(). If a cell were 10 px wide, 27 px would give
    // index 3 and snapTarget() would return 30; scrolling past an end stays on the end tick.
    const auto i = static_cast<std::int64_t>(std::round(pixels / kCell));
    return std::clamp<std::int64_t>(i, 0, tickCount() - 1);
}
double RulerGeometry::snapTarget(double pixels) const {
    return static_cast<double>(indexAtOffset(pixels)) * kCell;
}
bool RulerGeometry::isMajor(std::int64_t index) const {
    // Tests the value and not the index, so major ticks fall on round numbers whatever the minimum
    // is. With a minimum and step of 5 and an interval of 6, index 5 is major because it stands
    // for 30.
    return valueForIndex(index) % (step * majorInterval) == 0;
}

// ---- Live view ----
std::vector<RhythmSegment> rhythmSegments(std::int64_t rounds, std::int64_t completed, bool inBreak) {
    // At least one round keeps the count positive. Even indexes are focus blocks and odd ones the
    // breaks between them, with no break after the last block: 4 rounds make 7 segments.
    rounds = std::max<std::int64_t>(1, rounds);
    const std::int64_t count = 2 * rounds - 1;
    // With 2 blocks completed, focus points at index 4, the third block, and a break at index 3,
    // the one after the second block. A break with none completed gives -1, which marks everything
    // as upcoming.
    const std::int64_t current = inBreak ? 2 * completed - 1 : 2 * completed;
    std::vector<RhythmSegment> out;
    for (std::int64_t i = 0; i < count; ++i) {
        RhythmSegment s;
        s.focus = i % 2 == 0;
        if (current < 0) {
            s.tone = RhythmSegment::Tone::upcoming;
        } else if (i < current) {
            s.tone = RhythmSegment::Tone::done;
        } else if (i == current) {
            s.tone = RhythmSegment::Tone::current;
        }
        out.push_back(s);
    }
    return out;
}

std::string phaseLabel(FocusPhase phase, std::int64_t completed, std::int64_t planned) {
    switch (phase) {
        case FocusPhase::longBreak:
            return "LONG BREAK";
        case FocusPhase::shortBreak:
            return "SHORT BREAK";
        case FocusPhase::focus:
            break;
    }
    // The running block is the one after those completed: 1 completed of 4 reads "FOCUS BLOCK 2 OF
    // 4".
    return "FOCUS BLOCK " + n(completed + 1) + " OF " + n(planned);
}

std::string spokenPhase(FocusPhase phase, std::int64_t completed, std::int64_t planned) {
    switch (phase) {
        case FocusPhase::longBreak:
            return "Long break";
        case FocusPhase::shortBreak:
            return "Short break";
        case FocusPhase::focus:
            break;
    }
    return "Focus block " + n(completed + 1) + " of " + n(planned);
}

std::string phaseSubtitle(FocusPhase phase, bool paused) {
    switch (phase) {
        case FocusPhase::longBreak:
            return "rest \u2014 you've earned it";
        case FocusPhase::shortBreak:
            return "step away, breathe";
        case FocusPhase::focus:
            break;
    }
    return paused ? "paused" : "deep work";
}

// Keeps the minutes on full hours, so 120 reads "2h 0m", where minutesLabel() gives "2h".
std::string focusTodayLabel(std::int64_t t) {
    if (t < 60) return n(t) + "m";
    return n(t / 60) + "h " + n(t % 60) + "m";
}

double dialProgress(std::int64_t remaining, std::int64_t total) {
    // Guards the division. Otherwise the result is the elapsed share: 15 left of 25 gives 0.4. The
    // clamp handles a remainder below zero or above the total.
    if (total <= 0) return 0;
    return std::clamp(1.0 - static_cast<double>(remaining) / static_cast<double>(total), 0.0, 1.0);
}

std::string primaryLabel(FocusState state, FocusPhase phase) {
    // Checked before the phase, so a paused break also offers "RESUME".
    if (state == FocusState::paused) return "RESUME";
    return phase == FocusPhase::focus ? "REQUEST BREAK" : "PAUSE BREAK";
}

// Picks the refusal for attempt k, counted from 0. Both lists hold four lines to match the clamp,
// so later attempts repeat the last one; a mode other than "beast" gets the strict texts.
Refusal refusalFor(const std::string& mode, int k) {
    static const std::vector<std::string> beast = {
        "Already looking for the exit? Beast mode heard the excuse and locked the door.",
        "Second escape attempt. Your commitment is still stronger than your discomfort. Prove it.",
        "You keep pressing End Session like discipline is a popup you can dismiss.",
        "The button is not broken. Your old pattern is. Finish what you started."};
    static const std::vector<std::string> strict = {
        "Ending now would make the excuse the final result. Strict mode refuses.",
        "Again? Repetition does not turn quitting into a strategy.",
        "You asked for accountability. This is the part where it stops being decorative.",
        "The exit stays locked. Reach the planned break and earn the decision."};
    const std::size_t i = static_cast<std::size_t>(std::clamp(k, 0, 3));
    if (mode == "beast") return {"Beast mode says no", beast[i], "Beast sessions cannot be ended early."};
    return {"Strict mode says no", strict[i], "Reach the planned break before ending a Strict session."};
}

std::string roastTitle(const std::string& mode) {
    if (mode == "gentle") return "Hold on.";
    if (mode == "balanced") return "Not yet.";
    if (mode == "strict") return "You're quitting?";
    if (mode == "beast") return "Seriously?";
    return "Hold on.";
}

bool roastTitleAlert(const std::string& mode) {
    return mode == "beast" || mode == "strict";
}

// Returns a reference into a static table, so it stays valid after the call. An unknown mode gets
// the balanced lines, while roastTitle() falls back to the gentle title.
const std::vector<std::string>& roastFallbacks(const std::string& mode) {
    static const std::map<std::string, std::vector<std::string>> lines = {
        {"gentle",
         {"You have just started. Try a few more minutes.",
          "Wanting to stop is normal at this point. Keep going if you can.",
          "Finishing this session will move your task forward."}},
        {"balanced",
         {"You planned this time for focused work. Consider continuing.",
          "Anything else can wait until the session ends.",
          "This is usually the hardest part of a session. Keep going.",
          "You set this time aside. Use it for your task."}},
        {"strict",
         {"Ending early will break your session. Continue if you can.",
          "You committed to this session. It is still running.",
          "Stopping now resets your progress for this session.", "Stay with the session until it ends."}},
        {"beast",
         {"You chose Beast mode. The session continues.", "No early exit. Return to your task.",
          "This session was your commitment. Finish it.", "Stay on task until the timer ends."}},
    };
    auto it = lines.find(mode);
    return it != lines.end() ? it->second : lines.at("balanced");
}

// ---- Completion ----
std::string streakLabel(std::int64_t s) {
    // A streak that has not begun is shown as its first day instead of "0 days".
    if (s < 1) return "Day 1";
    return n(s) + (s == 1 ? " day" : " days");
}

std::string minutesLabel(std::int64_t m) {
    if (m < 60) return n(m) + " min";
    if (m % 60 == 0) return n(m / 60) + "h";
    return n(m / 60) + "h " + n(m % 60) + "m";
}

// Picks one remark for the finished session by comparing it with today's other completed focus
// sessions. The checks run from first to last and the first match wins, so their order sets the
// priority.
std::optional<std::string> sessionHighlight(const FocusSessionModel& session,
                                            const std::vector<FocusSessionModel>& today) {
    std::vector<const FocusSessionModel*> counted;
    bool hasMine = false;
    for (const auto& s : today) {
        if (!s.wasCompleted || s.phase != FocusPhase::focus) continue;
        counted.push_back(&s);
        if (s.id == session.id) hasMine = true;
    }
    // The list may not contain this session yet; adding it keeps the count at 1 or more and
    // includes its minutes in the total.
    if (!hasMine) counted.push_back(&session);
    const auto count = static_cast<std::int64_t>(counted.size());
    const std::int64_t mine = session.creditedFocusMinutes();
    std::int64_t total = 0;
    bool longest = mine > 0;
    for (const auto* s : counted) {
        const std::int64_t m = s->creditedFocusMinutes();
        total += m;
        // A tie is enough to lose the title, so "longest" means strictly longer than each other
        // session.
        if (s->id != session.id && m >= mine) longest = false;
    }
    if (count == 1 && session.startedAt.hour() < 8)
        return "Early start. Your day's first win landed before 8am.";
    if (count == 1) return "First session of the day is in the bag.";
    if (longest) return "Your longest session today.";
    // True only for the session that crosses the mark: 100 earlier minutes plus 30 make 130, and
    // 130 - 30 is below 120. The next session already starts above it.
    if (total >= 120 && total - mine < 120) return "That pushed you past 2 hours of deep focus today.";
    if (count == 3) return "Third session today. That's a strong day.";
    if (count >= 4) return "Session " + n(count) + " today. You're on a roll.";
    // Reached only by a second session that is neither the longest nor the one crossing two hours.
    return std::nullopt;
}

std::string fallbackQuestion() {
    return "What did this session help you move forward?";
}
std::string classifyFallbackQuestion() {
    return "What did you spend this session doing, and what changed by the end?";
}

// ---- Rail ----
namespace {
// Strips surrounding blanks and lowers ASCII letters, so names compare loosely; a blank string
// becomes empty.
std::string trimLower(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return text::toLowerAscii(s.substr(b, e - b + 1));
}
}  // namespace

// Resolves each id first as an exact package, then as a display name without regard to ASCII case
// or outer blanks. Ids that match nothing are kept and get their label from the id alone.
std::vector<RailApp> railApps(const std::vector<std::string>& ids,
                              const std::vector<std::pair<std::string, RailEntry>>& installed,
                              std::int64_t breakRemaining, const std::optional<std::string>& breakPackage) {
    std::map<std::string, const RailEntry*> byPackage, byName;
    for (const auto& [pkg, entry] : installed) {
        // The maps point into installed, which outlives them here. emplace() keeps the first entry
        // when a key repeats.
        byPackage.emplace(pkg, &entry);
        const std::string key = trimLower(entry.name);
        if (!key.empty()) byName.emplace(key, &entry);
    }
    std::set<std::string> seen;
    std::vector<RailApp> out;
    for (const auto& id : ids) {
        // Drops exact repeats only; ids that differ in spelling stay separate entries.
        if (!seen.insert(id).second) continue;
        const RailEntry* e = nullptr;
        if (auto it = byPackage.find(id); it != byPackage.end()) {
            e = it->second;
        } else if (auto jt = byName.find(trimLower(id)); jt != byName.end()) {
            e = jt->second;
        }
        RailApp app;
        app.id = id;
        app.label = ProgramDisplayName(id, e ? std::string_view(e->name) : std::string_view());
        // Without a break package the break covers each app, otherwise just the id equal to it. At
        // 0 seconds or less nothing is on break.
        app.onBreak = breakRemaining >= 1 && (!breakPackage || *breakPackage == id);
        out.push_back(std::move(app));
    }
    // A stable sort keeps apps with equal labels in the order of their ids.
    std::stable_sort(out.begin(), out.end(),
                     [](const RailApp& a, const RailApp& b) { return a.label < b.label; });
    return out;
}

// Counts the open apps: five apps with no break read "5 active", while one on break gives "1 open"
// followed by the time left.
std::string railSummary(const std::vector<RailApp>& apps, std::int64_t breakRemaining) {
    const auto k = std::count_if(apps.begin(), apps.end(), [](const RailApp& a) { return a.onBreak; });
    if (k == 0) return n(static_cast<std::int64_t>(apps.size())) + " active";
    return n(k) + " open - " + timerBreakDuration(breakRemaining).toStdString() + " left";
}

std::string railStatus(bool onBreak, std::int64_t breakRemaining) {
    if (!onBreak) return "Blocked";
    return unblockLeftLabel(breakRemaining);
}

// Swaps this platform's part of the user's list for the session's apps. Entries that do not belong
// here come first in their old order, then the session's apps, each added only if not already
// present.
std::vector<std::string> replacePlatformApps(const std::vector<std::string>& userApps,
                                             const std::vector<std::string>& sessionApps) {
    std::vector<std::string> out;
    for (const auto& a : userApps) {
        if (!RulePlatform::appBelongsHere(a)) out.push_back(a);
    }
    std::set<std::string> have(out.begin(), out.end());
    for (const auto& a : sessionApps) {
        if (have.insert(a).second) out.push_back(a);
    }
    return out;
}

bool poolTakesSessionAt(const DateTime& start, const DateTime& end, const DateTime& now) {
    // The start is included, and the end counts as a whole further day: an end at midnight on the
    // 10th accepts times until just before midnight on the 11th.
    return !(now < start) && now < addCalendarDays(end, 1);
}

}  // namespace tavix::focus_ui
