/*
 * Encrypts a token into base64 text and back with AES-256-GCM, using a key held in a file. protect
 * loads the key or creates it, draws a new nonce and packs marker, nonce, cipher text and tag;
 * unprotect takes the same layout apart and returns the text only if the tag fits. The key file is
 * the only lasting state, and losing or replacing it makes earlier texts unreadable. Failures come
 * back as an empty optional.
 */
#include "app/services/backend/token_protection.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>

#include <array>
#include <memory>

#include "common/log.h"

namespace tavix::token_protection {

namespace {

constexpr std::string_view kMagic = "TVX1";
constexpr int kKeyLen = 32, kNonceLen = 12, kTagLen = 16;
using Key = std::array<unsigned char, kKeyLen>;

// Accepts the key only from a regular file owned by the effective user and closed to group and
// others: mode 0600 passes, 0644 leaves 044 under the mask and is refused. The checks use the open
// descriptor, so they concern the very file that is read. Fewer than 32 bytes also fail.
std::optional<Key> readKey(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    Key key{};
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                    (st.st_mode & 077) == 0 && ::read(fd, key.data(), key.size()) == kKeyLen;
    ::close(fd);
    if (!ok) return std::nullopt;
    return key;
}

// Publishes a new key by writing a temporary file and linking it to the final name, so the final
// name never shows a half-written key. An existing file that readKey refuses is not replaced: link
// fails, the second readKey fails too, and the caller gets none.
std::optional<Key> loadOrMakeKey(const std::filesystem::path& file) {
    if (auto key = readKey(file)) return key;
    std::error_code ec;
    // The error code is not examined; without a usable folder the open below fails.
    std::filesystem::create_directories(file.parent_path(), ec);
    ::chmod(file.parent_path().c_str(), 0700);
    Key key{};
    if (RAND_bytes(key.data(), kKeyLen) != 1) return std::nullopt;
    const std::filesystem::path tmp = file.string() + ".tmp";
    ::unlink(tmp.c_str());
    // O_EXCL demands a newly created file, which is why any leftover is unlinked first.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::nullopt;
    // The bytes are flushed to disk before the file gets its final name.
    const bool written = ::write(fd, key.data(), key.size()) == kKeyLen && ::fsync(fd) == 0;
    ::close(fd);
    // A key written meanwhile by another start wins (link fails when the file exists).
    if (!written || ::link(tmp.c_str(), file.c_str()) != 0) {
        ::unlink(tmp.c_str());
        if (auto existing = readKey(file)) return existing;
        log::debug("[Backend] session key not stored");
        return std::nullopt;
    }
    ::unlink(tmp.c_str());
    return key;
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

std::optional<std::string> protect(const std::string& token, const std::filesystem::path& keyFile) {
    const auto key = loadOrMakeKey(keyFile);
    if (!key) return std::nullopt;
    // GCM must not see the same nonce twice under one key, so each call draws a new one. It is no
    // secret and travels in the output.
    std::array<unsigned char, kNonceLen> nonce{};
    if (RAND_bytes(nonce.data(), kNonceLen) != 1) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    std::string out(kMagic);
    out.append(reinterpret_cast<const char*>(nonce.data()), kNonceLen);
    // GCM output is as long as its input; the 16 spare bytes are cut off by the resize below.
    std::string cipher(token.size() + 16, '\0');
    int len = 0, total = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &len,
                          reinterpret_cast<const unsigned char*>(token.data()),
                          static_cast<int>(token.size())) != 1)
        return std::nullopt;
    total = len;
    if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()) + total, &len) != 1)
        return std::nullopt;
    total += len;
    cipher.resize(total);
    std::array<unsigned char, kTagLen> tag{};
    // The tag exists only after EncryptFinal. A 100-byte token now packs to 4 + 12 + 100 + 16 =
    // 132 bytes, or 176 base64 characters.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, tag.data()) != 1) return std::nullopt;
    out += cipher;
    out.append(reinterpret_cast<const char*>(tag.data()), kTagLen);
    return QByteArray::fromStdString(out).toBase64().toStdString();
}

std::optional<std::string> unprotect(const std::string& text, const std::filesystem::path& keyFile) {
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    const QByteArray decodedBytes = decoded.decoded;
    const std::string bytes = decodedBytes.toStdString();
    // The minimum of 4 + 12 + 16 = 32 bytes also keeps the cipherLen subtraction below from
    // wrapping.
    if (bytes.size() < kMagic.size() + kNonceLen + kTagLen || bytes.compare(0, kMagic.size(), kMagic) != 0)
        return std::nullopt;
    // Reads without creating: a new key could not open an existing text.
    const auto key = readKey(keyFile);
    if (!key) return std::nullopt;
    const auto* nonce = reinterpret_cast<const unsigned char*>(bytes.data() + kMagic.size());
    const std::size_t cipherLen = bytes.size() - kMagic.size() - kNonceLen - kTagLen;
    const auto* cipher = nonce + kNonceLen;
    std::string tag = bytes.substr(bytes.size() - kTagLen);
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    std::string plain(cipherLen + 16, '\0');
    int len = 0, total = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, cipher,
                          static_cast<int>(cipherLen)) != 1)
        return std::nullopt;
    total = len;
    // The tag must be set before DecryptFinal, which compares it. A different key or an altered
    // nonce, cipher text or tag fails here, and the decrypted bytes are dropped.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + total, &len) != 1)
        return std::nullopt;
    total += len;
    plain.resize(total);
    return plain;
}

}  // namespace tavix::token_protection
