/*
 * Reads xar packages through libarchive, after checking the table of contents itself. OpenXar is
 * the common entry: it validates the header and the compressed table, then shows libarchive a
 * rebuilt view of the package through callbacks. ReadPackage walks the members once to tell a
 * component from a product archive and to load its metadata, while MemberStream hands out one
 * member block by block. MemberStream needs Open before Next, and Next must be called until it
 * reports size 0, because the sha256 and sha512 sums of the member are compared only there. Both
 * open the package anew, and a checksum kept in the source ties the later openings to the table
 * checked first.
 */
#include "Package.h"
#include "Xml.h"

#include "Distribution.h"

#include <archive_entry.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace installer {
namespace {

const char kNotXar[] = "refused: the file is not a package (not a xar archive)";

// Upper bounds on the table of contents, packed and unpacked, and on the header.
constexpr std::uint64_t kMaxTocPacked = 64ull << 20, kMaxTocPlain = 256ull << 20;
// The fixed fields end at 28: 4 bytes of magic, 2 of header length, 2 of version, 8 and 8 for the
// packed and plain table sizes, and 4 for the checksum number.
constexpr std::size_t kXarHeader = 28, kMaxXarHeader = 4096;

// The package's bytes by offset, from its file or from memory.
class Bytes {
 public:
  Bytes() = default;
  // Not copyable, because the destructor closes the descriptor and a copy would close it twice.
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes() {
    if (fd_ >= 0) close(fd_);
  }
  bool Open(const PackageSource& source, std::string* error) {
    // An empty path selects the in-memory form. Only a view is kept, so the memory behind it must
    // outlive this object.
    if (source.file.empty()) {
      memory_ = source.bytes;
      size_ = memory_.size();
      return true;
    }
    // If fstat fails the descriptor stays in fd_, and the destructor closes it.
    fd_ = open(source.file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0)
      return Fail(error, "cannot read " + source.file.string() + ": " + strerror(errno));
    size_ = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    return true;
  }
  std::uint64_t size() const { return size_; }
  // Up to `n` bytes at `offset`: the count read, or -1 on a read error.
  long ReadAt(std::uint64_t offset, void* to, std::size_t n) const {
    // Reading at or past the end gives 0, which ReadExactly treats as a failure and ViewRead as
    // the end of the data.
    if (offset >= size_) return 0;
    // The size is the one taken at opening, so a file that grows meanwhile is not read beyond it.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    if (fd_ < 0) {
      std::memcpy(to, memory_.data() + offset, n);
      return static_cast<long>(n);
    }
    for (;;) {
      // pread carries its own offset, so reads at different places do not disturb each other. A
      // signal that interrupts it leads to a retry.
      ssize_t r = pread(fd_, to, n, static_cast<off_t>(offset));
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }
  // Repeats short reads until `n` bytes are there. On false the target may be partly filled. Zero
  // bytes succeed without a read.
  bool ReadExactly(std::uint64_t offset, void* to, std::size_t n) const {
    auto* out = static_cast<unsigned char*>(to);
    while (n > 0) {
      long r = ReadAt(offset, out, n);
      if (r <= 0) return false;
      out += r;
      n -= static_cast<std::size_t>(r);
      offset += static_cast<std::uint64_t>(r);
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::string_view memory_;
  std::uint64_t size_ = 0;
};

// Reads `n` bytes as a big-endian number: 00 1c gives 0 * 256 + 28 = 28. `n` may be at most 8, or
// the high bytes are shifted out.
std::uint64_t Be(const unsigned char* b, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[i];
  return v;
}

struct XarHeader {
  std::size_t size = 0;  // the header's own length
  std::uint64_t tocPacked = 0, tocPlain = 0;
  std::string checksum;  // "none", "sha1", "md5", or the name the header gives
};

const char kTocMismatch[] = "refused: the table of contents does not match its checksum";

// Checks the lengths that later code allocates and computes with. After success the table of
// contents lies wholly inside the package, which CheckToc relies on for its subtractions.
bool ReadHeader(const Bytes& bytes, XarHeader* h, std::string* error) {
  unsigned char b[kXarHeader];
  if (!bytes.ReadExactly(0, b, sizeof b) || std::memcmp(b, "xar!", 4) != 0) return Fail(error, kNotXar);
  h->size = static_cast<std::size_t>(Be(b + 4, 2));
  h->tocPacked = Be(b + 8, 8);
  h->tocPlain = Be(b + 16, 8);
  const std::uint64_t algorithm = Be(b + 24, 4);
  if (h->size < kXarHeader || h->size > kMaxXarHeader)
    return Fail(error, "refused: the package is damaged: its header has a bad length");
  // The packed size is bounded before it is added to the header size, so the sum cannot wrap.
  if (h->tocPacked == 0 || h->tocPacked > kMaxTocPacked || h->tocPlain > kMaxTocPlain ||
      h->size + h->tocPacked > bytes.size())
    return Fail(error, "refused: the package is damaged: its table of contents has a bad length");
  switch (algorithm) {
    case 0: h->checksum = "none"; break;
    case 1: h->checksum = "sha1"; break;
    case 2: h->checksum = "md5"; break;
    case 3: {
      // The name follows the fixed part of the header.
      std::string rest(h->size - kXarHeader, '\0');
      if (!bytes.ReadExactly(kXarHeader, rest.data(), rest.size()))
        return Fail(error, "refused: the package is damaged: its header is cut short");
      // The name ends at its first zero byte, or fills the rest of the header. A 28-byte header
      // leaves an empty name, which the list of names below refuses.
      h->checksum = rest.substr(0, rest.find('\0'));
      break;
    }
    default:
      return Fail(error, "refused: the table of contents uses an unsupported checksum (number " +
                             std::to_string(algorithm) + ")");
  }
  if (h->checksum != "none" && h->checksum != "sha1" && h->checksum != "md5" &&
      h->checksum != "sha256" && h->checksum != "sha512") {
    // The name comes from the package, so the message shows at most 32 bytes of it, with
    // unprintable ones as '?'.
    std::string shown;
    for (char c : h->checksum.substr(0, 32))
      shown.push_back(c >= 0x20 && c < 0x7f ? c : '?');
    return Fail(error, "refused: the table of contents uses an unsupported checksum (\"" + shown + "\")");
  }
  return true;
}

// No value stands for a missing node as well as for text that is not a plain number, so callers
// test one condition for both.
std::optional<std::uint64_t> Decimal(xmlNodePtr node) {
  if (!node) return std::nullopt;
  xmlChar* text = xmlNodeGetContent(node);
  if (!text) return std::nullopt;
  std::string_view t = reinterpret_cast<const char*>(text);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  std::optional<std::uint64_t> v;
  // Eighteen digits stay below 10^18, which fits 64 bits, so stoull cannot throw. " 20 " gives 20,
  // while "-1" and "0x14" give no value.
  if (!t.empty() && t.size() <= 18 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    v = std::stoull(std::string(t));
  xmlFree(text);
  return v;
}

// Checks the table of contents against the digest that its <checksum> element points at
// in the heap, with the algorithm the header names.
// Its signatures (their bytes read from the heap), its members' checksums and the checksum
// go to `found`. The checked bytes go to *kept, so that the reader is shown those and not a
// later read.
bool CheckToc(const Bytes& bytes, const XarHeader& h, std::string* error, std::vector<unsigned char>* kept,
              SignedToc& found) {
  const std::string damaged = "refused: the package is damaged: ";
  // Both buffers are sized from the header, whose sizes ReadHeader has limited to 64 MiB packed
  // and 256 MiB plain.
  std::vector<unsigned char> packed(static_cast<std::size_t>(h.tocPacked));
  if (!bytes.ReadExactly(h.size, packed.data(), packed.size()))
    return Fail(error, damaged + "its table of contents cannot be read");
  std::vector<unsigned char> plain(static_cast<std::size_t>(h.tocPlain));
  uLongf plainSize = static_cast<uLongf>(plain.size());
  // The unpacked length must equal the declared one exactly. A longer table does not fit the
  // buffer and fails in uncompress, and a shorter one fails the comparison.
  if (uncompress(plain.data(), &plainSize, packed.data(), static_cast<uLong>(packed.size())) != Z_OK ||
      plainSize != plain.size())
    return h.checksum == "none" || Fail(error, kTocMismatch);  // unchecked: the reader says what is wrong
  xmlDocPtr doc = xmlReadMemory(reinterpret_cast<const char*>(plain.data()), static_cast<int>(plain.size()),
                                "toc", nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return h.checksum == "none" || Fail(error, kTocMismatch);
  xmlNodePtr root = xmlDocGetRootElement(doc);
  xmlNodePtr sum = root && xmlStrcmp(root->name, reinterpret_cast<const xmlChar*>("xar")) == 0
                       ? xml::ChildNamed(xml::ChildNamed(root, "toc"), "checksum") : nullptr;
  // Offset, size, signatures and member checksums are all gathered before the tree is freed, since
  // the nodes are gone after that.
  std::optional<std::uint64_t> offset = Decimal(xml::ChildNamed(sum, "offset")), size = Decimal(xml::ChildNamed(sum, "size"));
  std::vector<TocSignature> signatures;
  std::vector<MemberChecksum> members;
  if (root) {
    signatures = FindSignatures(xml::ChildNamed(root, "toc"));
    members = FindMemberChecksums(xml::ChildNamed(root, "toc"));
  }
  xmlFreeDoc(doc);
  // The heap begins right after the packed table, and the offsets in the table count from here.
  // ReadHeader ensured that this is not beyond the package's end, so size minus heap cannot wrap.
  const std::uint64_t heap = h.size + h.tocPacked;
  found.checksumName = h.checksum;
  found.heap = heap;
  found.members = std::move(members);
  for (TocSignature& sig : signatures) {
    // Compared by subtraction so that huge values cannot overflow a sum. With 1000 bytes and the
    // heap at 300, offset 600 passes (at most 700), but size 200 exceeds the 100 left. Such a
    // signature is kept with its problem noted and its value unread, and does not end the check
    // here.
    if (sig.problem.empty() && (sig.offset > bytes.size() - heap || sig.size > bytes.size() - heap - sig.offset))
      sig.problem = "it lies beyond the end of the package";
    if (!sig.problem.empty()) continue;
    sig.value.resize(static_cast<std::size_t>(sig.size));
    if (!bytes.ReadExactly(heap + sig.offset, sig.value.data(), sig.value.size()))
      return Fail(error, damaged + "its signature cannot be read");
  }
  found.signatures = std::move(signatures);
  // Signatures and member sums have been stored by now, so they are reported for this form too.
  // *kept and the checksum stay as they were, and the reader is then given the table from the
  // package itself.
  if (h.checksum == "none") return true;
  // The digests need no configuration file; reading the system's costs memory and time.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  const EVP_MD* md = EVP_get_digestbyname(h.checksum.c_str());
  if (!md) return Fail(error, "refused: the table of contents uses an unsupported checksum (\"" + h.checksum + "\")");
  const std::uint64_t digestSize = static_cast<std::uint64_t>(EVP_MD_get_size(md));
  // The stored digest must have the algorithm's own length, 32 bytes for sha256 for instance, and
  // lie inside the package. This also keeps the read below within `stored`.
  if (!offset || !size || *size != digestSize || *offset > bytes.size() - heap ||
      digestSize > bytes.size() - heap - *offset)
    return Fail(error, kTocMismatch);
  unsigned char stored[EVP_MAX_MD_SIZE], made[EVP_MAX_MD_SIZE];
  unsigned int madeSize = 0;
  if (!bytes.ReadExactly(heap + *offset, stored, static_cast<std::size_t>(digestSize)))
    return Fail(error, damaged + "its table of contents' checksum cannot be read");
  // The digest is taken over the packed bytes as they lie in the package, not over the unpacked
  // XML.
  if (EVP_Digest(packed.data(), packed.size(), made, &madeSize, md, nullptr) != 1 || madeSize != digestSize)
    return Fail(error, "out of memory");
  if (CRYPTO_memcmp(stored, made, digestSize) != 0) return Fail(error, kTocMismatch);
  // Kept as raw bytes, not hexadecimal. OpenXar compares this value with the one remembered in the
  // source.
  found.checksum.assign(reinterpret_cast<const char*>(stored), static_cast<std::size_t>(digestSize));
  *kept = std::move(packed);
  return true;
}

// The package as the xar reader is shown it: a plain 28-byte header that names no
// checksum (the table of contents is checked here, with any of the algorithms), then the
// package from its table of contents on. The reader then knows every header form.
struct XarView {
  Bytes bytes;
  unsigned char header[kXarHeader]{};
  // A 64-byte header gives 64 - 28 = 36, so offset 28 of the view is offset 64 of the package.
  std::uint64_t skip = 0;  // the package's header length less the shown one
  std::vector<unsigned char> toc;  // the checked table of contents, shown in place of the file's
  // The next offset to hand out, counted in the view and not in the package.
  std::uint64_t position = 0;
  std::vector<unsigned char> buffer = std::vector<unsigned char>(64 * 1024);
  std::uint64_t size() const { return bytes.size() - skip; }
};

// Serves one region per call: the rebuilt header, then the kept table, then the package. The first
// call gives the 28 header bytes, and the next starts with the table. The buffer is reused, so a
// block lasts until the next call.
la_ssize_t ViewRead(archive* a, void* self, const void** out) {
  auto* v = static_cast<XarView*>(self);
  if (v->position >= v->size()) return 0;
  std::size_t n = 0;
  if (v->position < kXarHeader) {
    n = kXarHeader - static_cast<std::size_t>(v->position);
    std::memcpy(v->buffer.data(), v->header + v->position, n);
  } else if (v->position - kXarHeader < v->toc.size()) {
    const std::size_t at = static_cast<std::size_t>(v->position - kXarHeader);
    n = std::min(v->toc.size() - at, v->buffer.size());
    std::memcpy(v->buffer.data(), v->toc.data() + at, n);
  } else {
    // Past the kept table, or at once after the header when none was kept, the view's offset is
    // shifted by `skip` to find the byte in the package.
    long r = v->bytes.ReadAt(v->position + v->skip, v->buffer.data(), v->buffer.size());
    if (r < 0) {
      archive_set_error(a, errno, "%s", strerror(errno));
      return -1;
    }
    n = static_cast<std::size_t>(r);
  }
  v->position += n;
  *out = v->buffer.data();
  return static_cast<la_ssize_t>(n);
}

// Moves the position without reading. A target before the start is refused, while one past the end
// is accepted and makes the next ViewRead report the end.
la_int64_t ViewSeek(archive*, void* self, la_int64_t offset, int whence) {
  auto* v = static_cast<XarView*>(self);
  la_int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<la_int64_t>(v->position)
                                                                : static_cast<la_int64_t>(v->size());
  if (offset < -base) return ARCHIVE_FATAL;
  v->position = static_cast<std::uint64_t>(base + offset);
  return static_cast<la_int64_t>(v->position);
}

la_int64_t ViewSkip(archive* a, void* self, la_int64_t request) {
  auto* v = static_cast<XarView*>(self);
  const std::uint64_t from = v->position;
  // The skip is cut to what is left: at 100 of 250 bytes, a request for 500 moves 150. Answering 0
  // means nothing was skipped, and libarchive then reads the bytes instead.
  if (request < 0 || ViewSeek(a, self, std::min<la_int64_t>(request, static_cast<la_int64_t>(v->size() - std::min(from, v->size()))), SEEK_CUR) < 0)
    return 0;
  return static_cast<la_int64_t>(v->position - from);
}

// Frees the view that OpenXar released to libarchive, and closes the package's descriptor with it.
int ViewClose(archive*, void* self) {
  delete static_cast<XarView*>(self);
  return ARCHIVE_OK;
}

// Opens the package for reading through libarchive, its table of contents checked and kept in
// `toc`. When the run already checked one (`source.tocChecksum`), this must be the same.
ReadArchive OpenXar(const PackageSource& source, std::string* error, SignedToc& toc) {
  auto view = std::make_unique<XarView>();
  if (!view->bytes.Open(source, error)) return nullptr;
  XarHeader h;
  if (!ReadHeader(view->bytes, &h, error) || !CheckToc(view->bytes, h, error, &view->toc, toc)) return nullptr;
  // A table without a checksum leaves toc.checksum empty and so cannot match a remembered one.
  if (!source.tocChecksum.empty() && toc.checksum != source.tocChecksum) {
    Fail(error, "the package changed while it was being installed (its table of contents is not "
                "the one that was checked)");
    return nullptr;
  }
  // The header array starts as zeros, so the bytes not set here stay 0. The length field reads 00
  // 1c, which is 28, and the last four bytes give checksum number 0, meaning none.
  unsigned char* b = view->header;
  std::memcpy(b, "xar!", 4);
  b[5] = static_cast<unsigned char>(kXarHeader);
  b[7] = 1;
  for (int i = 0; i < 8; ++i) {
    // Writes the sizes big-endian, as Be reads them: i = 0 takes the top byte with a shift of 56,
    // i = 7 the lowest with a shift of 0.
    b[8 + i] = static_cast<unsigned char>(h.tocPacked >> (56 - 8 * i));
    b[16 + i] = static_cast<unsigned char>(h.tocPlain >> (56 - 8 * i));
  }
  // Cannot wrap, since ReadHeader refuses a header shorter than 28 bytes.
  view->skip = h.size - kXarHeader;
  ReadArchive a(archive_read_new());
  if (!a) {
    *error = "out of memory";
    return nullptr;
  }
  archive_read_support_format_xar(a.get());
  archive_read_set_read_callback(a.get(), ViewRead);
  archive_read_set_seek_callback(a.get(), ViewSeek);
  archive_read_set_skip_callback(a.get(), ViewSkip);
  archive_read_set_close_callback(a.get(), ViewClose);
  // Ownership passes to libarchive here, and ViewClose deletes the view. Callbacks and data must
  // be set before the open below, which already reads through them.
  archive_read_set_callback_data(a.get(), view.release());
  if (archive_read_open1(a.get()) != ARCHIVE_OK) {
    *error = kNotXar;
    return nullptr;
  }
  return a;
}

// The member's name without leading "./".
std::string_view MemberName(archive_entry* entry) {
  // The result points into the entry, so it must not be used after the next header is read. An
  // entry without a name gives an empty one.
  const char* raw = archive_entry_pathname(entry);
  std::string_view name = raw ? raw : "";
  while (name.starts_with("./")) name.remove_prefix(2);
  return name;
}

// Compares whole components, so "a/../b" is found while "a..b" is not. The loop runs up to the
// size itself, so the component after a final slash is looked at too.
bool HasDotDot(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == "..") return true;
    start = slash + 1;
  }
  return false;
}

// What the SAX callbacks find: the root element's name and the attributes we use.
struct RootElement {
  // Kept here because the callback receives only this object and needs the context to stop the
  // parser.
  xmlParserCtxtPtr context = nullptr;
  bool seen = false;
  std::string name;
  std::optional<std::string> identifier, version, location;
};

void OnStartElement(void* user, const xmlChar* localname, const xmlChar* prefix,
                    const xmlChar* /*uri*/, int /*namespaces*/, const xmlChar** /*ns*/,
                    int attributeCount, int /*defaulted*/, const xmlChar** attributes) {
  auto* root = static_cast<RootElement*>(user);
  if (root->seen) return;
  root->seen = true;
  // The prefix stays part of the name, so "x:pkg-info" does not pass for "pkg-info".
  root->name = prefix ? std::string(reinterpret_cast<const char*>(prefix)) + ":" : "";
  root->name += reinterpret_cast<const char*>(localname);
  // Five pointers an attribute: local name, prefix, URI, value start, value end.
  for (int i = 0; i < attributeCount; ++i) {
    const xmlChar** at = attributes + 5 * i;
    // Attributes with a namespace prefix are passed over, so "x:version" cannot stand in for
    // "version".
    if (at[1]) continue;
    std::string_view attr = reinterpret_cast<const char*>(at[0]);
    // The value is not zero-terminated: it runs from the fourth pointer up to the fifth and must
    // be copied by length.
    std::string value(reinterpret_cast<const char*>(at[3]), static_cast<std::size_t>(at[4] - at[3]));
    if (attr == "identifier") root->identifier = std::move(value);
    else if (attr == "version") root->version = std::move(value);
    else if (attr == "install-location") root->location = std::move(value);
  }
  // Nothing after the root's start tag matters.
  xmlStopParser(root->context);
}

// The installKBytes attribute of the first <payload> element, in bytes; 0 when there is
// none. Only a first check of the free space rests on it, so a plain look at the text does.
std::uint64_t InstallBytes(std::string_view xml) {
  // The eight characters must be followed by white space, so that a longer element name such as
  // "<payloads" is passed over.
  std::size_t at = xml.find("<payload");
  while (at != std::string_view::npos && at + 8 < xml.size() &&
         !std::isspace(static_cast<unsigned char>(xml[at + 8])))
    at = xml.find("<payload", at + 1);
  if (at == std::string_view::npos) return 0;
  std::string_view tag = xml.substr(at, xml.find('>', at) - at);
  std::size_t key = tag.find("installKBytes=");
  // 15 is the 14 characters of the key with its '=' plus the opening quote, so key + 15 is the
  // first digit.
  if (key == std::string_view::npos || key + 15 >= tag.size()) return 0;
  std::uint64_t kbytes = 0;
  for (std::size_t i = key + 15; i < tag.size() && std::isdigit(static_cast<unsigned char>(tag[i])); ++i) {
    // Checked before each further digit, so the value stays below about 1.1 * 10^13 and the
    // multiplication by 1024 cannot overflow. "2048" gives 2048 * 1024 = 2097152 bytes.
    if (kbytes > (std::uint64_t{1} << 40)) return 0;
    kbytes = kbytes * 10 + static_cast<std::uint64_t>(tag[i] - '0');
  }
  return kbytes * 1024;
}

void Quiet(void*, const char*, ...) {}

}  // namespace

namespace {

// The digest for a member checksum style of the table of contents that is checked here; none
// for sha1 and md5, which the xar reader checks itself ("Sumcheck error"), and for others.
const EVP_MD* StyleDigest(std::string style) {
  // Lower-cased first, so "SHA256" in a table of contents selects the same digest as "sha256".
  std::transform(style.begin(), style.end(), style.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (style != "sha256" && style != "sha512") return nullptr;
  return EVP_get_digestbyname(style.c_str());
}

// Two lower-case digits a byte, so af stands for 175. The results are compared as strings, so the
// sums they are held against must be lower-case too.
std::string Hex(const unsigned char* b, unsigned int n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(digits[b[i] >> 4]);
    out.push_back(digits[b[i] & 15]);
  }
  return out;
}

// The digest of `length` bytes of the package from `offset`.
bool DigestOf(const PackageSource& source, std::uint64_t offset, std::uint64_t length, const EVP_MD* md,
              std::string* hex, std::string* error) {
  // Uses a descriptor of its own, apart from the one libarchive reads through. `offset` counts
  // from the start of the package, not from the heap.
  Bytes bytes;
  if (!bytes.Open(source, error)) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return Fail(error, "out of memory");
  }
  std::vector<unsigned char> buffer(256 * 1024);
  bool ok = true;
  while (ok && length > 0) {
    // The last piece is what remains: 600 KiB are read as 256, 256 and 88. A failed read or update
    // ends the loop, and the context is freed in either case.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    ok = bytes.ReadExactly(offset, buffer.data(), n) && EVP_DigestUpdate(ctx, buffer.data(), n) == 1;
    offset += n;
    length -= n;
  }
  unsigned char made[EVP_MAX_MD_SIZE];
  unsigned int madeSize = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, made, &madeSize) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return Fail(error, "the package is damaged: its stored bytes cannot be read");
  *hex = Hex(made, madeSize);
  return true;
}

}  // namespace

