/*
 * Keeps one policy per account in a map behind a mutex, with one text file per account as the copy
 * that outlives a restart. Load fills the map from those files, folds in the older single file and
 * then writes the hosts section. Push checks a text completely before it touches anything, then
 * changes the map, the file and the hosts section in that order. Questions such as ShouldBlock and
 * EnforcedUsers read only the map. Files are written under a second mutex while the policy mutex
 * is free, so a slow disk does not hold up block decisions.
 */
#include "guard/policy_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "common/app_identity.h"
#include "common/log.h"
#include "common/policy_text.h"
#include "guard/guard_warning.h"
#include "platform/paths.h"
#include "platform/secure_file.h"

namespace tavix::guard {

namespace fs = std::filesystem;

namespace {

std::string errorText(int e) {
    return std::strerror(e);
}

// "<uid>.txt"; none for any other name.
std::optional<uid_t> accountOfFileName(std::string_view name) {
    constexpr std::string_view kSuffix = ".txt";
    // A bare ".txt" is refused here too, so at least one character is left to parse.
    if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) return std::nullopt;
    name.remove_suffix(kSuffix.size());
    std::uint32_t uid = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), uid);
    // Each account has exactly one valid file name: "0.txt" and "1000.txt" pass, while "01000.txt"
    // and "1000x.txt" do not. The largest 32-bit value is refused because as a uid_t it is -1,
    // which system calls take as "no user".
    if (ec != std::errc() || p != name.data() + name.size() || uid == static_cast<std::uint32_t>(-1) ||
        (name.size() > 1 && name.front() == '0'))
        return std::nullopt;
    return static_cast<uid_t>(uid);
}

// A file only we can have written; a warning names it otherwise.
bool trustedFile(const fs::path& path, const platform::FileInfo& info) {
    // Mode 0644 passes and 0664 does not; being readable by others is no obstacle.
    if (info.uid == ::geteuid() && (info.mode & (S_IWGRP | S_IWOTH)) == 0) return true;
    Warn(path.string() + " is not owned by " + (::geteuid() == 0 ? "root" : "this user") +
         " or is writable by others; it is not followed.");
    return false;
}

// The first name of a policy that must never be blocked: blocked names and the names of block
// rules (an allow-only rule that lists one only keeps it allowed).
std::optional<std::string> neverEnforcedName(const Policy& p) {
    for (const auto& n : p.blocked)
        if (IsNeverEnforced(n)) return n;
    for (const auto& r : p.rules)
        if (!r.allowOnly)
            for (const auto& n : r.apps)
                if (IsNeverEnforced(n)) return n;
    return std::nullopt;
}

}  // namespace

// The hosts section, and the clock when given, are kept by reference and must outlive the store.
// An explicitly empty protectedSites protects nothing; only an absent one reads the system's
// update hosts, once, for the life of the store.
PolicyStore::PolicyStore(HostsSection& hosts, fs::path legacyFile, const Clock* clock,
                         std::optional<std::set<std::string>> protectedSites)
    : hosts_(hosts),
      legacyFile_(legacyFile.empty() ? paths::policyFile() : std::move(legacyFile)),
      clock_(clock),
      protectedSites_(protectedSites ? std::move(*protectedSites) : ProtectedUpdateSites()) {}

int PolicyStore::EnsureFolders() const {
    int e = platform::EnsureOwnedDirectory(legacyFile_.parent_path(), 0755);
    // The parent comes first because "policies" lies inside it; the first error ends the work and
    // is what the caller gets.
    if (e == 0) e = platform::EnsureOwnedDirectory(legacyFile_.parent_path() / "policies", 0700);
    if (e != 0) log::debug("[Guard] state folder error: " + errorText(e));
    return e;
}

fs::path PolicyStore::PoliciesDir(bool* ok) const {
    // The path is returned even when the folders could not be made ready, so a caller that goes on
    // to use it has to look at ok.
    const int e = EnsureFolders();
    if (ok) *ok = e == 0;
    return legacyFile_.parent_path() / "policies";
}

