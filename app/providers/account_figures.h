#pragma once
// The running program's pull of the account's records from every device (sessions, days,
// activity, streak events, the profile's streak) and the points they give, so that every figure
// of the account follows the merged rows: on the rules' 30 s tick once the last pull is a minute
// old, and each time the window is activated. After a pull the focus state reloads today.
//
// instance() is the app's, on UserProvider::instance() and FocusProvider::instance(); tests make
// their own. Time comes from Clock::instance() and the tick from TimerSource::instance().
#include <qcoro/qcorotask.h>
#include <QObject>

#include <chrono>
#include <memory>
#include <optional>

#include "app/providers/timer_source.h"
#include "app/utils/date_time.h"
#include "engine/async.h"

namespace tavix {

class FocusProvider;
class UserProvider;

class AccountFigures : public QObject {
    Q_OBJECT
  public:
    static constexpr std::chrono::seconds kTick{30};
    static constexpr std::chrono::seconds kMaxAge{60};

    AccountFigures(UserProvider& user, FocusProvider& focus, QObject* parent = nullptr);
    ~AccountFigures() override;

    static AccountFigures& instance();
    // Starts the tick and follows the window's activations; stop() ends both.
    void start();
    void stop();

    // One pull and the reload of today; a pull asked while one runs waits for that one. False when
    // nothing was pulled (nobody to sync with, an account sync under way).
    QCoro::Task<bool> pull();
    QCoro::Task<bool> pullIfStale(std::chrono::seconds maxAge);

    // Work started without waiting that has not ended yet (tests wait for it to reach 0).
    int backgroundWork() const { return m_background.pending(); }

  private:
    QCoro::Task<bool> pullOnce();

    UserProvider& m_user;
    FocusProvider& m_focus;
    std::unique_ptr<PeriodicTimer> m_tick;
    QMetaObject::Connection m_lifecycle;
    std::optional<DateTime> m_lastPull;
    std::optional<SharedTask<bool>> m_inFlight;
    BackgroundWork m_background;
};

}  // namespace tavix
