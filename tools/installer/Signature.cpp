/*
 * Finds the signature elements and member checksums in an archive's XML table of contents,
 * verifies each signature over the table's checksum with OpenSSL, and turns the result into an
 * accept or refuse decision. FindSignatures only parses: it leaves a signature's value unset and
 * records anything unreadable as a problem. CheckSignatures needs the values and the checksum in
 * place; it verifies each signature by its style, then builds a chain from the signer to the
 * loaded TrustAnchors. AcceptSignature applies the caller's policy to that result, and
 * DescribeSignature words it for display. The verifying steps share OpenSSL's error queue, which
 * they empty so that a reason belongs to the step that failed.
 */
#include "Signature.h"
#include "Xml.h"

#include <libxml/tree.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>

namespace installer {
namespace {

// One deleter for the OpenSSL handles, chosen by pointer type. The stack overload also frees the
// certificates inside, so a certificate pushed onto an owned stack must bring a reference that the
// stack may keep.
struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(STACK_OF(X509)* p) const { sk_X509_pop_free(p, X509_free); }
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
// BIO_free releases a single BIO; a buffer with a memory BIO pushed behind it needs the whole
// chain released.
struct FreeChain {
  void operator()(BIO* p) const { BIO_free_all(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// Upper bounds on what a signature element may claim.
constexpr std::uint64_t kMaxSignatureBytes = 1 << 20;
// Counted per signature: the seventeenth certificate marks the signature as a problem instead of
// being dropped.
constexpr std::size_t kMaxCertificates = 16;

using xml::ChildNamed;
using xml::Named;
using xml::Text;

// Accepts decimal digits with white space anywhere between them. On failure *out keeps its earlier
// value, which the callers that ignore the result count on.
bool Number(xmlNodePtr n, std::uint64_t* out) {
  std::string t = Text(n);
  t.erase(std::remove_if(t.begin(), t.end(), [](unsigned char c) { return std::isspace(c); }), t.end());
  // Eighteen digits reach at most 999999999999999999, which fits in 64 bits, so std::stoull below
  // can neither overflow nor throw. A sign or a hex prefix fails the digit test.
  if (t.empty() || t.size() > 18 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  *out = std::stoull(t);
  return true;
}

// Base64 with any white space in it; false when it is not base64.
bool Base64(std::string text, std::string* out) {
  text.erase(std::remove_if(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); }), text.end());
  // The upper bound, 4 MiB of text, also keeps the size within the int that EVP_DecodeBlock takes.
  if (text.empty() || text.size() % 4 != 0 || text.size() > 4 * kMaxSignatureBytes) return false;
  std::string bytes(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "TWE=" gives n
  // = 3 and pad = 1, leaving the two bytes "Ma".
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  bytes.resize(static_cast<std::size_t>(n) - pad);
  *out = std::move(bytes);
  return true;
}

// The reason of the first error OpenSSL queued, the deepest cause (the queue is emptied),
// or `otherwise`.
std::string OpenSslReason(const std::string& otherwise) {
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  const char* reason = first ? ERR_reason_error_string(first) : nullptr;
  return reason ? reason : otherwise;
}

// Printable text only: what a certificate says is the signer's to choose.
std::string Printable(const std::string& text) {
  std::string out;
  // Control bytes become '?' one for one, so an escape sequence cannot reach a terminal. Bytes
  // from 0x80 up pass, which keeps UTF-8 names legible.
  for (char c : text) out.push_back(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f ? c : '?');
  return out;
}

// Prints the name in one line into a memory BIO. Clearing ASN1_STRFLGS_ESC_MSB leaves non-ASCII
// characters as they are instead of as backslash escapes.
std::string Subject(X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) < 0)
    return "(no subject)";
  char* data = nullptr;
  // The data still belongs to the BIO, so it is copied into a string before the BIO goes out of
  // scope.
  long n = BIO_get_mem_data(bio.get(), &data);
  return Printable(std::string(data, static_cast<std::size_t>(std::max(n, 0L))));
}

// For display only; whether the certificate has expired is decided by X509_verify_cert in Chain.
// The text takes 23 characters for a four-digit year.
std::string NotAfter(X509* cert) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return "(unreadable date)";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// Returns null when the bytes do not parse. d2i_X509 advances the pointer it is given, hence the
// local p.
Owned<X509> Certificate(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return Owned<X509>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// RSA PKCS#1 v1.5 over the checksum, the digest named as the table of contents' checksum.
bool VerifyRsa(const SignedToc& toc, const TocSignature& sig, X509* leaf, std::string* why) {
  EVP_PKEY* key = X509_get0_pubkey(leaf);
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    *why = "the signer's certificate holds no RSA key";
    return false;
  }
  const EVP_MD* md = EVP_get_digestbyname(toc.checksumName.c_str());
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
  // The order matters: padding and digest can be set only on a context already initialised for
  // verifying. An unknown checksum name shows up here as a null md.
  if (!md || !ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) {
    *why = OpenSslReason("the signature's digest cannot be set up");
    return false;
  }
  // The checksum is already a digest, so it goes in as it is; the EVP_DigestVerify calls would
  // hash it a second time. The result is 1 for a match, 0 for a mismatch and negative for an
  // error, hence the test against 1.
  int r = EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.value.data()), sig.value.size(),
                          reinterpret_cast<const unsigned char*>(toc.checksum.data()), toc.checksum.size());
  if (r != 1) {
    *why = OpenSslReason("bad signature");
    return false;
  }
  return true;
}

// A detached CMS signature over the checksum; *signer gets the certificate that signed.
bool VerifyCms(const SignedToc& toc, const TocSignature& sig, STACK_OF(X509)* certs, Owned<X509>* signer,
               std::string* why) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.value.data());
  Owned<CMS_ContentInfo> cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(sig.value.size())));
  // The checksum behind a buffer: given a memory BIO itself, OpenSSL 3.0's CMS_verify makes a
  // copy of it that it does not free when the signature's digest cannot be set up.
  std::unique_ptr<BIO, FreeChain> content(BIO_new(BIO_f_buffer()));
  BIO* bytes = BIO_new_mem_buf(toc.checksum.data(), static_cast<int>(toc.checksum.size()));
  // Once pushed, the memory BIO is freed along with content. If either allocation failed it has no
  // other owner and is freed here; BIO_free accepts null.
  if (content && bytes) BIO_push(content.get(), bytes);
  else BIO_free(bytes);
  if (!cms || !content || !bytes) {
    *why = OpenSslReason("the CMS signature cannot be read");
    return false;
  }
  // CMS_NO_SIGNER_CERT_VERIFY leaves trust to Chain, which is why no store is passed. CMS_BINARY
  // keeps the checksum bytes from being translated as text. The certificates from the table of
  // contents are offered so that a signer missing from the CMS data can be found.
  if (CMS_verify(cms.get(), certs, nullptr, content.get(), nullptr,
                 CMS_DETACHED | CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    *why = OpenSslReason("bad signature");
    return false;
  }
  // The certificates the CMS signature carries serve the chain as the table of contents' do.
  if (STACK_OF(X509)* carried = CMS_get1_certs(cms.get())) {
    // CMS_get1_certs hands over a reference with each certificate. Popping and pushing moves that
    // reference into certs, where Chain will look; a failed push leaves it here to be freed.
    while (sk_X509_num(carried) > 0) {
      X509* c = sk_X509_pop(carried);
      if (!sk_X509_push(certs, c)) X509_free(c);
    }
    sk_X509_free(carried);
  }
  // Signers are known only after CMS_verify has succeeded. The returned stack is the caller's to
  // free, but its certificates are borrowed from cms, so the extra reference below keeps the
  // signer alive once cms is gone.
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  X509* first = signers && sk_X509_num(signers) > 0 ? sk_X509_value(signers, 0) : nullptr;
  if (first) X509_up_ref(first);
  sk_X509_free(signers);
  if (!first) {
    *why = "the CMS signature names no signer";
    return false;
  }
  signer->reset(first);
  return true;
}

