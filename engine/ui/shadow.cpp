#include "engine/ui/shadow.h"

#include "engine/ui/fade_effect.h"

#include <QCache>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QWidget>
#include <algorithm>
#include <cmath>

namespace tavix::ui {

namespace {

double sigmaOf(double blur) {
    return blur > 0 ? blur * 0.57735 + 0.5 : 0;
}

// One horizontal and one vertical box blur pass over an 8-bit alpha image.
void boxBlur(QImage& img, int radius) {
    if (radius < 1) return;
    const int w = img.width(), h = img.height();
    std::vector<uint8_t> tmp(std::max(w, h));
    const int window = 2 * radius + 1;
    for (int y = 0; y < h; ++y) {
        uint8_t* row = img.scanLine(y);
        int sum = 0;
        for (int i = -radius - 1; i < radius; ++i) sum += (i >= 0 && i < w) ? row[i] : 0;
        for (int x = 0; x < w; ++x) {
            const int add = x + radius, sub = x - radius - 1;
            sum += (add < w ? row[add] : 0) - (sub >= 0 ? row[sub] : 0);
            tmp[x] = static_cast<uint8_t>(sum / window);
        }
        std::copy(tmp.begin(), tmp.begin() + w, row);
    }
    for (int x = 0; x < w; ++x) {
        int sum = 0;
        for (int i = -radius - 1; i < radius; ++i) sum += (i >= 0 && i < h) ? img.scanLine(i)[x] : 0;
        for (int y = 0; y < h; ++y) {
            const int add = y + radius, sub = y - radius - 1;
            sum += (add < h ? img.scanLine(add)[x] : 0) - (sub >= 0 ? img.scanLine(sub)[x] : 0);
            tmp[y] = static_cast<uint8_t>(sum / window);
        }
        for (int y = 0; y < h; ++y) img.scanLine(y)[x] = tmp[y];
    }
}

QImage shadowImage(const QSizeF& size, double radius, const BoxShadow& s, QPointF* origin) {
    const double sigma = sigmaOf(s.blur);
    const double margin = std::ceil(sigma * 3);
    const QSizeF grown(std::max(0.0, size.width() + 2 * s.spread),
                       std::max(0.0, size.height() + 2 * s.spread));
    const int w = static_cast<int>(std::ceil(grown.width() + 2 * margin));
    const int h = static_cast<int>(std::ceil(grown.height() + 2 * margin));
    *origin = QPointF(-s.spread - margin, -s.spread - margin);
    const QString key = QStringLiteral("%1x%2 r%3 b%4 s%5 c%6")
                            .arg(size.width())
                            .arg(size.height())
                            .arg(radius)
                            .arg(s.blur)
                            .arg(s.spread)
                            .arg(s.color.rgba());
    static QCache<QString, QImage> cache(256);
    if (QImage* hit = cache.object(key)) return *hit;
    if (w <= 0 || h <= 0 || w > 8192 || h > 8192) return QImage();
    QImage mask(w, h, QImage::Format_Alpha8);
    mask.fill(0);
    {
        QPainter p(&mask);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        const double r = std::max(0.0, radius + s.spread);
        p.drawRoundedRect(QRectF(margin, margin, grown.width(), grown.height()), r, r);
    }
    if (sigma > 0) {
        // Three box passes approximate a Gaussian of this sigma.
        const int box =
            std::max(1, static_cast<int>(std::lround((std::sqrt(12.0 * sigma * sigma / 3 + 1) - 1) / 2)));
        for (int i = 0; i < 3; ++i) boxBlur(mask, box);
    }
    QImage out(w, h, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    {
        QPainter p(&out);
        p.fillRect(out.rect(), s.color);
        p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        p.drawImage(0, 0, mask);
    }
    cache.insert(key, new QImage(out), 1);
    return out;
}

// The shadow as a box shadow shows it, only outside its box: the box's own area (where it stands
// over the shadow, offset included) is cut out once, so painting needs no clip path.
QImage outsideShadowImage(const QSizeF& size, double radius, const BoxShadow& s, QPointF* origin) {
    const QImage whole = shadowImage(size, radius, s, origin);
    if (whole.isNull()) return whole;
    const QString key = QStringLiteral("%1x%2 r%3 b%4 s%5 c%6 o%7,%8")
                            .arg(size.width())
                            .arg(size.height())
                            .arg(radius)
                            .arg(s.blur)
                            .arg(s.spread)
                            .arg(s.color.rgba())
                            .arg(s.offset.x())
                            .arg(s.offset.y());
    static QCache<QString, QImage> cache(256);
    if (QImage* hit = cache.object(key)) return *hit;
    QImage out = whole;
    {
        QPainter p(&out);
        p.setRenderHint(QPainter::Antialiasing);
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawRoundedRect(QRectF(-origin->x() - s.offset.x(), -origin->y() - s.offset.y(), size.width(), size.height()),
                          radius, radius);
    }
    cache.insert(key, new QImage(out), 1);
    return out;
}

}  // namespace

double shadowExtent(const BoxShadow& s) {
    return std::ceil(sigmaOf(s.blur) * 3) + std::max(0.0, s.spread) +
           std::max(std::abs(s.offset.x()), std::abs(s.offset.y()));
}

void paintBoxShadow(QPainter& painter, const QRectF& shape, double radius, const BoxShadow& shadow) {
    if (shadow.color.alpha() == 0 || shape.isEmpty()) return;
    QPointF origin;
    const QImage img = shadowImage(shape.size(), radius, shadow, &origin);
    if (img.isNull()) return;
    painter.drawImage(shape.topLeft() + origin + shadow.offset, img);
}

BoxShadowEffect::BoxShadowEffect(QObject* parent) : QGraphicsEffect(parent) {}

void BoxShadowEffect::setShadows(std::vector<BoxShadow> shadows) {
    shadows_ = std::move(shadows);
    updateBoundingRect();
    update();
}

void BoxShadowEffect::setRadius(double radius) {
    radius_ = radius;
    update();
}

void BoxShadowEffect::setShapeFunction(std::function<QRectF(const QRectF&)> fn) {
    shape_ = std::move(fn);
    update();
}

QRectF BoxShadowEffect::boundingRectFor(const QRectF& rect) const {
    double e = 0;
    for (const auto& s : shadows_) e = std::max(e, shadowExtent(s));
    return rect.adjusted(-e, -e, e, e);
}

namespace {

QImage fadeTowardsClip(const QImage& img, const QRectF& at, const QRectF& clip, double fade) {
    // Alpha falls smoothly to nothing at each clip edge that cuts the image.
    const double left = clip.left() - at.left(), top = clip.top() - at.top();
    const double right = at.right() - clip.right(), bottom = at.bottom() - clip.bottom();
    if (left <= 0 && top <= 0 && right <= 0 && bottom <= 0) return img;
    QImage out = img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    auto ramp = [fade](double d) {  // d: distance inside the clip edge
        if (d <= 0) return 0.0;
        if (d >= fade) return 1.0;
        const double t = d / fade;
        return t * t * (3 - 2 * t);
    };
    const int w = out.width(), h = out.height();
    std::vector<double> colF(static_cast<size_t>(w)), rowF(static_cast<size_t>(h));
    for (int x = 0; x < w; ++x) {
        const double cx = at.left() + x + 0.5;
        double f = 1;
        if (left > 0) f *= ramp(cx - clip.left());
        if (right > 0) f *= ramp(clip.right() - cx);
        colF[static_cast<size_t>(x)] = f;
    }
    for (int y = 0; y < h; ++y) {
        const double cy = at.top() + y + 0.5;
        double f = 1;
        if (top > 0) f *= ramp(cy - clip.top());
        if (bottom > 0) f *= ramp(clip.bottom() - cy);
        rowF[static_cast<size_t>(y)] = f;
    }
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const double f = rowF[static_cast<size_t>(y)] * colF[static_cast<size_t>(x)];
            if (f >= 1) continue;
            const QRgb c = line[x];
            line[x] = qRgba(static_cast<int>(qRed(c) * f), static_cast<int>(qGreen(c) * f),
                            static_cast<int>(qBlue(c) * f), static_cast<int>(qAlpha(c) * f));
        }
    }
    return out;
}

}  // namespace

