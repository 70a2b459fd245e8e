#pragma once
// A small HTTPS server on 127.0.0.1 for the updater's tests: a certificate made when it starts
// (trusted through its CA file), a published folder served below "/downloads/windows/", answers
// that a test replaces, and a log of the paths asked for.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavix::testsupport {

class TestHttpsServer {
  public:
    // The certificate and key go into dir. Without tls the server speaks plain HTTP. certName: the one
    // host name the certificate is issued for instead of 127.0.0.1 and localhost (a name the client
    // does not connect to).
    explicit TestHttpsServer(const std::filesystem::path& dir, bool tls = true,
                             const std::string& certName = "");
    ~TestHttpsServer();
    TestHttpsServer(const TestHttpsServer&) = delete;
    TestHttpsServer& operator=(const TestHttpsServer&) = delete;

    bool Running() const { return port_ != 0; }
    std::string BaseUrl() const;  // https://127.0.0.1:<port>/downloads/windows/ (http:// without TLS)
    std::string Origin() const;   // https://127.0.0.1:<port>
    const std::filesystem::path& CaFile() const { return caFile_; }

    // Files below the base address come from this folder (manifest.txt, manifest.sig, files/...).
    void Publish(const std::filesystem::path& dir);
    // An answer for one path (below the base address, without the query) instead of the folder.
    void Answer(const std::string& rel, int status, std::string body);
    // An answer for one path whose body comes one byte at a time, a byte every interval (until the
    // client goes or the server stops).
    void Trickle(const std::string& rel, std::string body, std::chrono::milliseconds interval);
    // A redirect of one path to another address.
    void Redirect(const std::string& rel, const std::string& location);
    void ClearAnswers();
    // Paths asked for, with their query, in order.
    std::vector<std::string> Requests();

  private:
    void Loop();
    void Handle(int fd);

    struct Reply {
        int status = 200;
        std::string body;
        std::string location;
        std::chrono::milliseconds interval{0};  // > 0: the body trickles
    };
    std::filesystem::path caFile_, keyFile_;
    bool tls_ = true;
    void* ctx_ = nullptr;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::filesystem::path published_;
    std::map<std::string, Reply> answers_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace tavix::testsupport
