#pragma once
// The public half of the key that signs update lists: hex of X then Y (64 bytes, big-endian).
// Each program links its own definition (the release key from the build settings, or a test key).
#include <string_view>

namespace tavix::guard::update {

std::string_view UpdatePublicKeyHex();

}  // namespace tavix::guard::update
