/*
 * Makes the certificates during construction; made_ is declared last, so dir_, files_ and error_
 * already exist when they are passed in.
 */
#include "Certificates.h"

namespace testsupport {

TestCertificates::TestCertificates()
    : made_(collector::MakeCertificates(dir_.path(), files_, error_)) {}

}  // namespace testsupport