fs::path PolicyStore::PolicyFileOf(uid_t account) const {
    return legacyFile_.parent_path() / "policies" / (std::to_string(account) + ".txt");
}

void PolicyStore::Load() {
    bool folderOk = false;
    const fs::path dir = PoliciesDir(&folderOk);
    if (folderOk) {
        // Filled without the lock and swapped in at the end, so other threads see either the old
        // set of policies or the complete new one.
        std::map<uid_t, Policy> loaded;
        std::set<std::string> interrupted;  // files whose writes left temporary files
        if (DIR* d = ::opendir(dir.c_str())) {
            while (dirent* entry = ::readdir(d)) {
                const std::string_view name = entry->d_name;
                // A leftover such as ".1000.txt.tavix-ab12" has its marker at index 9, so the
                // eight characters after the leading dot give "1000.txt". Only names that belong
                // to an account are noted.
                if (const std::size_t cut = name.find(".tavix-"); name.front() == '.' && cut != std::string_view::npos) {
                    if (accountOfFileName(name.substr(1, cut - 1))) interrupted.emplace(name.substr(1, cut - 1));
                    continue;
                }
                const std::optional<uid_t> account = accountOfFileName(name);
                if (!account) continue;
                const fs::path path = dir / entry->d_name;
                std::string text;
                platform::FileInfo info;
                int e = platform::ReadFileNoFollow(path, text, kPolicyFileCap, &info);
                if (e != 0) {
                    Warn(path.string() + " could not be read (" + errorText(e) + "); that policy is not used.");
                    continue;
                }
                if (!trustedFile(path, info)) continue;
                Policy p = ParsePolicyText(text, PolicySource::File);
                p.owner = *account;  // the file's name says whose it is
                loaded[*account] = std::move(p);
            }
            ::closedir(d);
        }
        // Done after the folder has been read to its end, so entries are not removed while readdir
        // walks it; the set makes it one cleanup per file however many leftovers there are.
        for (const auto& file : interrupted) platform::RemoveStaleTempFiles(dir / file);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            policies_ = std::move(loaded);
            // The map now mirrors the files, so entries made by SetBlocked and the notes about
            // unsaved policies no longer describe anything in it.
            explicitUsers_.clear();
            unsaved_.clear();
        }
        // Has to follow the swap: it looks in policies_ to see whether the account already has a
        // newer policy.
        Migrate();
        platform::RemoveStaleTempFiles(legacyFile_);
    }
    hosts_.RecoverAtStart();
    ApplyHosts();
}

// The one policy file of older builds becomes its owner's entry (root's when it names none, which
// acts on no processes, as before), unless that account has a newer one; then it goes.
void PolicyStore::Migrate() {
    std::string text;
    platform::FileInfo info;
    int e = platform::ReadFileNoFollow(legacyFile_, text, kPolicyFileCap, &info);
    if (e == ENOENT) return;
    if (e != 0) {
        Warn(legacyFile_.string() + " could not be read (" + errorText(e) + "); it is not used.");
        return;
    }
    if (!trustedFile(legacyFile_, info)) return;
    Policy p = ParsePolicyText(text, PolicySource::File);
    // An old file without an owner line goes to account 0; the owner is then filled in so that the
    // new file names it.
    const uid_t account = p.owner.value_or(0);
    p.owner = account;
    bool keep = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        keep = policies_.count(account) == 0;
        if (keep) policies_[account] = p;
    }
    // The old file is removed only once the new one is written. If the write fails, the policy is
    // still enforced from memory and the old file remains as its saved copy.
    if (keep && WriteFile(account, FormatPolicyText(p, true)) != 0) return;  // tried again at the next start
    if (::unlink(legacyFile_.c_str()) != 0 && errno != ENOENT)
        log::debug("[Guard] old policy file not removed: " + errorText(errno));
    else
        log::debug("[Guard] policy.txt moved to the policy of uid " + std::to_string(account));
}

