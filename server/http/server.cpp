// HTTPS listener and sessions: Beast over an SSL stream, one coroutine per connection, on the
// io_context of one of the I/O threads (each runs its own), which only read, parse and write. A
// connection stays on its thread, so that nothing of it wakes or waits for another. Handlers run
// on the lanes (see Lane): bounded thread pools for reads, writes and calls to outside services, so
// that nothing a handler waits for holds up other connections.
#include <utility>  // Asio's awaitable header needs it before itself with GCC 12

#include "server/http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "server/core/log.h"
#include "server/http/json_depth.h"
#include "server/http/lane_pool.h"
#include "server/http/point_reads.h"
#include "server/query/query.h"

// GCC 12 pairs the coroutine frame's class operator delete with the global operator new that Asio's
// recycling allocator calls inside the frame's operator new, and warns about a matching pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tavix::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// TLS over a socket that its connection's coroutine owns (see Server::Impl::session).
using TlsStream = ssl::stream<tcp::socket&>;
using asio::awaitable;
using asio::use_awaitable;

namespace {

const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

HttpReply errorReply(int status, const std::string& code, const std::string& message) {
    HttpReply r = HttpReply::json(status, ApiError(status, code, message).body());
    if (status == 503) r.headers.emplace_back("Retry-After", "1");
    return r;
}

// The lane of a request: as its route, procedure or function was registered; a query document by
// its action; everything else writes.
Lane laneOf(const Context& ctx, const HttpRequest& req) {
    if (auto it = ctx.routeLanes.find({req.method, req.path}); it != ctx.routeLanes.end()) return it->second;
    if (req.path == "/api/v1/db/query") {
        if (req.document && req.document->is_object())
            if (auto a = req.document->find("action"); a != req.document->end() && *a == "select")
                return Lane::Read;
        return Lane::Write;
    }
    auto named = [&](const std::string& prefix,
                     const std::map<std::string, Lane>& lanes) -> std::optional<Lane> {
        if (req.path.rfind(prefix, 0) != 0) return std::nullopt;
        auto it = lanes.find(req.path.substr(prefix.size()));
        return it == lanes.end() ? Lane::Write : it->second;
    };
    if (auto l = named("/api/v1/db/rpc/", ctx.procedureLanes)) return *l;
    if (auto l = named("/api/v1/functions/", ctx.functionLanes)) return *l;
    return Lane::Write;
}

// A log line at most every 10 s for a repeating condition, with how often it happened meanwhile.
struct Throttled {
    std::mutex mutex;
    std::chrono::steady_clock::time_point last{};
    std::uint64_t times = 0;
    // detail() is called only when a line is written.
    template <class Detail>
    void log(const std::string& event, Detail detail) {
        std::lock_guard lock(mutex);
        ++times;
        const auto now = std::chrono::steady_clock::now();
        if (last != std::chrono::steady_clock::time_point{} && now - last < std::chrono::seconds(10)) return;
        serverLog(event, {{"detail", detail()}, {"times", std::to_string(times)}});
        last = now;
        times = 0;
    }
};

// The disk (or quota) of the storage is full: nothing can be written until space is freed, which
// the server notices by itself on the next write.
HttpReply storageFull(const HttpRequest& req, const StoreError& e) {
    static Throttled logged;
    logged.log("storage_full", [&] { return req.path + ": " + e.what(); });
    HttpReply r = HttpReply::json(
        503,
        ApiError(503, "53100", "The server cannot store data now (its storage is full). Try again later.")
            .body());
    r.headers.emplace_back("Retry-After", "30");
    return r;
}

HttpReply replyOf(const ApiError& e) {
    HttpReply r = HttpReply::json(e.status(), e.body());
    if (e.retryAfter() > 0)
        r.headers.emplace_back("Retry-After", std::to_string(e.retryAfter()));
    else if (e.status() == 503)
        r.headers.emplace_back("Retry-After", "1");
    return r;
}

// Runs a handler and turns every failure into a reply; nothing escapes.
template <class Handler>
HttpReply guarded(const HttpRequest& req, Handler&& handler) {
    try {
        return handler();
    } catch (const ApiError& e) {
        return replyOf(e);
    } catch (const StoreError& e) {
        const std::string& s = e.sqlState();
        if (s == "23505") return errorReply(409, "23505", "duplicate key value violates unique constraint");
        if (s == "23502") return errorReply(400, "23502", "a required value is missing");
        if (s == "22P02" || s == "22003" || s == "22007" || s == "22008")
            return errorReply(400, s, "a value does not fit its column");
        if (s == "53100") return storageFull(req, e);
        serverLog("store_error", {{"path", req.path}, {"state", s}, {"error", e.what()}});
        // Lost links, a restart or shutdown, too many connections, conflicts: none is the request's fault.
        if (s.rfind("08", 0) == 0 || s.rfind("57P0", 0) == 0 || s.rfind("53", 0) == 0 || s == "40001" ||
            s == "40P01") {
            HttpReply r = HttpReply::json(
                503, ApiError(503, s, "The database is busy or unreachable. Try again.").body());
            r.headers.emplace_back("Retry-After",
                                   s.rfind("08", 0) == 0 || s.rfind("57P0", 0) == 0 ? "5" : "1");
            return r;
        }
        return errorReply(500, "XX000", "Internal error");
    } catch (const Json::exception&) {
        return errorReply(400, "PGRST102", "The request body is not valid JSON.");
    } catch (const std::exception& e) {
        serverLog("handler_error", {{"path", req.path}, {"error", e.what()}});
        return errorReply(500, "XX000", "Internal error");
    }
}

// Routes the request.
HttpReply dispatch(Context& ctx, const HttpRequest& req) {
    return guarded(req, [&] {
        auto it = ctx.routes.find({req.method, req.path});
        if (it != ctx.routes.end()) return it->second(ctx, req);
        for (const auto& [method, prefix, handler] : ctx.prefixRoutes)
            if (req.method == method && req.path.size() > prefix.size() && req.path.rfind(prefix, 0) == 0)
                return handler(ctx, req);
        bool pathKnown = false;
        for (const auto& [key, h] : ctx.routes) pathKnown = pathKnown || key.second == req.path;
        if (pathKnown) return errorReply(405, "METHOD_NOT_ALLOWED", "Method not allowed");
        return errorReply(404, "NOT_FOUND", "Not found");
    });
}

// The refusal of a request head this server does not read safely, or none. A body whose framing it
// does not know would be read as the next request: only "chunked" (alone) is taken as a
// Transfer-Encoding. A folded header line, a missing or repeated Host (HTTP/1.1) and a repeated
// Authorization are refused too, as proxies in front may read them differently. raw: the head's text.
std::optional<HttpReply> headRefusal(const http::request<http::string_body>& msg, std::string_view raw) {
    auto refuse = [](const std::string& why) { return errorReply(400, "BAD_REQUEST", why); };
    for (std::size_t k = 0; k + 1 < raw.size(); ++k)
        if (raw[k] == '\n' && (raw[k + 1] == ' ' || raw[k + 1] == '\t'))
            return refuse("Header lines continued on the next line (obs-fold) are not accepted.");
    const std::size_t codings = msg.count(http::field::transfer_encoding);
    if (codings > 1 || (codings == 1 && !beast::iequals(msg[http::field::transfer_encoding], "chunked")))
        return refuse("The only Transfer-Encoding accepted is chunked.");
    if (msg.version() >= 11 && msg.count(http::field::host) != 1)
        return refuse("An HTTP/1.1 request needs exactly one Host header.");
    if (msg.count(http::field::authorization) > 1)
        return refuse("A request may carry one Authorization header.");
    return std::nullopt;
}

// Acknowledges the next request's segments at once. A client that keeps Nagle's algorithm on
// (Qt's network access does) holds the last part of a large body until the parts before it are
// acknowledged; a delayed acknowledgement added about 40 ms to every such request. The kernel
// leaves this mode by itself, so it is set again before each read.
void acknowledgePromptly(tcp::socket& socket) {
    int on = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

}  // namespace

struct Server::Impl {
    ServerConfig config;
    Context ctx;
    TestControl testControl;
    std::vector<std::unique_ptr<Module>> modules;
    std::unique_ptr<Store> store;
    std::unique_ptr<Mailer> mailer;
    std::filesystem::path caFile;

