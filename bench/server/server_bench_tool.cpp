// Helpers of the server benchmark (bench/server_bench.sh):
//   ceiling     a minimal HTTPS server with the same Beast, TLS settings, threads and io_contexts as
//               tavix_server that answers every request with one fixed 200-byte JSON body: the
//               HTTP+TLS ceiling of this machine, against which the server's own overhead is measured.
//   slow-model  a plain-HTTP stand-in for a language model that answers every chat completion after
//               a delay, holding any number of requests at once.
// Both write their URL to --ready-file once they listen and run until SIGTERM or SIGINT.
//   idle-flood  holds idle connections that send nothing to a port from several loopback addresses
//               (--mode tcp: plain TCP; tls: TLS whose handshake is done; half: TLS handshakes left
//               after the client's hello), with --own-networks 1 each address in a /24 of its own,
//               opening again each one the server closes, until SIGTERM or SIGINT; it writes how many
//               it opened again to --ready-file when it ends.
//   server_bench_tool ceiling --cert FILE --key FILE --threads N --ready-file FILE
//   server_bench_tool slow-model --delay-ms MS --ready-file FILE
//   server_bench_tool idle-flood --port N --connections N --addresses N [--mode tcp|tls|half]
//                     [--own-networks 1] --ready-file FILE
#include <utility>  // Asio's awaitable header needs it before itself with GCC 12

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/idle_flood.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// 200 bytes of JSON, the size of a small row reply.
std::string fixedBody() {
    std::string body =
        R"({"data":[{"id":"s1","user_id":"bench","phase":"focus","duration_minutes":25,"note":")";
    const std::string tail = R"("}]})";
    body.append(200 - body.size() - tail.size(), 'x');
    return body + tail;
}

template <class Stream>
awaitable<void> serveRequests(Stream& stream, const std::string& body, std::chrono::milliseconds delay) {
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> req;
        boost::system::error_code ec;
        co_await http::async_read(stream, buffer, req, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        if (delay.count() > 0) {
            asio::steady_timer t(stream.get_executor(), delay);
            co_await t.async_wait(use_awaitable);
        }
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        res.set(http::field::cache_control, "no-store");
        res.body() = body;
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
        if (ec || !req.keep_alive()) co_return;
    }
}

awaitable<void> tlsSession(tcp::socket socket, ssl::context& tls, const std::string& body) {
    socket.set_option(tcp::no_delay(true));
    ssl::stream<tcp::socket> stream(std::move(socket), tls);
    try {
        co_await stream.async_handshake(ssl::stream_base::server, use_awaitable);
        co_await serveRequests(stream, body, std::chrono::milliseconds(0));
    } catch (const std::exception&) {
    }
}

awaitable<void> plainSession(tcp::socket socket, const std::string& body, std::chrono::milliseconds delay) {
    try {
        co_await serveRequests(socket, body, delay);
    } catch (const std::exception&) {
    }
}

// Each connection goes to the next thread's io_context, as tavix_server places them.
template <class Spawn>
awaitable<void> acceptLoop(tcp::acceptor& acceptor,
                           const std::vector<std::unique_ptr<asio::io_context>>& iocs, Spawn spawn) {
    for (std::size_t next = 0;; ++next) {
        tcp::socket socket(iocs[next % iocs.size()]->get_executor());
        boost::system::error_code ec;
        co_await acceptor.async_accept(socket, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            continue;
        }
        spawn(std::move(socket));
    }
}

std::string arg(int argc, char** argv, const std::string& name, const std::string& fallback = "") {
    for (int i = 2; i + 1 < argc; ++i)
        if (argv[i] == name) return argv[i + 1];
    return fallback;
}

int idleFlood(const tavix::testsupport::IdleFlood::Options& options, const std::string& readyFile,
              const sigset_t& stopOn) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    long reopened = 0;
    {
        tavix::testsupport::IdleFlood flood(options);
        int sig = 0;
        sigwait(&stopOn, &sig);
        reopened = flood.reopened();
    }
    if (!readyFile.empty()) std::ofstream(readyFile) << reopened << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "ceiling" && mode != "slow-model" && mode != "idle-flood") {
        std::cerr << "usage: server_bench_tool ceiling|slow-model|idle-flood [options] (see the source)\n";
        return 2;
    }
    const std::string readyFile = arg(argc, argv, "--ready-file");
    const int threads = std::atoi(arg(argc, argv, "--threads", "4").c_str());
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (mode == "idle-flood") {
        using Flood = tavix::testsupport::IdleFlood;
        const std::string kind = arg(argc, argv, "--mode", "tcp");
        if (kind != "tcp" && kind != "tls" && kind != "half") {
            std::cerr << "server_bench_tool idle-flood: --mode is tcp, tls or half\n";
            return 2;
        }
        const Flood::Mode floodMode = kind == "tls"    ? Flood::Mode::Tls
                                      : kind == "half" ? Flood::Mode::HalfTls
                                                       : Flood::Mode::Tcp;
        return idleFlood({std::atoi(arg(argc, argv, "--port").c_str()),
                          std::atoi(arg(argc, argv, "--connections", "1200").c_str()),
                          std::atoi(arg(argc, argv, "--addresses", "12").c_str()), floodMode,
                          arg(argc, argv, "--own-networks") == "1"},
                         readyFile, set);
    }

    // An io_context per thread, each run by its own thread, as in tavix_server.
    std::vector<std::unique_ptr<asio::io_context>> iocs;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
    for (int k = 0; k < std::max(1, threads); ++k) {
        iocs.push_back(std::make_unique<asio::io_context>(1));
        keepRunning.push_back(asio::make_work_guard(*iocs.back()));
    }
    asio::io_context& ioc = *iocs.front();
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ssl::context tls{ssl::context::tls_server};
    std::string body, scheme;
    if (mode == "ceiling") {
        // As tavix_server sets its context.
        tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
        tls.use_certificate_chain_file(arg(argc, argv, "--cert"));
        tls.use_private_key_file(arg(argc, argv, "--key"), ssl::context::pem);
        SSL_CTX_set_cipher_list(
            tls.native_handle(),
            "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
            "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
        body = fixedBody();
        scheme = "https";
        asio::co_spawn(ioc,
                       acceptLoop(acceptor, iocs,
                                  [&](tcp::socket s) {
                                      auto ex = s.get_executor();
                                      asio::co_spawn(ex, tlsSession(std::move(s), tls, body), asio::detached);
                                  }),
                       asio::detached);
    } else {
        const auto delay =
            std::chrono::milliseconds(std::atoi(arg(argc, argv, "--delay-ms", "7500").c_str()));
        body = R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant",)"
               R"("content":"{\"question\":\"What got in the way today?\"}"},"finish_reason":"stop"}]})";
        scheme = "http";
        asio::co_spawn(ioc,
                       acceptLoop(acceptor, iocs,
                                  [&, delay](tcp::socket s) {
                                      auto ex = s.get_executor();
                                      asio::co_spawn(ex, plainSession(std::move(s), body, delay),
                                                     asio::detached);
                                  }),
                       asio::detached);
    }
    std::vector<std::thread> pool;
    for (auto& c : iocs) pool.emplace_back([&c] { c->run(); });
    if (!readyFile.empty()) {
        std::ofstream(readyFile + ".tmp")
            << scheme << "://127.0.0.1:" << acceptor.local_endpoint().port() << "\n";
        std::filesystem::rename(readyFile + ".tmp", readyFile);
    }
    int sig = 0;
    sigwait(&set, &sig);
    for (auto& c : iocs) c->stop();
    for (auto& t : pool) t.join();
    return 0;
}
