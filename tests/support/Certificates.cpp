#include "Certificates.h"

namespace testsupport {

TestCertificates::TestCertificates()
    : made_(reportservice::MakeCertificates(dir_.path(), files_, error_)) {}

}  // namespace testsupport