    // The lanes: a pool of threads each, and a bound on the requests waiting for one.
    struct LaneWorkers {
        std::unique_ptr<LanePool> pool;
        std::atomic<int> pending{0};
        int limit = 0;
    };
    std::array<LaneWorkers, 3> lanes;

    // The I/O threads' io_contexts, a thread each, and the work that keeps an idle one running.
    std::vector<std::unique_ptr<asio::io_context>> iocs;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
    std::size_t nextIoc = 0;                     // the acceptor's: where the next connection goes
    std::unique_ptr<PointReadLinks> pointReads;  // PostgreSQL's; closed before the io_contexts go
    ssl::context tls{ssl::context::tls_server};
    std::unique_ptr<tcp::acceptor> acceptor;
    std::vector<std::thread> threads;
    std::atomic<bool> stopping{false};
    std::uint16_t boundPort = 0;

    // Shedding counts, of a client address group (an IPv4 /24, an IPv6 /48: the budgets' network,
    // see clientKeys) or of a client address, the open connections that hold a slot for nothing
    // (idle): those that sent no complete request yet, before, in or after their TLS handshake, and
    // those kept alive that have waited for their next request longer than kStaleAfter. Those kept
    // alive that served a request just before (a busy client between two requests) are counted
    // apart (kept). Changed by the connections' threads; read under connMutex.
    static constexpr std::chrono::seconds kStaleAfter{1};
    struct ShedCounts {
        std::atomic<int> idle{0}, kept{0};
        int of(bool keptOnes) const { return (keptOnes ? kept : idle).load(std::memory_order_relaxed); }
    };
    struct GroupConns : ShedCounts {
        explicit GroupConns(std::string k) : key(std::move(k)) {}
        std::string key;    // its key in `groups`
        int addresses = 0;  // entries of `addresses` in the group; under connMutex
    };
    // The open connections of a client address (see clientKeys), across the I/O threads.
    struct AddressConns : ShedCounts {
        explicit AddressConns(GroupConns* g) : group(g) {}
        GroupConns* group;  // lives while the address's entry does
        int open = 0;       // under connMutex
        int probing = 0;    // of those, taken over the limit and not settled yet; under connMutex
    };

