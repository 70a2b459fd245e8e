// Makes update signing keys and the signed update list of a release tree.
//
//   tavix_update_sign keygen <private-key.pem> [--public-include <file>]
//       A new P-256 key pair. The private key is written 0600 (never put it in the repository);
//       the public key is printed as the 128 hex digits that TAVIX_UPDATE_PUBLIC_KEY takes.
//   tavix_update_sign public <private-key.pem>
//       Prints the public key of a private key.
//   tavix_update_sign sign <private-key.pem> <release-tree> <out-dir> --version <1.2.3+45> [--notes <text>]
//       Writes out-dir/manifest.txt, out-dir/manifest.sig and out-dir/files/<sha256> for every file
//       of the release tree, ready to publish below the update server's base address.
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "guard/updater/update_crypto.h"
#include "guard/updater/update_files.h"
#include "guard/updater/update_key.h"
#include "guard/updater/update_manifest.h"

namespace fs = std::filesystem;
using namespace tavix::guard::update;

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: tavix_update_sign keygen <private-key.pem> [--public-include <file>]\n"
                 "       tavix_update_sign public <private-key.pem>\n"
                 "       tavix_update_sign sign <private-key.pem> <release-tree> <out-dir> --version <v> "
                 "[--notes <text>]\n");
    // Exit code 2 means a malformed command line; Fail() gives 1 for a command that was understood
    // but could not be carried out.
    return 2;
}

int Fail(const std::string& what) {
    std::fprintf(stderr, "tavix_update_sign: %s\n", what.c_str());
    return 1;
}

// The encoded point is 0x04, then X and Y of 32 bytes each, 65 bytes in all. Dropping the first
// leaves 64, written as 128 hex digits. A point of another length or a compressed one gives "".
std::string PublicHex(EVP_PKEY* key) {
    unsigned char point[65];
    std::size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len) != 1 ||
        len != 65 || point[0] != 0x04)
        return {};
    return ToHex(point + 1, 64);
}

// Gives null when the file cannot be opened or parsed or holds no EC key; otherwise the caller
// must free the key. The curve is not checked here, but PublicHex() turns away points that are not
// 65 bytes long.
EVP_PKEY* LoadPrivateKey(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (key && !EVP_PKEY_is_a(key, "EC")) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

// The raw r||s hex of an ECDSA signature of SHA-256(bytes).
std::string SignHex(EVP_PKEY* key, const std::string& bytes) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string out;
    std::size_t len = 0;
    // The first call, without a buffer, only asks for the largest size. The second signs and sets
    // len to the bytes really used, which can be fewer.
    if (ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size()) == 1) {
        std::vector<unsigned char> der(len);
        if (EVP_DigestSign(ctx, der.data(), &len, reinterpret_cast<const unsigned char*>(bytes.data()),
                           bytes.size()) == 1) {
            const unsigned char* p = der.data();
            if (ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len))) {
                unsigned char raw[64];
                // DER drops leading zero bytes, so both numbers are padded back to 32: a 31-byte r
                // gets one zero in front, and s still starts at byte 32.
                if (BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32) == 32 &&
                    BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32) == 32)
                    out = ToHex(raw, 64);
                ECDSA_SIG_free(sig);
            }
        }
    }
    EVP_MD_CTX_free(ctx);
    return out;
}

int Keygen(const std::string& privatePath, const std::string& includePath) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) return Fail("could not make a key");
    // O_EXCL keeps an existing key from being overwritten, and the 0600 applies from creation,
    // before any key bytes are in the file.
    int fd = ::open(privatePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        EVP_PKEY_free(key);
        return Fail("cannot create " + privatePath + " (it must not exist yet)");
    }
    FILE* f = ::fdopen(fd, "wb");
    bool ok = f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Buffered bytes may be written only at fclose, so its result counts as well. It stands before
    // ok so that the file is closed even after a failed write.
    if (f) ok = std::fclose(f) == 0 && ok;
    const std::string hex = PublicHex(key);
    EVP_PKEY_free(key);
    if (!ok || hex.empty()) return Fail("could not write the private key");
    // The private key is already in place here. If this write fails, the public command can still
    // print the hex.
    if (!includePath.empty() &&
        !AtomicWriteFile(includePath, "#define TAVIX_UPDATE_PUBLIC_KEY_HEX \"" + hex + "\"\n"))
        return Fail("could not write " + includePath);
    std::printf("%s\n", hex.c_str());
    return 0;
}

int Public(const std::string& privatePath) {
    EVP_PKEY* key = LoadPrivateKey(privatePath);
    if (!key) return Fail("cannot read the private key " + privatePath);
    std::printf("%s\n", PublicHex(key).c_str());
    EVP_PKEY_free(key);
    return 0;
}

