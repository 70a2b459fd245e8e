#pragma once
// HTTP(S) GET for the updater over libcurl: into memory with a cap, or streamed into a file with a
// cap while hashing it and reporting progress. TLS is always verified; redirects stay on http and
// https (an https address never redirects to plain http).
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "guard/updater/update_crypto.h"

namespace tavix::guard::update {

inline constexpr const char* kUserAgent = "TavixGuard-Updater/1";

// The overall time a transfer may take: kTransferBaseMs plus the expected bytes at kTransferMinRate.
inline constexpr std::int64_t kTransferBaseMs = 30000;
inline constexpr std::uint64_t kTransferMinRate = 65536;  // bytes per second

// One session per check: its settings, shared by every request of the check.
struct UpdateSession {
    bool open = true;    // false: every request fails with "Network is unavailable."
    std::string caFile;  // extra trust anchors (tests); empty: the system's store only
    // A transfer ends (within about a second) once this reads true; null: never.
    const std::atomic<bool>* cancel = nullptr;
    std::int64_t baseMs = kTransferBaseMs;  // tests shorten it
};

// How the last transfer ended, for callers that tell a passing network fault from an answer.
struct TransferOutcome {
    long status = 0;       // the HTTP status, 0 when none came
    bool network = false;  // no answer, a broken or too slow transfer: worth trying again later
    bool cancelled = false;
};

// The overall limit of a transfer of up to expectedBytes.
std::int64_t TransferLimitMs(const UpdateSession& session, std::uint64_t expectedBytes);

struct DownloadSink {
    std::uint64_t written = 0;
    std::uint64_t limit = 0;
    bool tooLarge = false;
    int fd = -1;  // the ".part" file, opened by the caller
    Sha256Context* hash = nullptr;
    // Called with the byte count of every piece written (progress).
    std::function<void(std::uint64_t)> progress;
};

// Both append their failure text to error only while it is empty, so the first failure is kept,
// and describe how the transfer ended in outcome when it is given.
bool HttpGetToMemory(const UpdateSession& session, const std::string& url, std::string& body,
                     std::uint64_t limit, std::string& error, TransferOutcome* outcome = nullptr);
bool HttpGetToFile(const UpdateSession& session, const std::string& url, DownloadSink& sink,
                   std::string& error, TransferOutcome* outcome = nullptr);

}  // namespace tavix::guard::update
