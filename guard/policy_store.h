#pragma once
// The guard's policies, one per account: filled from their files at start, each replaced only by a
// push from its own account. Each account's processes follow its own policy; the hosts section is
// the union of every account's sites.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/push_reply.h"
#include "guard/hosts_section.h"
#include "guard/policy.h"

namespace tavix::guard {

// What became of one pushed policy.
struct PushOutcome {
    bool applied = false;          // false: refused, and nothing changed
    std::string refusal;           // why, when refused
    policy_text::NotKept notKept;  // what of an applied policy was lost

    // The status line for the pusher: "ok", "refused: <why>" or "not kept: <what>".
    std::string Reply() const;
};

class PolicyStore {
  public:
    // legacyFile empty: paths::policyFile(); the accounts' policies live in the folder "policies"
    // beside it. clock null: Clock::instance() at every question. protectedSites none: the hosts
    // the system needs for its own updates (ProtectedUpdateSites()).
    explicit PolicyStore(HostsSection& hosts, std::filesystem::path legacyFile = {}, const Clock* clock = nullptr,
                         std::optional<std::set<std::string>> protectedSites = std::nullopt);

    // The folder of the accounts' policies; makes sure it and the state folder above it exist as
    // folders of ours that others cannot write (false in ok when they are not, and then no policy
    // is read or written).
    std::filesystem::path PoliciesDir(bool* ok = nullptr) const;
    std::filesystem::path PolicyFileOf(uid_t account) const;

    // The most one account's policy file may hold; a push whose saved form would be longer is refused.
    static constexpr std::size_t kPolicyFileCap = 2u << 20;

    // Reads every account's policy file that only we can have written (owned by us, root for the
    // service, and not writable by group or others; others are skipped with a warning), moves a
    // policy.txt of older builds into its owner's entry, removes what interrupted writes left,
    // then applies the hosts section in every case.
    void Load();
    // A policy pushed by an account: replaces that account's policy only, writes its file (0600)
    // and applies the hosts section. Refused, with nothing changed, for a pusher that is neither
    // root nor a human account, for a policy that blocks a never-enforced program, and for one
    // whose file would exceed the cap. Applied otherwise, and enforced from now on even when its
    // file, the hosts section or some of its items could not be kept: the outcome says which. A
    // policy whose file could not be written is written again with the next push.
    PushOutcome Push(std::string_view text, uid_t pusher);
    // Push, as true when applied (the refusal's reason in reason).
    bool ApplyText(std::string_view text, uid_t pusher, std::string* reason = nullptr);

    // The block decision for a program of this account.
    bool ShouldBlock(uid_t account, std::string_view name, bool* allowOnly = nullptr) const;
    // Some account's policy is active.
    bool IsActive() const;
    // The accounts whose processes a policy may act on now (an active policy of a human account,
    // or one set by SetBlocked).
    std::set<uid_t> EnforcedUsers() const;
    // The union of the accounts' sites, without the protected ones.
    std::set<std::string> EffectiveSites() const;
    // Writes the hosts section from EffectiveSites; the result is returned for callers that care.
    int ApplyHosts();
    // "enabled=1 blocked={a.exe,b.exe}" for one account, with "uid N: " before each of several.
    std::string Summary() const;
    // The self-test: the blocked list in memory only, applied to the given user's processes.
    void SetBlocked(bool enabled, const std::set<std::string>& names, uid_t user);

    // The account's policy (the defaults when it has none).
    Policy Current(uid_t account) const;
    std::set<uid_t> Accounts() const;

  private:
    // 0 or the errno value of the folder or the write.
    int WriteFile(uid_t account, const std::string& text);
    int EnsureFolders() const;
    void Migrate();

    HostsSection& hosts_;
    const std::filesystem::path legacyFile_;
    const Clock* clock_;
    const std::set<std::string> protectedSites_;
    mutable std::mutex mutex_;
    std::map<uid_t, Policy> policies_;
    std::set<uid_t> explicitUsers_;
    std::set<uid_t> unsaved_;  // accounts whose newest policy is not in its file
    int warnedSaveError_ = 0;  // the reason last warned of, until a save works again
    std::mutex fileMutex_;  // keeps file writes in order without holding the policy lock
};

}  // namespace tavix::guard
