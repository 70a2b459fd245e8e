/*
 * Hashes buffers and files with SHA-256 and checks raw ECDSA P-256 signatures through OpenSSL.
 * Hashing runs through one context that is fed in pieces and finished once; the hex helpers turn
 * its digest into text, and signature and key text into bytes. A check decodes both texts, hashes
 * the message, rebuilds signature and key in the forms OpenSSL takes, and only then verifies. A
 * step that fails on the way makes the check false.
 */
#include "guard/updater/update_crypto.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "guard/guard_text.h"
#include "guard/updater/update_key.h"

namespace tavix::guard::update {

Sha256Context::Sha256Context() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // ctx_ is set only once the digest is initialised, so a non-null ctx_ means ready to be fed.
    // The other branch may free a null, which OpenSSL accepts.
    if (ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1) {
        ctx_ = ctx;
    } else {
        EVP_MD_CTX_free(ctx);
    }
}

Sha256Context::~Sha256Context() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha256Context::Update(const void* data, std::size_t size) {
    if (ctx_ && size > 0) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

std::vector<unsigned char> Sha256Context::Finish() {
    if (!ctx_) return {};
    std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1) len = 0;
    // The context is released here rather than in the destructor, and the null left behind turns a
    // later Update into a no-op and a second Finish into an empty result.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    ctx_ = nullptr;
    out.resize(len);
    return out;
}

std::string ToHex(const unsigned char* data, std::size_t size) {
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // The high four bits come first: 0xAF gives 10 and then 15, so "af".
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 15]);
    }
    return out;
}

std::string FinishSha256Hex(Sha256Context& ctx) {
    std::vector<unsigned char> digest = ctx.Finish();
    if (digest.size() != 32) return std::string(64, '0');
    return ToHex(digest.data(), digest.size());
}

std::string Sha256Hex(std::string_view bytes) {
    Sha256Context ctx;
    ctx.Update(bytes.data(), bytes.size());
    return FinishSha256Hex(ctx);
}

bool HashFile(const std::filesystem::path& path, std::string& hex, std::uint64_t* size) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer. The type is checked on
    // the open descriptor, so the file judged is the file read.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256Context ctx;
    if (!ctx.Valid()) {
        ::close(fd);
        return false;
    }
    std::vector<char> buf(1 << 20);
    std::uint64_t total = 0;
    while (true) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        ctx.Update(buf.data(), static_cast<std::size_t>(n));
        total += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    hex = FinishSha256Hex(ctx);
    // Counts the bytes fed to the hash, not st_size, so both outputs describe the same data even
    // if the file changes meanwhile.
    if (size) *size = total;
    return true;
}

bool HexToBytes(std::string_view hex, std::vector<unsigned char>& out) {
    out.clear();
    if (hex.size() % 2 != 0) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            out.clear();
            return false;
        }
        // For "4f", hi is 4 and lo is 15, which gives 4 * 16 + 15 = 79.
        out.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    return true;
}

namespace {

// A P-256 public key from its uncompressed point (0x04, X, Y).
EVP_PKEY* PublicKeyFromPoint(const std::vector<unsigned char>& xy) {
    std::vector<unsigned char> point;
    point.push_back(0x04);
    point.insert(point.end(), xy.begin(), xy.end());
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    if (!bld) return nullptr;
    EVP_PKEY* key = nullptr;
    // The builder keeps only pointers to these values until OSSL_PARAM_BLD_to_param copies them,
    // so point must outlive that call.
    if (OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1) {
        if (OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld)) {
            if (EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)) {
                if (EVP_PKEY_fromdata_init(ctx) != 1 ||
                    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
                    key = nullptr;
                EVP_PKEY_CTX_free(ctx);
            }
            OSSL_PARAM_free(params);
        }
    }
    OSSL_PARAM_BLD_free(bld);
    return key;
}

// The DER form of a raw r||s signature.
std::vector<unsigned char> DerSignature(const std::vector<unsigned char>& raw) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    if (!sig) return {};
    // Reads two fixed halves, so raw must hold 64 bytes; VerifySignatureWithKey checks that first.
    BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
    // On success sig owns r and s and frees them itself; on failure they are still ours, hence the
    // separate frees.
    if (!r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(sig);
        return {};
    }
    std::vector<unsigned char> der;
    // The first call only measures. The second writes and moves p past the end, which is why it
    // gets a copy of the pointer.
    int len = i2d_ECDSA_SIG(sig, nullptr);
    if (len > 0) {
        der.resize(static_cast<std::size_t>(len));
        unsigned char* p = der.data();
        if (i2d_ECDSA_SIG(sig, &p) != len) der.clear();
    }
    ECDSA_SIG_free(sig);
    return der;
}

}  // namespace

bool VerifySignatureWithKey(std::string_view bytes, std::string_view signatureText,
                            std::string_view publicKeyHex) {
    std::vector<unsigned char> raw, xy;
    // Blanks are trimmed from the signature alone; the key must be exactly 128 hex digits.
    if (!HexToBytes(TrimBlanks(signatureText), raw) || raw.size() != 64) return false;
    if (!HexToBytes(publicKeyHex, xy) || xy.size() != 64) return false;
    Sha256Context hash;
    if (!hash.Valid()) return false;
    hash.Update(bytes.data(), bytes.size());
    std::vector<unsigned char> digest = hash.Finish();
    if (digest.size() != 32) return false;
    std::vector<unsigned char> der = DerSignature(raw);
    if (der.empty()) return false;
    EVP_PKEY* key = PublicKeyFromPoint(xy);
    if (!key) return false;
    bool ok = false;
    if (EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr)) {
        // EVP_PKEY_verify takes the digest, not the message. It returns 0 for a mismatch and a
        // negative value for other errors, so only 1 counts as valid.
        ok = EVP_PKEY_verify_init(ctx) == 1 &&
             EVP_PKEY_verify(ctx, der.data(), der.size(), digest.data(), digest.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
    }
    EVP_PKEY_free(key);
    return ok;
}

bool VerifyManifestSignature(std::string_view bytes, std::string_view signatureText) {
    return VerifySignatureWithKey(bytes, signatureText, UpdatePublicKeyHex());
}

}  // namespace tavix::guard::update
