/*
 * Counts uses against budgets and decides who has to wait. The counts that bind are rows of
 * rate_limits, changed on the caller's connection and so within its transaction; the maps beside
 * them live in this process, are guarded by mutex_ and do not roll back. spend updates a row and,
 * once a budget is used up, leaves a note that knownSpent can answer from without the database.
 * Sign-ins have two more maps: pairs of e-mail and address that signed in, and the failures of
 * those pairs, which knownSignIn weighs together. The option text is read and listed through one
 * table of names.
 */
#include "server/core/limits.h"

#include <algorithm>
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

// The one list that both setBudget and describeBudgets go through, so a budget missing here can be
// neither set nor listed.
const std::vector<Named>& names() {
    static const std::vector<Named> n{
        {"sign-in-account", &Budgets::signInAccount,
         "failed sign-ins per account without a device proof, from addresses it has not signed in from"},
        {"sign-in-account-address", &Budgets::signInAccountAddress,
         "failed sign-ins per account from one client, without a device proof"},
        {"sign-in-address", &Budgets::signInAddress,
         "failed sign-ins per client without a device proof; once spent, its sign-ins are paced (one a "
         "second), not refused"},
        {"sign-in-proof", &Budgets::signInProof,
         "failed sign-ins with one device proof (no other client's failures count for it)"},
        {"mail-account", &Budgets::mailAccount,
         "new code handles (one mail each) per e-mail address; a reset asked with a device proof: per proof"},
        {"mail-address", &Budgets::mailAddress, "new code handles (one mail each) per client"},
        {"code-guesses", &Budgets::codeGuesses,
         "codes compared by checks without a live handle, per e-mail address"},
        {"code-address", &Budgets::codeAddress, "code checks without a live handle, per client"},
        {"ai", &Budgets::ai, "\"ai\" calls per account"},
        {"push", &Budgets::push, "\"send-push-notification\" calls per account"},
    };
    return n;
}

bool number(const std::string& text, long long lo, long long hi, long long& out) {
    // Twelve characters always fit a long long, so strtoll cannot overflow.
    if (text.empty() || text.size() > 12) return false;
    char* end = nullptr;
    out = std::strtoll(text.c_str(), &end, 10);
    return *end == 0 && out >= lo && out <= hi;
}

}  // namespace

// Reads "name=count/seconds": "ai=20/3600" sets 20 uses an hour. On false, budgets is unchanged.
bool setBudget(Budgets& budgets, const std::string& spec) {
    const auto eq = spec.find('=');
    const auto slash = spec.find('/', eq == std::string::npos ? 0 : eq);
    if (eq == std::string::npos || slash == std::string::npos) return false;
    long long count = 0, seconds = 0;
    // A count of 0 is accepted and turns the limit off, because spend lets everything pass then; a
    // window needs at least one second.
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
        line.resize(std::max<std::size_t>(line.size() + 1, 24), ' ');
        std::string value = std::to_string(b.count) + "/" + std::to_string(b.seconds);
        value.resize(10, ' ');
        out += line + value + n.meaning + "\n";
    }
    return out;
}

