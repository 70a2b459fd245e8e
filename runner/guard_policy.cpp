/*
 * Turns the app's blocking state into the guard's policy text and delivers it. A push composes the
 * text on the calling thread and hands it to one background sender, which replaces the policy
 * file, sends the text over the guard's socket and waits for the answer. That answer becomes a
 * status, a refusal text and a listener call, kept under one mutex because the sender writes them
 * while other threads read them. GuardPolicyState has no lock here, so its fields must be filled
 * in before the push and not changed by another thread meanwhile.
 */
#include "runner/guard_policy.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/app_identity.h"
#include "common/log.h"
#include "common/policy_text.h"
#include "common/text.h"
#include "platform/guard_socket.h"
#include "platform/paths.h"
#include "platform/secure_file.h"

namespace tavix::runner {

namespace fs = std::filesystem;

namespace {

std::string joinWith(const std::vector<std::string>& items, char separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(separator);
        out += items[i];
    }
    return out;
}

// Gives at least one element, since the text after the last separator is added even when empty:
// "a,,b" split on a comma gives "a", "" and "b", and empty text gives one "". Callers have to skip
// the empty items.
std::vector<std::string> splitOn(std::string_view text, char separator) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        out.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

// One policy waiting to be written and sent, with the places it goes to, taken when it was pushed,
// and what of it was dropped before it was composed.
struct PendingPolicy {
    std::string text;
    fs::path file;
    fs::path socket;
    std::size_t droppedNames = 0;
    std::size_t droppedSites = 0;
};

// A failure to create the directory is not examined, because the replace that follows then fails
// too and gives false.
bool writePolicyFile(const fs::path& file, std::string_view text) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    return platform::AtomicReplaceFile(file, text, 0644) == 0;
}

// The mutex guards the other three fields. The listener is copied out under it and called after it
// is released.
struct RefusalState {
    std::mutex mutex;
    std::string last;
    std::function<void(const std::string&)> listener;
    GuardPushStatus status;
};

// The system's words for what kept the guard from writing a file, as a user reads them.
std::string plainReason(const std::string& reason) {
    static const std::pair<int, const char*> kPlain[] = {
        {ENOSPC, "the disk is full"},
        {EDQUOT, "the disk quota is used up"},
        {EROFS, "the disk is read-only"},
        {EPERM, "it is protected against changes"},
        {EACCES, "it is protected against changes"},
        {ELOOP, "it is a symbolic link"},
        {ENOENT, "it does not exist"},
        {EIO, "the disk reported an error"},
    };
    for (const auto& [error, words] : kPlain)
        if (reason == std::strerror(error)) return words;
    return reason;
}

// The texts must equal the guard's wording exactly. An unknown reason is shown as it came, and an
// empty one gets a fixed phrase so the brackets in the message are not empty.
std::string plainRefusal(const std::string& reason) {
    if (reason == "policy too large") return "it is larger than the guard takes";
    if (reason == "system accounts may not set a policy")
        return "it takes blocking only from people's accounts, not from system accounts";
    return reason.empty() ? std::string("no reason given") : reason;
}