std::string PushOutcome::Reply() const {
    if (!applied) return std::string(policy_text::kReplyRefusedPrefix) + refusal;
    return policy_text::FormatNotKeptReply(notKept);
}

PushOutcome PolicyStore::Push(std::string_view text, uid_t pusher) {
    PushOutcome out;
    // Used only before the map is changed: out still has applied false, so returning its copy
    // reports a refusal that left everything as it was.
    auto refuse = [&](const std::string& why) {
        out.refusal = why;
        log::debug("[Guard] policy of uid " + std::to_string(pusher) + " refused: " + why);
        return out;
    };
    if (!MayPushPolicy(pusher)) return refuse("system accounts may not set a policy");
    DroppedCounts dropped;
    Policy parsed = ParsePolicyText(text, PolicySource::Pushed, &dropped);
    // One such name refuses the whole push, unlike an invalid name, which is merely dropped and
    // counted.
    if (auto name = neverEnforcedName(parsed)) return refuse(*name + " is never blocked");
    parsed.owner = pusher;
    // Formatted before parsed is moved into the map below, and early enough for the size check to
    // refuse without undoing anything.
    std::string fileText = FormatPolicyText(parsed, true);
    // Saved, it could not be read back at the next start: refused whole.
    if (fileText.size() > kPolicyFileCap) return refuse("policy too large");
    std::vector<std::string> spared;
    // This only reports. The sites stay in the stored policy and are taken out when the union is
    // built. The guard:: prefix is needed because the member function of the same name hides the
    // free one.
    for (const auto& site : guard::EffectiveSites(parsed))
        if (protectedSites_.count(site)) spared.push_back(site);
    if (!spared.empty()) {
        std::string line = "[Guard] sites the system needs for its updates are not blocked:";
        for (const auto& s : spared) line += " " + s;
        log::debug(line);
    }
    std::map<uid_t, std::string> retry;  // earlier policies still waiting for their files
    {
        std::lock_guard<std::mutex> lock(mutex_);
        policies_[pusher] = std::move(parsed);
        // A push ends the exemption SetBlocked gave: from here on the account must pass
        // IsEnforceableUser like others.
        explicitUsers_.erase(pusher);
        // Taken out before the loop, so retry holds other accounts only; the pusher's own file is
        // written separately below.
        unsaved_.erase(pusher);
        for (uid_t account : unsaved_)
            if (auto it = policies_.find(account); it != policies_.end())
                retry[account] = FormatPolicyText(it->second, true);
    }
    out.applied = true;
    out.notKept.namesDropped = dropped.names;
    out.notKept.sitesDropped = dropped.sites;
    if (int e = WriteFile(pusher, fileText); e != 0) {
        out.notKept.notSaved = errorText(e);
        bool warn = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            unsaved_.insert(pusher);
            // exchange returns the previous reason: a full disk on two pushes in a row warns once,
            // while a different error on the third warns again.
            warn = std::exchange(warnedSaveError_, e) != e;
        }
        // Once for each reason, until a policy is saved again.
        if (warn)
            Warn("the policy of uid " + std::to_string(pusher) + " is enforced but not saved (" +
                 errorText(e) + "); after a restart the guard follows the one saved before.");
    } else {
        std::lock_guard<std::mutex> lock(mutex_);
        warnedSaveError_ = 0;
    }
    for (const auto& [account, accountText] : retry) {
        // A failed retry leaves the account in unsaved_, so the next push tries again.
        if (WriteFile(account, accountText) != 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        unsaved_.erase(account);
    }
    if (int e = ApplyHosts(); e != 0) out.notKept.sitesNotWritten = errorText(e);
    return out;
}

bool PolicyStore::ApplyText(std::string_view text, uid_t pusher, std::string* reason) {
    PushOutcome outcome = Push(text, pusher);
    if (reason) *reason = outcome.refusal;
    return outcome.applied;
}

