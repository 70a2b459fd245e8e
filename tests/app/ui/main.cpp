// Widget tests need one QApplication; the offscreen platform unless the environment names another.
// The app's focus ring follows the focus, as in the program.
#include "app/widgets/focus_ring.h"
#include "tests/support/widget_test_main.h"

int main(int argc, char** argv) {
    return tavix::testsupport::runWidgetTests(argc, argv, [] { tavix::FocusRing::install(); });
}
