#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/ui/fade_effect.h"
#include "engine/ui/shadow.h"

namespace tavix::ui {
namespace {

// A plain filled box.
class Box : public QWidget {
  public:
    Box(QColor fill, QWidget* parent) : QWidget(parent), fill_(fill) {}

  protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), fill_); }

  private:
    QColor fill_;
};

// A white top-level window of that size.
class WhitePage : public QWidget {
  public:
    WhitePage(int width, int height) {
        resize(width, height);
        setAutoFillBackground(true);
        QPalette pal = palette();
        pal.setColor(QPalette::Window, Qt::white);
        setPalette(pal);
    }
    // Shown, then painted the way the window paints itself on screen (not through grab()); a
    // null image when the window was never exposed.
    QImage onScreen() {
        show();
        if (!QTest::qWaitForWindowExposed(this)) return {};
        repaint();
        return screen()->grabWindow(winId()).toImage();
    }
};

void giveShadow(QWidget* box, BoxShadow shadow) {
    auto* effect = new BoxShadowEffect(box);
    effect->setShadows({shadow});
    box->setGraphicsEffect(effect);
}

QStringList& capturedWarnings() {
    static QStringList list;
    return list;
}

void captureWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg) capturedWarnings() << message;
}

// The largest difference of a channel between two pictures of one size, and where it is.
struct Difference {
    int most = 0;
    QPoint at;
};
Difference difference(const QImage& a, const QImage& b) {
    Difference d;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            const int most = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                       std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
            if (most > d.most) d = {most, QPoint(x, y)};
        }
    return d;
}

// A large box's shadow is made from a small box's picture: whole or in parts, it is the picture
// the large box's shadow has when it is made at once, for long and short sides, offsets, spreads
// and radii (a pill, a square corner), and boxes too small to repeat anything.
TEST(BoxShadow, ALargeBoxsShadowMadeFromASmallOneIsTheSameAsMadeWhole) {
    struct Case {
        QSizeF size;
        double radius;
        BoxShadow shadow;
    };
    const std::vector<Case> cases = {
        {{600, 300}, 14, {QColor(0, 0, 0, 31), 24, 0, QPointF(0, 8)}},
        {{300, 1400}, 14, {QColor(0, 0, 0, 31), 24, 0, QPointF(0, 8)}},
        {{500, 12}, 6, {QColor(40, 120, 255, 77), 10, -2, QPointF()}},
        {{420, 160}, 0, {QColor(255, 0, 0, 200), 0, 0, QPointF(5, -3)}},
        {{260, 90}, 45, {QColor(0, 0, 0, 120), 12, 3, QPointF(-4, 6)}},
        {{40, 30}, 8, {QColor(0, 0, 0, 90), 16, 0, QPointF(0, 4)}},
    };
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.size.width()) + "x" + std::to_string(c.size.height()) +
                                 " radius " + std::to_string(c.radius) + " blur " +
                                 std::to_string(c.shadow.blur);
        const QImage whole = detail::outsideShadowWhole(c.size, c.radius, c.shadow);
        ASSERT_FALSE(whole.isNull()) << what;
        const QImage made = detail::outsideShadowPart(c.size, c.radius, c.shadow, whole.rect());
        ASSERT_EQ(made.size(), whole.size()) << what;
        const Difference all = difference(made, whole);
        EXPECT_LE(all.most, 1) << what << ": differs at " << all.at.x() << "," << all.at.y();
        // A part from the middle to past the far corner, as a scroll area's view cuts it.
        const QRect part(whole.width() / 3, whole.height() / 2, whole.width(), whole.height());
        const QImage cut = detail::outsideShadowPart(c.size, c.radius, c.shadow, part);
        const QRect inside = part & whole.rect();
        ASSERT_EQ(cut.size(), inside.size()) << what;
        const Difference some = difference(cut, whole.copy(inside));
        EXPECT_LE(some.most, 1) << what << ": the part differs at " << some.at.x() << "," << some.at.y();
        // Painted in pieces from the small picture.
        QImage pieces(whole.size(), QImage::Format_ARGB32_Premultiplied);
        pieces.fill(Qt::transparent);
        {
            QPainter p(&pieces);
            p.setRenderHint(QPainter::SmoothPixmapTransform);  // the caller's hint must not blur the pieces
            detail::paintOutsideShadow(p, c.size, c.radius, c.shadow, QPointF(0, 0));
        }
        const Difference painted = difference(pieces, whole);
        EXPECT_LE(painted.most, 1) << what << ": painted in pieces, differs at " << painted.at.x() << ","
                                   << painted.at.y();
    }
}

