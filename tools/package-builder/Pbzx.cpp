/*
 * Cuts a file into chunks and writes each as a pair of sizes and its bytes, holding one chunk in
 * memory at a time. Each compressed chunk is a complete xz stream of its own. A failure throws and
 * leaves the partial output for the caller to remove.
 */
#include "Pbzx.h"

#include <lzma.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace builder {
namespace {

struct Close {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string Be64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
  return out;
}

}  // namespace

void WritePbzx(const std::string& from, const std::string& to, std::size_t chunk) {
  std::unique_ptr<std::FILE, Close> in(std::fopen(from.c_str(), "rb"));
  if (!in) throw std::runtime_error("cannot read " + from + ": " + std::strerror(errno));
  std::unique_ptr<std::FILE, Close> out(std::fopen(to.c_str(), "wb"));
  if (!out) throw std::runtime_error("cannot write " + to + ": " + std::strerror(errno));
  auto put = [&](const void* data, std::size_t n) {
    if (std::fwrite(data, 1, n, out.get()) != n) throw std::runtime_error("cannot write " + to + ": " + std::strerror(errno));
  };
  put("pbzx", 4);
  put(Be64(chunk).data(), 8);
  // packed has liblzma's worst-case room for a full chunk, so data that will not shrink still
  // fits.
  std::vector<std::uint8_t> plain(chunk), packed(lzma_stream_buffer_bound(chunk));
  for (;;) {
    std::size_t n = std::fread(plain.data(), 1, plain.size(), in.get());
    if (n == 0) {
      if (std::ferror(in.get())) throw std::runtime_error("cannot read " + from + ": " + std::strerror(errno));
      break;
    }
    // The encoder starts writing at this position and moves it on, so it must be zero again for
    // each chunk.
    std::size_t packedSize = 0;
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, plain.data(), n, packed.data(), &packedSize,
                                packed.size()) != LZMA_OK)
      throw std::runtime_error("cannot compress " + from + " with xz");
    // Equal sizes mark a stored chunk, so a chunk xz does not shrink is stored.
    const bool stored = packedSize >= n;
    // If 1000 bytes pack to 1060, both sizes are written as 1000 and the plain bytes follow.
    put(Be64(n).data(), 8);
    put(Be64(stored ? n : packedSize).data(), 8);
    put(stored ? plain.data() : packed.data(), stored ? n : packedSize);
  }
  // Buffered bytes may fail to be written only here, and the deleter ignores what fclose returns.
  if (std::fflush(out.get()) != 0) throw std::runtime_error("cannot write " + to + ": " + std::strerror(errno));
}

}  // namespace builder
