// Widget tests need one QApplication; the offscreen platform unless the environment names another.
#include <gtest/gtest.h>

#include <QApplication>

#include "engine/ui/fonts.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    tavix::ui::FontSet::ensureLoaded();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
