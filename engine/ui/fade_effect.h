#pragma once
// Graphics effects that hold other effects safely. Qt draws an effect's widget straight onto the
// device it paints; a descendant with an effect of its own then opens a second painter on that
// device, which fails ("A paint device can only be painted by one painter at a time") and leaves
// the descendant unpainted. Qt's own picture of the widget (sourcePixmap) is kept by Qt and drawn
// again by later plain paints until the widget next changes, so a picture taken while a painter
// failed, or at an earlier size or place, stays on screen: a blank or cut widget. Effects here draw
// straight only when no other effect is above or below them, and otherwise through a fresh picture
// of their own that nobody keeps.
#include <QGraphicsEffect>

class QPainter;
class QWidget;

namespace tavix::ui {

// Whether another widget with a graphics effect contains w or lies inside it.
bool nestedInEffects(const QWidget* w);

// Draws w, the widget of the effect being drawn with painter, through a fresh picture of itself
// at the painter's pixel ratio, at the given opacity. Only for use inside QGraphicsEffect::draw.
void drawWidgetPicture(QPainter* painter, QWidget* w, double opacity = 1.0);

// A fade of a widget and everything in it, safe over widgets that carry effects of their own. Its
// parent is the widget it is set on.
class FadeEffect : public QGraphicsEffect {
    Q_OBJECT
    Q_PROPERTY(double opacity READ opacity WRITE setOpacity)
  public:
    explicit FadeEffect(QObject* parent = nullptr);
    double opacity() const { return opacity_; }
    void setOpacity(double opacity);

  protected:
    void draw(QPainter* painter) override;

  private:
    double opacity_ = 1.0;
};

}  // namespace tavix::ui
