// The verification key of this program, set at build time.
#include "guard/updater/update_key.h"

#ifdef TAVIX_UPDATE_KEY_INCLUDE
#include TAVIX_UPDATE_KEY_INCLUDE
#endif
#ifndef TAVIX_UPDATE_PUBLIC_KEY_HEX
#define TAVIX_UPDATE_PUBLIC_KEY_HEX ""
#endif

namespace tavix::guard::update {

std::string_view UpdatePublicKeyHex() {
    return TAVIX_UPDATE_PUBLIC_KEY_HEX;
}

}  // namespace tavix::guard::update