int PolicyStore::WriteFile(uid_t account, const std::string& text) {
    std::lock_guard<std::mutex> lock(fileMutex_);
    // The folders are checked at each write, not just at start, so one removed in the meantime is
    // made again or its error is returned.
    if (int e = EnsureFolders(); e != 0) return e;
    if (int e = platform::AtomicReplaceFile(PolicyFileOf(account), text, 0600); e != 0) {
        log::debug("[Guard] policy file not written: " + errorText(e));
        return e;
    }
    return 0;
}

bool PolicyStore::ShouldBlock(uid_t account, std::string_view name, bool* allowOnly) const {
    const Clock& clock = clock_ ? *clock_ : Clock::instance();
    const std::int64_t nowMs = clock.nowMillis();
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before the lookup, so the caller reads false even when the account has no policy.
    if (allowOnly) *allowOnly = false;
    auto it = policies_.find(account);
    if (it == policies_.end()) return false;
    const Policy& p = it->second;
    // Local time is read only when a rule needs it.
    if (p.rules.empty() || (p.enabled && p.blocked.count(std::string(name))))
        return ShouldBlockAt(p, name, nowMs, LocalTime{}, allowOnly);
    // Reached when there are rules and the blocked list has not already settled the answer.
    // Milliseconds become whole seconds rounded down: 1999 gives 1.
    return ShouldBlockAt(p, name, nowMs, toLocalTime(floorDiv(nowMs, 1000)), allowOnly);
}

bool PolicyStore::IsActive() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [account, p] : policies_)
        if (IsPolicyActive(p)) return true;
    return false;
}

std::set<uid_t> PolicyStore::EnforcedUsers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<uid_t> out;
    // Account 0 with an active policy is left out by the usual UID_MIN, unless SetBlocked named
    // it.
    for (const auto& [account, p] : policies_)
        if (IsPolicyActive(p) && (explicitUsers_.count(account) || IsEnforceableUser(account)))
            out.insert(account);
    return out;
}

std::set<std::string> PolicyStore::EffectiveSites() const {
    std::set<std::string> sites;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [account, p] : policies_) {
            std::set<std::string> own = guard::EffectiveSites(p);
            sites.insert(own.begin(), own.end());
        }
    }
    // Erased from the finished union, so no account's list can bring a protected site back.
    for (const auto& s : protectedSites_) sites.erase(s);
    return sites;
}

int PolicyStore::ApplyHosts() {
    // EffectiveSites takes and releases the policy mutex itself, so callers must not hold it; the
    // write then runs without it.
    return hosts_.Write(EffectiveSites());
}

std::string PolicyStore::Summary() const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto one = [](const Policy& p) {
        std::string names;
        for (const auto& n : p.blocked) {
            if (!names.empty()) names += ',';
            names += n;
        }
        return std::string("enabled=") + (p.enabled ? "1" : "0") + " blocked={" + names + "}";
    };
    // No policy at all prints like the defaults: "enabled=0 blocked={}".
    if (policies_.empty()) return one(Policy{});
    if (policies_.size() == 1) return one(policies_.begin()->second);
    std::string out;
    for (const auto& [account, p] : policies_) {
        if (!out.empty()) out += "; ";
        out += "uid " + std::to_string(account) + ": " + one(p);
    }
    return out;
}

void PolicyStore::SetBlocked(bool enabled, const std::set<std::string>& names, uid_t user) {
    std::lock_guard<std::mutex> lock(mutex_);
    Policy& p = policies_[user];
    // Earlier rules and sites of the user go as well, and no file is touched, so the next
    // successful reload discards this entry.
    p = Policy{};
    p.enabled = enabled;
    for (const auto& n : names) p.blocked.insert(NormalizeExeName(n));
    p.owner = user;
    explicitUsers_.insert(user);
}

Policy PolicyStore::Current(uid_t account) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = policies_.find(account);
    return it == policies_.end() ? Policy{} : it->second;
}

std::set<uid_t> PolicyStore::Accounts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<uid_t> out;
    // Accounts with inactive policies are included, unlike in EnforcedUsers.
    for (const auto& [account, p] : policies_) out.insert(account);
    return out;
}

}  // namespace tavix::guard
