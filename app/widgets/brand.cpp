/*
 * Draws the app's mark and its word mark. The mark holds either a bitmap or an SVG renderer, set
 * by setImagePath, and paintEvent uses whichever is present, or draws a letter when neither is.
 * The word mark is a KitText with a fixed style.
 */
#include "app/widgets/brand.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>
#include <cmath>

#include "app/theme/colors.h"
#include "engine/ui/fonts.h"

namespace tavix {

// The file name is the outer loop, so the bitmap in either folder wins over the SVG. An empty
// result leads to the drawn letter.
QString TavixBrandMark::defaultImagePath() {
    // A bitmap of the app icon when one ships, else its vector source.
    const QStringList rels{QStringLiteral("assets/images/app_icon_obsidian_deep.png"),
                           QStringLiteral("assets/icons/tavix.svg")};
    QStringList dirs;
    // The application folder is known only once a QCoreApplication exists.
    if (QCoreApplication::instance())
        dirs << QCoreApplication::applicationDirPath() + QStringLiteral("/data");
    const QString bin = qEnvironmentVariable("TAVIX_BIN_DIR");
    if (!bin.isEmpty()) dirs << bin + QStringLiteral("/data");
    for (const QString& rel : rels)
        for (const QString& d : dirs) {
            const QString p = d + QLatin1Char('/') + rel;
            if (QFileInfo::exists(p)) return p;
        }
    return QString();
}

TavixBrandMark::TavixBrandMark(double size, QWidget* parent) : QWidget(parent), size_(size) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("TAVIX"));
    setImagePath(defaultImagePath());
}

void TavixBrandMark::setImagePath(const QString& path) {
    // Both are cleared first, so that at most one source is set and a failed load does not leave
    // the former image showing.
    image_ = QPixmap();
    vector_.reset();
    if (path.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive)) {
        // A shared_ptr takes its deleter here, where the type is complete, so the header can do
        // with a forward declaration. An SVG that does not load is dropped.
        auto renderer = std::make_shared<QSvgRenderer>(path);
        if (renderer->isValid()) vector_ = std::move(renderer);
    } else if (!path.isEmpty()) {
        image_ = QPixmap(path);
    }
    update();
}

QSize TavixBrandMark::sizeHint() const {
    const int s = static_cast<int>(std::round(size_));
    return QSize(s, s);
}

void TavixBrandMark::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF box(0, 0, size_, size_);
    // The corners scale with the mark: size 48 gives a radius of 10.56.
    const double radius = 0.22 * size_;
    QPainterPath clip;
    clip.addRoundedRect(box, radius, radius);
    if (vector_) {
        p.setClipPath(clip);
        vector_->render(&p, box);
        return;
    }
    if (!image_.isNull()) {
        p.setClipPath(clip);
        p.drawPixmap(box, image_, QRectF(image_.rect()));
        return;
    }
    // Without the image: a dark square with the word mark's initial.
    p.fillPath(clip, QColor::fromRgba(0xFF111923));
    // The rectangle is inset by half a pixel so that the 1-pixel line falls inside the widget
    // instead of being cut at its edge.
    p.setPen(QPen(colors::withAlpha(colors::accent(), 0.28), 1));
    p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    p.setFont(ui::FontSet::spaceGrotesk(0.64 * size_, 900));
    p.setPen(colors::accent());
    p.drawText(box, Qt::AlignCenter, QStringLiteral("T"));
}

// The style function captures size by value, because it is called after the constructor has
// returned.
TavixBrandLockup::TavixBrandLockup(double size, QWidget* parent)
    : KitText(
          QStringLiteral("TAVIX"),
          [size](const QWidget*) {
              return TextStyle{TextStyle::Family::SpaceGrotesk, size, 800, 1.5, 1.0, colors::accent()};
          },
          parent) {
    setWordWrap(false);
    // As tall as its line, so that a row centres it on its neighbours (the mark).
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

}  // namespace tavix