// The signer's chain to one of the anchors, the other certificates as intermediates; the
// anchor's subject, or none with *why set.
bool Chain(X509* leaf, STACK_OF(X509)* certs, const TrustAnchors& anchors, std::string* anchor, std::string* why) {
  Owned<X509_STORE> store(X509_STORE_new());
  Owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  if (!store || !ctx) {
    *why = "out of memory";
    return false;
  }
  // The store takes its own reference to each certificate, so freeing the store leaves the anchors
  // intact for the next signature.
  for (void* a : anchors.certificates()) X509_STORE_add_cert(store.get(), static_cast<X509*>(a));
  // An anchor is trusted as given, a maker's own certificate as much as a CA's.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, certs) != 1) {
    *why = OpenSslReason("the certificate chain cannot be checked");
    return false;
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    *why = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
    // The reason came from the context, not the error queue, so what the check queued is dropped
    // before it can colour a later message.
    ERR_clear_error();
    return false;
  }
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  // The chain runs from the signer upwards and the last one is reported: signer, intermediate and
  // anchor give n = 3, so index 2.
  int n = chain ? sk_X509_num(chain) : 0;
  *anchor = n > 0 ? Subject(sk_X509_value(chain, n - 1)) : "";
  return true;
}

}  // namespace

// Looks at direct children of toc only; a null toc gives an empty list. A malformed signature is
// still returned, with problem set, because leaving it out could make a signed package look
// unsigned.
std::vector<TocSignature> FindSignatures(xmlNode* toc) {
  std::vector<TocSignature> out;
  for (xmlNodePtr n = toc ? toc->children : nullptr; n; n = n->next) {
    if (!Named(n, "signature") && !Named(n, "x-signature")) continue;
    TocSignature sig;
    sig.element = reinterpret_cast<const char*>(n->name);
    // xmlGetProp returns an allocated copy, or null without the attribute, so the text is copied
    // and then freed.
    xmlChar* style = xmlGetProp(n, reinterpret_cast<const xmlChar*>("style"));
    sig.style = style ? reinterpret_cast<const char*>(style) : "";
    xmlFree(style);
    // A size of 1048576 bytes is accepted and 1048577 is not.
    if (!Number(ChildNamed(n, "offset"), &sig.offset) || !Number(ChildNamed(n, "size"), &sig.size) ||
        sig.size == 0 || sig.size > kMaxSignatureBytes)
      sig.problem = "its offset or size in the heap is not readable";
    xmlNodePtr data = ChildNamed(ChildNamed(n, "KeyInfo"), "X509Data");
    // Skipped when a problem is already recorded, so the first one is the one reported.
    for (xmlNodePtr c = data && sig.problem.empty() ? data->children : nullptr; c; c = c->next) {
      if (!Named(c, "X509Certificate")) continue;
      std::string der;
      if (!Base64(Text(c), &der) || sig.certificates.size() >= kMaxCertificates) {
        sig.problem = "a certificate in the table of contents is not readable";
        break;
      }
      sig.certificates.push_back(std::move(der));
    }
    // A CMS signature can carry its certificates itself. For the RSA style CheckSignatures takes
    // the first certificate listed here as the signer's, so there must be one.
    if (sig.problem.empty() && sig.certificates.empty() && sig.style != "CMS")
      sig.problem = "the table of contents holds no certificate for it";
    out.push_back(std::move(sig));
  }
  return out;
}

