#pragma once
// Protection of the session token at rest: AES-256-GCM under a random 256-bit key kept in a 0600
// file in a 0700 folder (made on first use). The protected form is base64 text of
// "TVX1" + nonce (12 bytes) + cipher text + tag (16 bytes).
#include <filesystem>
#include <optional>
#include <string>

namespace tavix::token_protection {

// The protected form, or none when the key cannot be made or read.
std::optional<std::string> protect(const std::string& token, const std::filesystem::path& keyFile);
// The token, or none when the text is not a protected form made with this key.
std::optional<std::string> unprotect(const std::string& text, const std::filesystem::path& keyFile);

}  // namespace tavix::token_protection