// Fills in what the root element says and keeps the rest of *pkg, such as the table of contents
// and the scripts flag that ReadPackage set before. On failure *pkg is unchanged.
bool ParsePackageInfo(std::string_view xml, Package* pkg, std::string* error) {
  const std::string bad = "PackageInfo cannot be read";
  if (xml.size() > kMaxPackageInfoBytes) return Fail(error, bad + ": it is too large");
  xmlSAXHandler sax;
  // Callbacks left at null are not called, so no tree of elements is built. The magic number makes
  // libxml2 use the namespace-aware start callback.
  std::memset(&sax, 0, sizeof sax);
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = OnStartElement;
  sax.error = Quiet;
  sax.warning = Quiet;
  sax.serror = xml::QuietErrors;
  RootElement root;
  xmlParserCtxtPtr context = xmlCreatePushParserCtxt(&sax, &root, nullptr, 0, "PackageInfo");
  if (!context) return Fail(error, "out of memory");
  root.context = context;
  // No network and no entity declarations (the handler keeps none), so only the predefined
  // entities and character references are replaced in attribute values.
  xmlCtxtUseOptions(context, XML_PARSE_NONET | XML_PARSE_NOENT | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  // The whole text goes in as one final chunk. The size limit above keeps its length within int.
  xmlParseChunk(context, xml.data(), static_cast<int>(xml.size()), 1);
  // Read before the context is freed. Parsing stops at the root's start tag, so this speaks for
  // the text up to there and not for what follows.
  bool wellFormed = context->wellFormed != 0;
  // A document type declaration makes the parser start a document of its own.
  if (context->myDoc) xmlFreeDoc(context->myDoc);
  xmlFreeParserCtxt(context);
  if (!root.seen) return Fail(error, bad + ": it has no pkg-info element");
  if (!wellFormed) return Fail(error, bad);
  if (root.name != "pkg-info") return Fail(error, bad + ": its root element is not pkg-info");

  // Works on a copy, so a location refused further down leaves the caller's package as it was.
  Package parsed = *pkg;
  if (root.identifier) parsed.identifier = *root.identifier;
  if (root.version) parsed.version = *root.version;
  if (root.location) parsed.installLocation = *root.location;
  parsed.installBytes = InstallBytes(xml);
  // assign(1, '/') rather than = "/": gcc 12's -Wrestrict takes the literal's copy for an overlap.
  if (parsed.installLocation.empty()) parsed.installLocation.assign(1, '/');
  if (parsed.installLocation.find('\0') != std::string::npos || HasDotDot(parsed.installLocation))
    return Fail(error, "refused: the install location \"" + parsed.installLocation +
                           "\" has a \"..\" component");
  *pkg = std::move(parsed);
  return true;
}

// Members come in archive order and their data can be read only while they are current, so texts
// are loaded during the walk and judged after it. With a folder, only names below it count.
// Without one, a Distribution or a top-level ".pkg" folder makes the archive a product.
bool ReadPackage(const PackageSource& source, Package* pkg, std::string* error, Product* product,
                 const std::string& folder) {
  Package out;
  ReadArchive a = OpenXar(source, error, out.toc);
  if (!a) return false;
  Product found;
  std::optional<std::string> packageInfo, distribution;
  // `any` separates a file that never gave an entry, and so is no xar archive, from one damaged
  // further on. `inFolder` separates a missing component from one that lacks a Payload.
  bool payload = false, isProduct = false, any = false, inFolder = false;
  const std::string prefix = folder.empty() ? "" : folder + "/";
  // A member read whole into memory, up to `limit` bytes.
  auto readWhole = [&](const char* what, std::size_t limit, std::string* text) {
    for (int idle = 0;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int r = archive_read_data_block(a.get(), &block, &size, &offset);
      if (r == ARCHIVE_EOF) return true;
      // A warning here is the member's own checksum failing ("Sumcheck error").
      if (r != ARCHIVE_OK)
        return Fail(error, "refused: the package is damaged: " + ArchiveError(a.get()));
      // The offset is checked first, so the subtraction cannot wrap and the end of the block stays
      // within the limit.
      if (offset < 0 || static_cast<std::uint64_t>(offset) > limit ||
          size > limit - static_cast<std::size_t>(offset))
        return Fail(error, std::string("refused: ") + what + " cannot be read: it is too large");
      if (size == 0) {
        if (++idle > kMaxIdleReads)
          return Fail(error, std::string("refused: the package is damaged: ") + what +
                                 " ends before its declared size");
        continue;
      }
      idle = 0;
      std::size_t end = static_cast<std::size_t>(offset) + size;
      // Growing with zero bytes fills a gap that a block's offset leaves behind the data already
      // read.
      if (end > text->size()) text->resize(end, '\0');
      std::memcpy(text->data() + offset, block, size);
    }
  };
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Warnings are let through here, since the entry is still usable. Anything worse ends the
    // reading.
    if (r < ARCHIVE_WARN) {
      if (!any) return Fail(error, kNotXar);
      return Fail(error, "refused: the package is damaged: " + ArchiveError(a.get()));
    }
    any = true;
    std::string_view name = MemberName(entry);
    if (!prefix.empty()) {
      if (!name.starts_with(prefix)) continue;
      // "A.pkg/Payload" becomes "Payload", so the tests below serve both forms.
      // "A.pkg/sub/Payload" becomes "sub/Payload" and does not match.
      name.remove_prefix(prefix.size());
      inFolder = true;
    } else {
      // For "A.pkg/Payload" this is "A.pkg", recorded once however many members it has. The length
      // test leaves out a folder named just ".pkg".
      std::string_view top = name.substr(0, name.find('/'));
      if (name == "Distribution" || (top.size() > 4 && top.ends_with(".pkg"))) {
        isProduct = true;
        if (top.size() > 4 && top.ends_with(".pkg") &&
            std::find(found.folders.begin(), found.folders.end(), top) == found.folders.end())
          found.folders.emplace_back(top);
        // Read only if the caller asked for a product, and only the first time. Otherwise the
        // entry merely marks the archive as one.
        if (name == "Distribution" && archive_entry_filetype(entry) == AE_IFREG && product && !distribution) {
          std::string text;
          if (!readWhole("the Distribution", kMaxDistributionBytes, &text)) return false;
          distribution = std::move(text);
        }
        continue;
      }
    }
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    if (name == "Payload") payload = true;
    if (name == "Scripts") out.hasScripts = true;
    if (name != "PackageInfo") continue;
    std::string text;
    if (!readWhole("PackageInfo", kMaxPackageInfoBytes, &text)) return false;
    for (const MemberChecksum& m : out.toc.members) {
      // The table lists members by full path, so the folder's prefix is put back for the
      // comparison. Styles without a digest here give null and are skipped.
      const EVP_MD* md = m.name == prefix + "PackageInfo" ? StyleDigest(m.extractedStyle) : nullptr;
      unsigned char made[EVP_MAX_MD_SIZE];
      unsigned int madeSize = 0;
      if (md && (EVP_Digest(text.data(), text.size(), made, &madeSize, md, nullptr) != 1 ||
                 Hex(made, madeSize) != m.extracted))
        return Fail(error, "refused: the archive is damaged: PackageInfo does not match its checksum in the "
                           "table of contents (" + m.extractedStyle + ")");
    }
    packageInfo = std::move(text);
  }
  if (isProduct && !product)
    return Fail(error, "refused: this is a product archive (a Distribution with nested "
                       "packages); only component packages are installed");
  if (isProduct) {
    if (!distribution) return Fail(error, "refused: the product archive has no Distribution");
    found.distribution = std::move(*distribution);
    *product = std::move(found);
    // For a product only the table of contents is set in *pkg, and the caller goes on with the
    // folders and the Distribution in *product.
    pkg->toc = std::move(out.toc);
    return true;
  }
  const std::string where = folder.empty() ? "the package" : "the component " + folder;
  if (!inFolder && !folder.empty()) return Fail(error, "refused: the archive holds no component " + folder);
  if (!payload) return Fail(error, "refused: " + where + " has no Payload");
  if (!packageInfo) return Fail(error, "refused: " + where + " has no PackageInfo");
  if (!ParsePackageInfo(*packageInfo, &out, error)) {
    // ParsePackageInfo gives some messages without the prefix, so it is added here where needed
    // and not doubled.
    if (!error->starts_with("refused")) *error = "refused: " + *error;
    return false;
  }
  *pkg = std::move(out);
  return true;
}

