/*
 * Gives handlers the time, as seconds that clockOffset can shift and as UTC text, and a way to
 * spend a budget in its own transaction.
 */
#include "server/core/context.h"

#include <chrono>
#include <ctime>

namespace tavix::server {

std::int64_t Context::now() const {
    auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return s.count() + clockOffset.load();
}

void spendBudget(Context& ctx, const Budget& budget, const std::string& key, const std::string& message) {
    // A count of zero or less means no limit, so no transaction is opened.
    if (budget.count <= 0) return;
    // A refusal rolls its use back.
    inTransaction(*ctx.store, [&](Connection& c) {
        if (auto wait = ctx.limits.spend(c, budget, key, ctx.now())) throw tooManyRequests(message, *wait);
    });
}

std::string isoUtc(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // The reentrant form, since handlers run on several threads.
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    return buf;
}

}  // namespace tavix::server