QRectF BoxShadowEffect::visibleArea() const {
    // What the ancestors of the widget leave visible, in the widget's coordinates: every widget
    // clips its children to its own rectangle.
    auto* w = qobject_cast<QWidget*>(parent());
    if (!w) return QRectF();
    QRectF area(-1e6, -1e6, 2e6, 2e6);
    for (QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
        area &= QRectF(QPointF(w->mapFrom(p, QPoint(0, 0))), QSizeF(p->size()));
        if (p->isWindow()) break;
    }
    return area;
}

void BoxShadowEffect::draw(QPainter* painter) {
    if (!painter->isActive()) return;  // a painter that could not start draws nothing
    const QRectF bounds = sourceBoundingRect(Qt::LogicalCoordinates);
    const QRectF shape = shape_ ? shape_(bounds) : bounds;
    const QRectF clip = visibleArea();
    // As a box shadow does, only outside the box: a translucent box never shows its own shadow
    // through itself as a blurred slab.
    painter->save();
    for (const auto& s : shadows_) {
        if (s.color.alpha() == 0 || shape.isEmpty()) continue;
        QPointF origin;
        const QImage img = outsideShadowImage(shape.size(), radius_, s, &origin);
        if (img.isNull()) continue;
        const QPointF at = shape.topLeft() + origin + s.offset;
        const QRectF area(at, QSizeF(img.size()));
        // Where an ancestor would cut the shadow, it fades out before the cut instead.
        if (clip.isNull() || clip.contains(area)) {
            painter->drawImage(at, img);
            continue;
        }
        // The faded image is kept while the shadow and its clip stay (a repaint of the content
        // does not fade it again).
        static QCache<QString, QImage> faded(64);
        const QString key = QStringLiteral("%1 %2,%3 %4,%5 %6,%7,%8,%9")
                                .arg(img.cacheKey())
                                .arg(area.x())
                                .arg(area.y())
                                .arg(clip.x())
                                .arg(clip.y())
                                .arg(clip.width())
                                .arg(clip.height())
                                .arg(area.width())
                                .arg(area.height());
        if (!faded.contains(key))
            faded.insert(key, new QImage(fadeTowardsClip(img, area, clip, std::max(4.0, shadowExtent(s)))),
                         1);
        painter->drawImage(at, *faded.object(key));
    }
    painter->restore();
    // Without another effect above or below it, the widget is drawn straight onto the device, and
    // only the part that needs it is painted again.
    if (!nestedInEffects(qobject_cast<QWidget*>(parent()))) {
        drawSource(painter);
        return;
    }
    // Otherwise through a fresh picture of itself (see fade_effect.h): never Qt's kept one, which
    // later plain paints would show again after it went stale.
    drawWidgetPicture(painter, qobject_cast<QWidget*>(parent()));
}

}  // namespace tavix::ui
