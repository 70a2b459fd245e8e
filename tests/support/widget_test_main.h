#pragma once
// The main of a widget test program: one QApplication (the offscreen platform unless the
// environment names another) with the app's fonts, keys and accessibility, then every test.
#include <gtest/gtest.h>

#include <QApplication>

#include "engine/ui/accessibility.h"
#include "engine/ui/fonts.h"
#include "engine/ui/key_activation.h"

namespace tavix::testsupport {

// `setUp` runs once the application exists, before the tests.
inline int runWidgetTests(int argc, char** argv, void (*setUp)() = nullptr) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ui::FontSet::ensureLoaded();
    ui::installKeyActivation();
    ui::installAccessibility();
    if (setUp) setUp();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

}  // namespace tavix::testsupport
