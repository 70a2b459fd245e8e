/*
 * Paints a widget faded as a graphics effect, picking one of two routes on each draw. At full
 * opacity, with no other effect above or below, the source is drawn directly; otherwise the widget
 * is rendered into a temporary pixmap and that finished picture is faded as a whole, so
 * overlapping children do not show through one another.
 */
#include "engine/ui/fade_effect.h"

#include <QPainter>
#include <QPixmap>
#include <QWidget>
#include <algorithm>
#include <cmath>

namespace tavix::ui {

bool nestedInEffects(const QWidget* w) {
    // Null counts as nested, which sends draw() to drawWidgetPicture(), where a null widget paints
    // nothing.
    if (!w) return true;
    for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
        if (p->graphicsEffect()) return true;
    const auto children = w->findChildren<QWidget*>();
    return std::any_of(children.begin(), children.end(), [](QWidget* c) { return c->graphicsEffect(); });
}

void drawWidgetPicture(QPainter* painter, QWidget* w, double opacity) {
    if (!w || !painter->isActive() || w->width() <= 0 || w->height() <= 0 || opacity <= 0) return;
    // While its effect draws, rendering the widget paints it and its children without the effect
    // again, into a device of its own: descendants' effects open their painters there.
    const qreal dpr = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
    // Rounded up so that a fractional ratio cuts no edge: a width of 101 at 1.5 is 151.5, giving
    // 152 device pixels.
    QPixmap picture(
        QSize(static_cast<int>(std::ceil(w->width() * dpr)), static_cast<int>(std::ceil(w->height() * dpr))));
    picture.setDevicePixelRatio(dpr);
    picture.fill(Qt::transparent);
    w->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
    painter->save();
    // Multiplied into the opacity already set: 0.5 on the painter and a fade of 0.5 give 0.25.
    painter->setOpacity(painter->opacity() * std::min(1.0, opacity));
    painter->drawPixmap(QPointF(0, 0), picture);
    painter->restore();
}

FadeEffect::FadeEffect(QObject* parent) : QGraphicsEffect(parent) {}

void FadeEffect::setOpacity(double opacity) {
    opacity = std::clamp(opacity, 0.0, 1.0);
    if (opacity == opacity_) return;
    opacity_ = opacity;
    update();
}

void FadeEffect::draw(QPainter* painter) {
    if (!painter->isActive() || opacity_ <= 0) return;
    auto* w = qobject_cast<QWidget*>(parent());
    if (opacity_ >= 1 && !nestedInEffects(w)) {
        drawSource(painter);
        return;
    }
    drawWidgetPicture(painter, w, opacity_);
}

}  // namespace tavix::ui
