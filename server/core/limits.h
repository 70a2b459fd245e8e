#pragma once
// Budgets of an exposed server: at most COUNT uses per window of SECONDS for one key (an account, an
// e-mail address, a client address). The counters live in the database, so that every instance on
// one PostgreSQL counts together, and each is taken atomically before the work it pays for.
#include <atomic>
#include <chrono>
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
    // The budget of a client's network (see ClientKeys): kNetworkShare times the client's.
    Budget network() const;
};

// How many clients' budgets the addresses of one network share (an IPv4 /24, an IPv6 /48).
constexpr int kNetworkShare = 4;

// The budgets that count client addresses count each under its ClientKeys: the address (an IPv6
// client by its /64) and, kNetworkShare times larger, its network.
struct Budgets {
    // Sign-ins without a device proof (the owner's known addresses are exempt from the first).
    Budget signInAccount{5, 15 * 60};          // failed sign-ins per account
    Budget signInAccountAddress{10, 15 * 60};  // failed sign-ins per account from one client address
    Budget signInAddress{20, 15 * 60};         // failed sign-ins per client address; then paced, not refused
    Budget signInProof{10, 15 * 60};           // failed sign-ins with one device proof (counted alone)
    // New code handles (each mails once): per e-mail address, per client address (with a device proof:
    // per proof instead). A handle's own resends and checks are its own (see the accounts).
    Budget mailAccount{5, 3600};
    Budget mailAddress{20, 3600};
    // Checks without a live handle: codes compared per e-mail address, checks per client address.
    Budget codeGuesses{5, 3600};
    Budget codeAddress{60, 3600};
    Budget ai{60, 3600};     // "ai" calls per account
    Budget push{120, 3600};  // "send-push-notification" calls per account
};

// "NAME=COUNT/SECONDS" of --limit; false when the name or the numbers are not understood.
bool setBudget(Budgets& budgets, const std::string& spec);
// The budgets, one line each, for --help.
std::string describeBudgets(const Budgets& budgets);

class Limits {
  public:
    // Takes one use of the budget for the key (or `uses`); none when they fitted, else the seconds
    // until the window ends (the uses are counted all the same: a caller that answers 429 throws,
    // which rolls its transaction and them back). Runs on the caller's connection (and transaction).
    std::optional<std::int64_t> spend(Connection& c, const Budget& b, const std::string& key,
                                      std::int64_t now, std::int64_t uses = 1);
    // Gives one use back (a sign-in that turned out right).
    void refund(Connection& c, const std::string& key);
    // Forgets the key's uses (a lock lifted).
    void reset(Connection& c, const std::string& key);
    // Forgets the uses of every key that starts with the prefix.
    void resetPrefix(Connection& c, const std::string& prefix);
    // Seconds until a budget found spent earlier frees again, without asking the database.
    std::optional<std::int64_t> knownSpent(const std::string& key, std::int64_t now);
    // Notes the key as spent until the time given (something a route gate should refuse).
    void noteSpent(const std::string& key, std::int64_t until, std::int64_t now);
    void forgetSpent(const std::string& key);
    // Deletes the counters whose window ended.
    void expire(Connection& c, std::int64_t now);

    // Pacing of a client whose budget is spent but whose requests are slowed, not refused: one goes
    // every kPaceInterval, in the order they came; how long this one waits, or none when the ones
    // already waiting would keep it longer than kPaceMaxWait (then it is refused).
    static constexpr std::chrono::milliseconds kPaceInterval{1000};
    static constexpr std::chrono::milliseconds kPaceMaxWait{10000};
    std::optional<std::chrono::milliseconds> pace(const std::string& key,
                                                  std::chrono::steady_clock::time_point now);

    // The accounts that signed in from a client address, until the time given, so that the sign-in
    // gate gives such an account a pace queue of its own there (see knownSignIn). Failures of the
    // account from the address are noted until their window ends, and forgotten at a right password.
    void noteSignIn(const std::string& email, const std::string& address, std::int64_t until,
                    std::int64_t now);
    void noteSignInFailure(const std::string& email, const std::string& address, std::int64_t until,
                           std::int64_t now);
    void forgetSignInFailures(const std::string& email, const std::string& address);
    // True when the account signed in from the address and has failed there fewer than
    // kKnownFailures times since. The notes are bounded: past the bound, those ending first go.
    static constexpr int kKnownFailures = 3;
    bool knownSignIn(const std::string& email, const std::string& address, std::int64_t now);
    // The newest time a sign-in note was taken from the store (see the accounts' refresh).
    std::atomic<std::int64_t> signInsLoadedUntil{0};

  private:
    std::mutex mutex_;
    std::map<std::string, std::int64_t> spent_;                           // key -> end of its spent window
    std::map<std::string, std::chrono::steady_clock::time_point> paced_;  // key -> when its next request goes
    std::map<std::string, std::int64_t> signedIn_;                        // e-mail "\n" address -> until
    struct Failures {
        int count = 0;
        std::int64_t until = 0;
    };
    std::map<std::string, Failures> signInFailures_;  // e-mail "\n" address
};

// 429 with Retry-After.
ApiError tooManyRequests(const std::string& message, std::int64_t retryAfter);

}  // namespace tavix::server
