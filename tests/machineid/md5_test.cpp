// MD5 and the digest text against the published RFC 1321 test suite.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "machineid.h"

namespace {

// Both fields are C strings, so a message ends at its first NUL, and the digest is compared as 32
// lowercase hex digits.
struct Vector {
  const char* message;
  const char* digest;
};

// The 62 and 80 character messages need two 64-byte blocks once padding adds at least 9 bytes (62
// + 9 = 71); the shorter ones fit in one.
const Vector kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// Reads exactly 16 bytes and writes the high half of each first: 0xd4 gives 13, 'd', then 4, '4'.
std::string Hex(const unsigned char digest[16]) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    s += hex[digest[i] >> 4];
    s += hex[digest[i] & 15];
  }
  return s;
}

// Hashes `data` fed to MD5Update in pieces of `chunk` bytes.
std::string Chunked(const std::string& data, size_t chunk) {
  MD5Context ctx;
  MD5Init(&ctx);
  // `chunk` must not be 0, or `at` would never advance. Empty data skips the loop, so MD5Final
  // then works on a context that was only initialised.
  for (size_t at = 0; at < data.size(); at += chunk) {
    // The last piece may be shorter: 80 bytes by 63 go in as 63 and then 17.
    const size_t n = std::min(chunk, data.size() - at);
    MD5Update(&ctx, reinterpret_cast<const unsigned char*>(data.data() + at),
              static_cast<uint32_t>(n));
  }
  unsigned char digest[16];
  MD5Final(&ctx, digest);
  return Hex(digest);
}

TEST(Md5, DigestTextMatchesTheRfcSuite) {
  for (const Vector& v : kRfc1321) {
    // The caller owns the returned text; unique_ptr<char[]> frees it with delete[].
    std::unique_ptr<char[]> text(EncryptStringMD5(v.message));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text.get(), v.digest) << '"' << v.message << '"';
    EXPECT_EQ(text[32], '\0');
  }
}

TEST(Md5, PiecewiseUpdatesGiveTheSameDigest) {
  // Sizes just below, at and just above the 64-byte block make pieces end at shifting places
  // inside a block, while 1000 exceeds every message and gives a single call.
  for (const Vector& v : kRfc1321)
    for (size_t chunk : {1u, 3u, 7u, 63u, 64u, 65u, 1000u})
      EXPECT_EQ(Chunked(v.message, chunk), v.digest) << '"' << v.message << "\" by " << chunk;
}

TEST(Md5, MillionLettersAcrossBlockBoundaries) {
  const std::string million(1000000, 'a');
  // A million bytes are exactly 15625 blocks of 64, so the padding fills a block of its own. By
  // 4093 the data goes in as 244 full pieces and one of 1308.
  for (size_t chunk : {1u, 55u, 56u, 64u, 4093u, 1000000u})
    EXPECT_EQ(Chunked(million, chunk), "7707d6ae4e027c70eea2a935c2296f21") << chunk;
}

// Message lengths around the padding edge (55, 56, 63, 64 bytes) against digests
// computed independently.
TEST(Md5, PaddingEdges) {
  // Padding adds one 0x80 byte and an 8-byte length: 55 + 1 + 8 = 64 just fits one block, while 56
  // already spills into a second.
  const struct {
    size_t length;
    const char* digest;
  } cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"},
      {56, "3b0c8ac703f828b04c6c197006d17218"},
      {63, "b06521f39153d618550606be297466d5"},
      {64, "014842d480b571495a4a0363793f7367"},
  };
  for (const auto& c : cases) {
    const std::string message(c.length, 'a');
    std::unique_ptr<char[]> text(EncryptStringMD5(message.c_str()));
    EXPECT_STREQ(text.get(), c.digest) << c.length;
  }
}

TEST(Md5, ByteCountCarriesIntoTheHighWord) {
  MD5Context ctx;
  MD5Init(&ctx);
  // Adding 32 gives 0x100000010: the low word wraps to 0x10 and the carry raises the high word
  // from 0 to 1.
  ctx.bytes[0] = 0xfffffff0u;  // as if 4 GiB less 16 bytes had been hashed
  const unsigned char data[32] = {};
  MD5Update(&ctx, data, 32);
  EXPECT_EQ(ctx.bytes[0], 0x10u);
  EXPECT_EQ(ctx.bytes[1], 1u);
}

TEST(Md5, TransformOfThePaddedEmptyBlock) {
  // The single padded block of the empty message, as message words.
  uint32_t block[16] = {0x80};
  // MD5's starting state. MD5Transform changes it in place, so after this one block it holds the
  // digest.
  uint32_t state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
  MD5Transform(state, block);
  // MD5 writes each state word low byte first, and Hex reads the words as plain memory, so they
  // must lie in that byte order by then.
  byteSwap(state, 4);
  EXPECT_EQ(Hex(reinterpret_cast<const unsigned char*>(state)),
            "d41d8cd98f00b204e9800998ecf8427e");
}

// A null pointer must give the same digest as the table's first row, the empty message.
TEST(Md5, NullTextHashesAsEmpty) {
  std::unique_ptr<char[]> text(EncryptStringMD5(nullptr));
  EXPECT_STREQ(text.get(), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