std::string counted(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

RefusalState& refusals() {
    static RefusalState state;
    return state;
}

// Logs what the guard said to a message; a policy's refusal is recorded and reported too, and what
// became of a policy is kept for the user (logged when it changes).
void noteAnswer(const platform::GuardAnswer& answer, std::string_view what, std::size_t droppedNames = 0,
                std::size_t droppedSites = 0) {
    const bool policy = what == "policy";
    // An undelivered policy resets the status to its default, so the user is not shown the outcome
    // of an older push. The last refusal text stays as it was.
    if (!answer.delivered()) {
        if (!policy) return;
        RefusalState& r = refusals();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.status = GuardPushStatus{};
        return;
    }
    if (answer.refused())
        tavix::log::debug("[Guard] " + std::string(what) + " refused: " + text::escapeForLog(answer.reason));
    if (!policy) return;
    GuardPushStatus status;
    // Without an answer, and with nothing dropped on this side, nothing is known about the
    // policy's fate, so the status keeps its default values.
    if (answer.kind != platform::GuardAnswer::Kind::NoAnswer || droppedNames || droppedSites) {
        status.message = GuardPushMessage(answer, droppedNames, droppedSites);
        // An empty message means the policy was taken whole, which makes the wording in
        // GuardPushMessage decide between Kept and NotKept.
        status.kind = answer.refused()         ? GuardPushStatus::Kind::Refused
                      : status.message.empty() ? GuardPushStatus::Kind::Kept
                                               : GuardPushStatus::Kind::NotKept;
        // Only a failed save or an unwritten hosts file sets this; dropped names or sites alone do
        // not.
        status.mayKeepLater =
            answer.notKeptWhole() && (answer.notKept.notSaved || answer.notKept.sitesNotWritten);
    }
    std::function<void(const std::string&)> listener;
    {
        RefusalState& r = refusals();
        std::lock_guard<std::mutex> lock(r.mutex);
        // Compared before the new status is stored, so pushing the same policy again with the same
        // outcome does not log it again.
        if (status.kind != r.status.kind || status.message != r.status.message) {
            if (answer.notKeptWhole())
                tavix::log::debug("[Guard] policy applied, not kept: " + text::escapeForLog(answer.reason));
            if (status.kind == GuardPushStatus::Kind::NotKept ||
                status.kind == GuardPushStatus::Kind::Refused)
                tavix::log::debug("[Guard] the user is told: " + status.message);
        }
        r.status = status;
        if (answer.refused()) {
            // An empty reason is stored as "refused", because an empty text in this field stands
            // for no refusal.
            r.last = answer.reason.empty() ? std::string("refused") : answer.reason;
            listener = r.listener;
        } else {
            r.last.clear();
        }
    }
    // Called after the lock is released: the mutex is not recursive, so a listener that asks for
    // the last refusal or status would otherwise deadlock. It runs on the sender's thread and gets
    // the guard's reason as it came, which may be empty.
    if (listener) listener(answer.reason);
}

// The thread that writes and sends pushed policies, one at a time; a newer policy replaces one
// that has not started yet.
class PolicySender {
  public:
    static PolicySender& instance() {
        static PolicySender sender;
        return sender;
    }
    // The thread has to be joined, as destroying a joinable std::thread ends the process. The wait
    // can last as long as a send that is under way.
    ~PolicySender() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    // Overwrites a policy that has not started, yet counts every post, so a waiter for a replaced
    // policy is released when its successor is done. The thread starts with the first post, under
    // the lock, so two callers cannot both start it.
    void Post(PendingPolicy policy) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_ = std::move(policy);
            ++posted_;
            if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
        }
        wake_.notify_all();
    }

    // Waits for what was posted up to this call; the target is fixed here, so later pushes do not
    // move it. True at once when nothing is outstanding, false on timeout.
    bool WaitIdle(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::uint64_t target = posted_;
        return idle_.wait_for(lock, timeout, [&] { return done_ >= target; });
    }

  private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || pending_.has_value(); });
            if (!pending_) return;  // stopping with nothing left
            PendingPolicy next = std::move(*pending_);
            pending_.reset();
            // Taken together with the policy, so it covers the replaced ones as well. If posts 2
            // and 3 arrive while 1 is being sent, the next round takes 3, sets done_ from 1 to 3
            // and releases waiters for either.
            std::uint64_t upTo = posted_;
            // The file and socket work runs unlocked; otherwise a slow guard would hold up whoever
            // posts a policy.
            lock.unlock();
            // The result is not used: the policy is sent to the guard even when the file could not
            // be written.
            writePolicyFile(next.file, next.text);
            noteAnswer(
                platform::SendGuardMessage(next.text, kGuardSendTimeout, kGuardReplyTimeout, next.socket),
                "policy", next.droppedNames, next.droppedSites);
            lock.lock();
            done_ = upTo;
            idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::optional<PendingPolicy> pending_;
    std::uint64_t posted_ = 0, done_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace

GuardPolicyState& GuardPolicyState::instance() {
    static GuardPolicyState state;
    return state;
}