    // The open connections of an I/O thread, touched only on that thread, a list for each state, in
    // the order they came into it. At the limit of open connections idle ones are shed (see
    // atTheLimit); a stop closes those that wait.
    enum class ConnState {
        Fresh,    // before or in its TLS handshake
        Waiting,  // for its first request
        Kept,     // alive after a request, for the next one
        Stale,    // kept, and waiting for longer than kStaleAfter
        Busy      // reading a request or answering it, or shed
    };
    struct Conn {
        Conn(tcp::socket* s, const std::string* r, AddressConns* a, std::uint64_t i, bool p)
            : socket(s), remote(r), address(a), id(i), probation(p) {}
        tcp::socket* socket;
        const std::string* remote;  // the session's client key (see clientKeys)
        AddressConns* address;      // its entry, which lives while the connection is open
        std::uint64_t id;           // in the order accepted
        // Taken over its address's limit, until an idle connection of the address is shed for it
        // (else it is closed itself); never shed for another meanwhile. See shedForAddress.
        bool probation;
        ConnState state = ConnState::Fresh;
        std::chrono::steady_clock::time_point keptSince{};
        bool shed = false;  // closed to make room (see shed)
    };
    struct Shard {
        std::array<std::list<Conn>, 5> lists;  // by state
        std::list<Conn>& of(ConnState st) { return lists[static_cast<std::size_t>(st)]; }
        void move(std::list<Conn>::iterator c, ConnState to) {
            if (c->state == to) return;
            of(to).splice(of(to).end(), of(c->state), c);
            count(*c, -1);
            c->state = to;
            if (to == ConnState::Kept) c->keptSince = std::chrono::steady_clock::now();
            count(*c, 1);
        }
        // Counts the connection in (d = 1) or out of (d = -1) those of its address and group.
        static void count(const Conn& c, int d) {
            if (c.state == ConnState::Busy) return;
            for (ShedCounts* n :
                 {static_cast<ShedCounts*>(c.address), static_cast<ShedCounts*>(c.address->group)})
                (c.state == ConnState::Kept ? n->kept : n->idle).fetch_add(d, std::memory_order_relaxed);
        }
        // Connections kept alive that have waited longer than kStaleAfter become stale.
        void markStale(std::chrono::steady_clock::time_point now) {
            auto& kept = of(ConnState::Kept);
            while (!kept.empty() && now - kept.front().keptSince >= kStaleAfter)
                move(kept.begin(), ConnState::Stale);
        }
        // The oldest connection of the client key in one of the states, not taken over its address's
        // limit nor shed already.
        std::optional<std::list<Conn>::iterator> oldestOf(const std::string& remote,
                                                          std::initializer_list<ConnState> states) {
            std::optional<std::list<Conn>::iterator> oldest;
            for (ConnState st : states) {
                for (auto c = of(st).begin(); c != of(st).end(); ++c) {
                    if (c->probation || c->shed || *c->remote != remote) continue;
                    if (!oldest || c->id < (*oldest)->id) oldest = c;
                    break;
                }
            }
            return oldest;
        }
        std::optional<std::list<Conn>::iterator> oldestIdle(const std::string& remote) {
            return oldestOf(remote, {ConnState::Fresh, ConnState::Waiting, ConnState::Stale});
        }
        // Closes the connection to make room; its session ends on its own now, and shedding counts
        // it until then. The socket is closed, not only its operation cancelled: a handshake between
        // two of its reads and writes (computing its keys) would go on, and hold its slot until its
        // time-out, while the acceptor took another for the one shed.
        void shed(std::list<Conn>::iterator c) {
            c->shed = true;
            boost::system::error_code ignored;
            c->socket->close(ignored);
            move(c, ConnState::Busy);
        }
    };
    std::vector<std::unique_ptr<Shard>> shards;  // one per I/O thread, as iocs
    std::mutex connMutex;
    std::map<std::string, std::unique_ptr<GroupConns>> groups;       // by network key; under connMutex
    std::map<std::string, std::unique_ptr<AddressConns>> addresses;  // by client key; under connMutex
    // The entry of a client address and of its group, made when missing; under connMutex.
    std::map<std::string, std::unique_ptr<AddressConns>>::iterator addressEntry(const ClientKeys& keys) {
        auto it = addresses.try_emplace(keys.address).first;
        if (!it->second) {
            auto& group = groups[keys.network];
            if (!group) group = std::make_unique<GroupConns>(keys.network);
            ++group->addresses;
            it->second = std::make_unique<AddressConns>(group.get());
        }
        return it;
    }
    // Drops the address's entry once it holds no connection, and its group's with the group's last
    // address; under connMutex.
    void dropIfUnused(std::map<std::string, std::unique_ptr<AddressConns>>::iterator it) {
        if (it->second->open > 0 || it->second->probing > 0) return;
        GroupConns* group = it->second->group;
        addresses.erase(it);
        if (--group->addresses == 0) groups.erase(std::string(group->key));
    }
    std::atomic<std::uint64_t> nextConnId{0};
    std::atomic<std::size_t> openConnections{0};
    std::atomic<std::size_t> shedding{0};  // asked to close to make room, not yet closed
    // Open connections the server keeps: its limit of descriptors less a reserve for the database,
    // files and outbound calls. At this number idle ones are shed for new ones; past the hard limit
    // (a part of the reserve) new ones wait in the listen queue.
    std::size_t maxOpenConnections = 0;
    std::size_t hardOpenConnections = 0;

    // What a new connection does at the limit of open connections (see atTheLimit).
    struct Verdict {
        enum { Admit, Shed, Refuse } what = Admit;
        std::string address;    // Shed: the client key to shed one of
        bool keptOnes = false;  // Shed: one kept alive and in use, not an idle one
    };
    // At the limit of open connections a slot is always freed while a connection waits: the oldest
    // idle one (see ShedCounts) of the address holding the most, in the group holding the most.
    // Whoever holds connections open for nothing loses them first, and a client holding a few (its
    // own, maybe slow to begin its handshake) loses one only when no group holds more. A newcomer
    // whose group (or, in that group, whose address) holds as many idle ones, or one fewer, is
    // refused instead: it would only take the place of one of its own, at the cost of a handshake
    // that a flood renews at once. Only when no connection is idle, the oldest kept alive and in use
    // of the address holding the most, in the group holding the most; when none waits at all, the
    // newcomer is let in (up to the hard limit). Runs on the acceptor's thread, under connMutex.
    std::size_t nextShed = 0;
    std::chrono::steady_clock::time_point staleMarked{};
    Verdict atTheLimit(const AddressConns& newcomer) {
        // Each shard notes which of its kept connections are stale, a few times a second while
        // connections are shed.
        if (const auto now = std::chrono::steady_clock::now();
            now - staleMarked >= std::chrono::milliseconds(250)) {
            staleMarked = now;
            for (std::size_t k = 0; k < shards.size(); ++k)
                asio::post(*iocs[k],
                           [shard = shards[k].get()] { shard->markStale(std::chrono::steady_clock::now()); });
        }
        Verdict v;
        for (const bool kept : {false, true}) {
            const GroupConns* group = nullptr;
            for (const auto& [network, g] : groups)
                if (g->of(kept) > (group ? group->of(kept) : 0)) group = g.get();
            if (!group) continue;
            const AddressConns* address = nullptr;
            for (const auto& [remote, a] : addresses)
                if (a->group == group && a->of(kept) > (address ? address->of(kept) : 0)) {
                    address = a.get();
                    v.address = remote;
                }
            if (!address) continue;
            const bool sameGroup = newcomer.group == group;
            const int mine = (sameGroup ? newcomer.of(kept) : newcomer.group->of(kept));
            const int theirs = (sameGroup ? address->of(kept) : group->of(kept));
            v.what = mine > 0 && mine + 1 >= theirs ? Verdict::Refuse : Verdict::Shed;
            v.keptOnes = kept;
            return v;
        }
        return v;
    }
    // Sheds the oldest idle (or kept) connection of the address on the shard `at`, else on the next
    // ones.
    void shedIdle(std::string remote, bool keptOnes, std::size_t at, std::size_t tried) {
        asio::post(*iocs[at], [this, remote = std::move(remote), keptOnes, at, tried]() mutable {
            Shard& shard = *shards[at];
            if (auto c = keptOnes ? shard.oldestOf(remote, {ConnState::Kept}) : shard.oldestIdle(remote))
                return shard.shed(*c);
            if (tried + 1 < shards.size())
                return shedIdle(std::move(remote), keptOnes, (at + 1) % shards.size(), tried + 1);
            --shedding;  // closed or busy meanwhile
        });
    }

