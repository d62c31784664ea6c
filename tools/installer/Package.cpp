#include "Package.h"

#include <archive_entry.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

namespace installer {
namespace {

const char kNotXar[] = "refused: the file is not a package (not a xar archive)";

ReadArchive OpenXar(const PackageSource& source, std::string* error) {
  ReadArchive a(archive_read_new());
  if (!a) {
    *error = "out of memory";
    return nullptr;
  }
  archive_read_support_format_xar(a.get());
  int r = source.file.empty()
              ? (source.bytes.empty() ? ARCHIVE_FATAL
                                      : archive_read_open_memory(a.get(), source.bytes.data(),
                                                                 source.bytes.size()))
              : archive_read_open_filename(a.get(), source.file.c_str(), 64 * 1024);
  if (r != ARCHIVE_OK) {
    *error = kNotXar;
    return nullptr;
  }
  return a;
}

// The member's name without leading "./".
std::string_view MemberName(archive_entry* entry) {
  const char* raw = archive_entry_pathname(entry);
  std::string_view name = raw ? raw : "";
  while (name.starts_with("./")) name.remove_prefix(2);
  return name;
}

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
  root->name = prefix ? std::string(reinterpret_cast<const char*>(prefix)) + ":" : "";
  root->name += reinterpret_cast<const char*>(localname);
  // Five pointers an attribute: local name, prefix, URI, value start, value end.
  for (int i = 0; i < attributeCount; ++i) {
    const xmlChar** at = attributes + 5 * i;
    if (at[1]) continue;
    std::string_view attr = reinterpret_cast<const char*>(at[0]);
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
  std::size_t at = xml.find("<payload");
  while (at != std::string_view::npos && at + 8 < xml.size() &&
         !std::isspace(static_cast<unsigned char>(xml[at + 8])))
    at = xml.find("<payload", at + 1);
  if (at == std::string_view::npos) return 0;
  std::string_view tag = xml.substr(at, xml.find('>', at) - at);
  std::size_t key = tag.find("installKBytes=");
  if (key == std::string_view::npos || key + 15 >= tag.size()) return 0;
  std::uint64_t kbytes = 0;
  for (std::size_t i = key + 15; i < tag.size() && std::isdigit(static_cast<unsigned char>(tag[i])); ++i) {
    if (kbytes > (std::uint64_t{1} << 40)) return 0;
    kbytes = kbytes * 10 + static_cast<std::uint64_t>(tag[i] - '0');
  }
  return kbytes * 1024;
}

void Quiet(void*, const char*, ...) {}
void QuietStructured(void*, xmlErrorPtr) {}

}  // namespace

bool ParsePackageInfo(std::string_view xml, Package* pkg, std::string* error) {
  const std::string bad = "PackageInfo cannot be read";
  if (xml.size() > kMaxPackageInfoBytes) return Fail(error, bad + ": it is too large");
  xmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = OnStartElement;
  sax.error = Quiet;
  sax.warning = Quiet;
  sax.serror = QuietStructured;
  RootElement root;
  xmlParserCtxtPtr context = xmlCreatePushParserCtxt(&sax, &root, nullptr, 0, "PackageInfo");
  if (!context) return Fail(error, "out of memory");
  root.context = context;
  // No network and no entity declarations (the handler keeps none), so only the predefined
  // entities and character references are replaced in attribute values.
  xmlCtxtUseOptions(context, XML_PARSE_NONET | XML_PARSE_NOENT | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  xmlParseChunk(context, xml.data(), static_cast<int>(xml.size()), 1);
  bool wellFormed = context->wellFormed != 0;
  // A document type declaration makes the parser start a document of its own.
  if (context->myDoc) xmlFreeDoc(context->myDoc);
  xmlFreeParserCtxt(context);
  if (!root.seen) return Fail(error, bad + ": it has no pkg-info element");
  if (!wellFormed) return Fail(error, bad);
  if (root.name != "pkg-info") return Fail(error, bad + ": its root element is not pkg-info");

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

bool ReadPackage(const PackageSource& source, Package* pkg, std::string* error) {
  ReadArchive a = OpenXar(source, error);
  if (!a) return false;
  Package out;
  std::optional<std::string> packageInfo;
  bool payload = false, product = false, any = false;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      if (!any) return Fail(error, kNotXar);
      return Fail(error, "refused: the package is damaged: " + ArchiveError(a.get()));
    }
    any = true;
    std::string_view name = MemberName(entry);
    std::string_view top = name.substr(0, name.find('/'));
    if (name == "Distribution" || (top.size() > 4 && top.ends_with(".pkg"))) {
      product = true;
      continue;
    }
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    if (name == "Payload") payload = true;
    if (name == "Scripts") out.hasScripts = true;
    if (name != "PackageInfo") continue;
    std::string text;
    for (int idle = 0;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      r = archive_read_data_block(a.get(), &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN)
        return Fail(error, "refused: the package is damaged: " + ArchiveError(a.get()));
      if (offset < 0 || static_cast<std::uint64_t>(offset) > kMaxPackageInfoBytes ||
          size > kMaxPackageInfoBytes - static_cast<std::size_t>(offset))
        return Fail(error, "refused: PackageInfo cannot be read: it is too large");
      if (size == 0) {
        if (++idle > kMaxIdleReads)
          return Fail(error, "refused: the package is damaged: PackageInfo ends before its "
                             "declared size");
        continue;
      }
      idle = 0;
      std::size_t end = static_cast<std::size_t>(offset) + size;
      if (end > text.size()) text.resize(end, '\0');
      std::memcpy(text.data() + offset, block, size);
    }
    packageInfo = std::move(text);
  }
  if (product)
    return Fail(error, "refused: this is a product archive (a Distribution with nested "
                       "packages); only component packages are installed");
  if (!payload) return Fail(error, "refused: the package has no Payload");
  if (!packageInfo) return Fail(error, "refused: the package has no PackageInfo");
  if (!ParsePackageInfo(*packageInfo, &out, error)) {
    if (!error->starts_with("refused")) *error = "refused: " + *error;
    return false;
  }
  *pkg = std::move(out);
  return true;
}

bool MemberStream::Open(const PackageSource& source, const std::string& name, std::string* error) {
  xar_.reset();
  if (name.empty()) return false;
  ReadArchive a = OpenXar(source, error);
  if (!a) return false;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return Fail(error, "the package has no " + name);
    if (r < ARCHIVE_WARN) return Fail(error, "the package is damaged: " + ArchiveError(a.get()));
    if (archive_entry_filetype(entry) == AE_IFREG && MemberName(entry) == name) break;
  }
  xar_ = std::move(a);
  name_ = name;
  position_ = holeEnd_ = 0;
  pending_ = nullptr;
  pendingSize_ = 0;
  return true;
}

bool MemberStream::Next(const void** data, std::size_t* size, std::string* error) {
  *data = nullptr;
  *size = 0;
  if (!xar_) return Fail(error, "the package is not open");
  for (int idle = 0;;) {
    if (g_stopRequested) return Fail(error, "stopped by a signal");
    if (position_ < holeEnd_) {
      if (zeros_.empty()) zeros_.assign(64 * 1024, '\0');
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(holeEnd_ - position_, zeros_.size()));
      position_ += n;
      *data = zeros_.data();
      *size = n;
      return true;
    }
    if (pending_) {
      *data = pending_;
      *size = pendingSize_;
      position_ += pendingSize_;
      pending_ = nullptr;
      return true;
    }
    const void* block = nullptr;
    size_t n = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(xar_.get(), &block, &n, &offset);
    if (r == ARCHIVE_EOF) return true;
    if (r < ARCHIVE_WARN)
      return Fail(error, "the package is damaged: " + name_ + ": " + ArchiveError(xar_.get()));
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
    holeEnd_ = static_cast<std::uint64_t>(offset);
    pending_ = static_cast<const char*>(block);
    pendingSize_ = n;
  }
}

}  // namespace installer
