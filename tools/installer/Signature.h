// A package's signatures: the RSA `signature` and the CMS `x-signature` of the xar table of
// contents. Both sign the table of contents' checksum (the digest stored in the heap), so they
// cover the table of contents and, through each file's own checksum there, every member.
// The certificates travel in the table of contents (base64 DER, the signer's first); trust is
// decided only against the anchors the caller gives, never the system's CA store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct _xmlNode xmlNode;

namespace installer {

// One signature element as the table of contents describes it, with its bytes from the heap.
struct TocSignature {
  std::string element;                    // "signature" or "x-signature"
  std::string style;                      // "RSA", "CMS", ...
  std::uint64_t offset = 0, size = 0;     // where its bytes lie in the heap
  std::vector<std::string> certificates;  // DER, in the order the table of contents gives
  std::string value;                      // the signature's bytes
  std::string problem;                    // why the element cannot be used, when it cannot
};

// A top-level member's own checksums as the table of contents gives them (lower-case hex).
struct MemberChecksum {
  std::string name;
  std::string extractedStyle, extracted;  // over the member's bytes as handed out
  std::string archivedStyle, archived;    // over its bytes as stored in the heap
  bool encoded = false;                   // stored other than as it is (the two differ)
  std::uint64_t offset = 0, length = 0;   // where it is stored, from the heap's start
};

// What a package's table of contents says about its signatures and its members.
struct SignedToc {
  std::string checksumName;  // the digest the table of contents is checked with ("none", "sha1", ...)
  std::string checksum;      // the stored (and checked) digest bytes
  std::uint64_t heap = 0;    // where the heap starts in the package
  std::vector<TocSignature> signatures;
  std::vector<MemberChecksum> members;
};

// The signature elements that are children of <toc>, their heap bytes not yet read.
std::vector<TocSignature> FindSignatures(xmlNode* toc);

// The checksums of the top-level files of <toc>.
std::vector<MemberChecksum> FindMemberChecksums(xmlNode* toc);

// The trust anchors given with -trust-anchor: every certificate in each PEM file.
class TrustAnchors {
 public:
  TrustAnchors() = default;
  TrustAnchors(const TrustAnchors&) = delete;
  TrustAnchors& operator=(const TrustAnchors&) = delete;
  ~TrustAnchors();
  // Adds the certificates of a PEM file; false with *error when it holds none or cannot be read.
  bool Add(const std::string& file, std::string* error);
  bool empty() const { return certificates_.empty(); }
  const std::vector<void*>& certificates() const { return certificates_; }

 private:
  std::vector<void*> certificates_;  // X509*
};

struct SignatureCheck {
  enum class State { kUnsigned, kVerified, kBroken };
  State state = State::kUnsigned;
  std::string reason;    // kBroken: why the signature does not verify
  std::string subject;   // kVerified: the signer's certificate's subject
  std::string notAfter;  // kVerified: the end of its validity, "YYYY-MM-DD HH:MM:SS UTC"
  bool anchored = false;     // the signer chains to one of the anchors given
  std::string untrusted;     // when anchors were given and it does not: OpenSSL's reason
  std::string anchor;        // when anchored: the anchor's subject
};

// Verifies every signature of the table of contents with its own signer's certificate and,
// when anchors are given, the signer's chain (intermediates from the table of contents) to
// one of them, at the current time.
SignatureCheck CheckSignatures(const SignedToc& toc, const TrustAnchors& anchors);

// Whether an install goes on with the package so signed: false with *error the refusal;
// true with *note a line to print (empty when there is nothing to say).
bool AcceptSignature(const SignatureCheck& check, bool anchorsGiven, bool required, std::string* note,
                     std::string* error);

// The signature state as -pkginfo prints it.
std::string DescribeSignature(const SignatureCheck& check);

}  // namespace installer
