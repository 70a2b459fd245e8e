/*
 * Text helpers that work on bytes and ignore the locale. The UTF-8 check and the JSON escaper both
 * step through their input with utf8SequenceLength, so they agree on what is well formed. The log
 * escaper decodes nothing and judges each byte alone.
 */
#include "common/text.h"

namespace tavix::text {

std::string toLowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string toUpperAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trimBlanks(std::string_view s) {
    // The range [b, e) shrinks from both ends; a text of blanks only ends with b == e and gives an
    // empty string.
    size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b])) ++b;
    while (e > b && isBlank(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

std::vector<std::string> splitNonEmpty(std::string_view s, std::string_view delimiters) {
    std::vector<std::string> out;
    size_t start = 0;
    // After a closing delimiter start equals s.size(), which substr still accepts; that piece is
    // empty and dropped. The last piece sets start past the size and ends the loop. With "," the
    // text " a,, b" gives "a" and "b".
    while (start <= s.size()) {
        size_t end = s.find_first_of(delimiters, start);
        if (end == std::string_view::npos) end = s.size();
        std::string piece = trimBlanks(s.substr(start, end - start));
        if (!piece.empty()) out.push_back(std::move(piece));
        start = end + 1;
    }
    return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view s, std::string_view suffix) {
    // The size test comes first because the unsigned subtraction would wrap for a text shorter
    // than the suffix.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
    // Past the end this gives 0, which lies outside every tail range, so a sequence cut short is
    // refused without a length check of its own.
    auto at = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    auto tail = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return at(k) >= lo && at(k) <= hi; };
    if (i >= s.size()) return 0;
    const unsigned c = at(i);
    if (c < 0x80) return 1;
    // C0 and C1 could only begin overlong forms, and 80 to BF are continuation bytes; as a first
    // byte they all fall through to the final 0.
    if (c >= 0xC2 && c <= 0xDF) return tail(i + 1) ? 2 : 0;
    // Unicode's table of well-formed sequences: no overlong forms, no surrogates, nothing past U+10FFFF.
    if (c >= 0xE0 && c <= 0xEF) {
        // E0 followed by less than A0 would encode a value below U+0800, and ED followed by A0 or
        // more a surrogate.
        const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return tail(i + 1, lo, hi) && tail(i + 2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        // F0 followed by less than 90 would be overlong, and F4 followed by 90 would be U+110000.
        const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return tail(i + 1, lo, hi) && tail(i + 2) && tail(i + 3) ? 4 : 0;
    }
    return 0;
}

bool isValidUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8SequenceLength(s, i);
        // Since i is inside the text here, 0 can only mean an ill-formed sequence; stopping also
        // keeps the loop from standing still.
        if (n == 0) return false;
        i += n;
    }
    return true;
}

bool appendJsonEscaped(std::string& out, std::string_view text, BadUtf8 bad) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t k = 0;
    while (k < text.size()) {
        // A run that needs no escaping goes in at once.
        const std::size_t plain = k;
        while (k < text.size()) {
            const auto c = static_cast<unsigned char>(text[k]);
            if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
            ++k;
        }
        out.append(text.data() + plain, k - plain);
        if (k == text.size()) break;
        const auto c = static_cast<unsigned char>(text[k]);
        if (c >= 0x80) {
            const std::size_t n = utf8SequenceLength(text, k);
            if (n > 0) {
                out.append(text.data() + k, n);
                k += n;
                continue;
            }
            if (bad == BadUtf8::Refuse) return false;
            // Each bad byte is replaced on its own: a text ending in E2 82, cut before its third
            // byte, gets two U+FFFD.
            out += "\xEF\xBF\xBD";
            ++k;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                // Only control bytes below 0x20 get here, so two fixed zeros and two digits are
                // enough: 0x1f gives the digits 1 and f.
                const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                out.append(escaped, sizeof escaped);
            }
        }
        ++k;
    }
    return true;
}

std::string escapeForLog(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (char ch : bytes) {
        // The limit counts characters written, not bytes read: 16 bytes of 0xff already fill 64,
        // and a 17th brings the dots.
        if (out.size() >= 64) {
            out += "...";
            break;
        }
        unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace tavix::text
