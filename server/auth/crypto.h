#pragma once
// Random secrets, SHA-256, HMAC and Argon2id password hashes.
#include <string>

namespace tavix::server::crypto {

std::string randomBytes(size_t n);
std::string base64Url(const std::string& bytes);  // no padding
std::string sha256Hex(const std::string& data);
// HMAC-SHA256 of the data under the key, in lower-case hexadecimal.
std::string hmacSha256Hex(const std::string& key, const std::string& data);
// Bytes in lower-case hexadecimal.
std::string hex(const std::string& bytes);
// A random version-4 UUID in lower-case hexadecimal.
std::string uuid4();
// A decimal code of the given number of digits, uniformly drawn.
std::string digits(int count);
// Argon2id in its encoded form (parameters and salt inside).
std::string hashPassword(const std::string& password);
bool verifyPassword(const std::string& encoded, const std::string& password);
// Comparison that takes the same time for every mismatch position.
bool equalConstantTime(const std::string& a, const std::string& b);

}  // namespace tavix::server::crypto
