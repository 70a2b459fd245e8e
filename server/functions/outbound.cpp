/*
 * Sends one JSON POST through libcurl and hands back the status and body. postJson first puts the
 * address through allowedOutboundUrl, then sets up a handle used for this call alone, with collect
 * filling the reply body as data arrives. An answer with an HTTP error status is still returned
 * for the caller to judge, while a failed transfer throws.
 */
#include "server/functions/outbound.h"

#include <curl/curl.h>

#include <memory>
#include <stdexcept>

namespace tavix::server {
namespace {

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    auto* s = static_cast<std::string*>(out);
    // Taking fewer bytes than offered makes libcurl end the transfer with an error, which postJson
    // throws: with 1,048,000 bytes held, a chunk of 16,384 would pass 1,048,576 and is refused.
    if (s->size() + size * n > 1024 * 1024) return 0;
    s->append(data, size * n);
    return size * n;
}

}  // namespace

bool allowedOutboundUrl(const std::string& url) {
    if (url.rfind("https://", 0) == 0) return url.size() > 8;
    return url.rfind("http://127.0.0.1:", 0) == 0 || url.rfind("http://localhost:", 0) == 0 ||
           url.rfind("http://[::1]:", 0) == 0;
}

OutboundReply postJson(const std::string& url, const std::string& bearerKey, const std::string& json,
                       int timeoutMs, const std::string& caFile) {
    if (!allowedOutboundUrl(url)) throw std::runtime_error("address refused");
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw std::runtime_error("no HTTP client");
    OutboundReply reply;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs));
    // Keeps libcurl from using signals for its time limits, which do not suit a process with many
    // threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Accept: application/json");
    std::string auth;
    if (!bearerKey.empty()) {
        auth = "Authorization: Bearer " + bearerKey;
        headers = curl_slist_append(headers, auth.c_str());
    }
    // libcurl keeps only a pointer to the list, so its owner must outlive the perform call.
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(headers, curl_slist_free_all);
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    // libcurl does not copy this text either; json has to stay unchanged until the transfer ends.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, json.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(json.size()));
    const CURLcode rc = curl_easy_perform(curl.get());
    if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

}  // namespace tavix::server
