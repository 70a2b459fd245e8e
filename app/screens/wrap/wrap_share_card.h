#pragma once
#include <QStringList>
#include <QWidget>

#include "app/models/focus_wrap.h"

class QPainter;

namespace tavix {

// The shareable card: period, focus time and six figures.
class WrapShareCard : public QWidget {
    Q_OBJECT
  public:
    explicit WrapShareCard(const FocusWrapModel& m, QWidget* parent = nullptr);
    void setModel(const FocusWrapModel& m);
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // The card's texts top to bottom (tests).
    QStringList texts() const;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    double layout(QPainter* p, double width) const;
    FocusWrapModel m_;
};

}  // namespace tavix