// Reduces what a user typed to a bare host name, or "" when none is left. The scheme has to go
// before the cut at ':', which would otherwise leave just the scheme; the cut then removes port,
// path, query and fragment, and one trailing dot is dropped.
std::string NormalizePolicySite(std::string_view site) {
    std::string s = text::trimBlanks(site);
    if (auto scheme = s.find("://"); scheme != std::string::npos) s.erase(0, scheme + 3);
    if (auto cut = s.find_first_of("/?#:"); cut != std::string::npos) s.erase(cut);
    if (!s.empty() && s.back() == '.') s.pop_back();
    if (s.empty()) return {};
    bool ascii = true;
    for (unsigned char c : s) ascii = ascii && c < 0x80;
    if (ascii) {
        s = text::toLowerAscii(s);
    } else {
        // QString::fromUtf8 would replace bad bytes with U+FFFD and so change the name silently;
        // invalid text is rejected first. toAce gives an empty result for a name it cannot encode,
        // which ends as "" below.
        if (!text::isValidUtf8(s)) return {};
        QByteArray ace = QUrl::toAce(QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toLower());
        s = ace.toStdString();
    }
    return IsValidHostName(s) ? s : std::string();
}

// Blank entries are skipped without being counted; entries with text but no valid host name are
// logged and counted in `invalid`, which may be null. Duplicates are kept.
std::string JoinPolicySites(const std::vector<std::string>& sites, std::size_t* invalid) {
    std::string out;
    if (invalid) *invalid = 0;
    for (const auto& raw : sites) {
        if (text::trimBlanks(raw).empty()) continue;
        std::string site = NormalizePolicySite(raw);
        if (site.empty()) {
            tavix::log::debug("[Guard] dropped invalid site: " + text::escapeForLog(raw));
            if (invalid) ++*invalid;
            continue;
        }
        if (!out.empty()) out.push_back(policy_text::kListSeparator);
        out += site;
    }
    return out;
}

// Keeps order and duplicates. Only names that are not valid program names count in `invalid`;
// empty ones and programs that are never blocked are left out uncounted, so the user's message
// does not mention them.
std::vector<std::string> NormalizePolicyApps(const std::vector<std::string>& apps, std::size_t* invalid) {
    std::vector<std::string> out;
    if (invalid) *invalid = 0;
    for (const auto& raw : apps) {
        std::string name = ExeBaseNameLower(raw);
        if (name.empty()) continue;
        if (!IsValidExeIdentity(name)) {
            tavix::log::debug("[Guard] dropped invalid app name: " + text::escapeForLog(raw));
            if (invalid) ++*invalid;
            continue;
        }
        // The guard refuses a whole policy that would block one of these.
        if (IsNeverEnforced(name)) {
            tavix::log::debug("[Guard] dropped a program that is never blocked: " + text::escapeForLog(name));
            continue;
        }
        out.push_back(std::move(name));
    }
    return out;
}

std::string BuildRulesText(const std::vector<PolicyRuleInput>& rules, std::size_t* invalid) {
    namespace pt = policy_text;
    std::string out;
    if (invalid) *invalid = 0;
    for (const auto& rule : rules) {
        std::size_t dropped = 0;
        std::vector<std::string> apps = NormalizePolicyApps(rule.apps, &dropped);
        // Added before the empty check, so the dropped names of a rule that yields no line still
        // count.
        if (invalid) *invalid += dropped;
        // A rule with no app left gives no line at all, whether it blocks its apps or allows only
        // them.
        if (apps.empty()) continue;
        std::string days;
        for (size_t i = 0; i < rule.days.size(); ++i) {
            if (i) days.push_back(pt::kRuleListSeparator);
            days += std::to_string(rule.days[i]);
        }
        auto field = [&](std::string_view key, const std::string& value, bool last = false) {
            out.append(key);
            out.push_back(pt::kRuleKeySeparator);
            out += value;
            if (!last) out.push_back(pt::kRuleFieldSeparator);
        };
        out.append(pt::kRule);
        out.push_back(pt::kKeyValueSeparator);
        field(pt::kRuleDays, days);
        field(pt::kRuleStart, std::to_string(rule.start));
        field(pt::kRuleEnd, std::to_string(rule.end));
        field(pt::kRuleAllowOnly, rule.allowOnly ? "1" : "0");
        // The apps must stay the last field: RulesTextWithout takes everything after that key to
        // the end of the line as the app list.
        field(pt::kRuleApps, joinWith(apps, pt::kRuleListSeparator), true);
        out.push_back('\n');
    }
    return out;
}

