// bench-libs: guard_core guard_release_key OpenSSL::Crypto
// The updater's local work: hashing a large file (1 MiB reads), parsing an update list of 5,000
// entries, and checking an ECDSA P-256 signature over a 1 MiB list.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "guard/updater/update_crypto.h"
#include "guard/updater/update_manifest.h"

using namespace tavix::guard::update;
namespace fs = std::filesystem;

// The file is written once, before timing starts. The process id in its name keeps two runs at the
// same time from sharing a file.
static void BM_HashFile(benchmark::State& state) {
    // The argument counts MiB: 64 << 20 is 67,108,864 bytes, and size >> 20 below gives back 64
    // blocks to write.
    const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
    const fs::path file = fs::temp_directory_path() / ("tavix-bench-hash-" + std::to_string(::getpid()));
    {
        // The inner scope closes the stream, so its buffered tail is on file before HashFile opens
        // it.
        std::ofstream out(file, std::ios::binary);
        std::string block(1 << 20, 'x');
        for (std::size_t i = 0; i < size >> 20; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    std::string hex;
    for (auto _ : state) {
        bool ok = HashFile(file, hex);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
    fs::remove(file);
}
BENCHMARK(BM_HashFile)->Arg(64)->Unit(benchmark::kMillisecond);

// Gives a header, two program files and then `entries` asset lines with distinct paths: i = 123
// becomes data/assets/folder23/file-123.png.
static std::string BigManifest(int entries) {
    std::string m = "tavix-windows-update 1\nproduct tavix-windows\nchannel stable\nversion 1.0.6+60\nnotes n\n";
    m += "file " + Sha256Hex("a") + " 10 tavix\nfile " + Sha256Hex("b") + " 10 tavix_guard\n";
    for (int i = 0; i < entries; ++i)
        m += "file " + Sha256Hex(std::to_string(i)) + " 12345 data/assets/folder" + std::to_string(i % 50) +
             "/file-" + std::to_string(i) + ".png\n";
    return m;
}

static void BM_ParseManifest(benchmark::State& state) {
    const std::string m = BigManifest(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // A fresh result each pass keeps entries of the previous parse out of this one; building
        // it is part of the time.
        UpdateManifest out;
        std::string error;
        bool ok = ParseManifest(m, out, error);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(m.size()));
}
BENCHMARK(BM_ParseManifest)->Arg(5000)->Unit(benchmark::kMillisecond);

static void BM_VerifySignature(benchmark::State& state) {
    // 10,000 entries come to about 1.1 MB, so the cut leaves exactly 1 MiB. It may split a line,
    // which is harmless as the text is only signed, not parsed.
    std::string text = BigManifest(10000).substr(0, 1048576);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    unsigned char point[65];
    std::size_t len = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
    // The uncompressed point is a 0x04 byte, then X and Y of 32 bytes each; the key is passed on
    // without that first byte.
    const std::string pub = ToHex(point + 1, 64);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t sigLen = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    // With no buffer this call only gives the largest size; the second call sets sigLen to the
    // real DER length, which can be shorter.
    EVP_DigestSign(ctx, nullptr, &sigLen, data, text.size());
    std::vector<unsigned char> der(sigLen);
    EVP_DigestSign(ctx, der.data(), &sigLen, data, text.size());
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sigLen));
    unsigned char raw[64];
    // Padding to 32 bytes keeps r and s at fixed places: a 31-byte r gets one leading zero.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32);
    const std::string hex = ToHex(raw, 64);
    for (auto _ : state) {
        bool ok = VerifySignatureWithKey(text, hex, pub);
        if (!ok) state.SkipWithError("signature did not verify");
        benchmark::DoNotOptimize(ok);
    }
    ECDSA_SIG_free(sig);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
}
BENCHMARK(BM_VerifySignature)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
