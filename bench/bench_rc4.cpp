// RC4 throughput: libsetupkit's RC4 against OpenSSL's, same key and sizes, key scheduling
// included in both (each call of ours schedules its key afresh).
#include <benchmark/benchmark.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rc4.h>

#include <cstdint>
#include <vector>

#include "RC4/Encrypt_RC4.h"

namespace {

const unsigned char kKey[] = "Kq7#vM2!pZx4&tR9wL";
// Leaves out the string's terminator, which would otherwise become a nineteenth key byte and
// change the keystream.
constexpr uint32_t kKeyCount = sizeof kKey - 1;

std::vector<unsigned char> Input(std::size_t size) {
  std::vector<unsigned char> in(size);
  for (std::size_t k = 0; k < size; ++k) in[k] = static_cast<unsigned char>(k * 31 + 7);
  return in;
}

void BM_SetupkitRC4(benchmark::State& state) {
  const auto in = Input(static_cast<std::size_t>(state.range(0)));
  // RC4 is a stream cipher, so the output is exactly as long as the input.
  std::vector<unsigned char> out(in.size());
  uint32_t count = 0;
  for (auto _ : state) {
    RC4(in.data(), static_cast<uint32_t>(in.size()), kKey, kKeyCount, out.data(), &count);
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat the output as read, so the writes to the buffer are not optimized
    // away.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_OpenSslRC4(benchmark::State& state) {
  const auto in = Input(static_cast<std::size_t>(state.range(0)));
  std::vector<unsigned char> out(in.size());
  for (auto _ : state) {
    RC4_KEY key;
    // Scheduled inside the loop to match the other side; moving it out would measure only the
    // stream and carry the state over between iterations.
    RC4_set_key(&key, static_cast<int>(kKeyCount), kKey);
    RC4(&key, in.size(), in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

// Key scheduling costs the same at any size, so it weighs more in the 1024-byte figure than in the
// 16 KiB one.
BENCHMARK(BM_SetupkitRC4)->Arg(1024)->Arg(16 * 1024);
BENCHMARK(BM_OpenSslRC4)->Arg(1024)->Arg(16 * 1024);

BENCHMARK_MAIN();
