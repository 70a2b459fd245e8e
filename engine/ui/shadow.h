#pragma once
// Soft shadows and glows: a blurred rounded rectangle painted outside a shape, as box shadows are
// described (colour, blur radius, spread, offset). Images are cached by size and parameters, within
// a fixed number of bytes; a large box's shadow is made from the picture of a small one (its long
// sides repeat one line), and only the part that its ancestors leave visible.
#include <QColor>
#include <QGraphicsEffect>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <functional>

class QPainter;

namespace tavix::ui {

struct BoxShadow {
    QColor color;
    double blur = 0;    // blur radius (sigma = blur x 0.57735 + 0.5)
    double spread = 0;  // grows (or, negative, shrinks) the shape before blurring
    QPointF offset;
};

// Paints the shadow of a rounded rectangle (radius may be half the height for a pill, or a circle).
void paintBoxShadow(QPainter& painter, const QRectF& shape, double radius, const BoxShadow& shadow);

// How far a shadow reaches beyond its shape on each side.
double shadowExtent(const BoxShadow& shadow);

namespace detail {
// The shadow outside its box: the part `part` of its picture, and the whole picture made at once.
QImage outsideShadowPart(const QSizeF& size, double radius, const BoxShadow& shadow, const QRect& part);
QImage outsideShadowWhole(const QSizeF& size, double radius, const BoxShadow& shadow);
// Paints the whole shadow outside its box with its picture's top left at `at`, from the small
// picture that stands for it.
void paintOutsideShadow(QPainter& painter, const QSizeF& size, double radius, const BoxShadow& shadow,
                        const QPointF& at);
// What the shadow caches hold, and the most they may hold.
std::size_t shadowCacheKiB();
std::size_t shadowCacheLimitKiB();
}  // namespace detail

// A graphics effect that paints box shadows under the widget and then the widget itself, so the
// shadow may reach outside the widget's rectangle. The shape is the widget's rectangle unless a
// shape function is given (in widget coordinates). Where an ancestor's edge would cut the shadow, it
// fades out before that edge, so it never ends in a hard line.
class BoxShadowEffect : public QGraphicsEffect {
    Q_OBJECT
  public:
    explicit BoxShadowEffect(QObject* parent = nullptr);
    void setShadows(std::vector<BoxShadow> shadows);
    void setRadius(double radius);
    void setShapeFunction(std::function<QRectF(const QRectF& bounds)> fn);
    QRectF boundingRectFor(const QRectF& rect) const override;

  protected:
    void draw(QPainter* painter) override;
    // The part of the widget's surroundings its ancestors leave visible (widget coordinates).
    QRectF visibleArea() const;

  private:
    std::vector<BoxShadow> shadows_;
    double radius_ = 0;
    std::function<QRectF(const QRectF&)> shape_;
};

}  // namespace tavix::ui
