// The exported text cipher, as callers call it (through libsetupkit.so, one call into a buffer
// large enough), against a plain peer doing the same work: the wide text to UTF-8, OpenSSL's
// RC4, two capital hexadecimal digits per byte, and back. Sizes are the plain text's UTF-8
// bytes; the text is a report-like mix of ASCII with some two-, three- and four-byte characters.
#include <benchmark/benchmark.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rc4.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Utf8.h"
#include "setupkit.h"

namespace {

// The wide key is shared by the library and the peer. Its 18 characters are all ASCII, so it
// becomes 18 key bytes in UTF-8.
const wchar_t kKey[] = L"Kq7#vM2!pZx4&tR9wL";

// Builds a text whose UTF-8 form is exactly `bytes` long, by repeating the unit and padding the
// rest. The benchmarks size their buffers and report their throughput from that number, so the
// length must be exact.
std::wstring PlainText(std::size_t bytes) {
  const std::wstring unit =
      L"{\"UserActivityInfo\":{\"GUID\":\"B0B0B0B0-0000-4000-8000-000000000000\","
      L"\"Name\":\"Install-step2\",\"SN\":\"caf\u00e9 \u20ac \U0001F600\"},";
  // Measured in UTF-8, not in wide characters: with a 32-bit wchar_t the unit has 107 characters
  // but takes 113 bytes, because its last three non-ASCII characters take 2, 3 and 4 bytes.
  const std::size_t unitBytes = platform::WideToUtf8(unit).size();
  std::wstring text;
  std::size_t have = 0;
  for (; have + unitBytes <= bytes; have += unitBytes) text += unit;
  // Each x is one byte, so the padding hits the size exactly: for 1024 bytes, nine units give 1017
  // and seven x follow. The loop keeps `have` at or below `bytes`, so the subtraction cannot wrap.
  text.append(bytes - have, L'x');
  return text;
}

// Asks for the length with a null buffer first, then enciphers into a string of that size. The
// length leaves out the terminator, so the result compares equal to the peer's text.
std::wstring Enciphered(const std::wstring& text) {
  uint32_t length = 0;
  EncryptWStringRC4(text.c_str(), kKey, nullptr, &length);
  std::wstring hex(length, L'\0');
  EncryptWStringRC4(text.c_str(), kKey, hex.data(), &length);
  return hex;
}

// The peer: what a plain implementation of the same result does.
std::size_t PeerEncrypt(const wchar_t* text, const wchar_t* key, wchar_t* out) {
  const std::string bytes = platform::WideToUtf8(text);
  const std::string keyBytes = platform::WideToUtf8(key);
  RC4_KEY state;
  // RC4's state moves on with every byte it processes, so each call schedules the key again to
  // start at the beginning of the keystream.
  RC4_set_key(&state, static_cast<int>(keyBytes.size()),
              reinterpret_cast<const unsigned char*>(keyBytes.data()));
  std::vector<unsigned char> cipher(bytes.size());
  RC4(&state, bytes.size(), reinterpret_cast<const unsigned char*>(bytes.data()), cipher.data());
  static const wchar_t kDigits[] = L"0123456789ABCDEF";
  for (std::size_t k = 0; k < cipher.size(); ++k) {
    // High half first: the byte 0xAF becomes "AF". The caller's buffer must hold two characters
    // per UTF-8 byte plus the terminator.
    out[2 * k] = kDigits[cipher[k] >> 4];
    out[2 * k + 1] = kDigits[cipher[k] & 0x0F];
  }
  out[2 * cipher.size()] = L'\0';
  return 2 * cipher.size();
}

// Undoes PeerEncrypt and returns the number of wide characters without the terminator. It expects
// the capital digits, two per byte, that the enciphering side writes, and does not check them.
std::size_t PeerDecrypt(const wchar_t* hex, const wchar_t* key, wchar_t* out) {
  const std::wstring_view digits(hex);
  // Relies on "9" sorting before "A" in the character set: "A" gives 10 and "F" gives 15, so the
  // pair "AF" yields 16 * 10 + 15 = 175.
  auto value = [](wchar_t c) { return c <= L'9' ? c - L'0' : c - L'A' + 10; };
  std::string bytes(digits.size() / 2, '\0');
  for (std::size_t k = 0; k < bytes.size(); ++k)
    bytes[k] = static_cast<char>(16 * value(digits[2 * k]) + value(digits[2 * k + 1]));
  const std::string keyBytes = platform::WideToUtf8(key);
  RC4_KEY state;
  RC4_set_key(&state, static_cast<int>(keyBytes.size()),
              reinterpret_cast<const unsigned char*>(keyBytes.data()));
  // RC4 XORs the data with the keystream, so the same call deciphers, and it can work in place.
  RC4(&state, bytes.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
      reinterpret_cast<unsigned char*>(bytes.data()));
  std::size_t n = 0;
  // The loop has no increment of its own: DecodeUtf8At moves `i` past the character it decoded.
  for (std::size_t i = 0; i < bytes.size();) out[n++] = static_cast<wchar_t>(platform::DecodeUtf8At(bytes, i));
  out[n] = L'\0';
  return n;
}

void BM_EncryptWStringRC4(benchmark::State& state) {
  const std::wstring text = PlainText(static_cast<std::size_t>(state.range(0)));
  // Two digits per plain byte plus the terminator: 2049 wide characters for 1024 bytes.
  std::vector<wchar_t> out(2 * static_cast<std::size_t>(state.range(0)) + 1);
  uint32_t length = 0;
  for (auto _ : state) {
    EncryptWStringRC4(text.c_str(), kKey, out.data(), &length);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Counts plain UTF-8 bytes, not hexadecimal digits, so the rates for both directions and both
  // sides compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_PeerEncrypt(benchmark::State& state) {
  const std::wstring text = PlainText(static_cast<std::size_t>(state.range(0)));
  std::vector<wchar_t> out(2 * static_cast<std::size_t>(state.range(0)) + 1);
  for (auto _ : state) {
    PeerEncrypt(text.c_str(), kKey, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_DecryptWStringRC4(benchmark::State& state) {
  const std::wstring text = PlainText(static_cast<std::size_t>(state.range(0)));
  const std::wstring hex = Enciphered(text);
  // Deciphering gives back the original wide characters, so their count plus a terminator is
  // enough, fewer than the UTF-8 byte count.
  std::vector<wchar_t> out(text.size() + 1);
  uint32_t length = 0;
  for (auto _ : state) {
    DecryptWStringRC4(hex.c_str(), kKey, out.data(), &length);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Checked after the timed loop so that it adds nothing to the measurement; it sees the output of
  // the last iteration.
  if (std::wstring(out.data(), length) != text) state.SkipWithError("deciphered text differs");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_PeerDecrypt(benchmark::State& state) {
  const std::wstring text = PlainText(static_cast<std::size_t>(state.range(0)));
  const std::wstring hex = Enciphered(text);
  std::vector<wchar_t> out(text.size() + 1);
  std::size_t length = 0;
  for (auto _ : state) {
    length = PeerDecrypt(hex.c_str(), kKey, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  if (std::wstring(out.data(), length) != text) state.SkipWithError("peer's text differs");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The peer's hexadecimal text must be the library's, or the comparison means nothing.
void BM_PeerAgrees(benchmark::State& state) {
  const std::wstring text = PlainText(static_cast<std::size_t>(state.range(0)));
  std::vector<wchar_t> out(2 * static_cast<std::size_t>(state.range(0)) + 1);
  for (auto _ : state) PeerEncrypt(text.c_str(), kKey, out.data());
  // Reads `out` up to its terminator, so a wrong length shows up as a difference too.
  if (std::wstring(out.data()) != Enciphered(text)) state.SkipWithError("peer's cipher differs");
}

}  // namespace

BENCHMARK(BM_EncryptWStringRC4)->Arg(1 << 10)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(BM_PeerEncrypt)->Arg(1 << 10)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(BM_DecryptWStringRC4)->Arg(1 << 10)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(BM_PeerDecrypt)->Arg(1 << 10)->Arg(16 << 10)->Arg(1 << 20);
// One iteration is enough, since this entry checks a result and its time is of no interest.
BENCHMARK(BM_PeerAgrees)->Arg(1 << 10)->Iterations(1);

BENCHMARK_MAIN();
