#include "Package.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/Utf8.h"

namespace installer {
namespace {

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ReadArchive = std::unique_ptr<archive, ReadFree>;

bool Fail(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

std::string ArchiveError(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown error";
}

// Reads the data of the current entry with archive_read_data_block, which (unlike
// archive_read_data) hands back correct bytes for xar members. Blocks may leave holes;
// they read as zero bytes.
bool ReadMember(archive* a, std::size_t maxBytes, std::string* out, std::string* error) {
  out->clear();
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return true;
    if (r < ARCHIVE_WARN) return Fail(error, "the package is damaged: " + ArchiveError(a));
    if (offset < 0 || static_cast<std::uint64_t>(offset) > maxBytes ||
        size > maxBytes - static_cast<std::size_t>(offset))
      return Fail(error, "the package has a member larger than the installer accepts");
    std::size_t end = static_cast<std::size_t>(offset) + size;
    if (end > out->size()) out->resize(end, '\0');
    if (size > 0) std::memcpy(out->data() + offset, block, size);
  }
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == ':' || c == '.';
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Decodes the character and entity references of an attribute value.
std::optional<std::string> DecodeAttribute(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out.push_back(raw[i]);
      continue;
    }
    std::size_t semi = raw.find(';', i);
    if (semi == std::string_view::npos) return std::nullopt;
    std::string_view ref = raw.substr(i + 1, semi - i - 1);
    i = semi;
    if (ref == "amp") out.push_back('&');
    else if (ref == "lt") out.push_back('<');
    else if (ref == "gt") out.push_back('>');
    else if (ref == "quot") out.push_back('"');
    else if (ref == "apos") out.push_back('\'');
    else if (ref.size() >= 2 && ref[0] == '#') {
      bool hex = ref[1] == 'x' || ref[1] == 'X';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      if (digits.empty() || digits.size() > 8) return std::nullopt;
      std::uint32_t cp = 0;
      for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      }
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
      platform::AppendUtf8(out, cp);
    } else {
      return std::nullopt;
    }
  }
  return out;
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

}  // namespace

bool ParsePackageInfo(std::string_view xml, Package* pkg, std::string* error) {
  const std::string bad = "PackageInfo cannot be read";
  std::size_t i = 0;
  // Skip the declaration, comments and a doctype up to the root element.
  for (;;) {
    i = xml.find('<', i);
    if (i == std::string_view::npos) return Fail(error, bad + ": it has no pkg-info element");
    std::string_view rest = xml.substr(i);
    std::string_view close;
    if (rest.starts_with("<?")) close = "?>";
    else if (rest.starts_with("<!--")) close = "-->";
    else if (rest.starts_with("<!")) close = ">";
    else break;
    std::size_t end = xml.find(close, i + 2);
    if (end == std::string_view::npos) return Fail(error, bad);
    i = end + close.size();
  }
  ++i;  // past '<'
  std::size_t nameStart = i;
  while (i < xml.size() && IsNameChar(xml[i])) ++i;
  if (xml.substr(nameStart, i - nameStart) != "pkg-info")
    return Fail(error, bad + ": its root element is not pkg-info");

  Package parsed = *pkg;
  for (;;) {
    bool spaced = false;
    while (i < xml.size() && IsSpace(xml[i])) { ++i; spaced = true; }
    if (i >= xml.size()) return Fail(error, bad + ": the pkg-info element is not closed");
    if (xml[i] == '>' || xml.substr(i).starts_with("/>")) break;
    if (!spaced) return Fail(error, bad);
    std::size_t an = i;
    while (i < xml.size() && IsNameChar(xml[i])) ++i;
    std::string_view name = xml.substr(an, i - an);
    while (i < xml.size() && IsSpace(xml[i])) ++i;
    if (name.empty() || i >= xml.size() || xml[i] != '=') return Fail(error, bad);
    ++i;
    while (i < xml.size() && IsSpace(xml[i])) ++i;
    if (i >= xml.size() || (xml[i] != '"' && xml[i] != '\'')) return Fail(error, bad);
    char quote = xml[i++];
    std::size_t end = xml.find(quote, i);
    if (end == std::string_view::npos) return Fail(error, bad);
    std::string_view raw = xml.substr(i, end - i);
    i = end + 1;
    if (raw.find('<') != std::string_view::npos) return Fail(error, bad);
    std::optional<std::string> value = DecodeAttribute(raw);
    if (!value) return Fail(error, bad + ": bad reference in attribute " + std::string(name));
    if (name == "identifier") parsed.identifier = *value;
    else if (name == "version") parsed.version = *value;
    else if (name == "install-location") parsed.installLocation = *value;
  }
  if (parsed.installLocation.empty()) parsed.installLocation = "/";
  if (parsed.installLocation.find('\0') != std::string::npos || HasDotDot(parsed.installLocation))
    return Fail(error, "refused: the install location \"" + parsed.installLocation +
                           "\" has a \"..\" component");
  *pkg = std::move(parsed);
  return true;
}

bool ReadPackage(std::string_view bytes, Package* pkg, std::string* error,
                 std::size_t maxMemberBytes) {
  const std::string notXar = "refused: the file is not a package (not a xar archive)";
  if (bytes.empty()) return Fail(error, notXar);
  ReadArchive a(archive_read_new());
  if (!a) return Fail(error, "out of memory");
  archive_read_support_format_xar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return Fail(error, notXar);

  Package out;
  std::optional<std::string> packageInfo, payload;
  bool product = false;
  bool any = false;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      if (!any) return Fail(error, notXar);
      return Fail(error, "refused: the package is damaged: " + ArchiveError(a.get()));
    }
    any = true;
    const char* rawName = archive_entry_pathname(entry);
    if (!rawName) continue;
    std::string_view name = rawName;
    while (name.starts_with("./")) name.remove_prefix(2);
    std::string_view top = name.substr(0, name.find('/'));
    if (name == "Distribution" || (top.size() > 4 && top.ends_with(".pkg"))) {
      product = true;
      continue;
    }
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    std::optional<std::string>* slot = nullptr;
    if (name == "PackageInfo") slot = &packageInfo;
    else if (name == "Payload") slot = &payload;
    else if (name == "Scripts") slot = &out.scripts;
    if (!slot) continue;
    std::string data;
    if (!ReadMember(a.get(), maxMemberBytes, &data, error)) {
      *error = "refused: " + *error;
      return false;
    }
    *slot = std::move(data);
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
  out.payload = std::move(*payload);
  *pkg = std::move(out);
  return true;
}

}  // namespace installer