namespace {

// Members inside folders (a product archive's components) are named with their folder,
// "Name.pkg/Payload", as the archive reader names them. Folders deeper than a product's
// are not looked into.
constexpr int kMaxMemberFolderDepth = 8;

// Walks the file elements depth first. One without a data element is treated as a folder: its name
// becomes the prefix for its children, so "Payload" in "Name.pkg" yields "Name.pkg/Payload". Depth
// starts at 0, so a name has at most eight folders before it.
void CollectMemberChecksums(xmlNode* parent, const std::string& folder, int depth, std::vector<MemberChecksum>* out) {
  auto style = [](xmlNodePtr n) {
    xmlChar* v = n ? xmlGetProp(n, reinterpret_cast<const xmlChar*>("style")) : nullptr;
    std::string text = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return text;
  };
  // Brings checksums to one form, without white space and in lower case, so "AB 0F" becomes
  // "ab0f".
  auto hex = [](xmlNodePtr n) {
    std::string t = Text(n);
    t.erase(std::remove_if(t.begin(), t.end(), [](unsigned char c) { return std::isspace(c); }), t.end());
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return t;
  };
  for (xmlNodePtr f = parent ? parent->children : nullptr; f; f = f->next) {
    if (!Named(f, "file")) continue;
    const std::string name = folder + Text(ChildNamed(f, "name"));
    xmlNodePtr data = ChildNamed(f, "data");
    if (!data) {
      if (depth < kMaxMemberFolderDepth) CollectMemberChecksums(f, name + "/", depth + 1, out);
      continue;
    }
    MemberChecksum m;
    m.name = name;
    // Either checksum may be missing; its style and value then stay unset.
    xmlNodePtr e = ChildNamed(data, "extracted-checksum"), a = ChildNamed(data, "archived-checksum");
    if (e) m.extractedStyle = style(e), m.extracted = hex(e);
    if (a) m.archivedStyle = style(a), m.archived = hex(a);
    std::string encoding = style(ChildNamed(data, "encoding"));
    // No encoding, or application/octet-stream, means the bytes are stored as they are; another
    // style, such as application/x-gzip, sets encoded.
    m.encoded = !encoding.empty() && encoding != "application/octet-stream";
    Number(ChildNamed(data, "offset"), &m.offset);
    Number(ChildNamed(data, "length"), &m.length);
    out->push_back(std::move(m));
  }
}

}  // namespace

