/*
 * Converts property lists between bytes or files and PlistValue trees, with libplist doing the
 * parsing and the XML writing. Reading goes from a bounded file read through two checks on the raw
 * bytes, one for text and one for nesting, to libplist's node tree, which FromNode copies into
 * values that no longer refer to it. Writing runs the other way: ToNode builds a node tree,
 * libplist turns it into XML, and the file is put in place by a rename. Both checks have to come
 * before the parse, because they guard libplist itself. A PlistValue keeps its type in type_, and
 * the accessors consult that before they read a field.
 */
#include "platform/PropertyList.h"
#include "platform/PlistNode.h"

#include "platform/PlistNesting.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>

namespace platform {

namespace {

// Nesting deeper than this is refused before libplist sees the bytes; the conversion keeps
// the same limit of its own.
constexpr int kMaxDepth = kMaxPropertyListDepth;

using PlistPtr = PlistNode;

// The keys and the dictionary iterator that libplist hands out are malloc memory, so they must go
// back through free, not delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// NaN counts as equal to NaN here; with plain == a value holding NaN would differ from its own
// copy.
bool RealsEqual(double a, double b) {
  return a == b || (std::isnan(a) && std::isnan(b));
}

// Copies a node and everything below it. The root has depth 0 and each dictionary or array adds
// one. A single child that can't be converted or lies too deep makes the whole result none, so a
// caller never gets a partly filled tree.
std::optional<PlistValue> FromNode(plist_t node, int depth) {
  if (!node || depth > kMaxDepth) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      PlistValue dict = PlistValue::Dictionary();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      if (!it) return dict;
      std::unique_ptr<void, FreeDeleter> itGuard(it);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        // The key is a fresh copy for each entry and is freed at the end of each pass, while the
        // value still belongs to the tree and must not be freed. A null value marks the end of the
        // dictionary.
        std::unique_ptr<char, FreeDeleter> keyGuard(key);
        if (!value) break;
        auto converted = FromNode(value, depth + 1);
        if (!converted) return std::nullopt;
        // set() replaces an existing key, so if a key comes twice the later value wins and keeps
        // the earlier one's place.
        dict.set(key ? std::string(key) : std::string(), std::move(*converted));
      }
      return dict;
    }
    case PLIST_ARRAY: {
      PlistValue array = PlistValue::Array();
      const uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n; ++i) {
        auto converted = FromNode(plist_array_get_item(node, i), depth + 1);
        if (!converted) return std::nullopt;
        array.append(std::move(*converted));
      }
      return array;
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      uint64_t len = 0;
      const char* p = plist_get_string_ptr(node, &len);
      // The length is passed on rather than left to a terminator, so the string is copied by its
      // stated size.
      return PlistValue::String(p ? std::string(p, static_cast<size_t>(len)) : std::string());
    }
    case PLIST_UINT: {
      // libplist keeps every integer as its 64-bit pattern; negative ones read back as such.
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      return PlistValue::Integer(static_cast<int64_t>(u));
    }
    // A UID becomes a plain integer; the distinction is not kept, so ToNode would write it back as
    // an integer.
    case PLIST_UID: {
      uint64_t u = 0;
      plist_get_uid_val(node, &u);
      return PlistValue::Integer(static_cast<int64_t>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return PlistValue::Real(d);
    }
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return PlistValue::Boolean(b != 0);
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // Joins the two parts into fractional seconds: 1 second and 500000 microseconds give 1.5.
      return PlistValue::Date(static_cast<double>(sec) + static_cast<double>(usec) / 1e6);
    }
    case PLIST_DATA: {
      uint64_t len = 0;
      const char* p = plist_get_data_ptr(node, &len);
      std::vector<uint8_t> bytes;
      if (p && len) bytes.assign(reinterpret_cast<const uint8_t*>(p),
                                 reinterpret_cast<const uint8_t*>(p) + len);
      return PlistValue::Data(std::move(bytes));
    }
    // Node types without a counterpart in PlistValue::Type end the whole conversion.
    default:
      return std::nullopt;
  }
}

