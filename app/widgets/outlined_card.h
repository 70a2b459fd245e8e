#pragma once
// The plain card of the sheets and lists: the surface colour, round corners and an outline at half
// strength.
#include <QWidget>

class QPainter;

namespace tavix {

// Paints w's rectangle as the card, with corners of the radius.
void paintOutlinedCard(QPainter& p, const QWidget* w, double radius);

// A widget drawn as the card under its children.
class OutlinedCard : public QWidget {
  public:
    explicit OutlinedCard(double radius = 20, QWidget* parent = nullptr) : QWidget(parent), radius_(radius) {}

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    double radius_;
};

}  // namespace tavix