// Owns the OpenSSL context, so replacing or resetting the digest frees it. The allocation may give
// null, which Open tests before use.
struct MemberStream::Digest {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Digest() { EVP_MD_CTX_free(ctx); }
};

// Defined here, where Digest is complete, because destroying the pointer to it needs the full
// type.
MemberStream::MemberStream() = default;
MemberStream::~MemberStream() = default;


// Each block goes through here on its way out, filled gaps included, because the checksum covers
// the member's extracted bytes.
bool MemberStream::Hand(const void* data, std::size_t size, std::string* error) {
  if (digest_ && size > 0 && EVP_DigestUpdate(digest_->ctx, data, size) != 1) return Fail(error, "out of memory");
  return true;
}

// Runs at the end of the member, when the digest has seen all of it. Clearing the digest and the
// sums afterwards lets a further Next at the end succeed again without a second comparison.
bool MemberStream::CheckSums(std::string* error) {
  const std::string damaged = "the archive is damaged: " + name_ + " does not match its ";
  if (digest_) {
    unsigned char made[EVP_MAX_MD_SIZE];
    unsigned int madeSize = 0;
    if (EVP_DigestFinal_ex(digest_->ctx, made, &madeSize) != 1) return Fail(error, "out of memory");
    digest_.reset();
    if (Hex(made, madeSize) != sums_.extracted)
      return Fail(error, damaged + "checksum in the table of contents (" + sums_.extractedStyle + ")");
  }
  // Stored as it is, the archived checksum is over the same bytes.
  if (const EVP_MD* md = StyleDigest(sums_.archivedStyle)) {
    std::string hex;
    // The extracted sum was compared with the computed digest just above, so for a member stored
    // unencoded under the same algorithm it can be reused. Otherwise the stored bytes are read
    // from the package a second time.
    if (!sums_.encoded && StyleDigest(sums_.extractedStyle) == md) hex = sums_.extracted;
    else if (!DigestOf(source_, sums_.offset, sums_.length, md, &hex, error)) return false;
    if (hex != sums_.archived)
      return Fail(error, damaged + "archived checksum in the table of contents (" + sums_.archivedStyle + ")");
  }
  sums_ = MemberChecksum{};
  return true;
}

