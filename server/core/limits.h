#pragma once
// Budgets of an exposed server: at most COUNT uses per window of SECONDS for one key (an account, an
// e-mail address, a client address). The counters live in the database, so that every instance on
// one PostgreSQL counts together, and each is taken atomically before the work it pays for.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "server/core/api_error.h"
#include "server/store/store.h"

namespace tavix::server {

struct Budget {
    int count = 0;  // uses per window; 0: no limit
    std::int64_t seconds = 0;
};

struct Budgets {
    Budget signInAccount{5, 15 * 60};   // failed sign-ins per account (the owner's known addresses are exempt)
    Budget signInAddress{20, 15 * 60};  // failed sign-ins per client address
    Budget mailAccount{5, 3600};        // code mails per e-mail address
    Budget mailAddress{20, 3600};       // code mails per client address
    Budget codeGuesses{10, 3600};       // e-mail code checks per address, across codes
    Budget codeAddress{60, 3600};       // e-mail code checks per client address
    Budget ai{60, 3600};                // "ai" calls per account
    Budget push{120, 3600};             // "send-push-notification" calls per account
};

// "NAME=COUNT/SECONDS" of --limit; false when the name or the numbers are not understood.
bool setBudget(Budgets& budgets, const std::string& spec);
// The budgets, one line each, for --help.
std::string describeBudgets(const Budgets& budgets);

class Limits {
  public:
    // Takes one use of the budget for the key; none when it was free, else the seconds until the
    // window ends (the use is counted all the same). Runs on the caller's connection (and transaction).
    std::optional<std::int64_t> spend(Connection& c, const Budget& b, const std::string& key, std::int64_t now);
    // Gives one use back (a sign-in that turned out right).
    void refund(Connection& c, const std::string& key);
    // Forgets the key's uses (a lock lifted).
    void reset(Connection& c, const std::string& key);
    // Seconds until a budget found spent earlier frees again, without asking the database.
    std::optional<std::int64_t> knownSpent(const std::string& key, std::int64_t now);
    // Deletes the counters whose window ended.
    void expire(Connection& c, std::int64_t now);

  private:
    std::mutex mutex_;
    std::map<std::string, std::int64_t> spent_;  // key -> end of its spent window
};

// 429 with Retry-After.
ApiError tooManyRequests(const std::string& message, std::int64_t retryAfter);

}  // namespace tavix::server
