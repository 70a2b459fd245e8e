#pragma once
// A self-signed P-256 certificate that is its own CA, for test servers over TLS: issued for 127.0.0.1
// and localhost, or (name given) only for that host name, so that a client that trusts it still
// refuses it on 127.0.0.1 when it checks the host name. PEM files; false when they cannot be made.
#include <filesystem>
#include <string>

namespace tavix::testsupport {

bool MakeSelfSignedCertificate(const std::filesystem::path& certFile, const std::filesystem::path& keyFile,
                               const std::string& name = "");

}  // namespace tavix::testsupport
