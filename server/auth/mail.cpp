/*
 * Sends plain-text mail in one of two ways behind the Mailer interface: as files in an outbox
 * folder or over SMTP with libcurl. Both senders build the same headers and body through one
 * helper, which keeps input from adding header lines, and differ in how they hand the finished
 * text on. Each send is complete in itself and blocks until the message is written or the SMTP
 * transfer has ended; failure is reported by an exception.
 */
#include "server/auth/mail.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "server/auth/crypto.h"

namespace tavix::server {
namespace {

// Header values never carry line breaks taken from input.
std::string oneLine(std::string s) {
    // A line break in a subject or address would start a new header: "Hi\r\nBcc: x" becomes "Hi
    // Bcc: x" and stays one line.
    for (char& ch : s)
        if (ch == '\r' || ch == '\n') ch = ' ';
    return s;
}

// "<address>" for the SMTP envelope.
std::string angleAddress(const std::string& address) {
    std::string s = "<";
    s += oneLine(address);
    s += '>';
    return s;
}

// Joins headers, the blank line that ends them, and the body. Mail lines end in CRLF, so each '\n'
// of the text is expanded: "a\nb" becomes "a\r\nb\r\n". The text must use bare '\n', since a '\r'
// already there is kept.
std::string message(const std::string& from, const std::string& to, const std::string& subject,
                    const std::string& text) {
    // Built by appending: GCC 12 reports a false -Wrestrict on "literal" + std::string.
    std::string m = "From: ";
    m += oneLine(from);
    m += "\r\nTo: ";
    m += oneLine(to);
    m += "\r\nSubject: ";
    m += oneLine(subject);
    m += "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
    for (char ch : text) {
        if (ch == '\n')
            m += "\r\n";
        else
            m += ch;
    }
    m += "\r\n";
    return m;
}

class OutboxMailer : public Mailer {
  public:
    explicit OutboxMailer(std::filesystem::path folder) : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
        ::chmod(folder_.c_str(), 0700);
    }
    void send(const std::string& to, const std::string& subject, const std::string& text) override {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
        // The milliseconds put names in order of time, and the eight random digits separate
        // messages sent within the same millisecond.
        std::string name =
            std::to_string(ms) + "-" + crypto::sha256Hex(crypto::randomBytes(8)).substr(0, 8) + ".eml";
        // The message is written under a dot name and renamed when complete. Both names lie in the
        // same folder, so the rename is atomic and a reader of *.eml files sees no half-written
        // message.
        std::string tmp = (folder_ / ("." + name)).string();
        // O_EXCL makes an existing file an error instead of overwriting it, and mode 0600 applies
        // from creation, before any text is written.
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            throw std::runtime_error("cannot write to the outbox: " + std::string(std::strerror(errno)));
        std::string m = message("tavix_server@localhost", to, subject, text);
        // A short write counts as failure, and fsync comes before the rename so that the final
        // name does not appear before the content has reached the disk.
        bool ok = ::write(fd, m.data(), m.size()) == static_cast<ssize_t>(m.size()) && ::fsync(fd) == 0;
        ::close(fd);
        if (!ok || ::rename(tmp.c_str(), (folder_ / name).c_str()) != 0) {
            ::unlink(tmp.c_str());
            throw std::runtime_error("cannot write to the outbox");
        }
    }

  private:
    std::filesystem::path folder_;
};

class SmtpMailer : public Mailer {
  public:
    explicit SmtpMailer(SmtpSettings s) : s_(std::move(s)) {}
    void send(const std::string& to, const std::string& subject, const std::string& text) override {
        std::string data = message(s_.from, to, subject, text);
        size_t offset = 0;
        CURL* curl = curl_easy_init();
        if (!curl) throw std::runtime_error("no mail client");
        // The envelope decides who receives the mail; the To header in data is just text. libcurl
        // copies the string into the list but uses the list itself during the transfer, so it is
        // freed afterwards.
        struct curl_slist* rcpt = curl_slist_append(nullptr, angleAddress(to).c_str());
        curl_easy_setopt(curl, CURLOPT_URL, s_.url.c_str());
        // Demands TLS for the whole session; the transfer fails rather than continue unencrypted,
        // which also covers the login below.
        curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        const std::string from = angleAddress(s_.from);
        curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
        curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
        if (!s_.user.empty()) {
            curl_easy_setopt(curl, CURLOPT_USERNAME, s_.user.c_str());
            curl_easy_setopt(curl, CURLOPT_PASSWORD, s_.password.c_str());
        }
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // The leading '+' turns the lambda into a plain function pointer, which the variadic
        // curl_easy_setopt needs. Each call copies the next piece and advances the offset;
        // returning 0 ends the message. With 3000 bytes and a 2048-byte buffer the calls return
        // 2048, 952 and 0.
        auto reader = +[](char* buf, size_t size, size_t n, void* user) -> size_t {
            auto* st = static_cast<std::pair<const std::string*, size_t*>*>(user);
            size_t left = st->first->size() - *st->second;
            size_t k = std::min(left, size * n);
            std::memcpy(buf, st->first->data() + *st->second, k);
            *st->second += k;
            return k;
        };
        std::pair<const std::string*, size_t*> state{&data, &offset};
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, reader);
        curl_easy_setopt(curl, CURLOPT_READDATA, &state);
        // data, offset and state are locals that the reader reaches through pointers, so they must
        // live until this returns. The result is tested after both frees so that the exception
        // leaks nothing.
        CURLcode rc = curl_easy_perform(curl);
        curl_slist_free_all(rcpt);
        curl_easy_cleanup(curl);
        if (rc != CURLE_OK) throw std::runtime_error(std::string("mail not sent: ") + curl_easy_strerror(rc));
    }

  private:
    SmtpSettings s_;
};

}  // namespace

std::unique_ptr<Mailer> makeOutboxMailer(const std::filesystem::path& folder) {
    return std::make_unique<OutboxMailer>(folder);
}
std::unique_ptr<Mailer> makeSmtpMailer(SmtpSettings settings) {
    return std::make_unique<SmtpMailer>(std::move(settings));
}

}  // namespace tavix::server
