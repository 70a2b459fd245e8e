// One Qt application for the whole test program (offscreen): widgets, images and local sockets.
// Run as "runner_tests --grab-screen <file.png>" it saves a screenshot of $DISPLAY instead.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstring>

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--grab-screen") == 0) {
        qputenv("QT_QPA_PLATFORM", "xcb");
        int one = 1;
        QGuiApplication app(one, argv);
        QScreen* screen = QGuiApplication::primaryScreen();
        return screen && screen->grabWindow(0).save(QString::fromLocal8Bit(argv[2]), "PNG") ? 0 : 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