std::vector<MemberChecksum> FindMemberChecksums(xmlNode* toc) {
  std::vector<MemberChecksum> out;
  CollectMemberChecksums(toc, "", 0, &out);
  return out;
}

// Each stored pointer holds one reference, taken over from the PEM reader in Add.
TrustAnchors::~TrustAnchors() {
  for (void* c : certificates_) X509_free(static_cast<X509*>(c));
}

// Appends all certificates read from a PEM file, so calls for several files accumulate. On failure
// the anchors loaded earlier stay.
bool TrustAnchors::Add(const std::string& file, std::string* error) {
  Owned<BIO> bio(BIO_new_file(file.c_str(), "r"));
  if (!bio) {
    ERR_clear_error();
    *error = "cannot read the trust anchor " + file;
    return false;
  }
  std::size_t before = certificates_.size();
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certificates_.push_back(c);
  // The loop ends on a failed read, which queues an error even at a normal end of file.
  ERR_clear_error();
  if (certificates_.size() == before) {
    *error = "the trust anchor " + file + " holds no PEM certificate";
    return false;
  }
  return true;
}

// One signature that fails makes the whole result kBroken, whatever the others gave. An untrusted
// chain does not: the state is still kVerified, with anchored false and the reason in untrusted.
SignatureCheck CheckSignatures(const SignedToc& toc, const TrustAnchors& anchors) {
  SignatureCheck check;
  if (toc.signatures.empty()) return check;
  ERR_clear_error();
  auto broken = [&check](const std::string& why) {
    check.state = SignatureCheck::State::kBroken;
    check.reason = why;
    return check;
  };
  // Both styles sign this checksum, so without it there is nothing to verify against.
  if (toc.checksumName == "none" || toc.checksum.empty())
    return broken("the table of contents has no checksum for it to sign");
  bool first = true;
  for (const TocSignature& sig : toc.signatures) {
    if (!sig.problem.empty()) return broken(sig.element + ": " + sig.problem);
    Owned<STACK_OF(X509)> certs(sk_X509_new_null());
    if (!certs) return broken("out of memory");
    for (const std::string& der : sig.certificates) {
      Owned<X509> c = Certificate(der);
      if (!c) return broken(OpenSslReason("a certificate in the table of contents is not readable"));
      if (!sk_X509_push(certs.get(), c.get())) return broken("out of memory");
      // Released only after the push succeeded, so the certificate has exactly one owner on either
      // path.
      c.release();
    }
    Owned<X509> leaf;
    std::string why;
    if (sig.style == "RSA") {
      // A separate copy, since leaf and certs each free what they hold.
      leaf.reset(X509_dup(sk_X509_value(certs.get(), 0)));
      if (!leaf) return broken("out of memory");
      if (!VerifyRsa(toc, sig, leaf.get(), &why)) return broken(why);
    } else if (sig.style == "CMS") {
      if (!VerifyCms(toc, sig, certs.get(), &leaf, &why)) return broken(why);
    } else {
      return broken(sig.element + " has a style this tool does not know (\"" + Printable(sig.style.substr(0, 32)) + "\")");
    }
    bool anchored = false;
    std::string anchor, untrusted;
    // Without anchors, anchored stays false and untrusted empty; AcceptSignature tells that case
    // apart by anchorsGiven.
    if (!anchors.empty()) anchored = Chain(leaf.get(), certs.get(), anchors, &anchor, &untrusted);
    // The first signature names the signer; every one must reach an anchor for the package to.
    if (first) {
      check.subject = Subject(leaf.get());
      check.notAfter = NotAfter(leaf.get());
      check.anchored = anchored;
      check.anchor = anchor;
      check.untrusted = untrusted;
    } else if (!anchored && check.anchored) {
      // With the first signature anchored and the second not, the package ends up unanchored for
      // the second's reason. If the first already failed, its reason stays.
      check.anchored = false;
      check.untrusted = untrusted;
    }
    first = false;
  }
  check.state = SignatureCheck::State::kVerified;
  return check;
}

