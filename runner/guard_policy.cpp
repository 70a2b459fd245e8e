#include "runner/guard_policy.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <filesystem>
#include <system_error>

#include "common/app_identity.h"
#include "common/log.h"
#include "common/policy_text.h"
#include "common/text.h"
#include "platform/message_socket.h"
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

}  // namespace

GuardPolicyState& GuardPolicyState::instance() {
    static GuardPolicyState state;
    return state;
}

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
        if (!text::isValidUtf8(s)) return {};
        QByteArray ace = QUrl::toAce(QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toLower());
        s = ace.toStdString();
    }
    return IsValidHostName(s) ? s : std::string();
}

std::string JoinPolicySites(const std::vector<std::string>& sites) {
    std::string out;
    for (const auto& raw : sites) {
        if (text::trimBlanks(raw).empty()) continue;
        std::string site = NormalizePolicySite(raw);
        if (site.empty()) {
            tavix::log::debug("[Guard] dropped invalid site: " + text::escapeForLog(raw));
            continue;
        }
        if (!out.empty()) out.push_back(policy_text::kListSeparator);
        out += site;
    }
    return out;
}

std::vector<std::string> NormalizePolicyApps(const std::vector<std::string>& apps) {
    std::vector<std::string> out;
    for (const auto& raw : apps) {
        std::string name = ExeBaseNameLower(raw);
        if (name.empty()) continue;
        if (!IsValidExeIdentity(name)) {
            tavix::log::debug("[Guard] dropped invalid app name: " + text::escapeForLog(raw));
            continue;
        }
        out.push_back(std::move(name));
    }
    return out;
}

std::string BuildRulesText(const std::vector<PolicyRuleInput>& rules) {
    namespace pt = policy_text;
    std::string out;
    for (const auto& rule : rules) {
        std::vector<std::string> apps = NormalizePolicyApps(rule.apps);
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
        field(pt::kRuleApps, joinWith(apps, pt::kRuleListSeparator), true);
        out.push_back('\n');
    }
    return out;
}

std::string ComposeGuardPolicyText(const GuardPolicyState& state) {
    namespace pt = policy_text;
    std::string out;
    auto line = [&out](std::string_view key, const std::string& value) {
        out.append(key);
        out.push_back(pt::kKeyValueSeparator);
        out += value;
        out.push_back('\n');
    };
    line(pt::kEnabled, state.lastEnabled ? "1" : "0");
    line(pt::kBlocked, joinWith(NormalizePolicyApps(state.lastBlockedApps), pt::kListSeparator));
    out += state.rulesText;
    line(pt::kRulesSuspendedUntil, std::to_string(state.rulesSuspendedUntil));
    std::string sites = state.neverAllowedSites;
    if (state.lastEnabled && !state.enforcementSites.empty()) {
        if (!sites.empty()) sites.push_back(pt::kListSeparator);
        sites += state.enforcementSites;
    }
    line(pt::kSites, sites);
    line(pt::kBlockAdult, state.blockAdult ? "1" : "0");
    return out;
}

bool WriteGuardPolicyFile(std::string_view text) {
    fs::path dir = paths::guardStateDir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    return platform::AtomicReplaceFile(dir / "policy.txt", text, 0644) == 0;
}

bool SendToGuard(std::string_view message) {
    return platform::SendSocketMessage(paths::guardSocketPath(), message, kGuardSendTimeout) == 0;
}

void PushGuardPolicy(bool on, const std::vector<std::string>& blocked) {
    GuardPolicyState& state = GuardPolicyState::instance();
    state.lastEnabled = on;
    if (&blocked != &state.lastBlockedApps) state.lastBlockedApps = blocked;
    std::string text = ComposeGuardPolicyText(state);
    WriteGuardPolicyFile(text);
    SendToGuard(text);
}

}  // namespace tavix::runner
