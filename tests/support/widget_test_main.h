#pragma once
// The main of a widget test program: one QApplication (the offscreen platform unless the
// environment names another) with the app's fonts, then every test.
#include <gtest/gtest.h>

#include <QApplication>

#include "engine/ui/fonts.h"

namespace tavix::testsupport {

inline int runWidgetTests(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ui::FontSet::ensureLoaded();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

}  // namespace tavix::testsupport
