/*
 * Builds one JSON object per event and hands it with its newline to a single fwrite on standard
 * error, unless the quiet flag is set.
 */
#include "server/core/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "server/core/api_error.h"

namespace tavix::server {
namespace {
std::atomic<bool> quietLog{false};
}

void setServerLogQuiet(bool quiet) {
    quietLog = quiet;
}

void serverLog(const std::string& event, std::initializer_list<std::pair<const char*, std::string>> fields) {
    if (quietLog) return;
    Json line = Json::object();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    line["ts"] = ms.count();
    line["event"] = event;
    for (const auto& [k, v] : fields) line[k] = v;
    // The replace handler writes U+FFFD for invalid UTF-8, where the default one would throw.
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace tavix::server
