#pragma once
// SHA-256 of files and buffers, and the ECDSA P-256 check of the update list's signature.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::guard::update {

// An incremental SHA-256. A context whose creation failed hashes nothing and finishes as 64 zeros.
class Sha256Context {
  public:
    Sha256Context();
    ~Sha256Context();
    Sha256Context(const Sha256Context&) = delete;
    Sha256Context& operator=(const Sha256Context&) = delete;
    bool Valid() const { return ctx_ != nullptr; }
    void Update(const void* data, std::size_t size);
    // The 32 bytes (empty when invalid); the context cannot be fed afterwards.
    std::vector<unsigned char> Finish();

  private:
    void* ctx_ = nullptr;
};

// Lower-case hex of bytes.
std::string ToHex(const unsigned char* data, std::size_t size);
// Finishes the hash as 64 lower-case hex digits; 64 zeros without a hash.
std::string FinishSha256Hex(Sha256Context& ctx);
std::string Sha256Hex(std::string_view bytes);

// The hash and size of a regular file (a link is refused), read in 1 MiB pieces.
bool HashFile(const std::filesystem::path& path, std::string& hex, std::uint64_t* size = nullptr);

// Pairs of 0-9, a-f, A-F to bytes, high nibble first; false for an odd length or another character.
bool HexToBytes(std::string_view hex, std::vector<unsigned char>& out);

// True when signatureText (hex of r then s, 32 bytes each, blanks around allowed) is a valid
// ECDSA P-256 signature of SHA-256(bytes) under the public key (hex of X then Y, 64 bytes).
bool VerifySignatureWithKey(std::string_view bytes, std::string_view signatureText,
                            std::string_view publicKeyHex);

// The same with the verification key built into this program.
bool VerifyManifestSignature(std::string_view bytes, std::string_view signatureText);

}  // namespace tavix::guard::update