// A large card's shadow on screen is the whole picture's, and painting it keeps no picture of
// that size.
TEST(BoxShadowEffect, ALargeCardsShadowOnScreenKeepsNoPictureOfItsSize) {
    const BoxShadow shadow{QColor(0, 0, 0, 90), 24, 0, QPointF(0, 8)};
    WhitePage window(1000, 700);
    auto* card = new Box(Qt::white, &window);
    card->setGeometry(80, 60, 800, 520);
    auto* effect = new BoxShadowEffect(card);
    effect->setShadows({shadow});
    effect->setRadius(14);
    card->setGraphicsEffect(effect);
    const std::size_t before = detail::shadowCacheKiB();
    const QImage shot = window.onScreen();
    ASSERT_FALSE(shot.isNull());
    const QImage whole = detail::outsideShadowWhole(QSizeF(800, 520), 14, shadow);
    const std::size_t wholeKiB = static_cast<std::size_t>(whole.sizeInBytes() / 1024);
    EXPECT_LT(detail::shadowCacheKiB(), before + wholeKiB / 8)
        << "kept " << detail::shadowCacheKiB() - before << " KiB; the whole picture is " << wholeKiB << " KiB";
    QImage expected(window.size(), QImage::Format_ARGB32_Premultiplied);
    expected.fill(Qt::white);
    {
        QPainter p(&expected);
        const double margin = (whole.width() - 800) / 2.0;
        p.drawImage(QPointF(80 - margin, 60 - margin + 8), whole);
        p.fillRect(QRect(80, 60, 800, 520), Qt::white);
    }
    const Difference d = difference(shot.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                                        .copy(0, 0, window.width(), window.height()),
                                    expected);
    EXPECT_LE(d.most, 2) << "differs at " << d.at.x() << "," << d.at.y();
}

// Boxes of ever new sizes (a list that grows while it loads, a page laid out again) keep no more
// pictures than the caches' bound, and the last box painted still has its shadow.
TEST(BoxShadowEffect, ShadowsOfManySizesKeepTheCachesWithinTheirBound) {
    WhitePage window(900, 700);
    auto* card = new Box(QColor(240, 240, 240), &window);
    giveShadow(card, BoxShadow{QColor(0, 0, 0, 160), 24, 0, QPointF(0, 8)});
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    for (int i = 0; i < 120; ++i) {
        card->setGeometry(60, 40, 300 + 4 * i, 200 + 3 * i);
        window.repaint();
    }
    EXPECT_LE(detail::shadowCacheKiB(), detail::shadowCacheLimitKiB());
    const QImage shot = window.screen()->grabWindow(window.winId()).toImage();
    // The last card spans y 40..596; its shadow shows under it.
    EXPECT_LT(shot.pixelColor(300, 604).red(), 250) << "the shadow under the last card";
}

// A card with a shadow that holds a smaller card with a shadow of its own, painted the way the
// window paints itself on screen (not through grab()).
TEST(BoxShadowEffect, NestedShadowsPaintOnScreenWithoutPainterClashes) {
    WhitePage window(300, 240);

    auto* outer = new Box(QColor(200, 200, 200), &window);
    outer->setGeometry(40, 30, 220, 180);
    giveShadow(outer, BoxShadow{QColor(0, 0, 0, 30), 12, 0, QPointF(0, 6)});

    auto* inner = new Box(QColor(0, 0, 255), outer);
    inner->setGeometry(20, 20, 100, 60);
    // Sharp and solid, so its pixels are easy to find: 10 pixels of red under the inner box.
    giveShadow(inner, BoxShadow{QColor(255, 0, 0), 0, 0, QPointF(0, 10)});

    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    capturedWarnings().clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureWarnings);
    window.repaint();
    const QImage shot = window.screen()->grabWindow(window.winId()).toImage();
    qInstallMessageHandler(previous);

    EXPECT_TRUE(capturedWarnings().isEmpty()) << capturedWarnings().join(QLatin1Char('\n')).toStdString();
    // Window coordinates: the inner box spans x 60..159 and y 50..109; its shadow reaches y 119.
    EXPECT_EQ(shot.pixelColor(100, 80), QColor(0, 0, 255)) << "the inner box itself";
    EXPECT_EQ(shot.pixelColor(100, 115), QColor(255, 0, 0)) << "the inner box's own shadow";
    EXPECT_EQ(shot.pixelColor(100, 150), QColor(200, 200, 200)) << "the outer box";
}

