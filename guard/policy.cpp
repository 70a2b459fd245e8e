/*
 * Turns policy text into a Policy and back, and decides from it which programs and sites are
 * blocked. Parsing normalises names and sites first, so later checks are plain set lookups, and
 * drops invalid items with a count instead of failing the whole text. ShouldBlockAt takes the time
 * as arguments and keeps no state, so the same input gives the same answer. Unknown keys and lines
 * without a separator are skipped.
 */
#include "guard/policy.h"

#include <charconv>

#include "common/app_identity.h"
#include "common/log.h"
#include "common/policy_text.h"
#include "common/text.h"
#include "guard/guard_text.h"
#include "platform/apt_sources.h"
#include "platform/user_accounts.h"

#ifndef TAVIX_UPDATE_BASE_URL
#define TAVIX_UPDATE_BASE_URL ""
#endif

namespace tavix::guard {

namespace pt = tavix::policy_text;

namespace {

// Anything but these two exact spellings, "TRUE" or " 1" included, counts as off.
bool ParseFlag(std::string_view value) {
    return value == "1" || value == "true";
}

// Invalid items of one text: counted, and reported in one line with a few examples.
class DroppedItems {
  public:
    void Add(bool site, std::string_view value) {
        ++(site ? sites_ : names_);
        if (examples_.size() < kExamples) {
            // Cut before escaping, so the limit counts bytes of the input and the logged text may
            // be longer.
            std::string shown = text::escapeForLog(value.substr(0, kExampleBytes));
            if (value.size() > kExampleBytes) shown += "...";
            examples_.push_back(std::move(shown));
        }
    }
    DroppedCounts Counts() const { return DroppedCounts{names_, sites_}; }
    void Report() const {
        if (names_ + sites_ == 0) return;
        std::string line = "[Guard] policy items dropped: " + std::to_string(names_) + " exe names, " +
                           std::to_string(sites_) + " sites; e.g.";
        for (const auto& e : examples_) line += " \"" + e + "\"";
        log::debug(line);
    }

  private:
    static constexpr std::size_t kExamples = 3;
    static constexpr std::size_t kExampleBytes = 64;
    std::size_t names_ = 0;
    std::size_t sites_ = 0;
    std::vector<std::string> examples_;
};

void addExeNames(std::string_view value, char delimiter, std::set<std::string>& into, DroppedItems& dropped) {
    for (std::string_view piece : SplitNonEmpty(value, delimiter)) {
        std::string name = NormalizeExeName(piece);
        // A piece that normalises to nothing is skipped without being counted as dropped.
        if (name.empty()) continue;
        if (!IsValidExeIdentity(name)) {
            dropped.Add(false, piece);
            continue;
        }
        into.insert(std::move(name));
    }
}

PolicyRule parseRule(std::string_view value, DroppedItems& dropped);

// The whole value must be digits: "1000" is taken, " 1000" and "1000x" are not. The uid with all
// bits set is refused because system calls use it to mean "no user".
std::optional<uid_t> parseUid(std::string_view value) {
    std::uint32_t uid = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), uid);
    if (ec != std::errc() || p != value.data() + value.size() || uid == static_cast<std::uint32_t>(-1))
        return std::nullopt;
    return static_cast<uid_t>(uid);
}

// Sets iterate in sorted order, so equal sets give equal text.
template <typename Set>
std::string join(const Set& items, char sep) {
    std::string out;
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += sep;
        first = false;
        if constexpr (std::is_same_v<typename Set::value_type, std::string>)
            out += item;
        else
            out += std::to_string(item);
    }
    return out;
}

}  // namespace

std::string NormalizeExeName(std::string_view name) {
    return ExeBaseNameLower(name);
}

std::string NormalizeSite(std::string_view site) {
    std::string s = text::toLowerAscii(site);
    if (std::size_t scheme = s.find("://"); scheme != std::string::npos) s.erase(0, scheme + 3);
    if (std::size_t cut = s.find_first_of("/?:"); cut != std::string::npos) s.erase(cut);
    if (text::startsWith(s, "www.")) s.erase(0, 4);
    if (s.find('.') == std::string::npos || !IsValidHostName(s)) return {};
    return s;
}

// Parses a single rule with its own drop report; ParsePolicyText instead shares one report among
// all rules of a text.
PolicyRule ParsePolicyRule(std::string_view value) {
    DroppedItems dropped;
    PolicyRule rule = parseRule(value, dropped);
    dropped.Report();
    return rule;
}

