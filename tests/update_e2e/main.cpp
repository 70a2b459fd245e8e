// Widget tests need one QApplication; the offscreen platform unless the environment names another.
#include "tests/support/widget_test_main.h"

int main(int argc, char** argv) {
    return tavix::testsupport::runWidgetTests(argc, argv);
}