// Decides whether the install may go on. A broken signature is refused even when none is required.
// anchorsGiven must match the anchors passed to CheckSignatures, or the messages and the decision
// will not fit the check.
bool AcceptSignature(const SignatureCheck& check, bool anchorsGiven, bool required, std::string* note,
                     std::string* error) {
  note->clear();
  const std::string refused = "refused: the package's signature does not verify (";
  switch (check.state) {
    case SignatureCheck::State::kBroken:
      *error = refused + check.reason + ")";
      return false;
    case SignatureCheck::State::kUnsigned:
      // An unsigned package that is accepted leaves the note empty.
      if (!required) return true;
      *error = "refused: the package is not signed, and -require-signature asks for a signature";
      return false;
    case SignatureCheck::State::kVerified:
      break;
  }
  // Giving an anchor makes trust mandatory for a signed package, even without required.
  if (anchorsGiven && !check.anchored) {
    *error = refused + check.untrusted + ")";
    return false;
  }
  // A requirement cannot be met by a signature alone: with no anchor, nothing ties the signer to a
  // known party.
  if (!anchorsGiven && required) {
    *error = refused + "no trust anchor was given to check it against)";
    return false;
  }
  if (anchorsGiven)
    *note = "the package is signed by " + check.subject + ", trusted through " + check.anchor;
  else
    *note = "the package is signed by " + check.subject +
            "; the signature was not checked against a trust anchor (none was given)";
  return true;
}

// Tells who signed but not whether the chain reached an anchor; the date is the end of the
// signer's certificate.
std::string DescribeSignature(const SignatureCheck& check) {
  switch (check.state) {
    case SignatureCheck::State::kUnsigned: return "unsigned";
    case SignatureCheck::State::kBroken: return "does not verify: " + check.reason;
    case SignatureCheck::State::kVerified: break;
  }
  return "signed by " + check.subject + " valid until " + check.notAfter;
}

}  // namespace installer
