// tavix_server: the backend service of Tavix. See --help.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "server/core/log.h"
#include "server/functions/outbound.h"
#include "server/http/server.h"

namespace {

// The text is printed as it stands except for @BUDGETS@, which main() replaces with the budget
// table built from a default Budgets, so the defaults shown come from the code. Keep that marker
// spelled exactly so: main() looks it up and cuts nine characters, and string::replace throws if
// it is not found. The marker shares its line with --help, so the table has to bring its own final
// line break. The other defaults and ranges are plain text here and must be kept in step with
// ServerConfig and the option parsing by hand.
const char* kHelp = R"(Usage: tavix_server [options]

The Tavix backend: accounts, sessions and the cloud rows of the app, over HTTPS.

Options:
  --data DIR            data folder (default: $XDG_DATA_HOME/tavix_server, or
                        /var/lib/tavix_server when run as root). Holds the SQLite
                        database, the local CA and certificate (tls/) and, without
                        SMTP, the outgoing mail (outbox/).
  --host ADDRESS        address to listen on (default 127.0.0.1)
  --port N              port to listen on (default 8443; 0 picks a free port)
  --database URL        storage: "sqlite:FILE" or "postgresql://..." (default:
                        SQLite in DATA/tavix.db). Several servers may share one
                        PostgreSQL database.
  --cert FILE --key FILE
                        TLS certificate chain and key (PEM). Without them a local
                        CA and a certificate for localhost, 127.0.0.1 and the
                        --cert-name names are made in DATA/tls/ at first start;
                        clients trust DATA/tls/ca.pem.
  --cert-name NAME      one more host name or address for the local certificate
                        (repeatable)
  --threads N           worker threads (default: one per processor, at least 4)
  --db-connections N    database connections for reads and as many for writes;
                        reads get one more per thread for the key lookups
                        answered on the worker threads. Default: on PostgreSQL
                        twice the processors, from 8 to 32; on SQLite (one
                        writer at a time) as many as threads. On PostgreSQL a
                        write waits for its commit on the database's disk, so
                        inserts grow with the write connections up to about
                        twice the database machine's processors and then only
                        their waiting does. One instance opens up to
                        2 x N + threads connections: keep the sum over all
                        instances below the database's max_connections
                        (PostgreSQL's default is 100), or raise it
  --body-limit BYTES    largest request body (default 1048576)
  --request-timeout S   seconds for a whole request to arrive (default 30)
  --handshake-timeout S seconds for a new connection's TLS handshake, and then
                        again for its first request's head (default 10); a
                        connection that sends nothing is closed after them.
                        When the open connections reach what the limit of open
                        files allows (less a reserve for the database, files
                        and outbound calls), each new one takes the place of
                        an idle one (sending no request yet, or none for a
                        second): the oldest of the client address holding the
                        most, in the network (IPv4 /24, IPv6 /48) holding the
                        most; a new one whose network (or address) holds
                        about as many is closed instead
  --max-connections-per-address N
                        open connections one client address (an IPv6 client:
                        its /64) may hold (default 512; 0: no limit; a trusted
                        proxy has none). At the limit a new connection takes
                        the place of the address's oldest idle one, so that
                        one slow client cannot keep the others behind that
                        address out. At start the server raises its limit of
                        open files to the hard limit.
  --trusted-proxy CIDR  a reverse proxy (or load balancer) in front of the server,
                        as an address or a network: 10.0.0.5, 10.0.0.0/8,
                        fd00::/8 (repeatable). A request from one counts as
                        coming from the client its forwarding header names
                        (passing over other trusted proxies), and only from
                        such a proxy is the header read. Without this option
                        every client behind a proxy shares its address, and so
                        its budgets.
  --forwarded-header NAME
                        the header the trusted proxies name the client in:
                        x-forwarded-for (X-Forwarded-For, the default) or
                        forwarded (Forwarded, RFC 7239). The proxies must add
                        their client to it or replace it, never pass on one a
                        client sent.
  --session-days N      lifetime of a session token (default 30)
  --smtp-url URL        send mail through this SMTP server (smtps://host:465 or
                        smtp://host:587 with STARTTLS). The user and password come
                        from the environment: TAVIX_SMTP_USER, TAVIX_SMTP_PASSWORD.
  --smtp-from ADDRESS   sender address for mail (needed with --smtp-url)
  --ready-file FILE     write the server's URL to FILE once it listens
  --google-issuer URL   desktop Google sign-in through this OpenID Connect issuer
                        (https://accounts.google.com); needs --google-client-id and the
                        client secret in TAVIX_GOOGLE_CLIENT_SECRET
  --google-client-id ID the OAuth client id registered with the provider
  --public-url URL      the server's address as browsers reach it (default: https://
                        and the Host header of the request)
  --ai-url URL          the OpenAI-compatible chat completions endpoint that the
                        "ai" function asks (https, or http to the loopback host);
                        its key comes from TAVIX_AI_API_KEY. Without it, and when
                        it fails or takes over 8 s, "ai" answers from its own rules
  --ai-model NAME       the model named in those requests (needed with --ai-url)
  --push-url URL        the push provider that "send-push-notification" hands
                        notices to (https, or http to the loopback host); its key
                        comes from TAVIX_PUSH_API_KEY. Without it nothing is sent
                        and the function answers so
  --log-requests        log every request (method, path, status, time; never
                        bodies or headers); by default only failures are logged
  --limit NAME=COUNT/SECONDS
                        change a budget (repeatable; COUNT 0 lifts it). Once a
                        budget is spent, the server answers 429 with Retry-After
                        until its window ends, except where said. Budgets of
                        a client count an IPv6 client by its /64; the clients
                        of one IPv4 /24 or IPv6 /48 also share 4 times a
                        client's budget. The budgets and their defaults
                        (uses/seconds):
@BUDGETS@  --help                show this text

A request body is at most --body-limit bytes (else 413) and nests arrays and
objects at most 64 deep; an "in" filter of a query takes at most 1000 values and
the filters of one query at most 5000 in all. Integers go from -2^63 to 2^63-1 and
dates must exist. Anything else gets a 400 that says why.

Without --smtp-url every message (e-mail codes) is written to DATA/outbox/ as one
file readable only by the server's user. SIGTERM or SIGINT stops the server after
the requests in progress.
)";

// Picks the data folder when --data is absent, taking the first case that fits: root,
// XDG_DATA_HOME, HOME, then the working directory. It creates nothing and checks nothing on disk.
std::filesystem::path defaultData() {
    // Tested before the environment, so a server run as root uses the system folder even if
    // XDG_DATA_HOME or HOME is set, for instance inherited through sudo.
    if (::geteuid() == 0) return "/var/lib/tavix_server";
    // A variable that is set but empty counts as unset; otherwise the path would become a relative
    // "tavix_server".
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x)
        return std::filesystem::path(x) / "tavix_server";
    if (const char* h = std::getenv("HOME"); h && *h)
        return std::filesystem::path(h) / ".local/share/tavix_server";
    // A relative path: without either variable the data lands in whatever folder the process was
    // started from, so a start from another folder finds other data.
    return "tavix_server_data";
}

// Returns the exit code as well as printing, so that main() can write "return fail(...)". 2 means
// a bad command line; a server that could not start ends with 1.
int fail(const std::string& msg) {
    std::cerr << "tavix_server: " << msg << "\n(see tavix_server --help)\n";
    return 2;
}

}  // namespace

