#include "guard/policy_store.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "common/log.h"
#include "guard/guard_warning.h"
#include "platform/paths.h"
#include "platform/secure_file.h"

namespace tavix::guard {

namespace {
std::string errorText(int e) {
    return std::strerror(e);
}
}  // namespace

PolicyStore::PolicyStore(HostsSection& hosts, std::filesystem::path policyFile, const Clock* clock)
    : hosts_(hosts),
      policyFile_(policyFile.empty() ? paths::policyFile() : std::move(policyFile)),
      clock_(clock) {}

std::filesystem::path PolicyStore::PolicyFilePath(bool* ok) const {
    int e = platform::EnsureOwnedDirectory(policyFile_.parent_path(), 0755);
    if (e != 0) log::debug("[Guard] state folder error: " + errorText(e));
    if (ok) *ok = e == 0;
    return policyFile_;
}

void PolicyStore::Load() {
    bool folderOk = false;
    const auto path = PolicyFilePath(&folderOk);
    if (folderOk) {
        // Whatever a write cut short left beside the file.
        platform::RemoveStaleTempFiles(path);
        std::string text;
        platform::FileInfo info;
        int e = platform::ReadFileNoFollow(path, text, kPolicyFileCap, &info);
        if (e == 0 && (info.uid != ::geteuid() || (info.mode & (S_IWGRP | S_IWOTH)) != 0)) {
            // Someone else could have written it: not ours to follow.
            Warn(path.string() + " is not owned by " + (::geteuid() == 0 ? "root" : "this user") +
                 " or is writable by others; starting with no policy.");
        } else if (e == 0) {
            Policy loaded = ParsePolicyText(text, PolicySource::File);
            std::lock_guard<std::mutex> lock(mutex_);
            policy_ = std::move(loaded);
            explicitUser_ = false;
        } else if (e != ENOENT) {
            Warn(path.string() + " could not be read (" + errorText(e) + "); starting with no policy.");
        }
    }
    hosts_.RecoverAtStart();
    ApplyHosts();
}

bool PolicyStore::ApplyText(std::string_view text, uid_t pusher, std::string* reason) {
    if (!MayPushPolicy(pusher)) {
        log::debug("[Guard] policy refused: uid " + std::to_string(pusher) + " is a system account");
        if (reason) *reason = "system accounts may not set a policy";
        return false;
    }
    Policy parsed = ParsePolicyText(text, PolicySource::Pushed);
    parsed.owner = pusher;
    std::string fileText = FormatPolicyText(parsed, true);
    if (fileText.size() > kPolicyFileCap) {
        // Saved, it could not be read back at the next start: refused whole.
        log::debug("[Guard] policy refused: " + std::to_string(fileText.size()) +
                   " bytes when saved, more than " + std::to_string(kPolicyFileCap));
        if (reason) *reason = "policy too large";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        policy_ = std::move(parsed);
        explicitUser_ = false;
    }
    WriteFile(fileText);
    ApplyHosts();
    return true;
}

void PolicyStore::WriteFile(const std::string& text) {
    std::lock_guard<std::mutex> lock(fileMutex_);
    bool folderOk = false;
    const auto path = PolicyFilePath(&folderOk);
    if (!folderOk) return;
    if (int e = platform::AtomicReplaceFile(path, text, 0644); e != 0)
        log::debug("[Guard] policy file not written: " + errorText(e));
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
