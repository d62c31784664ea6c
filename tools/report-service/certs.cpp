/*
 * Makes two P-256 key pairs, builds a self-signed CA certificate and a server certificate signed
 * by it, and writes both certificates and the server's key as PEM. MakeCertificates drives the
 * work: MakeCert builds each certificate and adds its extensions through AddExtension, then
 * WriteCert and WriteKey store the results through OpenForWriting. The CA has to be made first,
 * because the server certificate takes its issuer name and authority key identifier from it. The
 * CA's private key is never written and is freed on return, so nothing more can be signed under
 * that CA afterwards.
 */
#include "certs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <system_error>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace reportservice {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using File = std::unique_ptr<FILE, FileClose>;

// `value` is in OpenSSL's configuration syntax. The context names issuer and subject, which "hash"
// and "keyid:always" need to compute their values.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy, so `ext` is freed here whether or not adding it worked.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` with the common name `cn`, signed by `signerKey` (itself when
// `issuer` is null), valid from an hour ago for 30 days.
Cert MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* signerKey, bool isCa) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // The field counts from zero: 2 means X.509 v3, the version that may carry extensions.
  X509_set_version(cert.get(), 2);
  // The CA's name is the same on each run, so random serials are what tell its certificates apart.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] &= 0x7F;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (!bn) return nullptr;
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Report service"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // The subject must be complete by now: a self-signed certificate copies its own subject as the
  // issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (isCa) {
    ok = ok && AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    ok = ok && AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && AddExtension(cert.get(), signer, NID_key_usage,
                            "critical,digitalSignature,keyEncipherment");
    ok = ok && AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    ok = ok && AddExtension(cert.get(), signer, NID_subject_alt_name,
                            "IP:127.0.0.1,DNS:localhost");
    ok = ok && AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Copied from the issuer's subject key identifier, which is why the CA branch has to add one.
    ok = ok && AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  if (!ok) return nullptr;
  // Signing comes last, since the signature covers every field set above.
  if (X509_sign(cert.get(), signerKey, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// open() applies `mode` only to a new file, and reduced by the umask; fchmod sets it on an
// existing file too. Once fdopen succeeds the FILE owns the descriptor.
File OpenForWriting(const std::filesystem::path& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  ::fchmod(fd, mode);
  FILE* f = ::fdopen(fd, "w");
  if (!f) ::close(fd);
  return File(f);
}

bool WriteCert(const std::filesystem::path& path, X509* cert) {
  File f = OpenForWriting(path, 0644);
  return f && PEM_write_X509(f.get(), cert) == 1;
}

// Written without a passphrase, so the server can load it unattended; mode 0600 limits it to the
// owner.
bool WriteKey(const std::filesystem::path& path, EVP_PKEY* key) {
  File f = OpenForWriting(path, 0600);
  return f && PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

}  // namespace

bool MakeCertificates(const std::filesystem::path& folder, CertFiles& out, std::string& error) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    error = "cannot create " + folder.string() + ": " + ec.message();
    return false;
  }
  Key caKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) {
    error = "cannot make keys";
    return false;
  }
  Cert ca = MakeCert(caKey.get(), "Report service try-out CA", nullptr, caKey.get(), true);
  if (!ca) {
    error = "cannot make the CA certificate";
    return false;
  }
  Cert server = MakeCert(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), false);
  if (!server) {
    error = "cannot make the server certificate";
    return false;
  }
  out.ca = folder / "ca.pem";
  out.cert = folder / "server.pem";
  out.privateKey = folder / "server.key";
  if (!WriteCert(out.ca, ca.get()) || !WriteCert(out.cert, server.get()) ||
      !WriteKey(out.privateKey, serverKey.get())) {
    error = "cannot write the certificates into " + folder.string();
    return false;
  }
  return true;
}

}  // namespace reportservice
