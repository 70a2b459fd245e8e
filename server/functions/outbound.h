#pragma once
// Requests this server makes to outside services (a language model, a push provider): JSON over
// HTTPS with verified TLS (plain HTTP only to the loopback host), no redirects, a time limit, and a
// bearer key that never appears in an error text.
#include <string>

namespace tavix::server {

struct OutboundReply {
    long status = 0;
    std::string body;
};

// https:// anywhere, or http:// to 127.0.0.1, localhost or [::1].
bool allowedOutboundUrl(const std::string& url);

// POSTs the JSON text; throws std::runtime_error on a refused address, a transport failure (an
// untrusted certificate among them) or the time limit. A reply body larger than 1 MiB is a failure.
// caFile: the CA certificates to trust instead of the system's (empty: the system's).
OutboundReply postJson(const std::string& url, const std::string& bearerKey, const std::string& json,
                       int timeoutMs, const std::string& caFile = "");

}  // namespace tavix::server
