// A throw-away certificate authority and a server certificate for 127.0.0.1 and localhost,
// made with OpenSSL's C interface, for a service that is tried on this machine only.
#pragma once

#include <filesystem>
#include <string>

namespace reportservice {

struct CertFiles {
  std::filesystem::path ca;          // what a client trusts (SSL_CERT_FILE)
  std::filesystem::path cert;        // the server's certificate
  std::filesystem::path privateKey;  // the server's key (mode 0600)
};

// Writes ca.pem, server.pem and server.key into `folder` (created when missing). False with
// a reason in `error` on any failure.
bool MakeCertificates(const std::filesystem::path& folder, CertFiles& out, std::string& error);

}  // namespace reportservice
