#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QWidget>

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

QStringList& capturedWarnings() {
    static QStringList list;
    return list;
}

void captureWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg) capturedWarnings() << message;
}

// A card with a shadow that holds a smaller card with a shadow of its own, painted the way the
// window paints itself on screen (not through grab()).
TEST(BoxShadowEffect, NestedShadowsPaintOnScreenWithoutPainterClashes) {
    QWidget window;
    window.resize(300, 240);
    window.setAutoFillBackground(true);
    QPalette pal = window.palette();
    pal.setColor(QPalette::Window, Qt::white);
    window.setPalette(pal);

    auto* outer = new Box(QColor(200, 200, 200), &window);
    outer->setGeometry(40, 30, 220, 180);
    auto* outerShadow = new BoxShadowEffect(outer);
    outerShadow->setShadows({BoxShadow{QColor(0, 0, 0, 30), 12, 0, QPointF(0, 6)}});
    outer->setGraphicsEffect(outerShadow);

    auto* inner = new Box(QColor(0, 0, 255), outer);
    inner->setGeometry(20, 20, 100, 60);
    auto* innerShadow = new BoxShadowEffect(inner);
    // Sharp and solid, so its pixels are easy to find: 10 pixels of red under the inner box.
    innerShadow->setShadows({BoxShadow{QColor(255, 0, 0), 0, 0, QPointF(0, 10)}});
    inner->setGraphicsEffect(innerShadow);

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

}  // namespace
}  // namespace tavix::ui