    // An address at its limit of open connections: a new connection takes the place of the
    // address's oldest idle one, so that one client holding the address's connections open and slow
    // (a slowloris) cannot keep the others behind that address out; busy connections are never
    // shed. Shard by shard from `at`, on each shard's thread; when none of them has an idle one, the
    // new connection is closed.
    void shedForAddress(std::string remote, std::size_t at, std::size_t tried, std::size_t newShard,
                        std::uint64_t newId) {
        asio::post(*iocs[at], [this, remote = std::move(remote), at, tried, newShard, newId]() mutable {
            Shard& shard = *shards[at];
            if (auto c = shard.oldestOf(
                    remote, {ConnState::Fresh, ConnState::Waiting, ConnState::Stale, ConnState::Kept})) {
                ++shedding;
                shard.shed(*c);
                return settleProbation(std::move(remote), newShard, newId, true);
            }
            if (tried + 1 < shards.size())
                return shedForAddress(std::move(remote), (at + 1) % shards.size(), tried + 1, newShard,
                                      newId);
            settleProbation(std::move(remote), newShard, newId, false);
        });
    }
    void settleProbation(std::string remote, std::size_t newShard, std::uint64_t newId, bool kept) {
        {
            std::lock_guard lock(connMutex);
            if (auto it = addresses.find(remote);
                it != addresses.end() && it->second->probing > 0 && --it->second->probing == 0)
                dropIfUnused(it);
        }
        asio::post(*iocs[newShard], [this, newShard, newId, kept] {
            Shard& shard = *shards[newShard];
            for (ConnState st :
                 {ConnState::Fresh, ConnState::Waiting, ConnState::Kept, ConnState::Stale, ConnState::Busy})
                for (auto c = shard.of(st).begin(); c != shard.of(st).end(); ++c) {
                    if (c->id != newId) continue;
                    c->probation = false;
                    if (!kept && !c->shed && st != ConnState::Busy) {
                        ++shedding;
                        shard.shed(c);
                    }
                    return;
                }
        });
    }

    explicit Impl(ServerConfig c) : config(std::move(c)) {}

    awaitable<void> acceptLoop() {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        std::chrono::milliseconds backoff{0};
        Throttled acceptErrors, refusals, full, shedLog;
        for (;;) {
            boost::system::error_code ec;
            // At the limit of open connections an idle one makes room for the next, or the next is
            // refused (see atTheLimit); past the hard limit new ones wait in the listen queue until
            // some end.
            bool atLimit = false;
            for (;;) {
                if (stopping) co_return;
                const std::size_t open = openConnections.load();
                if (open - std::min(open, shedding.load()) < maxOpenConnections) break;
                if (open < hardOpenConnections) {
                    atLimit = true;
                    break;
                }
                full.log("connection_limit", [&] {
                    return "all " + std::to_string(hardOpenConnections) +
                           " connections in use; new ones wait";
                });
                pause.expires_after(std::chrono::milliseconds(20));
                co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
            }
            const std::size_t at = nextIoc++ % iocs.size();
            tcp::socket socket(iocs[at]->get_executor());
            co_await acceptor->async_accept(socket, asio::redirect_error(use_awaitable, ec));
            if (ec) {
                if (stopping || ec == asio::error::operation_aborted) co_return;
                // Out of descriptors (or memory): accepting again at once would only fail again, at
                // full speed. Wait, longer each time, while the open connections end.
                acceptErrors.log("accept_error", [&] { return ec.message(); });
                backoff =
                    std::clamp(backoff * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
                pause.expires_after(backoff);
                co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
                continue;
            }
            backoff = std::chrono::milliseconds(0);
            auto ep = socket.remote_endpoint(ec);
            const std::string remote = ec ? std::string() : ep.address().to_string();
            // A trusted proxy brings every client behind it: it has no limit of its own.
            // Counted as the budgets count clients (an IPv6 client by its /64, in its /48).
            const ClientKeys keys = clientKeys(remote);
            const bool limited = config.maxConnectionsPerAddress > 0 && !config.proxies.trusts(remote);
            const std::uint64_t id = ++nextConnId;
            bool probation = false;
            AddressConns* address = nullptr;
            Verdict verdict;
            {
                std::lock_guard lock(connMutex);
                auto it = addressEntry(keys);
                AddressConns& entry = *it->second;
                if (limited && entry.open >= config.maxConnectionsPerAddress) {
                    // A few at a time take the place of idle ones; the rest are refused.
                    if (entry.probing >= 8) {
                        refusals.log("connection_refused", [] {
                            return std::string("client address at its limit of open connections");
                        });
                        socket.close(ec);
                        continue;
                    }
                    ++entry.probing;
                    probation = true;
                } else if (atLimit) {
                    verdict = atTheLimit(entry);
                    if (verdict.what == Verdict::Refuse) {
                        refusals.log("connection_refused", [] {
                            return std::string(
                                "all connections in use; the client's network or address holds "
                                "about the most idle ones");
                        });
                        socket.close(ec);
                        dropIfUnused(it);
                        continue;
                    }
                }
                ++entry.open;
                ++openConnections;
                address = &entry;
            }
            auto ex = socket.get_executor();
            asio::co_spawn(
                ex, session(std::move(socket), remote, keys.address, address, *shards[at], id, probation),
                asio::detached);
            if (probation) shedForAddress(keys.address, at, 0, at, id);
            if (verdict.what == Verdict::Shed) {
                shedLog.log("connection_shed", [&] {
                    return "all " + std::to_string(maxOpenConnections) +
                           " connections in use; idle ones of the addresses holding the most are closed for "
                           "new "
                           "ones";
                });
                ++shedding;
                shedIdle(std::move(verdict.address), verdict.keptOnes, nextShed++ % shards.size(), 0);
            }
        }
    }

    // The watchdog's view of a connection; shared with its timer handlers, which may run after the
    // session has ended. Arming sets a deadline and disarming clears a flag: the timer is set again
    // only when it would wake after the new deadline, not for every request (all of it runs on the
    // connection's strand).
    struct Watch {
        tcp::socket* socket = nullptr;
        asio::steady_timer* timer = nullptr;
        bool alive = true;
        bool timedOut = false;
        bool armed = false;
        bool waiting = false;  // the timer has a wait pending
        std::chrono::steady_clock::time_point deadline{};
    };

    static void arm(asio::steady_timer& timer, const std::shared_ptr<Watch>& w, int seconds) {
        w->timedOut = false;
        w->armed = true;
        w->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        if (w->waiting && timer.expiry() <= w->deadline) return;  // it wakes first and waits on
        timer.expires_at(w->deadline);
        watchUntilDeadline(w);
    }
    static void watchUntilDeadline(const std::shared_ptr<Watch>& w) {
        w->waiting = true;
        w->timer->async_wait([w](boost::system::error_code ec) {
            if (ec) return;  // set again (a new wait took its place) or the session ended
            w->waiting = false;
            if (!w->alive || !w->armed) return;
            if (std::chrono::steady_clock::now() < w->deadline) {
                w->timer->expires_at(w->deadline);
                watchUntilDeadline(w);
                return;
            }
            w->timedOut = true;
            w->armed = false;
            boost::system::error_code ignored;
            w->socket->cancel(ignored);
        });
    }
    static void disarm(asio::steady_timer&, const std::shared_ptr<Watch>& w) { w->armed = false; }

    // Runs work (a request's handler) on a lane and resumes on the caller's strand with its reply. A
    // lane with too many requests waiting answers 503 at once.
    template <class Work>
    awaitable<HttpReply> inLane(Lane lane, Work work) {
        LaneWorkers& w = lanes[static_cast<std::size_t>(lane)];
        if (w.pending.fetch_add(1) >= w.limit) {
            w.pending.fetch_sub(1);
            co_return errorReply(503, "SERVER_BUSY", "The server is busy. Try again in a moment.");
        }
        struct Done {
            std::atomic<int>& n;
            ~Done() { n.fetch_sub(1); }
        } done{w.pending};
        // The reply comes back through the caller's executor, which is kept busy (so its io_context
        // runs) until then; work stays alive in the waiting coroutine's frame.
        co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpReply)>(
            [&work, &w, lane](auto handler) {
                auto resume = std::make_shared<decltype(handler)>(std::move(handler));
                auto home = asio::prefer(asio::get_associated_executor(*resume),
                                         asio::execution::outstanding_work.tracked);
                w.pool->post([&work, lane, resume, home] {
                    HttpReply reply;
                    try {
                        StoreUseScope use(lane == Lane::Read ? StoreUse::Read : StoreUse::Write);
                        reply = work();
                    } catch (const std::exception& e) {
                        serverLog("handler_error", {{"error", e.what()}});
                        reply = errorReply(500, "XX000", "Internal error");
                    }
                    asio::post(home,
                               [resume, reply = std::move(reply)]() mutable { (*resume)(std::move(reply)); });
                });
            },
            use_awaitable);
    }

