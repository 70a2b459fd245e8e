#pragma once
// The set-up view's session plan card: the rhythm and the focus-mode rows.
#include <functional>

#include "app/models/session_enums.h"
#include "app/widgets/kit_base.h"

namespace tavix {

class FocusProvider;
class KitText;

// The session plan card: rhythm and focus-mode rows.
class TimerPlanCard : public KitWidget {
    Q_OBJECT
  public:
    TimerPlanCard(FocusProvider& focus, std::function<void(SessionMode)> onMode, QWidget* parent = nullptr);
    void refresh();
    QWidget* rhythmRow() const { return rhythmRow_; }
    QWidget* modeRow() const { return modeRow_; }
    QString rhythmValue() const;
    QString modeValue() const;

  private:
    FocusProvider& focus_;
    std::function<void(SessionMode)> onMode_;
    QWidget* rhythmRow_;
    QWidget* modeRow_;
    KitText* rhythmValue_;
    KitText* modeValue_;
};

}  // namespace tavix