bool MemberStream::Open(const PackageSource& source, const std::string& name, std::string* error) {
  // Dropped first, so that after a failed Open the next call of Next reports that nothing is open.
  xar_.reset();
  digest_.reset();
  if (name.empty()) return false;
  SignedToc toc;
  ReadArchive a = OpenXar(source, error, toc);
  if (!a) return false;
  sums_ = MemberChecksum{};
  for (const MemberChecksum& m : toc.members)
    if (m.name == name) {
      sums_ = m;
      // The table counts offsets from the heap. Adding its start gives the package offset that
      // DigestOf expects.
      sums_.offset += toc.heap;
    }
  // Must be ready before the first block is handed out, or the digest would miss data. Without a
  // style that is checked here there is no digest and Hand passes blocks on unchanged.
  if (const EVP_MD* md = StyleDigest(sums_.extractedStyle)) {
    digest_ = std::make_unique<Digest>();
    if (!digest_->ctx || EVP_DigestInit_ex(digest_->ctx, md, nullptr) != 1) return Fail(error, "out of memory");
  }
  // Kept for CheckSums, which may have to open the package again.
  source_ = source;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return Fail(error, "the package has no " + name);
    if (r < ARCHIVE_WARN) return Fail(error, "the package is damaged: " + ArchiveError(a.get()));
    if (archive_entry_filetype(entry) == AE_IFREG && MemberName(entry) == name) break;
  }
  // Set last, once the member is found, because Next takes a set reader to mean that it stands at
  // the member's data.
  xar_ = std::move(a);
  name_ = name;
  // position_ counts the bytes handed out, holeEnd_ is where the current gap ends, and pending_ is
  // a block that waits behind it.
  position_ = holeEnd_ = 0;
  pending_ = nullptr;
  pendingSize_ = 0;
  return true;
}