    // Deletes what has expired (see Context::housekeeping), each part in its own transaction.
    void housekeeping() {
        for (const auto& part : ctx.housekeeping) {
            try {
                inTransaction(*ctx.store, [&](Connection& c) { part(ctx, c); });
            } catch (const std::exception& e) {
                serverLog("housekeeping_error", {{"error", e.what()}});
            }
        }
    }

    // Whether the request's token was signed out while the store could not record it (the sign-out
    // itself goes on, and tries to store it again).
    bool signedOutHere(const HttpRequest& req) const {
        if (!ctx.revokedSessions.any() || req.path == "/api/auth/sign-out") return false;
        const std::string token = bearerToken(req);
        return !token.empty() && ctx.revokedSessions.contains(sessionTokenHash(token));
    }

    // Stores the sign-outs held in memory; those that fail stay for the next try.
    void storeRevocations() {
        for (const std::string& hash : ctx.revokedSessions.pending()) {
            try {
                auto lease = ctx.store->acquire();
                lease->exec("DELETE FROM sessions WHERE token_hash = ?", {Cell::of(hash)});
                ctx.revokedSessions.stored(hash);
            } catch (const std::exception&) {
                return;  // the store still refuses: the next round tries again
            }
        }
    }

    // Every minute the housekeeping, and every few seconds the sign-outs held in memory, on the
    // write lane.
    std::unique_ptr<asio::steady_timer> housekeepingTimer;
    awaitable<void> housekeepingLoop() {
        constexpr int kTickSeconds = 2, kTicksPerRound = 30;
        for (int tick = 1; !stopping; ++tick) {
            housekeepingTimer->expires_after(std::chrono::seconds(kTickSeconds));
            boost::system::error_code ec;
            co_await housekeepingTimer->async_wait(asio::redirect_error(use_awaitable, ec));
            if (ec || stopping) break;
            const bool round = tick % kTicksPerRound == 0;
            if (!round && !ctx.revokedSessions.any()) continue;
            co_await inLane(Lane::Write, [this, round] {
                if (ctx.revokedSessions.any()) storeRevocations();
                if (round) housekeeping();
                return HttpReply{};
            });
        }
    }

    awaitable<void> writeReply(TlsStream& stream, HttpReply reply, unsigned version, bool keepAlive,
                               int delayHeadMs, int delayBodyMs) {
        http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
        res.set(http::field::content_type, reply.contentType);
        res.set(http::field::cache_control, "no-store");
        for (const auto& [k, v] : reply.headers) res.set(k, v);
        res.body() = std::move(reply.body);
        res.keep_alive(keepAlive);
        res.prepare_payload();
        asio::steady_timer delay(stream.get_executor());
        if (delayHeadMs > 0) {
            delay.expires_after(std::chrono::milliseconds(delayHeadMs));
            co_await delay.async_wait(use_awaitable);
        }
        if (delayBodyMs <= 0) {
            co_await http::async_write(stream, res, use_awaitable);
            co_return;
        }
        http::response_serializer<http::string_body> sr{res};
        co_await http::async_write_header(stream, sr, use_awaitable);
        delay.expires_after(std::chrono::milliseconds(delayBodyMs));
        co_await delay.async_wait(use_awaitable);
        co_await http::async_write(stream, sr, use_awaitable);
    }

    // Reads one request into the parser: ec is the failure, refused the refusal of its head (see
    // headRefusal), checked before its body is read; onHead() is called once the head is taken.
    template <class OnHead>
    static awaitable<void> readRequest(TlsStream& stream, beast::flat_buffer& buffer,
                                       http::request_parser<http::string_body>& parser,
                                       boost::system::error_code& ec, std::optional<HttpReply>& refused,
                                       OnHead onHead) {
        for (;;) {
            if (buffer.size() > 0) {
                const bool hadHead = parser.is_header_done();
                const auto data = buffer.data();
                // The head is taken whole in one call: what it used is the head's text.
                const std::size_t used = parser.put(data, ec);
                if (!ec && !hadHead && parser.is_header_done()) {
                    refused = headRefusal(parser.get(),
                                          std::string_view(static_cast<const char*>(data.data()), used));
                    if (!refused) onHead();
                }
                buffer.consume(used);
                if (ec == http::error::need_more) ec = {};
                if (ec || refused || parser.is_done()) co_return;
                if (used > 0 && buffer.size() > 0) continue;
            }
            acknowledgePromptly(stream.next_layer());
            const std::size_t n = co_await stream.async_read_some(
                buffer.prepare(beast::read_size(buffer, 65536)), asio::redirect_error(use_awaitable, ec));
            buffer.commit(n);
            if (ec == asio::error::eof) {
                ec = {};
                if (!parser.got_some()) {
                    ec = http::error::end_of_stream;
                    co_return;
                }
                parser.put_eof(ec);
                co_return;
            }
            if (ec) co_return;
        }
    }

