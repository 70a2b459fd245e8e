/*
 * Builds an EC key and a certificate signed with that same key in memory through OpenSSL, then
 * writes both as PEM. One flag carries any checked failure past the remaining steps to the common
 * clean-up at the end.
 */
#include "tests/support/self_signed_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace tavix::testsupport {

namespace fs = std::filesystem;

namespace {

// The certificate is passed as both issuer and subject, since it signs itself. X509_add_ext stores
// a copy, so the extension made here is freed whether or not adding it worked.
bool AddExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

}  // namespace

bool MakeSelfSignedCertificate(const fs::path& certFile, const fs::path& keyFile, const std::string& name) {
    const std::string cn = name.empty() ? "127.0.0.1" : name;
    const std::string san = name.empty() ? "IP:127.0.0.1,DNS:localhost" : "DNS:" + name;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    bool ok = key && cert;
    if (ok) {
        // Versions count from zero, so 2 means X.509 v3, which extensions require.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from an hour ago, which tolerates a slightly slow clock, until seven days from
        // now.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* subject = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
        X509_set_issuer_name(cert, subject);
        // Signing comes last because the signature covers the names, dates and extensions set
        // above. X509_sign returns the signature's length, hence the test for more than zero.
        ok = AddExtension(cert, NID_basic_constraints, "critical,CA:TRUE") &&
             AddExtension(cert, NID_subject_alt_name, san.c_str()) &&
             AddExtension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign") &&
             X509_sign(cert, key, EVP_sha256()) > 0;
    }
    if (ok) {
        FILE* c = std::fopen(certFile.c_str(), "wb");
        FILE* k = std::fopen(keyFile.c_str(), "wb");
        ok = c && k && PEM_write_X509(c, cert) == 1 &&
             PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        if (c) std::fclose(c);
        if (k) std::fclose(k);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace tavix::testsupport
