// A local certificate authority and a server certificate signed by it, made with OpenSSL at the
// first start. The app trusts the CA file (BACKEND_CA_FILE); verification is never turned off.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

#include "server/http/server.h"

namespace tavix::server {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key newKey() {
    Key k(EVP_EC_gen("P-256"));
    if (!k) throw std::runtime_error("cannot make a key");
    return k;
}

// Adds one extension from its OpenSSL text form. The context gives access to both certificates,
// which values such as "hash" and "keyid" need to read keys from. For a self-signed certificate,
// pass it as its own issuer.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error("bad certificate extension " + value);
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

// Builds an unsigned certificate. The caller adds the extensions and signs last, because the
// signature covers them. A null issuer makes the certificate name itself as issuer.
Cert makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, long days) {
    Cert c(X509_new());
    // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(c.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the serial positive and within 16 bytes; with it set, the DER
    // form would need a leading zero byte.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
    BN_free(bn);
    // Starting an hour in the past lets a client whose clock runs slightly behind accept a fresh
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), days * 24 * 3600);
    X509_set_pubkey(c.get(), key);
    // This points into the certificate, so the entries added below change its subject directly and
    // it must not be freed.
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Tavix local server"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
    return c;
}

// Writes a temporary file beside the target and renames it over, so a reader sees the old content
// or the new, never a half. The mode is given at creation, so a private key is at no time open to
// others, not even briefly.
void writeFile(const std::filesystem::path& p, const std::function<bool(FILE*)>& fn, mode_t mode) {
    std::filesystem::path tmp = p;
    tmp += ".tmp";
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("cannot write " + tmp.string());
    FILE* f = ::fdopen(fd, "w");
    bool ok = fn(f);
    // Flushing moves the stdio buffer to the descriptor before fsync puts it on disk; both must
    // come before the rename.
    ok = std::fflush(f) == 0 && ::fsync(fd) == 0 && ok;
    std::fclose(f);
    if (!ok || ::rename(tmp.c_str(), p.c_str()) != 0) throw std::runtime_error("cannot write " + p.string());
}

Key readKey(const std::filesystem::path& p) {
    FILE* f = std::fopen(p.c_str(), "r");
    if (!f) throw std::runtime_error("cannot read " + p.string());
    Key k(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    if (!k) throw std::runtime_error("cannot read the key " + p.string());
    return k;
}

Cert readCert(const std::filesystem::path& p) {
    FILE* f = std::fopen(p.c_str(), "r");
    if (!f) throw std::runtime_error("cannot read " + p.string());
    Cert c(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    if (!c) throw std::runtime_error("cannot read the certificate " + p.string());
    return c;
}

bool isIp(const std::string& n) {
    return n.find_first_not_of("0123456789.") == std::string::npos || n.find(':') != std::string::npos;
}

}  // namespace

LocalCertificates ensureLocalCertificates(const std::filesystem::path& folder,
                                          const std::vector<std::string>& names) {
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    LocalCertificates out{folder / "server.pem", folder / "server.key", folder / "ca.pem"};
    const auto caKeyPath = folder / "ca.key";
    // A CA missing either half is made anew, since the certificate without its key can sign
    // nothing. Clients must then be given the new ca.pem.
    if (!std::filesystem::exists(out.ca) || !std::filesystem::exists(caKeyPath)) {
        Key caKey = newKey();
        Cert ca = makeCert(caKey.get(), "Tavix local CA", nullptr, nullptr, 3650);
        // pathlen:0 lets this CA sign server certificates but no further CA below it.
        addExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        addExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
        // Hashes the CA's public key; the server certificate's authority key identifier is later
        // taken from this value.
        addExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
        X509_sign(ca.get(), caKey.get(), EVP_sha256());
        writeFile(
            caKeyPath,
            [&](FILE* f) {
                return PEM_write_PrivateKey(f, caKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
            },
            0600);
        writeFile(
            out.ca, [&](FILE* f) { return PEM_write_X509(f, ca.get()) == 1; }, 0644);
        // The old server certificate was signed by the replaced CA; removing it makes the step
        // below issue another.
        std::filesystem::remove(out.cert);
    }
    // The SAN list is kept beside the certificate; new names give a new certificate.
    std::string san = "DNS:localhost,IP:127.0.0.1,IP:::1";
    for (const auto& n : names) {
        // A comma separates entries in the extension text, so a name holding one would be read as
        // several.
        if (n.empty() || n.find_first_of(",\r\n ") != std::string::npos) continue;
        san += (isIp(n) ? ",IP:" : ",DNS:") + n;
    }
    const auto sanPath = folder / "server.names";
    std::string oldSan;
    if (FILE* f = std::fopen(sanPath.c_str(), "r")) {
        char buf[4096];
        size_t n = std::fread(buf, 1, sizeof buf, f);
        oldSan.assign(buf, n);
        std::fclose(f);
    }
    // The texts are compared whole, so even the same names in another order lead to a new key and
    // certificate.
    if (!std::filesystem::exists(out.cert) || !std::filesystem::exists(out.key) || oldSan != san) {
        Key caKey = readKey(caKeyPath);
        Cert ca = readCert(out.ca);
        Key key = newKey();
        Cert cert = makeCert(key.get(), "localhost", ca.get(), caKey.get(), 825);
        addExt(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
        addExt(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
        addExt(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
        addExt(cert.get(), ca.get(), NID_subject_alt_name, san);
        addExt(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
        X509_sign(cert.get(), caKey.get(), EVP_sha256());
        writeFile(
            out.key,
            [&](FILE* f) {
                return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
            },
            0600);
        writeFile(
            out.cert, [&](FILE* f) { return PEM_write_X509(f, cert.get()) == 1; }, 0644);
        // Written last: if the names changed and the process stops before this point, the old list
        // still differs and the next start issues the pair again.
        writeFile(
            sanPath, [&](FILE* f) { return std::fputs(san.c_str(), f) >= 0; }, 0644);
    }
    return out;
}

}  // namespace tavix::server