// Builds a new node tree. Adding a child to a dictionary or an array passes its ownership to that
// parent, so the caller has just the returned root to release.
plist_t ToNode(const PlistValue& v) {
  switch (v.type()) {
    case PlistValue::Type::Dictionary: {
      plist_t dict = plist_new_dict();
      for (const auto& [key, value] : v.entries()) plist_dict_set_item(dict, key.c_str(), ToNode(value));
      return dict;
    }
    case PlistValue::Type::Array: {
      plist_t array = plist_new_array();
      for (const auto& item : v.items()) plist_array_append_item(array, ToNode(item));
      return array;
    }
    case PlistValue::Type::String:
      // The pointer is not null here, because stringValue() answers one whenever the type is
      // String.
      return plist_new_string(v.stringValue()->c_str());
    case PlistValue::Type::Integer:
      return plist_new_uint(static_cast<uint64_t>(v.integerValue()));
    case PlistValue::Type::Real:
      return plist_new_real(v.realValue());
    case PlistValue::Type::Boolean:
      return plist_new_bool(v.boolValue() ? 1 : 0);
    case PlistValue::Type::Date: {
      // libplist keeps dates as 32-bit seconds and microseconds; values outside that range
      // are clamped to its ends.
      double t = v.realValue();
      // NaN has to go before the clamp, which would let it through to integer conversions that are
      // undefined for it.
      if (std::isnan(t)) t = 0;
      t = std::clamp(t, static_cast<double>(std::numeric_limits<int32_t>::min()),
                     static_cast<double>(std::numeric_limits<int32_t>::max()));
      // Rounding down keeps the microseconds from being negative: -0.25 becomes second -1 and
      // 750000 microseconds, which FromNode adds up to -0.25 again.
      double whole = std::floor(t);
      auto usec = static_cast<int32_t>(std::llround((t - whole) * 1e6));
      auto sec = static_cast<int32_t>(whole);
      // Rounding can fill up a whole second: 1.9999997 gives second 1 and 1000000 microseconds,
      // which is carried over to second 2 and 0.
      if (usec >= 1000000) {
        usec -= 1000000;
        if (sec < std::numeric_limits<int32_t>::max()) ++sec; else usec = 999999;
      }
      return plist_new_date(sec, usec);
    }
    case PlistValue::Type::Data: {
      const auto* d = v.dataValue();
      return plist_new_data(reinterpret_cast<const char*>(d->data()), d->size());
    }
  }
  return plist_new_dict();
}

// True when a binary property list holds no text with a NUL character in it. libplist
// aborts on a dictionary key like that, and text here never carries one, so such lists
// are refused before libplist reads them. Lists whose layout does not hold up are refused
// too (libplist would refuse them as well).
bool BinaryTextIsClean(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  // The smallest size looked at is an 8-byte header plus the 32-byte trailer; below that the
  // trailer can't be located.
  if (size < 8 + 32) return false;
  const unsigned char* trailer = b + size - 32;
  const size_t offsetSize = trailer[6];
  const uint64_t count = plist_binary::BigEndian(trailer + 8, 8);
  const uint64_t table = plist_binary::BigEndian(trailer + 24, 8);
  const size_t body = size - 32;
  // The order matters: with count and table each held to body, the product can't overflow and the
  // subtraction can't wrap. The last test then keeps the whole offset table in front of the
  // trailer.
  if (offsetSize < 1 || offsetSize > 8 || count > body || table > body ||
      count * offsetSize > body - table)
    return false;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t off = plist_binary::BigEndian(b + table + i * offsetSize, offsetSize);
    if (off >= body) return false;
    // The high four bits of an object's first byte give its kind. Just the three text kinds are
    // scanned; the others are passed over.
    const unsigned kind = b[off] >> 4;
    if (kind != 0x5 && kind != 0x6 && kind != 0x7) continue;
    uint64_t length = 0;
    uint64_t at = 0;
    if (!plist_binary::ObjectLength(b, body, off, &length, &at)) return false;
    const uint64_t unit = kind == 0x6 ? 2 : 1;
    // Testing length alone first keeps length * unit from overflowing. Kind 6 uses two bytes for
    // each unit, so a length of 3 needs 6 bytes.
    if (length > body || length * unit > body - at) return false;
    for (uint64_t j = 0; j < length; ++j) {
      // In two-byte text a NUL needs both bytes to be zero. The letter A is stored as 00 41, so
      // one zero byte proves nothing there.
      if (unit == 1 ? b[at + j] == 0 : (b[at + 2 * j] == 0 && b[at + 2 * j + 1] == 0)) return false;
    }
  }
  return true;
}

// The process's file-creation mask, read without changing it.
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      // Skips the 6 characters of "Umask:"; strtoul itself passes over the white space before the
      // digits.
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    }
  }
  return 022;
}

}  // namespace

PlistValue::PlistValue() = default;

// Relies on type_ starting out as Dictionary.
PlistValue PlistValue::Dictionary() { return PlistValue(); }

// This factory and those below start from an empty dictionary, change type_ and fill at most the
// one field that belongs to it; the other fields keep their defaults.
PlistValue PlistValue::Array() {
  PlistValue v;
  v.type_ = Type::Array;
  return v;
}

PlistValue PlistValue::String(std::string s) {
  PlistValue v;
  v.type_ = Type::String;
  v.string_ = std::move(s);
  return v;
}

PlistValue PlistValue::Integer(int64_t i) {
  PlistValue v;
  v.type_ = Type::Integer;
  v.integer_ = i;
  return v;
}

