#pragma once
// The wrap's first slide: the period's name and its four period chips.
#include <QString>
#include <QWidget>

#include "app/models/focus_wrap.h"

class QAbstractButton;

namespace tavix {

class IntroSlide : public QWidget {
    Q_OBJECT
  public:
    IntroSlide(const FocusWrapModel& m, WrapPeriod selected, bool wide, QWidget* parent = nullptr);
    QAbstractButton* chip(WrapPeriod p) const { return chips_[static_cast<int>(p)]; }
    QString periodText() const { return period_; }

  signals:
    void periodChosen(WrapPeriod p);

  protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

  private:
    QString period_;
    bool wide_;
    QAbstractButton* chips_[4] = {};
};

}  // namespace tavix
