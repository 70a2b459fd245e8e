// UserProvider: streaks with freezes and rule-active days, points, badges, the reconciliation of
// points with the recorded history, and the streak events.
#include <algorithm>
#include <chrono>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "app/providers/user_provider.h"
#include "app/services/database/database_service.h"
#include "app/services/notifications/notification_service.h"
#include "app/services/storage/storage_service.h"
#include "app/services/storage/unsaved_changes.h"
#include "common/log.h"

namespace tavix {

namespace {

// The stored last active date: absent, unreadable, or the instant.
struct StoredDate {
    // Present without a time means the stored text could not be read. recordActivity then leaves
    // the streak as it is, whereas an absent entry starts a new one at 1.
    bool present = false;
    std::optional<DateTime> at{};
};

// Asks the preferences and not m_user, whose optional date cannot tell an absent entry from an
// unreadable one. Without a preferences store the date counts as absent.
StoredDate storedLastActiveDate() {
    StoredDate out;
    PreferencesStore* prefs = StorageService::preferences();
    if (!prefs || !prefs->containsKey("last_active_date")) return out;
    out.present = true;
    if (auto text = prefs->getString("last_active_date")) {
        if (auto t = DateTime::tryParse(*text)) out.at = t->toLocal();
    }
    return out;
}

// Does nothing when there is no preferences store.
QCoro::Task<> storeInt(const char* key, std::int64_t value) {
    if (PreferencesStore* prefs = StorageService::preferences()) co_await prefs->setInt(key, value);
}

// A completed session whose points the history raised the total by before the completed view paid
// it: its payment adds nothing more.
constexpr std::string_view kCountedPrefix = "completed_focus_counted_";
// The prefix has to stay in front: reconcileEarnedProgress finds these marks by it and cuts it off
// to get the session id back.
std::string countedKey(const std::string& sessionId) {
    return std::string(kCountedPrefix) + sessionId;
}
// Sessions that ended this long ago are no longer waiting for their payment.
constexpr auto kPaymentWindow = std::chrono::hours(24 * 14);

}  // namespace

// Positive when b is the later day, negative when it is the earlier one. From Monday 23:50 to
// Tuesday 00:10 is 1, although only twenty minutes have passed.
std::int64_t UserProvider::dayDifference(const DateTime& a, const DateTime& b) {
    // Calendar days: a day of 23 or 25 hours across a clock change is still one day.
    return calendarDaysBetween(a, b);
}

// Beyond the listed days every further multiple of 30 counts: 120 does, 100 does not. 365 has to
// be listed because it is no multiple of 30.
bool UserProvider::isCelebratedStreak(std::int64_t days) {
    switch (days) {
        case 3:
        case 7:
        case 14:
        case 21:
        case 30:
        case 60:
        case 90:
        case 180:
        case 365:
            return true;
        default:
            return days > 30 && days % 30 == 0;
    }
}

// Callers hand this to track() and do not wait for it, so the time is passed by value and errors
// end here in the log. A lost event does not undo the streak change that was already saved.
QCoro::Task<> UserProvider::logStreakEvent(StreakEventType type, std::int64_t before, std::int64_t after,
                                           std::int64_t freezes, DateTime at) {
    try {
        StreakEventModel event;
        event.id = StreakEventModel::dayId(type, at);
        event.date = at;
        event.type = type;
        event.streakBefore = before;
        event.streakAfter = after;
        event.freezesRemaining = freezes;
        DatabaseService* db = co_await database();
        co_await db->insertStreakEvent(std::move(event));
    } catch (const std::exception& e) {
        log::debug(std::string("[UserProvider] logStreakEvent error: ") + e.what());
    }
}

// Corrects the streak at load without recording any activity: the last active date is not changed.
// A day that is already active but shows no streak gets 1, and a gap that is too long sets the
// streak to 0. Gaps that can still be saved are left for recordActivity to settle.
QCoro::Task<> UserProvider::checkStreakOnLoad(StorageService& storage) {
    AliveGuard<UserProvider> alive(this);
    const StoredDate stored = storedLastActiveDate();
    if (!stored.at) co_return;
    const DateTime at = now();
    const std::int64_t d = dayDifference(*stored.at, at);
    const std::int64_t streak = m_user.currentStreak;
    const std::int64_t freezes = storage.streakFreezesRemaining();
    if (d == 0 && streak < 1) {
        const std::int64_t longest = std::max<std::int64_t>(m_user.longestStreak, 1);
        co_await storage.setCurrentStreak(1);
        co_await storage.setLongestStreak(longest);
        if (!alive) co_return;
        m_user = m_user.copyWith({.currentStreak = 1, .longestStreak = longest});
        track(logStreakEvent(StreakEventType::gained, 0, 1, freezes, at), "[UserProvider] streak event");
        co_return;
    }
    // A distance of 1 means yesterday was active, so today is still open. A distance of 2 is one
    // missed day, which a freeze can still cover when the next activity comes.
    if (d > 1 && !(d == 2 && freezes >= 1)) {
        co_await storage.setCurrentStreak(0);
        if (!alive) co_return;
        m_user = m_user.copyWith({.currentStreak = 0});
        // Only a running streak can break, so loading again after the reset logs no second event.
        if (streak > 0)
            track(logStreakEvent(StreakEventType::broken, streak, 0, freezes, at),
                  "[UserProvider] streak event");
    }
}

// Works out the new streak from the calendar days since the stored last activity, saves it,
// updates m_user and only then handles notices, badges, events and the upload. ruleActiveDays can
// bridge missed days; activeAt dates the activity to an earlier moment than now.
QCoro::Task<> UserProvider::recordActivity(StorageService& storage, std::set<DateTime> ruleActiveDays,
                                           std::optional<DateTime> activeAt) {
    AliveGuard<UserProvider> alive(this);
    const std::int64_t c = m_user.currentStreak;
    const std::int64_t f = m_user.streakFreezesRemaining;
    const DateTime at = activeAt ? activeAt->toLocal() : now();
    const StoredDate stored = storedLastActiveDate();
    // An activity of a day the streak has already passed (a session that started before midnight
    // and was paid after an activity of the next day) counts for nothing more.
    if (activeAt && stored.at && dayDifference(*stored.at, at) < 0) co_return;

    // c and f keep the values from before; the later steps compare n with c to see whether the
    // streak grew.
    std::int64_t n = c;
    std::int64_t freezes = f;
    std::optional<StreakEventType> event;
    bool secondGained = false;
    bool freezeUsed = false;
    if (!stored.present) {
        n = 1;
        event = StreakEventType::gained;
    } else if (!stored.at) {
        // Unreadable: no change.
    } else {
        const std::int64_t d = dayDifference(*stored.at, at);
        bool bridged = false;
        // The distance is 3 from Monday to Thursday, so Tuesday and Wednesday must both be in the
        // set. A streak of 4 then becomes 7, as the bridged days count as active.
        if (d >= 2 && c >= 1 && !ruleActiveDays.empty()) {
            // Every calendar day strictly between the last active day and today ran a rule session.
            bridged = true;
            const DateTime lastDay = startOfLocalDay(*stored.at);
            // Steps by calendar days and takes the start of each, which stays right across a clock
            // change. The set has to hold starts of local days too, or no day would be found.
            for (std::int64_t k = 1; k < d; ++k) {
                if (!ruleActiveDays.count(startOfLocalDay(addCalendarDays(lastDay, k)))) {
                    bridged = false;
                    break;
                }
            }
        }
        if (d == 1) {
            n = c + 1;
            event = StreakEventType::gained;
        } else if (d == 0 && c < 1) {
            // Today was already active but the streak stands at 0, so it begins again at 1 instead
            // of staying there.
            n = 1;
            event = StreakEventType::gained;
        } else if (d == 0) {
            n = c;
        } else if (d >= 2 && c >= 1 && bridged) {
            n = c + d;
            event = StreakEventType::gained;
        } else if (d >= 2 && c >= 1 && f >= d - 1) {
            // One freeze is paid for each missed day. From Monday to Thursday two days are missed:
            // with 2 freezes the streak is kept, not raised, and none are left.
            n = c;
            freezes = f - (d - 1);
            event = StreakEventType::freezeUsed;
            freezeUsed = true;
        } else {
            // Starting over also sets the freezes back to 2. If a streak was running, its end and
            // the new start are logged as two events.
            n = 1;
            freezes = 2;
            event = c >= 1 ? StreakEventType::broken : StreakEventType::gained;
            secondGained = c >= 1;
        }
    }

    bool freezeAdded = false;
    // Each seventh day earns a freeze, up to five. The streak must have grown just now, so a
    // second activity on day 7 earns nothing.
    if (n > c && n % 7 == 0 && freezes <= 4) {
        ++freezes;
        freezeAdded = true;
    }
    const std::int64_t longest = std::max(m_user.longestStreak, n);
    // The last active date never goes back within its day.
    const DateTime lastActive = stored.at && stored.at->isAfter(at) ? *stored.at : at;
    co_await storage.setCurrentStreak(n);
    co_await storage.setStreakFreezesRemaining(freezes);
    co_await storage.setLongestStreak(longest);
    co_await storage.setLastActiveDate(lastActive);
    if (!alive) co_return;
    m_user = m_user.copyWith({.currentStreak = n,
                              .streakFreezesRemaining = freezes,
                              .longestStreak = longest,
                              .lastActiveDate = lastActive});

    // Nothing is announced before the onboarding has asked whether notices are wanted.
    if (m_user.nudgesEnabled && m_user.onboardingComplete) {
        if (n > c) fireAndForget(NotificationService::notifyStreakExtended(n), "[Notifications]");
        if (freezeAdded) fireAndForget(NotificationService::notifyFreezeGained(freezes), "[Notifications]");
    }
    co_await checkStreakBadges(storage);
    if (!alive) co_return;
    // Kept as stored numbers and not only in memory, so they are still there if the program ends
    // before they are used.
    if (n > c && isCelebratedStreak(n)) co_await storeInt("pending_streak_celebration", n);
    if (freezeUsed) co_await storeInt("pending_streak_freeze_used", freezes);
    if (!alive) co_return;
    if (event) {
        // A broken streak is logged as falling to 0, and the event after it as rising from 0 to
        // the new value, so the two join up.
        track(logStreakEvent(*event, c, *event == StreakEventType::broken ? 0 : n, freezes, at),
              "[UserProvider] streak event");
        if (secondGained)
            track(logStreakEvent(StreakEventType::gained, 0, n, freezes, at), "[UserProvider] streak event");
    }
    startProfileUpload();
    notify();
}

// Compares with "at least", because a streak bridged by rule days can jump from 6 to 9 and still
// has to earn the badge for 7. awardBadge passes over badges already held.
QCoro::Task<> UserProvider::checkStreakBadges(StorageService& storage) {
    AliveGuard<UserProvider> alive(this);
    // The push tags and triggers ("streak", "streak_milestone") do nothing on the desktop.
    const std::int64_t streak = m_user.currentStreak;
    if (streak >= 3) co_await awardBadge("streak_3", storage);
    if (!alive) co_return;
    if (streak >= 7) co_await awardBadge("streak_7", storage);
    if (!alive) co_return;
    if (streak >= 30) co_await awardBadge("streak_30", storage);
}

// The badges are awarded one after the other because awardBadge builds its list from
// m_user.earnedBadges: two running at once would each save a list without the other's badge.
QCoro::Task<> UserProvider::checkXpBadges(std::int64_t total, StorageService& storage) {
    AliveGuard<UserProvider> alive(this);
    if (total >= 500) co_await awardBadge("xp_500", storage);
    if (!alive) co_return;
    if (total >= 2000) co_await awardBadge("xp_2000", storage);
    if (!alive) co_return;
    if (total >= 5000) co_await awardBadge("xp_5000", storage);
}

// Returns true when the badge is new, even if this object was destroyed during the save, and false
// when it was already held.
QCoro::Task<bool> UserProvider::awardBadge(std::string badgeId, StorageService& storage) {
    AliveGuard<UserProvider> alive(this);
    const auto& held = m_user.earnedBadges;
    if (std::find(held.begin(), held.end(), badgeId) != held.end()) co_return false;
    std::vector<std::string> badges = held;
    badges.push_back(std::move(badgeId));
    co_await storage.setEarnedBadges(badges);
    if (!alive) co_return true;
    m_user = m_user.copyWith({.earnedBadges = std::move(badges)});
    notify();
    co_return true;
}

// An amount of zero or less is ignored. The new total is stored before m_user shows it.
QCoro::Task<> UserProvider::addXP(std::int64_t amount, StorageService& storage) {
    AliveGuard<UserProvider> alive(this);
    if (amount <= 0) co_return;
    const std::int64_t total = m_user.totalXP + amount;
    co_await storage.setTotalXP(total);
    if (!alive) co_return;
    co_await xpStored(amount, total, storage);
}

// The total must already be stored when this is called; it only brings the model, badges, notice
// and upload in line. addXP and awardCompletedSession share it because they save the total in
// different ways.
QCoro::Task<> UserProvider::xpStored(std::int64_t amount, std::int64_t total, StorageService& storage) {
    AliveGuard<UserProvider> alive(this);
    m_user = m_user.copyWith({.totalXP = total});
    co_await checkXpBadges(total, storage);
    if (!alive) co_return;
    if (m_user.nudgesEnabled)
        fireAndForget(NotificationService::notifyXpEarned(amount, total), "[Notifications]");
    startProfileUpload();
    notify();
}

std::string UserProvider::sessionRewardKey(const std::string& sessionId) {
    return "completed_focus_rewarded_" + sessionId;
}

// Pays a session once: false means it was already paid or there is no preferences store, true
// means that this call marked it. The id is taken by value because the coroutine may outlive the
// caller's string.
QCoro::Task<bool> UserProvider::awardCompletedSession(std::string sessionId, std::int64_t xp,
                                                      StorageService& storage,
                                                      std::optional<DateTime> startedAt) {
    AliveGuard<UserProvider> alive(this);
    const std::string key = sessionRewardKey(sessionId);
    PreferencesStore* prefs = StorageService::preferences();
    if (!prefs || prefs->getBool(key).value_or(false)) co_return false;
    // Already in the total when the history raised it before this payment.
    const std::string counted = countedKey(sessionId);
    const bool inTotal = prefs->getBool(counted).value_or(false);
    // The mark and the points reach the disk in one save, so a crash at any point never pays the
    // session twice nor marks it paid without its points.
    const std::int64_t amount = inTotal ? 0 : std::max<std::int64_t>(xp, 0);
    const std::int64_t total = m_user.totalXP + amount;
    // An empty value removes a mark. The paid mark goes in and the counted mark out in the same
    // save, as the paid mark alone blocks any later payment.
    std::vector<std::pair<std::string, std::optional<bool>>> flags{{key, true}};
    if (inTotal) flags.emplace_back(counted, std::nullopt);
    co_await storage.setTotalXPAndFlags(total, std::move(flags));
    // Points the disk refused are kept and saved when it allows; the focus screen says so.
    UnsavedChanges::instance().noteChange(ChangePlace::focus, PreferencesStore::kSource, u"This session");
    if (!alive) co_return true;
    if (amount > 0) {
        co_await xpStored(amount, total, storage);
        if (!alive) co_return true;
    }
    // The streak moves even when no points were added. The activity is dated to the start of the
    // session, and no rule days are passed, so a gap can be covered here only by freezes.
    co_await recordActivity(storage, {}, startedAt);
    co_return true;
}

// Raises the stored points to what the recorded history is worth and never lowers them. With 100
// stored, 160 in the history and an unpaid session of 60, the total becomes 160 and the session
// gets a counted mark; awardCompletedSession later adds 0 for it.
QCoro::Task<> UserProvider::reconcileEarnedProgress(DatabaseService& database, StorageService& storage) {
    AliveGuard<UserProvider> alive(this);
    const std::int64_t earned = co_await database.computeEarnedXpFromHistory();
    if (!alive) co_return;
    PreferencesStore* prefs = StorageService::preferences();
    std::vector<std::pair<std::string, std::optional<bool>>> flags;
    const DateTime since = now() - kPaymentWindow;
    if (prefs) {
        for (const std::string& key : prefs->keys()) {
            // rfind with position 0 tests only the start of the key, so other preferences are
            // passed over without a full search.
            if (key.rfind(kCountedPrefix, 0) != 0) continue;
            const auto s = database.getFocusSession(key.substr(kCountedPrefix.size()));
            // A mark is dropped once its session is gone, has no completion time or ended more
            // than 14 days ago.
            if (!s || !s->completedAt || s->completedAt->isBefore(since))
                flags.emplace_back(key, std::nullopt);
        }
    }
    // The history explains no more than is already stored: the total stays and only outdated marks
    // are removed.
    if (earned <= m_user.totalXP) {
        if (!flags.empty()) co_await storage.setTotalXPAndFlags(m_user.totalXP, std::move(flags));
        co_return;
    }
    // The completed sessions not paid yet are in the raised total: their payment adds nothing more.
    for (const FocusSessionModel& s : database.getFocusSessions(1000)) {
        if (!s.wasCompleted || !s.completedAt || s.completedAt->isBefore(since)) continue;
        if (isRuleGeneratedFocusSession(s) || DatabaseService::effectiveSessionXp(s) <= 0) continue;
        // A session with its paid mark is finished, and one with a counted mark is already
        // covered.
        if (prefs && (prefs->getBool(sessionRewardKey(s.id)).value_or(false) ||
                      prefs->getBool(countedKey(s.id)).value_or(false)))
            continue;
        flags.emplace_back(countedKey(s.id), true);
    }
    // Total and marks go into one save. A raised total without its marks would let the same
    // sessions be paid a second time.
    co_await storage.setTotalXPAndFlags(earned, std::move(flags));
    if (!alive) co_return;
    m_user = m_user.copyWith({.totalXP = earned});
    co_await checkXpBadges(earned, storage);
    if (!alive) co_return;
    startProfileUpload();
    notify();
}

// Sets only what belongs to the first day. Upload and notify are left to onSignedIn, which saves
// and sends the whole profile afterwards.
QCoro::Task<> UserProvider::applyDayOneStreak(StorageService& storage) {
    AliveGuard<UserProvider> alive(this);
    const DateTime at = now();
    std::int64_t streak = m_user.currentStreak;
    std::int64_t longest = m_user.longestStreak;
    // A streak that is already running keeps its length and gets no event; only its last active
    // date moves to now.
    if (streak < 1) {
        streak = 1;
        longest = longest < 1 ? 1 : longest;
        co_await storage.setCurrentStreak(1);
        co_await storage.setLongestStreak(longest);
        track(logStreakEvent(StreakEventType::gained, 0, 1, storage.streakFreezesRemaining(), at),
              "[UserProvider] streak event");
    }
    co_await storage.setLastActiveDate(at);
    if (!alive) co_return;
    m_user = m_user.copyWith({.currentStreak = streak, .longestStreak = longest, .lastActiveDate = at});
}

}  // namespace tavix