// A card whose parent ends 20 pixels under it and right at its sides: the shadow is seen under
// the card and has faded to nothing at the parent's edge, where it would otherwise be cut, and
// at the new edge when the parent shrinks.
TEST(BoxShadowEffect, AShadowFadesOutBeforeAnEdgeThatWouldCutIt) {
    WhitePage window(300, 200);
    auto* holder = new QWidget(&window);  // transparent, but it clips its children
    holder->setGeometry(50, 40, 200, 100);
    auto* card = new Box(QColor(240, 240, 240), holder);
    card->setGeometry(0, 0, 200, 80);
    giveShadow(card, BoxShadow{QColor(0, 0, 0, 160), 24, 0, QPointF(0, 8)});
    const QImage shot = window.onScreen();
    ASSERT_FALSE(shot.isNull());
    // Window coordinates: the card spans y 40..119, the holder ends at y 139.
    EXPECT_LT(shot.pixelColor(150, 124).red(), 250) << "the shadow under the card";
    for (int x : {60, 150, 240}) {
        EXPECT_GE(shot.pixelColor(x, 139).red(), 254) << "the holder's last row at x " << x;
        EXPECT_GE(shot.pixelColor(x, 138).red(), 253) << "the row above it at x " << x;
    }
    // The edge moves 10 pixels closer (y 129): the shadow has faded to nothing there too, also
    // after a repaint of the card alone.
    holder->resize(200, 90);
    window.repaint();
    card->repaint();
    const QImage moved = window.screen()->grabWindow(window.winId()).toImage();
    for (int x : {60, 150, 240})
        EXPECT_GE(moved.pixelColor(x, 129).red(), 254) << "the new last row at x " << x;
}

// A translucent card never shows its own shadow through itself: inside the card the page's white
// shows through its tint, unchanged by the shadow; just under it the shadow is there.
TEST(BoxShadowEffect, ATranslucentBoxShowsNoShadowThroughItself) {
    WhitePage window(300, 200);
    auto* card = new Box(QColor(255, 0, 0, 20), &window);
    card->setGeometry(50, 40, 200, 80);
    giveShadow(card, BoxShadow{QColor(0, 0, 0, 160), 8, 0, QPointF(0, 8)});
    const QImage shot = window.onScreen();
    ASSERT_FALSE(shot.isNull());
    const QColor inside = shot.pixelColor(150, 100);  // window coordinates: the card spans y 40..119
    EXPECT_GE(inside.green(), 230) << "shadow under the tint: " << inside.name().toStdString();
    EXPECT_EQ(inside.green(), shot.pixelColor(150, 50).green()) << "the tint is even";
    EXPECT_LT(shot.pixelColor(150, 124).red(), 250) << "the shadow under the card";
}

// A shadowed box inside a fading one, as a dialog's card inside the dialog coming in: while the fade
// runs both are painted (the card at half strength over the page) and no painter clashes; once
// the fade is over and gone, the card is painted where it is, not a picture kept from the fade.
TEST(NestedEffects, AShadowedBoxInsideAFadePaintsDuringAndAfterTheFade) {
    WhitePage window(300, 240);
    auto* outer = new Box(QColor(200, 200, 200), &window);
    outer->setGeometry(40, 30, 220, 180);
    auto* fade = new FadeEffect(outer);
    fade->setOpacity(0.5);
    outer->setGraphicsEffect(fade);
    auto* inner = new Box(QColor(0, 0, 255), outer);
    inner->setGeometry(20, 20, 100, 60);
    giveShadow(inner, BoxShadow{QColor(0, 0, 0, 40), 6, 0, QPointF(0, 4)});

    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    capturedWarnings().clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureWarnings);
    window.repaint();
    const QImage during = window.screen()->grabWindow(window.winId()).toImage();
    fade->setOpacity(1);
    window.repaint();
    const QImage opaque = window.screen()->grabWindow(window.winId()).toImage();
    outer->setGraphicsEffect(nullptr);
    window.repaint();
    const QImage after = window.screen()->grabWindow(window.winId()).toImage();
    qInstallMessageHandler(previous);

    EXPECT_TRUE(capturedWarnings().isEmpty()) << capturedWarnings().join(QLatin1Char('\n')).toStdString();
    // Window coordinates: the inner box spans x 60..159 and y 50..109.
    const QColor half = during.pixelColor(100, 80);
    EXPECT_NEAR(half.blue(), 255, 2) << half.name().toStdString();
    EXPECT_NEAR(half.red(), 127, 3) << "half of the blue box over white: " << half.name().toStdString();
    EXPECT_NEAR(during.pixelColor(220, 180).red(), 227, 3) << "half of the grey box over white";
    for (const auto& [shot, when] :
         {std::pair{opaque, "at full strength"}, std::pair{after, "after the fade"}}) {
        EXPECT_EQ(shot.pixelColor(100, 80), QColor(0, 0, 255)) << "the inner box " << when;
        EXPECT_EQ(shot.pixelColor(220, 180), QColor(200, 200, 200)) << "the outer box " << when;
        EXPECT_EQ(shot.pixelColor(20, 20), QColor(Qt::white)) << "the page " << when;
    }
}

}  // namespace
}  // namespace tavix::ui
