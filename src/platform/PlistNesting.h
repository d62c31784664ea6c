// How deeply a property list nests its dictionaries and arrays, found from its bytes before
// any parser builds it: XML by a scan of its tags, binary by a walk of its object table.
// Free of every other library, so the machine identity library can use it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

// The deepest nesting of dictionaries and arrays that a property list may have (the root
// container counts as one). Real property lists are a handful of levels deep; this stays far
// below what the parser's recursion survives.
inline constexpr int kMaxPropertyListDepth = 512;

// The most objects a binary property list may stand for. An object that several containers
// hold is read once for each of them, so a small file whose containers share their children
// could otherwise stand for billions.
inline constexpr unsigned kMaxPropertyListObjects = 1u << 20;

// False when the XML or binary property list in `bytes` nests dictionaries and arrays deeper
// than `maxDepth`, or is a binary list whose objects refer to themselves, that stands for more
// than kMaxPropertyListObjects objects read out, or whose layout does not hold; true otherwise
// (bytes that are no property list at all are left to the parser).
bool PropertyListNestingWithin(std::string_view bytes, int maxDepth = kMaxPropertyListDepth);

// Pieces of the binary property list layout that the checks on its bytes share.
namespace plist_binary {

// The `n` bytes at `p` as a big-endian unsigned number.
uint64_t BigEndian(const unsigned char* p, size_t n);

// The length of the object whose marker byte is b[off] (off below `body`, the bytes before the
// trailer): the marker's low four bits or, when they are all set, the integer object of 1, 2, 4
// or 8 bytes that follows the marker. `*contents` is where the object's contents start. False
// when that integer object is no such integer or does not end within `body`.
bool ObjectLength(const unsigned char* b, size_t body, uint64_t off, uint64_t* length,
                  uint64_t* contents);

}  // namespace plist_binary

}  // namespace platform
