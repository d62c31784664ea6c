// A throw-away certificate authority and a server certificate for 127.0.0.1, made the one way
// the report service makes its own for tries (tools/report-service/certs.*), in a private folder
// removed with the object.
#pragma once

#include <string>

#include "Files.h"
#include "certs.h"

namespace testsupport {

class TestCertificates {
 public:
  TestCertificates();
  bool made() const { return made_; }
  // ca.pem, server.pem or server.key.
  std::string File(const char* name) const { return (dir_ / name).string(); }
  const reportservice::CertFiles& files() const { return files_; }
  const std::string& error() const { return error_; }

 private:
  TempDir dir_{"sw-tls"};
  reportservice::CertFiles files_;
  std::string error_;
  bool made_ = false;
};

}  // namespace testsupport
