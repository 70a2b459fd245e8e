/*
 * Runs the real server inside the test process and talks to it over HTTPS. The TestServer
 * constructor chooses the storage, starts the server on a free port and keeps that port in
 * config_, so a later start() comes back at the same address. HttpsClient sends its requests
 * through raw(), which reuses one curl handle and gathers body and headers in two callbacks.
 * createAccount() joins both: it posts a sign-up, reads the code from the outbox files and posts
 * it back.
 */
#include "tests/support/test_server.h"

#include <curl/curl.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "server/core/log.h"
#include "tests/support/pg_cluster.h"

namespace tavix::testsupport {

TestServer::TestServer(Storage storage, const std::function<void(server::ServerConfig&)>& adjust)
    : storage_(storage) {
    server::ServerConfig cfg;
    cfg.host = "127.0.0.1";
    cfg.port = 0;
    cfg.dataDir = dir_.path() / "data";
    cfg.threads = 4;
    if (storage == Storage::Postgres) {
        database_ = PgCluster::instance().createDatabase();
        cfg.database = database_;
    } else {
        database_ = "sqlite:" + (cfg.dataDir / "tavix.db").string();
    }
    if (adjust) adjust(cfg);
    server::setServerLogQuiet(std::getenv("TAVIX_SERVER_TEST_LOG") == nullptr);
    config_ = cfg;
    server_ = std::make_unique<server::Server>(cfg);
    server_->start();
    // Port 0 let the system choose. The real port goes into config_ so that start() asks for the
    // same one and url_ stays right.
    config_.port = server_->port();
    url_ = server_->url();
    caFile_ = server_->caFile().string();
}

TestServer::~TestServer() {
    // The server must let go of its database first, since PostgreSQL normally refuses to drop one
    // with open sessions.
    stop();
    if (storage_ == Storage::Postgres) PgCluster::instance().dropDatabase(database_);
}

// Does nothing when already stopped, so the destructor may follow an explicit stop(). Until
// start() runs again, server(), test() and advanceClock() must not be called, as they dereference
// server_.
void TestServer::stop() {
    if (!server_) return;
    server_->stop();
    server_->wait();
    server_.reset();
}

void TestServer::start() {
    if (server_) return;
    server_ = std::make_unique<server::Server>(config_);
    server_->start();
}

std::string TestServer::lastMail(const std::string& email) const {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // A name that starts with a dot is a message still being written.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "data" / "outbox", ec))
        if (e.path().extension() == ".eml" && e.path().filename().string()[0] != '.')
            files.push_back(e.path());
    // Newest means last by file name; file times are not read.
    std::sort(files.begin(), files.end());
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        std::string text = ReadFile(*it);
        // The line breaks on both sides demand the whole header line, so an address that is only
        // the start of another does not match.
        if (text.find("\r\nTo: " + email + "\r\n") != std::string::npos) return text;
    }
    return "";
}

std::string TestServer::lastCode(const std::string& email) const {
    // The first run of exactly 8 digits after the word "code".
    const std::string mail = lastMail(email);
    const auto word = mail.find("code");
    if (word == std::string::npos) return "";
    for (std::size_t k = word; k < mail.size(); ++k) {
        if (!std::isdigit(static_cast<unsigned char>(mail[k]))) continue;
        std::size_t e = k;
        while (e < mail.size() && std::isdigit(static_cast<unsigned char>(mail[e]))) ++e;
        // Only a whole run counts: "code 12345, 123456789, 12345678" gives 12345678, as the runs
        // of 5 and 9 digits are passed over.
        if (e - k == 8) return mail.substr(k, 8);
        k = e;
    }
    return "";
}

namespace {
size_t collect(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}
// Curl calls this once for each header line. A line without a colon, such as the status line, is
// skipped, and a repeated name keeps its last value. "Set-Auth-Token: abc" is stored as abc under
// set-auth-token, the spelling createAccount() looks up.
size_t header(char* data, size_t size, size_t n, void* user) {
    std::string line(data, size * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" "));
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
    }
    return size * n;
}
}  // namespace

HttpsClient::HttpsClient(std::string baseUrl, std::string caFile, std::string sourceAddress)
    : base_(std::move(baseUrl)), ca_(std::move(caFile)), source_(std::move(sourceAddress)), curl_(curl_easy_init()) {}
HttpsClient::~HttpsClient() {
    curl_easy_cleanup(static_cast<CURL*>(curl_));
}

HttpReply HttpsClient::request(const std::string& method, const std::string& path,
                               const std::optional<Json>& body, const std::string& token) {
    return raw(method, path, body ? body->dump() : std::string(), token);
}

HttpReply HttpsClient::raw(const std::string& method, const std::string& path, const std::string& body,
                           const std::string& token, const std::vector<std::string>& extraHeaders) {
    CURL* c = static_cast<CURL*>(curl_);
    // Clears the options of the previous request, so no body or token carries over, but keeps open
    // connections for reuse.
    curl_easy_reset(c);
    HttpReply reply;
    std::string url = base_ + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_.c_str());
    const std::string source = "host!" + source_;
    if (!source_.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, source.c_str());
    // The server's threads share this process, so curl must not use signals for its time-outs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    struct curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Accept: application/json");
    if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    for (const auto& h : extraHeaders) headers = curl_slist_append(headers, h.c_str());
    if (method != "GET") {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        // Curl keeps only the pointer, so body must live until the transfer ends. The size is
        // given so that a zero byte does not cut it short.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.headers);
    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
        // Status 0 marks a failed transfer; body then holds curl's error text, not the server's
        // answer.
        reply.status = 0;
        reply.body = curl_easy_strerror(rc);
        return reply;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

Account createAccount(TestServer& server, HttpsClient& client, const std::string& email,
                      const std::string& password) {
    Account a{email, password, "", "", ""};
    auto up = client.post("/api/auth/sign-up/email",
                          Json{{"email", email}, {"password", password}, {"name", "Test"}});
    if (up.status != 200) throw std::runtime_error("sign-up failed: " + up.body);
    // Nothing waits here, so the code mail must be in the outbox by the time the sign-up answers.
    // Without it, an empty otp is sent.
    auto v = client.post("/api/auth/email-otp/verify-email",
                         Json{{"email", email},
                              {"otp", server.lastCode(email)},
                              {"signUpHandle", up.json().value("signUpHandle", "")}});
    if (v.status != 200) throw std::runtime_error("verification failed: " + v.body);
    a.token = v.headers["set-auth-token"];
    a.id = v.json()["user"]["id"].get<std::string>();
    a.deviceProof = v.json().value("deviceProof", "");
    return a;
}

}  // namespace tavix::testsupport