PlistValue PlistValue::Real(double d) {
  PlistValue v;
  v.type_ = Type::Real;
  v.real_ = d;
  return v;
}

PlistValue PlistValue::Boolean(bool b) {
  PlistValue v;
  v.type_ = Type::Boolean;
  v.bool_ = b;
  return v;
}

PlistValue PlistValue::Date(double secondsSinceReferenceDate) {
  PlistValue v;
  v.type_ = Type::Date;
  v.real_ = secondsSinceReferenceDate;
  return v;
}

PlistValue PlistValue::Data(std::vector<uint8_t> bytes) {
  PlistValue v;
  v.type_ = Type::Data;
  v.data_ = std::move(bytes);
  return v;
}

const std::string* PlistValue::stringValue() const {
  return type_ == Type::String ? &string_ : nullptr;
}

int64_t PlistValue::integerValue() const { return type_ == Type::Integer ? integer_ : 0; }

// Dates share real_ with reals, so this also answers a date's seconds since the reference date.
double PlistValue::realValue() const {
  return (type_ == Type::Real || type_ == Type::Date) ? real_ : 0;
}

bool PlistValue::boolValue() const { return type_ == Type::Boolean && bool_; }

const std::vector<uint8_t>* PlistValue::dataValue() const {
  return type_ == Type::Data ? &data_ : nullptr;
}

