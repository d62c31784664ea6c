// MD5 throughput: libmachineid's MD5 against OpenSSL's, same data and sizes, one whole
// digest (init, update, final) per iteration in both.
#include <benchmark/benchmark.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <cstdint>
#include <vector>

#include "machineid.h"

namespace {

std::vector<unsigned char> Input(std::size_t size) {
  std::vector<unsigned char> in(size);
  // The cast keeps the low eight bits, giving a repeatable pattern: index 8 yields 255 and index 9
  // yields 286 - 256 = 30.
  for (std::size_t k = 0; k < size; ++k) in[k] = static_cast<unsigned char>(k * 31 + 7);
  return in;
}

void BM_MachineidMD5(benchmark::State& state) {
  const auto in = Input(static_cast<std::size_t>(state.range(0)));
  unsigned char digest[16];
  for (auto _ : state) {
    // The context is set up anew in each iteration, because the final step ends a digest and a
    // finished context cannot be continued.
    MD5Context ctx;
    MD5Init(&ctx);
    // The length is passed as 32 bits; the largest size registered below, 1 MiB, fits easily.
    MD5Update(&ctx, in.data(), static_cast<uint32_t>(in.size()));
    MD5Final(&ctx, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_OpenSSLMD5(benchmark::State& state) {
  const auto in = Input(static_cast<std::size_t>(state.range(0)));
  unsigned char digest[16];
  for (auto _ : state) {
    MD5_CTX ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, in.data(), in.size());
    MD5_Final(digest, &ctx);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// 64 bytes is one MD5 block, and padding adds a second, so the smallest size shows the fixed cost
// that the larger ones spread out.
BENCHMARK(BM_MachineidMD5)->Arg(64)->Arg(1 << 10)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(BM_OpenSSLMD5)->Arg(64)->Arg(1 << 10)->Arg(16 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
