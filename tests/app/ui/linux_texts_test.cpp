// The texts the app and the desktop program show, read from their sources: every string literal
// (adjacent literals joined) that reads as words must not tell a Linux desktop user about Windows,
// Android, a phone or tapping. Identifiers, keys and package names (one word, no spaces) are not
// texts; the few texts meant to name these things are allowed by name below.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace tavix {
namespace {

namespace fs = std::filesystem;

struct Literal {
    std::string text;
    int line = 0;
};

// String literals of one C++ source, with comments, character literals and raw strings handled and
// literals that follow each other (across white space and comments) joined into one text.
std::vector<Literal> StringLiterals(const std::string& src) {
    std::vector<Literal> out;
    bool joinable = false;  // only white space or comments since the last literal
    int line = 1;
    size_t i = 0;
    const size_t n = src.size();
    auto append = [&](std::string piece, int at) {
        if (joinable && !out.empty())
            out.back().text += piece;
        else
            out.push_back({std::move(piece), at});
        joinable = true;
    };
    auto identChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    while (i < n) {
        char c = src[i];
        if (c == '\n') {
            ++line;
            ++i;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (c == '/' && i + 1 < n && src[i + 1] == '/') {
            while (i < n && src[i] != '\n') ++i;
            continue;
        }
        if (c == '/' && i + 1 < n && src[i + 1] == '*') {
            i += 2;
            while (i + 1 < n && !(src[i] == '*' && src[i + 1] == '/')) {
                if (src[i] == '\n') ++line;
                ++i;
            }
            i += 2;
            continue;
        }
        if (c == '\'') {  // a character literal, or a digit separator inside a number
            ++i;
            while (i < n && src[i] != '\'' && src[i] != '\n') i += src[i] == '\\' ? 2 : 1;
            ++i;
            joinable = false;
            continue;
        }
        if (c == '"') {
            std::string piece;
            int at = line;
            ++i;
            while (i < n && src[i] != '"') {
                if (src[i] == '\\' && i + 1 < n) {
                    const char e = src[i + 1];
                    if (e == 'n')
                        piece += '\n';
                    else if (e == 't')
                        piece += '\t';
                    else if (e == '"' || e == '\'' || e == '\\')
                        piece += e;
                    else
                        piece += std::string{'\\', e};  // \u2014 and the like stay as written
                    i += 2;
                    continue;
                }
                if (src[i] == '\n') ++line;
                piece += src[i++];
            }
            ++i;
            append(std::move(piece), at);
            continue;
        }
        if (identChar(c)) {
            size_t start = i;
            while (i < n && identChar(src[i])) ++i;
            // A literal's own prefix (u8"..", L"..") keeps the literal joinable.
            const std::string word = src.substr(start, i - start);
            const bool quote = i < n && src[i] == '"';
            if (quote && (word == "u8" || word == "u" || word == "U" || word == "L")) continue;
            if (quote && (word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR")) {
                // R"delim( ... )delim"
                size_t open = src.find('(', i + 1);
                if (open == std::string::npos) break;
                const std::string close = ")" + src.substr(i + 1, open - i - 1) + "\"";
                size_t end = src.find(close, open + 1);
                if (end == std::string::npos) break;
                std::string body = src.substr(open + 1, end - open - 1);
                const int at = line;
                line += static_cast<int>(std::count(body.begin(), body.end(), '\n'));
                append(std::move(body), at);
                i = end + close.size();
                continue;
            }
            joinable = false;
            continue;
        }
        ++i;
        joinable = false;
    }
    return out;
}

// A text reads as words: it holds a space between letters. One-word literals are keys, names,
// file names, package names and platform tags.
bool ReadsAsWords(const std::string& text) {
    static const std::regex words(R"([A-Za-z][^\s]*\s+[^\s]*[A-Za-z])");
    return std::regex_search(text, words);
}

struct Word {
    const char* name;
    std::regex pattern;
};

const std::vector<Word>& FalseOnLinux() {
    static const std::vector<Word> words = {
        {"Windows", std::regex(R"(\bWindows\b|\bWINDOWS\b)")},
        {"Android", std::regex(R"(\bandroid\b)", std::regex::icase)},
        {"phone", std::regex(R"(\b(smart)?phones?\b)", std::regex::icase)},
        {"tap", std::regex(R"(\btap(s|ped|ping)?\b)", std::regex::icase)},
    };
    return words;
}

// Texts that are meant to name one of these words, by file and a part of the text.
struct Allowed {
    const char* file;
    const char* part;
    const char* why;
};
const Allowed kAllowed[] = {
    {"app/services/content_safety/content_safety_service.cpp", "Do not include phone numbers",
     "phone numbers are personal data others must not see"},
};

bool IsAllowed(const std::string& file, const std::string& text) {
    for (const Allowed& a : kAllowed)
        if (file == a.file && text.find(a.part) != std::string::npos) return true;
    return false;
}

struct Finding {
    std::string where;
    std::string word;
    std::string text;
};

std::vector<Finding> FalseTextsIn(const fs::path& root, const std::vector<std::string>& folders) {
    std::vector<Finding> found;
    for (const std::string& folder : folders) {
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            if (!entry.is_regular_file()) continue;
            const std::string ext = entry.path().extension().string();
            if (ext != ".cpp" && ext != ".h") continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream buf;
            buf << in.rdbuf();
            const std::string rel = fs::relative(entry.path(), root).generic_string();
            for (const Literal& lit : StringLiterals(buf.str())) {
                if (!ReadsAsWords(lit.text) || IsAllowed(rel, lit.text)) continue;
                for (const Word& w : FalseOnLinux())
                    if (std::regex_search(lit.text, w.pattern))
                        found.push_back({rel + ":" + std::to_string(lit.line), w.name, lit.text});
            }
        }
    }
    std::sort(found.begin(), found.end(),
              [](const Finding& a, const Finding& b) { return a.where < b.where; });
    return found;
}

fs::path SourceRoot() {
    const char* dir = std::getenv("TAVIX_SOURCE_DIR");
    return fs::path(dir ? dir : "");
}

TEST(LinuxTexts, ReaderJoinsLiteralsAndSkipsCommentsAndKeys) {
    const std::string src = R"src(
        // "Tap here" in a comment is no text
        auto a = QStringLiteral("Put the "
                                /* between */ "phone down.");
        char q = '"'; auto b = "windows";  auto c = u8"com.android.phone";
        auto d = R"x(Tap "twice" here)x";
        int big = 1'000'000; auto e = tr("Click " "to start");
    )src";
    std::vector<Literal> lits = StringLiterals(src);
    std::vector<std::string> texts;
    for (const Literal& l : lits) texts.push_back(l.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"Put the phone down.", "windows", "com.android.phone",
                                               "Tap \"twice\" here", "Click to start"}));
    EXPECT_EQ(lits[0].line, 3);
    EXPECT_TRUE(ReadsAsWords("Put the phone down."));
    EXPECT_FALSE(ReadsAsWords("windows"));
    EXPECT_FALSE(ReadsAsWords("com.android.phone"));
    EXPECT_FALSE(ReadsAsWords("%1 / %2"));
}