// Adds the uses to the key's window and gives nothing when they fit, or else the seconds until the
// window ends. The window is fixed: it starts with the first use and later uses do not move it.
// The uses are added even when refused, so a caller that does not want them counted must roll
// back.
std::optional<std::int64_t> Limits::spend(Connection& c, const Budget& b, const std::string& key,
                                          std::int64_t now, std::int64_t taken) {
    if (b.count <= 0 || taken <= 0) return std::nullopt;
    const std::int64_t end = now + b.seconds;
    // One statement, so that concurrent uses of a key cannot both start from the same count. Both
    // CASEs see the row as it was before the update, so the count and the end restart together.
    auto r = c.exec(
        "INSERT INTO rate_limits (bucket, uses, window_end) VALUES (?, ?, ?) ON CONFLICT (bucket) DO UPDATE "
        "SET "
        "uses = CASE WHEN rate_limits.window_end <= ? THEN excluded.uses ELSE rate_limits.uses + "
        "excluded.uses "
        "END, "
        "window_end = CASE WHEN rate_limits.window_end <= ? THEN ? ELSE rate_limits.window_end END "
        "RETURNING uses, window_end",
        {Cell::of(key), Cell::of(taken), Cell::of(end), Cell::of(now), Cell::of(now), Cell::of(end)});
    const std::int64_t uses = r.rows[0][0].asInt(), windowEnd = r.rows[0][1].asInt();
    // With a count of 5 and 4 used, taking 3 gives 7 and is refused, but 7 - 3 = 4 leaves one
    // single use, so no note is made. Taking 1 when 5 are used gives 6, and 6 - 1 = 5 makes the
    // note.
    if (uses <= b.count) return std::nullopt;
    // Spent for every later use too only when no single use was left before these.
    if (uses - taken >= b.count) noteSpent(key, windowEnd, now);
    // At least 1, since a retryAfter of 0 means no header.
    return std::max<std::int64_t>(1, windowEnd - now);
}

void Limits::noteSpent(const std::string& key, std::int64_t until, std::int64_t now) {
    std::lock_guard lock(mutex_);
    // Ended notes are swept only when the map has grown large; live ones stay whatever its size.
    if (spent_.size() > 10000)
        for (auto it = spent_.begin(); it != spent_.end();)
            it = it->second <= now ? spent_.erase(it) : std::next(it);
    auto& end = spent_[key];
    // A caller that comes late with an older window must not shorten the note.
    end = std::max(end, until);
}

// Drops only the note in memory; the stored count stands.
void Limits::forgetSpent(const std::string& key) {
    std::lock_guard lock(mutex_);
    spent_.erase(key);
}

// Never takes the count below zero, and does nothing when the row is gone. A note in spent_ stays
// until forgetSpent or its end.
void Limits::refund(Connection& c, const std::string& key) {
    c.exec("UPDATE rate_limits SET uses = uses - 1 WHERE bucket = ? AND uses > 0", {Cell::of(key)});
}

// The row goes with the caller's transaction, the note at once. If the transaction rolls back, the
// kept row still refuses and spend makes the note again. The lock is taken after the statement, so
// no other thread waits on the database for it.
void Limits::reset(Connection& c, const std::string& key) {
    c.exec("DELETE FROM rate_limits WHERE bucket = ?", {Cell::of(key)});
    std::lock_guard lock(mutex_);
    spent_.erase(key);
}

void Limits::resetPrefix(Connection& c, const std::string& prefix) {
    std::string pattern;
    for (char ch : prefix) {
        // LIKE would read these as wildcards or as the escape itself; "a_b" becomes "a\_b" and
        // matches only itself.
        if (ch == '%' || ch == '_' || ch == '\\') pattern += '\\';
        pattern += ch;
    }
    c.exec("DELETE FROM rate_limits WHERE bucket LIKE ? ESCAPE '\\'", {Cell::of(pattern + "%")});
    std::lock_guard lock(mutex_);
    // The map is ordered, so the keys with this prefix stand side by side from lower_bound on.
    for (auto it = spent_.lower_bound(prefix);
         it != spent_.end() && it->first.compare(0, prefix.size(), prefix) == 0;)
        it = spent_.erase(it);
}

// Hands out turns kPaceInterval apart: the first call waits 0, a second at the same moment one
// interval, a third two. The caller does the waiting; nothing blocks here.
std::optional<std::chrono::milliseconds> Limits::pace(const std::string& key,
                                                      std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (paced_.size() > 10000)
        for (auto it = paced_.begin(); it != paced_.end();)
            it = it->second <= now ? paced_.erase(it) : std::next(it);
    auto& next = paced_[key];
    const auto slot = std::max(next, now);
    // Refused before next moves, so a refused call takes no turn and does not lengthen the queue.
    if (slot - now > kPaceMaxWait) return std::nullopt;
    next = slot + kPaceInterval;
    return std::chrono::duration_cast<std::chrono::milliseconds>(slot - now);
}

