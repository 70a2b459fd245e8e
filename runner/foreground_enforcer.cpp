/*
 * Decides what happens when a program's window comes to the front or appears: it is let through,
 * sent back for a challenge, or minimised under the shield. The block, friction, detail and grant
 * tables are keyed by reduced program names, and the setters replace the first three whole.
 * OnForeground counts usage before it looks at blocking, and shares the shield step with
 * OnWindowShown. Programs ended by the guard enter the same list of violations, and repeats within
 * five seconds are left out. Usage and violations leave as JSON text, and reading the violations
 * empties their list.
 */
#include "runner/foreground_enforcer.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>

#include "common/app_identity.h"
#include "common/text.h"
#include "runner/blocked_notice.h"

namespace tavix::runner {

namespace {

// The enforcer built last, not owned. A destructor clears it just when it still points to that
// same object, so ending an older enforcer leaves a newer one in place.
ForegroundEnforcer* g_current = nullptr;

// The link of the own process names the program file actually running, so its own windows are
// recognised even if that file was renamed. When the link cannot be read, the fixed name is used.
std::string runningProgramIdentity() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(kDesktopExeName) : ExeIdentityFromPath(exe.string());
}

// Bad UTF-8 is replaced, so one odd program path does not spoil the whole JSON text.
void appendJsonString(std::string& out, std::string_view s) {
    out.push_back('"');
    text::appendJsonEscaped(out, s, text::BadUtf8::Replace);
    out.push_back('"');
}

}  // namespace

// Any other source, an empty one included, gets the general reason.
std::string_view ViolationReasonFor(std::string_view source) {
    if (source == kSourceRule) return "Opened an app blocked by a rule";
    if (source == kSourceManaged) return "Opened an app blocked by a managed session";
    return kViolationReason;
}

// Adds no surrounding quotes, unlike appendJsonString. The 8 extra bytes leave room for a few
// escapes without a new allocation.
std::string JsonEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    text::appendJsonEscaped(out, text, text::BadUtf8::Replace);
    return out;
}

std::string ShieldLabelFor(std::string_view knownName, std::string_view imagePath) {
    std::string name = ProgramDisplayName(ExeIdentityFromPath(imagePath), knownName);
    // At most 255 characters, cut on a character boundary.
    size_t i = 0, chars = 0;
    // A byte that starts no valid sequence has length 0 and counts as one character, so the loop
    // moves on in every pass. A name of 300 two-byte letters is cut at byte 510; a shorter one
    // than 255 characters stays whole.
    while (i < name.size() && chars < 255) {
        size_t len = text::utf8SequenceLength(name, i);
        i += len ? len : 1;
        ++chars;
    }
    name.resize(i);
    return name;
}

// A null desktop is replaced by the noDesktop_ member, so the methods below call through desktop_
// without a check.
ForegroundEnforcer::ForegroundEnforcer(EnforcerDesktop* desktop, const Clock* clock, std::string ownExeName)
    : desktop_(desktop ? desktop : &noDesktop_),
      clock_(clock),
      ownExeName_(ownExeName.empty() ? runningProgramIdentity() : std::move(ownExeName)) {
    g_current = this;
}

ForegroundEnforcer::~ForegroundEnforcer() {
    if (g_current == this) g_current = nullptr;
}

ForegroundEnforcer* ForegroundEnforcer::Current() {
    return g_current;
}

// Grants, usage and the repeat limit take their time from here, so a clock passed to the
// constructor moves them all together.
std::int64_t ForegroundEnforcer::NowEpochMs() const {
    return (clock_ ? *clock_ : Clock::instance()).nowMillis();
}

void ForegroundEnforcer::OnForeground(std::string_view exePath, WindowId window) {
    std::string name = exePath.empty() ? std::string() : ExeIdentityFromPath(exePath);
    // A window of no program that is tracked (this program's own, a never-enforced one, one whose
    // program is unknown or gone) ends the running interval like any other change, and credits
    // nobody; nothing else is done for it.
    if (name.empty() || name == ownExeName_ || IsNeverEnforced(name)) {
        OnUntrackedForeground();
        return;
    }
    // Comes before the decision on blocking, so an attempt to open a blocked program still counts
    // as an opening, while its time ends again as soon as it is sent back.
    TrackUsage(name);

    bool granted = GrantLive(name);
    // Does not depend on enabled_, so friction holds with enforcement off as well. One pending
    // challenge is kept, and a later friction program replaces it. With a live grant the program
    // goes on to the block check below.
    if (friction_.count(name)) {
        if (!granted) {
            pendingChallenge_ = name;
            desktop_->Minimise(window);
            desktop_->RaiseOwnWindow();
            // Sent back: it is not in use from here.
            OnUntrackedForeground();
            return;
        }
    }

    // A shielded program is minimised under the shield: its time ends here.
    if (ShieldIfBlocked(name, exePath, window, granted)) OnUntrackedForeground();
}

