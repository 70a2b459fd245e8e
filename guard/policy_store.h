#pragma once
// The guard's one policy: filled from its file at start, replaced by every push.
#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "guard/hosts_section.h"
#include "guard/policy.h"

namespace tavix::guard {

class PolicyStore {
  public:
    // policyFile empty: paths::policyFile(). clock null: Clock::instance() at every question.
    explicit PolicyStore(HostsSection& hosts, std::filesystem::path policyFile = {},
                         const Clock* clock = nullptr);

    // The policy file's path; makes sure its folder exists as a folder of ours that others cannot
    // write (false in ok when it is not, and then the file is neither read nor written).
    std::filesystem::path PolicyFilePath(bool* ok = nullptr) const;

    // The most the policy file may hold; a push whose saved form would be longer is refused.
    static constexpr std::size_t kPolicyFileCap = 2u << 20;

    // Reads the policy file when there is one that only we can have written (owned by us, root
    // for the service, and not writable by group or others; the defaults stay otherwise, with a
    // warning), removes what interrupted writes left, then applies the hosts section in every case.
    void Load();
    // A pushed policy: replaces the whole policy, records the pushing user as its owner, writes
    // the policy file and applies the hosts section. False, with nothing changed, for a pusher that
    // is neither root nor a human account, and for a policy whose file would exceed the cap.
    // reason, when given, receives why a push was refused.
    bool ApplyText(std::string_view text, uid_t pusher, std::string* reason = nullptr);

    bool ShouldBlock(std::string_view name, bool* allowOnly = nullptr) const;
    bool IsActive() const;
    // The user whose processes the policy acts on, when there is one it may act on.
    std::optional<uid_t> EnforcedUser() const;
    std::set<std::string> EffectiveSites() const;
    // Writes the hosts section from EffectiveSites; the result is returned for callers that care.
    int ApplyHosts();
    // "enabled=1 blocked={a.exe,b.exe}"
    std::string Summary() const;
    // The self-test: the blocked list in memory only, applied to the given user's processes.
    void SetBlocked(bool enabled, const std::set<std::string>& names, uid_t user);

    Policy Current() const;

  private:
    void WriteFile(const std::string& text);

    HostsSection& hosts_;
    const std::filesystem::path policyFile_;
    const Clock* clock_;
    mutable std::mutex mutex_;
    Policy policy_;
    bool explicitUser_ = false;
    std::mutex fileMutex_;  // keeps file writes in order without holding the policy lock
};

}  // namespace tavix::guard
