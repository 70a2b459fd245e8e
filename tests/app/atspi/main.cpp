// The AT-SPI tests run in a private desktop of their own (Xvfb, a session bus, the accessibility
// bus), started before the application; a listing of the tests starts nothing.
#include <cstring>

#include "app/widgets/focus_ring.h"
#include "tests/app/atspi/atspi_session.h"
#include "tests/support/widget_test_main.h"

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    if (listing) {
        ::testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
    }
    tavix::atspitest::AtspiSession session;
    tavix::atspitest::session() = &session;
    // Without the session the tests say why they are skipped, on the offscreen platform.
    return tavix::testsupport::runWidgetTests(argc, argv, [] { tavix::FocusRing::install(); });
}