namespace {

// Fields may come in any order, and a field without a key separator is ignored. An unreadable
// number leaves the default in place. Numbers are not checked against a day or minute range here.
PolicyRule parseRule(std::string_view value, DroppedItems& dropped) {
    PolicyRule rule;
    for (std::string_view piece : SplitNonEmpty(value, pt::kRuleFieldSeparator)) {
        std::size_t colon = piece.find(pt::kRuleKeySeparator);
        if (colon == std::string_view::npos) continue;
        std::string_view key = piece.substr(0, colon);
        std::string_view v = piece.substr(colon + 1);
        if (key == pt::kRuleDays) {
            for (std::string_view d : SplitNonEmpty(v, pt::kRuleListSeparator))
                if (auto n = ParseLeadingInt32(d)) rule.days.insert(*n);
        } else if (key == pt::kRuleStart) {
            if (auto n = ParseLeadingInt32(v)) rule.start = *n;
        } else if (key == pt::kRuleEnd) {
            if (auto n = ParseLeadingInt32(v)) rule.end = *n;
        } else if (key == pt::kRuleApps) {
            addExeNames(v, pt::kRuleListSeparator, rule.apps, dropped);
        } else if (key == pt::kRuleAllowOnly) {
            rule.allowOnly = ParseFlag(v);
        }
    }
    return rule;
}

}  // namespace

// A repeated key overrides an earlier flag or time, while blocked names, sites and rules add up
// over all their lines.
Policy ParsePolicyText(std::string_view text, PolicySource source, DroppedCounts* counts) {
    Policy p;
    DroppedItems dropped;
    for (std::string_view line : SplitNonEmpty(text, '\n')) {
        // Accepts CR LF line ends; without this the CR would become part of the value and "1"
        // would no longer read as on.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        // Splits at the first separator, so the value may contain more of them.
        std::size_t eq = line.find(pt::kKeyValueSeparator);
        if (eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq);
        std::string_view value = line.substr(eq + 1);
        if (key == pt::kEnabled) {
            p.enabled = ParseFlag(value);
        } else if (key == pt::kBlocked) {
            addExeNames(value, pt::kListSeparator, p.blocked, dropped);
        } else if (key == pt::kSites) {
            for (std::string_view piece : SplitNonEmpty(value, pt::kListSeparator)) {
                std::string site = NormalizeSite(piece);
                if (site.empty()) {
                    dropped.Add(true, piece);
                    continue;
                }
                p.sites.insert(std::move(site));
            }
        } else if (key == pt::kBlockAdult) {
            p.blockAdult = ParseFlag(value);
        } else if (key == pt::kRule) {
            PolicyRule rule = parseRule(value, dropped);
            // A rule left without apps is not kept: as an allow-only rule it would mark every
            // program.
            if (!rule.apps.empty()) p.rules.push_back(std::move(rule));
        } else if (key == pt::kRulesSuspendedUntil) {
            if (auto n = ParseLeadingInt64(value)) p.rulesSuspendedUntil = *n;
        } else if (key == pt::kOwnerUid && source == PolicySource::File) {
            p.owner = parseUid(value);
        }
    }
    dropped.Report();
    if (counts) *counts = dropped.Counts();
    return p;
}

// Writes the keys ParsePolicyText reads, one line per rule in the order of the vector. The owner
// line appears only when asked for and set.
std::string FormatPolicyText(const Policy& p, bool withOwner) {
    std::string out;
    auto line = [&](std::string_view key, const std::string& value) {
        out.append(key);
        out += pt::kKeyValueSeparator;
        out += value;
        out += '\n';
    };
    line(pt::kEnabled, p.enabled ? "1" : "0");
    line(pt::kBlocked, join(p.blocked, pt::kListSeparator));
    for (const PolicyRule& r : p.rules) {
        std::string v;
        v.append(pt::kRuleDays).append(1, pt::kRuleKeySeparator).append(join(r.days, pt::kRuleListSeparator));
        v.append(1, pt::kRuleFieldSeparator).append(pt::kRuleStart).append(1, pt::kRuleKeySeparator);
        v.append(std::to_string(r.start));
        v.append(1, pt::kRuleFieldSeparator).append(pt::kRuleEnd).append(1, pt::kRuleKeySeparator);
        v.append(std::to_string(r.end));
        v.append(1, pt::kRuleFieldSeparator).append(pt::kRuleAllowOnly).append(1, pt::kRuleKeySeparator);
        v.append(r.allowOnly ? "1" : "0");
        v.append(1, pt::kRuleFieldSeparator).append(pt::kRuleApps).append(1, pt::kRuleKeySeparator);
        v.append(join(r.apps, pt::kRuleListSeparator));
        line(pt::kRule, v);
    }
    line(pt::kRulesSuspendedUntil, std::to_string(p.rulesSuspendedUntil));
    line(pt::kSites, join(p.sites, pt::kListSeparator));
    line(pt::kBlockAdult, p.blockAdult ? "1" : "0");
    if (withOwner && p.owner) line(pt::kOwnerUid, std::to_string(*p.owner));
    return out;
}

