#include "guard/policy_store.h"

#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "platform/paths.h"
#include "platform/secure_file.h"

namespace tavix::guard {

namespace {
// Our own file holds at most a normalised pushed message plus the owner line.
constexpr std::size_t kPolicyFileCap = 2u << 20;
}  // namespace

PolicyStore::PolicyStore(HostsSection& hosts, std::filesystem::path policyFile, const Clock* clock)
    : hosts_(hosts),
      policyFile_(policyFile.empty() ? paths::policyFile() : std::move(policyFile)),
      clock_(clock) {}

std::filesystem::path PolicyStore::PolicyFilePath(bool* ok) const {
    int e = platform::EnsureOwnedDirectory(policyFile_.parent_path(), 0755);
    if (e != 0) log::debug("[Guard] state folder error: " + std::string(std::strerror(e)));
    if (ok) *ok = e == 0;
    return policyFile_;
}

void PolicyStore::Load() {
    bool folderOk = false;
    const auto path = PolicyFilePath(&folderOk);
    if (folderOk) {
        std::string text;
        int e = platform::ReadFileNoFollow(path, text, kPolicyFileCap);
        if (e == 0) {
            Policy loaded = ParsePolicyText(text, PolicySource::File);
            std::lock_guard<std::mutex> lock(mutex_);
            policy_ = std::move(loaded);
            explicitUser_ = false;
        } else if (e != ENOENT) {
            log::debug("[Guard] policy file not read: " + std::string(std::strerror(e)));
        }
    }
    ApplyHosts();
}

void PolicyStore::ApplyText(std::string_view text, uid_t pusher) {
    Policy parsed = ParsePolicyText(text, PolicySource::Pushed);
    parsed.owner = pusher;
    std::string fileText = FormatPolicyText(parsed, true);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        policy_ = std::move(parsed);
        explicitUser_ = false;
    }
    WriteFile(fileText);
    ApplyHosts();
}

void PolicyStore::WriteFile(const std::string& text) {
    std::lock_guard<std::mutex> lock(fileMutex_);
    bool folderOk = false;
    const auto path = PolicyFilePath(&folderOk);
    if (!folderOk) return;
    if (int e = platform::AtomicReplaceFile(path, text, 0644); e != 0)
        log::debug("[Guard] policy file not written: " + std::string(std::strerror(e)));
}

bool PolicyStore::ShouldBlock(std::string_view name, bool* allowOnly) const {
    const Clock& clock = clock_ ? *clock_ : Clock::instance();
    const std::int64_t nowMs = clock.nowMillis();
    std::lock_guard<std::mutex> lock(mutex_);
    if (allowOnly) *allowOnly = false;
    // Local time is read only when a rule needs it.
    if (policy_.rules.empty() || (policy_.enabled && policy_.blocked.count(std::string(name))))
        return ShouldBlockAt(policy_, name, nowMs, LocalTime{}, allowOnly);
    return ShouldBlockAt(policy_, name, nowMs, toLocalTime(floorDiv(nowMs, 1000)), allowOnly);
}

bool PolicyStore::IsActive() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return IsPolicyActive(policy_);
}

std::optional<uid_t> PolicyStore::EnforcedUser() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!policy_.owner) return std::nullopt;
    if (explicitUser_ || IsEnforceableUser(*policy_.owner)) return policy_.owner;
    return std::nullopt;
}

std::set<std::string> PolicyStore::EffectiveSites() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return guard::EffectiveSites(policy_);
}

int PolicyStore::ApplyHosts() {
    return hosts_.Write(EffectiveSites());
}

std::string PolicyStore::Summary() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string names;
    for (const auto& n : policy_.blocked) {
        if (!names.empty()) names += ',';
        names += n;
    }
    return std::string("enabled=") + (policy_.enabled ? "1" : "0") + " blocked={" + names + "}";
}

void PolicyStore::SetBlocked(bool enabled, const std::set<std::string>& names, uid_t user) {
    std::lock_guard<std::mutex> lock(mutex_);
    policy_.enabled = enabled;
    policy_.blocked.clear();
    for (const auto& n : names) policy_.blocked.insert(NormalizeExeName(n));
    policy_.owner = user;
    explicitUser_ = true;
}

Policy PolicyStore::Current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return policy_;
}

}  // namespace tavix::guard