    // A connection. Until its first bytes arrive it holds only its socket and timer: its TLS state is
    // made then (serve). The handshake, counted from the accept, has a short time-out of its own.
    awaitable<void> session(tcp::socket socket, std::string remote, std::string key, AddressConns* address,
                            Shard& shard, std::uint64_t id, bool probation) {
        boost::system::error_code ec;
        socket.set_option(tcp::no_delay(true), ec);
        auto watch = std::make_shared<Watch>();
        watch->socket = &socket;
        auto& fresh = shard.of(ConnState::Fresh);
        fresh.emplace_back(&socket, &key, address, id, probation);
        const auto self = std::prev(fresh.end());
        Shard::count(*self, 1);
        asio::steady_timer watchdog(socket.get_executor());
        watch->timer = &watchdog;
        try {
            arm(watchdog, watch, config.handshakeTimeoutSeconds);
            co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(use_awaitable, ec));
            if (!ec && !stopping && !self->shed) co_await serve(socket, remote, shard, self, watchdog, watch);
        } catch (const std::exception&) {
        }
        watch->alive = false;
        disarm(watchdog, watch);
        watchdog.cancel();
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        if (self->shed) --shedding;
        Shard::count(*self, -1);
        shard.of(self->state).erase(self);
        --openConnections;
        std::lock_guard lock(connMutex);
        if (auto it = addresses.find(key); it != addresses.end()) {
            --it->second->open;
            dropIfUnused(it);
        }
    }

