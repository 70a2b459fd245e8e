#pragma once
// Release trees, signed update lists and install-folder snapshots for the updater's tests. Update
// lists are signed with the tests' own key (made at build time), which the guard in these tests
// trusts.
#include <elf.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "guard/updater/program_version.h"
#include "guard/updater/update_crypto.h"
#include "tests/support/temp_dir.h"

namespace tavix::testsupport {

namespace fs = std::filesystem;

// An ELF file with the program version note (version text "1.2.3+45") and some payload after it.
inline std::string MakeProgram(const std::string& version, const std::string& payload = "") {
    std::string desc = version;
    desc.push_back('\0');
    while (desc.size() % 4) desc.push_back('\0');
    std::string note;
    auto put32 = [&](std::uint32_t x) { note.append(reinterpret_cast<const char*>(&x), 4); };
    put32(6);
    put32(static_cast<std::uint32_t>(desc.size()));
    put32(1);
    note.append("Tavix\0\0\0", 8);
    note += desc;
    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_EXEC;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_phoff = sizeof(Elf64_Ehdr);
    eh.e_ehsize = sizeof(Elf64_Ehdr);
    eh.e_phentsize = sizeof(Elf64_Phdr);
    eh.e_phnum = 1;
    Elf64_Phdr ph{};
    ph.p_type = PT_NOTE;
    ph.p_offset = sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr);
    ph.p_filesz = note.size();
    ph.p_memsz = note.size();
    ph.p_align = 4;
    std::string out(reinterpret_cast<const char*>(&eh), sizeof eh);
    out.append(reinterpret_cast<const char*>(&ph), sizeof ph);
    return out + note + payload;
}

// The guard built with the tests' update key, beside this test program.
inline fs::path TestKeyGuard() {
    return fs::read_symlink("/proc/self/exe").parent_path() / "tavix_guard_testkey";
}

inline std::string TestKeyPem() {
    return TAVIX_TEST_UPDATE_KEY_PEM;
}

// The hex r||s signature of text with the tests' key.
inline std::string SignWithTestKey(const std::string& text) {
    FILE* f = std::fopen(TestKeyPem().c_str(), "rb");
    if (!f) return {};
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    std::string out;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    if (key && ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestSign(ctx, nullptr, &len, data, text.size()) == 1) {
        std::vector<unsigned char> der(len);
        if (EVP_DigestSign(ctx, der.data(), &len, data, text.size()) == 1) {
            const unsigned char* p = der.data();
            if (ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len))) {
                unsigned char raw[64];
                BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32);
                BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32);
                out = guard::update::ToHex(raw, 64);
                ECDSA_SIG_free(sig);
            }
        }
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return out;
}

struct TreeFile {
    std::string content;
    mode_t mode = 0644;
    bool operator==(const TreeFile&) const = default;
};
using Tree = std::map<std::string, TreeFile>;

inline void WriteTree(const fs::path& dir, const Tree& tree) {
    for (const auto& [rel, f] : tree) WriteFile(dir / rel, f.content, f.mode);
}

// Every file below dir (links too, as "-> target") with its content and permission bits.
inline Tree Snapshot(const fs::path& dir) {
    Tree out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        const std::string rel = fs::relative(it->path(), dir).generic_string();
        if (S_ISLNK(st.st_mode))
            out[rel] = {"-> " + fs::read_symlink(it->path()).string(), 0};
        else
            out[rel] = {ReadFile(it->path()), static_cast<mode_t>(st.st_mode & 07777)};
    }
    return out;
}

// The update list text for a release tree (entries in path order).
inline std::string ManifestFor(const Tree& tree, const std::string& version, const std::string& notes) {
    std::string m = "tavix-windows-update 1\nproduct tavix-windows\nchannel stable\nversion " + version +
                    "\nnotes " + notes + "\n";
    for (const auto& [rel, f] : tree)
        m += "file " + guard::update::Sha256Hex(f.content) + " " + std::to_string(f.content.size()) + " " +
             rel + "\n";
    return m;
}

// Publishes a manifest (signed unless a signature is given) and the contents of tree into dir.
inline void PublishManifest(const fs::path& dir, const Tree& tree, const std::string& manifest,
                            std::string signature = {}) {
    if (signature.empty()) signature = SignWithTestKey(manifest) + "\n";
    fs::create_directories(dir / "files");
    for (const auto& [rel, f] : tree)
        WriteFile(dir / "files" / guard::update::Sha256Hex(f.content), f.content);
    WriteFile(dir / "manifest.txt", manifest);
    WriteFile(dir / "manifest.sig", signature);
}

}  // namespace tavix::testsupport