// Each round first fills a gap, then hands out the waiting block, then reads another. A 10-byte
// block at offset 100000 read at position 0 gives 65536 zero bytes, then 34464, then the 10 bytes.
bool MemberStream::Next(const void** data, std::size_t* size, std::string* error) {
  *data = nullptr;
  *size = 0;
  if (!xar_) return Fail(error, "the package is not open");
  for (int idle = 0;;) {
    if (g_stopRequested) return Fail(error, "stopped by a signal");
    if (position_ < holeEnd_) {
      // Allocated at the first gap and reused, so members without gaps never need it.
      if (zeros_.empty()) zeros_.assign(64 * 1024, '\0');
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(holeEnd_ - position_, zeros_.size()));
      position_ += n;
      *data = zeros_.data();
      *size = n;
      return Hand(*data, n, error);
    }
    // The pointer is into libarchive's memory, which the next read may overwrite, so the block is
    // handed out before another is read.
    if (pending_) {
      *data = pending_;
      *size = pendingSize_;
      position_ += pendingSize_;
      pending_ = nullptr;
      return Hand(*data, *size, error);
    }
    const void* block = nullptr;
    size_t n = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(xar_.get(), &block, &n, &offset);
    // *data and *size still hold null and 0 here, which is the sign for the end. It is given only
    // if the sums agree.
    if (r == ARCHIVE_EOF) return CheckSums(error);
    // A warning here is the member's own checksum failing ("Sumcheck error").
    if (r != ARCHIVE_OK)
      return Fail(error, "the package is damaged: " + name_ + ": " + ArchiveError(xar_.get()));
    // Output only moves forward, so a block that starts before the bytes already handed out cannot
    // be placed.
    if (offset < 0 || static_cast<std::uint64_t>(offset) < position_)
      return Fail(error, "the package is damaged: " + name_ + " has overlapping blocks");
    if (n == 0) {
      // libarchive answers "OK, no bytes" for a member that claims more than its stream holds.
      if (++idle > kMaxIdleReads)
        return Fail(error, "the package is damaged: " + name_ +
                               " ends before its declared size (the reader makes no progress)");
      continue;
    }
    idle = 0;
    // A block at the current position leaves no gap, and the next round hands it out directly.
    holeEnd_ = static_cast<std::uint64_t>(offset);
    pending_ = static_cast<const char*>(block);
    pendingSize_ = n;
  }
}

}  // namespace installer
