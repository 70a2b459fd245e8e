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

// The caches hold images by their size in KiB, at most this much each: pages left behind keep
// none of their pictures beyond it, the oldest unused going first.
constexpr int kWholeCacheKiB = 2 * 1024;
constexpr int kOutsideCacheKiB = 3 * 1024;
constexpr int kPartCacheKiB = 6 * 1024;

int costKiB(const QImage& img) {
    return std::max(1, static_cast<int>(img.sizeInBytes() / 1024));
}

QCache<QString, QImage>& wholeCache() {
    static QCache<QString, QImage> cache(kWholeCacheKiB);
    return cache;
}
QCache<QString, QImage>& outsideCache() {
    static QCache<QString, QImage> cache(kOutsideCacheKiB);
    return cache;
}
QCache<QString, QImage>& partCache() {
    static QCache<QString, QImage> cache(kPartCacheKiB);
    return cache;
}

void keep(QCache<QString, QImage>& cache, const QString& key, const QImage& img) {
    const int cost = costKiB(img);
    if (cost <= cache.maxCost()) cache.insert(key, new QImage(img), cost);
}

QString shadowKey(const QSizeF& size, double radius, const BoxShadow& s) {
    return QStringLiteral("%1x%2 r%3 b%4 s%5 c%6")
        .arg(size.width())
        .arg(size.height())
        .arg(radius)
        .arg(s.blur)
        .arg(s.spread)
        .arg(s.color.rgba());
}

QImage renderShadow(const QSizeF& size, double radius, const BoxShadow& s) {
    const double sigma = sigmaOf(s.blur);
    const double margin = std::ceil(sigma * 3);
    const QSizeF grown(std::max(0.0, size.width() + 2 * s.spread),
                       std::max(0.0, size.height() + 2 * s.spread));
    const int w = static_cast<int>(std::ceil(grown.width() + 2 * margin));
    const int h = static_cast<int>(std::ceil(grown.height() + 2 * margin));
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
    return out;
}

// The size of a shape's shadow picture.
QSize shadowSize(const QSizeF& size, const BoxShadow& s) {
    const double margin = std::ceil(sigmaOf(s.blur) * 3);
    return QSize(static_cast<int>(std::ceil(std::max(0.0, size.width() + 2 * s.spread) + 2 * margin)),
                 static_cast<int>(std::ceil(std::max(0.0, size.height() + 2 * s.spread) + 2 * margin)));
}

QPointF shadowOrigin(const BoxShadow& s) {
    const double margin = std::ceil(sigmaOf(s.blur) * 3);
    return QPointF(-s.spread - margin, -s.spread - margin);
}

QImage shadowImage(const QSizeF& size, double radius, const BoxShadow& s, QPointF* origin) {
    *origin = shadowOrigin(s);
    const QString key = shadowKey(size, radius, s);
    if (QImage* hit = wholeCache().object(key)) return *hit;
    QImage out = renderShadow(size, radius, s);
    if (!out.isNull()) keep(wholeCache(), key, out);
    return out;
}

// The shadow with its box's own area (where it stands over the shadow, offset included) cut out.
QImage renderOutside(const QSizeF& size, double radius, const BoxShadow& s) {
    QImage out = renderShadow(size, radius, s);
    if (out.isNull()) return out;
    const QPointF origin = shadowOrigin(s);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawRoundedRect(
        QRectF(-origin.x() - s.offset.x(), -origin.y() - s.offset.y(), size.width(), size.height()), radius,
        radius);
    return out;
}

bool integral(double v) {
    return v == std::floor(v) && std::abs(v) < 1e6;
}

// A long side of a shadow is the same in every row (or column) between its ends: the picture of
// a shape just long enough to hold both ends and one middle line stands for any longer one. Per
// axis: the pixels kept from the start and from the end of the long picture (the line between
// them repeats).
struct Ends {
    int head = 0, tail = 0;
    bool repeats = false;  // the long picture is longer than head + 1 + tail
};

Ends endsOf(int length, double radius, const BoxShadow& s, double offset) {
    const int margin = static_cast<int>(std::ceil(sigmaOf(s.blur) * 3));
    const int corner = static_cast<int>(std::max(0.0, radius + s.spread));
    const int spread = static_cast<int>(s.spread), off = static_cast<int>(offset),
              r = static_cast<int>(radius);
    Ends e;
    e.head = std::max(2 * margin + corner + spread + 1, spread + margin - off + r + 1);
    e.tail = std::max(2 * margin + corner + spread + 1, spread + margin + off + r + 1);
    const int picture = length + 2 * spread + 2 * margin;
    e.repeats = picture > e.head + 1 + e.tail;
    return e;
}