TEST(LinuxTexts, TheWordsAreFoundInATextAndNotInsideOtherWords) {
    struct Case {
        const char* text;
        bool found;
    } cases[] = {
        {"Put the phone down.", true},
        {"Tap to pick", true},
        {"Check it, or tap Resend.", true},
        {"After Android opens the settings", true},
        {"Windows device protection", true},
        {"Your phones are safe", true},
        {"Click to pick", false},
        {"The rule windows overlap", false},
        {"A tapestry of habits", false},
        {"Tapes and taps", true},
        {"Telephone booth", false},
        {"Headphones on", false},
    };
    for (const Case& c : cases) {
        bool any = false;
        for (const Word& w : FalseOnLinux()) any = any || std::regex_search(std::string(c.text), w.pattern);
        EXPECT_EQ(any, c.found) << c.text;
    }
}

TEST(LinuxTexts, NoScreenOrNoticeSpeaksOfWindowsAndroidPhonesOrTapping) {
    const fs::path root = SourceRoot();
    ASSERT_TRUE(fs::exists(root / "app" / "screens")) << root;
    std::vector<Finding> found =
        FalseTextsIn(root, {"app", "runner", "engine", "server", "guard", "platform", "common"});
    std::string report;
    for (const Finding& f : found) report += f.where + " [" + f.word + "] \"" + f.text + "\"\n";
    EXPECT_TRUE(found.empty()) << found.size() << " texts are false on Linux:\n" << report;
}

}  // namespace
}  // namespace tavix
