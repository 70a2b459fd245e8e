/*
 * Checks the pure functions beneath the store: reading policy text into a Policy, writing it back,
 * and deciding whether a program is blocked at a given moment. Most tests are tables of input and
 * expected result, and the time of day is passed in as an argument, so no clock or file is
 * involved. The reader drops bad items one by one instead of failing, and each kind of key has its
 * own way of treating repeated or unreadable lines.
 */
#include "guard/policy.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "guard/guard_text.h"
#include "tests/support/log_capture.h"

namespace tavix::guard {
namespace {

// Keeps the "dropped" lines of the reader out of the test output and lets tests look at them.
using testsupport::LogCapture;

TEST(PolicyText, FlagsAreExactAndKeysCaseSensitive) {
    LogCapture quiet;
    struct Case {
        const char* text;
        bool enabled;
        bool blockAdult;
    };
    // Only the exact values "1" and "true" switch a flag on, so a stray blank or a capital letter
    // means off. In the last row the first line has no equals sign and the second has an empty
    // key, so neither sets anything.
    const Case cases[] = {
        {"enabled=1\nblock_adult=1\n", true, true},
        {"enabled=true\nblock_adult=true\n", true, true},
        {"enabled=TRUE\nblock_adult=True\n", false, false},
        {"enabled= 1\nblock_adult=1 \n", false, false},
        {"Enabled=1\nBlock_adult=1\n", false, false},
        {"enabled=1\r\nblock_adult=1\r\n", true, true},  // one trailing CR is dropped
        {"enabled=1\nenabled=0\n", false, false},        // a later line wins
        {"enabled\n=1\n", false, false},
    };
    for (const Case& c : cases) {
        Policy p = ParsePolicyText(c.text, PolicySource::Pushed);
        EXPECT_EQ(p.enabled, c.enabled) << c.text;
        EXPECT_EQ(p.blockAdult, c.blockAdult) << c.text;
    }
}

TEST(PolicyText, ExeNamesAreReducedToTheirLowerCaseFileNameAndInvalidOnesDropped) {
    LogCapture log;
    struct Case {
        const char* text;
        std::set<std::string> blocked;
    };
    // What follows the last slash or backslash is the name, so "D:\Tools\" yields nothing. Comma,
    // semicolon and colon separate parts of a rule line, and a name holding one is dropped whole,
    // not split. Repeated blocked lines add up, unlike enabled, where the later line wins. A name
    // needs no .exe ending and may hold a space.
    const Case cases[] = {
        {"blocked=C:\\Games\\Game.EXE|", {"game.exe"}},
        {"blocked=D:/Tools/Game.EXE|chat.exe", {"game.exe", "chat.exe"}},
        {"blocked=D:\\Tools\\", {}},
        {"blocked=||a.exe||", {"a.exe"}},
        {"blocked=a,b.exe|ok.exe|x;y.exe|k:v.exe", {"ok.exe"}},
        {"blocked=bad\x01.exe|\xff\xfe.exe|fine.exe", {"fine.exe"}},
        {"blocked=a.exe\nblocked=b.exe\n", {"a.exe", "b.exe"}},
        {"blocked=/opt/App Folder/My App", {"my app"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParsePolicyText(c.text, PolicySource::Pushed).blocked, c.blocked) << c.text;
    // Without this the loop below would also pass if the reader had logged nothing.
    ASSERT_FALSE(log.lines.empty());
    // Outside bytes never reach a log line raw.
    for (const auto& line : log.lines)
        for (char ch : line) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << line;
}

TEST(PolicyText, SitesAreNormalisedToValidHostNames) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"HTTPS://www.Example.COM:8080/path?q=1", "example.com"},
        {"news.org", "news.org"},
        {"ftp://files.example.org/", "files.example.org"},
        {"www.www.example.com", "www.example.com"},
        {"sub.domain.co.uk?x", "sub.domain.co.uk"},
        {"xn--mnchen-3ya.de", "xn--mnchen-3ya.de"},
        {"localhost", ""},
        {"www.com", ""},
        {"bad_site.com", ""},
        {"exa mple.com", ""},
        {" example.com", ""},
        {"m\xc3\xbcnchen.de", ""},
        {"-bad.com", ""},
        {"example.com.", ""},
        {"user@example.com", ""},
        {"a..b.com", ""},
        {"0.0.0.0", ""},
        {"http://127.0.0.1:8080/", ""},
        {"192.168.1.10", ""},
        {"[::1]", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(NormalizeSite(c.in), c.out) << c.in;

    LogCapture log;
    Policy p = ParsePolicyText("sites=Example.com|bad_site|https://www.News.org/x|\nsites=third.net\n",
                               PolicySource::Pushed);
    EXPECT_EQ(p.sites, (std::set<std::string>{"example.com", "news.org", "third.net"}));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("bad_site"), std::string::npos);
}

TEST(PolicyText, InvalidItemsOfOnePushMakeOneLogLine) {
    LogCapture log;
    std::string text = "blocked=ok.exe";
    for (int i = 0; i < 20000; ++i) text += "|bad:" + std::to_string(i) + ".exe";
    text += "\nsites=";
    for (int i = 0; i < 30000; ++i) text += "bad_" + std::to_string(i) + "|";
    // Fields are split at semicolons before apps are split at commas. The app list is therefore
    // "x|y.exe,fine.exe,no", and "pe.exe" becomes a field without a colon that is ignored. Only
    // x|y.exe is a bad name, which brings the 20000 above to 20001.
    text += "good.com\nrule=apps:x|y.exe,fine.exe,no;pe.exe\n";
    Policy p = ParsePolicyText(text, PolicySource::Pushed);
    EXPECT_EQ(p.blocked, (std::set<std::string>{"ok.exe"}));
    EXPECT_EQ(p.sites, (std::set<std::string>{"good.com"}));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("20001 exe names, 30000 sites"), std::string::npos) << log.lines[0];
    EXPECT_NE(log.lines[0].find("\"bad:0.exe\""), std::string::npos) << log.lines[0];
    // The line gives counts and a few samples, so its length must not grow with the 50001 bad
    // items.
    EXPECT_LT(log.lines[0].size(), 400u);
    // A clean text logs nothing.
    ParsePolicyText("blocked=a.exe\nsites=a.com\n", PolicySource::Pushed);
    EXPECT_EQ(log.lines.size(), 1u);
}

TEST(PolicyText, RulesAreReadFieldByFieldAndRulesWithoutAppsDropped) {
    LogCapture quiet;
    // Start and end are minutes since midnight: 1320 is 22:00 and 360 is 06:00. A start later than
    // the end is valid and means a window across midnight.
    PolicyRule r = ParsePolicyRule("days:1,3;start:1320;end:360;allowOnly:0;apps:game.exe");
    EXPECT_EQ(r.days, (std::set<std::int32_t>{1, 3}));
    EXPECT_EQ(r.start, 1320);
    EXPECT_EQ(r.end, 360);
    EXPECT_FALSE(r.allowOnly);
    EXPECT_EQ(r.apps, (std::set<std::string>{"game.exe"}));

    // Each field is read on its own, so a bad one does not spoil the rest. Of the days, x is no
    // number and 99999999999 does not fit 32 bits, so both go. "abc" leaves start at 0, while "5x"
    // gives 5 because reading stops at the first non-digit.
    r = ParsePolicyRule(
        ";;days: 2,x,9,99999999999;start:abc;end:5x;apps:A.exe,,C:\\B.EXE,bad|name;allowOnly:true;odd");
    EXPECT_EQ(r.days, (std::set<std::int32_t>{2, 9}));  // out-of-week days are kept and never match
    EXPECT_EQ(r.start, 0);
    EXPECT_EQ(r.end, 5);
    EXPECT_TRUE(r.allowOnly);
    EXPECT_EQ(r.apps, (std::set<std::string>{"a.exe", "b.exe"}));

    // A rule that names no app is dropped even when its other fields are valid. With allowOnly set
    // it would otherwise forbid every program.
    Policy p =
        ParsePolicyText("rule=days:;start:0;end:0;allowOnly:0;apps:\nrule=start:1;end:2\nrule=apps:,,,\n",
                        PolicySource::Pushed);
    EXPECT_TRUE(p.rules.empty());
    EXPECT_FALSE(IsPolicyActive(p));
    p = ParsePolicyText("enabled=1\nblocked=a.exe\nrule=apps:\n", PolicySource::Pushed);
    EXPECT_TRUE(IsPolicyActive(p));
    // Either half is enough to make a policy active: a filled blocked list with enabled=1, or a
    // rule, which works even with enabled=0. The flag with an empty list, as in the next text, is
    // not.
    p = ParsePolicyText("enabled=0\nblocked=a.exe\nrule=apps:x.exe\n", PolicySource::Pushed);
    EXPECT_TRUE(IsPolicyActive(p));
    p = ParsePolicyText("enabled=1\nblocked=\n", PolicySource::Pushed);
    EXPECT_FALSE(IsPolicyActive(p));
}

TEST(PolicyText, SuspensionKeepsTheLastReadableValue) {
    struct Case {
        const char* text;
        std::int64_t until;
    };
    // An unreadable later line keeps the earlier value instead of resetting it to 0.
    // 9223372036854775808 is one more than INT64_MAX and counts as unreadable, so 7 stays.
    // Trailing letters are ignored, as in 42xyz.
    const Case cases[] = {
        {"rules_suspended_until=5\nrules_suspended_until=abc\n", 5},
        {"rules_suspended_until=-5\n", -5},
        {"rules_suspended_until= 42xyz\n", 42},
        {"rules_suspended_until=9223372036854775807\n", INT64_MAX},
        {"rules_suspended_until=7\nrules_suspended_until=9223372036854775808\n", 7},
        {"rules_suspended_until=-9223372036854775808\n", INT64_MIN},
        {"rules_suspended_until=\n", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParsePolicyText(c.text, PolicySource::Pushed).rulesSuspendedUntil, c.until) << c.text;
}

TEST(PolicyText, OnlyTheGuardsOwnFileNamesTheOwner) {
    // An owner line in a pushed text is ignored, so a pusher cannot name the account its policy is
    // stored for. In the guard's own file the number must be complete: 1000x gives no owner at
    // all, although a suspension time would accept such a tail.
    EXPECT_FALSE(ParsePolicyText("owner_uid=0\n", PolicySource::Pushed).owner.has_value());
    EXPECT_EQ(ParsePolicyText("owner_uid=1000\n", PolicySource::File).owner, std::optional<uid_t>(1000));
    EXPECT_FALSE(ParsePolicyText("owner_uid=1000x\n", PolicySource::File).owner.has_value());
    EXPECT_FALSE(ParsePolicyText("owner_uid=-1\n", PolicySource::File).owner.has_value());
    EXPECT_FALSE(ParsePolicyText("enabled=1\n", PolicySource::File).owner.has_value());
}

TEST(PolicyText, WriterUsesTheDesktopProgramsFormatAndReadsBackTheSame) {
    const std::string text =
        "enabled=1\n"
        "blocked=game.exe|chat.exe\n"
        "rule=days:1,2,3,4,5;start:540;end:1020;allowOnly:0;apps:browser.exe,mail.exe\n"
        "rule=days:;start:0;end:0;allowOnly:1;apps:code.exe\n"
        "rules_suspended_until=-5\n"
        "sites=b.com|a.com\n"
        "block_adult=0\n";
    Policy p = ParsePolicyText(text, PolicySource::Pushed);
    // Names and sites come out sorted because they are held in sets, so b.com|a.com turns round.
    // Rules keep the order in which they were given.
    EXPECT_EQ(FormatPolicyText(p, true),
              "enabled=1\n"
              "blocked=chat.exe|game.exe\n"
              "rule=days:1,2,3,4,5;start:540;end:1020;allowOnly:0;apps:browser.exe,mail.exe\n"
              "rule=days:;start:0;end:0;allowOnly:1;apps:code.exe\n"
              "rules_suspended_until=-5\n"
              "sites=a.com|b.com\n"
              "block_adult=0\n");
    p.owner = 1234;
    const std::string stored = FormatPolicyText(p, true);
    EXPECT_TRUE(stored.ends_with("block_adult=0\nowner_uid=1234\n"));
    // The text has to be read as File here. As a pushed text it would lose the owner, and the two
    // policies would differ.
    EXPECT_EQ(ParsePolicyText(stored, PolicySource::File), p);
    EXPECT_EQ(FormatPolicyText(Policy{}, false),
              "enabled=0\nblocked=\nrules_suspended_until=0\nsites=\nblock_adult=0\n");
}

TEST(PolicyText, UnknownKeysAndLinesWithoutEqualsAreSkipped) {
    Policy p =
        ParsePolicyText("hello\n\n\nfoo=bar\nenabled=1\nblocked=a.exe=b.exe\n=x\n", PolicySource::Pushed);
    EXPECT_TRUE(p.enabled);
    EXPECT_EQ(p.blocked, (std::set<std::string>{}));  // "a.exe=b.exe" holds a forbidden character
    // Empty text is a valid policy with each field at its default. The store relies on this when
    // an empty line resets an account.
    EXPECT_EQ(ParsePolicyText("", PolicySource::Pushed), Policy{});
    EXPECT_EQ(ParsePolicyText("\n", PolicySource::Pushed), Policy{});
}

// Local time with weekday 0 = Sunday .. 6 = Saturday.
LocalTime At(int weekday0, int hour, int minute) {
    LocalTime t;
    // LocalTime counts Sunday as 7, while the rules and the enum below count it as 0. At(Sun, 1,
    // 0) therefore carries weekday 7 and has to match a rule for day 0.
    t.weekday = weekday0 == 0 ? 7 : weekday0;
    t.hour = hour;
    t.minute = minute;
    return t;
}

// The order gives each day its number in a rule's days list, from Sun = 0 to Sat = 6.
enum Day { Sun, Mon, Tue, Wed, Thu, Fri, Sat };

TEST(ShouldBlock, WindowsAcrossMidnightCountForTheDayTheyStarted) {
    Policy p =
        ParsePolicyText("rule=days:1,3;start:1320;end:360;allowOnly:0;apps:game.exe\n", PolicySource::Pushed);
    struct Case {
        LocalTime at;
        bool blocked;
    };
    // The rule runs from 22:00 to 06:00 on nights that begin on Monday or Wednesday. Tuesday 05:59
    // still belongs to Monday's window, and 06:00 is already free because the end is exclusive.
    // Monday 03:00 would belong to Sunday night, which is not listed, so it is free even though
    // Monday is.
    const Case cases[] = {
        {At(Mon, 22, 0), true}, {At(Mon, 21, 59), false}, {At(Tue, 5, 59), true},
        {At(Tue, 6, 0), false}, {At(Tue, 22, 0), false},  {At(Wed, 23, 59), true},
        {At(Thu, 0, 0), true},  {At(Mon, 3, 0), false},   {At(Thu, 22, 30), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ShouldBlockAt(p, "game.exe", 0, c.at), c.blocked)
            << c.at.weekday << " " << c.at.hour << ":" << c.at.minute;
    EXPECT_FALSE(ShouldBlockAt(p, "other.exe", 0, At(Mon, 23, 0)));

    // Saturday night runs into Sunday: yesterday of Sunday is Saturday.
    Policy sat =
        ParsePolicyText("rule=days:6;start:1380;end:120;allowOnly:0;apps:game.exe\n", PolicySource::Pushed);
    EXPECT_TRUE(ShouldBlockAt(sat, "game.exe", 0, At(Sun, 1, 0)));
    // Saturday 01:00 lies in the window that would have begun on Friday, and day 5 is not in the
    // rule.
    EXPECT_FALSE(ShouldBlockAt(sat, "game.exe", 0, At(Sat, 1, 0)));
}

TEST(ShouldBlock, DayWindowsAndWholeDays) {
    // An empty days list means each day of the week, and 540 to 1020 is 09:00 to 17:00. Equal
    // start and end mean the whole day, not an empty window, so sunday.exe is blocked from 00:00
    // to 23:59 although both values are 600.
    Policy p = ParsePolicyText(
        "rule=days:;start:540;end:1020;allowOnly:0;apps:work.exe\n"
        "rule=days:0;start:600;end:600;allowOnly:0;apps:sunday.exe\n",
        PolicySource::Pushed);
    struct Case {
        const char* name;
        LocalTime at;
        bool blocked;
    };
    const Case cases[] = {
        {"work.exe", At(Fri, 8, 59), false},   {"work.exe", At(Fri, 9, 0), true},
        {"work.exe", At(Sun, 16, 59), true},   {"work.exe", At(Sat, 17, 0), false},
        {"sunday.exe", At(Sun, 0, 0), true},   {"sunday.exe", At(Sun, 23, 59), true},
        {"sunday.exe", At(Mon, 12, 0), false},
    };
    for (const Case& c : cases) EXPECT_EQ(ShouldBlockAt(p, c.name, 0, c.at), c.blocked) << c.name;
}

TEST(ShouldBlock, AllowOnlyMarksEverythingElseAndAPlainListingWins) {
    Policy p = ParsePolicyText(
        "rule=days:;start:0;end:0;allowOnly:1;apps:code.exe\n"
        "rule=days:;start:0;end:0;allowOnly:0;apps:game.exe\n"
        "rule=days:;start:0;end:0;allowOnly:1;apps:game.exe,notes.exe\n",
        PolicySource::Pushed);
    struct Case {
        const char* name;
        bool blocked;
        bool onlyAllowOnly;
    };
    // An allow-only rule blocks whatever it does not list, and each such rule is applied
    // separately. code.exe is allowed by the first rule but missing from the third, so it is
    // blocked. The flag tells whether allow-only rules alone are behind the block: for game.exe
    // the second rule names it outright, so the flag is false.
    const Case cases[] = {
        {"game.exe", true, false},
        {"notes.exe", true, true},  // listed by one allow-only rule, not by the other
        {"code.exe", true, true},
        {"other.exe", true, true},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected value, so a call that never writes the flag fails
        // the check.
        bool flag = !c.onlyAllowOnly;
        EXPECT_EQ(ShouldBlockAt(p, c.name, 0, At(Mon, 12, 0), &flag), c.blocked) << c.name;
        EXPECT_EQ(flag, c.onlyAllowOnly) << c.name;
    }
    Policy single =
        ParsePolicyText("rule=days:;start:0;end:0;allowOnly:1;apps:code.exe\n", PolicySource::Pushed);
    bool flag = true;
    EXPECT_FALSE(ShouldBlockAt(single, "code.exe", 0, At(Mon, 12, 0), &flag));
    // The flag is written even when nothing is blocked, so a caller does not see a stale true.
    EXPECT_FALSE(flag);
}

TEST(ShouldBlock, SuspensionStopsRulesButNotTheBlockedList) {
    Policy p = ParsePolicyText(
        "enabled=1\nblocked=always.exe\nrule=days:;start:0;end:0;allowOnly:0;apps:ruled.exe\n"
        "rules_suspended_until=1000\n",
        PolicySource::Pushed);
    struct Case {
        std::int64_t now;
        const char* name;
        bool blocked;
    };
    // The suspension ends at 1000 exactly: at 999 the rule is silent, at 1000 it applies. The
    // blocked list takes no notice of it.
    const Case cases[] = {
        {999, "ruled.exe", false},
        {1000, "ruled.exe", true},
        {999, "always.exe", true},
        {5000, "ruled.exe", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ShouldBlockAt(p, c.name, c.now, At(Mon, 12, 0)), c.blocked) << c.now;

    p.enabled = false;  // the listed name is then judged by the rules alone
    EXPECT_FALSE(ShouldBlockAt(p, "always.exe", 5000, At(Mon, 12, 0)));
    p.blocked.insert("ruled.exe");
    // Both grounds for a block are out of play here: the list because enabled is false, the rule
    // because 999 is still before 1000.
    EXPECT_FALSE(ShouldBlockAt(p, "ruled.exe", 999, At(Mon, 12, 0)));
    p.rulesSuspendedUntil = -5;
    // A negative time is simply long past, so it suspends nothing, even when now is 0.
    EXPECT_TRUE(ShouldBlockAt(p, "ruled.exe", 0, At(Mon, 12, 0)));
}

TEST(ShouldBlock, AdultListAndEnforceableUsers) {
    EXPECT_EQ(AdultSiteList().size(), 21u);
    // The built-in names go into the same set as normalised ones, so each must already be in the
    // form NormalizeSite returns, or one site could appear twice.
    for (const auto& s : AdultSiteList()) EXPECT_EQ(NormalizeSite(s), s);
    Policy p;
    p.sites = {"a.com"};
    EXPECT_EQ(EffectiveSites(p).size(), 1u);
    p.blockAdult = true;
    EXPECT_EQ(EffectiveSites(p).size(), 22u);

    // Enforceable uids start at 1000, and 65534 and the largest uid_t are left out. Root is left
    // out too, which is why its pushes act on no process.
    EXPECT_FALSE(IsEnforceableUser(0));
    EXPECT_FALSE(IsEnforceableUser(999));
    EXPECT_TRUE(IsEnforceableUser(1000));
    EXPECT_FALSE(IsEnforceableUser(65534));
    EXPECT_FALSE(IsEnforceableUser(static_cast<uid_t>(-1)));
}

TEST(GuardText, SplitAndNumbers) {
    // Empty parts vanish, but blanks inside a part are kept, so "b " is not trimmed.
    EXPECT_EQ(SplitNonEmpty("|a||b |", '|'), (std::vector<std::string_view>{"a", "b "}));
    EXPECT_TRUE(SplitNonEmpty("", '|').empty());
    EXPECT_EQ(TrimBlanks(" \t\r\nx y\n"), "x y");
    EXPECT_EQ(ParseLeadingInt32("  -12abc"), -12);
    EXPECT_EQ(ParseLeadingInt32("+7"), 7);
    // One past INT32_MAX gives no value instead of a clamped or wrapped one. A sign must also
    // stand directly before its digits, so "- 1" is refused below.
    EXPECT_FALSE(ParseLeadingInt32("2147483648"));
    EXPECT_EQ(ParseLeadingInt32("-2147483648"), INT32_MIN);
    EXPECT_FALSE(ParseLeadingInt32("- 1"));
    EXPECT_FALSE(ParseLeadingInt32(""));
    // The backslash is escaped along with the newline, so text that already contains "\x0a" cannot
    // pass for an escaped newline. Long input is cut, here from 200 characters to 67.
    EXPECT_EQ(text::escapeForLog("a\nb\\"), "a\\x0ab\\x5c");
    EXPECT_EQ(text::escapeForLog(std::string(200, 'x')).size(), 67u);
}

}  // namespace
}  // namespace tavix::guard
