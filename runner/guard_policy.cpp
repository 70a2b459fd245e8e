#include "runner/guard_policy.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/app_identity.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/paths.h"

namespace tavix::runner {

namespace fs = std::filesystem;

namespace {

// For log lines only: control characters shown as '?', long texts cut.
std::string printable(std::string_view s) {
    std::string out;
    for (char c : s.substr(0, 120))
        out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c);
    if (s.size() > 120) out += "...";
    return out;
}

bool writeAll(int fd, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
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
            tavix::log::debug("[Guard] dropped invalid site: " + printable(raw));
            continue;
        }
        if (!out.empty()) out.push_back('|');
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
            tavix::log::debug("[Guard] dropped invalid app name: " + printable(raw));
            continue;
        }
        out.push_back(std::move(name));
    }
    return out;
}

std::string BuildRulesText(const std::vector<PolicyRuleInput>& rules) {
    std::string out;
    for (const auto& rule : rules) {
        std::vector<std::string> apps = NormalizePolicyApps(rule.apps);
        if (apps.empty()) continue;
        out += "rule=days:";
        for (size_t i = 0; i < rule.days.size(); ++i) {
            if (i) out.push_back(',');
            out += std::to_string(rule.days[i]);
        }
        out += ";start:" + std::to_string(rule.start);
        out += ";end:" + std::to_string(rule.end);
        out += rule.allowOnly ? ";allowOnly:1" : ";allowOnly:0";
        out += ";apps:";
        for (size_t i = 0; i < apps.size(); ++i) {
            if (i) out.push_back(',');
            out += apps[i];
        }
        out.push_back('\n');
    }
    return out;
}

std::string ComposeGuardPolicyText(const GuardPolicyState& state) {
    std::string out;
    out += state.lastEnabled ? "enabled=1\n" : "enabled=0\n";
    out += "blocked=";
    std::vector<std::string> blocked = NormalizePolicyApps(state.lastBlockedApps);
    for (size_t i = 0; i < blocked.size(); ++i) {
        if (i) out.push_back('|');
        out += blocked[i];
    }
    out.push_back('\n');
    out += state.rulesText;
    out += "rules_suspended_until=" + std::to_string(state.rulesSuspendedUntil) + "\n";
    out += "sites=" + state.neverAllowedSites;
    if (state.lastEnabled && !state.enforcementSites.empty()) {
        if (!state.neverAllowedSites.empty()) out.push_back('|');
        out += state.enforcementSites;
    }
    out.push_back('\n');
    out += state.blockAdult ? "block_adult=1\n" : "block_adult=0\n";
    return out;
}

bool WriteGuardPolicyFile(std::string_view text) {
    fs::path dir = paths::guardStateDir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    fs::path target = dir / "policy.txt";
    std::string tmpl = (dir / "policy.txt.XXXXXX").string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0644) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(tmpl.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(tmpl.c_str());
        return false;
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

bool SendToGuard(std::string_view message) {
    std::string path = paths::guardSocketPath().string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    // Non-blocking connect: a guard whose queue is full is not waited for.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return false;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    size_t done = 0;
    while (done < message.size()) {
        ssize_t n = ::send(fd, message.data() + done, message.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    return done == message.size();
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
