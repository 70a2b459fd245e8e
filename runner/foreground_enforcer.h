#pragma once
// Acts on every change of the program in front: counts today's foreground time and openings per
// program, sends a friction program back (unless a break was granted for it) and, while enforcement
// is on, shields a blocked program and queues a violation. The app polls the results through the
// device-control channel; nothing here ever calls the app.
//
// The X11 watcher calls OnForeground(exePath, window) for each change; the window operations
// (minimise, raise our window, the shield) go through EnforcerDesktop, whose default does nothing.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"

namespace tavix::runner {

using WindowId = std::uint64_t;  // 0 = none

// What the enforcer needs of the desktop. Every call is made on the UI thread; results of calls on
// other programs' windows are not checked.
class EnforcerDesktop {
  public:
    virtual ~EnforcerDesktop() = default;
    virtual WindowId ForegroundWindow() { return 0; }
    // Full path of the executable behind the window; empty when unknown.
    virtual std::string ImagePathOfWindow(WindowId) { return {}; }
    virtual std::string WindowTitle(WindowId) { return {}; }
    virtual void Minimise(WindowId) {}
    // Restores and focuses this program's first visible top-level window; false when there is none.
    virtual bool RaiseOwnWindow() { return false; }
    // kind: "focus", "rule" or "guard".
    virtual void ShowShield(std::string_view label, std::string_view mode, std::string_view kind,
                            WindowId target) {}
    virtual void HideShield() {}
    // The notice for a program the guard has ended, in the shield's one window (a shield over that
    // program turns into it). False when there is no window to show it in.
    virtual bool ShowClosedNotice(std::string_view label, std::string_view mode, std::string_view kind) {
        return false;
    }
};

struct UsageEntry {
    std::int64_t seconds = 0;
    std::int32_t opens = 0;
};

struct ViolationRecord {
    std::int64_t timestamp = 0;  // Unix ms
    std::string packageName;     // full path of the shielded program (the exe name for a guard kill)
    std::string appName;         // the shield label (the display name for a guard kill)
    std::string disciplineMode;
    std::string taskTitle;
    std::string reason;
    std::string source = "focus";  // what blocked it: "focus", "rule" or "managed"
};

// What blocks a program: a focus session, a rule or a managed session.
inline constexpr std::string_view kSourceFocus = "focus";
inline constexpr std::string_view kSourceRule = "rule";
inline constexpr std::string_view kSourceManaged = "managed";

inline constexpr std::string_view kViolationReason = "Opened a blocked app during a focus session";
// The reason recorded for a source.
std::string_view ViolationReasonFor(std::string_view source);

// What the app says about one blocked program: the source that blocks it and the name the user
// knows it by (empty when the app has none).
struct BlockDetail {
    std::string source;
    std::string name;
    bool operator==(const BlockDetail&) const = default;
};

// The answer to a guard kill: the source to word the notice by and the program's display name;
// recorded is false when it repeated one within 5 s.
struct GuardKill {
    std::string source;
    std::string name;
    bool recorded = false;
};

class ForegroundEnforcer {
  public:
    // desktop and clock may be null (no window operations; the process-wide clock). ownExeName
    // empty: the identity of the running program.
    explicit ForegroundEnforcer(EnforcerDesktop* desktop = nullptr, const Clock* clock = nullptr,
                                std::string ownExeName = {});
    ~ForegroundEnforcer();
    ForegroundEnforcer(const ForegroundEnforcer&) = delete;
    ForegroundEnforcer& operator=(const ForegroundEnforcer&) = delete;

    // The enforcer of this process, or null.
    static ForegroundEnforcer* Current();

    // One foreground change: exePath is the executable of the window's process (empty: unknown, or
    // no window is active). Every change ends the running interval; a program that is not tracked
    // (empty, this program, a never-enforced one) is credited nothing and gets no other step.
    void OnForeground(std::string_view exePath, WindowId window);
    // A window of no tracked program came to the front (one of this program's own, or none at all):
    // the running interval ends and nobody is credited until a tracked program is in front again.
    void OnUntrackedForeground();
    // A top-level window was mapped or raised above the others without becoming active (windows
    // that never take the focus): only the block step, as on a foreground change. Usage and
    // friction follow the foreground alone.
    void OnWindowShown(std::string_view exePath, WindowId window);

