// Certificates for a local TLS server (the mail server of the tests and the demonstration),
// made with the openssl program: a throw-away authority, and a server certificate for
// 127.0.0.1 and localhost signed by it, which a client trusts through the authority's file.
#pragma once

#include <filesystem>
#include <string>

namespace tools {

struct CertificateFiles {
  std::filesystem::path cert;  // PEM
  std::filesystem::path key;
};

// "<name>.pem" and "<name>.key" in `folder`, with common name "<common_name>". The openssl
// program's chatter goes to "openssl.log" there. Throws std::runtime_error on failure.
CertificateFiles MakeAuthority(const std::filesystem::path& folder, const std::string& name,
                               const std::string& common_name, int days);
// "server.pem" and "server.key" in `folder`, signed by `authority`.
CertificateFiles MakeServerCertificate(const std::filesystem::path& folder,
                                       const CertificateFiles& authority, int days);

}  // namespace tools
