/*
 * Normalises user text and tests it against lists of forbidden patterns. clean settles whitespace,
 * drops control characters and limits the length; validate runs it, lowers the case and searches
 * the pattern groups, then contact details for public text. validateMany applies this to labelled
 * texts and stops at the first refusal. The compiled patterns are built once and shared by later
 * calls.
 */
#include "app/services/content_safety/content_safety_service.h"

#include <QString>

#include <regex>

namespace tavix {

namespace {

// Matches the whitespace set of ECMAScript. One UTF-16 unit is enough to decide, as these
// characters all lie below U+10000.
bool isEcmaSpace(char16_t c) {
    switch (c) {
        case u'\t':
        case u'\n':
        case u'\v':
        case u'\f':
        case u'\r':
        case u' ':
        case 0x00A0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
        case 0xFEFF:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

QString trimSpaces(const QString& s) {
    qsizetype b = 0, e = s.size();
    while (b < e && isEcmaSpace(s.at(b).unicode())) ++b;
    while (e > b && isEcmaSpace(s.at(e - 1).unicode())) --e;
    return s.mid(b, e - b);
}

// A group of patterns with one refusal text. The sentence starts with a space because validate
// puts the label directly before it: "Bio" gives "Bio cannot include ...".
struct SafetyCheck {
    std::vector<std::regex> patterns;
    const char* sentence;
};

// The patterns are written in lower case and need lowered input. The \b marks ask for whole words,
// so "stab" matches but "stable" does not. Groups are tried in order, and the first match decides
// the sentence.
const std::vector<SafetyCheck>& checks() {
    static const std::vector<SafetyCheck> list = [] {
        const auto re = [](const char* p) { return std::regex(p, std::regex::ECMAScript); };
        return std::vector<SafetyCheck>{
            {{re("\\b(nude|nudity|naked|porn|porno|xxx|onlyfans)\\b"),
              re("\\b(sexual|explicit sex|sex tape|erotic)\\b"), re("\\b(genitals?|breasts?|boobs?)\\b")},
             " cannot include nudity, sexual content, or explicit adult language."},
            {{re("\\b(murder|massacre|behead|decapitate|lynch)\\b"),
              re("\\b(stab|shoot|bomb|terrorist|terrorism)\\b"),
              re("\\b(kill yourself|hurt yourself|harm yourself)\\b"),
              re("\\b(i will kill|i will hurt|i will shoot|i will stab)\\b")},
             " cannot include graphic violence, threats, or instructions to harm people."},
            {{re("\\b(suicide|self-harm|self harm)\\b"), re("\\b(how to die|end my life|end your life)\\b")},
             " cannot include self-harm instructions or encouragement."},
            {{re("\\b(hate crime|racial slur|ethnic slur)\\b"), re("\\b(dehumanize|subhuman)\\b"),
              re("\\b(go die|you should die)\\b")},
             " cannot include hate, harassment, or dehumanizing language."},
            {{re("\\b(hack account|steal password|credit card fraud)\\b"),
              re("\\b(make a bomb|build a bomb|make poison)\\b"),
              re("\\b(sell drugs|buy drugs|drug dealer)\\b")},
             " cannot include illegal activity, fraud, or weapon-use instructions."},
        };
    }();
    return list;
}

// Finds handles of three or more characters, links, mail addresses and phone numbers. A phone
// match needs at least 9 characters from first to last digit, separators included: "555-010-000"
// matches, "2024" does not.
const std::regex& personalContactPattern() {
    static const std::regex re(
        "(@[a-z0-9_]{3,}|https?://|www\\.|[a-z0-9._%+-]+@[a-z0-9.-]+\\.[a-z]{2,}|\\+?\\d[\\d\\s().-]{7,}\\d)",
        std::regex::ECMAScript);
    return re;
}

}  // namespace

std::string ContentSafetyService::clean(std::string_view text, std::size_t maxLength) {
    const QString in = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    QString out;
    out.reserve(in.size());
    bool inSpace = false;
    for (QChar ch : in) {
        const char16_t c = ch.unicode();
        // Tested before the control filter because tab and line feed are also below 0x20: "a\tb"
        // becomes "a b", not "ab".
        if (isEcmaSpace(c)) {
            if (!inSpace) out.append(QChar(u' '));
            inSpace = true;
            continue;
        }
        inSpace = false;
        if (c <= 0x1F || c == 0x7F) continue;
        out.append(ch);
    }
    out = trimSpaces(out);
    // The limit counts UTF-16 units, not bytes. The second trim removes a space left at the cut:
    // "ab cd" with limit 3 gives "ab " and then "ab".
    if (static_cast<std::size_t>(out.size()) > maxLength)
        out = trimSpaces(out.left(static_cast<qsizetype>(maxLength)));
    return out.toStdString();
}

ContentSafetyResult ContentSafetyService::validate(std::string_view text, std::string_view label,
                                                   bool publicSurface) {
    // Cleaning first lets phrases match across line breaks, since the patterns expect one plain
    // space between words.
    const std::string cleaned = clean(text, 500);
    // Empty text passes; a caller that requires content must check that itself.
    if (cleaned.empty()) return {};
    // Lowered through QString, so letters beyond ASCII are handled too.
    const std::string lowered = QString::fromStdString(cleaned).toLower().toStdString();
    for (const SafetyCheck& check : checks()) {
        for (const std::regex& re : check.patterns) {
            if (std::regex_search(lowered, re)) return {false, std::string(label) + check.sentence};
        }
    }
    // Contact details are refused only in text that others will see.
    if (!publicSurface) return {};
    if (std::regex_search(lowered, personalContactPattern()))
        return {false, std::string(label) +
                           " is shared with others. Do not include phone numbers, emails, links, or social "
                           "handles here."};
    return {};
}

std::optional<std::string> ContentSafetyService::validateMany(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& labelledTexts,
    bool publicSurface) {
    for (const auto& [label, text] : labelledTexts) {
        // A missing text is checked as an empty one and so passes. The order of the list decides
        // which refusal is reported.
        ContentSafetyResult r = validate(text.value_or(""), label, publicSurface);
        if (!r.ok) return r.reason;
    }
    return std::nullopt;
}

}  // namespace tavix