    void SetEnabled(bool on);
    // While a managed session is active no grant lifts a block.
    void SetManagedActive(bool on) { managedActive_ = on; }
    bool ManagedActive() const { return managedActive_; }
    void SetBlockedApps(const std::vector<std::string>& apps);
    // Replaces the details of the blocked programs (keys reduced to their lower-case base name).
    void SetBlockDetails(std::map<std::string, BlockDetail> details);
    const std::map<std::string, BlockDetail>& BlockDetails() const { return details_; }
    // The guard ended a blocked program (exeName as the guard names it): queues one violation,
    // attributed to what blocks it now, unless the same program was recorded less than 5 s ago.
    // When that program was the one in front, its interval ends.
    // The name is the one the app sent, else `knownName`, else the exe name without ".exe". An invalid
    // name records nothing and gives an empty answer.
    GuardKill RecordGuardKill(std::string_view exeName, std::string_view knownName = {});
    // Shows the notice of that kill in the discipline mode; false when this desktop cannot.
    bool ShowGuardNotice(const GuardKill& kill);
    void SetFrictionApps(const std::vector<std::string>& apps);
    // An empty mode keeps the current one; the title always replaces the task title.
    void SetModeAndTask(std::string_view mode, std::string_view taskTitle);
    // minutes outside the 32-bit range are clamped to it.
    void GrantChallengeBreak(std::string_view packageName, std::int64_t minutes);
    std::string TakePendingChallenge();
    // The programs whose grant is live now and therefore unblocked (none during a managed session).
    std::set<std::string> UnblockedByGrant() const;
    // The earliest end of a live grant, Unix ms; 0 when no grant is live.
    std::int64_t NextGrantEnd() const;
    // The grant that lifts a block now and ends last: the program and the ms left; none when no
    // grant lifts a block (none is live, or a managed session is active).
    std::optional<std::pair<std::string, std::int64_t>> LatestLiveGrant() const;
    // Ms left of the grant that lifts the program's block now; 0 when none does.
    std::int64_t GrantRemainingMs(std::string_view packageName) const;
    // Looks at the window in front again (as on a foreground change), e.g. when a grant has ended.
    void RecheckForeground();
    // False when there is no window system to watch (no X server): nothing is shielded.
    bool Available() const { return desktop_ != &noDesktop_; }
    std::string UsageTodayJson();
    std::string ConsumeViolationsJson();

    // Counts the change to program `name` (empty: to no tracked program).
    void TrackUsage(const std::string& name);

    bool Enabled() const { return enabled_; }
    const std::set<std::string>& BlockedApps() const { return blocked_; }
    const std::set<std::string>& FrictionApps() const { return friction_; }
    const std::map<std::string, std::int64_t>& Grants() const { return grants_; }
    const std::string& DisciplineMode() const { return mode_; }
    const std::string& TaskTitle() const { return taskTitle_; }
    const std::string& OwnExeName() const { return ownExeName_; }
    // The program whose time in front runs now; empty when nobody's does.
    const std::string& CurrentApp() const { return currentApp_; }

  private:
    std::int64_t NowEpochMs() const;
    // The block step: minimise, shield and record when `name` is blocked now; true when shielded.
    bool ShieldIfBlocked(const std::string& name, std::string_view exePath, WindowId window, bool granted);
    // The source that blocks `name` now, "" when the app said nothing about it.
    std::string SourceOf(const std::string& name) const;
    bool GrantLive(const std::string& name) const;
    // Applies a change of the local day; credits the running interval to the program in front.
    void CloseInterval();

    EnforcerDesktop* desktop_;
    EnforcerDesktop noDesktop_;
    const Clock* clock_;
    bool enabled_ = false;
    bool managedActive_ = false;
    std::set<std::string> blocked_;
    std::set<std::string> friction_;
    std::map<std::string, std::int64_t> grants_;
    std::string pendingChallenge_;
    std::string mode_ = "balanced";
    std::string taskTitle_;
    std::string ownExeName_;
    std::vector<ViolationRecord> violations_;
    std::string lastViolationApp_;
    std::int64_t lastViolationTime_ = 0;
    std::map<std::string, BlockDetail> details_;
    std::map<std::string, std::int64_t> lastGuardKill_;  // per program, Unix ms of its last record
    std::map<std::string, UsageEntry> usage_;
    std::string currentApp_;  // whose interval runs; empty: nobody is credited
    std::string lastOpened_;  // the last tracked program that came to the front (for its openings)
    std::int64_t lastSwitchTime_ = 0;
    std::int32_t usageDay_ = -1;
};

// JSON string escaping byte by byte: quote, backslash, \t \n \r, other controls as \u00XX;
// invalid UTF-8 becomes U+FFFD so the result is always valid JSON text.
std::string JsonEscape(std::string_view text);

// The shield's label: the name the app knows the program by (its desktop entry's), else the exe
// name without ".exe"; at most 255 characters.
std::string ShieldLabelFor(std::string_view knownName, std::string_view imagePath);

}  // namespace tavix::runner