int Sign(const std::string& privatePath, const fs::path& tree, const fs::path& outDir,
         const std::string& version, const std::string& notes) {
    if (version.empty() || BuildOfVersion(version) < 1)
        return Fail("--version needs a build after \"+\" (1.2.3+45)");
    // The list is made of lines, so a line break in the notes would start a line of its own.
    if (notes.find_first_of("\r\n") != std::string::npos) return Fail("--notes must be one line");
    EVP_PKEY* key = LoadPrivateKey(privatePath);
    if (!key) return Fail("cannot read the private key " + privatePath);
    struct Entry {
        std::string path, hash;
        std::uint64_t size;
        fs::path source;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    // increment(ec) reports an error instead of throwing. The error ends the loop, and the check
    // after it keeps a half-read tree from being signed.
    for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
        // symlink_status looks at the link itself, so a link to a file or folder is refused below
        // rather than followed.
        const fs::file_status st = it->symlink_status();
        if (fs::is_directory(st)) continue;
        const std::string rel = fs::relative(it->path(), tree).generic_string();
        if (!fs::is_regular_file(st)) {
            EVP_PKEY_free(key);
            return Fail(rel + " is not a regular file (links are not published)");
        }
        if (!IsSafeRelativePath(rel)) {
            EVP_PKEY_free(key);
            return Fail(rel + " cannot be published under this name");
        }
        Entry e{rel, {}, 0, it->path()};
        if (!HashFile(e.source, e.hash, &e.size)) {
            EVP_PKEY_free(key);
            return Fail("cannot read " + rel);
        }
        entries.push_back(std::move(e));
    }
    if (ec) {
        EVP_PKEY_free(key);
        return Fail("cannot read the release tree " + tree.string());
    }
    // Directory order is not defined; sorting gives the same list text for the same tree, version
    // and notes.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
    std::string manifest = std::string(kManifestHeader) + "\n";
    manifest += "product " + std::string(kManifestProduct) + "\n";
    manifest += "channel " + std::string(kManifestChannel) + "\n";
    manifest += "version " + version + "\n";
    manifest += "notes " + notes + "\n";
    for (const auto& e : entries)
        manifest += "file " + e.hash + " " + std::to_string(e.size) + " " + e.path + "\n";
    // The finished text is read back with ParseManifest(), so a list it refuses is not signed. The
    // parsed result itself is not used.
    UpdateManifest parsed;
    std::string error;
    if (!ParseManifest(manifest, parsed, error)) {
        EVP_PKEY_free(key);
        return Fail("the release tree does not make a valid update list: " + error);
    }
    const std::string signature = SignHex(key, manifest);
    const std::string publicHex = PublicHex(key);
    EVP_PKEY_free(key);
    // Checks the signature against this key's own public half before anything is written to
    // outDir.
    if (signature.empty() || !VerifySignatureWithKey(manifest, signature, publicHex))
        return Fail("signing failed");
    fs::create_directories(outDir / "files", ec);
    // Files are stored by hash, so two with equal bytes share one place in files/ while the
    // manifest lists both paths.
    for (const auto& e : entries)
        if (!CopyFileTo(e.source, outDir / "files" / e.hash, 0644))
            return Fail("cannot write files/" + e.hash);
    // The list is written after its files, so a failed copy leaves no new list that names it. The
    // signature covers the exact bytes of manifest.txt, so a later edit, even of a line end,
    // breaks it.
    if (!AtomicWriteFile(outDir / "manifest.txt", manifest) ||
        !AtomicWriteFile(outDir / "manifest.sig", signature + "\n"))
        return Fail("cannot write the update list into " + outDir.string());
    if (publicHex != UpdatePublicKeyHex())
        std::fprintf(stderr, "tavix_update_sign: note: this key is not the one this build's guard trusts\n");
    std::printf("%s: %zu files, version %s\n", (outDir / "manifest.txt").c_str(), entries.size(),
                version.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return Usage();
    // Takes an option and its value out of args, so the size checks below count what is left: sign
    // with three paths and --version 1.2.3+45 shrinks from 6 to 4. An absent option gives "". One
    // without a value also gives "", but stays in args and is counted.
    auto option = [&](const std::string& name) -> std::string {
        auto it = std::find(args.begin(), args.end(), name);
        if (it == args.end() || it + 1 == args.end()) return {};
        std::string value = *(it + 1);
        args.erase(it, it + 2);
        return value;
    };
    const std::string command = args[0];
    if (command == "keygen") {
        std::string include = option("--public-include");
        if (args.size() != 2) return Usage();
        return Keygen(args[1], include);
    }
    if (command == "public" && args.size() == 2) return Public(args[1]);
    if (command == "sign") {
        std::string version = option("--version");
        std::string notes = option("--notes");
        if (args.size() != 4) return Usage();
        return Sign(args[1], args[2], args[3], version, notes);
    }
    return Usage();
}
