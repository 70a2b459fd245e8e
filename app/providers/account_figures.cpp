/*
 * Pulls the account's rows through the user state, then has the focus state reload today from the
 * same database. Timer ticks pass the age check in pullIfStale, while activations go straight to
 * pull; both end in pullOnce, which overlapping callers share through m_inFlight. A successful
 * pull stamps m_lastPull, the time the age check reads.
 */
#include "app/providers/account_figures.h"

#include "app/providers/focus_provider.h"
#include "app/providers/user_provider.h"
#include "app/services/database/database_service.h"
#include "engine/ui/lifecycle.h"

namespace tavix {

AccountFigures::AccountFigures(UserProvider& user, FocusProvider& focus, QObject* parent)
    : QObject(parent), m_user(user), m_focus(focus) {}

AccountFigures::~AccountFigures() {
    stop();
}

AccountFigures& AccountFigures::instance() {
    static AccountFigures* f = new AccountFigures(
        UserProvider::instance(), FocusProvider::instance());  // lives for the rest of the run
    return *f;
}

namespace {

QCoro::Task<> dropResult(QCoro::Task<bool> pull) {
    co_await pull;
}

}  // namespace

void AccountFigures::start() {
    if (!m_tick) m_tick = TimerSource::instance().createTimer();
    // With a pull that ended at 1 s, the ticks at 30 s and 60 s see ages 29 and 59 and skip; the
    // one at 90 s pulls.
    m_tick->start(kTick, [this] { m_background.start(dropResult(pullIfStale(kMaxAge)), "[Figures] tick"); });
    // Keeps a repeated start() from connecting twice; stop() empties the handle so a later start()
    // connects again.
    if (!m_lifecycle)
        m_lifecycle = connect(&ui::AppLifecycle::instance(), &ui::AppLifecycle::resumed, this,
                              [this] { m_background.start(dropResult(pull()), "[Figures] activation"); });
}

void AccountFigures::stop() {
    if (m_tick) m_tick->stop();
    disconnect(m_lifecycle);
    m_lifecycle = {};
}

QCoro::Task<bool> AccountFigures::pullIfStale(std::chrono::seconds maxAge) {
    if (m_lastPull && DateTime::now() - *m_lastPull < maxAge) co_return false;
    co_return co_await pull();
}

QCoro::Task<bool> AccountFigures::pull() {
    AliveGuard<AccountFigures> alive(this);
    if (m_inFlight && !m_inFlight->isDone()) {
        SharedTask<bool> joined = *m_inFlight;
        co_return co_await joined;
    }
    SharedTask<bool> task(pullOnce());
    m_inFlight = task;
    const bool pulled = co_await task;
    // A later call may have replaced the finished task while this one waited to resume, so only
    // this call's own task is cleared.
    if (alive && m_inFlight && m_inFlight->sameAs(task)) m_inFlight.reset();
    co_return pulled;
}

QCoro::Task<bool> AccountFigures::pullOnce() {
    AliveGuard<AccountFigures> alive(this);
    DatabaseService* database = co_await DatabaseService::getInstance();
    if (!alive) co_return false;
    const bool pulled = co_await m_user.pullAccountFigures(*database);
    if (!alive) co_return false;
    if (!pulled) co_return false;
    // Stamped on success only, so after a failed pull the next tick is not held back by it.
    m_lastPull = DateTime::now();
    co_await m_focus.loadTodaySessions(*database);
    co_return true;
}

}  // namespace tavix