// The order matters: CloseInterval credits currentApp_, so clearing the name first would lose the
// time.
void ForegroundEnforcer::OnUntrackedForeground() {
    CloseInterval();
    currentApp_.clear();
}

// Shields a blocked program's window even when it opens behind another. Usage is left alone,
// because the window is not yet in front.
void ForegroundEnforcer::OnWindowShown(std::string_view exePath, WindowId window) {
    if (exePath.empty()) return;
    std::string name = ExeIdentityFromPath(exePath);
    if (name == ownExeName_ || IsNeverEnforced(name)) return;
    bool granted = GrantLive(name);
    // A friction program steps back when it comes to the front, not before.
    if (friction_.count(name) && !granted) return;
    ShieldIfBlocked(name, exePath, window, granted);
}

// Returns true whenever the window was shielded, also when the repeat limit keeps the attempt out
// of the list.
bool ForegroundEnforcer::ShieldIfBlocked(const std::string& name, std::string_view exePath, WindowId window,
                                         bool granted) {
    if (!enabled_ || blocked_.empty() || !blocked_.count(name)) return false;
    // A live unblock grant lets this one program through, unless an organisation's block is on.
    if (granted && !managedActive_) return false;
    desktop_->Minimise(window);
    auto detail = details_.find(name);
    std::string label =
        ShieldLabelFor(detail == details_.end() ? std::string_view() : detail->second.name, exePath);
    // The app tells what blocks each program; without that, the task title decides the wording.
    std::string source = SourceOf(name);
    std::string kind =
        !source.empty() ? source : std::string(taskTitle_.empty() ? kSourceRule : kSourceFocus);
    desktop_->ShowShield(label, mode_, kind, window);
    std::int64_t now = NowEpochMs();
    // A repeat does not move the stored time: tries at 0, 3,000 and 5,000 ms give records for the
    // first and the last. Just the latest program is remembered here, so another one in between
    // lifts the limit.
    if (name == lastViolationApp_ && now - lastViolationTime_ < 5000) return true;
    lastViolationApp_ = name;
    lastViolationTime_ = now;
    if (source.empty()) source = kSourceFocus;
    // The task title is kept for a focus block alone. label can be moved from, since the shield
    // has already been given it.
    violations_.push_back(ViolationRecord{now, std::string(exePath), std::move(label), mode_,
                                          source == kSourceFocus ? taskTitle_ : std::string(),
                                          std::string(ViolationReasonFor(source)), source});
    return true;
}

// An empty result leaves the choice of a source to the caller.
std::string ForegroundEnforcer::SourceOf(const std::string& name) const {
    auto it = details_.find(name);
    return it == details_.end() ? std::string() : it->second.source;
}

// A source that is none of the three known ones is emptied while the name is kept, so the other
// methods meet a known source or none. Of two entries that reduce to the same name, the later in
// map order wins.
void ForegroundEnforcer::SetBlockDetails(std::map<std::string, BlockDetail> details) {
    details_.clear();
    for (auto& [app, detail] : details) {
        std::string key = ExeBaseNameLower(app);
        if (key.empty()) continue;
        if (detail.source != kSourceFocus && detail.source != kSourceRule && detail.source != kSourceManaged)
            detail.source.clear();
        details_[key] = std::move(detail);
    }
}

