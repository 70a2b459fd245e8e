/*
 * Table-driven checks of the configuration and lookup helpers that sit below the app: settings
 * read from env text, mode and level constants, the filter for apps that must not be blocked, and
 * the reduction of typed addresses to a host name. EnvConfig is reached through static calls, so
 * the settings tests share state and go through a fixture that resets it. The other groups call
 * plain functions and carry nothing from one test to the next. Most tables pair an input with its
 * exact result, and each case puts its input into the trace so that a failure names it.
 */
#include "app/utils/app_constants.h"
#include "app/utils/domain.h"
#include "app/utils/env_config.h"
#include "app/utils/never_blockable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "tests/support/temp_dir.h"

namespace tavix {
namespace {

namespace fs = std::filesystem;

// Settings loaded by one test would still be there for the next, because EnvConfig is static.
// Resetting before and after each test keeps the order of tests irrelevant and leaves nothing
// behind for other suites in the same process.
class EnvConfigTest : public ::testing::Test {
  protected:
    void SetUp() override { EnvConfig::reset(); }
    void TearDown() override { EnvConfig::reset(); }
    fs::path write(const std::string& name, const std::string& content) {
        const fs::path p = dir_ / name;
        testsupport::WriteFile(p, content);
        return p;
    }
    testsupport::TempDir tmp_{"tavix-env"};
    // Reads tmp_, so it has to stay declared below it: members are initialised in declaration
    // order, and the other way round this would call path() on a directory object that does not
    // exist yet.
    const fs::path dir_ = tmp_.path();
};

TEST_F(EnvConfigTest, BackendUrlTrimmedAndOnlyHttpsWithAHostCounts) {
    EXPECT_EQ(EnvConfig::backendUrl(), "");  // nothing loaded
    EXPECT_FALSE(EnvConfig::isBackendConfigured());
    struct Case {
        const char* text;
        const char* url;
        bool configured;
    };
    for (const auto& c : std::vector<Case>{
             {"BACKEND_URL=  https://api.example.com//  \n", "https://api.example.com", true},
             {"BACKEND_URL=https://127.0.0.1:8443/rest/", "https://127.0.0.1:8443/rest", true},
             {"BACKEND_URL=HTTPS://api.example.com", "HTTPS://api.example.com", true},
             {"BACKEND_URL=http://api.example.com", "http://api.example.com", false},
             {"BACKEND_URL=api.example.com", "api.example.com", false},
             {"BACKEND_URL=https://", "https:", false},
             {"BACKEND_URL=https:///path", "https:///path", false},
             {"BACKEND_URL=https://exa mple.com", "https://exa mple.com", false},
             {"BACKEND_URL=", "", false},
             {"OTHER=https://api.example.com", "", false},
             {"", "", false},
         }) {
        SCOPED_TRACE(c.text);
        EnvConfig::loadFromString(c.text);
        EXPECT_EQ(EnvConfig::backendUrl(), c.url);
        EXPECT_EQ(EnvConfig::isBackendConfigured(), c.configured);
    }
}

TEST_F(EnvConfigTest, FileFormsAndMissingFiles) {
    // The text mixes a byte order mark, CRLF and LF line ends, an export prefix, spaces around the
    // equals sign and a last line without a newline. The line numbers expected further down count
    // every line, comments and blanks included: "no equals sign" is the seventh and "=nokey" the
    // eighth.
    const fs::path file = write(".env",
                                "\xEF\xBB\xBF# deployment settings\r\n"
                                "\r\n"
                                "export BACKEND_URL = \"https://api.example.com/\"  \r\n"
                                "QUOTED='a # b'\n"
                                "PLAIN=value # comment\n"
                                "HASH=abc#def\n"
                                "no equals sign\n"
                                "=nokey\n"
                                "EMPTY=\n"
                                "DUP=1\nDUP=2");
    const EnvLoadResult r = EnvConfig::loadFile(file);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(EnvConfig::backendUrl(), "https://api.example.com");
    EXPECT_TRUE(EnvConfig::isBackendConfigured());
    EXPECT_EQ(EnvConfig::value("QUOTED"), "a # b");
    // A hash after a space starts a comment, while one inside a word (abc#def) or inside quotes (a
    // # b) belongs to the value.
    EXPECT_EQ(EnvConfig::value("PLAIN"), "value");
    EXPECT_EQ(EnvConfig::value("HASH"), "abc#def");
    EXPECT_EQ(EnvConfig::value("EMPTY"), "");
    // The later of two equal keys wins, which also shows that the unterminated last line is read.
    EXPECT_EQ(EnvConfig::value("DUP"), "2");
    // A key that was not loaded gives the same empty text as EMPTY=, so value() alone cannot tell
    // the two apart.
    EXPECT_EQ(EnvConfig::value("no equals sign"), "");
    EXPECT_EQ(r.badLines, (std::vector<int>{7, 8}));

    // A missing file is no failure, since running without settings is allowed. It also drops what
    // the previous load left: the URL is empty again on the next line.
    EXPECT_TRUE(EnvConfig::loadFile(dir_ / "absent.env").ok);
    EXPECT_EQ(EnvConfig::backendUrl(), "");
    EXPECT_TRUE(EnvConfig::loadFile(write("empty.env", "")).ok);
    EXPECT_FALSE(EnvConfig::isBackendConfigured());

    const EnvLoadResult folder = EnvConfig::loadFile(dir_);
    EXPECT_FALSE(folder.ok);
    EXPECT_FALSE(folder.error.empty());
    // 2 << 20 is 2,097,152 bytes on a single line. Lines that are no setting leave ok true, so the
    // failure here comes from the size and not from the content.
    const EnvLoadResult huge = EnvConfig::loadFile(write("huge.env", std::string(2 << 20, 'x')));
    EXPECT_FALSE(huge.ok);
}

// A file with lines that are no setting is told once, by line number and never by its content,
// and says when the cloud is off because of it.
TEST_F(EnvConfigTest, LinesThatAreNoSettingAreToldByNumber) {
    struct Case {
        std::string text;
        std::vector<int> badLines;
        std::string notice;
    };
    // The pieces are separate literals because a hex escape swallows every hex digit after it:
    // written in one, \xff followed by the B of BACKEND_URL would be read as a longer escape. The
    // count is the exact length, 3 + 12 + 24 + 8 + 11 = 58, and has to change together with the
    // text.
    const std::string garbage(
        "\x13\x9f\xff"
        "BACKEND_URL\x01"
        "https://api.example.com\n\xde\xad=beef\n{\"json\": 1}",
        58);
    // The notice names the first bad line and counts the others, so {1, 2, 3} gives "nor are 2
    // more lines" and {2, 3} gives "nor is 1 more line". The sentence about the cloud appears only
    // when no usable BACKEND_URL was read: the second case still has one and merely says the line
    // was skipped. In the third case the space in BACKEND URL and the hyphen in OTHER-KEY make the
    // keys invalid.
    for (const Case& c : std::vector<Case>{
             {garbage,
              {1, 2, 3},
              "data/.env, line 1, is not a KEY=value setting (nor are 2 more lines). TAVIX runs without the "
              "cloud: "
              "nothing is synced to your account."},
             {"BACKEND_URL=https://api.example.com\nSECRET sk-123\n",
              {2},
              "data/.env, line 2, is not a KEY=value setting; it was skipped."},
             {"# settings\nBACKEND URL=https://api.example.com\nOTHER-KEY=1\n",
              {2, 3},
              "data/.env, line 2, is not a KEY=value setting (nor is 1 more line). TAVIX runs without the "
              "cloud: "
              "nothing is synced to your account."},
             {"BACKEND_URL=https://api.example.com\n\n# done\n", {}, ""},
         }) {
        SCOPED_TRACE(c.text);
        const EnvLoadResult r = EnvConfig::loadFile(write(".env", c.text));
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.badLines, c.badLines);
        const std::string notice = EnvConfig::problemNotice(r, "data/.env");
        EXPECT_EQ(notice, c.notice);
        EXPECT_EQ(notice.find("sk-123"), std::string::npos) << notice;
    }
}

// Migration compares exact lower-case names and passes everything else through unchanged.
// "lenient" therefore becomes gentle and gets that text, while "Lenient" is not migrated and ends
// up with the same description as "balanced". The description lookup itself ignores case, as
// "BEAST" shows.
TEST(AppConstantsModes, MigrationAndDescriptions) {
    EXPECT_EQ(AppConstants::migrateMode("lenient"), "gentle");
    EXPECT_EQ(AppConstants::migrateMode("restrictive"), "strict");
    EXPECT_EQ(AppConstants::migrateMode("Lenient"), "Lenient");
    EXPECT_EQ(AppConstants::migrateMode("beast"), "beast");
    EXPECT_EQ(AppConstants::disciplineModeDescription("Lenient"),
              "Limits distractions while allowing scheduled breaks.");
    EXPECT_EQ(AppConstants::disciplineModeDescription("lenient"),
              "Pauses apps, but you can override it easily.");
    EXPECT_EQ(AppConstants::disciplineModeDescription("BEAST"),
              "No bypasses until your session or run ends.");
    EXPECT_EQ(AppConstants::disciplineModeDescription("restrictive"),
              "Requires effort to bypass blocked apps.");
    EXPECT_EQ(AppConstants::disciplineModeDescription("balanced"),
              "Limits distractions while allowing scheduled breaks.");
}

TEST(AppConstantsLevels, ThresholdsAndLevels) {
    struct Case {
        std::int64_t xp, level;
    };
    // Values come in pairs on both sides of a threshold: 199 and 200, 12999 and 13000, 16499 and
    // 16500. Negative XP still counts as level 1.
    for (const auto& c : std::vector<Case>{{-1, 1},
                                           {0, 1},
                                           {199, 1},
                                           {200, 2},
                                           {9999, 9},
                                           {10000, 10},
                                           {12999, 10},
                                           {13000, 11},
                                           {16499, 11},
                                           {16500, 12}}) {
        SCOPED_TRACE(c.xp);
        EXPECT_EQ(AppConstants::levelForXp(c.xp), c.level);
    }
    EXPECT_EQ(AppConstants::xpForLevel(0), 0);
    EXPECT_EQ(AppConstants::xpForLevel(1), 0);
    EXPECT_EQ(AppConstants::xpForLevel(-5), 0);
    EXPECT_EQ(AppConstants::xpForLevel(5), 1750);
    EXPECT_EQ(AppConstants::xpForLevel(11), 13000);
    EXPECT_EQ(AppConstants::xpForLevel(12), 16500);
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // A level too high for a 64-bit threshold gives the largest value instead of overflowing.
    EXPECT_EQ(AppConstants::xpForLevel(kMax), kMax);
    const std::int64_t top = AppConstants::levelForXp(kMax);
    EXPECT_LE(AppConstants::xpForLevel(top), kMax);
    EXPECT_EQ(AppConstants::xpForLevel(top + 1), kMax);  // saturated: the next level is out of reach
    // At its threshold a level is reached, and one XP below it is not: 13000 gives 11 and 12999
    // gives 10. The loop starts at 2 because level 1 begins at 0 and even -1 XP stays at level 1.
    for (std::int64_t l = 2; l < 40; ++l) {
        EXPECT_EQ(AppConstants::levelForXp(AppConstants::xpForLevel(l)), l);
        EXPECT_EQ(AppConstants::levelForXp(AppConstants::xpForLevel(l) - 1), l - 1);
    }
}

TEST(NeverBlockable, IdentifiersAndLazyFilter) {
    // Names are trimmed and compared without case. An empty or blank identifier counts as never
    // blockable too, so an entry without a usable id cannot end up blocked.
    for (const char* id : {" Explorer.EXE ", "Tavix_Guard.exe", "tavix.exe", "EpicGamesLauncher.exe", "",
                           "   ", "android", "com.android.settings.extra", "com.google.android.gms",
                           "com.vendor.inputmethod.keyboard", "svchost.exe", "com.tavixfocus.app"}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(isNeverBlockable(id));
    }
    // Executables match by whole name, so explorer2.exe is not explorer.exe, and
    // com.android.chrome shows that the com.android. prefix alone protects nothing.
    for (const char* id :
         {"chrome.exe", "steam.exe", "com.example.game", "com.android.chrome", "explorer2.exe"}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(isNeverBlockable(id));
    }

    // The entry without a packageName and the one holding a number are dropped along with
    // explorer.exe; the rest keep their order.
    const std::vector<nlohmann::ordered_json> apps = {{{"packageName", "explorer.exe"}},
                                                      {{"name", "no id"}},
                                                      {{"packageName", "steam.exe"}},
                                                      {{"packageName", 5}},
                                                      {{"packageName", "chrome.exe"}}};
    std::vector<std::string> kept;
    for (const auto& a : withoutNeverBlockable(apps)) kept.push_back(packageNameOf(a));
    EXPECT_EQ(kept, (std::vector<std::string>{"steam.exe", "chrome.exe"}));

    // A temporary list is kept alive by the view.
    std::vector<std::string> fromTemporary;
    // Before C++23 a range-for extends the life of the view only, not of the vector passed to the
    // call that made it. The view must therefore own the list, or the loop would read freed
    // elements.
    for (const auto& a : withoutNeverBlockable(std::vector<nlohmann::ordered_json>{
             {{"packageName", "dwm.exe"}}, {{"packageName", "game.exe"}}})) {
        fromTemporary.push_back(packageNameOf(a));
    }
    EXPECT_EQ(fromTemporary, std::vector<std::string>{"game.exe"});

    // Lazy: walking to the first kept element looks at no element past it.
    int looked = 0;
    // The second argument supplies the identifier and counts how often the filter asks for one.
    // Building the view asks for none; begin() tests explorer.exe, the entry without an id and
    // steam.exe, which makes 3. Dereferencing must not test again.
    auto view = withoutNeverBlockable(apps, [&looked](const nlohmann::ordered_json& a) {
        ++looked;
        return packageNameOf(a);
    });
    EXPECT_EQ(looked, 0);
    auto first = view.begin();
    EXPECT_EQ(packageNameOf(*first), "steam.exe");
    EXPECT_EQ(looked, 3);
}

TEST(NormalizeDomain, StepsIdnaAndHostNameRule) {
    struct Case {
        const char* typed;
        const char* host;
    };
    for (const auto& c : std::vector<Case>{
             {"HTTPS://www.Example.COM/path/page?q=1", "example.com"},
             {"  news.example.org  ", "news.example.org"},
             {"example.com:8080/x", "example.com"},
             {"example.com?x=1", "example.com"},
             {"www.www.example.com", "www.example.com"},
             {"a://b://example.org/x", "example.org"},
             {"localhost", ""},
             {"exa mple.com", ""},
             {"", ""},
             {"   ", ""},
             {"www.", ""},
             {"B\u00fccher.de", "xn--bcher-kva.de"},
             {"https://M\u00dcNCHEN.de/", "xn--mnchen-3ya.de"},
             {"ex_ample.com", ""},
             {"-bad.com", ""},
             {"bad-.com", ""},
             {"a..com", ""},
             {"example.com.", ""},
             {"user@example.com", ""},
             {"example.com\t", "example.com"},
             {"exa\tmple.com", ""},
             {"1.2.3.4", ""},  // an address, not a site
             {"\xff\xfe.com", ""},
         }) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(normalizeDomain(c.typed), c.host);
    }
    const std::string longLabel(64, 'a');
    // A label may have 63 characters, so 64 are refused and 63 pass.
    EXPECT_EQ(normalizeDomain(longLabel + ".com"), "");
    EXPECT_EQ(normalizeDomain(std::string(63, 'a') + ".com"), std::string(63, 'a') + ".com");
    std::string longest;
    for (int i = 0; i < 50; ++i) longest += "abcd.";
    longest += "com";  // 253 characters: the longest host name
    EXPECT_EQ(normalizeDomain(longest), longest);
    // Five more characters make 258. Each label is short, so only the limit on the whole name can
    // refuse this one.
    EXPECT_EQ(normalizeDomain("abcd." + longest), "");
}

}  // namespace
}  // namespace tavix
