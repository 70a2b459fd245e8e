#pragma once
// The wrap's last slide: the share card and its share button.
#include <QWidget>

#include "app/models/focus_wrap.h"

class QAbstractButton;

namespace tavix {

class WrapShareCard;

class SummarySlide : public QWidget {
    Q_OBJECT
  public:
    explicit SummarySlide(const FocusWrapModel& m, QWidget* parent = nullptr);
    WrapShareCard* card() const { return card_; }
    QAbstractButton* shareButton() const { return share_; }

  signals:
    void shareRequested();

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    WrapShareCard* card_;
    QAbstractButton* share_;
};

}  // namespace tavix
