// The app icon: one vector source and the renders a desktop installs from it.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cmath>

#include "app/theme/colors.h"
#include "app/widgets/brand.h"

namespace tavix {
namespace {

QString sourcePath(const QString& rel) {
    return qEnvironmentVariable("TAVIX_SOURCE_DIR") + QLatin1Char('/') + rel;
}

QImage renderSvg(const QString& path, int size) {
    QSvgRenderer r(path);
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    r.render(&p, QRectF(0, 0, size, size));
    p.end();
    return img.convertToFormat(QImage::Format_ARGB32);
}

TEST(AppIcon, EveryDesktopSizeIsARenderOfTheVectorSource) {
    const QString svg = sourcePath(QStringLiteral("assets/icons/tavix.svg"));
    ASSERT_TRUE(QSvgRenderer(svg).isValid()) << svg.toStdString();
    for (int n : {16, 24, 32, 48, 64, 128, 256, 512}) {
        SCOPED_TRACE(n);
        const QString png = sourcePath(QStringLiteral("assets/icons/hicolor/%1x%1/apps/tavix.png").arg(n));
        const QImage shipped = QImage(png).convertToFormat(QImage::Format_ARGB32);
        ASSERT_FALSE(shipped.isNull()) << png.toStdString();
        ASSERT_EQ(shipped.size(), QSize(n, n));
        // A render made from an older drawing differs: the mean channel difference stays tiny.
        const QImage fresh = renderSvg(svg, n);
        double diff = 0;
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const QRgb a = shipped.pixel(x, y), b = fresh.pixel(x, y);
                diff += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
                        std::abs(qBlue(a) - qBlue(b)) + std::abs(qAlpha(a) - qAlpha(b));
            }
        EXPECT_LT(diff / (n * n * 4.0), 2.0);
        // Rounded corners: the very corner is see-through, the centre is opaque.
        EXPECT_EQ(qAlpha(shipped.pixel(0, 0)), 0);
        EXPECT_EQ(qAlpha(shipped.pixel(n / 2, n / 2)), 255);
    }
}

TEST(BrandMark, DrawsTheAppIconFromItsVectorSource) {
    TavixBrandMark mark(48);
    mark.setImagePath(sourcePath(QStringLiteral("assets/icons/tavix.svg")));
    ASSERT_TRUE(mark.usesImage());
    mark.resize(48, 48);
    QImage shot(48, 48, QImage::Format_ARGB32);
    shot.fill(Qt::white);
    mark.render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
    // The timer ring is drawn in the accent's hues; the dark plate fills the rest.
    int accentPixels = 0, darkPixels = 0;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 48; ++x) {
            const QColor c = shot.pixelColor(x, y);
            if (c.red() > 200 && c.green() > 80 && c.green() < 170 && c.blue() < 120) ++accentPixels;
            if (c.red() < 40 && c.green() < 45 && c.blue() < 60) ++darkPixels;
        }
    EXPECT_GT(accentPixels, 150);
    EXPECT_GT(darkPixels, 600);
    // Clipped to the mark's corners: the corner pixel shows what lies beneath.
    EXPECT_EQ(shot.pixelColor(0, 0), QColor(Qt::white));
}

}  // namespace
}  // namespace tavix