    // A connection's TLS and its requests. The first request's head has the handshake's time-out too
    // (from the handshake's end); later ones, and every body, the request time-out.
    awaitable<void> serve(tcp::socket& socket, const std::string& remote, Shard& shard,
                          std::list<Conn>::iterator self, asio::steady_timer& watchdog,
                          const std::shared_ptr<Watch>& watch) {
        TlsStream stream(socket, tls);
        auto ex = stream.get_executor();
        boost::system::error_code ec;
        bool first = true;
        auto setBusy = [&](bool b) {
            if (!self->shed)
                shard.move(self, b ? ConnState::Busy : first ? ConnState::Waiting : ConnState::Kept);
        };
        co_await stream.async_handshake(ssl::stream_base::server, use_awaitable);
        disarm(watchdog, watch);
        beast::flat_buffer buffer;
        for (;;) {
            setBusy(false);
            if (stopping || self->shed) break;
            http::request_parser<http::string_body> parser;
            parser.body_limit(config.bodyLimit);
            parser.header_limit(16 * 1024);
            // The whole request, head and body, must arrive within the time-out; a connection kept
            // alive with no request in that time is closed. The first head has the short one.
            arm(watchdog, watch, first ? config.handshakeTimeoutSeconds : config.requestTimeoutSeconds);
            boost::system::error_code rec;
            std::optional<HttpReply> refused;
            co_await readRequest(stream, buffer, parser, rec, refused, [&] {
                if (first) arm(watchdog, watch, config.requestTimeoutSeconds);
            });
            first = false;
            disarm(watchdog, watch);
            setBusy(true);
            if (rec || refused) {
                HttpReply err;
                if (refused)
                    err = std::move(*refused);
                else if (watch->timedOut && parser.got_some())
                    err = errorReply(408, "REQUEST_TIMEOUT", "The request did not arrive in time.");
                else if (rec == http::error::body_limit)
                    err = errorReply(
                        413, "PAYLOAD_TOO_LARGE",
                        "The request body is larger than " + std::to_string(config.bodyLimit) + " bytes.");
                else if (rec == http::error::header_limit)
                    err = errorReply(431, "HEADERS_TOO_LARGE", "The request head is too large.");
                else if (parser.got_some() && rec != http::error::end_of_stream && !watch->timedOut &&
                         rec != asio::error::operation_aborted &&
                         &rec.category() == &http::make_error_code(http::error::bad_target).category())
                    err = errorReply(400, "BAD_REQUEST", "The request is not valid HTTP.");
                else
                    break;
                arm(watchdog, watch, 5);
                co_await writeReply(stream, err, 11, false, 0, 0);
                // The client may still be sending the rest of its request. Closing with those
                // bytes unread resets the connection, and the client can lose the reply: end the
                // sending side, then read and drop what still comes (bounded) until the client
                // closes or the time-out ends.
                if (!watch->timedOut) {
                    boost::system::error_code ignored;
                    stream.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
                    std::array<char, 16 * 1024> sink;
                    std::size_t dropped = 0;
                    while (dropped < 4 * config.bodyLimit + 1024 * 1024) {
                        boost::system::error_code dec;
                        dropped += co_await stream.async_read_some(asio::buffer(sink),
                                                                   asio::redirect_error(use_awaitable, dec));
                        if (dec) break;
                    }
                }
                disarm(watchdog, watch);
                serverLog("request_rejected", {{"status", std::to_string(err.status)}, {"remote", remote}});
                break;
            }
            auto& msg = parser.get();
            HttpRequest req;
            req.method = std::string(msg.method_string());
            const std::string_view target(msg.target().data(), msg.target().size());
            req.path = target.substr(0, target.find('?'));
            if (const auto q = target.find('?'); q != std::string::npos) req.query = target.substr(q + 1);
            std::size_t fields = 0, chars = 0;
            for (const auto& f : msg) {
                ++fields;
                chars += f.name_string().size() + f.value().size();
            }
            req.headers.reserve(fields, chars);
            for (const auto& f : msg)
                req.headers.set({f.name_string().data(), f.name_string().size()},
                                {f.value().data(), f.value().size()});
            req.body = std::move(msg.body());
            req.remote = clientAddress(remote, req.headers.find(forwardedHeaderName), config.proxies);
            req.received = std::chrono::steady_clock::now();
            const bool keepAlive = msg.keep_alive() && !stopping;
            const unsigned version = msg.version();

            std::optional<TestControl::Switches> sw;
            if (testControl.active()) {
                testControl.record({req.method, std::string(target), req.headers.toMap(), req.body});
                sw = testControl.take(req.path);
            }
            if (sw && sw->dropConnection) break;
            auto started = std::chrono::steady_clock::now();
            HttpReply reply;
            if (sw && sw->html502) {
                reply = {502,
                         "<html><head><title>502 Bad Gateway</title></head><body><h1>502 Bad "
                         "Gateway</h1></body></html>",
                         "text/html",
                         {}};
            } else if (sw && sw->tooManyRequests) {
                reply = errorReply(429, "TOO_MANY_REQUESTS", "Too many requests");
            } else if (const JsonTextFault fault = jsonTextFault(req.body, kMaxJsonDepth);
                       fault != JsonTextFault::None) {
                // Refused before any handler parses or writes the value.
                reply = fault == JsonTextFault::TooDeep
                            ? errorReply(400, "NESTING_TOO_DEEP",
                                         "The request body nests arrays or objects deeper than " +
                                             std::to_string(kMaxJsonDepth) + " levels.")
                            : errorReply(400, "22P05", "Text values cannot hold the character U+0000.");
            } else if (signedOutHere(req)) {
                reply = errorReply(401, "PGRST301", "The session is invalid or has expired");
            } else {
                if (req.path == "/api/v1/db/query" && !req.body.empty())
                    req.document = parseDocument(req.body);
                const Lane lane = laneOf(ctx, req);
                std::chrono::milliseconds paced{0};
                std::optional<HttpReply> inlined = refusedAtTheGate(req, paced);
                if (!inlined && paced.count() > 0) {
                    asio::steady_timer turn(ex, paced);
                    co_await turn.async_wait(asio::redirect_error(use_awaitable, ec));
                }
                if (!inlined && lane == Lane::Read && pointRead(req)) inlined = co_await readHere(req);
                if (inlined)
                    reply = std::move(*inlined);
                else
                    reply = co_await inLane(lane, [&] { return dispatch(ctx, req); });
            }
            if (sw && sw->status) reply.status = *sw->status;
            if (sw && sw->body) {
                reply.body = *sw->body;
                reply.contentType = sw->contentType;
            }
            auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - started);
            if (reply.status >= 500 || verbose)
                serverLog("request", {{"method", req.method},
                                      {"path", req.path},
                                      {"status", std::to_string(reply.status)},
                                      {"us", std::to_string(micros.count())}});
            int delayHead = sw ? sw->delayBeforeHeadMs : 0, delayBody = sw ? sw->delayBeforeBodyMs : 0;
            arm(watchdog, watch, config.requestTimeoutSeconds + (delayHead + delayBody) / 1000 + 1);
            co_await writeReply(stream, std::move(reply), version, keepAlive, delayHead, delayBody);
            disarm(watchdog, watch);
            if (!keepAlive) break;
        }
    }

    // The refusal of the request's route gate, if it has one (see Context::routeGates); wait is how
    // long the request waits before it goes on.
    std::optional<HttpReply> refusedAtTheGate(const HttpRequest& req, std::chrono::milliseconds& wait) {
        wait = std::chrono::milliseconds(0);
        auto gate = ctx.routeGates.find({req.method, req.path});
        if (gate == ctx.routeGates.end()) return std::nullopt;
        bool passed = false;
        HttpReply reply = guarded(req, [&] {
            GateVerdict verdict = gate->second(ctx, req);
            if (verdict.refusal) return replyOf(*verdict.refusal);
            wait = verdict.wait;
            passed = true;
            return HttpReply{};
        });
        if (passed) return std::nullopt;
        return reply;
    }

    bool pointRead(const HttpRequest& req) const {
        return req.method == "POST" && req.path == "/api/v1/db/query" && req.document &&
               isPointRead(ctx, *req.document);
    }

    // A point read answered on the I/O thread, saving the two hand-offs to its lane and back, as long
    // as nothing here waits: SQLite answers a key lookup in microseconds and never waits on a writer
    // (WAL); PostgreSQL's statement is queued on the thread's pipelined link (see PointReadLinks).
    // None when an idle read connection or the link is missing or failed: the lane then answers it.
    awaitable<std::optional<HttpReply>> readHere(const HttpRequest& req) {
        // The scopes are the thread's: none of them is held across a suspension.
        if (ctx.store->dialect() == Dialect::Sqlite) {
            StoreUseScope use(StoreUse::Read);
            NoWaitScope noWait;
            try {
                co_return dispatch(ctx, req);
            } catch (const LeaseUnavailable&) {
                co_return std::nullopt;
            }
        }
        std::optional<PointRead> plan;
        try {
            plan.emplace(ctx, req, *req.document);
        } catch (...) {
            co_return std::nullopt;  // refusals and failures come from the lane's own run
        }
        if (!pointReads) co_return std::nullopt;
        std::optional<Result> rows = co_await pointReads->read(plan->sql(), plan->params());
        if (!rows) co_return std::nullopt;
        co_return guarded(req, [&] { return plan->reply(*rows); });
    }

    bool verbose = false;
    std::string_view forwardedHeaderName = "x-forwarded-for";
};

int defaultDbConnections(const std::string& database, int threads) {
    if (database.rfind("postgres", 0) != 0) return threads;  // SQLite writes one at a time
    // A write waits for its commit on the database's disk: more writers than processors keep it busy
    // (measured on 16 processors: 8 connections 4,480 inserts/s, 16 12,000, 32 13,100, 64 14,200 with
    // a p99 a third higher), while 2 x 32 + threads still fits PostgreSQL's default of 100.
    return std::clamp(2 * static_cast<int>(std::thread::hardware_concurrency()), 8, 32);
}

