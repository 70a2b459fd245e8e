#include "server/core/limits.h"

#include <cstdlib>
#include <vector>

#include "server/core/api_error.h"

namespace tavix::server {
namespace {

struct Named {
    const char* name;
    Budget Budgets::*member;
    const char* meaning;
};

const std::vector<Named>& names() {
    static const std::vector<Named> n{
        {"sign-in-account", &Budgets::signInAccount, "failed sign-ins per account (its owner's known addresses are exempt)"},
        {"sign-in-address", &Budgets::signInAddress, "failed sign-ins per client address"},
        {"mail-account", &Budgets::mailAccount, "e-mail code mails per e-mail address"},
        {"mail-address", &Budgets::mailAddress, "e-mail code mails per client address"},
        {"code-guesses", &Budgets::codeGuesses, "e-mail code checks per e-mail address, across codes"},
        {"code-address", &Budgets::codeAddress, "e-mail code checks per client address"},
        {"ai", &Budgets::ai, "\"ai\" calls per account"},
        {"push", &Budgets::push, "\"send-push-notification\" calls per account"},
    };
    return n;
}

bool number(const std::string& text, long long lo, long long hi, long long& out) {
    if (text.empty() || text.size() > 12) return false;
    char* end = nullptr;
    out = std::strtoll(text.c_str(), &end, 10);
    return *end == 0 && out >= lo && out <= hi;
}

}  // namespace

bool setBudget(Budgets& budgets, const std::string& spec) {
    const auto eq = spec.find('=');
    const auto slash = spec.find('/', eq == std::string::npos ? 0 : eq);
    if (eq == std::string::npos || slash == std::string::npos) return false;
    long long count = 0, seconds = 0;
    if (!number(spec.substr(eq + 1, slash - eq - 1), 0, 1000000000, count) ||
        !number(spec.substr(slash + 1), 1, 366LL * 24 * 3600, seconds))
        return false;
    for (const auto& n : names())
        if (spec.compare(0, eq, n.name) == 0 && eq == std::string(n.name).size()) {
            budgets.*n.member = Budget{static_cast<int>(count), seconds};
            return true;
        }
    return false;
}

std::string describeBudgets(const Budgets& budgets) {
    std::string out;
    for (const auto& n : names()) {
        const Budget& b = budgets.*n.member;
        std::string line = "    " + std::string(n.name);
        line.resize(24, ' ');
        std::string value = std::to_string(b.count) + "/" + std::to_string(b.seconds);
        value.resize(10, ' ');
        out += line + value + n.meaning + "\n";
    }
    return out;
}

std::optional<std::int64_t> Limits::spend(Connection& c, const Budget& b, const std::string& key, std::int64_t now) {
    if (b.count <= 0) return std::nullopt;
    const std::int64_t end = now + b.seconds;
    auto r = c.exec(
        "INSERT INTO rate_limits (bucket, uses, window_end) VALUES (?, 1, ?) ON CONFLICT (bucket) DO UPDATE SET "
        "uses = CASE WHEN rate_limits.window_end <= ? THEN 1 ELSE rate_limits.uses + 1 END, "
        "window_end = CASE WHEN rate_limits.window_end <= ? THEN ? ELSE rate_limits.window_end END "
        "RETURNING uses, window_end",
        {Cell::of(key), Cell::of(end), Cell::of(now), Cell::of(now), Cell::of(end)});
    const std::int64_t uses = r.rows[0][0].asInt(), windowEnd = r.rows[0][1].asInt();
    if (uses <= b.count) return std::nullopt;
    {
        std::lock_guard lock(mutex_);
        if (spent_.size() > 10000)
            for (auto it = spent_.begin(); it != spent_.end();) it = it->second <= now ? spent_.erase(it) : std::next(it);
        spent_[key] = windowEnd;
    }
    return std::max<std::int64_t>(1, windowEnd - now);
}

void Limits::refund(Connection& c, const std::string& key) {
    c.exec("UPDATE rate_limits SET uses = uses - 1 WHERE bucket = ? AND uses > 0", {Cell::of(key)});
}

void Limits::reset(Connection& c, const std::string& key) {
    c.exec("DELETE FROM rate_limits WHERE bucket = ?", {Cell::of(key)});
    std::lock_guard lock(mutex_);
    spent_.erase(key);
}

std::optional<std::int64_t> Limits::knownSpent(const std::string& key, std::int64_t now) {
    std::lock_guard lock(mutex_);
    auto it = spent_.find(key);
    if (it == spent_.end()) return std::nullopt;
    if (it->second <= now) {
        spent_.erase(it);
        return std::nullopt;
    }
    return it->second - now;
}

void Limits::expire(Connection& c, std::int64_t now) {
    c.exec("DELETE FROM rate_limits WHERE window_end <= ?", {Cell::of(now)});
}

ApiError tooManyRequests(const std::string& message, std::int64_t retryAfter) {
    return ApiError(429, "TOO_MANY_REQUESTS", message).retryAfter(retryAfter);
}

}  // namespace tavix::server
