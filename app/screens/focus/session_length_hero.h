#pragma once
// The session length control of the set-up view: read-out, steps, the folding ruler and the round
// summary.
#include <QPointer>

#include "app/screens/focus/focus_widgets.h"
#include "app/widgets/kit_base.h"

namespace tavix {

class FocusProvider;
class KitText;

// The session length control: read-out, steps, the folding ruler and the round summary.
class SessionLengthHero : public KitWidget {
    Q_OBJECT
  public:
    SessionLengthHero(FocusProvider& focus, QColor accent, QWidget* parent = nullptr);
    void refresh();
    void setAccent(const QColor& accent);
    void toggleRuler();
    bool rulerShown() const { return rulerShown_; }
    DurationRuler* ruler() const { return ruler_; }
    StepButton* minusButton() const { return minus_; }
    StepButton* plusButton() const { return plus_; }
    QString valueText() const;
    QString unitText() const;
    QString summaryText() const;

  protected:
    void restyle() override;
    bool eventFilter(QObject* o, QEvent* e) override;

  private:
    FocusProvider& focus_;
    QColor accent_;
    bool rulerShown_ = false;
    KitText* caption_;
    StepButton* minus_;
    StepButton* plus_;
    KitText* value_;
    KitText* unit_;
    KitText* chevron_;
    QWidget* valueRow_;
    QWidget* rulerBox_;
    QPointer<DurationRuler> ruler_;
    KitText* summary_;
};

}  // namespace tavix
