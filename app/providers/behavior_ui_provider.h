#pragma once
// The look the app root takes from the focus session: `focus` while a session runs, `onTrack`
// otherwise. Emits changed() only when that flips, not on every tick of the session.
#include <QObject>

#include <cstdint>

namespace tavix {

class FocusProvider;

enum class BehavioralState { onTrack, focus };

class BehaviorUiProvider : public QObject {
    Q_OBJECT
  public:
    // Watches the focus state; the state is computed at its first change, not here.
    explicit BehaviorUiProvider(FocusProvider& focus, QObject* parent = nullptr);
    ~BehaviorUiProvider() override;

    // The process-wide instance over FocusProvider::instance(), made on first use.
    static BehaviorUiProvider& instance();
    void dispose();

    BehavioralState state() const { return m_state; }
    static BehavioralState calculateState(const FocusProvider& focus);

  signals:
    void changed();

  private:
    void onStateChange();

    FocusProvider* m_focus;
    BehavioralState m_state = BehavioralState::onTrack;
    QMetaObject::Connection m_connection;
};

}  // namespace tavix
