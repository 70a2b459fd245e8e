#include "server/store/store.h"

#include <charconv>

namespace tavix::server {

std::int64_t Cell::asInt() const {
    switch (kind) {
        case Kind::Int:
            return i;
        case Kind::Real:
            return static_cast<std::int64_t>(r);
        case Kind::Text: {
            std::int64_t v = 0;
            std::from_chars(s.data(), s.data() + s.size(), v);
            return v;
        }
        default:
            return 0;
    }
}

std::string Cell::asText() const {
    switch (kind) {
        case Kind::Int:
            return std::to_string(i);
        case Kind::Real: {
            char buf[64];
            auto res = std::to_chars(buf, buf + sizeof buf, r);
            return std::string(buf, res.ptr);
        }
        case Kind::Text:
            return s;
        default:
            return {};
    }
}

std::unique_ptr<Store> openStore(const std::string& url, int connections) {
    if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0)
        return openPostgresStore(url, connections);
    if (url.rfind("sqlite:", 0) == 0) return openSqliteStore(url.substr(7), connections);
    return openSqliteStore(url, connections);
}

}  // namespace tavix::server