// Lifts granted programs out of finished rule lines. With a.exe unblocked, a blocking rule for
// a.exe and b.exe keeps b.exe; an allow-only rule for b.exe becomes b.exe and a.exe, since there a
// listed name is the permitted one. Names are compared exactly, so the set must hold lower-case
// base names as the rules do.
std::string RulesTextWithout(const std::string& rulesText, const std::set<std::string>& unblocked) {
    namespace pt = policy_text;
    if (unblocked.empty()) return rulesText;
    const std::string appsField = std::string(1, pt::kRuleFieldSeparator) + std::string(pt::kRuleApps) +
                                  pt::kRuleKeySeparator;
    // Includes the separators on both sides, so it matches only the whole field with the value 1
    // and relies on another field following it.
    const std::string allowOnlyOn = std::string(1, pt::kRuleFieldSeparator) + std::string(pt::kRuleAllowOnly) +
                                    pt::kRuleKeySeparator + "1" + pt::kRuleFieldSeparator;
    std::string out;
    for (const std::string& line : splitOn(rulesText, '\n')) {
        if (line.empty()) continue;
        size_t apps = line.rfind(appsField);
        // A line without an app list has nothing to lift and passes through unchanged.
        if (apps == std::string::npos) {
            out += line + "\n";
            continue;
        }
        bool allowOnly = line.find(allowOnlyOn) != std::string::npos;
        std::vector<std::string> kept;
        for (auto& name : splitOn(std::string_view(line).substr(apps + appsField.size()), pt::kRuleListSeparator))
            if (!name.empty() && (allowOnly || !unblocked.count(name))) kept.push_back(std::move(name));
        if (allowOnly) {
            for (const auto& name : unblocked)
                if (std::find(kept.begin(), kept.end(), name) == kept.end()) kept.push_back(name);
        }
        // Only a blocking rule can end up empty here, as an allow-only one has just received the
        // unblocked names; its line is then dropped.
        if (kept.empty()) continue;
        out += line.substr(0, apps + appsField.size()) + joinWith(kept, pt::kRuleListSeparator) + "\n";
    }
    return out;
}

namespace {

// The blocked list is written even while enforcement is off, with the enabled line telling the
// guard so. Programs with a grant are taken out of both that list and the rules, as either one
// alone could still block them.
std::string composeText(const GuardPolicyState& state, std::size_t* droppedBlocked) {
    namespace pt = policy_text;
    std::string out;
    auto line = [&out](std::string_view key, const std::string& value) {
        out.append(key);
        out.push_back(pt::kKeyValueSeparator);
        out += value;
        out.push_back('\n');
    };
    line(pt::kEnabled, state.lastEnabled ? "1" : "0");
    std::vector<std::string> blocked = NormalizePolicyApps(state.lastBlockedApps, droppedBlocked);
    std::erase_if(blocked, [&](const std::string& name) { return state.unblockedApps.count(name) > 0; });
    line(pt::kBlocked, joinWith(blocked, pt::kListSeparator));
    out += RulesTextWithout(state.rulesText, state.unblockedApps);
    line(pt::kRulesSuspendedUntil, std::to_string(state.rulesSuspendedUntil));
    std::string sites = state.neverAllowedSites;
    // Enforcement sites join the list only while enforcement is on; the never-allowed ones are
    // sent in both cases.
    if (state.lastEnabled && !state.enforcementSites.empty()) {
        if (!sites.empty()) sites.push_back(pt::kListSeparator);
        sites += state.enforcementSites;
    }
    line(pt::kSites, sites);
    line(pt::kBlockAdult, state.blockAdult ? "1" : "0");
    return out;
}

}  // namespace