// Concerns programs only: sites do not count, and suspended rules still do.
bool IsPolicyActive(const Policy& p) {
    return (p.enabled && !p.blocked.empty()) || !p.rules.empty();
}

// The name must already be in the form NormalizeExeName gives, as it is compared exactly. The
// blocked list is checked first, then the rules in force at the local time. allowOnly, if given,
// is set to true only when the block comes from allow-only rules alone.
bool ShouldBlockAt(const Policy& p, std::string_view name, std::int64_t nowMillis, const LocalTime& local,
                   bool* allowOnly) {
    if (allowOnly) *allowOnly = false;
    const std::string key(name);
    if (p.enabled && p.blocked.count(key)) return true;
    // Suspension holds back the rules but not the blocked list above, and ends at the exact
    // millisecond given. Zero or less means no suspension.
    const bool suspended = p.rulesSuspendedUntil > 0 && nowMillis < p.rulesSuspendedUntil;
    if (p.rules.empty() || suspended) return false;

    // Sunday's 7 becomes 0, so rule days run from 0 for Sunday to 6 for Saturday.
    const int today = local.weekday % 7;  // LocalTime counts 1 = Monday .. 7 = Sunday
    const int minute = local.hour * 60 + local.minute;
    bool markedByAllowOnly = false;
    for (const PolicyRule& r : p.rules) {
        int weekday;
        // Equal start and end mean the whole day.
        if (r.start == r.end) {
            weekday = today;
        } else if (r.start < r.end) {
            // The end minute is outside the window: with 540 to 1020, 16:59 (1019) is inside and
            // 17:00 is not.
            if (minute < r.start || minute >= r.end) continue;
            weekday = today;
        } else if (minute >= r.start) {
            weekday = today;
        } else if (minute < r.end) {
            // For a window from 1320 to 360, Tuesday 01:00 is minute 60, and (2 + 6) % 7 = 1
            // checks the rule against Monday.
            weekday = (today + 6) % 7;  // the part after midnight belongs to yesterday's window
        } else {
            continue;
        }
        // An empty day set means every day.
        if (!r.days.empty() && !r.days.count(weekday)) continue;
        const bool listed = r.apps.count(key) > 0;
        if (!r.allowOnly && listed) return true;
        // Only noted, not returned, because a later blocking rule may still list the program and
        // must then leave allowOnly false. With several allow-only rules in force, a program has
        // to be listed in each of them.
        if (r.allowOnly && !listed) markedByAllowOnly = true;
    }
    if (markedByAllowOnly && allowOnly) *allowOnly = true;
    return markedByAllowOnly;
}

// Entries are in the form NormalizeSite gives, so they merge with a policy's sites without
// duplicates.
const std::set<std::string>& AdultSiteList() {
    static const std::set<std::string> kSites = {
        "pornhub.com",    "xvideos.com",   "xnxx.com",      "xhamster.com", "redtube.com",
        "youporn.com",    "tube8.com",     "spankbang.com", "youjizz.com",  "motherless.com",
        "chaturbate.com", "stripchat.com", "bongacams.com", "cam4.com",     "livejasmin.com",
        "myfreecams.com", "onlyfans.com",  "fansly.com",    "manyvids.com", "rule34.xxx",
        "e-hentai.org",
    };
    return kSites;
}

// Works on a copy, so the added sites do not end up in the policy or its formatted text.
std::set<std::string> EffectiveSites(const Policy& p) {
    std::set<std::string> sites = p.sites;
    if (p.blockAdult) sites.insert(AdultSiteList().begin(), AdultSiteList().end());
    return sites;
}

// Collects the hosts of the apt sources and of the update address. They are normalised like policy
// sites so that the two sets can be compared directly; a host that normalises to nothing is left
// out.
std::set<std::string> ProtectedUpdateSites(const std::filesystem::path& aptDir) {
    std::set<std::string> hosts = platform::ReadAptSourceHosts(aptDir);
    hosts.insert(platform::HostOfHttpUrl(TAVIX_UPDATE_BASE_URL));
    std::set<std::string> out;
    for (const auto& h : hosts)
        if (std::string site = NormalizeSite(h); !site.empty()) out.insert(std::move(site));
    return out;
}

bool IsEnforceableUser(uid_t uid) {
    return platform::IsHumanAccount(uid);
}

// Root may push a policy in addition to the accounts that IsEnforceableUser accepts.
bool MayPushPolicy(uid_t uid) {
    return uid == 0 || platform::IsHumanAccount(uid);
}

}  // namespace tavix::guard
