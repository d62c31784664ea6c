#include "platform/PlistNesting.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace platform {

namespace plist_binary {

uint64_t BigEndian(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t k = 0; k < n; ++k) v = (v << 8) | p[k];
  return v;
}

bool ObjectLength(const unsigned char* b, size_t body, uint64_t off, uint64_t* length,
                  uint64_t* contents) {
  uint64_t n = b[off] & 0x0F;
  uint64_t at = off + 1;
  if (n == 0x0F) {
    if (at >= body || (b[at] >> 4) != 0x1 || (b[at] & 0x0F) > 3) return false;
    const size_t intSize = size_t(1) << (b[at] & 0x0F);
    if (intSize > body - at - 1) return false;
    n = BigEndian(b + at + 1, intSize);
    at += 1 + intSize;
  }
  *length = n;
  *contents = at;
  return true;
}

}  // namespace plist_binary

namespace {

using plist_binary::BigEndian;

bool StartsWith(std::string_view s, size_t at, std::string_view prefix) {
  return s.size() - at >= prefix.size() && s.compare(at, prefix.size(), prefix) == 0;
}

// The position just past `end` at or after `from`; npos when it never comes.
size_t PastNext(std::string_view s, size_t from, std::string_view end) {
  const size_t at = s.find(end, from);
  return at == std::string_view::npos ? at : at + end.size();
}

// The position of the '>' that closes the tag or declaration opened at `from`, skipping
// double-quoted values and, in a declaration (`declaration`: a DOCTYPE), its bracketed
// internal subset; npos if none. Single quotes are plain characters here, as they are to
// libplist's reader: a '>' after one ends the tag there too. So is '[' in an ordinary tag:
// `<plist [>` ends at its first '>'.
size_t TagEnd(std::string_view s, size_t from, bool declaration = false) {
  int brackets = 0;
  for (size_t i = from; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      const size_t close = s.find(c, i + 1);
      if (close == std::string_view::npos) return close;
      i = close;
    } else if (c == '[' && declaration) {
      ++brackets;
    } else if (c == ']' && declaration) {
      if (brackets > 0) --brackets;
    } else if (c == '>' && brackets == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// A tag whose name starts with "dict" or "array" at `at`. Whatever follows the name counts for
// nothing: libplist's reader takes `<array\0>` for an array as well, and a check that counts
// one tag too many only refuses a broken list.
bool IsContainerName(std::string_view s, size_t at) {
  return StartsWith(s, at, "dict") || StartsWith(s, at, "array");
}

// Counts open <dict> and <array> elements; comments, CDATA sections, processing instructions
// and declarations are skipped whole, so a tag inside them counts for nothing. Bytes whose
// markup never ends where the scan looks for its end are refused: past that point the scan
// could no longer tell what the parser makes of them. (The conversion and the freeing of
// libplist's tree bound the depth on their own as well: PropertyList.cpp, PlistNode.h.)
bool XmlNestingWithin(std::string_view s, int maxDepth) {
  int depth = 0;
  size_t i = 0;
  while ((i = s.find('<', i)) != std::string_view::npos) {
    if (StartsWith(s, i, "<!--")) {
      i = PastNext(s, i + 4, "-->");
    } else if (StartsWith(s, i, "<![CDATA[")) {
      i = PastNext(s, i + 9, "]]>");
    } else if (StartsWith(s, i, "<?")) {
      i = PastNext(s, i + 2, "?>");
    } else if (StartsWith(s, i, "<!")) {
      i = TagEnd(s, i + 2, /*declaration=*/true);
    } else if (StartsWith(s, i, "</")) {
      if (IsContainerName(s, i + 2) && depth > 0) --depth;
      i = TagEnd(s, i + 2);
    } else {
      const bool container = IsContainerName(s, i + 1);
      const size_t end = TagEnd(s, i + 1);
      if (end == std::string_view::npos) return false;
      if (container && s[end - 1] != '/' && ++depth > maxDepth) return false;
      i = end;
    }
    if (i == std::string_view::npos) return false;  // markup that never ends
  }
  return true;
}

// Walks the object graph of a binary list from its top object, without recursion. Each
// object's height (the containers on its deepest path down) and the number of objects it
// stands for when read out are worked out once, so shared objects cost nothing more to
// check; an object met again while it is still on the path is a cycle.
bool BinaryNestingWithin(std::string_view bytes, int maxDepth) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  if (size < 8 + 32) return false;
  const unsigned char* trailer = b + size - 32;
  const size_t offsetSize = trailer[6];
  const size_t refSize = trailer[7];
  const uint64_t count = BigEndian(trailer + 8, 8);
  const uint64_t top = BigEndian(trailer + 16, 8);
  const uint64_t table = BigEndian(trailer + 24, 8);
  const size_t body = size - 32;
  if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || count == 0 ||
      count > body || table > body || count * offsetSize > body - table || top >= count)
    return false;

  // The children of object `obj`: where its references start and how many there are;
  // false when the object does not fit in the file.
  auto children = [&](uint64_t obj, uint64_t* refs, uint64_t* n) {
    *n = 0;
    const uint64_t off = BigEndian(b + table + obj * offsetSize, offsetSize);
    if (off >= body) return false;
    const unsigned kind = b[off] >> 4;
    if (kind != 0xA && kind != 0xC && kind != 0xD) return true;  // not a container
    uint64_t length = 0;
    uint64_t at = 0;
    if (!plist_binary::ObjectLength(b, body, off, &length, &at)) return false;
    const uint64_t total = kind == 0xD ? 2 * length : length;  // keys, then values
    if (length > body || total > (body - at) / refSize) return false;
    *refs = at;
    *n = total;
    return true;
  };

  enum : uint8_t { kNew, kOnPath, kDone };
  std::vector<uint8_t> state(count, kNew);
  std::vector<uint16_t> height(count, 0);
  std::vector<uint32_t> objects(count, 0);  // at most kMaxPropertyListObjects + 1
  struct Frame {
    uint64_t obj, refs, n, next;
    uint16_t tallest;  // the tallest child seen so far
    uint32_t objects;  // this object and its children read so far
  };
  // Adds a child's objects to its parent's; false past the bound.
  const auto add = [](Frame& parent, uint32_t more) {
    parent.objects = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t(parent.objects) + more, kMaxPropertyListObjects + 1u));
    return parent.objects <= kMaxPropertyListObjects;
  };
  std::vector<Frame> path;

  auto enter = [&](uint64_t obj) {
    Frame f{obj, 0, 0, 0, 0, 1};
    if (!children(obj, &f.refs, &f.n)) return false;
    state[obj] = kOnPath;
    path.push_back(f);
    return true;
  };

  const auto containerDepth = [&] { return static_cast<int>(path.size()); };
  if (!enter(top)) return false;
  while (!path.empty()) {
    Frame& f = path.back();
    if (f.next == f.n) {
      const uint64_t obj = f.obj;
      const bool container = [&] {
        const uint64_t off = BigEndian(b + table + obj * offsetSize, offsetSize);
        const unsigned kind = b[off] >> 4;
        return kind == 0xA || kind == 0xC || kind == 0xD;
      }();
      height[obj] = static_cast<uint16_t>(f.tallest + (container ? 1 : 0));
      objects[obj] = f.objects;
      state[obj] = kDone;
      path.pop_back();
      if (path.empty()) break;
      if (height[obj] > path.back().tallest) path.back().tallest = height[obj];
      if (!add(path.back(), objects[obj])) return false;
      continue;
    }
    const uint64_t child = BigEndian(b + f.refs + f.next * refSize, refSize);
    ++f.next;
    if (child >= count) return false;
    if (state[child] == kOnPath) return false;  // a cycle
    if (state[child] == kDone) {
      // The containers above (the path, leaves not counted) plus the child's own height.
      if (containerDepth() + height[child] > maxDepth) return false;
      if (height[child] > f.tallest) f.tallest = height[child];
      if (!add(f, objects[child])) return false;
      continue;
    }
    if (containerDepth() >= maxDepth) {
      // One level more is allowed only for a leaf.
      uint64_t refs = 0, n = 0;
      if (!children(child, &refs, &n)) return false;
      const uint64_t off = BigEndian(b + table + child * offsetSize, offsetSize);
      const unsigned kind = b[off] >> 4;
      if (kind == 0xA || kind == 0xC || kind == 0xD) return false;
    }
    if (!enter(child)) return false;
  }
  return true;
}

}  // namespace

bool PropertyListNestingWithin(std::string_view bytes, int maxDepth) {
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), "bplist00", 8) == 0)
    return BinaryNestingWithin(bytes, maxDepth);
  return XmlNestingWithin(bytes, maxDepth);
}

}  // namespace platform
