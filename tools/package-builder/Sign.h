// Signing a finished xar archive: the RSA signature (PKCS#1 v1.5 over the table of contents'
// sha1 checksum) and a detached CMS signature over the same checksum, the certificates in the
// table of contents, the signatures' bytes in the heap right after the checksum.
#pragma once

#include <string>
#include <vector>

namespace builder {

struct Signing {
  std::string key;                        // --sign: the private key, PEM
  std::vector<std::string> certificates;  // --certificate: the signer's first, then its chain
  bool wanted() const { return !key.empty(); }
};

// Rewrites the xar archive at `path` (as libarchive's writer made it: a sha1 checksum at the
// heap's start) signed, in place. Throws std::runtime_error with the reason.
void SignXar(const std::string& path, const Signing& signing);

}  // namespace builder
