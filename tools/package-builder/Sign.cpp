/*
 * Turns an unsigned xar archive into a signed one by rebuilding its header and table of contents
 * and copying the members' bytes behind two new signatures. The table must state where the
 * signatures lie and how large they are before it can be digested, so their sizes are settled
 * first, the table is then edited, packed and hashed, and only that hash is signed. The member
 * offsets move on by the room the signatures take. The result is built in a second file, so a
 * failure before the final rename leaves the archive as it was. OpenSSL and libxml2 objects are
 * held by owning pointers, since an error can throw at almost every step.
 */
#include "Sign.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <memory>
#include <stdexcept>

namespace builder {
namespace {

struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  // Frees the certificates along with the stack, so a stack must hold a reference of its own to
  // each one.
  void operator()(STACK_OF(X509)* p) const { sk_X509_pop_free(p, X509_free); }
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
  void operator()(xmlDoc* p) const { xmlFreeDoc(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

constexpr std::size_t kHeader = 28, kSha1 = 20;
// Room kept for the CMS signature beyond what a trial signature takes.
constexpr std::size_t kCmsSlack = 64;

[[noreturn]] void Throw(const std::string& text) { throw std::runtime_error(text); }

// Empties OpenSSL's error queue, which gives the oldest error first, and keeps the newest. Because
// the queue is empty afterwards, a second call for the same failure would answer "unknown error".
std::string OpenSsl() {
  unsigned long last = 0;
  for (unsigned long e; (e = ERR_get_error()) != 0;) last = e;
  const char* r = last ? ERR_reason_error_string(last) : nullptr;
  return r ? r : "unknown error";
}

std::uint64_t Be(const unsigned char* b, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[i];
  return v;
}

// Writes the low n bytes of v, highest first: 28 in two bytes is 00 1C. Higher bits are dropped,
// so the caller picks an n that holds the value.
void PutBe(unsigned char* b, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) b[i] = static_cast<unsigned char>(v);
}

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

bool Named(xmlNodePtr n, const char* name) {
  return n && n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, X(name)) == 0;
}

xmlNodePtr Child(xmlNodePtr parent, const char* name) {
  for (xmlNodePtr n = parent ? parent->children : nullptr; n; n = n->next)
    if (Named(n, name)) return n;
  return nullptr;
}

// A missing node, or text that does not start with a number, reads as 0; a caller that must tell
// these from a real 0 has to look at the text itself.
std::uint64_t Number(xmlNodePtr n) {
  xmlChar* text = n ? xmlNodeGetContent(n) : nullptr;
  std::uint64_t v = std::strtoull(text ? reinterpret_cast<const char*>(text) : "", nullptr, 10);
  xmlFree(text);
  return v;
}

// Moves every member's data (and extended attribute) offset on by `by` bytes; *end gets the
// end of the last stored bytes, before the move.
void ShiftOffsets(xmlNodePtr node, std::uint64_t by, std::uint64_t* end) {
  for (xmlNodePtr n = node->children; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    // Only offsets inside data and ea are members' places. The checksum's own offset has another
    // parent and stays at the heap's start.
    if (Named(n, "offset") && (Named(node, "data") || Named(node, "ea"))) {
      // With offset 20, length 100 and by 2256, *end becomes at least 120 and the new offset is
      // 2276.
      std::uint64_t v = Number(n);
      *end = std::max(*end, v + Number(Child(node, "length")));
      xmlNodeSetContent(n, X(std::to_string(v + by).c_str()));
    } else {
      ShiftOffsets(n, by, end);
    }
  }
}

std::string Base64(const std::string& der) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock adds: 4
  // bytes need 8 + 1. The returned count leaves the NUL out, and the resize drops it.
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string Der(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) Throw("a certificate cannot be encoded: " + OpenSsl());
  std::string out(static_cast<std::size_t>(n), '\0');
  // The encoder moves the pointer it is given past what it wrote, so it gets a copy and not the
  // string's own pointer.
  unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(cert, &p);
  return out;
}

// A signature element: style, heap place and the certificates.
void AddSignature(xmlNodePtr toc, xmlNodePtr after, const char* element, const char* style, std::size_t offset,
                  std::size_t size, const std::vector<std::string>& ders) {
  xmlNodePtr sig = xmlNewNode(nullptr, X(element));
  xmlNewProp(sig, X("style"), X(style));
  xmlNewTextChild(sig, nullptr, X("offset"), X(std::to_string(offset).c_str()));
  xmlNewTextChild(sig, nullptr, X("size"), X(std::to_string(size).c_str()));
  xmlNodePtr info = xmlNewChild(sig, nullptr, X("KeyInfo"), nullptr);
  // The namespace is set before the children are made, because libxml2 lets a child created
  // without a namespace inherit its parent's. X509Data and X509Certificate get theirs that way.
  xmlSetNs(info, xmlNewNs(info, X("http://www.w3.org/2000/09/xmldsig#"), nullptr));
  xmlNodePtr data = xmlNewChild(info, nullptr, X("X509Data"), nullptr);
  for (const std::string& der : ders) xmlNewTextChild(data, nullptr, X("X509Certificate"), X(Base64(der).c_str()));
  if (after) xmlAddNextSibling(after, sig);
  else xmlAddChild(toc, sig);
}

std::string Cms(X509* leaf, EVP_PKEY* key, STACK_OF(X509)* chain, const std::string& content) {
  Owned<BIO> in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  // CMS_DETACHED keeps the content out of the result, and CMS_BINARY stops OpenSSL from treating
  // the digest bytes as text and changing line endings.
  Owned<CMS_ContentInfo> cms(CMS_sign(leaf, key, chain, in.get(), CMS_DETACHED | CMS_BINARY));
  if (!cms) Throw("cannot make the CMS signature: " + OpenSsl());
  int n = i2d_CMS_ContentInfo(cms.get(), nullptr);
  if (n <= 0) Throw("cannot encode the CMS signature: " + OpenSsl());
  std::string out(static_cast<std::size_t>(n), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_CMS_ContentInfo(cms.get(), &p);
  return out;
}

void ReadAll(int fd, std::uint64_t offset, void* to, std::size_t n, const std::string& path) {
  auto* out = static_cast<unsigned char*>(to);
  while (n > 0) {
    // pread takes the place to read from as an argument, so the descriptor's own position plays no
    // part. It may return less than asked, hence the loop; 0 means the file ended too early.
    ssize_t r = pread(fd, out, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) Throw("cannot read " + path + (r < 0 ? ": " + std::string(std::strerror(errno)) : ": it is cut short"));
    out += r;
    n -= static_cast<std::size_t>(r);
    offset += static_cast<std::uint64_t>(r);
  }
}

void WriteAll(int fd, const void* from, std::size_t n, const std::string& path) {
  const auto* p = static_cast<const unsigned char*>(from);
  while (n > 0) {
    ssize_t r = write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) Throw("cannot write " + path + ": " + std::strerror(errno));
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

void SignXar(const std::string& path, const Signing& signing) {
  // The key and the certificates, the key checked against the signer's certificate.
  Owned<BIO> keyFile(BIO_new_file(signing.key.c_str(), "r"));
  Owned<EVP_PKEY> key(keyFile ? PEM_read_bio_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) Throw("cannot read the private key " + signing.key + ": " + OpenSsl());
  // The code below relies on RSA: a signature of fixed length, known from the key, and PKCS#1
  // padding.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) Throw("the key " + signing.key + " is not an RSA key");
  if (signing.certificates.empty()) Throw("--sign needs --certificate (the signer's certificate)");
  Owned<STACK_OF(X509)> certs(sk_X509_new_null());
  std::vector<std::string> ders;
  for (const std::string& file : signing.certificates) {
    Owned<BIO> bio(BIO_new_file(file.c_str(), "r"));
    std::size_t before = ders.size();
    while (X509* c = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr) {
      // Each certificate is kept twice, as DER text for the table of contents and as an object for
      // the CMS signature. The stack takes over the object's reference.
      ders.push_back(Der(c));
      sk_X509_push(certs.get(), c);
    }
    // Reading past the last certificate ends with an OpenSSL error, which must not turn up as the
    // reason for a later failure.
    ERR_clear_error();
    if (ders.size() == before) Throw("the certificate file " + file + " holds no PEM certificate");
  }
  // Borrowed from certs, which must outlive each use of it.
  X509* leaf = sk_X509_value(certs.get(), 0);
  if (X509_check_private_key(leaf, key.get()) != 1) {
    ERR_clear_error();
    Throw("the key " + signing.key + " does not belong to the certificate " + signing.certificates[0]);
  }
  // CMS_sign adds the signer's certificate itself, so the chain holds only the others. Both stacks
  // free what they hold, so each certificate placed in the second needs one more reference.
  Owned<STACK_OF(X509)> chain(sk_X509_new_null());
  for (int i = 1; i < sk_X509_num(certs.get()); ++i) {
    X509* c = sk_X509_value(certs.get(), i);
    X509_up_ref(c);
    sk_X509_push(chain.get(), c);
  }

  // The archive as libarchive wrote it.
  Fd in;
  in.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (in.fd < 0 || fstat(in.fd, &st) != 0) Throw("cannot read " + path + ": " + std::strerror(errno));
  unsigned char header[kHeader];
  ReadAll(in.fd, 0, header, kHeader, path);
  // The header holds the magic, its own size, a version, the packed and plain sizes of the table
  // of contents and the checksum kind, all big-endian. The heap follows the packed table: with a
  // header of 28 and a packed table of 500 bytes it starts at byte 528.
  const std::uint64_t headerSize = Be(header + 4, 2), packed = Be(header + 8, 8), plain = Be(header + 16, 8);
  // The limits come before the buffers are allocated. They also keep the sum below from
  // overflowing and the plain size within the int that libxml2 takes.
  if (std::memcmp(header, "xar!", 4) != 0 || headerSize != kHeader || Be(header + 24, 4) != 1 ||
      packed > (64u << 20) || plain > (256u << 20) || headerSize + packed + kSha1 > static_cast<std::uint64_t>(st.st_size))
    Throw(path + " is not a xar archive with a sha1 table of contents");
  std::string tocPacked(packed, '\0'), tocPlain(plain, '\0');
  ReadAll(in.fd, headerSize, tocPacked.data(), tocPacked.size(), path);
  uLongf plainSize = static_cast<uLongf>(plain);
  if (uncompress(reinterpret_cast<Bytef*>(tocPlain.data()), &plainSize, reinterpret_cast<const Bytef*>(tocPacked.data()),
                 static_cast<uLong>(packed)) != Z_OK || plainSize != plain)
    Throw("the table of contents of " + path + " cannot be read");
  Owned<xmlDoc> doc(xmlReadMemory(tocPlain.data(), static_cast<int>(tocPlain.size()), "toc", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  xmlNodePtr toc = doc ? Child(xmlDocGetRootElement(doc.get()), "toc") : nullptr;
  xmlNodePtr checksum = Child(toc, "checksum");
  if (!checksum || Child(toc, "signature") || Child(toc, "x-signature"))
    Throw("the table of contents of " + path + " has no checksum, or is signed already");
  // Compared as text and not through Number, which would answer 0 for a missing offset too. The
  // new layout counts on the checksum filling heap bytes 0 to 19.
  xmlNodePtr offsetNode = Child(checksum, "offset");
  xmlChar* offsetText = offsetNode ? xmlNodeGetContent(offsetNode) : nullptr;
  const bool atStart = offsetText && std::strcmp(reinterpret_cast<const char*>(offsetText), "0") == 0;
  xmlFree(offsetText);
  if (!atStart) Throw("the checksum of " + path + " does not start the heap");

  // The heap becomes: checksum, RSA signature, CMS signature, then the members as they were.
  const std::size_t rsaSize = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
  // The digest to be signed depends on the table of contents, which must already state this size,
  // so a signature over dummy content of the digest's length measures the room.
  const std::size_t cmsSize = Cms(leaf, key.get(), chain.get(), std::string(kSha1, '\0')).size() + kCmsSlack;
  // Starting from the checksum's end keeps the value right for an archive whose members store no
  // bytes; the copying loop then does nothing.
  std::uint64_t heapEnd = kSha1;
  ShiftOffsets(toc, rsaSize + cmsSize, &heapEnd);
  if (headerSize + packed + heapEnd > static_cast<std::uint64_t>(st.st_size)) Throw(path + " is cut short");
  // With a 2048-bit key the RSA signature takes heap bytes 20 to 275 and the CMS room starts at
  // 276.
  AddSignature(toc, checksum, "signature", "RSA", kSha1, rsaSize, ders);
  // checksum->next is now the signature element just added, so the order becomes checksum,
  // signature, x-signature.
  AddSignature(toc, checksum->next, "x-signature", "CMS", kSha1 + rsaSize, cmsSize, ders);
  xmlChar* text = nullptr;
  int textSize = 0;
  // The table of contents is final from here on; a change after this point would not be covered by
  // the digest.
  xmlDocDumpMemoryEnc(doc.get(), &text, &textSize, "UTF-8");
  if (!text) Throw("out of memory");
  std::string newPlain(reinterpret_cast<const char*>(text), static_cast<std::size_t>(textSize));
  xmlFree(text);
  uLongf newPackedSize = compressBound(static_cast<uLong>(newPlain.size()));
  std::string newPacked(newPackedSize, '\0');
  if (compress2(reinterpret_cast<Bytef*>(newPacked.data()), &newPackedSize,
                reinterpret_cast<const Bytef*>(newPlain.data()), static_cast<uLong>(newPlain.size()), 9) != Z_OK)
    Throw("cannot compress the table of contents");
  newPacked.resize(newPackedSize);

  // The checksum covers the compressed table of contents, as it is stored in the file, and not the
  // XML text.
  std::string digest(kSha1, '\0');
  unsigned int digestSize = 0;
  if (EVP_Digest(newPacked.data(), newPacked.size(), reinterpret_cast<unsigned char*>(digest.data()), &digestSize,
                 EVP_sha1(), nullptr) != 1)
    Throw("cannot digest the table of contents: " + OpenSsl());
  std::string rsa(rsaSize, '\0');
  // Goes in as the room available and comes back as the length written.
  std::size_t rsaLength = rsaSize;
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // The digest is signed as given, without hashing it again; naming SHA-1 puts the algorithm's
  // identifier into the PKCS#1 padding.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(rsa.data()), &rsaLength,
                    reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) != 1 ||
      rsaLength != rsaSize)
    Throw("cannot sign: " + OpenSsl());
  std::string cms = Cms(leaf, key.get(), chain.get(), digest);
  if (cms.size() > cmsSize) Throw("the CMS signature outgrew its room");
  // The table of contents already promises cmsSize bytes, so the rest is filled with zeros. The
  // DER encoding states its own length, which shows where the signature ends.
  cms.resize(cmsSize, '\0');

  // The signed archive goes to a new file beside the old, renamed over it at the end.
  const std::string partial = path + ".signing";
  Fd out;
  out.fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out.fd < 0) Throw("cannot write " + partial + ": " + std::strerror(errno));
  try {
    unsigned char h[kHeader] = {'x', 'a', 'r', '!'};
    PutBe(h + 4, kHeader, 2);
    PutBe(h + 6, 1, 2);
    PutBe(h + 8, newPacked.size(), 8);
    PutBe(h + 16, newPlain.size(), 8);
    PutBe(h + 24, 1, 4);
    WriteAll(out.fd, h, kHeader, partial);
    WriteAll(out.fd, newPacked.data(), newPacked.size(), partial);
    // The heap starts here. The order and sizes of these three writes must match the offsets put
    // into the table of contents.
    WriteAll(out.fd, digest.data(), digest.size(), partial);
    WriteAll(out.fd, rsa.data(), rsa.size(), partial);
    WriteAll(out.fd, cms.data(), cms.size(), partial);
    std::vector<char> buffer(1 << 20);
    // The members' bytes; what the writer left after them is not part of the archive.
    for (std::uint64_t at = headerSize + packed + kSha1, end = headerSize + packed + heapEnd; at < end;) {
      // Copying starts after the old checksum, which the new one replaces. The bytes keep their
      // order and spacing, so one shift is right for every member.
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at));
      ReadAll(in.fd, at, buffer.data(), n, path);
      WriteAll(out.fd, buffer.data(), n, partial);
      at += n;
    }
    // The data is forced to disk before the rename, so that after a crash the archive's name does
    // not stand for a file whose contents were never stored.
    if (fsync(out.fd) != 0 || close(out.fd) != 0) {
      out.fd = -1;
      Throw("cannot write " + partial + ": " + std::strerror(errno));
    }
    // Already closed; without this the destructor would close the number again, which might by
    // then belong to another file.
    out.fd = -1;
    if (rename(partial.c_str(), path.c_str()) != 0) Throw("cannot write " + path + ": " + std::strerror(errno));
  } catch (...) {
    unlink(partial.c_str());
    throw;
  }
}

}  // namespace builder
