// The chunked xz form of a payload: "pbzx", the chunk size (64-bit big-endian), then for each
// chunk its unpacked and packed sizes (64-bit big-endian each) and its bytes, xz-compressed,
// or stored as they are when xz would not make them smaller.
#pragma once

#include <cstddef>
#include <string>

namespace builder {

inline constexpr std::size_t kPbzxChunk = 1 << 20;

// Writes the file `from` to `to` in that form. Throws std::runtime_error with the reason.
void WritePbzx(const std::string& from, const std::string& to, std::size_t chunk = kPbzxChunk);

}  // namespace builder
