#include "guard/hosts_section.h"

#include <gtest/gtest.h>

#include "guard/guard_warning.h"
#include "guard/policy.h"
#include "platform/fake/fake_hosts_file.h"
#include "tests/support/log_capture.h"

namespace tavix::guard {
namespace {

const std::string kStart = std::string(kHostsStartMarker);
const std::string kEnd = std::string(kHostsEndMarker);

std::string Section(std::initializer_list<const char*> sites) {
    std::string s = kStart + "\n";
    for (const char* site : sites) s += std::string("0.0.0.0 ") + site + "\n0.0.0.0 www." + site + "\n";
    return s + kEnd + "\n";
}

class HostsSectionTest : public ::testing::Test {
  protected:
    testsupport::LogCapture quiet;
    platform::FakeHostsFile file;
    platform::FakeDnsCache dns;
    HostsSection hosts{file, dns};
};

TEST_F(HostsSectionTest, MarkersAreTheExactBytes) {
    EXPECT_EQ(kHostsStartMarker.size(), 54u);
    // Sizes and offsets count bytes: the dash takes three in UTF-8, so with its two blanks it
    // fills the five bytes from offset 37.
    EXPECT_EQ(kHostsStartMarker.substr(37, 5), " \xE2\x80\x94 ");
    EXPECT_EQ(kHostsEndMarker.size(), 17u);
}

TEST_F(HostsSectionTest, WritesTheSectionAndLeavesAnUnchangedFileAlone) {
    file.SetContent("# comment one\n# comment two");
    ASSERT_EQ(hosts.Write({"b.org", "a.com"}), 0);
    EXPECT_EQ(file.Content(), "# comment one\n# comment two\n" + Section({"a.com", "b.org"}));
    EXPECT_EQ(file.Writes(), 1);
    EXPECT_EQ(dns.flushes, 1);

    // The same two sites in another order make an equal set and thus the same text, so neither a
    // second write nor a second flush may follow.
    ASSERT_EQ(hosts.Write({"a.com", "b.org"}), 0);
    EXPECT_EQ(file.Writes(), 1);
    EXPECT_EQ(dns.flushes, 1);
}

TEST_F(HostsSectionTest, SectionCases) {
    struct Case {
        const char* what;
        std::string before;
        std::set<std::string> sites;
        std::string after;  // empty: no write expected
    };
    // A first write adds a line break and the section to a non-empty text as it stands, so a text
    // that ends in a break gets an empty line. Taking a section out trims the blank end, so the
    // next write joins on without that line. In the case with CR LF after the end marker, the
    // inner break is kept while the trimmed end gets a plain LF.
    const Case cases[] = {
        {"removal trims trailing blank lines and ends with one line break",
         "127.0.0.1 localhost\n\n\n" + Section({"a.com"}) + "\n \t\n",
         {},
         "127.0.0.1 localhost\n"},
        {"nothing to remove is not written", "127.0.0.1 localhost\n", {}, ""},
        {"a first write after a final line break leaves one empty line",
         "127.0.0.1 localhost\n",
         {"a.com"},
         "127.0.0.1 localhost\n\n" + Section({"a.com"})},
        {"the next rewrite drops that empty line",
         "127.0.0.1 localhost\n\n" + Section({"a.com"}),
         {"b.com"},
         "127.0.0.1 localhost\n" + Section({"b.com"})},
        {"a start marker without end takes only its own lines with it",
         "127.0.0.1 localhost\n" + kStart + "\n0.0.0.0 x.com\n0.0.0.0 www.x.com\n# user line\n10.0.0.2 nas\n",
         {"a.com"},
         "127.0.0.1 localhost\n# user line\n10.0.0.2 nas\n" + Section({"a.com"})},
        {"a lone start marker with CR LF lines and a user's own 0.0.0.0 line after a comment",
         "h1\r\n" + kStart + "\r\n0.0.0.0 x.com\r\n0.0.0.0 www.x.com\r\n# mine\r\n0.0.0.0 ads.example\r\n",
         {},
         "h1\n# mine\r\n0.0.0.0 ads.example\n"},
        {"after a lone start marker only the guard's pairs of lines go, not a user's own 0.0.0.0 lines",
         "h1\n" + kStart + "\n0.0.0.0 x.com\n0.0.0.0 www.x.com\n0.0.0.0 y.org\n0.0.0.0 www.y.org\n"
         "0.0.0.0 mine.lan\n0.0.0.0 nas\n0.0.0.0 tracker.example  # mine\n",
         {},
         "h1\n0.0.0.0 mine.lan\n0.0.0.0 nas\n0.0.0.0 tracker.example  # mine\n"},
        {"a user's line right after a lone marker stays",
         "h1\n" + kStart + "\n0.0.0.0 mine.lan\n0.0.0.0 Other.Lan\n", {}, "h1\n0.0.0.0 mine.lan\n0.0.0.0 Other.Lan\n"},
        {"a lone start marker at the very end", "h1\n" + kStart, {}, "h1\n"},
        {"of two sections the first goes and the new one is appended last",
         "h1\n" + Section({"old.com"}) + "h2\n" + Section({"second.com"}),
         {"new.com"},
         "h1\nh2\n" + Section({"second.com"}) + Section({"new.com"})},
        {"text after the section stays",
         "h1\n" + Section({"a.com"}) + "h2\n",
         {"a.com"},
         "h1\nh2\n" + Section({"a.com"})},
        {"CR LF after the end marker is taken whole",
         "h1\r\n" + kStart + "\r\n" + kEnd + "\r\nh2\r\n",
         {},
         "h1\r\nh2\n"},
        {"a lone CR after the end marker", "h1\n" + kStart + "\r" + kEnd + "\rh2", {}, "h1\nh2\n"},
        {"an empty file gets only the section", "", {"a.com"}, Section({"a.com"})},
        {"a file that is only a section becomes empty", Section({"a.com"}), {}, ""},
    };
    for (const Case& c : cases) {
        file.SetContent(c.before);
        int writes = file.Writes();
        ASSERT_EQ(hosts.Write(c.sites), 0) << c.what;
        // An empty "after" has two meanings, told apart here. Without a section to remove it means
        // no write, and the content must still equal "before". When "before" holds a section and
        // no sites are given, as in the last case, a write is expected and the file really becomes
        // empty.
        const bool expectWrite = !c.after.empty() || (ContainsHostsSection(c.before) && c.sites.empty());
        EXPECT_EQ(file.Writes(), writes + (expectWrite ? 1 : 0)) << c.what;
        EXPECT_EQ(file.Content(), expectWrite ? c.after : c.before) << c.what;
    }
}

TEST_F(HostsSectionTest, AdultListAloneGivesTwoLinesPerDomain) {
    Policy p;
    p.blockAdult = true;
    file.SetContent("127.0.0.1 localhost");
    ASSERT_EQ(hosts.Write(EffectiveSites(p)), 0);
    const std::string content = file.Content();
    std::size_t lines = 0;
    for (std::size_t at = content.find("\n0.0.0.0 "); at != std::string::npos;
         at = content.find("\n0.0.0.0 ", at + 1))
        ++lines;
    // Two lines for each of 21 domains, so a domain added to the adult list raises this number by
    // two.
    EXPECT_EQ(lines, 42u);
    EXPECT_NE(content.find("\n0.0.0.0 www.pornhub.com\n"), std::string::npos);
}

TEST_F(HostsSectionTest, UnreadableOrMissingFilesAreNeverReplaced) {
    file.SetContent("127.0.0.1 localhost\n" + Section({"a.com"}));
    file.SetReadError(EACCES);
    EXPECT_EQ(hosts.Write({"b.com"}), EACCES);
    EXPECT_EQ(hosts.Write({}), EACCES);
    // The content does hold a section but cannot be read: false means that none was seen, not that
    // none exists.
    EXPECT_FALSE(hosts.HasSection());
    EXPECT_EQ(file.Writes(), 0);
    EXPECT_EQ(dns.flushes, 0);

    // The second argument makes the file absent. Removal then has nothing to do and succeeds,
    // while blocking a site needs the file and reports ENOENT.
    platform::FakeHostsFile missing("", false);
    HostsSection none(missing, dns);
    EXPECT_EQ(none.Write({}), 0);
    EXPECT_EQ(none.Write({"a.com"}), ENOENT);
    EXPECT_EQ(missing.Writes(), 0);  // nothing is created
    EXPECT_EQ(dns.flushes, 0);
}

TEST_F(HostsSectionTest, AFailedWriteIsReportedAndNothingIsFlushed) {
    file.SetContent("127.0.0.1 localhost\n");
    file.SetWriteError(ENOSPC);
    EXPECT_EQ(hosts.Write({"a.com"}), ENOSPC);
    EXPECT_EQ(file.Content(), "127.0.0.1 localhost\n");
    EXPECT_EQ(dns.flushes, 0);
    file.SetWriteError(0);
    // The same sites again without the error: had the failed attempt counted as done, this call
    // would be skipped as unchanged.
    EXPECT_EQ(hosts.Write({"a.com"}), 0);
    EXPECT_TRUE(hosts.HasSection());
    EXPECT_EQ(hosts.Restore(), 0);
    EXPECT_FALSE(hosts.HasSection());
}

TEST_F(HostsSectionTest, AFileThatCannotBeWrittenIsAWarningOnceUntilItWorksAgain) {
    std::vector<std::string> warnings;
    SetWarningSink([](std::string_view text, void* w) { static_cast<std::vector<std::string>*>(w)->emplace_back(text); },
                   &warnings);
    file.SetContent("127.0.0.1 localhost\n");
    file.SetWriteError(EROFS);
    EXPECT_EQ(hosts.Write({"a.com"}), EROFS);
    EXPECT_EQ(hosts.Write({"b.com"}), EROFS);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "site blocking is off: the hosts file cannot be written (Read-only file system).");
    file.SetWriteError(0);
    // A write that succeeds ends the silence after the first warning, so the next failure, this
    // time in reading, is reported again.
    EXPECT_EQ(hosts.Write({"a.com"}), 0);
    file.SetReadError(ELOOP);  // a link
    EXPECT_EQ(hosts.Write({"b.com"}), ELOOP);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[1].find("cannot be read"), std::string::npos) << warnings[1];
    // Nothing to block: nothing is off.
    EXPECT_EQ(hosts.Write({}), ELOOP);
    EXPECT_EQ(warnings.size(), 2u);
    SetWarningSink(nullptr, nullptr);
}

TEST_F(HostsSectionTest, InvalidNamesNeverReachTheFile) {
    file.SetContent("h\n");
    // The second name carries a line break that would add a hosts line of its own, and the third
    // has no dot. Both are left out without an error, and the valid one is still written.
    ASSERT_EQ(hosts.Write({"ok.com", "bad name.com\n0.0.0.0 evil", "x"}), 0);
    EXPECT_EQ(file.Content(), "h\n\n" + Section({"ok.com"}));
}

}  // namespace
}  // namespace tavix::guard