// The picture that stands for a shadow outside its box (the whole one itself when nothing
// repeats), with the ends of each axis and the size of the whole picture.
struct Source {
    QImage image;
    Ends ex, ey;
    int w = 0, h = 0;
};

Source sourceOf(const QSizeF& size, double radius, const BoxShadow& s) {
    Source src;
    const bool exact = integral(size.width()) && integral(size.height()) && integral(radius) &&
                       integral(s.spread) && integral(s.offset.x()) && integral(s.offset.y());
    src.ex = exact ? endsOf(static_cast<int>(size.width()), radius, s, s.offset.x()) : Ends{};
    src.ey = exact ? endsOf(static_cast<int>(size.height()), radius, s, s.offset.y()) : Ends{};
    QSizeF small = size;
    const int frame = 2 * static_cast<int>(s.spread) + 2 * static_cast<int>(std::ceil(sigmaOf(s.blur) * 3));
    if (src.ex.repeats) small.setWidth(src.ex.head + 1 + src.ex.tail - frame);
    if (src.ey.repeats) small.setHeight(src.ey.head + 1 + src.ey.tail - frame);
    const QString key =
        shadowKey(small, radius, s) + QStringLiteral(" o%1,%2").arg(s.offset.x()).arg(s.offset.y());
    if (QImage* hit = outsideCache().object(key)) {
        src.image = *hit;
    } else {
        src.image = renderOutside(small, radius, s);
        if (src.image.isNull()) return src;
        keep(outsideCache(), key, src.image);
    }
    src.w = src.ex.repeats ? static_cast<int>(size.width()) + frame : src.image.width();
    src.h = src.ey.repeats ? static_cast<int>(size.height()) + frame : src.image.height();
    return src;
}

// Paints the whole shadow outside its box at `at` from its source picture: the ends as they are,
// the repeated line stretched over the long sides (a one-pixel line scaled without smoothing
// repeats it exactly), so that no picture of the whole is made or kept.
void paintFromSource(QPainter& painter, const Source& src, const QPointF& at) {
    struct Span {
        int to, from, length, fromLength;
    };
    auto spans = [](int length, const Ends& e) {
        std::vector<Span> out;
        if (!e.repeats) return std::vector<Span>{{0, 0, length, length}};
        out.push_back({0, 0, e.head, e.head});
        out.push_back({e.head, e.head, length - e.head - e.tail, 1});
        out.push_back({length - e.tail, e.head + 1, e.tail, e.tail});
        return out;
    };
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    for (const Span& y : spans(src.h, src.ey))
        for (const Span& x : spans(src.w, src.ex)) {
            if (x.length <= 0 || y.length <= 0) continue;
            painter.drawImage(QRectF(at.x() + x.to, at.y() + y.to, x.length, y.length), src.image,
                              QRectF(x.from, y.from, x.fromLength, y.fromLength));
        }
    painter.restore();
}

// The part `part` (in the coordinates of the whole picture) of the shadow outside its box; the
// whole picture is never made for a large box.
QImage outsidePart(const QSizeF& size, double radius, const BoxShadow& s, QRect part, bool* made) {
    *made = false;
    const Source src = sourceOf(size, radius, s);
    if (src.image.isNull()) return QImage();
    const QImage& source = src.image;
    const Ends& ex = src.ex;
    const Ends& ey = src.ey;
    const int w = src.w, h = src.h;
    part &= QRect(0, 0, w, h);
    if (part.isEmpty()) return QImage();
    if (!ex.repeats && !ey.repeats && part == source.rect()) return source;
    *made = true;
    auto from = [](int at, int length, const Ends& e) {
        if (!e.repeats || at < e.head) return at;
        if (at >= length - e.tail) return at - (length - e.tail) + e.head + 1;
        return e.head;
    };
    QImage out(part.size(), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < part.height(); ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(source.constScanLine(from(part.top() + y, h, ey)));
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        int x = 0;
        while (x < part.width()) {
            const int at = part.left() + x;
            const int sx = from(at, w, ex);
            // A run that maps one to one, or the repeated middle line.
            int run = 1;
            if (ex.repeats && at >= ex.head && at < w - ex.tail) {
                run = std::min(part.width() - x, w - ex.tail - at);
                std::fill(line + x, line + x + run, in[sx]);
            } else {
                const int end = !ex.repeats ? w : (at < ex.head ? ex.head : w);
                run = std::min(part.width() - x, end - at);
                std::copy(in + sx, in + sx + run, line + x);
            }
            x += run;
        }
    }
    return out;
}

}  // namespace

