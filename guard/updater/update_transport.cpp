/*
 * Fetches an http or https address with libcurl, either into a string or through a sink into an
 * open file descriptor. Both entry points supply a piece handler and leave the request to one
 * shared routine, which checks the session and address, runs the transfer and turns its result
 * into an error text and an outcome. Body data reaches the handler only after a 200 status, and
 * the handler enforces the size limit before keeping a piece. A failed transfer can leave earlier
 * pieces in the string or file, so callers must go by the returned bool.
 */
#include "guard/updater/update_transport.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace tavix::guard::update {

namespace {

// The first message wins: a caller that passes in a non-empty error keeps its old text, even when
// the transfer fails for another reason.
void SetError(std::string& error, const std::string& text) {
    if (error.empty()) error = text;
}

// Global libcurl setup has to run once before any handle exists; call_once makes concurrent first
// transfers wait for it.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Why the data callback ended a transfer. libcurl reports each of these as CURLE_WRITE_ERROR, so
// the reason has to be carried separately.
enum class Stop { None, NotOk, TooLarge, WriteFailed };

// State of one request, shared between Perform and OnData. The handle is valid only while Perform
// runs, and a status of 0 means it has not been read yet.
struct Transfer {
    CURL* curl = nullptr;
    Stop stop = Stop::None;
    long status = 0;
    // Receives one piece of an answer whose status was 200; false stops the transfer.
    std::function<bool(const char*, std::size_t)> piece;
};

std::size_t OnData(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Read once, at the first body data. libcurl discards the bodies of redirects it follows, so
    // this is the status of the final answer.
    if (t->status == 0) curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
    if (t->status != 200) {
        t->stop = Stop::NotOk;
        return 0;
    }
    if (n == 0) return 0;
    // Returning a count other than n makes libcurl abort with CURLE_WRITE_ERROR; the handler has
    // set stop before it returns false.
    return t->piece(data, n) ? n : 0;
}

bool IsHttps(const std::string& url) {
    return url.size() >= 8 && curl_strnequal(url.c_str(), "https://", 8);
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancel = static_cast<const std::atomic<bool>*>(user);
    // A nonzero result ends the transfer with CURLE_ABORTED_BY_CALLBACK. A null flag means the
    // session cannot be cancelled.
    return cancel && cancel->load() ? 1 : 0;
}

bool Perform(const UpdateSession& session, const std::string& url, Transfer& t, std::uint64_t expected,
             std::string& error, TransferOutcome& outcome) {
    outcome = TransferOutcome{};
    if (!session.open) {
        SetError(error, "Network is unavailable.");
        outcome.network = true;
        return false;
    }
    // Catches a stop requested earlier, before any connection is attempted; later ones are seen by
    // OnProgress.
    if (session.cancel && session.cancel->load()) {
        SetError(error, "The download was interrupted.");
        outcome.cancelled = true;
        return false;
    }
    GlobalInit();
    // Crack the address first: only http and https with a host.
    bool cracked = false;
    if (CURLU* u = curl_url()) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            std::string s = scheme;
            cracked = (s == "http" || s == "https") && host && *host;
        }
        // Either pointer may still be null if parsing failed part way, which curl_free accepts.
        curl_free(scheme);
        curl_free(host);
        curl_url_cleanup(u);
    }
    if (!cracked || url.size() > 3400) {
        SetError(error, "Bad update address.");
        return false;
    }
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    t.curl = curl;
    curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
    headers = curl_slist_append(headers, "Pragma: no-cache");
    const bool https = IsHttps(url);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Keeps libcurl from using signals for its timeouts, which would be unsuitable in a process
    // with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // A request that began with https may not be redirected down to http, while one that began
    // with http may move to either.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!session.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, session.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 30000L);  // name resolution and connect
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);        // nothing received for 60 s
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    // A whole transfer, however slowly the bytes come, ends within a limit scaled to its size.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(TransferLimitMs(session, expected)));
    // A stop is seen at the next progress call, at least once a second.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(session.cancel));
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 65536L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    CURLcode rc = curl_easy_perform(curl);
    // An answer without a body never reaches OnData, so for instance an empty 404 gets its status
    // here and is reported by the check after the result codes.
    if (t.status == 0) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
    // libcurl does not copy the header list, so it must outlive the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    t.curl = nullptr;
    outcome.status = t.status;
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
        SetError(error, "The download was interrupted.");
        outcome.cancelled = true;
        return false;
    }

    auto statusError = [&] {
        if (t.status == 404)
            SetError(error, "No update has been published.");
        else
            SetError(error, "The update server answered " + std::to_string(t.status) + ".");
    };
    if (rc == CURLE_WRITE_ERROR) {
        // With no recorded reason the handler did not refuse the data, so the failure is counted
        // as a network one.
        outcome.network = t.stop == Stop::None;
        switch (t.stop) {
            case Stop::NotOk:
                statusError();
                break;
            case Stop::TooLarge:
                SetError(error, "The download was larger than expected.");
                break;
            case Stop::WriteFailed:
                SetError(error, "Could not save the update.");
                break;
            case Stop::None:
                SetError(error, "The download was interrupted.");
                break;
        }
        return false;
    }
    if (rc != CURLE_OK) {
        outcome.network = true;
        switch (rc) {
            case CURLE_URL_MALFORMAT:
                SetError(error, "Bad update address.");
                break;
            case CURLE_PARTIAL_FILE:
            case CURLE_RECV_ERROR:
                // Status 200 means the answer had already begun, so the text speaks of an
                // interruption rather than an unreachable server.
                SetError(error, t.status == 200 ? "The download was interrupted."
                                                : "Could not reach the update server.");
                break;
            case CURLE_OPERATION_TIMEDOUT:
                SetError(error, t.status == 200 ? "The download was interrupted."
                                                : "Could not reach the update server.");
                break;
            default:
                SetError(error, "Could not reach the update server.");
                break;
        }
        return false;
    }
    if (t.status != 200) {
        statusError();
        return false;
    }
    return true;
}