std::string ComposeGuardPolicyText(const GuardPolicyState& state) {
    return composeText(state, nullptr);
}

// Writes on the calling thread, outside the sender's queue, so a push still under way can replace
// this text afterwards.
bool WriteGuardPolicyFile(std::string_view text) {
    return writePolicyFile(paths::policyFile(), text);
}

// Blocks the caller for up to the send and reply timeouts. A refusal is only logged: the policy
// status and the last refusal stay untouched.
bool SendToGuard(std::string_view message) {
    const platform::GuardAnswer answer =
        platform::SendGuardMessage(message, kGuardSendTimeout, kGuardReplyTimeout);
    noteAnswer(answer, "command");
    return answer.delivered() && !answer.refused();
}

// Empty once a later policy has been delivered and not refused; an undelivered one does not clear
// it.
std::string LastGuardPolicyRefusal() {
    RefusalState& r = refusals();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.last;
}

// Replaces the previous listener. A refusal being reported at that moment may still call the old
// one, from the copy already taken.
void SetGuardPolicyRefusalListener(std::function<void(const std::string& reason)> listener) {
    RefusalState& r = refusals();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.listener = std::move(listener);
}

std::string GuardPushMessage(const platform::GuardAnswer& answer, std::size_t droppedNames,
                             std::size_t droppedSites) {
    // A refused policy changes nothing, so names and sites dropped from it are not mentioned.
    if (answer.refused())
        return "The guard did not take this change (" + plainRefusal(answer.reason) +
               "); it keeps the blocking it had.";
    std::vector<std::string> parts;
    const policy_text::NotKept& lost = answer.notKept;
    if (lost.notSaved)
        parts.push_back("it could not be saved (" + plainReason(*lost.notSaved) +
                        "), so the guard goes back to your earlier blocking when it restarts");
    if (lost.sitesNotWritten)
        parts.push_back("sites are not blocked: the hosts file could not be written (" +
                        plainReason(*lost.sitesNotWritten) + ")");
    // Adds what was dropped here before composing to what the guard dropped itself: one of each
    // reads "2 app names were left out".
    if (const std::size_t names = droppedNames + lost.namesDropped)
        parts.push_back(counted(names, "app name was left out, not being a valid program name",
                                "app names were left out, not being valid program names"));
    if (const std::size_t sites = droppedSites + lost.sitesDropped)
        parts.push_back(counted(sites, "site was left out, not being a valid site name",
                                "sites were left out, not being valid site names"));
    if (parts.empty()) return {};
    std::string line = "The guard took this change, but ";
    for (std::size_t i = 0; i < parts.size(); ++i) line += (i ? "; " : "") + parts[i];
    return line + ".";
}

GuardPushStatus LastGuardPushStatus() {
    RefusalState& r = refusals();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.status;
}

// Returns without waiting for the guard. The text is composed here, so the sender's thread works
// on its own copy and never reads GuardPolicyState.
void PushGuardPolicy(bool on, const std::vector<std::string>& blocked) {
    GuardPolicyState& state = GuardPolicyState::instance();
    state.lastEnabled = on;
    // A caller may pass the state's own list to push again after another field changed; copying it
    // onto itself is then skipped.
    if (&blocked != &state.lastBlockedApps) state.lastBlockedApps = blocked;
    std::size_t blockedDropped = 0;
    PendingPolicy pending{composeText(state, &blockedDropped), paths::policyFile(), paths::guardSocketPath()};
    // The blocked list counts only while it is in force.
    pending.droppedNames = (state.lastEnabled ? blockedDropped : 0) + state.rulesDroppedNames;
    // Mirrors composeText: enforcement sites are sent only while enforcement is on, so their
    // dropped ones count only then.
    pending.droppedSites =
        state.neverAllowedDroppedSites + (state.lastEnabled ? state.enforcementDroppedSites : 0);
    PolicySender::instance().Post(std::move(pending));
}

bool WaitForGuardPolicyPushes(std::chrono::milliseconds timeout) {
    return PolicySender::instance().WaitIdle(timeout);
}

}  // namespace tavix::runner
