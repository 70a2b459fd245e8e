// One Qt application for the whole test program (offscreen): widgets, images and local sockets.
// Run as "runner_tests --grab-screen <file.png>" it saves a screenshot of $DISPLAY instead; as
// "runner_tests --x11-host" it is the enforcement side that the X11 tests drive (x11_host.cpp).
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <cstring>

namespace tavix::runner::testing {
int RunX11Host(int argc, char** argv);
}

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--x11-host") == 0) return tavix::runner::testing::RunX11Host(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--grab-screen") == 0) {
        qputenv("QT_QPA_PLATFORM", "xcb");
        int one = 1;
        QGuiApplication app(one, argv);
        QScreen* screen = QGuiApplication::primaryScreen();
        // Written beside the target and renamed, so a reader never sees half a file.
        const QString target = QString::fromLocal8Bit(argv[2]);
        const QString partial = target + ".part" + QString::number(QCoreApplication::applicationPid());
        if (!screen || !screen->grabWindow(0).save(partial, "PNG")) return 1;
        return std::rename(partial.toLocal8Bit().constData(), target.toLocal8Bit().constData()) == 0 ? 0 : 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    // Test discovery runs without the test environment; there is no display then either.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