// A server that fails for a while (5xx) counts with the network: the next check may work.
void MarkServerFault(TransferOutcome& outcome) {
    if (outcome.status >= 500) outcome.network = true;
}

}  // namespace

std::int64_t TransferLimitMs(const UpdateSession& session, std::uint64_t expectedBytes) {
    // The size adds whole milliseconds at the minimum rate: ten times kTransferMinRate bytes adds
    // 10000 ms to baseMs.
    return session.baseMs + static_cast<std::int64_t>(expectedBytes * 1000 / kTransferMinRate);
}

bool HttpGetToMemory(const UpdateSession& session, const std::string& url, std::string& body,
                     std::uint64_t limit, std::string& error, TransferOutcome* outcome) {
    TransferOutcome own;
    TransferOutcome& out = outcome ? *outcome : own;
    Transfer t;
    t.piece = [&](const char* data, std::size_t n) {
        // Whatever the caller left in body counts too. With a limit of 1024 and 1000 bytes held, a
        // piece of 24 fits, while one of 25 is refused whole.
        if (body.size() + n > limit) {
            t.stop = Stop::TooLarge;
            return false;
        }
        body.append(data, n);
        return true;
    };
    const bool ok = Perform(session, url, t, limit, error, out);
    // Must follow Perform, which resets the outcome on entry.
    MarkServerFault(out);
    return ok;
}

bool HttpGetToFile(const UpdateSession& session, const std::string& url, DownloadSink& sink,
                   std::string& error, TransferOutcome* outcome) {
    TransferOutcome own;
    TransferOutcome& out = outcome ? *outcome : own;
    Transfer t;
    t.piece = [&](const char* data, std::size_t n) {
        // Checked before writing, so no byte of an oversized piece reaches the file.
        if (sink.written + n > sink.limit) {
            sink.tooLarge = true;
            t.stop = Stop::TooLarge;
            return false;
        }
        std::size_t done = 0;
        while (done < n) {
            ssize_t w = ::write(sink.fd, data + done, n - done);
            // A signal before any byte was written is retried; a short write continues from done,
            // and a zero result counts as failure so the loop cannot spin.
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                t.stop = Stop::WriteFailed;
                return false;
            }
            done += static_cast<std::size_t>(w);
        }
        // Hash and count advance only once the whole piece is written. After a write failure the
        // file may therefore hold bytes that neither includes.
        if (sink.hash) sink.hash->Update(data, n);
        sink.written += n;
        if (sink.progress) sink.progress(n);
        return true;
    };
    const bool ok = Perform(session, url, t, sink.limit, error, out);
    MarkServerFault(out);
    return ok;
}

}  // namespace tavix::guard::update