namespace {
constexpr std::size_t kMostNotes = 500000;

// Drops the notes that ended; true when there is room for one more.
template <class Map, class Until>
bool roomIn(Map& notes, std::int64_t now, Until until) {
    // Below the limit nothing is swept, so ended notes may linger and readers must compare the end
    // themselves.
    if (notes.size() < kMostNotes) return true;
    for (auto it = notes.begin(); it != notes.end();)
        it = until(it->second) <= now ? notes.erase(it) : std::next(it);
    return notes.size() < kMostNotes;
}
}  // namespace

void Limits::noteSignIn(const std::string& email, const std::string& address, std::int64_t until,
                        std::int64_t now) {
    std::lock_guard lock(mutex_);
    if (!roomIn(signedIn_, now, [](std::int64_t u) { return u; })) {
        // Too many to keep: the tenth that would end first goes (those pairs wait in their address's
        // queue until their next sign-in).
        std::vector<std::int64_t> ends;
        ends.reserve(signedIn_.size());
        for (const auto& [k, u] : signedIn_) ends.push_back(u);
        // The end time at the tenth's edge. The map is full here, so ends is not empty and cut is
        // a valid place. Notes with the same end as the cut go too, so somewhat more than a tenth
        // can be dropped.
        auto cut = ends.begin() + static_cast<std::ptrdiff_t>(ends.size() / 10);
        std::nth_element(ends.begin(), cut, ends.end());
        for (auto it = signedIn_.begin(); it != signedIn_.end();)
            it = it->second <= *cut ? signedIn_.erase(it) : std::next(it);
    }
    auto& end = signedIn_[email + "\n" + address];
    // A repeated sign-in can only extend the note.
    end = std::max(end, until);
}

void Limits::noteSignInFailure(const std::string& email, const std::string& address, std::int64_t until,
                               std::int64_t now) {
    std::lock_guard lock(mutex_);
    const std::string key = email + "\n" + address;
    // This also keeps made-up pairs from filling the failure map.
    if (!signedIn_.count(key)) return;  // only known pairs lose their queue
    if (!roomIn(signInFailures_, now, [](const Failures& f) { return f.until; })) {
        signedIn_.erase(key);  // no room to count: the pair has no queue of its own for now
        return;
    }
    Failures& f = signInFailures_[key];
    // Failures whose time has passed do not count: the tally starts again at zero before this one
    // is added.
    if (f.until <= now) f = Failures{};
    ++f.count;
    // Each failure can push the end out, so the tally lapses only after a quiet spell.
    f.until = std::max(f.until, until);
}

void Limits::forgetSignInFailures(const std::string& email, const std::string& address) {
    std::lock_guard lock(mutex_);
    signInFailures_.erase(email + "\n" + address);
}

// True while the pair's sign-in note lasts and its live failures number fewer than kKnownFailures.
// When the failures lapse or are forgotten, the pair is known again without a new sign-in.
bool Limits::knownSignIn(const std::string& email, const std::string& address, std::int64_t now) {
    std::lock_guard lock(mutex_);
    const std::string key = email + "\n" + address;
    auto it = signedIn_.find(key);
    if (it == signedIn_.end() || it->second <= now) return false;
    auto f = signInFailures_.find(key);
    return f == signInFailures_.end() || f->second.until <= now || f->second.count < kKnownFailures;
}

// Answers from memory alone, so none means only that this process has no live note; the stored
// count may still refuse.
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

// Uses the same comparison as spend, so it removes just the rows that the next use would restart
// anyway. The notes in memory are swept elsewhere.
void Limits::expire(Connection& c, std::int64_t now) {
    c.exec("DELETE FROM rate_limits WHERE window_end <= ?", {Cell::of(now)});
}

// The same window with a larger count; a count of 0 stays 0, so a budget turned off is off for the
// network too.
Budget Budget::network() const {
    return Budget{count * kNetworkShare, seconds};
}

ApiError tooManyRequests(const std::string& message, std::int64_t retryAfter) {
    return ApiError(429, "TOO_MANY_REQUESTS", message).retryAfter(retryAfter);
}

}  // namespace tavix::server