namespace detail {
QImage outsideShadowPart(const QSizeF& size, double radius, const BoxShadow& shadow, const QRect& part) {
    bool made = false;
    return outsidePart(size, radius, shadow, part, &made);
}
QImage outsideShadowWhole(const QSizeF& size, double radius, const BoxShadow& shadow) {
    return renderOutside(size, radius, shadow);
}
void paintOutsideShadow(QPainter& painter, const QSizeF& size, double radius, const BoxShadow& shadow,
                        const QPointF& at) {
    const Source src = sourceOf(size, radius, shadow);
    if (!src.image.isNull()) paintFromSource(painter, src, at);
}
std::size_t shadowCacheKiB() {
    return static_cast<std::size_t>(wholeCache().totalCost() + outsideCache().totalCost() +
                                    partCache().totalCost());
}
std::size_t shadowCacheLimitKiB() {
    return kWholeCacheKiB + kOutsideCacheKiB + kPartCacheKiB;
}
}  // namespace detail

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

// `img` shows the part `at` of a shadow whose whole picture covers `whole`.
QImage fadeTowardsClip(const QImage& img, const QRectF& at, const QRectF& whole, const QRectF& clip,
                       double fade) {
    // Alpha falls smoothly to nothing at each clip edge that cuts the shadow.
    const double left = clip.left() - whole.left(), top = clip.top() - whole.top();
    const double right = whole.right() - clip.right(), bottom = whole.bottom() - clip.bottom();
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
        const QSize full = shadowSize(shape.size(), s);
        if (full.isEmpty() || full.width() > 8192 || full.height() > 8192) continue;
        const QPointF at = shape.topLeft() + shadowOrigin(s) + s.offset;
        const QRectF area(at, QSizeF(full));
        // Only what the ancestors leave visible is made; where an ancestor would cut the shadow,
        // it fades out before the cut instead. The picture is kept while the shadow and its clip
        // stay (a repaint of the content does not make it again).
        const bool cut = !clip.isNull() && !clip.contains(area);
        // Whole and on whole pixels: painted from the small picture, nothing more is kept.
        if (!cut && at == at.toPoint() && painter->transform().type() <= QTransform::TxTranslate) {
            const Source src = sourceOf(shape.size(), radius_, s);
            if (src.image.isNull()) continue;
            if (src.ex.repeats || src.ey.repeats) {
                paintFromSource(*painter, src, at);
                continue;
            }
        }
        QRect part(QPoint(0, 0), full);
        if (cut) part &= (clip & area).translated(-at).toAlignedRect();
        if (part.isEmpty()) continue;
        const QPointF partAt = at + QPointF(part.topLeft());
        QString key = shadowKey(shape.size(), radius_, s) + QStringLiteral(" o%1,%2 p%3,%4,%5,%6")
                                                                .arg(s.offset.x())
                                                                .arg(s.offset.y())
                                                                .arg(part.x())
                                                                .arg(part.y())
                                                                .arg(part.width())
                                                                .arg(part.height());
        if (cut)
            key += QStringLiteral(" f%1,%2,%3,%4")
                       .arg(clip.x() - at.x())
                       .arg(clip.y() - at.y())
                       .arg(clip.width())
                       .arg(clip.height());
        if (QImage* hit = partCache().object(key)) {
            painter->drawImage(partAt, *hit);
            continue;
        }
        bool made = false;
        QImage img = outsidePart(shape.size(), radius_, s, part, &made);
        if (img.isNull()) continue;
        if (cut) {
            img = fadeTowardsClip(img, QRectF(partAt, QSizeF(img.size())), area, clip,
                                  std::max(4.0, shadowExtent(s)));
            made = true;
        }
        if (made) keep(partCache(), key, img);
        painter->drawImage(partAt, img);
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
