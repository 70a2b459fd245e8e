#pragma once
// The wrap's first slide: the period's name and its four period chips.
#include <QString>
#include <QWidget>

#include "engine/ui/accessibility.h"
#include "app/models/focus_wrap.h"

class QAbstractButton;

namespace tavix {

// The first slide: the period, the title and the period chips; a reader finds the texts as labels
// and the chips as radio buttons of the period.
class IntroSlide : public QWidget, public ui::AccessiblePaintedTexts {
    Q_OBJECT
  public:
    IntroSlide(const FocusWrapModel& m, WrapPeriod selected, bool wide, QWidget* parent = nullptr);
    QAbstractButton* chip(WrapPeriod p) const { return chips_[static_cast<int>(p)]; }
    QString periodText() const { return period_; }
    QList<Text> accessibleTexts() const override;

  signals:
    void periodChosen(WrapPeriod p);

  protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

  private:
    struct Layout {
        QRectF period, title, sub, hint;
        QFont periodFont, titleFont, subFont, hintFont;
        QString subText, hintText;
    };
    Layout layout() const;
    QString period_;
    bool wide_;
    QAbstractButton* chips_[4] = {};
};

}  // namespace tavix
