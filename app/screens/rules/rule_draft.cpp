/*
 * Turns stored rules into editable drafts and back, and supplies the defaults and short labels
 * around them. A new draft takes its name and time window from the local hour and its difficulty
 * from the mode, while a draft of a stored rule starts from that rule's values. After editing,
 * toRule builds the rule to store and falls back on summary when the name is blank. Times of day
 * are minutes from midnight.
 */
#include "app/screens/rules/rule_draft.h"

#include <QUuid>
#include <algorithm>
#include <set>

#include "app/utils/app_constants.h"
#include "app/widgets/mode_accent.h"
#include "common/clock.h"
#include "common/text.h"

namespace tavix {

// The search keeps items_ free of duplicates: a repeated item stays at its first position, and
// false tells the caller that nothing changed.
bool OrderedSet::add(const std::string& item) {
    if (contains(item)) return false;
    items_.push_back(item);
    return true;
}
bool OrderedSet::remove(const std::string& item) {
    auto it = std::find(items_.begin(), items_.end(), item);
    if (it == items_.end()) return false;
    items_.erase(it);
    return true;
}
bool OrderedSet::contains(const std::string& item) const {
    return std::find(items_.begin(), items_.end(), item) != items_.end();
}

std::string newRuleId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

// hardcore is not returned here. After migration, strict and beast give harder, and other modes
// give easy.
RuleDifficulty baseDifficulty(const std::string& mode) {
    const std::string m = AppConstants::migrateMode(mode);
    return (m == "strict" || m == "beast") ? RuleDifficulty::harder : RuleDifficulty::easy;
}

// Hour 8 gives 540 to 720, which is 09:00 to 12:00. The last case covers hours 22 to 4 and runs
// past midnight, 22:00 to 06:00, so callers must accept a start later than the end.
std::pair<std::int64_t, std::int64_t> defaultWindow(int hour) {
    if (hour >= 5 && hour <= 10) return {540, 720};
    if (hour >= 11 && hour <= 16) return {780, 1020};
    if (hour >= 17 && hour <= 21) return {1080, 1320};
    return {1320, 360};
}

std::string defaultName(const std::string& mode, int hour) {
    std::string part = "Late night";
    if (hour >= 5 && hour <= 10)
        part = "Morning";
    else if (hour >= 11 && hour <= 16)
        part = "Afternoon";
    else if (hour >= 17 && hour <= 21)
        part = "Evening";
    const std::string m = AppConstants::migrateMode(mode);
    std::string word = "focus";
    if (m == "gentle")
        word = "wind-down";
    else if (m == "strict")
        word = "lockout";
    else if (m == "beast")
        word = "blackout";
    return part + " " + word;
}

// Names are trimmed and lowercased for the comparison, but the result keeps its own spelling. With
// "Evening focus" and "evening focus 2" taken, "Evening focus" becomes "Evening focus 3". The loop
// ends because taken is finite; an empty name comes back unnumbered.
std::string numberedName(const std::string& name, const std::vector<std::string>& taken) {
    auto isTaken = [&](const std::string& candidate) {
        const std::string c = text::toLowerAscii(text::trimBlanks(candidate));
        return std::any_of(taken.begin(), taken.end(), [&](const std::string& t) {
            return text::toLowerAscii(text::trimBlanks(t)) == c;
        });
    };
    if (name.empty() || !isTaken(name)) return name;
    for (int n = 2;; ++n) {
        const std::string candidate = name + " " + std::to_string(n);
        if (!isTaken(candidate)) return candidate;
    }
}

RuleDraft RuleDraft::blank(FocusRuleType type, const std::string& mode) {
    RuleDraft d;
    d.id = newRuleId();
    d.createdAt = DateTime::now();
    d.type = type;
    const int hour = d.createdAt.hour();
    d.name = defaultName(mode, hour);
    auto [s, e] = defaultWindow(hour);
    d.startMinutes = s;
    d.endMinutes = e;
    d.difficulty = baseDifficulty(mode);
    return d;
}

RuleDraft RuleDraft::fromRule(const FocusRule& rule) {
    RuleDraft d;
    d.id = rule.id;
    d.isExisting = true;
    d.enabled = rule.enabled;
    d.createdAt = rule.createdAt;
    d.type = rule.type;
    d.name = rule.name;
    d.days = rule.days;
    d.startMinutes = rule.startMinutes;
    d.endMinutes = rule.endMinutes;
    d.apps = OrderedSet(rule.apps);
    d.sites = OrderedSet(rule.sites);
    d.isAllowOnly = rule.isAllowOnly;
    // Limits of zero or less are replaced, so the draft starts from 45 minutes or 5 opens; a
    // positive stored value is kept.
    d.limitMinutes = rule.limitMinutes > 0 ? rule.limitMinutes : 45;
    d.openLimit = rule.openLimit >= 1 ? rule.openLimit : 5;
    d.cooldownMinutes = rule.cooldownMinutes;
    d.difficulty = rule.difficulty;
    d.pausedUntil = rule.pausedUntil;
    d.platform = rule.platform;
    return d;
}

namespace {
std::string trimBlanks(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}
}  // namespace

FocusRule RuleDraft::toRule() const {
    FocusRule r;
    r.id = id;
    r.type = type;
    r.enabled = enabled;
    r.days = days;
    r.startMinutes = startMinutes;
    r.endMinutes = endMinutes;
    r.limitMinutes = limitMinutes;
    r.openLimit = openLimit;
    r.cooldownMinutes = cooldownMinutes;
    r.difficulty = difficulty;
    r.createdAt = createdAt;
    const std::string trimmed = trimBlanks(name);
    // A name made of blanks becomes the summary, so an open-limit rule with 5 opens is stored as
    // "5 opens limit".
    r.name = trimmed.empty() ? summary() : trimmed;
    r.apps = apps.items();
    r.sites = sites.items();
    // Without this, a draft of another type could carry the allow-only flag into its stored rule.
    r.isAllowOnly = type == FocusRuleType::schedule ? isAllowOnly : false;
    r.pausedUntil = pausedUntil;
    r.platform = platform;
    r.updatedAt = createdAt;
    return r;
}

std::string RuleDraft::summary() const {
    switch (type) {
        case FocusRuleType::openLimit:
            return std::to_string(openLimit) + (openLimit == 1 ? " open" : " opens") + " limit";
        case FocusRuleType::timeLimit:
            return "After " + std::to_string(limitMinutes) + "m";
        case FocusRuleType::schedule:
            break;
    }
    return fmtMinutes(startMinutes) + " - " + fmtMinutes(endMinutes);
}

// The set drops repeated days before counting, so {1, 1, 2} reads "2 days". An empty list counts
// as every day. Days 0 and 6 are the weekend, so five distinct days without them are the weekdays.
std::string daysLabel(const std::vector<std::int64_t>& days) {
    const std::set<std::int64_t> d(days.begin(), days.end());
    if (d.empty() || d.size() == 7) return "Every day";
    if (d.size() == 5 && !d.count(0) && !d.count(6)) return "Weekdays";
    if (d == std::set<std::int64_t>{0, 6}) return "Weekends";
    return std::to_string(d.size()) + " days";
}

QColor flowAccentFor(const std::string& mode) {
    return modeAccent(QString::fromStdString(AppConstants::migrateMode(mode)));
}

}  // namespace tavix