// Works in a fixed order: read the options, check those that depend on each other, fill in
// defaults, prepare the process (file mode mask, descriptor limit, signals), then start the server
// and sleep until a signal asks it to stop. The process-wide settings come before the Server
// exists because its threads and files inherit them.
int main(int argc, char** argv) {
    using namespace tavix::server;
    ServerConfig cfg;
    std::string readyFile;
    std::string smtpUrl, smtpFrom;
    std::string googleIssuer, googleClientId;
    std::string aiUrl, aiModel, pushUrl;
    // Reads a whole decimal number between lo and hi, both included, or throws invalid_argument
    // carrying the text, which the catch below turns into a message. The callers' ranges fit the
    // types they cast to, so those casts lose nothing: --port accepts up to 65535, the largest
    // uint16_t.
    auto number = [](const std::string& v, long lo, long hi) -> long {
        char* end = nullptr;
        long n = std::strtol(v.c_str(), &end, 10);
        // For "80x" strtol stops at the x, so *end is not zero and the text is refused. An empty
        // text would pass as 0 where lo is 0, hence its own test. A number too large for long
        // comes back as LONG_MAX, which is above each hi used here.
        if (v.empty() || *end || n < lo || n > hi) throw std::invalid_argument(v);
        return n;
    };
    try {
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            // Help is answered as soon as the loop reaches it, with exit code 0; a bad option
            // earlier on the line is reported instead.
            if (a == "--help" || a == "-h") {
                std::string help = kHelp;
                // 9 is the length of "@BUDGETS@". The table shows the built-in budgets, not those
                // changed by a --limit earlier on the same command line.
                help.replace(help.find("@BUDGETS@"), 9, describeBudgets(Budgets{}));
                std::cout << help;
                return 0;
            }
            // Options without a value must be handled above the next check, which would otherwise
            // demand one and swallow the following argument.
            if (a == "--log-requests") {
                cfg.logRequests = true;
                continue;
            }
            // From here on an option takes the next argument as its value, whatever it looks like.
            if (i + 1 >= argc) return fail("missing value after " + a);
            // Moves i onto the value; the loop's own step then moves on to the next option. With
            // "--port 9000 --threads 8", i goes from 1 to 2 here and to 3 in the loop.
            std::string v = argv[++i];
            // An option given twice keeps its last value, except those that add to a list
            // (--cert-name, --trusted-proxy) or change a budget (--limit). Options that need one
            // another are gathered in local strings and checked after the loop, so their order on
            // the command line does not matter.
            if (a == "--data")
                cfg.dataDir = v;
            else if (a == "--host")
                cfg.host = v;
            else if (a == "--port")
                cfg.port = static_cast<std::uint16_t>(number(v, 0, 65535));
            else if (a == "--database")
                cfg.database = v;
            else if (a == "--cert")
                cfg.certFile = v;
            else if (a == "--key")
                cfg.keyFile = v;
            else if (a == "--cert-name")
                cfg.certNames.push_back(v);
            else if (a == "--threads")
                cfg.threads = static_cast<int>(number(v, 1, 1024));
            else if (a == "--db-connections")
                cfg.dbConnections = static_cast<int>(number(v, 1, 1024));
            else if (a == "--body-limit")
                cfg.bodyLimit = static_cast<std::size_t>(number(v, 1024, 1L << 30));
            else if (a == "--request-timeout")
                cfg.requestTimeoutSeconds = static_cast<int>(number(v, 1, 3600));
            else if (a == "--handshake-timeout")
                cfg.handshakeTimeoutSeconds = static_cast<int>(number(v, 1, 3600));
            else if (a == "--max-connections-per-address")
                cfg.maxConnectionsPerAddress = static_cast<int>(number(v, 0, 1000000));
            else if (a == "--session-days")
                cfg.settings.sessionSeconds = number(v, 1, 3650) * 24 * 3600;
            else if (a == "--smtp-url")
                smtpUrl = v;
            else if (a == "--smtp-from")
                smtpFrom = v;
            else if (a == "--ready-file")
                readyFile = v;
            else if (a == "--google-issuer")
                googleIssuer = v;
            else if (a == "--google-client-id")
                googleClientId = v;
            else if (a == "--public-url")
                cfg.settings.publicUrl = v;
            else if (a == "--ai-url")
                aiUrl = v;
            else if (a == "--ai-model")
                aiModel = v;
            else if (a == "--push-url")
                pushUrl = v;
            else if (a == "--trusted-proxy") {
                auto network = Network::parse(v);
                if (!network) return fail("bad --trusted-proxy " + v + " (an address or ADDRESS/BITS)");
                cfg.proxies.trusted.push_back(*network);
            } else if (a == "--forwarded-header") {
                // Two spellings of each name are accepted, all lower case and the usual capitals;
                // any other mix is refused.
                if (v == "x-forwarded-for" || v == "X-Forwarded-For")
                    cfg.proxies.header = ForwardedHeader::XForwardedFor;
                else if (v == "forwarded" || v == "Forwarded")
                    cfg.proxies.header = ForwardedHeader::Forwarded;
                else
                    return fail("bad --forwarded-header " + v + " (x-forwarded-for or forwarded)");
            } else if (a == "--limit") {
                // Changes the budgets in place, one option at a time, so budgets not named keep
                // their defaults.
                if (!setBudget(cfg.settings.budgets, v))
                    return fail("bad --limit " + v + " (NAME=COUNT/SECONDS)");
            } else
                return fail("unknown option " + a);
        }
    } catch (const std::invalid_argument& e) {
        // what() is the refused text itself, as number() threw it; the message therefore shows the
        // value but not the option it belonged to.
        return fail(std::string("bad number: ") + e.what());
    }
    // True when exactly one of the two is given. With neither, the server uses its local
    // certificate.
    if (cfg.certFile.empty() != cfg.keyFile.empty()) return fail("--cert and --key go together");
    if (!smtpUrl.empty()) {
        if (smtpFrom.empty()) return fail("--smtp-url needs --smtp-from");
        // The user and password start empty and are filled from the environment below; a variable
        // that is not set leaves its field empty rather than stopping the start.
        SmtpSettings s{smtpUrl, smtpFrom, "", ""};
        if (const char* u = std::getenv("TAVIX_SMTP_USER")) s.user = u;
        if (const char* p = std::getenv("TAVIX_SMTP_PASSWORD")) s.password = p;
        cfg.smtp = s;
    }
    // One of the two options is enough to enter, so that a half-made configuration is refused here
    // instead of leaving the sign-in silently off.
    if (!googleIssuer.empty() || !googleClientId.empty()) {
        const char* secret = std::getenv("TAVIX_GOOGLE_CLIENT_SECRET");
        // The secret is required, unlike the keys of "ai" and push below. The null test must stay
        // ahead of *secret, since getenv returns null for an unset variable.
        if (googleIssuer.empty() || googleClientId.empty() || !secret || !*secret)
            return fail(
                "--google-issuer and --google-client-id go together, with TAVIX_GOOGLE_CLIENT_SECRET set");
        // Searching backwards from position 0 can match at the very start alone, which makes this
        // a prefix test; it is case-sensitive.
        if (googleIssuer.rfind("https://", 0) != 0) return fail("--google-issuer must be an https address");
        cfg.settings.google = GoogleSettings{googleIssuer, googleClientId, secret};
    }
    if (!aiUrl.empty() || !aiModel.empty()) {
        if (aiUrl.empty() || aiModel.empty()) return fail("--ai-url and --ai-model go together");
        if (!allowedOutboundUrl(aiUrl))
            return fail("--ai-url must be an https address (or http on the loopback host)");
        const char* key = std::getenv("TAVIX_AI_API_KEY");
        // A missing key is allowed and becomes an empty string; a std::string must not be built
        // from the null that getenv returns.
        cfg.settings.ai = AiSettings{aiUrl, key ? key : "", aiModel};
    }
    if (!pushUrl.empty()) {
        if (!allowedOutboundUrl(pushUrl))
            return fail("--push-url must be an https address (or http on the loopback host)");
        const char* key = std::getenv("TAVIX_PUSH_API_KEY");
        cfg.settings.push = PushSettings{pushUrl, key ? key : ""};
    }
    // Drops all trailing slashes, so "host//" becomes "host" and a path can be appended with its
    // own slash. The empty test comes first because back() on an empty string is undefined; a
    // value of slashes alone ends up empty, the same as not given.
    while (!cfg.settings.publicUrl.empty() && cfg.settings.publicUrl.back() == '/')
        cfg.settings.publicUrl.pop_back();
    // Settled before the server gets its configuration, and needed again below for the outbox
    // folder in the log.
    if (cfg.dataDir.empty()) cfg.dataDir = defaultData();
    ::umask(077);
    // Every connection is a descriptor: take all the system allows this process.
    rlimit files{};
    // Raising the soft limit up to the hard one needs no privilege. If either call fails the
    // server still starts, with the limit it had.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    // Signals are taken by a waiting thread, so none lands in a worker.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // A new thread inherits the mask of the one that creates it, so this must precede the start of
    // the server's threads. A SIGTERM that arrives during the start stays pending and is taken by
    // sigwait afterwards, so it is not lost.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // The constructor takes its configuration by value, so the server has its own copy and cfg can
    // still be read below.
    Server server(cfg);
    try {
        server.start();
    } catch (const std::exception& e) {
        std::cerr << "tavix_server: cannot start: " << e.what() << "\n";
        return 1;
    }
    if (!cfg.smtp) serverLog("mail_outbox", {{"folder", (cfg.dataDir / "outbox").string()}});
    if (!readyFile.empty()) {
        // Written beside the target under another name and then renamed, so that a program waiting
        // for the file never finds it empty or half written. The same folder keeps both on one
        // file system, which rename needs.
        std::string tmp = readyFile + ".tmp";
        {
            // The inner block closes the stream, and so flushes it, before the rename.
            std::ofstream out(tmp, std::ios::trunc);
            out << server.url() << "\n";
        }
        std::filesystem::rename(tmp, readyFile);
    }
    int sig = 0;
    // Sleeps here for the life of the server. It uses the same set that was blocked above: sigwait
    // needs its signals blocked, or their default action would end the process at once.
    sigwait(&set, &sig);
    serverLog("stopping", {{"signal", std::to_string(sig)}});
    // stop() asks for the shutdown and wait() returns when it is complete, so main() does not
    // leave, and destroy the server, while requests are still being answered.
    server.stop();
    server.wait();
    return 0;
}