// Reals are written in the shortest form that reads back as the same number: 2.5 as "2.5",
// 3.0 as "3", 0.1 as "0.1", very large or small ones with an exponent ("1e+300").
std::optional<std::string> PlistValue::text() const {
  switch (type_) {
    case Type::String:
      return string_;
    case Type::Integer:
      return std::to_string(integer_);
    case Type::Real: {
      // The shortest form of a double takes at most 24 characters, so 64 leave room to spare.
      char buf[64];
      auto res = std::to_chars(buf, buf + sizeof buf, real_);
      if (res.ec != std::errc()) return std::nullopt;
      return std::string(buf, res.ptr);
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::string> PlistValue::settingText() const {
  switch (type_) {
    case Type::Boolean:
      return std::string(bool_ ? "1" : "0");
    case Type::Date: {
      constexpr double kReferenceDate = 978307200;     // 2001-01-01 00:00:00 UTC
      constexpr double kFirst = -62135596800;          // 0001-01-01 00:00:00 UTC
      constexpr double kLast = 253402300799;           // 9999-12-31 23:59:59 UTC
      const double seconds = std::floor(real_) + kReferenceDate;
      // The range is tested before the conversion to time_t, which is undefined for values that
      // don't fit. It also keeps the year to four digits. A stored -0.5 is floored to -1 and reads
      // "2000-12-31 23:59:59 +0000".
      if (!(seconds >= kFirst && seconds <= kLast)) return std::nullopt;  // NaN included
      const time_t t = static_cast<time_t>(seconds);
      struct tm utc;
      if (gmtime_r(&t, &utc) == nullptr) return std::nullopt;
      char buf[64];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d +0000", utc.tm_year + 1900,
                    utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
      return std::string(buf);
    }
    case Type::Data: {
      static const char kDigits[] = "0123456789abcdef";
      std::string out;
      // Room for the two brackets, two digits per byte and the spaces between groups. Bytes 01 02
      // 03 04 05 come out as "<01020304 05>", 13 characters, which is 2 + 10 + 1.
      out.reserve(2 + data_.size() * 2 + data_.size() / 4);
      out += '<';
      for (std::size_t i = 0; i < data_.size(); ++i) {
        if (i != 0 && i % 4 == 0) out += ' ';
        out += kDigits[data_[i] >> 4];
        out += kDigits[data_[i] & 0x0f];
      }
      out += '>';
      return out;
    }
    default:
      return text();
  }
}

// Searches entry by entry, as the entries are kept in insertion order. The pointer leads into
// entries_, so a later set() of a new key or an erase() can leave it dangling.
const PlistValue* PlistValue::find(std::string_view key) const {
  if (type_ != Type::Dictionary) return nullptr;
  for (const auto& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

PlistValue* PlistValue::find(std::string_view key) {
  // The cast is sound because this overload runs on a non-const object, so the entry found is not
  // const either.
  return const_cast<PlistValue*>(static_cast<const PlistValue*>(this)->find(key));
}

void PlistValue::set(std::string key, PlistValue value) {
  if (type_ != Type::Dictionary) return;
  if (PlistValue* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

bool PlistValue::erase(std::string_view key) {
  if (type_ != Type::Dictionary) return false;
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

void PlistValue::append(PlistValue value) {
  if (type_ != Type::Array) return;
  items_.push_back(std::move(value));
}

// Dictionaries are equal when they hold the same keys with equal values, in any order.
bool PlistValue::operator==(const PlistValue& other) const {
  if (type_ != other.type_) return false;
  switch (type_) {
    case Type::Dictionary: {
      if (entries_.size() != other.entries_.size()) return false;
      for (const auto& [key, value] : entries_) {
        // set() keeps keys unique, so with equal sizes it is enough to look up this side's keys in
        // the other.
        const PlistValue* o = other.find(key);
        if (!o || !(*o == value)) return false;
      }
      return true;
    }
    case Type::Array:
      return items_ == other.items_;
    case Type::String:
      return string_ == other.string_;
    case Type::Integer:
      return integer_ == other.integer_;
    case Type::Real:
    case Type::Date:
      return RealsEqual(real_, other.real_);
    case Type::Boolean:
      return bool_ == other.bool_;
    case Type::Data:
      return data_ == other.data_;
  }
  return false;
}

std::optional<PlistValue> ParsePropertyList(std::string_view bytes) {
  // libplist takes the length as 32 bits, so a larger size would be cut short by the casts below.
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  if (plist_is_binary(bytes.data(), static_cast<uint32_t>(bytes.size())) &&
      !BinaryTextIsClean(bytes))
    return std::nullopt;
  // libplist's parser and its clean-up recurse once per level.
  if (!PropertyListNestingWithin(bytes)) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  PlistPtr guard(root);
  if (!root) return std::nullopt;
  return FromNode(root, 0);
}

// An empty regular file gives an empty string, not none; ParsePropertyList is what turns that
// down.
std::optional<std::string> ReadPropertyListBytes(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO does not wait for a writer (and it is refused below).
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> bytes;
  struct stat st {};
  // The checks use the open descriptor rather than the path, so they hold for the very file that
  // is read, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) <= kMaxPropertyListFileSize) {
    // Read one byte past the bound, so a file that grew meanwhile is refused too.
    std::string buffer(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t got = 0;
    bool ok = true;
    while (got < buffer.size()) {
      const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      // A full buffer means the file is longer than fstat said. The buffer then doubles, up to one
      // byte over the limit: a file that grew but still fits is read whole, and one that fills
      // that last byte is refused below.
      if (got == buffer.size() && buffer.size() <= kMaxPropertyListFileSize)
        buffer.resize(std::min(buffer.size() * 2, kMaxPropertyListFileSize + 1));
    }
    if (ok && got <= kMaxPropertyListFileSize) {
      // Cuts off the unused zero bytes, which would otherwise be taken for content.
      buffer.resize(got);
      bytes = std::move(buffer);
    }
  }
  ::close(fd);
  return bytes;
}

std::optional<PlistValue> ReadPropertyListFile(const std::filesystem::path& path) {
  const std::optional<std::string> bytes = ReadPropertyListBytes(path);
  if (!bytes) return std::nullopt;
  return ParsePropertyList(*bytes);
}

std::optional<PlistValue> ReadDictionaryFile(const std::filesystem::path& path) {
  auto v = ReadPropertyListFile(path);
  if (!v || !v->isDictionary()) return std::nullopt;
  return v;
}

// An empty result means libplist produced no XML; WritePropertyListAtomically treats it as a
// failure.
std::string ToXmlPropertyList(const PlistValue& value) {
  PlistPtr root(ToNode(value));
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(root.get(), &xml, &len);
  if (!xml) return std::string();
  std::string out(xml, len);
  plist_to_xml_free(xml);
  return out;
}

bool WritePropertyListAtomically(const std::filesystem::path& path, const PlistValue& value) {
  // Refuses an empty path or one ending in a slash, which names no file to replace.
  if (path.filename().empty()) return false;
  const std::string xml = ToXmlPropertyList(value);
  if (xml.empty()) return false;

  // Placing the temporary file beside the target keeps both on one file system, which rename()
  // requires. mkstemp writes the chosen name into tmpl, so the later calls use that name.
  std::string tmpl = path.string() + ".XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return false;

  bool ok = true;
  const char* p = xml.data();
  size_t left = xml.size();
  while (ok && left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // write() may take fewer bytes than offered, so the loop goes on from where it stopped.
    p += n;
    left -= static_cast<size_t>(n);
  }
  // mkstemp creates the file private to its owner; give it the mode an ordinary new file
  // would have.
  if (ok && ::fchmod(fd, 0666 & ~CurrentUmask()) != 0) ok = false;
  // The data is flushed before the rename; otherwise a crash could leave the new name on a file
  // whose contents never reached the disk.
  if (ok && ::fsync(fd) != 0) ok = false;
  // The descriptor is closed even after an earlier failure, and an error from close counts as a
  // failed write, so the rename is skipped.
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmpl.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) ::unlink(tmpl.c_str());
  return ok;
}

}  // namespace platform