Server::Server(ServerConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Server::~Server() {
    if (!impl_->threads.empty()) {
        stop();
        wait();
    }
}

void Server::start() {
    auto& d = *impl_;
    auto& cfg = d.config;
    if (cfg.dataDir.empty()) throw std::runtime_error("no data folder given");
    std::filesystem::create_directories(cfg.dataDir);
    int threads =
        cfg.threads > 0 ? cfg.threads : std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
    std::string db = cfg.database.empty() ? "sqlite:" + (cfg.dataDir / "tavix.db").string() : cfg.database;
    const int conns = cfg.dbConnections > 0 ? cfg.dbConnections : defaultDbConnections(db, threads);
    // Reads have a connection more per I/O thread for the point reads answered there (readHere): on
    // SQLite, where a thread runs one at a time; on PostgreSQL, the thread's pipelined link.
    d.store = openStore(db, conns + threads, conns);
    d.mailer = cfg.smtp ? makeSmtpMailer(*cfg.smtp) : makeOutboxMailer(cfg.dataDir / "outbox");
    d.ctx.store = d.store.get();
    d.ctx.mailer = d.mailer.get();
    d.ctx.settings = cfg.settings;
    d.ctx.dataDir = cfg.dataDir;
    d.modules = builtinModules();
    std::vector<Migration> migrations;
    for (auto& m : d.modules) {
        auto ms = m->migrations();
        migrations.insert(migrations.end(), ms.begin(), ms.end());
        m->install(d.ctx);
    }
    runMigrations(*d.store, migrations);
    for (const auto& part : d.ctx.startup) inTransaction(*d.store, [&](Connection& c) { part(d.ctx, c); });

    if (cfg.certFile.empty()) {
        auto files = ensureLocalCertificates(cfg.dataDir / "tls", cfg.certNames);
        cfg.certFile = files.cert.string();
        cfg.keyFile = files.key.string();
        d.caFile = files.ca;
    }
    d.tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    d.tls.use_certificate_chain_file(cfg.certFile);
    d.tls.use_private_key_file(cfg.keyFile, ssl::context::pem);
    // TLS 1.2 offers only forward-secret AEAD suites (TLS 1.3 has nothing else).
    if (SSL_CTX_set_cipher_list(d.tls.native_handle(), kTls12Ciphers) != 1)
        throw std::runtime_error("the TLS cipher list was refused");

    rlimit files{};
    const std::size_t fileLimit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                                      ? files.rlim_cur
                                      : 1u << 20;
    // The I/O threads' io_contexts hold three descriptors each (epoll, its wake-up and timer).
    const std::size_t reserve =
        std::clamp<std::size_t>(fileLimit / 4, 24, 256) + 3 * static_cast<std::size_t>(threads);
    d.maxOpenConnections = fileLimit > reserve + 1 ? fileLimit - reserve : 1;
    d.hardOpenConnections = d.maxOpenConnections + reserve / 2;

    tcp::endpoint ep(asio::ip::make_address(cfg.host), cfg.port);
    for (int k = 0; k < threads; ++k) {
        d.iocs.push_back(std::make_unique<asio::io_context>(1));
        d.shards.push_back(std::make_unique<Impl::Shard>());
        d.keepRunning.push_back(asio::make_work_guard(*d.iocs.back()));
        // Its reactor is made now, while descriptors are free, not by the first connection it
        // takes: one that cannot be made when the descriptors run out leaves the io_context broken.
        asio::steady_timer made(*d.iocs.back());
    }
    asio::io_context& first = *d.iocs.front();
    d.acceptor = std::make_unique<tcp::acceptor>(first.get_executor());
    d.acceptor->open(ep.protocol());
    d.acceptor->set_option(asio::socket_base::reuse_address(true));
    d.acceptor->bind(ep);
    d.acceptor->listen(asio::socket_base::max_listen_connections);
    d.boundPort = d.acceptor->local_endpoint().port();
    d.verbose = cfg.logRequests;
    d.forwardedHeaderName =
        cfg.proxies.header == ForwardedHeader::Forwarded ? "forwarded" : "x-forwarded-for";
    asio::co_spawn(d.acceptor->get_executor(), d.acceptLoop(), asio::detached);
    d.housekeepingTimer = std::make_unique<asio::steady_timer>(first.get_executor());
    asio::co_spawn(d.housekeepingTimer->get_executor(), d.housekeepingLoop(), asio::detached);
    // Reads and writes: a thread per database connection of their set. Outside calls mostly wait.
    const int laneThreads[3] = {conns, conns, std::max(cfg.outboundThreads, 1)};
    for (std::size_t k = 0; k < d.lanes.size(); ++k) {
        d.lanes[k].pool = std::make_unique<LanePool>(laneThreads[k]);
        d.lanes[k].limit = std::max(cfg.laneQueueLimit, laneThreads[k]);
    }
    std::vector<asio::io_context*> contexts;
    for (auto& c : d.iocs) contexts.push_back(c.get());
    d.pointReads =
        PointReadLinks::open(contexts, *d.store, *d.lanes[static_cast<std::size_t>(Lane::Read)].pool);
    for (int k = 0; k < threads; ++k)
        d.threads.emplace_back([&d, k] {
            PointReadLinks::useLink(k);
            d.iocs[static_cast<std::size_t>(k)]->run();
        });
    serverLog("listening", {{"url", url()},
                            {"storage", d.store->dialect() == Dialect::Postgres ? "postgresql" : "sqlite"},
                            {"threads", std::to_string(threads)}});
}

void Server::stop() {
    auto& d = *impl_;
    if (d.stopping.exchange(true)) return;
    if (d.pointReads) d.pointReads->close();
    for (auto& w : d.keepRunning) w.reset();
    if (d.housekeepingTimer)
        asio::post(d.housekeepingTimer->get_executor(), [&d] { d.housekeepingTimer->cancel(); });
    if (d.acceptor)
        asio::post(d.acceptor->get_executor(), [&d] {
            boost::system::error_code ec;
            d.acceptor->close(ec);
        });
    // The idle connections close on their own threads; the busy ones end after their reply.
    for (std::size_t k = 0; k < d.shards.size(); ++k)
        asio::post(*d.iocs[k], [shard = d.shards[k].get()] {
            using St = Impl::ConnState;
            for (St st : {St::Fresh, St::Waiting, St::Kept, St::Stale})
                for (auto& c : shard->of(st)) {
                    boost::system::error_code ec;
                    c.socket->cancel(ec);
                }
        });
}

void Server::wait() {
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
    impl_->threads.clear();
    for (auto& lane : impl_->lanes)
        if (lane.pool) lane.pool->join();
    serverLog("stopped", {});
}

std::uint16_t Server::port() const {
    return impl_->boundPort;
}
std::string Server::url() const {
    std::string h = impl_->config.host;
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    return "https://" + h + ":" + std::to_string(impl_->boundPort);
}
std::filesystem::path Server::caFile() const {
    return impl_->caFile;
}
Context& Server::context() {
    return impl_->ctx;
}
void Server::runHousekeeping() {
    StoreUseScope use(StoreUse::Write);
    impl_->housekeeping();
}
TestControl& Server::test() {
    return impl_->testControl;
}

}  // namespace tavix::server
