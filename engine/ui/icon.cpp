/*
 * Draws one icon-font glyph centred in a rectangle, or a circle outline when the font is not
 * installed. IconView holds a glyph, size and colour, repaints when one is set, and passes them to
 * paintIcon.
 */
#include "engine/ui/icon.h"

#include <QPainter>
#include <cmath>

#include "engine/ui/fonts.h"

namespace tavix::ui {

void paintIcon(QPainter& painter, const QRectF& rect, IconGlyph glyph, double size, const QColor& color) {
    if (glyph.isNull() || size <= 0) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (FontSet::hasIconFont()) {
        painter.setFont(FontSet::icon(size));
        painter.setPen(color);
        // Code points above U+FFFF need two UTF-16 units, which fromUcs4 produces.
        const QString text = QString::fromUcs4(&glyph.codepoint, 1);
        painter.drawText(rect, Qt::AlignCenter, text);
    } else {
        // At size 24 the stroke is 2 px and the circle 14.4 px across; below size 12 the stroke
        // stays at 1 px.
        QPen pen(color, std::max(1.0, size / 12));
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        const double d = size * 0.6;
        painter.drawEllipse(QRectF(rect.center().x() - d / 2, rect.center().y() - d / 2, d, d));
    }
    painter.restore();
}

IconView::IconView(IconGlyph glyph, double size, QWidget* parent)
    : QWidget(parent), glyph_(glyph), size_(size) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconView::setGlyph(IconGlyph glyph) {
    glyph_ = glyph;
    update();
}

void IconView::setIconSize(double size) {
    size_ = size;
    // sizeHint depends on size_, so the layout has to ask for it again.
    updateGeometry();
    update();
}

void IconView::setColor(const QColor& color) {
    color_ = color;
    update();
}

QSize IconView::sizeHint() const {
    const int s = static_cast<int>(std::ceil(size_));
    return QSize(s, s);
}

void IconView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintIcon(p, rect(), glyph_, size_, color_);
}

}  // namespace tavix::ui
