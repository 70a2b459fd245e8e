/*
 * Scans the raw text once, byte by byte, tracking only the nesting depth and whether it is inside
 * a string, and stops at the first fault.
 */
#include "server/http/json_depth.h"

namespace tavix::server {

JsonTextFault jsonTextFault(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char ch = text[k];
        if (inString) {
            if (ch == '\\') {
                if (text.substr(k + 1, 5) == "u0000") return JsonTextFault::NulCharacter;
                // Skipping the escaped character keeps \" from ending the string and lets an
                // escaped backslash followed by u0000 pass as plain text.
                ++k;
            } else if (ch == '"') {
                inString = false;
            }
            continue;
        }
        switch (ch) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                if (++depth > limit) return JsonTextFault::TooDeep;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return JsonTextFault::None;
}

}  // namespace tavix::server
