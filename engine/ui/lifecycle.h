#pragma once
// The app's lifecycle as the screens see it: "resumed" is the app becoming active again after it
// was in the background (the first activation at start is not a return).
#include <QObject>

namespace tavix::ui {

class AppLifecycle : public QObject {
    Q_OBJECT
  public:
    enum class State { Resumed, Inactive, Hidden, Paused };
    Q_ENUM(State)

    static AppLifecycle& instance();
    State state() const { return state_; }

    // Fed from the application's state changes; tests call it directly.
    void handleApplicationState(Qt::ApplicationState s);

  signals:
    void stateChanged(tavix::ui::AppLifecycle::State state);
    // The app came back to the foreground.
    void resumed();

  private:
    AppLifecycle();
    State state_ = State::Inactive;
    bool everActive_ = false;
};

}  // namespace tavix::ui
