/*
 * Supplies random values, text encodings, digests and password hashing to the server. Random
 * strings, UUIDs, digit codes and password salts all draw on one OpenSSL-backed byte source, and
 * both digest functions turn their raw output into lowercase hex. Password hashing and checking
 * share one process-wide gate, so either can block for a slot or throw a 503 ApiError. Other
 * failures surface as std::runtime_error, except that a password check reports them as false.
 */
#include "server/auth/crypto.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "server/core/api_error.h"

namespace tavix::server::crypto {

std::string randomBytes(size_t n) {
    std::string out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("no random bytes");
    return out;
}

// Writes no '=' padding: one leftover byte gives two characters and two give three. For "M"
// (0x4D), v is 0x4D0000, whose top two 6-bit groups are 19 and 16, giving "TQ".
std::string base64Url(const std::string& bytes) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    // Without the unsigned cast, a byte of 0x80 or more could sign-extend and index outside the
    // alphabet.
    auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    // Adding to i, rather than subtracting from size(), avoids unsigned wraparound on inputs
    // shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += a[v & 63];
    }
    if (bytes.size() - i == 1) {
        unsigned v = b(i) << 16;
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        unsigned v = (b(i) << 16) | (b(i + 1) << 8);
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
    }
    return out;
}

std::string sha256Hex(const std::string& data) {
    // OpenSSL 3 looks a digest up by name on every EVP_sha256() use, under a lock all threads share:
    // the implementation is fetched once and each thread keeps a context of its own.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    thread_local const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> mdCtx(EVP_MD_CTX_new(),
                                                                                EVP_MD_CTX_free);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    // Initialising on every call resets the reused context, so nothing carries over from the
    // thread's previous digest.
    if (!sha256 || !mdCtx || EVP_DigestInit_ex(mdCtx.get(), sha256, nullptr) != 1 ||
        EVP_DigestUpdate(mdCtx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(mdCtx.get(), md, &len) != 1)
        throw std::runtime_error("no SHA-256");
    return hex(std::string(reinterpret_cast<const char*>(md), len));
}

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out(2 * bytes.size(), '\0');
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        const auto b = static_cast<unsigned char>(bytes[k]);
        out[2 * k] = digits[b >> 4];
        out[2 * k + 1] = digits[b & 15];
    }
    return out;
}

std::string hmacSha256Hex(const std::string& key, const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len))
        throw std::runtime_error("no HMAC-SHA256");
    return hex(std::string(reinterpret_cast<const char*>(md), len));
}

std::string uuid4() {
    std::string r = randomBytes(16);
    // The high nibble becomes the version, 4: 0xff turns into 0x4f.
    r[6] = static_cast<char>((r[6] & 0x0f) | 0x40);
    // The top two bits become the variant, binary 10: 0xff turns into 0xbf, so this digit is
    // always 8, 9, a or b.
    r[8] = static_cast<char>((r[8] & 0x3f) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int k = 0; k < 16; ++k) {
        if (k == 4 || k == 6 || k == 8 || k == 10) out += '-';
        out += hex[static_cast<unsigned char>(r[k]) >> 4];
        out += hex[static_cast<unsigned char>(r[k]) & 15];
    }
    return out;
}

// Bytes from 250 up are dropped and redrawn, so the number of draws varies. A count of zero or
// less gives an empty string.
std::string digits(int count) {
    std::string out;
    while (static_cast<int>(out.size()) < count) {
        unsigned char c = static_cast<unsigned char>(randomBytes(1)[0]);
        if (c < 250)
            out += static_cast<char>('0' + c % 10);  // 250 = 25 * 10 keeps every digit equally likely
    }
    return out;
}

namespace {
// OWASP's Argon2id minimum: 19 MiB, 2 passes, 1 lane.
constexpr uint32_t kTime = 2, kMemory = 19 * 1024, kLanes = 1, kHashLen = 32, kSaltLen = 16;

// Argon2 takes a core and 19 MiB for tens of milliseconds: at most a quarter of the cores hash at
// once, and a caller finding too many others already waiting is told to come back.
class HashGate {
  public:
    HashGate() {
        // hardware_concurrency() may return 0 when unknown; the minimum of 2 covers that. With 16
        // cores there are 4 slots and 64 waiting places.
        const int cores = static_cast<int>(std::thread::hardware_concurrency());
        slots_ = std::max(2, cores / 4);
        queue_ = 16 * slots_;
    }
    void enter() {
        std::unique_lock lock(mutex_);
        if (busy_ >= slots_ && waiting_ >= queue_)
            throw ApiError(503, "SERVER_BUSY", "The server is busy. Try again in a moment.");
        ++waiting_;
        // The predicate is tested before sleeping, so a caller finding a free slot passes straight
        // through. It is tested again after each wake-up, since a newcomer may have taken the slot
        // first.
        cv_.wait(lock, [&] { return busy_ < slots_; });
        --waiting_;
        ++busy_;
    }
    void leave() {
        {
            std::lock_guard lock(mutex_);
            --busy_;
        }
        // One slot was freed, so one waiter is enough; notifying after unlocking lets it take the
        // mutex at once.
        cv_.notify_one();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int slots_ = 2, queue_ = 32, busy_ = 0, waiting_ = 0;
};

HashGate& gate() {
    static HashGate g;
    return g;
}

// Ties a slot to a scope, so it is returned even when hashing throws. If enter() throws, the
// destructor doesn't run and busy_ stays correct.
struct GateSlot {
    GateSlot() { gate().enter(); }
    ~GateSlot() { gate().leave(); }
};

}  // namespace

std::string hashPassword(const std::string& password) {
    GateSlot slot;
    std::string salt = randomBytes(kSaltLen);
    // This length includes the terminating NUL, which the resize below cuts off. The encoded text
    // carries the parameters and salt, so verifying needs no other stored data.
    size_t len = argon2_encodedlen(kTime, kMemory, kLanes, kSaltLen, kHashLen, Argon2_id);
    std::string encoded(len, '\0');
    int rc = argon2id_hash_encoded(kTime, kMemory, kLanes, password.data(), password.size(), salt.data(),
                                   salt.size(), kHashLen, encoded.data(), encoded.size());
    if (rc != ARGON2_OK)
        throw std::runtime_error(std::string("password hash failed: ") + argon2_error_message(rc));
    encoded.resize(std::char_traits<char>::length(encoded.c_str()));
    return encoded;
}

bool verifyPassword(const std::string& encoded, const std::string& password) {
    GateSlot slot;
    // Any result but ARGON2_OK, a malformed encoded string included, counts as a mismatch.
    return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK;
}

bool equalConstantTime(const std::string& a, const std::string& b) {
    // Sizes must match first because CRYPTO_memcmp reads a.size() bytes from both; its running
    // time doesn't depend on where the contents differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tavix::server::crypto