GuardKill ForegroundEnforcer::RecordGuardKill(std::string_view exeName, std::string_view knownName) {
    std::string name = ExeBaseNameLower(exeName);
    // The program has ended: its time in front ends with it.
    if (!name.empty() && name == currentApp_) OnUntrackedForeground();
    if (name.empty() || !IsValidExeIdentity(name)) return {};
    GuardKill out;
    auto detail = details_.find(name);
    if (detail != details_.end() && !detail->second.name.empty())
        out.name = detail->second.name;
    else if (!knownName.empty())
        out.name = std::string(knownName);
    else
        out.name = ProgramDisplayName(name);
    // What the app sent comes first, then the enforcer's own block, then a rule. With enforcement
    // on and the program in the block list, a task title gives focus and no title gives a rule.
    std::string source = SourceOf(name);
    if (source.empty() && enabled_ && blocked_.count(name))
        source = taskTitle_.empty() ? kSourceRule : kSourceFocus;
    // Nothing the app sent blocks it: the guard ended it for a rule line of its policy.
    if (source.empty()) source = kSourceRule;
    out.source = source;

    std::int64_t now = NowEpochMs();
    // Old entries go first, so finding a name in the map is enough to make it a repeat. Unlike
    // lastViolationApp_ the map remembers several programs: A, B, A within five seconds records
    // two kills, not three.
    std::erase_if(lastGuardKill_, [now](const auto& entry) { return now - entry.second >= 5000; });
    bool repeat =
        lastGuardKill_.count(name) || (name == lastViolationApp_ && now - lastViolationTime_ < 5000);
    // A repeat still returns the name and the source, so a notice can be shown for it.
    if (repeat) return out;
    lastGuardKill_[name] = now;
    lastViolationApp_ = name;
    lastViolationTime_ = now;
    violations_.push_back(ViolationRecord{now, name, out.name, mode_,
                                          source == kSourceFocus ? taskTitle_ : std::string(),
                                          std::string(ViolationReasonFor(source)), source});
    out.recorded = true;
    return out;
}

// RecordGuardKill gives a source to each kill it accepts, so an empty one marks a name it turned
// away.
bool ForegroundEnforcer::ShowGuardNotice(const GuardKill& kill) {
    if (kill.source.empty()) return false;
    return desktop_->ShowClosedNotice(kill.name, mode_, kill.source);
}

// The test is strict, so a grant is over at its very end time, as in the methods below. The
// managed session is not looked at here; ShieldIfBlocked does that.
bool ForegroundEnforcer::GrantLive(const std::string& name) const {
    auto grant = grants_.find(name);
    return grant != grants_.end() && grant->second > NowEpochMs();
}

// A managed session sets the grants aside without deleting them, so those still live count again
// once it is over.
std::set<std::string> ForegroundEnforcer::UnblockedByGrant() const {
    std::set<std::string> out;
    if (managedActive_) return out;
    std::int64_t now = NowEpochMs();
    for (const auto& [name, end] : grants_)
        if (end > now) out.insert(name);
    return out;
}

// 0 stands for no live grant. At 1,000 with ends at 900, 5,000 and 3,000 the result is 3,000.
std::int64_t ForegroundEnforcer::NextGrantEnd() const {
    std::int64_t now = NowEpochMs(), next = 0;
    for (const auto& [name, end] : grants_)
        if (end > now && (next == 0 || end < next)) next = end;
    return next;
}

// The second value is the time left, not the end. Of two equal grants the one met first stays.
std::optional<std::pair<std::string, std::int64_t>> ForegroundEnforcer::LatestLiveGrant() const {
    if (managedActive_) return std::nullopt;
    std::int64_t now = NowEpochMs();
    std::optional<std::pair<std::string, std::int64_t>> out;
    for (const auto& [name, end] : grants_)
        if (end > now && (!out || end - now > out->second)) out = std::make_pair(name, end - now);
    return out;
}

// Ended grants stay in the table, so the difference can be negative and is raised to 0.
std::int64_t ForegroundEnforcer::GrantRemainingMs(std::string_view packageName) const {
    if (managedActive_) return 0;
    auto grant = grants_.find(ExeBaseNameLower(packageName));
    if (grant == grants_.end()) return 0;
    return std::max<std::int64_t>(0, grant->second - NowEpochMs());
}

// Takes the same path as a change of window. The program already in front gets its time credited
// but no second opening, because lastOpened_ still names it.
void ForegroundEnforcer::RecheckForeground() {
    WindowId w = desktop_->ForegroundWindow();
    if (w) OnForeground(desktop_->ImagePathOfWindow(w), w);
}

// Turning on acts on the window in front at once, so the lists must be set before. Turning off
// forgets the last violation's program, so ShieldIfBlocked may record it again within five seconds
// of a restart.
void ForegroundEnforcer::SetEnabled(bool on) {
    enabled_ = on;
    if (on) {
        RecheckForeground();
    } else {
        desktop_->HideShield();
        lastViolationApp_.clear();
    }
}

// Takes effect at the next window event or recheck; the window in front is not looked at here.
void ForegroundEnforcer::SetBlockedApps(const std::vector<std::string>& apps) {
    blocked_.clear();
    for (const auto& a : apps)
        if (auto n = ExeBaseNameLower(a); !n.empty()) blocked_.insert(std::move(n));
}

void ForegroundEnforcer::SetFrictionApps(const std::vector<std::string>& apps) {
    friction_.clear();
    for (const auto& a : apps)
        if (auto n = ExeBaseNameLower(a); !n.empty()) friction_.insert(std::move(n));
}

