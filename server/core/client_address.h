#pragma once
// Client addresses: the keys the budgets count them under, and the client behind a trusted proxy.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::server {

// An IPv4 or IPv6 network ("192.0.2.0/24", "2001:db8::/32"; an address alone is a network of one).
// IPv4 is held as IPv4-mapped IPv6, so that "::ffff:192.0.2.1" and "192.0.2.1" are the same client.
struct Network {
    std::array<unsigned char, 16> bytes{};
    int prefix = 128;  // in bits of the IPv6 form

    static std::optional<Network> parse(std::string_view text);
    bool contains(std::string_view address) const;
};

// The keys a client address is counted under: "address" is the address, or for IPv6 its /64 (what
// one machine or one home gets, and picks new addresses from at will); "network" is its IPv4 /24 or
// IPv6 /48, whose many addresses share a larger budget of their own.
struct ClientKeys {
    std::string address, network;
};
ClientKeys clientKeys(std::string_view remote);

// Which header a trusted proxy names its client in.
enum class ForwardedHeader { XForwardedFor, Forwarded };

struct ProxySettings {
    std::vector<Network> trusted;  // empty: no proxy is trusted
    ForwardedHeader header = ForwardedHeader::XForwardedFor;
    bool trusts(std::string_view peer) const;
};

// The client's address: the peer's, unless the peer is a trusted proxy. Then the forwarding header's
// hops are read from the last one (the peer's own word) back, past every trusted proxy, to the
// first hop that is none: that is the client. A hop that is no address ends the walk at the proxy
// that wrote it. Without the header the client is the proxy itself.
std::string clientAddress(std::string_view peer, std::optional<std::string_view> header,
                          const ProxySettings& proxies);

}  // namespace tavix::server
