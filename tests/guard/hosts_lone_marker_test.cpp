// A start marker whose end marker is gone takes with it only the lines the guard writes: pairs of
// "0.0.0.0 <valid host>" and "0.0.0.0 www.<valid host>". A pair that merely looks like them (another
// address, a tab, a comment, an invalid or upper-case name, an address in place of a name) is the
// user's and stays, with everything after it.
#include <gtest/gtest.h>

#include "guard/hosts_section.h"

namespace tavix::guard {
namespace {

const std::string kStart = std::string(kHostsStartMarker);
// Five labels of 60 letters: every label is valid, the name is too long (304 characters).
const std::string kLong = std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') +
                          "." + std::string(60, 'd') + "." + std::string(60, 'e');

TEST(HostsLoneStartMarker, TakesOnlyPairsOfValidHostLines) {
    struct Case {
        const char* what;
        std::string afterMarker;  // the lines after the lone marker
        std::string kept;         // what of them stays
    };
    const Case cases[] = {
        {"valid pairs go",
         "0.0.0.0 x.com\n0.0.0.0 www.x.com\n0.0.0.0 a-b.example.org\n0.0.0.0 www.a-b.example.org\n", ""},
        {"an underscore is no host name", "0.0.0.0 bad_host.com\n0.0.0.0 www.bad_host.com\n",
         "0.0.0.0 bad_host.com\n0.0.0.0 www.bad_host.com\n"},
        {"a comment after the name", "0.0.0.0 x.com # mine\n0.0.0.0 www.x.com # mine\n",
         "0.0.0.0 x.com # mine\n0.0.0.0 www.x.com # mine\n"},
        {"another address", "127.0.0.1 x.com\n127.0.0.1 www.x.com\n",
         "127.0.0.1 x.com\n127.0.0.1 www.x.com\n"},
        {"a tab instead of the blank", "0.0.0.0\tx.com\n0.0.0.0\twww.x.com\n",
         "0.0.0.0\tx.com\n0.0.0.0\twww.x.com\n"},
        {"two blanks", "0.0.0.0  x.com\n0.0.0.0  www.x.com\n", "0.0.0.0  x.com\n0.0.0.0  www.x.com\n"},
        {"upper-case letters", "0.0.0.0 X.com\n0.0.0.0 www.X.com\n", "0.0.0.0 X.com\n0.0.0.0 www.X.com\n"},
        {"an address as the name", "0.0.0.0 10.0.0.2\n0.0.0.0 www.10.0.0.2\n",
         "0.0.0.0 10.0.0.2\n0.0.0.0 www.10.0.0.2\n"},
        {"a name without a dot", "0.0.0.0 nas\n0.0.0.0 www.nas\n", "0.0.0.0 nas\n0.0.0.0 www.nas\n"},
        {"no name at all", "0.0.0.0 \n0.0.0.0 www.\n", "0.0.0.0 \n0.0.0.0 www.\n"},
        {"a label starting with a hyphen", "0.0.0.0 -x.com\n0.0.0.0 www.-x.com\n",
         "0.0.0.0 -x.com\n0.0.0.0 www.-x.com\n"},
        {"a name over 253 characters", "0.0.0.0 " + kLong + "\n0.0.0.0 www." + kLong + "\n",
         "0.0.0.0 " + kLong + "\n0.0.0.0 www." + kLong + "\n"},
        {"the guard's pairs go up to the first look-alike, which stays with the rest",
         "0.0.0.0 y.org\n0.0.0.0 www.y.org\n0.0.0.0 bad_host.com\n0.0.0.0 www.bad_host.com\n0.0.0.0 z.net\n"
         "0.0.0.0 www.z.net\n",
         "0.0.0.0 bad_host.com\n0.0.0.0 www.bad_host.com\n0.0.0.0 z.net\n0.0.0.0 www.z.net\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = "127.0.0.1 localhost\n" + kStart + "\n" + c.afterMarker;
        std::string expected = "127.0.0.1 localhost";
        if (!c.kept.empty())
            expected += "\n" + c.kept.substr(0, c.kept.size() - 1);  // trailing break trimmed
        EXPECT_EQ(StripHostsSection(before), expected);
        // A new section for a site keeps the user's lines above it.
        const std::optional<std::string> written = BuildHostsText(before, {"new.com"});
        ASSERT_TRUE(written.has_value());
        EXPECT_EQ(written->rfind(expected + "\n", 0), 0u) << *written;
        EXPECT_NE(written->find(kStart + "\n0.0.0.0 new.com\n0.0.0.0 www.new.com\n"), std::string::npos);
    }
}

}  // namespace
}  // namespace tavix::guard