// An empty mode keeps the earlier one, but an empty title is stored, since it means that no task
// is set.
void ForegroundEnforcer::SetModeAndTask(std::string_view mode, std::string_view taskTitle) {
    if (!mode.empty()) mode_ = std::string(mode);
    taskTitle_ = std::string(taskTitle);
}

// The clamp keeps the product far inside 64 bits: 2,147,483,647 minutes are about 1.3e14 ms. A new
// grant counts from now and replaces the earlier one, even when it ends sooner.
void ForegroundEnforcer::GrantChallengeBreak(std::string_view packageName, std::int64_t minutes) {
    std::string name = ExeBaseNameLower(packageName);
    minutes = std::clamp<std::int64_t>(minutes, std::numeric_limits<std::int32_t>::min(),
                                       std::numeric_limits<std::int32_t>::max());
    if (name.empty() || minutes <= 0) return;
    grants_[name] = NowEpochMs() + minutes * 60000;
}

std::string ForegroundEnforcer::TakePendingChallenge() {
    std::string out = std::move(pendingChallenge_);
    // A moved-from string may hold anything, so it is cleared to make sure the challenge is handed
    // out once.
    pendingChallenge_.clear();
    return out;
}

void ForegroundEnforcer::CloseInterval() {
    LocalTime local = (clock_ ? *clock_ : Clock::instance()).nowLocal();
    // A new day drops the old totals and the running interval with them: with the name cleared and
    // the switch time at 0, time that spans midnight is credited to neither day.
    if (local.day != usageDay_) {
        usage_.clear();
        usageDay_ = local.day;
        currentApp_.clear();
        lastOpened_.clear();
        lastSwitchTime_ = 0;
    }
    std::int64_t now = NowEpochMs();
    if (!currentApp_.empty() && lastSwitchTime_ > 0) {
        // An interval outside the limits is dropped whole, not shortened: 3,599,999 ms counts as
        // 3,599 seconds, while 3,600,000 ms adds nothing. A clock set back gives a negative value
        // and adds nothing either. A long stay is credited in pieces whenever the usage is read.
        std::int64_t elapsed = (now - lastSwitchTime_) / 1000;  // truncates toward zero
        if (elapsed >= 1 && elapsed <= 3599) usage_[currentApp_].seconds += elapsed;
    }
    lastSwitchTime_ = now;
}

void ForegroundEnforcer::TrackUsage(const std::string& name) {
    if (name.empty()) {
        OnUntrackedForeground();
        return;
    }
    std::string next = name;  // a copy: CloseInterval may clear the member this refers to
    CloseInterval();
    // A program opens when it comes to the front after another tracked program: time in windows
    // of no tracked program between two stays of the same one makes no second opening.
    if (next != lastOpened_) {
        usage_[next].opens += 1;
        lastOpened_ = next;
    }
    currentApp_ = std::move(next);
}

std::string ForegroundEnforcer::UsageTodayJson() {
    // Credits the program in front up to now without counting an opening; after a change of day
    // that program is counted again only when it next comes to the front.
    CloseInterval();
    std::string out = "{";
    bool first = true;
    for (const auto& [name, entry] : usage_) {
        if (!first) out.push_back(',');
        first = false;
        appendJsonString(out, name);
        out += ":{\"seconds\":" + std::to_string(entry.seconds) +
               ",\"opens\":" + std::to_string(entry.opens) + "}";
    }
    out.push_back('}');
    return out;
}

// Records leave in the order they were added.
std::string ForegroundEnforcer::ConsumeViolationsJson() {
    if (violations_.empty()) return "[]";
    std::string out = "[";
    for (size_t i = 0; i < violations_.size(); ++i) {
        const auto& v = violations_[i];
        if (i) out.push_back(',');
        out += "{\"id\":\"\",\"timestamp\":" + std::to_string(v.timestamp) + ",\"packageName\":";
        appendJsonString(out, v.packageName);
        out += ",\"appName\":";
        appendJsonString(out, v.appName);
        out += ",\"disciplineMode\":";
        appendJsonString(out, v.disciplineMode);
        out += ",\"taskTitle\":";
        appendJsonString(out, v.taskTitle);
        out += ",\"reason\":";
        appendJsonString(out, v.reason);
        out += ",\"source\":";
        appendJsonString(out, v.source);
        out.push_back('}');
    }
    out.push_back(']');
    violations_.clear();
    return out;
}

}  // namespace tavix::runner
