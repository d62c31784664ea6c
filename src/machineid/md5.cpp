// MD5 message digest (RFC 1321).
//
// The context keeps the four chaining words, the byte count as two 32-bit words (low word
// first) and one 64-byte block held as sixteen words. Whole blocks of the caller's data are
// hashed straight from the caller's memory; only a partial block is copied into the context.
#include <cstring>

#include "machineid.h"

namespace {

// The four auxiliary functions of the rounds, in the forms that need the fewest operations.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) (((x) & (z)) + ((y) & ~(z)))  // the two parts never share a bit
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

#define MD5_STEP(f, a, b, c, d, word, constant, shift) \
  do {                                                 \
    (a) += (word) + (constant);                        \
    (a) += f((b), (c), (d));                           \
    (a) = ((a) << (shift)) | ((a) >> (32 - (shift)));  \
    (a) += (b);                                        \
  } while (0)

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

inline uint32_t LoadLittle(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (!kLittleEndian) v = __builtin_bswap32(v);
  return v;
}

// One block into the chaining words; word(i) answers message word i in host order.
template <class Word>
inline __attribute__((always_inline)) void TransformWith(uint32_t state[4], Word word) {
#define X(i) word(i)
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  MD5_STEP(MD5_F, a, b, c, d, X(0), 0xd76aa478u, 7);
  MD5_STEP(MD5_F, d, a, b, c, X(1), 0xe8c7b756u, 12);
  MD5_STEP(MD5_F, c, d, a, b, X(2), 0x242070dbu, 17);
  MD5_STEP(MD5_F, b, c, d, a, X(3), 0xc1bdceeeu, 22);
  MD5_STEP(MD5_F, a, b, c, d, X(4), 0xf57c0fafu, 7);
  MD5_STEP(MD5_F, d, a, b, c, X(5), 0x4787c62au, 12);
  MD5_STEP(MD5_F, c, d, a, b, X(6), 0xa8304613u, 17);
  MD5_STEP(MD5_F, b, c, d, a, X(7), 0xfd469501u, 22);
  MD5_STEP(MD5_F, a, b, c, d, X(8), 0x698098d8u, 7);
  MD5_STEP(MD5_F, d, a, b, c, X(9), 0x8b44f7afu, 12);
  MD5_STEP(MD5_F, c, d, a, b, X(10), 0xffff5bb1u, 17);
  MD5_STEP(MD5_F, b, c, d, a, X(11), 0x895cd7beu, 22);
  MD5_STEP(MD5_F, a, b, c, d, X(12), 0x6b901122u, 7);
  MD5_STEP(MD5_F, d, a, b, c, X(13), 0xfd987193u, 12);
  MD5_STEP(MD5_F, c, d, a, b, X(14), 0xa679438eu, 17);
  MD5_STEP(MD5_F, b, c, d, a, X(15), 0x49b40821u, 22);

  MD5_STEP(MD5_G, a, b, c, d, X(1), 0xf61e2562u, 5);
  MD5_STEP(MD5_G, d, a, b, c, X(6), 0xc040b340u, 9);
  MD5_STEP(MD5_G, c, d, a, b, X(11), 0x265e5a51u, 14);
  MD5_STEP(MD5_G, b, c, d, a, X(0), 0xe9b6c7aau, 20);
  MD5_STEP(MD5_G, a, b, c, d, X(5), 0xd62f105du, 5);
  MD5_STEP(MD5_G, d, a, b, c, X(10), 0x02441453u, 9);
  MD5_STEP(MD5_G, c, d, a, b, X(15), 0xd8a1e681u, 14);
  MD5_STEP(MD5_G, b, c, d, a, X(4), 0xe7d3fbc8u, 20);
  MD5_STEP(MD5_G, a, b, c, d, X(9), 0x21e1cde6u, 5);
  MD5_STEP(MD5_G, d, a, b, c, X(14), 0xc33707d6u, 9);
  MD5_STEP(MD5_G, c, d, a, b, X(3), 0xf4d50d87u, 14);
  MD5_STEP(MD5_G, b, c, d, a, X(8), 0x455a14edu, 20);
  MD5_STEP(MD5_G, a, b, c, d, X(13), 0xa9e3e905u, 5);
  MD5_STEP(MD5_G, d, a, b, c, X(2), 0xfcefa3f8u, 9);
  MD5_STEP(MD5_G, c, d, a, b, X(7), 0x676f02d9u, 14);
  MD5_STEP(MD5_G, b, c, d, a, X(12), 0x8d2a4c8au, 20);

  MD5_STEP(MD5_H, a, b, c, d, X(5), 0xfffa3942u, 4);
  MD5_STEP(MD5_H, d, a, b, c, X(8), 0x8771f681u, 11);
  MD5_STEP(MD5_H, c, d, a, b, X(11), 0x6d9d6122u, 16);
  MD5_STEP(MD5_H, b, c, d, a, X(14), 0xfde5380cu, 23);
  MD5_STEP(MD5_H, a, b, c, d, X(1), 0xa4beea44u, 4);
  MD5_STEP(MD5_H, d, a, b, c, X(4), 0x4bdecfa9u, 11);
  MD5_STEP(MD5_H, c, d, a, b, X(7), 0xf6bb4b60u, 16);
  MD5_STEP(MD5_H, b, c, d, a, X(10), 0xbebfbc70u, 23);
  MD5_STEP(MD5_H, a, b, c, d, X(13), 0x289b7ec6u, 4);
  MD5_STEP(MD5_H, d, a, b, c, X(0), 0xeaa127fau, 11);
  MD5_STEP(MD5_H, c, d, a, b, X(3), 0xd4ef3085u, 16);
  MD5_STEP(MD5_H, b, c, d, a, X(6), 0x04881d05u, 23);
  MD5_STEP(MD5_H, a, b, c, d, X(9), 0xd9d4d039u, 4);
  MD5_STEP(MD5_H, d, a, b, c, X(12), 0xe6db99e5u, 11);
  MD5_STEP(MD5_H, c, d, a, b, X(15), 0x1fa27cf8u, 16);
  MD5_STEP(MD5_H, b, c, d, a, X(2), 0xc4ac5665u, 23);

  MD5_STEP(MD5_I, a, b, c, d, X(0), 0xf4292244u, 6);
  MD5_STEP(MD5_I, d, a, b, c, X(7), 0x432aff97u, 10);
  MD5_STEP(MD5_I, c, d, a, b, X(14), 0xab9423a7u, 15);
  MD5_STEP(MD5_I, b, c, d, a, X(5), 0xfc93a039u, 21);
  MD5_STEP(MD5_I, a, b, c, d, X(12), 0x655b59c3u, 6);
  MD5_STEP(MD5_I, d, a, b, c, X(3), 0x8f0ccc92u, 10);
  MD5_STEP(MD5_I, c, d, a, b, X(10), 0xffeff47du, 15);
  MD5_STEP(MD5_I, b, c, d, a, X(1), 0x85845dd1u, 21);
  MD5_STEP(MD5_I, a, b, c, d, X(8), 0x6fa87e4fu, 6);
  MD5_STEP(MD5_I, d, a, b, c, X(15), 0xfe2ce6e0u, 10);
  MD5_STEP(MD5_I, c, d, a, b, X(6), 0xa3014314u, 15);
  MD5_STEP(MD5_I, b, c, d, a, X(13), 0x4e0811a1u, 21);
  MD5_STEP(MD5_I, a, b, c, d, X(4), 0xf7537e82u, 6);
  MD5_STEP(MD5_I, d, a, b, c, X(11), 0xbd3af235u, 10);
  MD5_STEP(MD5_I, c, d, a, b, X(2), 0x2ad7d2bbu, 15);
  MD5_STEP(MD5_I, b, c, d, a, X(9), 0xeb86d391u, 21);

#undef X
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void TransformWords(uint32_t state[4], const uint32_t* x) {
  TransformWith(state, [x](int i) { return x[i]; });
}

// Hashes `blocks` whole 64-byte blocks straight from the caller's bytes.
void TransformBlocks(uint32_t state[4], const unsigned char* data, size_t blocks) {
  for (; blocks != 0; --blocks, data += 64)
    TransformWith(state, [data](int i) { return LoadLittle(data + 4 * i); });
}

#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I
#undef MD5_STEP

}  // namespace

void byteSwap(uint32_t* words, uint32_t count) {
  if constexpr (!kLittleEndian) {
    for (uint32_t i = 0; i < count; ++i) words[i] = __builtin_bswap32(words[i]);
  } else {
    (void)words;
    (void)count;
  }
}

void MD5Init(MD5Context* ctx) {
  ctx->buf[0] = 0x67452301u;
  ctx->buf[1] = 0xefcdab89u;
  ctx->buf[2] = 0x98badcfeu;
  ctx->buf[3] = 0x10325476u;
  ctx->bytes[0] = 0;
  ctx->bytes[1] = 0;
}

void MD5Update(MD5Context* ctx, const unsigned char* data, uint32_t len) {
  // The block buffer holds (bytes[0] mod 64) bytes of a partial block.
  const uint32_t used = ctx->bytes[0] & 0x3f;
  const uint32_t low = ctx->bytes[0] + len;
  if (low < ctx->bytes[0]) ++ctx->bytes[1];  // carry out of the low word
  ctx->bytes[0] = low;

  auto* block = reinterpret_cast<unsigned char*>(ctx->in);
  if (used != 0) {
    const uint32_t room = 64 - used;
    if (len < room) {
      std::memcpy(block + used, data, len);
      return;
    }
    std::memcpy(block + used, data, room);
    byteSwap(ctx->in, 16);
    TransformWords(ctx->buf, ctx->in);
    data += room;
    len -= room;
  }
  TransformBlocks(ctx->buf, data, len / 64);
  data += len & ~uint32_t{0x3f};
  len &= 0x3f;
  if (len != 0) std::memcpy(block, data, len);
}

void MD5Final(MD5Context* ctx, unsigned char digest[16]) {
  auto* block = reinterpret_cast<unsigned char*>(ctx->in);
  uint32_t used = ctx->bytes[0] & 0x3f;
  block[used++] = 0x80;

  // Fewer than 8 bytes left for the bit length: pad this block out and run one more.
  if (used > 56) {
    std::memset(block + used, 0, 64 - used);
    byteSwap(ctx->in, 16);
    TransformWords(ctx->buf, ctx->in);
    used = 0;
  }
  std::memset(block + used, 0, 56 - used);
  byteSwap(ctx->in, 14);
  ctx->in[14] = ctx->bytes[0] << 3;
  ctx->in[15] = (ctx->bytes[1] << 3) | (ctx->bytes[0] >> 29);
  TransformWords(ctx->buf, ctx->in);

  byteSwap(ctx->buf, 4);
  std::memcpy(digest, ctx->buf, 16);
  std::memset(ctx, 0, sizeof *ctx);  // no trace of the message is left behind
}

void MD5Transform(uint32_t buf[4], const uint32_t in[16]) { TransformWords(buf, in); }
