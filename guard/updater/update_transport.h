#pragma once
// HTTP(S) GET for the updater over libcurl: into memory with a cap, or streamed into a file with a
// cap while hashing it and reporting progress. TLS is always verified; redirects stay on http and
// https (an https address never redirects to plain http).
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "guard/updater/update_crypto.h"

namespace tavix::guard::update {

inline constexpr const char* kUserAgent = "TavixGuard-Updater/1";

// One session per check: its settings, shared by every request of the check.
struct UpdateSession {
    bool open = true;    // false: every request fails with "Network is unavailable."
    std::string caFile;  // extra trust anchors (tests); empty: the system's store only
};

struct DownloadSink {
    std::uint64_t written = 0;
    std::uint64_t limit = 0;
    bool tooLarge = false;
    int fd = -1;  // the ".part" file, opened by the caller
    Sha256Context* hash = nullptr;
    // Called with the byte count of every piece written (progress).
    std::function<void(std::uint64_t)> progress;
};

// Both append their failure text to error only while it is empty, so the first failure is kept.
bool HttpGetToMemory(const UpdateSession& session, const std::string& url, std::string& body,
                     std::uint64_t limit, std::string& error);
bool HttpGetToFile(const UpdateSession& session, const std::string& url, DownloadSink& sink,
                   std::string& error);

}  // namespace tavix::guard::update
