/*
 * Turns address text into 16 bytes in IPv6 form and works on those bytes for everything else:
 * matching networks, making budget keys and finding the client behind proxies. clientAddress
 * splits the forwarding header into hops, parses them from the last back and asks
 * ProxySettings::trusts after each one whether to go on. clientKeys then suits its result, since
 * both accept plain address text. Text that does not parse gives an empty optional or false, never
 * an exception.
 */
#include "server/core/client_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tavix::server {
namespace {

using Bytes = std::array<unsigned char, 16>;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// An address in its IPv6 form (IPv4 mapped); brackets and an IPv6 zone are left out.
std::optional<Bytes> parseAddress(std::string_view text) {
    // Brackets go first, then the zone, so "[fe80::1%eth0]" is read as "fe80::1".
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    if (const auto zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
    // 45 characters is the longest text form of an IPv6 address, one with a dotted IPv4 tail.
    if (text.empty() || text.size() > 45) return std::nullopt;
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string s(text);
    Bytes b{};
    in_addr v4{};
    if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        b[10] = b[11] = 0xff;
        std::memcpy(b.data() + 12, &v4, 4);
        return b;
    }
    if (::inet_pton(AF_INET6, s.c_str(), b.data()) == 1) return b;
    return std::nullopt;
}

bool isV4(const Bytes& b) {
    return std::all_of(b.begin(), b.begin() + 10, [](unsigned char c) { return c == 0; }) && b[10] == 0xff &&
           b[11] == 0xff;
}

Bytes masked(Bytes b, int prefix) {
    for (int k = 0; k < 16; ++k) {
        // The bits of byte k that the prefix covers. With prefix 20, bytes 0 and 1 keep 8 bits,
        // byte 2 keeps 4 (0xff00 >> 4 is 0xff0, cut to 0xf0) and the rest keep none (0xff00, cut
        // to 0).
        const int keep = std::clamp(prefix - 8 * k, 0, 8);
        b[static_cast<std::size_t>(k)] &= static_cast<unsigned char>(0xff00 >> keep);
    }
    return b;
}

std::string format(const Bytes& b) {
    char out[INET6_ADDRSTRLEN] = {};
    if (isV4(b)) {
        ::inet_ntop(AF_INET, b.data() + 12, out, sizeof out);
    } else {
        ::inet_ntop(AF_INET6, b.data(), out, sizeof out);
    }
    return out;
}

// A hop of a forwarding header: an address, perhaps with a port ("192.0.2.1:443", "[2001:db8::1]:443").
std::optional<Bytes> parseHop(std::string_view node) {
    node = trim(node);
    if (!node.empty() && node.front() == '[') {
        const auto close = node.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // Whatever follows the bracket, such as a port, is dropped unread.
        return parseAddress(node.substr(0, close + 1));
    }
    // Exactly one colon means IPv4 with a port; a bare IPv6 address has at least two and must stay
    // whole.
    if (std::count(node.begin(), node.end(), ':') == 1) node = node.substr(0, node.find(':'));
    return parseAddress(node);
}

// Splits on the separator outside quoted strings.
std::vector<std::string_view> splitOutsideQuotes(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    bool quoted = false, escaped = false;
    std::size_t start = 0;
    for (std::size_t k = 0; k < s.size(); ++k) {
        const char ch = s[k];
        if (escaped) {
            escaped = false;
        } else if (quoted && ch == '\\') {
            escaped = true;
        } else if (ch == '"') {
            quoted = !quoted;
        } else if (!quoted && ch == separator) {
            parts.push_back(s.substr(start, k - start));
            start = k + 1;
        }
    }
    parts.push_back(s.substr(start));
    return parts;
}

// The "for" node of one element of a Forwarded header (RFC 7239), unquoted.
std::optional<std::string> forwardedFor(std::string_view element) {
    for (std::string_view pair : splitOutsideQuotes(element, ';')) {
        pair = trim(pair);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key(trim(pair.substr(0, eq)));
        // Parameter names in this header are case-insensitive.
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        if (key != "for") continue;
        std::string_view value = trim(pair.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            std::string out;
            for (std::size_t k = 1; k + 1 < value.size(); ++k) {
                // A backslash stands for the character after it, unless that is the closing quote.
                if (value[k] == '\\' && k + 2 < value.size()) ++k;
                out += value[k];
            }
            return out;
        }
        return std::string(value);
    }
    return std::nullopt;
}

}  // namespace

std::optional<Network> Network::parse(std::string_view text) {
    text = trim(text);
    const auto slash = text.find('/');
    const std::string_view address = text.substr(0, slash);
    auto bytes = parseAddress(address);
    if (!bytes) return std::nullopt;
    const bool v4 = address.find(':') == std::string_view::npos;
    int prefix = v4 ? 32 : 128;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        // Digits only, so no sign gets through, and at most three, so stoi cannot overflow.
        if (digits.empty() || digits.size() > 3 ||
            !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
            return std::nullopt;
        prefix = std::stoi(std::string(digits));
        if (prefix > (v4 ? 32 : 128)) return std::nullopt;
    }
    Network n;
    n.prefix = v4 ? 96 + prefix : prefix;
    n.bytes = masked(*bytes, n.prefix);
    return n;
}

bool Network::contains(std::string_view address) const {
    auto b = parseAddress(address);
    return b && masked(*b, prefix) == bytes;
}

ClientKeys clientKeys(std::string_view remote) {
    auto b = parseAddress(remote);
    // Text that is no address is still counted, under itself for both keys.
    if (!b) return {std::string(remote), std::string(remote)};
    if (isV4(*b)) return {format(*b), format(masked(*b, 96 + 24)) + "/24"};
    // 2001:db8:1:2::5 gives "2001:db8:1:2::/64" and "2001:db8:1::/48".
    return {format(masked(*b, 64)) + "/64", format(masked(*b, 48)) + "/48"};
}

bool ProxySettings::trusts(std::string_view peer) const {
    return std::any_of(trusted.begin(), trusted.end(), [&](const Network& n) { return n.contains(peer); });
}

std::string clientAddress(std::string_view peer, std::optional<std::string_view> header,
                          const ProxySettings& proxies) {
    // Any peer can send the header, so it counts only when a listed proxy hands it over.
    if (!proxies.trusts(peer)) return std::string(peer);
    std::string client(peer);
    if (!header) return client;
    const std::vector<std::string_view> hops = splitOutsideQuotes(*header, ',');
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
        std::optional<Bytes> hop;
        if (proxies.header == ForwardedHeader::Forwarded) {
            if (auto node = forwardedFor(*it)) hop = parseHop(*node);
        } else {
            hop = parseHop(*it);
        }
        if (!hop) break;  // "unknown", a hidden name or no address: the proxy that wrote it is all we know
        client = format(*hop);
        if (!proxies.trusts(client)) break;
    }
    return client;
}

}  // namespace tavix::server
