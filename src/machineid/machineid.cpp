// Disk enumeration (profiler report -> disk table) and the machine identifier.
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/Process.h"
#include "platform/Tools.h"
#include "platform/Utf8.h"
#include "machineid.h"
#include "machineid_internal.h"
#include "platform/PlistNesting.h"
#include "platform/PlistNode.h"

// The characters that spell the identifier. Identifiers are only comparable between builds
// that use this same table: never change it.
const char g_szCodingTable[17] = "3H8Q16V0K9X47N25";

namespace {

using machineid_internal::DiskTable;

constexpr const char* kDataType = "SPSerialATADataType";
constexpr const char* kProfilerName = "system_profiler";

// The UTF-8 form of a cleaned text may take at most this many bytes (a NUL makes 1,024).
constexpr size_t kMaxTextBytes = 1023;

using PlistPtr = platform::PlistNode;

bool IsType(plist_t node, plist_type type) {
  return node != nullptr && plist_get_node_type(node) == type;
}

// The bytes of a string node, up to its first NUL (a C text never carries one further).
std::optional<std::string_view> StringBytes(plist_t node) {
  if (!IsType(node, PLIST_STRING)) return std::nullopt;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (text == nullptr) return std::string_view();
  std::string_view bytes(text, length);
  return bytes.substr(0, bytes.find('\0'));
}

// White space and line breaks as the trimming knows them (Unicode White_Space).
bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// The code point of the UTF-8 sequence text[start, end); U+FFFD (not white space) unless the
// bytes are exactly one well-formed sequence.
char32_t CodePointOf(std::string_view text, size_t start, size_t end) {
  size_t next = start;
  const char32_t c = platform::DecodeUtf8At(text.substr(0, end), next);
  return next == end ? c : 0xfffd;
}

// Trims white space and line breaks at both ends of a UTF-8 text.
std::string_view Trim(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end) {
    size_t next = begin;
    if (!IsWhiteSpace(platform::DecodeUtf8At(text.substr(0, end), next))) break;
    begin = next;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  while (end > begin) {
    // The last sequence starts after at most three continuation bytes.
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (bytes[start] & 0xc0) == 0x80) --start;
    if (!IsWhiteSpace(CodePointOf(text, start, end))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Cleans one name or serial text into its word: trimmed, at most 1,023 UTF-8 bytes (a longer
// text fails its conversion and gives no word), cut at the first space, and widened one wide
// character per byte (0 to 255) so that the bytes survive unchanged whatever the locale.
// An empty word means the device has no usable text.
std::wstring CleanWord(std::string_view text) {
  std::string_view trimmed = Trim(text);
  if (trimmed.size() > kMaxTextBytes) return std::wstring();
  trimmed = trimmed.substr(0, trimmed.find(' '));
  std::wstring word;
  word.reserve(trimmed.size());
  for (char c : trimmed) word.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return word;
}

bool HasKey(plist_t dictionary, const char* key) {
  return plist_dict_get_item(dictionary, key) != nullptr;
}

void AddDisksOfController(plist_t controller, DiskTable& table) {
  if (!IsType(controller, PLIST_DICT)) return;
  plist_t devices = plist_dict_get_item(controller, "_items");
  if (!IsType(devices, PLIST_ARRAY)) return;
  const uint32_t count = plist_array_get_size(devices);
  if (count == 0) return;

  // Only the last device decides whether this controller's devices are disks.
  plist_t last = plist_array_get_item(devices, count - 1);
  if (!IsType(last, PLIST_DICT) || !HasKey(last, "size") || !HasKey(last, "partition_map_type"))
    return;

  for (uint32_t i = 0; i < count; ++i) {
    plist_t device = plist_array_get_item(devices, i);
    if (!IsType(device, PLIST_DICT)) continue;
    const auto name = StringBytes(plist_dict_get_item(device, "_name"));
    const auto serial = StringBytes(plist_dict_get_item(device, "device_serial"));
    if (!name || !serial) continue;
    std::wstring serialWord = CleanWord(*serial);
    std::wstring nameWord = CleanWord(*name);
    if (nameWord.empty() || serialWord.empty()) continue;
    table.emplace(std::move(nameWord), std::move(serialWord));  // the first name word wins
  }
}

// The folder of the file this code was loaded from (the library, or the program it is
// linked into).
std::optional<std::filesystem::path> OwnFolder() {
  Dl_info info{};
  std::error_code ec;
  std::filesystem::path file;
  if (dladdr(reinterpret_cast<void*>(&OwnFolder), &info) != 0 && info.dli_fname != nullptr &&
      info.dli_fname[0] == '/') {
    file = info.dli_fname;
  } else {
    file = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
  }
  return file.parent_path();
}

// Spells one identifier of `size` bytes from a digest text into `out` (NUL last).
void SpellIdentifier(const std::wstring& digest, char* out, uint64_t size) {
  out[0] = 'R';
  for (uint64_t p = size - 2; p >= 1; --p) {
    // Only the even digest characters are used, the first one in the last position. The
    // digest has 16 of them; positions beyond those (sizes above 18) read "F".
    const uint64_t index = 2 * (size - 2 - p);
    if (index < digest.size() && index < 32)
      out[p] = g_szCodingTable[static_cast<unsigned char>(digest[index]) & 0x0f];
    else
      out[p] = 'F';
  }
  out[size - 1] = '\0';
}

void WriteNoIdentifier(char* out, uint64_t size) {
  out[0] = 'R';
  std::memset(out + 1, 'F', size - 2);
  out[size - 1] = '\0';
}

}  // namespace

namespace machineid_internal {

void AddDisksFromReport(const char* data, size_t size, DiskTable& table) {
  if (data == nullptr || size == 0 || size > UINT32_MAX) return;
  if (!platform::PropertyListNestingWithin(std::string_view(data, size))) return;
  plist_t parsed = nullptr;
  plist_from_memory(data, static_cast<uint32_t>(size), &parsed);
  PlistPtr root(parsed);
  if (!IsType(root.get(), PLIST_ARRAY)) return;

  plist_t dataType = FindDictionaryForDataType(root.get(), kDataType);
  if (dataType == nullptr) return;
  plist_t controllers = GetItemsArrayFromDictionary(dataType);
  if (controllers == nullptr) return;
  const uint32_t count = plist_array_get_size(controllers);
  for (uint32_t i = 0; i < count; ++i)
    AddDisksOfController(plist_array_get_item(controllers, i), table);
}

std::optional<std::filesystem::path> ProfilerPath() {
  if (auto found = platform::FindOnPath(kProfilerName)) return found;
  // The bundle keeps the stand-in in Contents/MacOS, and this library lies there or in
  // Contents/Frameworks: beside this library, then in ../MacOS from it.
  if (auto own = OwnFolder()) {
    for (const std::filesystem::path& folder : {*own, (*own / ".." / "MacOS").lexically_normal()}) {
      if (auto tool = platform::FindTool(kProfilerName, folder)) return tool;
    }
  }
  return std::nullopt;
}

std::optional<std::string> ReadProfilerOutput(const std::filesystem::path& profiler) {
  // Started directly, no shell between: the program and its two arguments as they stand.
  // One run, read to its end: a second run could answer differently from the first.
  platform::ProcessRequest request;
  request.argv = {profiler.string(), kDataType, "-xml"};
  request.stdinFrom = platform::ProcessInput::kInherit;
  request.stdoutTo = platform::ProcessOutput::kCapture;
  platform::ProcessResult run = platform::RunProcess(request);
  if (!run.started()) return std::nullopt;
  return std::move(run.out);
}

}  // namespace machineid_internal

plist_t FindDictionaryForDataType(plist_t rootArray, const char* dataType) {
  if (!IsType(rootArray, PLIST_ARRAY) || dataType == nullptr) return nullptr;
  const std::string_view wanted(dataType);
  const uint32_t count = plist_array_get_size(rootArray);
  for (uint32_t i = 0; i < count; ++i) {
    plist_t element = plist_array_get_item(rootArray, i);
    if (!IsType(element, PLIST_DICT)) continue;
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(element, &iter);
    if (iter == nullptr) continue;
    bool found = false;
    plist_t value = nullptr;
    do {
      plist_dict_next_item(element, iter, nullptr, &value);
      if (value == nullptr) break;
      uint64_t length = 0;
      const char* text = IsType(value, PLIST_STRING) ? plist_get_string_ptr(value, &length) : nullptr;
      found = text != nullptr && std::string_view(text, length) == wanted;
    } while (!found);
    std::free(iter);
    if (found) return element;
  }
  return nullptr;
}

plist_t GetItemsArrayFromDictionary(plist_t dictionary) {
  if (!IsType(dictionary, PLIST_DICT)) return nullptr;
  plist_t items = plist_dict_get_item(dictionary, "_items");
  return IsType(items, PLIST_ARRAY) ? items : nullptr;
}

void GetHDSN(std::map<std::wstring, std::wstring>& table) {
  const auto profiler = machineid_internal::ProfilerPath();
  if (!profiler) return;
  const auto report = machineid_internal::ReadProfilerOutput(*profiler);
  if (!report) return;
  machineid_internal::AddDisksFromReport(report->data(), report->size(), table);
}

int32_t GetHDSerial(std::vector<std::wstring>& digests) {
  std::map<std::wstring, std::wstring> table;
  GetHDSN(table);
  const size_t count = table.size();

  for (const auto& [name, serial] : table) {
    const std::wstring joined = name + serial;
    // The words carry one byte per wide character, so narrowing gives those bytes back: the
    // bytes hashed are the UTF-8 bytes of the name word and then of the serial word.
    std::unique_ptr<char[]> bytes(new char[4 * joined.size() + 1]());
    size_t n = 0;
    for (wchar_t wc : joined) {
      const auto c = static_cast<uint32_t>(wc);
      if (c <= 0xff) {
        bytes[n++] = static_cast<char>(c);
      } else if (c <= 0x7ff) {  // not made by the enumeration; written as UTF-8
        bytes[n++] = static_cast<char>(0xc0 | (c >> 6));
        bytes[n++] = static_cast<char>(0x80 | (c & 0x3f));
      } else if (c <= 0xffff) {
        bytes[n++] = static_cast<char>(0xe0 | (c >> 12));
        bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        bytes[n++] = static_cast<char>(0x80 | (c & 0x3f));
      } else {
        bytes[n++] = static_cast<char>(0xf0 | ((c >> 18) & 0x07));
        bytes[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        bytes[n++] = static_cast<char>(0x80 | (c & 0x3f));
      }
    }
    std::unique_ptr<char[]> digest(EncryptStringMD5(bytes.get()));
    digests.emplace_back(digest.get(), digest.get() + 32);
  }
  return count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
}

extern "C" void PASSGetID(char* buffer, uint64_t size) {
  if (buffer == nullptr || size < 2) {
    if (buffer != nullptr && size == 1) buffer[0] = '\0';
    return;
  }
  std::vector<std::wstring> digests;
  if (GetHDSerial(digests) == 0 || digests.empty()) {
    WriteNoIdentifier(buffer, size);
    return;
  }
  SpellIdentifier(digests.front(), buffer, size);
}

extern "C" void PASSGetIDs(char* buffer, uint64_t size, uint64_t* count) {
  if (count == nullptr) return;  // nowhere to tell how many slots were written
  *count = 0;
  if (buffer == nullptr || size < 2) {
    if (buffer != nullptr && size == 1) buffer[0] = '\0';
    return;
  }
  std::vector<std::wstring> digests;
  GetHDSerial(digests);
  if (digests.empty()) {
    WriteNoIdentifier(buffer, size);
    *count = 1;
    return;
  }
  for (size_t e = 0; e < digests.size(); ++e) {
    char* slot = buffer + e * size;
    SpellIdentifier(digests[e], slot, size);
    slot[size - 1] = e + 1 < digests.size() ? ',' : '\0';
  }
  *count = digests.size();
}
